// Why a read or a write failed, decided in one place from the messages
// that the driver logged during that one call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"

namespace draxo::host {

enum class Cause {
    None,              // the call succeeded
    NoAnswer,          // nothing (or nothing complete) within the reply time-out
    BccError,          // a reply whose BCC did not match
    Nak,               // a lone NAK (or ACK) where a reply was due
    IllegalFirst,      // junk before the reply, or an answer that is no answer at all
    OtherEcho,         // a reply that echoes another request
    BrokenReply,       // a reply shorter than its echo, or too long to be one
    BadValue,          // a reply whose value text the driver refused
    SendFailed,        // the request could not be sent
    ControllerRefused, // the controller answered a write with NAK
    OutOfRange,        // the driver refused the value before sending
    NotDeclared,       // the gate's station is not declared
    BadAddress,        // the driver refused the gate's address
    NoPort,            // no port open: nothing could be sent
    DriverEnded,       // the driver was ended (EndVpi): it carries out nothing
    Other,             // a message this library does not know; its text says it
};

struct Diagnosis {
    Cause cause = Cause::None;
    std::string detail; // the deciding message without "DRAXO> ", or empty
};

// Short text for people and logs ("no answer", "BCC error").
std::string_view causeText(Cause cause);

// The cause of one call's result: for a failed read or write the cause of
// its last attempt, or what refused it before any attempt. Messages this
// library does not know count as the cause of the attempt they fall into,
// or, when no attempt ended, of the whole call. `portOpen` is what the
// library knows from the results of the lifecycle commands.
Diagnosis diagnose(const std::vector<Message>& messages, std::int32_t result, bool portOpen);

// The same, for a call that the driver refused while parsing a gate.
Diagnosis diagnoseParse(const std::vector<Message>& messages, std::int32_t result);

// Text of a message without the driver's "DRAXO> " prefix.
std::string withoutPrefix(std::string_view text);

} // namespace draxo::host
