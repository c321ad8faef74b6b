// rexsim as a process for tests: started on a pty of its own with a link
// and a control socket, its line opened as a host opens it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> all = {REXSIM_EXE, "--link", link_, "--control", sock_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, REXSIM_EXE, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        stdout_ = out[0];
        slavePath_ = readSome(stdout_, 256, '\n');
        ASSERT_FALSE(slavePath_.empty());
        ASSERT_EQ(slavePath_.back(), '\n');
        slavePath_.pop_back();
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
    }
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

    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string link_, sock_, slavePath_;
};

} // namespace rexsim::test
