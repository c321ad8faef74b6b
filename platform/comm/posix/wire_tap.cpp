#include "wire_tap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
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

// The tap never holds up the line: a record the reader has no room for
// is dropped.
void Emit(int tap, const char* text, std::size_t length) {
    ssize_t n;
    do {
        n = ::write(tap, text, length);
    } while (n < 0 && errno == EINTR);
}

} // namespace

int WireTapOpen(std::uint32_t handle, const char* path) {
    const char* value = std::getenv(kWireTapVariable);
    if (value == nullptr || *value == '\0') {
        return -1;
    }
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    if (*end != '\0' || fd < 0 || fd > 65535) {
        return -1;
    }
    const int tap = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 3);
    if (tap < 0) {
        return -1;
    }
    char record[kRecordSize];
    const int n = Stamp(record, sizeof record, handle, "open");
    if (n > 0) {
        const int m = std::snprintf(record + n, sizeof record - static_cast<std::size_t>(n),
                                    " %.512s\n", path);
        if (m > 0) {
            Emit(tap, record, static_cast<std::size_t>(n + m));
        }
    }
    return tap;
}

void WireTapRecord(int tap, std::uint32_t handle, char kind, const unsigned char* bytes,
                   std::size_t count) {
    if (tap < 0) {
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
        Emit(tap, record, at);
        done += chunk;
    } while (done < count);
}

void WireTapClose(int tap, std::uint32_t handle) {
    if (tap < 0) {
        return;
    }
    char record[128];
    const int n = Stamp(record, sizeof record - 1, handle, "close");
    if (n > 0) {
        record[n] = '\n';
        Emit(tap, record, static_cast<std::size_t>(n) + 1);
    }
    ::close(tap);
}

} // namespace draxo::comm::posix
