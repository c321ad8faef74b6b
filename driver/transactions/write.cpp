/*
 * Builds and sends one gate write. DoWrite prepares the gate call, checks the identifier index and
 * turns the float into its value text with FormatWriteValue. It then frames the request, appends a
 * BCC and hands the request to RunAttempts with kWriting. kWriting names TakeAck as the answer
 * check, so each attempt reads one character and takes only ACK. SingleWrite wraps DoWrite and
 * logs any result other than kOk.
 */
#include "transactions/write.h"

#include <cmath>
#include <cstdio>

#include "addressing/identifiers.h"
#include "addressing/segment.h"
#include "host/log.h"
#include "instance/instance_block.h"
#include "serial/link.h"
#include "transactions/exchange.h"

namespace draxo {

namespace {

// Waits for the controller's acknowledgement: a character within the reply
// time-out, which must be ACK. Any other one may stand in front of it.
Result TakeAck(GateCall& g, int n, Result previous, Heard* heard) {
    char answer = 0;
    if (GetChar(g.b->handle, &answer) != kOk) {
        *heard = Heard::Nothing;
        err(kLogError, "DRAXO> DoWrite() error receiving ACK, retry %d '%s'", n, GateShown(g));
        // Nothing was heard, so the outcome of this attempt is left to SilentAttempt, given the
        // previous attempt's result.
        return SilentAttempt(previous);
    }
    if (answer == kAck) {
        *heard = Heard::Answer;
        return kOk;
    }
    *heard = Heard::Other;
    if (answer == kNak) {
        err(kLogError, "DRAXO> DoWrite() received NAK, retry %d '%s'", n, GateShown(g));
    } else {
        err(kLogError, "DRAXO> DoWrite() received illegal response 0x%02x, retry %d '%s'",
            static_cast<unsigned>(static_cast<unsigned char>(answer)), n, GateShown(g));
    }
    // A NAK and any other character both count as a refusal for this attempt.
    return kRefused;
}

// Passed to RunAttempts by DoWrite, tying the log name and the request description to TakeAck as
// the answer check.
constexpr Answering kWriting{"DoWrite", "write request", kOk, TakeAck};

} // namespace

Result FormatWriteValue(std::uint32_t code, float value, char* out, std::size_t size) {
    if (IsTimeValued(code)) {
        // A value that is not a number is refused too: sending 00.00.00 in
        // its place would change a running program.
        if (std::isnan(value) || std::trunc(value) < 0.0f || value > 995959.0f) {
            err(kLogError, "DRAXO> DoWrite() time value out of range");
            return kRefused;
        }
        // The decimal digits hold hhmmss: 123456.7 gives whole 123456, hh 12, rest 3456, mm 34, ss
        // 56, sent as "12.34.56". -0.5 passes the range check because trunc gives -0, and it is
        // sent as "00.00.00".
        const long whole = static_cast<long>(std::trunc(value));
        const long hh = whole / 10000;
        const long rest = whole - hh * 10000;
        const long mm = rest / 100;
        const long ss = rest - mm * 100;
        // For example, 126000 gives mm 60 and is refused.
        if (mm > 59 || ss > 59) {
            err(kLogError, "DRAXO> DoWrite() Invalid minutes or seconds in time value");
            return kRefused;
        }
        std::snprintf(out, size, "%02u.%02u.%02u", static_cast<unsigned>(hh),
                      static_cast<unsigned>(mm), static_cast<unsigned>(ss));
        return kOk;
    }
    if (std::isnan(value) || value < -99999.0f || value > 999999.0f) {
        err(kLogInfo, "DRAXO> DoWrite() analog value out of range");
        return kRefused;
    }
    // Six characters, sign included, with the fraction dropped: 42.9 gives "000042" and -5.5 gives
    // "-00005".
    std::snprintf(out, size, "%06d", static_cast<int>(std::trunc(value)));
    return kOk;
}

Result DoWrite(VpiCallBlock* call) {
    GateCall g{};
    if (!PrepareGateCall(call, "DoWrite", SegmentWrite, g)) {
        return g.answer;
    }
    const GateIoRequest* q = g.q;
    // An index past the identifier table is refused before any value text is built.
    if (q->parsed.code >= kIdentifierCount) {
        err(kLogInfo, "DRAXO> Write() illegal P200 gate address %u, gtid %u '%s'",
            static_cast<unsigned>(q->parsed.code), static_cast<unsigned>(q->gtid), GateShown(g));
        return kRefused;
    }

    // A refused value is reported before a refused index.
    char value[16];
    if (FormatWriteValue(q->parsed.code, SlotFloat(q->value), value, sizeof value) != kOk) {
        return kRefused;
    }
    const Prefix prefix = PrefixFor(q->parsed.code);
    if (prefix == Prefix::Refused) {
        err(kLogInfo, "DRAXO> Write() illegal P200 gate address %u, gtid %u '%s'",
            static_cast<unsigned>(q->parsed.code), static_cast<unsigned>(q->gtid), GateShown(g));
        return kRefused;
    }
    char selectors[16];
    FormatSelectors(selectors, sizeof selectors, prefix, *g.station);
    char* tx = g.b->txBuffer;
    const int n = std::snprintf(tx, kTxBufferSize, "%c%02u%c%s%s%s%c", kEot,
                                static_cast<unsigned>(q->parsed.controller), kStx, selectors,
                                IdentifierText(q->parsed.code), value, kEtx);
    // The longest request, 23 bytes, leaves room for the BCC and the NUL.
    std::uint32_t length = static_cast<std::uint32_t>(n);
    // The BCC covers the bytes after EOT, the two controller digits and STX, through the ETX.
    tx[length] = static_cast<char>(Bcc(tx + 4, length - 4));
    ++length;
    tx[length] = '\0';
    // The length counts the BCC but not the NUL.
    g.requestLength = length;
    return RunAttempts(g, kWriting);
}

Result SingleWrite(VpiCallBlock* call) {
    const Result result = DoWrite(call);
    if (result != kOk) {
        err(kLogInfo, "DRAXO> SingleWrite() , ret val is %d", static_cast<int>(result));
    }
    return result;
}

} // namespace draxo
