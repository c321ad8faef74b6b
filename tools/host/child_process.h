// A child process: started from an argument list, its standard streams
// inherited, sent to /dev/null or a file, or on a pipe to us; its first line
// read within a time limit, its end waited for within a time limit, and
// stopped in order (SIGTERM, then SIGKILL after a grace period). It is always
// reaped, and no descriptor of ours reaches it but the three it is given.
// Linux only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace draxo::host {

// A child process could not be started (no such program, no pipe, ...).
class ChildError : public std::runtime_error {
  public:
    explicit ChildError(const std::string& message) : std::runtime_error(message) {}
};

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind { inherit, null, pipe, file };
    Kind kind = Kind::inherit;
    std::filesystem::path path; // Kind::file
    bool append = false;        // Kind::file, for output: append instead of truncating

    static Stream inherited() { return {}; }
    static Stream null() { return {Kind::null, {}, false}; }
    static Stream pipe() { return {Kind::pipe, {}, false}; }
    static Stream file(std::filesystem::path path, bool append = false) {
        return {Kind::file, std::move(path), append};
    }
};

struct ChildOptions {
    // argv[0] with a '/' is the program's file; without one it is looked for
    // on PATH (the one in `env` when that sets it).
    std::vector<std::string> argv;
    std::map<std::string, std::string> env; // set on top of ours
    std::filesystem::path cwd;              // empty: ours
    Stream in;
    Stream out;
    Stream err;
    // Its own process group, so that a Ctrl-C at the terminal reaches only us.
    bool ownGroup = false;
    // It gets SIGTERM should we die first.
    bool endWithUs = false;
    // What the destructor gives it between SIGTERM and SIGKILL; zero kills
    // it at once.
    std::chrono::milliseconds stopGrace{2000};
};

struct ExitStatus {
    int code = 0;   // the exit code when it exited
    int signal = 0; // the signal that ended it, or 0
    bool exited() const { return signal == 0; }
    // As a shell reports it: the exit code, or 128 + the signal.
    int shellCode() const { return signal != 0 ? 128 + signal : code; }
};

enum class LineEnd { line, timedOut, closed };

class ChildProcess {
  public:
    // Throws ChildError when it cannot be started, also when the program
    // cannot be executed.
    explicit ChildProcess(ChildOptions options);
    // Stops it (see ChildOptions::stopGrace) when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // False once it has ended (it is reaped then).
    bool running();
    // The next line of its standard output (a pipe), without "\n" or
    // "\r\n", within `limit`. `closed`: its output ended first.
    LineEnd readLine(std::string& line, std::chrono::milliseconds limit);
    // Reads and drops the rest of its standard output from now on, so that
    // it never blocks on a full pipe.
    void discardOutput();
    // Closes our end of its standard output pipe.
    void closeOutput();
    // Our ends of its pipes, or -1.
    int inputFd() const { return in_; }
    int outputFd() const { return out_; }
    int errorFd() const { return errPipe_; }
    void closeInput();

    void signal(int sig);
    // Its end within `limit`; nothing when it still runs then.
    std::optional<ExitStatus> wait(std::chrono::milliseconds limit);
    // SIGTERM, its end within `grace`, else SIGKILL. Zero grace: SIGKILL at
    // once.
    ExitStatus stop(std::chrono::milliseconds grace);
    ExitStatus kill() { return stop(std::chrono::milliseconds(0)); }
    // Once it has ended.
    std::optional<ExitStatus> status() const { return status_; }
    // CPU seconds (user and system) the ended child itself used.
    double cpuSeconds() const { return cpu_; }

  private:
    void reaped(int waitStatus, double cpu);
    bool reap(bool block);

    int pid_ = -1;
    int pidFd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int errPipe_ = -1;
    std::string pending_;
    std::thread drain_;
    std::atomic<bool> draining_{false};
    std::optional<ExitStatus> status_;
    double cpu_ = 0;
    std::chrono::milliseconds stopGrace_;
};

// CPU seconds that all threads of a running process have used so far (user
// and system), or a negative number when it is gone.
double processCpuSeconds(int pid);

} // namespace draxo::host
