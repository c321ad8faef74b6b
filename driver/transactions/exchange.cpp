#include "transactions/exchange.h"

#include "host/log.h"
#include "serial/link.h"
#include "serial/port.h"

namespace draxo {

namespace {

// One message naming the operation and the gate when listening for late
// answers discarded anything.
void ReportLateAnswers(const char* operation, const Listening& heard, const char* gate) {
    if (heard.busy) {
        err(kLogError, "DRAXO> %s() discarded %u characters, the line is still talking '%s'",
            operation, static_cast<unsigned>(heard.discarded), gate);
    } else if (heard.discarded != 0) {
        err(kLogError, "DRAXO> %s() discarded %u characters that came late '%s'", operation,
            static_cast<unsigned>(heard.discarded), gate);
    }
}

} // namespace

bool PrepareGateCall(VpiCallBlock* call, const char* operation,
                     Result (*segmentGate)(VpiCallBlock*), GateCall& g) {
    g.call = call;
    g.q = static_cast<GateIoRequest*>(call->params);
    g.b = call->instance;
    g.gate = CopyGateText(g.q->gateText);
    g.requestLength = 0;
    g.answer = kRefused;
    const GateIoRequest* q = g.q;

    if (q->value == nullptr) {
        err(kLogError, "DRAXO> %s() no value slot, gtid %u '%s'", operation,
            static_cast<unsigned>(q->gtid), g.gate.text);
        return false;
    }
    if (q->parsed.controller >= kStationCount) {
        err(kLogError, "DRAXO> %s() illegal controller address %u, gtid %u '%s'", operation,
            static_cast<unsigned>(q->parsed.controller), static_cast<unsigned>(q->gtid),
            g.gate.text);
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
    bool listen = false;
    std::uint32_t lastWait = 0;
    Result result = how.beforeFirst;
    for (int n = 1; n <= kAttempts; ++n) {
        FlushInput(b->handle);
        const Result previous = result;
        if (b->ifg != 0) {
            Delay(b->ifg);
        }
        result = Send(b->txBuffer, g.requestLength, b->handle);
        if (result != kOk) {
            err(kLogError, "DRAXO> %s() error sending %s, retry %d '%s'", how.operation,
                how.request, n, g.gate.text);
            continue;
        }
        lastWait = TickNow();
        bool unfinished = false;
        result = how.take(g, n, previous, &unfinished);
        listen = listen || unfinished;
        if (result == kOk) {
            break;
        }
    }
    if (listen) {
        ReportLateAnswers(how.operation, ListenForLateAnswers(b->handle, lastWait), g.gate.text);
    }
    return result;
}

} // namespace draxo
