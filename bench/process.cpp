#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace fs = std::filesystem;

namespace {

int openOutput(const fs::path& path) {
    return ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

} // namespace

Child::Child(const Spawn& spawn) {
    if (spawn.argv.empty()) {
        throw std::runtime_error("no program to start");
    }
    std::vector<char*> argv;
    std::vector<std::string> args = spawn.argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Everything the child needs is prepared before fork: after it, only
    // calls that are safe in a forked copy of a threaded process.
    const int out = openOutput(spawn.out);
    const int err = openOutput(spawn.err);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) {
        const std::string why = std::strerror(errno);
        for (int fd : {out, err, in}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("cannot open the output files of " + spawn.argv[0] + ": " + why);
    }
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (spawn.env.count(name) == 0) {
            envStore.push_back(entry);
        }
    }
    for (const auto& [name, value] : spawn.env) {
        envStore.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string cwd = spawn.cwd.string();

    pid_ = ::fork();
    if (pid_ < 0) {
        const std::string why = std::strerror(errno);
        ::close(out);
        ::close(err);
        ::close(in);
        throw std::runtime_error("fork: " + why);
    }
    if (pid_ == 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(in);
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0 && running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool Child::running() {
    if (pid_ <= 0 || status_ >= 0) {
        return false;
    }
    int status = 0;
    rusage ru{};
    const pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        cpu_ = seconds(ru.ru_utime) + seconds(ru.ru_stime);
        return false;
    }
    return r == 0;
}

int Child::wait(double limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            rusage ru{};
            ::wait4(pid_, &status, 0, &ru);
            cpu_ = seconds(ru.ru_utime) + seconds(ru.ru_stime);
            status_ = 255;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_ == 255 ? -1 : status_;
}

double processCpuSeconds(pid_t pid) {
    // The fields after the command's name, which ends with the last ')':
    // utime and stime are the 12th and 13th, in clock ticks, for all the
    // process's threads.
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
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
            return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return -1.0;
}

std::string shellOutput(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

MachineCpu machineCpu() {
    // "cpu  user nice system idle iowait irq softirq steal ...": idle and
    // iowait are idle time.
    std::ifstream in("/proc/stat");
    std::string name;
    in >> name;
    MachineCpu m;
    unsigned long long v = 0;
    for (int i = 0; i < 8 && in >> v; ++i) {
        m.total += v;
        if (i == 3 || i == 4) {
            m.idle += v;
        }
    }
    return m;
}

double busyShare(const MachineCpu& from, const MachineCpu& to) {
    const auto total = to.total - from.total;
    if (total == 0) {
        return 0;
    }
    return 1.0 - static_cast<double>(to.idle - from.idle) / static_cast<double>(total);
}

} // namespace bench
