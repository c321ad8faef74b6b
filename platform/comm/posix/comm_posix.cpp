// The comm layer on Linux: the serial calls of comm.h carried out with
// termios, modem-control ioctls and poll(), for the part of the Windows
// semantics that the driver relies on (subset.h); other arguments are
// refused. Port names are port_path's, the termios flags
// termios_mapping's, speeds without a Bnnn code custom_speed's, and the
// host's wire tap wire_tap's.
//
// A handle is the file descriptor itself, whatever its number. Every port
// is opened non-blocking and every wait is a poll() against a deadline
// taken from the monotonic clock, so a read or write never blocks outside
// poll(). What Windows keeps with a handle and termios does not (the
// time-outs, the last state applied) lives in a fixed table of the ports
// open at once, each slot naming its descriptor.
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "comm/subset.h"
#include "custom_speed.h"
#include "draxo/posix_port.h"
#include "termios_mapping.h"
#include "wire_tap.h"

namespace draxo::comm {

namespace {

// Ports open at once in one process.
constexpr int kMaxPorts = 256;

struct Port {
    std::atomic<bool> open{false};
    std::atomic<int> fd{-1};
    bool locked = false;       // holds the flock
    bool exclusiveSet = false; // set TIOCEXCL, to be cleared at close
    bool haveDcb = false;
    Dcb dcb{};
    CommTimeouts timeouts{}; // none set yet: reads and writes are refused
    posix::WireTap tap;      // the host's wire tap, if it asked for one
};

std::mutex gOpenCloseMutex;
std::array<Port, kMaxPorts> gPorts;

Port* portOf(Handle h) {
    if (h == 0 || h > static_cast<Handle>(INT_MAX)) {
        return nullptr;
    }
    for (Port& p : gPorts) {
        if (p.open.load(std::memory_order_acquire) &&
            p.fd.load(std::memory_order_relaxed) == static_cast<int>(h)) {
            return &p;
        }
    }
    return nullptr;
}

// A slot for a port about to open; the caller holds gOpenCloseMutex.
Port* freeSlot() {
    for (Port& p : gPorts) {
        if (!p.open.load(std::memory_order_relaxed)) {
            return &p;
        }
    }
    return nullptr;
}

int fdOf(Handle h) {
    return static_cast<int>(h);
}

// The one place that reads the clock.
std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A point in time a wait must not pass.
struct Deadline {
    std::int64_t at;

    static Deadline after(std::uint64_t ms) {
        return {nowNs() + static_cast<std::int64_t>(ms) * 1000000};
    }
    // Milliseconds left for poll(), rounded up; 0 once passed.
    int remainingMs() const {
        const std::int64_t left = at - nowNs();
        if (left <= 0) {
            return 0;
        }
        const std::int64_t ms = (left + 999999) / 1000000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
};

// The state a port reports before anything was applied through it: the
// device's own settings are not read back, since the driver sets every
// field that termios holds.
Dcb defaultDcb() {
    Dcb d{};
    d.DCBlength = 28;
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 8;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

bool applyLine(int fd, const Dcb& dcb) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    posix::applyLineSettings(dcb, t);
    const speed_t code = posix::standardSpeed(dcb.BaudRate);
    if (code != 0) {
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD); // input speed follows output speed
        if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) {
            return false;
        }
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        return false;
    }
    return code != 0 || posix::setCustomSpeed(fd, dcb.BaudRate);
}

bool modemLine(int fd, int line, bool raise) {
    int bits = line;
    return ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

void clearSlot(Port& p) {
    p.open.store(false, std::memory_order_release);
    p.locked = false;
    p.exclusiveSet = false;
    p.haveDcb = false;
    p.dcb = Dcb{};
    p.timeouts = CommTimeouts{};
    p.tap = posix::WireTap{};
    p.fd.store(-1, std::memory_order_relaxed);
}

} // namespace

Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t creation, std::uint32_t flags) {
    if (name == nullptr || access != (kGenericRead | kGenericWrite) || shareMode != 0 ||
        creation != kOpenExisting || (flags & ~kFileAttributeNormal) != 0) {
        return kInvalidHandle;
    }
    const std::string path = posix::devicePath(name);
    if (path.empty()) {
        return kInvalidHandle;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return kInvalidHandle;
    }
    if (fd == 0) {
        // 0 means "no port" to the driver.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (moved < 0) {
            return kInvalidHandle;
        }
        fd = moved;
    }

    std::lock_guard<std::mutex> lock(gOpenCloseMutex);
    Port* slot = freeSlot();
    if (slot == nullptr) {
        ::close(fd);
        errno = EMFILE;
        return kInvalidHandle;
    }
    Port& p = *slot;
    clearSlot(p);
    p.fd.store(fd, std::memory_order_relaxed);
    // The null device is shared by everything on the system; holding it
    // exclusively would only make a second "NUL" fail.
    if (path != "/dev/null") {
        // flock also holds against a second open in this process and
        // against root, which TIOCEXCL does not stop.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            errno = why;
            return kInvalidHandle;
        }
        p.locked = true;
        int wasExclusive = 0;
        const bool known = ioctl(fd, TIOCGEXCL, &wasExclusive) == 0;
        if (ioctl(fd, TIOCEXCL) == 0) {
            p.exclusiveSet = !(known && wasExclusive);
        }
    }
    p.tap = posix::WireTapOpen(static_cast<Handle>(fd), path.c_str());
    p.open.store(true, std::memory_order_release);
    return static_cast<Handle>(fd);
}

