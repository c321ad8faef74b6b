// rexsim as a process for tests: started on a pty of its own with a link
// and a control socket, its line opened as a host opens it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

namespace rexsim::test {

using Clock = std::chrono::steady_clock;

// Reads from fd until `want` bytes came, `until` says stop, or `ms` passed.
inline std::string readSome(int fd, size_t want, char until = 0, int ms = 3000) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
            continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1) {
            break;
        }
        out += c;
        if (until != 0 && c == until) {
            break;
        }
    }
    return out;
}

inline speed_t speedCode(int baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 19200:
        return B19200;
    default:
        return B9600;
    }
}

class RexsimProcess : public ::testing::Test {
  protected:
    // Starts rexsim with `args` after its link and control socket.
    void start(const std::vector<std::string>& args) {
        std::string base = "/tmp/rexsim-test-" + std::to_string(::getpid());
        link_ = base + ".tty";
        sock_ = base + ".sock";
        draxo::host::ChildOptions o;
        o.argv = {REXSIM_EXE, "--link", link_, "--control", sock_};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.out = draxo::host::Stream::pipe();
        o.stopGrace = std::chrono::milliseconds(0); // killed at the end
        try {
            process_ = std::make_unique<draxo::host::ChildProcess>(o);
            slavePath_ = draxo::host::readPtyPath(*process_, std::chrono::seconds(3));
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override { process_.reset(); }
    // Opens the line raw; with a baud rate, sets it and the stop bits as a
    // host does.
    int openLine(int baud = 0, int stopBits = 1) {
        int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            if (baud != 0) {
                ::cfsetispeed(&t, speedCode(baud));
                ::cfsetospeed(&t, speedCode(baud));
                t.c_cflag = stopBits == 2 ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~CSTOPB);
            }
            ::tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
    std::string control(const std::string& cmd) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(s);
            return "connect failed";
        }
        std::string line = cmd + "\n";
        EXPECT_EQ(::write(s, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string reply = readSome(s, 1 << 16, '\n');
        ::close(s);
        return reply;
    }

    std::unique_ptr<draxo::host::ChildProcess> process_;
    std::string link_, sock_, slavePath_;
};

} // namespace rexsim::test
