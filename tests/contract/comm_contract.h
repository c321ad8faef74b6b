// The comm layer's contract (platform/comm/comm.h) as cases that both of
// our own layers must meet: the fake line with exact times on its virtual
// clock (tests/fake), the termios layer on a pseudo-terminal with the
// tolerance a loaded machine needs (tests/posix). Events a case must tell
// apart stand far enough apart in time for the pty to tell them apart too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comm/comm.h"

namespace draxo::contract {

// What ConfigurePort sets, with the line at 9600 baud: reads wait up to the
// constant, writes up to 2 ms a byte and a second.
constexpr comm::CommTimeouts DriverTimeouts(std::uint32_t readConstantMs) {
    return comm::CommTimeouts{0, 0, readConstantMs, 2, 1000};
}

// The port state ConfigurePort applies: 9600 baud 8N1, DTR and RTS raised,
// parity checking on, no flow control.
inline comm::Dcb DriverDcb() {
    comm::Dcb d{};
    d.DCBlength = 28;
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fParity = 1;
    d.fDtrControl = comm::kDtrControlEnable;
    d.fRtsControl = comm::kRtsControlEnable;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 8;
    d.Parity = comm::kNoParity;
    d.StopBits = comm::kOneStopBit;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = static_cast<char>(0xFC);
    return d;
}

// Opens with other arguments than the driver's: CreateFileA refuses them.
struct RefusedOpen {
    const char* what;
    std::uint32_t access, share, creation, flags;
};

inline const std::vector<RefusedOpen>& RefusedOpenCases() {
    constexpr std::uint32_t kReadWrite = comm::kGenericRead | comm::kGenericWrite;
    static const std::vector<RefusedOpen> cases = {
        {"read only", comm::kGenericRead, 0, comm::kOpenExisting, comm::kFileAttributeNormal},
        {"shared", kReadWrite, 3, comm::kOpenExisting, comm::kFileAttributeNormal},
        {"create always", kReadWrite, 0, 2, comm::kFileAttributeNormal},
        {"overlapped", kReadWrite, 0, comm::kOpenExisting, 0x40000080u},
    };
    return cases;
}

// Bytes that reach the port `atMs` after the first read of a case begins;
// those at 0 are there before it begins.
struct Arrival {
    std::int64_t atMs;
    std::string bytes;
};

// One read, what it answers, and when it ends (ms after the first read of
// its case began).
struct Read {
    std::uint32_t count;
    std::string got;
    std::int64_t endsAtMs;
};

struct ReadCase {
    const char* name;
    std::uint32_t constantMs; // the read time-out
    std::vector<Arrival> arrivals;
    std::vector<Read> reads; // one after another
};

inline const std::vector<ReadCase>& ReadCases() {
    static const std::vector<ReadCase> cases = {
        {"a silent line times out", 50, {}, {{1, "", 50}}},
        {"bytes already there come at once", 1000, {{0, "abc"}}, {{3, "abc", 0}}},
        {"two bytes, and one later", 1000, {{0, "ab"}, {200, "c"}}, {{3, "abc", 200}}},
        {"fewer than asked, at the time-out", 100, {{0, "ab"}}, {{3, "ab", 100}}},
        {"a read ends with the last byte it asks for",
         1000,
         {{100, "abc"}},
         {{2, "ab", 100}, {1, "c", 100}}},
        {"a byte after the time-out is the next read's",
         200,
         {{350, "x"}},
         {{1, "", 200}, {1, "x", 350}}},
        {"600 pending bytes drain as 512 and 88",
         50,
         {{0, std::string(600, 'z')}},
         {{512, std::string(512, 'z'), 0}, {512, std::string(88, 'z'), 50}}},
    };
    return cases;
}

// A write to a port that takes nothing more waits out its time-out and
// answers true with nothing written.
struct StalledWriteCase {
    std::uint32_t multiplier;
    std::uint32_t constant;
    std::uint32_t count;
    std::int64_t endsAtMs;
};

inline const std::vector<StalledWriteCase>& StalledWriteCases() {
    static const std::vector<StalledWriteCase> cases = {
        {0, 200, 6, 200},
        {50, 100, 6, 400},
        {30, 0, 10, 300},
    };
    return cases;
}

// Time-outs outside what the driver sets: SetCommTimeouts refuses them and
// the port keeps the ones it had.
struct RefusedTimeouts {
    const char* name;
    comm::CommTimeouts timeouts;
};

inline const std::vector<RefusedTimeouts>& RefusedTimeoutCases() {
    constexpr std::uint32_t kMax = 0xFFFFFFFFu;
    static const std::vector<RefusedTimeouts> cases = {
        {"no read time-out", {0, 0, 0, 2, 1000}},
        {"an interval time-out", {20, 0, 1000, 2, 1000}},
        {"return at once with what is there", {kMax, 0, 0, 2, 1000}},
        {"return with the first byte", {kMax, kMax, 1000, 2, 1000}},
        {"a read multiplier", {0, 10, 1000, 2, 1000}},
        {"no write time-out", {0, 0, 1000, 0, 0}},
    };
    return cases;
}

// Port states outside what the driver applies: SetCommState refuses them.
struct RefusedState {
    const char* name;
    void (*change)(comm::Dcb&);
};

inline const std::vector<RefusedState>& RefusedStateCases() {
    static const std::vector<RefusedState> cases = {
        {"DTR dropped", [](comm::Dcb& d) { d.fDtrControl = comm::kDtrControlDisable; }},
        {"DTR handshake", [](comm::Dcb& d) { d.fDtrControl = comm::kDtrControlHandshake; }},
        {"RTS dropped", [](comm::Dcb& d) { d.fRtsControl = comm::kRtsControlDisable; }},
        {"RTS handshake", [](comm::Dcb& d) { d.fRtsControl = comm::kRtsControlHandshake; }},
        {"RTS toggled while sending",
         [](comm::Dcb& d) { d.fRtsControl = comm::kRtsControlToggle; }},
        {"CTS flow control", [](comm::Dcb& d) { d.fOutxCtsFlow = 1; }},
        {"DSR flow control", [](comm::Dcb& d) { d.fOutxDsrFlow = 1; }},
        {"DSR sensitivity", [](comm::Dcb& d) { d.fDsrSensitivity = 1; }},
        {"XON/XOFF on output", [](comm::Dcb& d) { d.fOutX = 1; }},
        {"XON/XOFF on input", [](comm::Dcb& d) { d.fInX = 1; }},
        {"bad characters replaced", [](comm::Dcb& d) { d.fErrorChar = 1; }},
        {"NUL characters dropped", [](comm::Dcb& d) { d.fNull = 1; }},
        {"abort on errors", [](comm::Dcb& d) { d.fAbortOnError = 1; }},
        {"not binary", [](comm::Dcb& d) { d.fBinary = 0; }},
    };
    return cases;
}

} // namespace draxo::contract
