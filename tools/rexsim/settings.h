// The line settings of the simulated controllers, and what a pty lets us
// see of the host's.
#pragma once

#include <optional>
#include <string>

namespace rexsim {

struct LineSettings {
    int baud = 9600;
    int dataBits = 8;
    std::string parity = "none"; // none, odd, even, mark, space
    int stopBits = 1;

    // Start bit, data bits, parity bit if any, stop bits.
    int bitsPerChar() const { return 1 + dataBits + (parity == "none" ? 0 : 1) + stopBits; }
    double charTimeMs() const { return 1000.0 * bitsPerChar() / baud; }
};

// What the host set on a pty. A pty keeps the baud rate and the stop bits
// but forces 8 data bits and no parity, so only these two can be seen.
struct HostLine {
    unsigned baud = 0;
    int stopBits = 1;
};

// The settings of the tty behind `fd` (either end of a pty), whatever way
// they were set (a standard rate code or a plain number); nullopt when `fd`
// has no termios.
std::optional<HostLine> readHostLine(int fd);
// Sets the baud rate and stop bits of the tty behind `fd`, leaving the rest
// of its settings as they are. False on failure.
bool writeHostLine(int fd, unsigned baud, int stopBits);

// "" when a controller set to `ours` understands a host at `host`;
// otherwise what differs, e.g. "host 19200 baud 1 stop bit, ours 9600 baud
// 1 stop bit".
std::string lineMismatch(const LineSettings& ours, const HostLine& host);

} // namespace rexsim
