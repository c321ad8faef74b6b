/*
 * Holds one driver session for a command. The constructor resolves the port name, loads the
 * driver, starts the trace if asked, creates the instance, routes its messages to the Display, and
 * cold-starts it with the init text. A failed start is diagnosed, the session is ended, and
 * InputError is thrown. end() runs once, whether it is called early or from the destructor. gate()
 * and applySelects() do the command's parsing and selector writes on that instance.
 */
#include "line.h"

#include "errors.h"
#include "port_diagnosis.h"
#include "port_name.h"
#include "wire_trace.h"

namespace draxo::tool {

std::unique_ptr<host::Driver> loadDriver(const CommonOptions& options) {
    return std::make_unique<host::Driver>(options.driver);
}

host::PortName driverPort(const std::string& given) {
    return host::resolvePortName(given, host::kThisPlatform, *host::realSystem());
}

// The trace starts and the listener is set before coldStart, so the start's bytes and messages are
// already shown.
Line::Line(const CommonOptions& options, const host::InitFile& init, Display& display)
    : options_(options), display_(display) {
    const host::PortName name = driverPort(options.line.port);
    port_ = name.driverName;
    host::LineSettings line = options.line;
    line.port = port_;
    const ColdStartParams params = host::coldStartParams(line);
    if (!name.note.empty()) {
        display_.note(name.note);
    }
    driver_ = loadDriver(options);
    if (options.trace) {
        display_.startTrace(*options.trace);
    }
    instance_ = std::make_unique<host::Instance>(*driver_);
    instance_->setListener([this](const host::Message& m) { display_.driverMessage(m); });
    const host::Outcome started = instance_->coldStart(params, init.text);
    if (!started.ok()) {
        const host::PortDiagnosis why =
            host::diagnosePort(port_, host::kThisPlatform, *host::realSystem());
        // A throwing constructor never runs the destructor, so the session is ended here before
        // the throw.
        end();
        throw host::InputError("cannot open port " + options.line.port + ": " + why.message);
    }
    // Such a port opened, so the command goes on; only a note is given.
    if (instance_->portState() == host::PortState::NoCommunication) {
        display_.note(port_ + ": a line without communications; every read and write fails");
    }
}

Line::~Line() {
    end();
}

void Line::end() {
    // A command may call end() early, for example before printing; the destructor's call then does
    // nothing.
    if (ended_) {
        return;
    }
    ended_ = true;
    // Null only if the constructor threw before creating it.
    if (instance_) {
        instance_->endVpi();
    }
    host::WireTap::drain();
}

host::Gate Line::gate(const GateEntry& entry) {
    // A gate without a name is shown under its address text.
    host::Gate g(entry.address, entry.name.empty() ? entry.address.text : entry.name);
    const host::Outcome o = instance_->parse(g);
    if (!o.ok()) {
        // Checked before the port opened; the driver disagreeing is news.
        display_.note(entry.address.text + " refused by the driver: " + o.detail);
    }
    return g;
}

void Line::applySelects(const std::vector<WriteEntry>& selects) {
    for (const WriteEntry& s : selects) {
        host::Gate g = gate(s.gate);
        const host::Outcome o = instance_->write(g, s.value);
        if (!o.ok()) {
            // Thrown at the first refused selector, so later selectors are not written; it
            // surfaces as exit status 2.
            throw host::InputError("--select " + s.gate.address.text + "=" + s.text + ": " +
                                   std::string(host::causeText(o.cause)) + " (" + o.detail + ")");
        }
    }
}

} // namespace draxo::tool
