// Child processes of the benchmark: started with their output in files,
// watched while they run (the CPU time of all their threads), and waited
// for within a bound.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace bench {

struct Spawn {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env; // set on top of ours
    std::filesystem::path cwd;              // empty: ours
    std::filesystem::path out;              // standard output; empty: /dev/null
    std::filesystem::path err;              // standard error; empty: /dev/null
};

class Child {
  public:
    // Throws std::runtime_error when the program cannot be started.
    explicit Child(const Spawn& spawn);
    // Kills the child (SIGKILL) when it is still running.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    // Waits for the end within `seconds`, then kills. The exit status, or
    // -1 when it had to be killed or died of a signal.
    int wait(double seconds);
    // CPU seconds of the child itself once it has ended (not of its own
    // children).
    double cpuSeconds() const { return child_.cpuSeconds(); }

  private:
    draxo::host::ChildProcess child_;
};

// CPU seconds that all threads of a running process have spent so far (in
// clock ticks, 10 ms apart), or a negative number when it is gone.
using draxo::host::processCpuSeconds;

// The whole output of `command` run through the shell, without the last
// newline; empty when it fails.
std::string shellOutput(const std::string& command);

std::string readFile(const std::filesystem::path& path);

// The machine's CPU time so far, all CPUs together, in clock ticks.
struct MachineCpu {
    unsigned long long idle = 0;
    unsigned long long steal = 0; // a virtual machine's host ran something else
    unsigned long long total = 0;
};
MachineCpu machineCpu();
// The share of the CPUs' time that was busy between two readings, 0..1.
double busyShare(const MachineCpu& from, const MachineCpu& to);
// The share that the virtual machine's host gave to others, 0..1.
double stealShare(const MachineCpu& from, const MachineCpu& to);

} // namespace bench