bool CloseHandle(Handle h) {
    std::lock_guard<std::mutex> lock(gOpenCloseMutex);
    Port* p = portOf(h);
    if (p == nullptr) {
        return false;
    }
    const int fd = fdOf(h);
    if (p->exclusiveSet) {
        // The flag stays on the tty while anyone else has it open.
        ioctl(fd, TIOCNXCL);
    }
    if (p->locked) {
        flock(fd, LOCK_UN);
    }
    posix::WireTapClose(p->tap, h);
    clearSlot(*p);
    return ::close(fd) == 0;
}

bool GetCommState(Handle h, Dcb* dcb) {
    Port* p = portOf(h);
    termios t{};
    if (p == nullptr || dcb == nullptr || tcgetattr(fdOf(h), &t) != 0) {
        return false;
    }
    *dcb = p->haveDcb ? p->dcb : defaultDcb();
    return true;
}

bool SetCommState(Handle h, const Dcb* dcb) {
    Port* p = portOf(h);
    if (p == nullptr || dcb == nullptr || !subset::StateTaken(*dcb) ||
        !posix::lineSettingsValid(*dcb)) {
        return false;
    }
    const int fd = fdOf(h);
    if (!applyLine(fd, *dcb)) {
        return false;
    }
    // A pty has no modem lines; their failures change nothing here.
    modemLine(fd, TIOCM_DTR, true);
    modemLine(fd, TIOCM_RTS, true);
    p->dcb = *dcb;
    p->haveDcb = true;
    return true;
}

bool GetCommTimeouts(Handle h, CommTimeouts* t) {
    Port* p = portOf(h);
    if (p == nullptr || t == nullptr) {
        return false;
    }
    *t = p->timeouts;
    return true;
}

bool SetCommTimeouts(Handle h, const CommTimeouts* t) {
    Port* p = portOf(h);
    if (p == nullptr || t == nullptr || !subset::TimeoutsTaken(*t)) {
        return false;
    }
    p->timeouts = *t;
    return true;
}

bool SetupComm(Handle h, std::uint32_t /*inQueue*/, std::uint32_t /*outQueue*/) {
    // The kernel's queues have fixed sizes.
    return portOf(h) != nullptr;
}

bool ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat) {
    if (portOf(h) == nullptr) {
        return false;
    }
    const int fd = fdOf(h);
    int inQueue = 0;
    if (ioctl(fd, FIONREAD, &inQueue) != 0) {
        return false;
    }
    int outQueue = 0;
    if (ioctl(fd, TIOCOUTQ, &outQueue) != 0) {
        outQueue = 0;
    }
    if (errors != nullptr) {
        *errors = 0; // the driver reads no error bits
    }
    if (stat != nullptr) {
        stat->cbInQue = inQueue > 0 ? static_cast<std::uint32_t>(inQueue) : 0;
        stat->cbOutQue = outQueue > 0 ? static_cast<std::uint32_t>(outQueue) : 0;
    }
    return true;
}

