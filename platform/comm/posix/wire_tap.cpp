#include "wire_tap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace draxo::comm::posix {

namespace {

// Bytes per record: the text of one record stays below PIPE_BUF, so a
// record reaches a pipe whole or not at all and records of several
// threads never mix.
constexpr std::size_t kBytesPerRecord = 1000;
constexpr std::size_t kRecordSize = 2 * kBytesPerRecord + 96;
static_assert(kRecordSize <= 4096);

// Wall-clock time for the reader: the records are for people, and only
// the time-outs of this layer read the monotonic clock.
int Stamp(char* out, std::size_t size, std::uint32_t handle, const char* kind) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::snprintf(out, size, "T1 %lld.%09ld %u %s", static_cast<long long>(ts.tv_sec),
                         static_cast<long>(ts.tv_nsec), static_cast<unsigned>(handle), kind);
}

// Hands one whole record to the tap without waiting: true when it went.
// A write on a pipe whose reader has gone raises SIGPIPE, which must not
// end the host: it is held back for the write and taken away.
bool Put(const WireTap& tap, const char* text, std::size_t length) {
    if (tap.socket) {
        ssize_t n;
        do {
            n = ::send(tap.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(length);
    }
    if (tap.pollFirst) {
        pollfd pfd{tap.fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) {
            return false;
        }
    }
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    ssize_t n;
    do {
        n = ::write(tap.fd, text, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n == static_cast<ssize_t>(length);
}

// The tap never holds up the line: a record the reader has no room for
// is dropped, and the first one after it that fits is preceded by a
// "dropped" record, once.
void Emit(WireTap& tap, std::uint32_t handle, const char* text, std::size_t length) {
    if (tap.dropped > 0 && !tap.droppedSaid) {
        char record[128];
        const int n = Stamp(record, sizeof record, handle, "dropped");
        if (n > 0) {
            const int m = std::snprintf(record + n, sizeof record - static_cast<std::size_t>(n),
                                        " %u\n", static_cast<unsigned>(tap.dropped));
            if (m > 0 && Put(tap, record, static_cast<std::size_t>(n + m))) {
                tap.droppedSaid = true;
            }
        }
        if (!tap.droppedSaid) {
            ++tap.dropped;
            return;
        }
    }
    if (!Put(tap, text, length)) {
        ++tap.dropped;
    }
}

// A private copy of the host's descriptor that can be written without
// waiting. A socket takes MSG_DONTWAIT per call and a regular file never
// makes a writer wait, so a duplicate does for them. Anything else (a pipe,
// a FIFO, a terminal) is opened anew through /proc, as a description of its
// own that can be non-blocking without changing the host's; where that
// fails, the duplicate is polled before each record.
WireTap Copy(int hostFd) {
    WireTap tap;
    struct stat st {};
    if (::fstat(hostFd, &st) != 0) {
        return tap;
    }
    if (S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) {
        tap.fd = fcntl(hostFd, F_DUPFD_CLOEXEC, 3);
        tap.socket = S_ISSOCK(st.st_mode);
        return tap;
    }
    const int flags = fcntl(hostFd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return tap;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", hostFd);
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 3) {
        tap.fd = fd;
        return tap;
    }
    if (fd >= 0) {
        tap.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        return tap;
    }
    tap.fd = fcntl(hostFd, F_DUPFD_CLOEXEC, 3);
    tap.pollFirst = (flags & O_NONBLOCK) == 0;
    return tap;
}

} // namespace

WireTap WireTapOpen(std::uint32_t handle, const char* path) {
    const char* value = std::getenv(kWireTapVariable);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    if (*end != '\0' || fd < 0 || fd > 65535) {
        return {};
    }
    WireTap tap = Copy(static_cast<int>(fd));
    if (tap.fd < 0) {
        return {};
    }
    char record[kRecordSize];
    const int n = Stamp(record, sizeof record, handle, "open");
    if (n > 0) {
        const int m = std::snprintf(record + n, sizeof record - static_cast<std::size_t>(n),
                                    " %.512s\n", path);
        if (m > 0) {
            Emit(tap, handle, record, static_cast<std::size_t>(n + m));
        }
    }
    return tap;
}

void WireTapRecord(WireTap& tap, std::uint32_t handle, char kind, const unsigned char* bytes,
                   std::size_t count) {
    if (tap.fd < 0) {
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char name[] = {kind, '\0'};
    std::size_t done = 0;
    do {
        char record[kRecordSize];
        int n = Stamp(record, sizeof record, handle, name);
        if (n <= 0) {
            return;
        }
        std::size_t at = static_cast<std::size_t>(n);
        record[at++] = ' ';
        const std::size_t chunk = count - done < kBytesPerRecord ? count - done : kBytesPerRecord;
        for (std::size_t i = 0; i < chunk; ++i) {
            record[at++] = kHex[bytes[done + i] >> 4];
            record[at++] = kHex[bytes[done + i] & 0x0F];
        }
        record[at++] = '\n';
        Emit(tap, handle, record, at);
        done += chunk;
    } while (done < count);
}

void WireTapClose(WireTap& tap, std::uint32_t handle) {
    if (tap.fd < 0) {
        return;
    }
    char record[128];
    const int n = Stamp(record, sizeof record - 1, handle, "close");
    if (n > 0) {
        record[n] = '\n';
        Emit(tap, handle, record, static_cast<std::size_t>(n) + 1);
    }
    ::close(tap.fd);
    tap = WireTap{};
}

} // namespace draxo::comm::posix
