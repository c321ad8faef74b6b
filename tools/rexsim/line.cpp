/*
 * Opens the simulator's end of a serial line, either a fresh pseudo-terminal or a real device, and
 * can publish its path under a symlink name. openPty keeps the master as line.fd and the slave as
 * line.slaveFd. It puts the slave in raw mode and stores the requested rate and stop bits on it
 * through writeHostLine. openDevice configures a real port entirely through termios. closeLine
 * undoes linkLine and either open, leaving both descriptors at -1.
 */
#include "line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace rexsim {

namespace {
std::string sysError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A device accepts only these standard rates; any other rate fails openDevice before the device is
// opened.
bool baudConstant(int baud, speed_t& out) {
    static const std::pair<int, speed_t> table[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (auto [b, c] : table) {
        if (b == baud) {
            out = c;
            return true;
        }
    }
    return false;
}
} // namespace

std::string openPty(Line& line, const LineSettings& settings) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
        return sysError("posix_openpt");
    }
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        std::string e = sysError("grantpt/unlockpt");
        ::close(m);
        return e;
    }
    const char* name = ::ptsname(m);
    if (name == nullptr) {
        std::string e = sysError("ptsname");
        ::close(m);
        return e;
    }
    std::string path = name;
    int s = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        std::string e = sysError(path.c_str());
        ::close(m);
        return e;
    }
    termios t{};
    // Raw mode turns off echo and line editing on the slave; a failure here is ignored.
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
    }
    // writeHostLine falls back to BOTHER, so a rate with no B constant can still be stored on the
    // pty.
    writeHostLine(s, static_cast<unsigned>(settings.baud), settings.stopBits);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    line.fd = m;
    line.slaveFd = s;
    line.path = path;
    return "";
}

std::string openDevice(Line& line, const std::string& path, const LineSettings& st) {
    speed_t speed;
    if (!baudConstant(st.baud, speed)) {
        return "unsupported baud rate for a device: " + std::to_string(st.baud);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return sysError(path.c_str());
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        std::string e = sysError("tcgetattr");
        ::close(fd);
        return e;
    }
    ::cfmakeraw(&t);
    // Size, parity, stop-bit, mark/space and hardware flow-control flags are cleared first, so
    // only the settings chosen below remain. CLOCAL ignores modem lines and CREAD enables the
    // receiver.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR | CRTSCTS);
    // Any data-bit count other than 7 gives 8 bits.
    t.c_cflag |= CLOCAL | CREAD | (st.dataBits == 7 ? CS7 : CS8);
    if (st.stopBits == 2) {
        t.c_cflag |= CSTOPB;
    }
    // Any other parity text leaves parity off. With CMSPAR set, PARODD chooses mark and its
    // absence chooses space.
    if (st.parity == "odd") {
        t.c_cflag |= PARENB | PARODD;
    } else if (st.parity == "even") {
        t.c_cflag |= PARENB;
    } else if (st.parity == "mark") {
        t.c_cflag |= PARENB | CMSPAR | PARODD;
    } else if (st.parity == "space") {
        t.c_cflag |= PARENB | CMSPAR;
    }
    // Both zero: a read returns at once with whatever is there, possibly nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        std::string e = sysError("tcsetattr");
        ::close(fd);
        return e;
    }
    ::tcflush(fd, TCIOFLUSH);
    line.fd = fd;
    line.path = path;
    return "";
}

std::string linkLine(Line& line, const std::string& link) {
    struct stat st {};
    // An existing symlink at the name is replaced; any other kind of file is refused.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return "--link " + link + " exists and is not a symlink";
        }
        ::unlink(link.c_str());
    }
    if (::symlink(line.path.c_str(), link.c_str()) != 0) {
        return sysError(("symlink " + link).c_str());
    }
    line.link = link;
    return "";
}

void closeLine(Line& line) {
    if (!line.link.empty()) {
        // Only our own link: another rexsim may have taken the name since.
        char buf[4096];
        // readlink does not add a terminator, so exactly n bytes are compared with the path.
        ssize_t n = ::readlink(line.link.c_str(), buf, sizeof buf - 1);
        if (n >= 0 && line.path == std::string(buf, static_cast<size_t>(n))) {
            ::unlink(line.link.c_str());
        }
        line.link.clear();
    }
    if (line.fd >= 0) {
        ::close(line.fd);
    }
    if (line.slaveFd >= 0) {
        ::close(line.slaveFd);
    }
    // Reset so that a second closeLine does nothing.
    line.fd = line.slaveFd = -1;
}

} // namespace rexsim
