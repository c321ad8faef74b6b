/*
 * Starts a program as a child process, then watches it, reads from it and ends it. Each standard
 * stream is inherited, sent to /dev/null or a file, or piped to the parent. Before fork, the
 * constructor resolves the program on PATH, builds argv and the environment, and opens each
 * stream's ends plus a report pipe, so that the child only rearranges descriptors, changes
 * directory and execs. A chdir or exec failure comes back through the report pipe as a ChildError.
 * Afterwards, a pidfd lets wait() sleep until the end when the kernel provides one. reap() caches
 * the exit status and CPU time, and readLine() and discardOutput() share the stdout pipe.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace draxo::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// close_range's flag that marks the range close-on-exec instead of closing
// it (linux/close_range.h).
constexpr unsigned closeRangeCloexec = 1U << 2;

// Reads errno as it is now, so the message must be built before any other call that may change
// errno, as the fork failure path does before closeAll().
std::string why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves a descriptor above the standard three, so that putting one stream
// in place never overwrites another's source.
int aboveStandard(int fd) {
    // Example: if the parent runs with stdin closed, the child's stderr end may open as fd 0; dup2
    // onto 0 for stdin would then destroy it before it is copied to 2. F_DUPFD_CLOEXEC picks the
    // lowest free descriptor from 3 up and keeps close-on-exec.
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool isProgram(const fs::path& p) {
    struct stat st {};
    // stat checks for a regular file; access checks execute permission for the real user.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

fs::path programFile(const ChildOptions& o) {
    const std::string& name = o.argv.front();
    // A name with a slash is used as given, without a PATH search.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string path;
    // The child's own PATH, if one is given, takes precedence over the parent's, so the search
    // matches what the child would see.
    if (auto it = o.env.find("PATH"); it != o.env.end()) {
        path = it->second;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH element, as in "/bin::/usr/bin", means the current directory.
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (isProgram(candidate)) {
            return candidate;
        }
    }
    throw ChildError(name + ": not found on PATH");
}

// Our end (for a pipe) and the child's end of one standard stream; -1 where
// there is none. All close-on-exec.
struct Ends {
    int ours = -1;
    int theirs = -1;
};

Ends openStream(const Stream& s, bool input, const std::string& program) {
    Ends e;
    switch (s.kind) {
    case Stream::Kind::inherit:
        break;
    case Stream::Kind::null:
        e.theirs = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (e.theirs < 0) {
            throw ChildError(why("/dev/null"));
        }
        break;
    case Stream::Kind::file: {
        // Output files are created with mode 0644, reduced by the umask, and are either truncated
        // or appended to.
        const int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
        e.theirs = ::open(s.path.c_str(), flags | O_CLOEXEC, 0644);
        if (e.theirs < 0) {
            throw ChildError(why("cannot open " + s.path.string() + " for " + program));
        }
        break;
    }
    case Stream::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw ChildError(why("pipe"));
        }
        // For the child's stdin, the child reads the pipe's read end and we keep the write end;
        // for output streams it is the other way round.
        e.ours = input ? fds[1] : fds[0];
        e.theirs = input ? fds[0] : fds[1];
        break;
    }
    }
    e.theirs = aboveStandard(e.theirs);
    return e;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// What the child reports through the exec pipe when it cannot go on.
struct Failure {
    int stage; // 0: chdir, 1: exec
    int error;
};

} // namespace

ChildProcess::ChildProcess(ChildOptions o) : stopGrace_(o.stopGrace) {
    if (o.argv.empty()) {
        throw ChildError("no program to start");
    }
    const std::string program = o.argv.front();
    const std::string file = programFile(o).string();

    // Everything is prepared before fork: after it, the child makes only
    // calls that are safe in a forked copy of a threaded process.
    std::vector<char*> argv;
    // argv points into the strings of o.argv, so o must stay alive until the exec, which it does
    // because the child execs right after fork.
    for (std::string& a : o.argv) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        // Parent entries whose name o.env overrides are dropped before o.env's own entries are
        // added. With PATH=/bin inherited and {PATH: /opt} given, only PATH=/opt reaches the
        // child.
        if (o.env.count(entry.substr(0, entry.find('='))) == 0) {
            envStore.push_back(entry);
        }
    }
    for (const auto& [name, value] : o.env) {
        envStore.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string cwd = o.cwd.string();

    Ends ends[3];
    int report[2] = {-1, -1};
    auto closeAll = [&] {
        for (Ends& e : ends) {
            closeFd(e.ours);
            closeFd(e.theirs);
        }
        closeFd(report[0]);
        closeFd(report[1]);
    };
    try {
        ends[0] = openStream(o.in, true, program);
        ends[1] = openStream(o.out, false, program);
        ends[2] = openStream(o.err, false, program);
        if (::pipe2(report, O_CLOEXEC) != 0) {
            throw ChildError(why("pipe"));
        }
        // Moved above fd 2 so that the child's dup2 calls cannot overwrite it.
        report[1] = aboveStandard(report[1]);
    } catch (...) {
        closeAll();
        throw;
    }

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        const std::string reason = why("fork");
        closeAll();
        throw ChildError(reason);
    }
    if (pid_ == 0) {
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        if (o.ownGroup) {
            ::setpgid(0, 0);
        }
        if (o.endWithUs) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl, the death signal would never come; a changed parent
            // pid shows that, and the child ends at once.
            if (::getppid() != parent) {
                ::_exit(1);
            }
        }
        for (int i = 0; i < 3; ++i) {
            // dup2 leaves the new descriptor without close-on-exec, so the three standard streams
            // survive the exec.
            if (ends[i].theirs >= 0) {
                ::dup2(ends[i].theirs, i);
            }
        }
        // Nothing else of ours survives the exec.
        ::syscall(SYS_close_range, 3U, ~0U, closeRangeCloexec);
        // Stage 0 remains if chdir fails. Stage 1 is set just before execve, which returns only on
        // failure.
        Failure f{0, 0};
        if (cwd.empty() || ::chdir(cwd.c_str()) == 0) {
            f.stage = 1;
            ::execve(file.c_str(), argv.data(), envp.data());
        }
        f.error = errno;
        [[maybe_unused]] ssize_t n = ::write(report[1], &f, sizeof f);
        ::_exit(127);
    }

    for (Ends& e : ends) {
        closeFd(e.theirs);
    }
    // Our copy of the write end must be closed here, or the read below would never see end of file
    // after a successful exec.
    closeFd(report[1]);
    in_ = ends[0].ours;
    out_ = ends[1].ours;
    errPipe_ = ends[2].ours;
    // The report pipe closes at the exec; a failure comes through it first.
    Failure f{};
    ssize_t n;
    do {
        n = ::read(report[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    // A full Failure record means the child did not exec, and it is reaped at once so that no
    // zombie is left. Fewer bytes, normally zero once the exec closes the pipe, mean the program
    // started.
    if (n == static_cast<ssize_t>(sizeof f)) {
        reap(true);
        closeFd(in_);
        closeFd(out_);
        closeFd(errPipe_);
        throw ChildError((f.stage == 0 ? "cannot change to " + cwd : "cannot start " + file) +
                         ": " + std::strerror(f.error));
    }
    // May be -1 if the kernel does not provide pidfd_open; wait() then checks every 5 ms instead.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    if (running()) {
        stop(stopGrace_);
    }
    // closeOutput joins any drain thread before out_ is closed under it.
    closeOutput();
    closeFd(in_);
    closeFd(errPipe_);
    closeFd(pidFd_);
}

void ChildProcess::reaped(int waitStatus, double cpu) {
    ExitStatus s;
    // From the wait status, code is set for a normal exit and signal for a kill by a signal.
    if (WIFEXITED(waitStatus)) {
        s.code = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        s.signal = WTERMSIG(waitStatus);
    }
    status_ = s;
    cpu_ = cpu;
    closeFd(pidFd_);
}

bool ChildProcess::reap(bool block) {
    // The status is cached, so after the first reap the pid is never waited for or signalled
    // again, even though it may since belong to another process.
    if (status_) {
        return true;
    }
    if (pid_ <= 0) {
        return false;
    }
    int st = 0;
    rusage ru{};
    pid_t r;
    do {
        r = ::wait4(pid_, &st, block ? 0 : WNOHANG, &ru);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, a result of 0 means the child still runs. wait4's rusage gives the child's
    // user plus system CPU seconds.
    if (r == pid_) {
        reaped(st, seconds(ru.ru_utime) + seconds(ru.ru_stime));
        return true;
    }
    if (r < 0) {
        // Reaped elsewhere (SIGCHLD ignored): it has ended, how is unknown.
        status_ = ExitStatus{-1, 0};
        closeFd(pidFd_);
        return true;
    }
    return false;
}

bool ChildProcess::running() {
    return pid_ > 0 && !reap(false);
}

std::optional<ExitStatus> ChildProcess::wait(milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!reap(false)) {
        // Rounded up, so 0.3 ms left polls for 1 ms instead of spinning with a zero timeout.
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        if (pidFd_ >= 0) {
            // Readable once the child has ended.
            pollfd p{pidFd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, milliseconds(5)));
        }
    }
    return status_;
}

ExitStatus ChildProcess::stop(milliseconds grace) {
    // A grace of zero skips SIGTERM and kills at once.
    if (grace.count() > 0) {
        signal(SIGTERM);
        if (auto s = wait(grace)) {
            return *s;
        }
    }
    signal(SIGKILL);
    reap(true);
    // value_or matters only when pid_ is zero or less, where reap sets no status.
    return status_.value_or(ExitStatus{-1, 0});
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, sig);
    }
}

LineEnd ChildProcess::readLine(std::string& line, milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::size_t nl;
    // Bytes past the newline stay in pending_ for the next call: "a\r\nb" yields "a" with the
    // carriage return stripped, and keeps "b".
    while ((nl = pending_.find('\n')) == std::string::npos) {
        // Once draining has begun, the drain thread owns the pipe, so no more lines are read.
        if (out_ < 0 || drain_.joinable()) {
            return LineEnd::closed;
        }
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return LineEnd::timedOut;
        }
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            continue; // EINTR, or the time is up (seen above)
        }
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Zero bytes mean that every writer has closed the pipe.
        if (n <= 0) {
            return LineEnd::closed;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return LineEnd::line;
}

// Keeps reading and throwing away the child's output, so the child never blocks on a full pipe.
void ChildProcess::discardOutput() {
    if (out_ < 0 || drain_.joinable()) {
        return;
    }
    pending_.clear();
    draining_ = true;
    const int fd = out_;
    // It looks at draining_ at least every 100 ms, so closeOutput() never
    // waits on it without end, even when a grandchild holds the pipe.
    drain_ = std::thread([this, fd] {
        char buf[512];
        while (draining_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // Ends at end of file or on a read error other than EINTR or EAGAIN, which just loop
            // again.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                return;
            }
        }
    });
}

void ChildProcess::closeOutput() {
    if (drain_.joinable()) {
        draining_ = false;
        drain_.join();
    }
    closeFd(out_);
}

void ChildProcess::closeInput() {
    closeFd(in_);
}

double processCpuSeconds(int pid) {
    // The fields after the command's name, which ends with the last ')':
    // utime and stime are the 12th and 13th, in clock ticks, for all the
    // process's threads.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is used, so a ')' inside the command name cannot shift the fields.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1.0;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) {
            user = std::stoull(field);
        } else if (i == 13) {
            system = std::stoull(field);
            // Clock ticks are turned into seconds with the system's tick rate.
            return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    // -1 means the file was unreadable or had too few fields.
    return -1.0;
}

} // namespace draxo::host
