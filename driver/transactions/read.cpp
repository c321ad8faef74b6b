#include "transactions/read.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "addressing/identifiers.h"
#include "addressing/segment.h"
#include "host/log.h"
#include "instance/instance_block.h"
#include "serial/link.h"
#include "text/scan.h"
#include "transactions/exchange.h"

namespace draxo {

namespace {

// scanf's "%02u" on a value text, which holds no white space and no sign
// that a number could take.
const char* ReadTwoDigits(const char* p, std::uint32_t* value) {
    return ScanDigits(p, 2, value);
}

// hh.mm.ss as scanf's "%02u.%02u.%02u" reads it.
bool ReadTime(const char* p, std::uint32_t* hh, std::uint32_t* mm, std::uint32_t* ss) {
    p = ReadTwoDigits(p, hh);
    if (p == nullptr || *p++ != '.') {
        return false;
    }
    p = ReadTwoDigits(p, mm);
    if (p == nullptr || *p++ != '.') {
        return false;
    }
    return ReadTwoDigits(p, ss) != nullptr;
}

// A decimal number as scanf's "%f" reads it from a text of digits, '-'
// and '.': an optional sign, digits with at most one point, at least one
// digit.
bool ReadDecimal(const char* p, float* value) {
    char number[kRxBufferSize];
    std::size_t n = 0;
    if (*p == '-') {
        number[n++] = *p++;
    }
    int digits = 0;
    bool point = false;
    while (n < sizeof number - 1) {
        if (IsDigit(*p)) {
            ++digits;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
        number[n++] = *p++;
    }
    if (digits == 0) {
        return false;
    }
    number[n] = '\0';
    *value = std::strtof(number, nullptr);
    return true;
}

// Takes the reply to a read request into the receive buffer, sends the EOT
// that follows every reception, and stores the value it carries. Only a
// frame that echoes the request under a good BCC is this request's answer.
Result TakeReply(GateCall& g, int n, Result previous, Heard* heard) {
    InstanceBlock* b = g.b;
    std::int32_t replyLength = 0;
    const Result received = Receive(b->rxBuffer, kRxBufferSize, &replyLength, b->handle);
    PutChar(b->handle, kEot, &g.pauses);
    *heard = Heard::Other;
    // The value text follows the echo of the request's text between the
    // controller address and ENQ.
    const std::size_t valueOffset = g.requestLength - 3;
    if (received != kOk) {
        err(kLogError, "DRAXO> DoRead() error receiving data, retry %d '%s'", n, GateShown(g));
        if (received == kNoAnswer) {
            *heard = Heard::Nothing;
            return SilentAttempt(previous);
        }
        return received;
    }
    if (replyLength == 1) {
        err(kLogError, "DRAXO> DoRead() EOT received, retry %d '%s'", n, GateShown(g));
        return kRefused;
    }
    if (valueOffset >= static_cast<std::size_t>(replyLength)) {
        err(kLogError, "DRAXO> DoRead() reply shorter than its echo, retry %d '%s'", n,
            GateShown(g));
        return kRefused;
    }
    if (std::memcmp(b->rxBuffer + 1, b->txBuffer + 3, g.requestLength - 4) != 0) {
        // A late reply to an earlier request must not land in this gate.
        err(kLogError, "DRAXO> DoRead() reply echoes another request, retry %d '%s'", n,
            GateShown(g));
        return kRefused;
    }
    *heard = Heard::Answer;
    return StoreData(g.call, b->rxBuffer + valueOffset);
}

// A read counts as after a silence before its first attempt, so a
// controller that never answers gives kNoAnswer, where a write (which
// counts as after a success) gives kRefused: hosts have always had both.
constexpr Answering kReading{"DoRead", "data", kNoAnswer, TakeReply};

} // namespace

Result StoreData(VpiCallBlock* call, const char* valueText) {
    auto* q = static_cast<GateIoRequest*>(call->params);
    std::size_t length = 0;
    for (;; ++length) {
        const char c = valueText[length];
        if (c == kEtx && length > 0) {
            break;
        }
        if (!IsDigit(c) && c != '-' && c != '.') {
            err(kLogError, "DRAXO> StoreData() illegal character '%c' 0x%02x in data",
                static_cast<int>(c), static_cast<unsigned>(static_cast<unsigned char>(c)));
            return kRefused;
        }
    }

    if (length >= 6 && valueText[2] == '.' && valueText[5] == '.') {
        std::uint32_t hh = 0, mm = 0, ss = 0;
        if (!ReadTime(valueText, &hh, &mm, &ss)) {
            err(kLogError, "DRAXO> StoreData() illegal time format in data");
            return kRefused;
        }
        const double hhmmss = hh * 10000.0 + mm * 100.0 + ss;
        SetSlotFloat(q->value, static_cast<float>(hhmmss));
        return kOk;
    }

    float value = 0.0f;
    if (!ReadDecimal(valueText, &value)) {
        err(kLogError, "DRAXO> StoreData() illegal analog data");
        return kRefused;
    }
    // Digits beyond a float's range would come back as infinity.
    if (!std::isfinite(value)) {
        err(kLogError, "DRAXO> StoreData() analog data out of range");
        return kRefused;
    }
    SetSlotFloat(q->value, value);
    return kOk;
}

Result DoRead(VpiCallBlock* call) {
    GateCall g{};
    if (!PrepareGateCall(call, "DoRead", SegmentRead, g)) {
        return g.answer;
    }
    const GateIoRequest* q = g.q;
    const Prefix prefix = PrefixFor(q->parsed.code);
    if (prefix == Prefix::Refused) {
        err(kLogError, "DRAXO> Read() illegal P200 gate address %u, gtid %u '%s'",
            static_cast<unsigned>(q->parsed.code), static_cast<unsigned>(q->gtid), GateShown(g));
        return kRefused;
    }
    char selectors[16];
    const std::size_t selectorLength =
        FormatSelectors(selectors, sizeof selectors, prefix, *g.station);
    std::snprintf(g.b->txBuffer, kTxBufferSize, "%c%02u%s%s%c", kEot,
                  static_cast<unsigned>(q->parsed.controller), selectors,
                  IdentifierText(q->parsed.code), kEnq);
    // Address, selectors and identifier always print at their fixed widths.
    g.requestLength = static_cast<std::uint32_t>(6 + selectorLength);
    return RunAttempts(g, kReading);
}

Result SingleRead(VpiCallBlock* call) {
    const Result result = DoRead(call);
    if (result != kOk) {
        err(kLogError, "DRAXO> SingleRead() , ret val is %d", static_cast<int>(result));
    }
    return result;
}

} // namespace draxo
