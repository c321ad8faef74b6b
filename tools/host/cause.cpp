/*
 * Classifies the driver's log messages from one read, write or parse call and picks the one that
 * explains the call's failure. meaningOf matches the start of each message against the kPatterns
 * table, where the first match wins, to give it a role and a cause; a message that no pattern
 * matches counts as Pending with cause Other. diagnose walks the messages in order and pairs each
 * attempt's ending message with the pending explanation said before it. It then prefers an ended
 * attempt over a refusal, and a refusal over a pending message no attempt claimed. diagnoseParse
 * looks only for the last refusal.
 */
#include "cause.h"

#include <optional>

namespace draxo::host {

namespace {

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// substr clips at the end of the text, so a text shorter than head compares unequal instead of
// throwing.
bool starts(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// What one message means for the call it belongs to.
enum class Role {
    Ignore,  // says nothing about the outcome
    Pending, // explains the attempt that the next ending message ends
    Ends,    // ends an attempt
    Refuses, // refuses the call before anything is sent
};

struct Meaning {
    Role role;
    Cause cause;
};

// The driver's messages that bear on a read's or write's outcome. A
// message is matched by its fixed part only (what precedes its first
// argument).
struct Pattern {
    std::string_view text;
    Role role;
    Cause cause;
};

// Order matters because the first matching entry decides: "Parse() contr. add." must stay above
// the general "Parse() " entry, and a prefix placed earlier hides any longer one after it.
constexpr Pattern kPatterns[] = {
    // Results and line-control trouble that fails nothing.
    {"DRAXO> SingleRead() , ret val is", Role::Ignore, Cause::None},
    {"DRAXO> SingleWrite() , ret val is", Role::Ignore, Cause::None},
    {"DRAXO> Send() EscapeCommFunction() failed", Role::Ignore, Cause::None},
    {"DRAXO> Send() ClearCommError() failed", Role::Ignore, Cause::None},
    {"DRAXO> PutChar() EscapeCommFunction() failed", Role::Ignore, Cause::None},
    {"DRAXO> PutChar() ClearCommError() failed", Role::Ignore, Cause::None},
    // What went wrong with a reply, said before the attempt ends.
    {"DRAXO> Receive() BCC error", Role::Pending, Cause::BccError},
    {"DRAXO> Receive() Error, illegal 1st character of reply", Role::Pending, Cause::IllegalFirst},
    {"DRAXO> Receive() reply longer than", Role::Pending, Cause::BrokenReply},
    // The end of an attempt.
    {"DRAXO> DoRead() error sending data, retry", Role::Ends, Cause::SendFailed},
    {"DRAXO> DoWrite() error sending write request, retry", Role::Ends, Cause::SendFailed},
    {"DRAXO> DoRead() error receiving data, retry", Role::Ends, Cause::NoAnswer},
    {"DRAXO> DoWrite() error receiving ACK, retry", Role::Ends, Cause::NoAnswer},
    {"DRAXO> DoRead() EOT received, retry", Role::Ends, Cause::Nak},
    {"DRAXO> DoRead() reply echoes another request, retry", Role::Ends, Cause::OtherEcho},
    {"DRAXO> DoRead() reply shorter than its echo, retry", Role::Ends, Cause::BrokenReply},
    {"DRAXO> DoWrite() received NAK, retry", Role::Ends, Cause::ControllerRefused},
    {"DRAXO> DoWrite() received illegal response", Role::Ends, Cause::IllegalFirst},
    {"DRAXO> StoreData() ", Role::Ends, Cause::BadValue},
    // Refusals before anything is sent.
    {"DRAXO> Read() illegal P200 gate address", Role::Refuses, Cause::BadAddress},
    {"DRAXO> Write() illegal P200 gate address", Role::Refuses, Cause::BadAddress},
    {"DRAXO> DoRead() illegal controller address", Role::Refuses, Cause::BadAddress},
    {"DRAXO> DoWrite() illegal controller address", Role::Refuses, Cause::BadAddress},
    {"DRAXO> DoWrite() analog value out of range", Role::Refuses, Cause::OutOfRange},
    {"DRAXO> DoWrite() time value out of range", Role::Refuses, Cause::OutOfRange},
    {"DRAXO> DoWrite() Invalid minutes or seconds in time value", Role::Refuses, Cause::OutOfRange},
    {"DRAXO> Write() error, P200 segment gate > 16", Role::Refuses, Cause::OutOfRange},
    {"DRAXO> Parse() contr. add.", Role::Refuses, Cause::NotDeclared},
    {"DRAXO> Parse() ", Role::Refuses, Cause::BadAddress},
    {"DRAXO> SingleParse() ", Role::Refuses, Cause::BadAddress},
};

Meaning meaningOf(std::string_view text) {
    for (const Pattern& p : kPatterns) {
        if (starts(text, p.text)) {
            // A "Parse() contr. add." message without "not defined" skips this entry and falls
            // through to the general "Parse() " one, which gives BadAddress instead of
            // NotDeclared.
            if (p.cause == Cause::NotDeclared && !has(text, "not defined")) {
                continue;
            }
            return {p.role, p.cause};
        }
    }
    // Anything else is news to this library: let its text speak.
    return {Role::Pending, Cause::Other};
}

} // namespace

// Cause::None maps to empty text; the return after the switch covers values outside the enum.
std::string_view causeText(Cause cause) {
    switch (cause) {
    case Cause::None:
        return "";
    case Cause::NoAnswer:
        return "no answer";
    case Cause::BccError:
        return "BCC error";
    case Cause::Nak:
        return "NAK instead of a reply";
    case Cause::IllegalFirst:
        return "junk instead of a reply";
    case Cause::OtherEcho:
        return "reply to another request";
    case Cause::BrokenReply:
        return "broken reply";
    case Cause::BadValue:
        return "bad value in the reply";
    case Cause::SendFailed:
        return "sending failed";
    case Cause::ControllerRefused:
        return "refused by the controller (NAK)";
    case Cause::OutOfRange:
        return "value out of range";
    case Cause::NotDeclared:
        return "station not declared";
    case Cause::BadAddress:
        return "bad address";
    case Cause::NoPort:
        return "no port open";
    case Cause::DriverEnded:
        return "driver ended";
    case Cause::Other:
        return "driver message";
    }
    return "";
}

std::string withoutPrefix(std::string_view text) {
    constexpr std::string_view kPrefix = "DRAXO> ";
    if (starts(text, kPrefix)) {
        text.remove_prefix(kPrefix.size());
    }
    return std::string(text);
}

Diagnosis diagnose(const std::vector<Message>& messages, std::int32_t result, bool portOpen) {
    // A zero result means success, whatever was logged.
    if (result == 0) {
        return {};
    }
    // Each slot keeps the latest message of its role, so a later message overwrites an earlier
    // one.
    std::optional<Diagnosis> pending, ended, refused;
    for (const Message& m : messages) {
        const Meaning meaning = meaningOf(m.text);
        Diagnosis d{meaning.cause, withoutPrefix(m.text)};
        switch (meaning.role) {
        case Role::Ignore:
            break;
        case Role::Pending:
            pending = d;
            break;
        case Role::Ends:
            // An ending message names the attempt; what went wrong in it was
            // said just before, when it was said at all.
            ended = pending ? *pending : d;
            // Clearing it ties each pending explanation to a single attempt. Example: [BCC error,
            // "DoRead() error receiving data, retry", "DoRead() error receiving data, retry"] ends
            // with NoAnswer, because the BCC error belonged to the first attempt.
            pending.reset();
            break;
        case Role::Refuses:
            refused = d;
            break;
        }
    }
    // Precedence: the last ended attempt, then the last refusal, then an explanation that no
    // attempt claimed.
    if (ended) {
        return *ended;
    }
    if (refused) {
        return *refused;
    }
    if (pending) {
        return *pending;
    }
    // Reached when every message was Ignore, or when no message came at all.
    if (!portOpen) {
        return {Cause::NoPort, "nothing sent: the instance has no port open"};
    }
    return {Cause::Other, "the driver answered " + std::to_string(result) + " without a message"};
}

Diagnosis diagnoseParse(const std::vector<Message>& messages, std::int32_t result) {
    if (result == 0) {
        return {};
    }
    // Searched from the end, so the last refusal decides.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const Meaning meaning = meaningOf(it->text);
        if (meaning.role == Role::Refuses) {
            return {meaning.cause, withoutPrefix(it->text)};
        }
    }
    // Without a refusal, the last message stands as Other, whatever its role.
    if (!messages.empty()) {
        return {Cause::Other, withoutPrefix(messages.back().text)};
    }
    // A failed parse with no message at all is still treated as an address refusal.
    return {Cause::BadAddress, "refused by the driver without a message"};
}

} // namespace draxo::host
