/*
 * Turns a driver call's Outcome into the IoResult a line's schedule acts on, and opens an
 * Instance's port as a line's port. ioOutcomeOf sorts each Cause by what the schedule does with
 * it, and ioResultOf adds the value or a one-line cause. openInstancePort takes a port the program
 * already opened on the first call and closes and reopens it on every later call, keyed on the
 * caller's `opened` flag.
 */
#include "line_port.h"

#include "instance.h"

namespace draxo::host {

// Whether the controller was there, whether anything went out, whether the
// port itself is in trouble.
IoOutcome ioOutcomeOf(Cause cause) {
    // Causes not listed here, Cause::Other among them, count as a bad answer.
    switch (cause) {
    case Cause::None:
        return IoOutcome::Good;
    case Cause::NoAnswer:
        return IoOutcome::NoAnswer;
    case Cause::SendFailed:
    case Cause::NoPort:
        return IoOutcome::PortTrouble;
    case Cause::ControllerRefused:
        return IoOutcome::Refused;
    case Cause::OutOfRange:
    case Cause::NotDeclared:
    case Cause::BadAddress:
    case Cause::DriverEnded:
        return IoOutcome::NotSent;
    default:
        return IoOutcome::BadAnswer;
    }
}

IoResult ioResultOf(const Outcome& o, double value) {
    IoResult r;
    if (o.ok()) {
        r.value = static_cast<float>(value);
        return r;
    }
    r.outcome = ioOutcomeOf(o.cause);
    if (r.outcome == IoOutcome::Good) {
        // A failed call whose cause the library could not tell.
        r.outcome = IoOutcome::BadAnswer;
    }
    // Other and None carry no text of their own, so the call's detail is used, or "failed" when it
    // has none.
    r.cause = o.cause == Cause::Other || o.cause == Cause::None
                  ? (o.detail.empty() ? "failed" : o.detail)
                  : std::string(causeText(o.cause));
    return r;
}

bool openInstancePort(Instance& instance, bool& opened, std::string& why) {
    // Only the first call takes an open port as it is; `opened` is set either way, so every later
    // call reopens.
    if (!opened && instance.portOpen()) {
        opened = true;
        return true;
    }
    opened = true;
    instance.closeCom();
    const Outcome r = instance.reOpenCom();
    if (r.ok() && instance.portOpen()) {
        return true;
    }
    why = !r.detail.empty() ? r.detail : "ColdStart answered " + std::to_string(r.code);
    return false;
}

} // namespace draxo::host
