#include "sim_process.h"

#include "errors.h"

#if defined(_WIN32)

namespace draxo::host {

// Child processes are Linux only; SimProcess holds none here.
class ChildProcess {};

std::string readPtyPath(ChildProcess&, std::chrono::milliseconds) {
    throw InputError("the simulator runs on Linux only (it needs a pseudo-terminal)");
}
SimProcess::SimProcess(const std::filesystem::path&, const std::vector<std::string>&, bool) {
    throw InputError("the simulator runs on Linux only (it needs a pseudo-terminal)");
}
SimProcess::~SimProcess() = default;
void SimProcess::stop() {}

} // namespace draxo::host

#else

#include "child_process.h"

namespace draxo::host {

std::string readPtyPath(ChildProcess& sim, std::chrono::milliseconds limit) {
    std::string line;
    switch (sim.readLine(line, limit)) {
    case LineEnd::timedOut:
        throw InputError("the simulator printed no line within " +
                         (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                    : std::to_string(limit.count()) + " ms"));
    case LineEnd::closed:
        throw InputError("the simulator ended at once");
    case LineEnd::line:
        break;
    }
    if (line.rfind("/dev/", 0) != 0) {
        throw InputError("the simulator printed no pty path but '" + line + "'");
    }
    return line;
}

SimProcess::SimProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       bool showErrors) {
    ChildOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = Stream::pipe();
    o.err = showErrors ? Stream::inherited() : Stream::null();
    // Its own process group, so that Ctrl-C reaches only us and we stop it
    // in order; and it ends with us should we die first.
    o.ownGroup = true;
    o.endWithUs = true;
    try {
        process_ = std::make_unique<ChildProcess>(o);
        firstLine_ = readPtyPath(*process_, std::chrono::seconds(5));
    } catch (const ChildError& e) {
        throw InputError(std::string("the simulator ") + program.string() + ": " + e.what());
    } catch (...) {
        stop();
        throw;
    }
    // Whatever else it prints is dropped, so it never blocks on a full pipe.
    process_->discardOutput();
}

void SimProcess::stop() {
    if (process_) {
        process_->stop(std::chrono::seconds(2));
        process_.reset();
    }
}

SimProcess::~SimProcess() {
    stop();
}

} // namespace draxo::host

#endif
