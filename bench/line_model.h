// How long one exchange must take on a half-duplex serial line, as rexsim
// --pace models it, and the two limits the benchmark measures against:
// the wire alone, and the wire with the pauses the driver has to make.
#pragma once

namespace bench {

// The rates the driver can be configured for: the host's line record holds
// the baud rate in 16 bits, and 57600 is the largest standard rate below
// 65536.
inline constexpr unsigned kRates[] = {9600, 19200, 38400, 57600};

// The pause the driver makes after every transmission before it drops RTS,
// in ms.
inline constexpr double kPauseMs = 1.0;

struct Line {
    unsigned baud = 9600;
    // 8N1: a start bit, eight data bits, no parity bit, one stop bit.
    unsigned bitsPerChar = 10;
    // The controller's response delay plus its interval time, in ms.
    double controllerMs = 0;

    double charMs() const { return 1000.0 * bitsPerChar / baud; }
};

// The characters one transaction puts on the line, in the order they go.
struct Exchange {
    int request; // the host's transmission
    int reply;   // the controller's answer
    int closing; // a second transmission of the host after the answer
};

// A read of 01M1: EOT 0 1 M 1 ENQ; STX M 1, the six characters of the
// value, ETX, BCC; then the EOT that closes the exchange.
inline constexpr Exchange kRead{6, 11, 1};
// A write of 01S1: EOT 0 1 STX S 1, six characters of value, ETX, BCC;
// then ACK.
inline constexpr Exchange kWrite{14, 1, 0};

// Every character on the wire one after another, and the controller's
// answer time between request and reply: nothing can be faster.
double wireMs(const Exchange& x, const Line& line);

// The fastest the driver can go with its mandated pauses. After writing a
// transmission the driver polls the output queue and pauses 1 ms at least
// once; on this line the queue reads empty as soon as it was written (a pty;
// a UART whose FIFO takes the transmission likewise), so the drain wait is
// that single step, and it runs while the characters are still on the wire.
// The pause after the request ends before the reply is complete unless the
// exchange is shorter than the pause; the pause after the closing EOT
// delays the next request wherever it outlasts the EOT's character time:
//   R = (request + reply) x char + controller
//   read  = max(R, pause) + max(closing x char, pause)
//   write = max(R, pause)
double pausedMs(const Exchange& x, const Line& line, double pauseMs = kPauseMs);

// Transactions per second for a duration in ms.
inline double perSecond(double ms) {
    return 1000.0 / ms;
}

} // namespace bench
