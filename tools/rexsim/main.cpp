// rexsim: a line of simulated REX-P200 program controllers on a
// pseudo-terminal (or a serial device), for testing the driver.

#include "control.h"
#include "faults.h"
#include "line.h"
#include "loop.h"
#include "model.h"
#include "options.h"
#include "protocol.h"
#include "record.h"
#include "settings.h"
#include "wire.h"

#include <cstdio>

using namespace rexsim;

namespace {
// Reports the error, closes whatever the Line holds (including the symlink) and gives exit status
// 1. It is also used when opening the line itself failed.
int fail(const std::string& why, Line& line) {
    std::fprintf(stderr, "rexsim: %s\n", why.c_str());
    closeLine(line);
    return 1;
}
} // namespace

int main(int argc, char** argv) {
    Options o;
    // A non-negative status means option parsing has settled the exit code; a negative one means
    // run.
    if (int status = parseOptions(argc, argv, o); status >= 0) {
        return status;
    }
    // Taken before any setup, so a stop signal during setup stays pending and ends the loop at its
    // first wait.
    const sigset_t waitMask = takeStopSignals();

    Line line;
    // With no device given, the simulator runs on a pty.
    std::string err = o.device.empty() ? openPty(line, o.line) : openDevice(line, o.device, o.line);
    if (!err.empty()) {
        return fail(err, line);
    }
    if (!o.link.empty() && !(err = linkLine(line, o.link)).empty()) {
        return fail(err, line);
    }
    ControlServer control;
    if (!o.control.empty() && !(err = control.listenAt(o.control)).empty()) {
        return fail(err, line);
    }
    Journal journal;
    if (!o.journal.empty() && !(err = journal.open(o.journal)).empty()) {
        return fail(err, line);
    }
    const Trace trace(o.trace);

    // On a pty the host's settings are ours to see (a device's own settings
    // decide for it).
    const bool checkHost = line.slaveFd >= 0 && !o.ignoreHostLine;
    auto hostLine = [&] { return readHostLine(line.slaveFd); };

    Model model(o.present, o.frozen, o.seed);
    FaultInjector faults(o.faults, o.seed);
    // With pacing off, the wire gets a character time of 0.
    HalfDuplexWire wire(o.pace ? o.line.charTimeMs() : 0.0);
    Transmitter tx(Transmitter::fdWriter(line.fd), wire);

    Engine::Sink sink;
    sink.traceIn = [&](const std::string& s) { trace.line(">", s); };
    sink.journal = [&](const nlohmann::json& j) { journal.write(j); };
    // Returns "" when checking is off or the host settings cannot be read.
    sink.lineCheck = [&]() -> std::string {
        auto h = checkHost ? hostLine() : std::nullopt;
        return h ? lineMismatch(o.line, *h) : "";
    };
    // Stray bytes go out with no delay ahead of the real reply. An unanswered request is traced
    // and journaled at once, while an answer's trace and journal entry are deferred into the
    // callback passed to tx.reply.
    sink.respond = [&](Response r) {
        if (!r.stray.empty()) {
            tx.reply(0.0, r.stray,
                     [&trace, t = describeBytes(r.stray)] { trace.line("<", t + " [stray]"); });
        }
        // A fault's name takes precedence over the engine's own reason.
        std::string why = r.fault != Fault::None ? faultName(r.fault) : r.why;
        if (r.bytes.empty()) {
            trace.line("<", "(no answer: " + why + ")");
            journal.write(r.journal);
            return;
        }
        std::string t = why.empty() ? r.trace : r.trace + " [" + why + "]";
        // trace and journal are captured by reference; both live in main until runLoop returns.
        // The text is copied and the journal entry is moved into the callback.
        tx.reply(r.delayMs, std::move(r.bytes), [&trace, &journal, t, j = std::move(r.journal)] {
            trace.line("<", t);
            journal.write(j);
        });
    };
    Engine engine(model, faults, EngineConfig{o.delayMs, o.lateMs, o.intervalMs}, sink);

    auto stats = [&] {
        nlohmann::json j = engine.stats().toJson();
        j["bytes_out"] = tx.bytesOut();
        j["stalled"] = tx.stalled();
        if (auto h = line.slaveFd >= 0 ? hostLine() : std::nullopt) {
            j["host_line"] = {{"baud", h->baud}, {"stop_bits", h->stopBits}};
        }
        return j;
    };
    auto command = [&](const std::string& cmd) {
        std::string reply = handleCommand(model, stats, cmd);
        // The trace keeps only the first 200 characters of the reply.
        trace.line("#", cmd + " -> " + reply.substr(0, 200));
        return reply;
    };

    // Prints the pty slave or device path and flushes it, so a reader of stdout gets it at once
    // even through a pipe.
    std::printf("%s\n", line.path.c_str());
    std::fflush(stdout);

    runLoop(LoopParts{line.fd, model, engine, tx, control, command, o.exitAfter}, waitMask);
    closeLine(line);
    return 0;
}
