#include "transactions/exchange.h"

#include "host/log.h"
#include "serial/link.h"
#include "serial/port.h"

namespace draxo {

namespace {

// One message naming the operation and the gate when listening for late
// answers discarded anything.
void ReportLateAnswers(const char* operation, const Listening& heard, GateCall& g) {
    if (heard.busy) {
        err(kLogError, "DRAXO> %s() discarded %u characters, the line is still talking '%s'",
            operation, static_cast<unsigned>(heard.discarded), GateShown(g));
    } else if (heard.discarded != 0) {
        err(kLogError, "DRAXO> %s() discarded %u characters that came late '%s'", operation,
            static_cast<unsigned>(heard.discarded), GateShown(g));
    }
}

} // namespace

const char* GateShown(GateCall& g) {
    if (!g.gateCopied) {
        g.gate = CopyGateText(g.q->gateText);
        g.gateCopied = true;
    }
    return g.gate.text;
}

bool PrepareGateCall(VpiCallBlock* call, const char* operation,
                     Result (*segmentGate)(VpiCallBlock*), GateCall& g) {
    g.call = call;
    g.q = static_cast<GateIoRequest*>(call->params);
    g.b = call->instance;
    g.gateCopied = false;
    g.requestLength = 0;
    g.answer = kRefused;
    const GateIoRequest* q = g.q;

    if (q->value == nullptr) {
        err(kLogError, "DRAXO> %s() no value slot, gtid %u '%s'", operation,
            static_cast<unsigned>(q->gtid), GateShown(g));
        return false;
    }
    if (q->parsed.controller >= kStationCount) {
        err(kLogError, "DRAXO> %s() illegal controller address %u, gtid %u '%s'", operation,
            static_cast<unsigned>(q->parsed.controller), static_cast<unsigned>(q->gtid),
            GateShown(g));
        return false;
    }
    g.station = &g.b->stations[q->parsed.controller];
    if (g.station->type == kStationP200 && q->parsed.kind == kKindSegmentGate) {
        g.answer = segmentGate(call);
        return false;
    }
    // A closed port, or a station the init file did not declare: refused
    // without a message of their own.
    return g.b->handle != 0 && g.station->type == kStationP200;
}

Result RunAttempts(GateCall& g, const Answering& how) {
    InstanceBlock* b = g.b;
    // Set once an attempt ended without its own answer; the budget of all
    // listening in this call is taken from the port then.
    bool lateAnswers = false;
    bool hearOut = false; // the last attempt heard something not its own
    std::uint32_t budget = 0;
    std::uint32_t lastWait = 0;
    const auto listen = [&](std::uint32_t since, std::uint32_t quietMs) {
        const Listening heard = ListenForLateAnswers(b->handle, since, quietMs, budget);
        budget -= heard.lasted < budget ? heard.lasted : budget;
        ReportLateAnswers(how.operation, heard, g);
        return !heard.busy;
    };
    Result result = how.beforeFirst;
    for (int n = 1; n <= kAttempts; ++n) {
        if (hearOut && !listen(TickNow(), ReplyTimeoutMs(b->handle))) {
            // The line has kept talking all the while: no answer to a
            // further request could be told from it.
            EndCallPauses(&g.pauses);
            return result;
        }
        FlushInput(b->handle);
        const Result previous = result;
        if (b->ifg != 0) {
            Delay(b->ifg, &g.pauses);
        }
        result = Send(b->txBuffer, g.requestLength, b->handle, &g.pauses);
        hearOut = false;
        if (result != kOk) {
            err(kLogError, "DRAXO> %s() error sending %s, retry %d '%s'", how.operation,
                how.request, n, GateShown(g));
            continue;
        }
        lastWait = TickNow();
        Heard heard = Heard::Answer;
        result = how.take(g, n, previous, &heard);
        if (heard != Heard::Answer && !lateAnswers) {
            lateAnswers = true;
            budget = ReceiveBoundMs(b->handle);
        }
        hearOut = heard == Heard::Other;
        if (result == kOk) {
            break;
        }
    }
    if (lateAnswers) {
        // Quiet for one reply time-out from the end of the last reply wait,
        // which ended a reply time-out after it began at the latest.
        const std::uint64_t twice = 2 * static_cast<std::uint64_t>(ReplyTimeoutMs(b->handle));
        listen(lastWait, twice > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(twice));
    }
    EndCallPauses(&g.pauses);
    return result;
}

} // namespace draxo