bool EscapeCommFunction(Handle h, std::uint32_t function) {
    if (portOf(h) == nullptr || !subset::EscapeTaken(function)) {
        return false;
    }
    return modemLine(fdOf(h), TIOCM_RTS, function == kSetRts);
}

bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) {
    if (read != nullptr) {
        *read = 0;
    }
    Port* p = portOf(h);
    if (p == nullptr || (buffer == nullptr && count != 0) ||
        !subset::ReadTimeoutsTaken(p->timeouts)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    const int fd = fdOf(h);
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t got = 0;
    // What moved goes to the wire tap; a read that failed before any byte
    // came is no silence of the line and is not recorded.
    auto tapped = [&](bool ok) {
        if (ok || got > 0) {
            posix::WireTapRecord(p->tap, h, 'r', out, got);
        }
        return ok;
    };

    // All `count` bytes, or what came before the total time-out passed.
    const Deadline total = Deadline::after(subset::ReadWaitMs(p->timeouts));
    short polled = 0; // what the poll just before this read reported
    while (got < count) {
        const ssize_t r = ::read(fd, out + got, count - got);
        if (r > 0) {
            got += static_cast<std::uint32_t>(r);
            polled = 0;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return tapped(false);
            }
        } else if (polled != 0) {
            // Readable yet nothing to read: a hang-up fails, an end of
            // file (the null device) ends the read with what it has.
            if ((polled & (POLLHUP | POLLERR)) != 0) {
                return tapped(false);
            }
            break;
        }
        const int wait = total.remainingMs();
        if (wait == 0) {
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, wait);
        if (n < 0) {
            if (errno == EINTR) {
                polled = 0;
                continue; // same deadline
            }
            return tapped(false);
        }
        if (n > 0 && (pfd.revents & POLLNVAL) != 0) {
            return tapped(false);
        }
        polled = n > 0 ? pfd.revents : 0;
    }
    if (read != nullptr) {
        *read = got;
    }
    return tapped(true);
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* written) {
    if (written != nullptr) {
        *written = 0;
    }
    Port* p = portOf(h);
    if (p == nullptr || (buffer == nullptr && count != 0) ||
        !subset::WriteTimeoutsTaken(p->timeouts)) {
        return false;
    }
    const int fd = fdOf(h);
    const auto* in = static_cast<const unsigned char*>(buffer);
    const Deadline total = Deadline::after(subset::WriteWaitMs(p->timeouts, count));

    std::uint32_t done = 0;
    bool ok = true;
    bool pollSaidWritable = false;
    while (done < count) {
        const ssize_t r = ::write(fd, in + done, count - done);
        if (r > 0) {
            done += static_cast<std::uint32_t>(r);
            pollSaidWritable = false;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ok = false;
                break;
            }
        } else if (pollSaidWritable) {
            ok = false; // writable, yet takes nothing
            break;
        }
        const int wait = total.remainingMs();
        if (wait == 0) {
            break; // the write time-out passed: a short write
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, wait);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (n > 0 && ((pfd.revents & POLLNVAL) != 0 ||
                      ((pfd.revents & (POLLERR | POLLHUP)) != 0 && (pfd.revents & POLLOUT) == 0))) {
            ok = false;
            break;
        }
        pollSaidWritable = n > 0;
    }
    if (done > 0) {
        posix::WireTapRecord(p->tap, h, 'w', in, done);
    }
    if (written != nullptr) {
        *written = done;
    }
    return ok;
}

// Pauses need nothing made for them here.
void Pause(Pauses* /*pauses*/, std::uint32_t ms) {
    Sleep(ms);
}
void EndPauses(Pauses* /*pauses*/) {}

std::uint32_t GetTickCount() {
    // Milliseconds of the monotonic clock, cut to 32 bits as Windows does.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(nowNs()) / 1000000u);
}

void Sleep(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace draxo::comm
