// The simulator as a child process: the demo and the bench start it, and so
// do the tests' rigs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace draxo::host {

class ChildProcess;

// The first line the simulator prints is the path of its pty: read within
// `limit` from its standard output (a pipe). Throws InputError saying what
// came instead (nothing in time, its end, or another text).
std::string readPtyPath(ChildProcess& sim, std::chrono::milliseconds limit);

class SimProcess {
  public:
    // Starts the program with args in a process group of its own, waits for
    // the path of its pty within five seconds, and drops what it prints
    // after. Its standard error is ours with showErrors, else dropped.
    // Throws InputError on failure.
    SimProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               bool showErrors);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& firstLine() const { return firstLine_; }
    void stop();

  private:
    std::unique_ptr<ChildProcess> process_;
    std::string firstLine_;
};

} // namespace draxo::host
