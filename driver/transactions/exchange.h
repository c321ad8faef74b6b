// What a read and a write have in common: the checks a call passes before
// it may reach the line, and the attempts of a request with their rules.
#pragma once

#include <cstdint>

#include "draxo/records.h"
#include "draxo/result.h"
#include "instance/instance_block.h"
#include "serial/link.h"
#include "transactions/gate_text.h"

namespace draxo {

inline constexpr int kAttempts = 4;

// An attempt that heard nothing (not even a first character within the
// reply time-out) answers kNoAnswer only when the attempt before it ended
// with kNoAnswer too, or with a failed send; once something wrong came
// back, a silence answers kRefused. Before its first attempt a read counts
// as after a silence, a write as after a success.
constexpr Result SilentAttempt(Result previous) {
    return previous == kNoAnswer ? kNoAnswer : kRefused;
}

// One read or write call on its way to the line.
struct GateCall {
    VpiCallBlock* call;
    GateIoRequest* q;
    InstanceBlock* b;
    const StationEntry* station; // the station of q->parsed.controller
    GateText gate;               // the host's gate text, once a message showed it
    bool gateCopied;             // gate holds it
    std::uint32_t requestLength; // the request's bytes in b->txBuffer
    Result answer;               // the call's answer when it ends before the line
    comm::Pauses pauses;         // the pauses of this call, ended by RunAttempts
};

// The checks every read and write makes first, in this order: a value
// slot; a controller address in 0..15; a segment gate of a P200 station,
// answered by `segmentGate` without the port; an open port; a P200 station.
// `operation` ("DoRead", "DoWrite") names the caller in messages. True
// when the call goes on to the line; otherwise g.answer is its answer.
bool PrepareGateCall(VpiCallBlock* call, const char* operation,
                     Result (*segmentGate)(VpiCallBlock*), GateCall& g);

// The gate text as messages show it. It is read from the host's record the
// first time a message needs it, and not before: a call that logs nothing
// never touches it.
const char* GateShown(GateCall& g);

// How an attempt's wait for its answer ended.
enum class Heard {
    Answer,  // its own whole answer: an ACK to a write, or a frame that
             // echoes a read's request under a good BCC, whatever it holds
    Nothing, // not even a first character within the reply time-out
    Other,   // anything else: a stray character, a NAK, an ACK or EOT where a
             // frame belongs, a frame broken off, under a bad BCC, too short
             // or echoing another request. The answer may still be coming.
};

// How an attempt takes the answer to the request it has just sent.
struct Answering {
    const char* operation; // "DoRead", "DoWrite": names the caller in messages
    const char* request;   // what a failed send failed to send, in its message
    Result beforeFirst;    // counts as the attempt before the first
    // Takes attempt n's answer and tells in *heard how the wait ended.
    Result (*take)(GateCall& g, int n, Result previous, Heard* heard);
};

// Sends the request in b->txBuffer in up to kAttempts attempts, each after
// a flush of the input and the IFG pause, until one answers kOk. An attempt
// that heard something other than its own answer is heard out before the
// next one: the line must stay quiet for one reply time-out, as after an
// attempt that heard nothing. When any attempt ended without its own
// answer, the call listens for late answers before it returns, whatever the
// result, so that the next request cannot take them for its own. All this
// listening together lasts no longer than one reception may; a line still
// talking after it ends the call. Ends the call's pauses (g.pauses) before
// it returns. Answers the last attempt's result.
Result RunAttempts(GateCall& g, const Answering& how);

} // namespace draxo
