// The part of the Windows serial semantics that the driver relies on (see
// comm.h), as rules that the termios layer and the fake line both apply:
// which time-outs and port states they take, which escape functions they
// carry out, and how long a read and a write may wait. Anything outside
// these rules they refuse, so that a change in what the driver asks shows
// up as a failed call in the tests rather than as emulation nobody checks.
#pragma once

#include <cstdint>

#include "comm/comm.h"

namespace draxo::comm::subset {

// Reads wait up to a total constant for all their bytes: no interval
// time-out, no multiplier, and a constant above 0 (0 would mean no time-out
// at all).
constexpr bool ReadTimeoutsTaken(const CommTimeouts& t) {
    return t.ReadIntervalTimeout == 0 && t.ReadTotalTimeoutMultiplier == 0 &&
           t.ReadTotalTimeoutConstant > 0;
}

// Writes have a time-out: both fields 0 would mean none.
constexpr bool WriteTimeoutsTaken(const CommTimeouts& t) {
    return t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
}

constexpr bool TimeoutsTaken(const CommTimeouts& t) {
    return ReadTimeoutsTaken(t) && WriteTimeoutsTaken(t);
}

// How long a read of any size waits for its bytes, in ms.
constexpr std::uint32_t ReadWaitMs(const CommTimeouts& t) {
    return t.ReadTotalTimeoutConstant;
}

// How long a write of `count` bytes waits for the port to take them, in ms.
constexpr std::uint64_t WriteWaitMs(const CommTimeouts& t, std::uint32_t count) {
    return static_cast<std::uint64_t>(t.WriteTotalTimeoutMultiplier) * count +
           t.WriteTotalTimeoutConstant;
}

// The port state the driver applies on every open (lineFlags 0x0303):
// DTR and RTS raised, no flow control of any kind, binary mode, no
// replacement of bad or NUL characters, no abort on errors. The line's own
// settings (speed, character size, parity, stop bits) are each layer's to
// check against what its device can do.
constexpr bool StateTaken(const Dcb& d) {
    return d.fBinary == 1 && d.fDtrControl == kDtrControlEnable &&
           d.fRtsControl == kRtsControlEnable && d.fOutxCtsFlow == 0 && d.fOutxDsrFlow == 0 &&
           d.fDsrSensitivity == 0 && d.fOutX == 0 && d.fInX == 0 && d.fErrorChar == 0 &&
           d.fNull == 0 && d.fAbortOnError == 0;
}

// The driver raises and drops RTS around every transmission, and asks for
// nothing else.
constexpr bool EscapeTaken(std::uint32_t function) {
    return function == kSetRts || function == kClrRts;
}

} // namespace draxo::comm::subset
