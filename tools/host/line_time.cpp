#include "line_time.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace draxo::host {

namespace {

// The driver sleeps 1 ms after every transmission before it drops RTS
// (more while the output queue drains, which the wire time covers).
constexpr double kPauseAfterSendMs = 1.0;
// Value texts as controllers send them: six characters ("0025.0"), a
// time as hh.mm.ss.
constexpr unsigned kValueChars = 6;
constexpr unsigned kTimeChars = 8;
constexpr unsigned kAttempts = 4;

unsigned selectorChars(const GateAddress& gate) {
    // Two letters and two digits per selector.
    return 4 * static_cast<unsigned>(std::popcount(gate.needs));
}

unsigned valueChars(const GateAddress& gate) {
    return gate.time ? kTimeChars : kValueChars;
}

} // namespace

unsigned bitsPerCharacter(const LineSettings& line) {
    return 1 + line.dataBits + (parityCode(line.parity) == 0 ? 0 : 1) + line.stopBits;
}

std::string frameText(const LineSettings& line) {
    const std::string_view parity = parityName(parityCode(line.parity));
    return std::to_string(line.dataBits) + static_cast<char>(parity[0] - 'a' + 'A') +
           std::to_string(line.stopBits);
}

LineTiming lineTiming(const LineSettings& line, unsigned ifgMs, unsigned answerMs) {
    LineSettings checked = line;
    checked.port = "x";
    coldStartParams(checked);
    checkIfg(ifgMs);
    LineTiming t;
    t.charMs = 1000.0 * bitsPerCharacter(line) / line.baud;
    t.ifgMs = ifgMs;
    t.answerMs = answerMs;
    t.timeoutMs = static_cast<unsigned>(timeoutUnits(line.timeoutMs)) * 10;
    return t;
}

Exchange readExchange(const GateAddress& gate) {
    if (gate.kind == GateKind::Segment) {
        return {};
    }
    // EOT, two address digits, selectors, identifier, ENQ; then the EOT.
    const unsigned request = 6 + selectorChars(gate);
    // STX, the echo of everything between address and ENQ, value, ETX, BCC.
    const unsigned reply = 1 + (request - 4) + valueChars(gate) + 2;
    return {request + 1, reply};
}

Exchange writeExchange(const GateAddress& gate) {
    if (gate.kind == GateKind::Segment) {
        return {};
    }
    // EOT, address, STX, selectors, identifier, value, ETX, BCC.
    const unsigned request = 7 + selectorChars(gate) + valueChars(gate) + 1;
    return {request, 1};
}

double bestReadMs(const GateAddress& gate, const LineTiming& t) {
    if (gate.kind == GateKind::Segment) {
        return 0;
    }
    const Exchange e = readExchange(gate);
    return t.ifgMs + t.answerMs + (e.sent + e.received) * t.charMs + 2 * kPauseAfterSendMs;
}

double bestWriteMs(const GateAddress& gate, const LineTiming& t) {
    if (gate.kind == GateKind::Segment) {
        return 0;
    }
    const Exchange e = writeExchange(gate);
    return t.ifgMs + t.answerMs + (e.sent + e.received) * t.charMs + kPauseAfterSendMs;
}

double silentReadMs(const GateAddress& gate, const LineTiming& t) {
    if (gate.kind == GateKind::Segment) {
        return 0;
    }
    const Exchange e = readExchange(gate);
    const double attempt = t.ifgMs + e.sent * t.charMs + 2 * kPauseAfterSendMs + t.timeoutMs;
    return kAttempts * attempt + t.timeoutMs;
}

std::string durationText(double ms) {
    char buf[64];
    if (!(ms >= 0)) {
        ms = 0;
    }
    if (ms < 999.5) {
        std::snprintf(buf, sizeof buf, "%.0f ms", ms);
        return buf;
    }
    const auto s = static_cast<long long>(std::llround(ms / 1000));
    if (s < 60) {
        std::snprintf(buf, sizeof buf, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", s / 3600, s / 60 % 60);
    }
    return buf;
}

} // namespace draxo::host
