// Scaffolding of the tests that drive the driver, through the host library,
// against rexsim processes (the soak, the several-lines test, the late
// answers on a pty): a rexsim on a pty of its own steered through its
// control socket, a scratch folder, the value a read must store for a value
// text the controller sent, and the process's open descriptors.
//
// Header-only; the rexsim process is the host library's child process
// (draxo_process).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

namespace draxo::support {

// A rexsim process on a pty of its own, with its control socket.
class Rexsim {
  public:
    // Starts `binary` with `args` and a control socket `name`.sock in
    // `dir`, and waits for the pty path it prints first.
    Rexsim(const std::string& binary, std::vector<std::string> args,
           const std::filesystem::path& dir, const std::string& name) {
        control_ = (dir / (name + ".sock")).string();
        host::ChildOptions o;
        o.argv = {binary};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.argv.push_back("--control");
        o.argv.push_back(control_);
        o.out = host::Stream::pipe();
        // A test that dies takes its simulators with it.
        o.endWithUs = true;
        o.stopGrace = std::chrono::seconds(5);
        process_ = std::make_unique<host::ChildProcess>(o);
        // The first line is the pty slave.
        try {
            path_ = host::readPtyPath(*process_, std::chrono::seconds(10));
        } catch (const std::exception& e) {
            stop();
            throw std::runtime_error(std::string("rexsim did not start: ") + e.what());
        }
        process_->closeOutput();
        // The socket is made before the path is printed; wait for it anyway.
        for (int i = 0; i < 200 && !std::filesystem::exists(control_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Rexsim() { stop(); }
    Rexsim(const Rexsim&) = delete;
    Rexsim& operator=(const Rexsim&) = delete;

    // The port name as the driver takes it: "pts/N" (at most 11 characters).
    std::string portName() const { return path_.substr(std::strlen("/dev/")); }
    const std::string& path() const { return path_; }

    // One control command, one reply line (without its newline). A
    // simulator that does not answer within ten seconds gives "ERR timeout".
    std::string command(const std::string& line) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return "ERR socket";
        }
        const timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, control_.c_str(), sizeof a.sun_path - 1);
        std::string reply;
        bool timedOut = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string msg = line + "\n";
            if (::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                    reply.append(buf, static_cast<std::size_t>(n));
                    if (reply.find('\n') != std::string::npos) {
                        break;
                    }
                }
                timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
        ::close(fd);
        if (timedOut) {
            return "ERR timeout";
        }
        const std::size_t nl = reply.find('\n');
        return nl == std::string::npos ? reply : reply.substr(0, nl);
    }

    // SIGTERM, and SIGKILL should it not end within five seconds.
    void stop() { process_.reset(); }

  private:
    std::unique_ptr<host::ChildProcess> process_;
    std::string path_;
    std::string control_;
};

// A folder of this process under the system's temporary folder, removed
// with everything in it at the end.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name)
        : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

// The value a successful read must store for a value text the controller
// sent, worked out apart from the driver: hh.mm.ss becomes the number
// hhmmss, anything else is read as a decimal number.
inline float decodeValueText(const std::string& text) {
    if (text.size() >= 6 && text[2] == '.' && text[5] == '.') {
        unsigned h = 0, m = 0, s = 0;
        if (std::sscanf(text.c_str(), "%02u.%02u.%02u", &h, &m, &s) == 3) {
            return static_cast<float>(h * 10000.0 + m * 100.0 + s);
        }
        return std::nanf("");
    }
    return std::strtof(text.c_str(), nullptr);
}

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline int openDescriptors() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n - 1; // the iterator's own descriptor
}

} // namespace draxo::support
