/*
 * Frames and parses the controllers' text protocol and runs Engine, which takes the host's bytes
 * one at a time. feed walks Idle, Addr1, Addr2 and AfterAddr, then either poll text ended by ENQ
 * (onPoll) or an STX block ended by ETX and a BCC byte (onWrite). An EOT restarts the request in
 * any state but Bcc, and any unexpected byte discards what was collected. Both handlers first let
 * garbled answer for differing line settings, then read or write the Model, draw a fault from the
 * FaultInjector, apply it, pass a Response to the sink and return to Idle, counting each outcome
 * in Stats.
 */
#include "protocol.h"

#include <cstdio>

namespace rexsim {

namespace {
// Two selectors of four characters plus a two-character identifier: "PN03SN07TM" is exactly 10.
constexpr size_t kMaxPollText = 10;   // PNxxSNxxID
// Block text beyond this length makes feed discard the request.
constexpr size_t kMaxWriteBlock = 40; // longest selectors + id + data, with room

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isPrintable(char c) {
    return c >= 0x20 && c <= 0x7e;
}
bool isIdChar(char c) {
    // '@' counts as an identifier character next to capitals and digits.
    return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '@';
}

const char* controlName(char c) {
    switch (c) {
    case STX:
        return "STX";
    case ETX:
        return "ETX";
    case EOT:
        return "EOT";
    case ENQ:
        return "ENQ";
    case ACK:
        return "ACK";
    case NAK:
        return "NAK";
    default:
        // Bytes without a name are shown in hex by describeBytes.
        return nullptr;
    }
}

std::string hex2(std::uint8_t v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", v);
    return buf;
}

// The selectors a group wants in front of its identifier.
std::string_view wantedChain(Group g) {
    switch (g) {
    case Group::Plain:
        return "";
    case Group::PN:
        return "PN";
    case Group::PNSN:
        return "PNSN";
    case Group::PNTN:
        return "PNTN";
    case Group::PO:
        return "PO";
    case Group::AN:
        return "AN";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// `k` selectors (prefix + two digits each) followed by an identifier.
ParsedText parseChain(std::string_view text, size_t k) {
    ParsedText r;
    // k above 2, or a text too short for k selectors and an identifier, leaves r as constructed;
    // the length check also keeps the substr calls and indexing below inside the text.
    if (k > 2 || text.size() < 4 * k + 2) {
        return r;
    }
    std::string chain;
    int values[2] = {-1, -1};
    bool outOfRange = false;
    for (size_t j = 0; j < k; ++j) {
        std::string_view sel = text.substr(4 * j, 4);
        std::string_view prefix = sel.substr(0, 2);
        // Each selector is one of these prefixes and two digits; their order is checked later by
        // comparing the whole chain with the group's.
        if (prefix != "PN" && prefix != "SN" && prefix != "TN" && prefix != "PO" &&
            prefix != "AN") {
            return r;
        }
        if (!isDigit(sel[2]) || !isDigit(sel[3])) {
            return r;
        }
        int v = (sel[2] - '0') * 10 + (sel[3] - '0');
        // A selector above 16 does not stop parsing: the text is still well formed and, with valid
        // identifier characters, ends as Unknown below.
        outOfRange = outOfRange || v > kMaxSelector;
        values[j] = v;
        chain += prefix;
    }
    std::string_view id = text.substr(4 * k, 2);
    if (!isIdChar(id[0]) || !isIdChar(id[1])) {
        return r;
    }
    // From here the shape is right, so a failure is Unknown: an identifier not in kIdentifiers, a
    // selector out of range, or a chain that is not the group's, e.g. "PN03TM" for a PNSN
    // identifier.
    r.status = ParseStatus::Unknown;
    int index = findIdentifier(id);
    if (index < 0 || outOfRange || wantedChain(kIdentifiers[index].group) != chain) {
        return r;
    }
    r.status = ParseStatus::Ok;
    r.ref = ValueRef{index, values[0], values[1]};
    // Whatever follows the identifier is write data; for a poll it is empty because parsePollText
    // fixes the length.
    r.data = std::string(text.substr(4 * k + 2));
    return r;
}
} // namespace

std::uint8_t bcc(std::string_view block) {
    // XOR of every byte; e.g. text "A" followed by ETX gives 0x41 ^ 0x03 = 0x42.
    std::uint8_t v = 0;
    for (char c : block) {
        v ^= static_cast<std::uint8_t>(c);
    }
    return v;
}

std::string frame(std::string_view text) {
    std::string out;
    out += STX;
    out += text;
    out += ETX;
    // The BCC covers the text and ETX but not STX.
    out += static_cast<char>(bcc(out.substr(1)));
    return out;
}

ParsedText parsePollText(std::string_view text) {
    // Only lengths 2, 6 and 10 are polls: an identifier after zero, one or two selectors.
    if (text.size() < 2 || text.size() > kMaxPollText || (text.size() - 2) % 4 != 0) {
        return {};
    }
    return parseChain(text, (text.size() - 2) / 4);
}

ParsedText parseWriteText(std::string_view block) {
    ParsedText best;
    // Data follows the identifier in a write block, so the selector count is unknown: fewest
    // selectors are tried first and the first Ok wins. With no Ok the result is the Unknown from
    // the largest k that gave one, else the default.
    for (size_t k = 0; k <= 2 && block.size() >= 4 * k + 2; ++k) {
        ParsedText r = parseChain(block, k);
        if (r.status == ParseStatus::Ok) {
            return r;
        }
        if (r.status == ParseStatus::Unknown) {
            best = r;
        }
    }
    return best;
}

std::string describeBytes(std::string_view bytes) {
    // E.g. EOT, "01PN03SN07TM", ENQ is shown as "EOT 01PN03SN07TM ENQ".
    constexpr size_t kShown = 64;
    std::string out;
    bool inText = false;
    size_t shown = 0;
    for (char c : bytes) {
        // The 65th byte ends the output with the total count, so at most 64 bytes are shown.
        if (shown++ == kShown) {
            out += " ... (" + std::to_string(bytes.size()) + " bytes)";
            break;
        }
        // Runs of printable characters other than space stay one token; a space, a control byte or
        // any other byte becomes its own token, named or as <hh>, so spaces in the output only
        // separate tokens.
        if (isPrintable(c) && c != ' ') {
            if (!inText && !out.empty()) {
                out += ' ';
            }
            out += c;
            inText = true;
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        const char* name = controlName(c);
        out += name ? std::string(name) : "<" + hex2(static_cast<std::uint8_t>(c)) + ">";
        inText = false;
    }
    return out;
}

std::string describeReply(std::string_view b, size_t echoLength) {
    // Anything not shaped as STX, printable text, ETX and a BCC byte falls back to the
    // byte-by-byte view.
    if (b.size() < 3 || b[0] != STX || b[b.size() - 2] != ETX) {
        return describeBytes(b);
    }
    std::string_view text = b.substr(1, b.size() - 3);
    for (char c : text) {
        if (!isPrintable(c)) {
            return describeBytes(b);
        }
    }
    std::string out = "STX ";
    // The first echoLength characters are the echoed request text and the rest is the value,
    // giving e.g. "STX PN03SN07TM 0025.0 ETX ..."; min keeps a short text from being overrun.
    out += text.substr(0, std::min(echoLength, text.size()));
    if (echoLength < text.size()) {
        out += ' ';
        out += text.substr(echoLength);
    }
    // Recomputed over text and ETX as frame does, and compared with the last byte.
    std::uint8_t want = bcc(b.substr(1, b.size() - 2));
    std::uint8_t got = static_cast<std::uint8_t>(b.back());
    out += " ETX bcc=" + hex2(got) + (got == want ? " ok" : " bad (want " + hex2(want) + ")");
    return out;
}

nlohmann::json Stats::toJson() const {
    nlohmann::json f = nlohmann::json::object();
    // faults[k] counts Fault k+1: the array has no slot for Fault::None, as apply's f - 1 index
    // shows.
    for (int k = 0; k < kFaultKinds; ++k) {
        f[faultName(static_cast<Fault>(k + 1))] = faults[k];
    }
    // "requests" is derived as polls plus writes.
    return {{"bytes_in", bytesIn},
            {"discarded", discarded},
            {"requests", polls + writes},
            {"polls", polls},
            {"writes", writes},
            {"silent", silent},
            {"replies", frames},
            {"eots", eots},
            {"acks", acks},
            {"naks", naks},
            {"line_settings", lineSettings},
            {"strays", strays},
            {"faults", f}};
}

Engine::Engine(Model& model, FaultInjector& faults, EngineConfig cfg, Sink sink)
    : model_(model), faults_(faults), cfg_(cfg), sink_(std::move(sink)) {}

void Engine::discard() {
    // Counts one discarded sequence per call, and only when bytes were collected.
    if (!raw_.empty()) {
        ++stats_.discarded;
        if (sink_.traceIn) {
            sink_.traceIn(describeBytes(raw_) + " (ignored)");
        }
    }
    raw_.clear();
    text_.clear();
    state_ = State::Idle;
}

void Engine::restart() {
    // A lone EOT ends the link; anything else unfinished is noise.
    if (raw_ == std::string(1, EOT)) {
        if (sink_.traceIn) {
            sink_.traceIn("EOT");
        }
        raw_.clear();
    } else {
        discard();
    }
    // The EOT just received starts the new request; keeping it in raw_ puts the address digits at
    // positions 1 and 2 for the trace lines.
    raw_ = EOT;
    text_.clear();
    state_ = State::Addr1;
}

void Engine::feed(char c) {
    ++stats_.bytesIn;
    // Checked before EOT because the BCC is the XOR of the block and can equal EOT; a restart
    // there would lose the write.
    if (state_ == State::Bcc) {
        // The BCC may be any byte, EOT included.
        raw_ += c;
        onWrite(c);
        return;
    }
    if (c == EOT) {
        restart();
        return;
    }
    // In Idle each non-EOT byte is appended and discarded alone, so each counts as one discarded
    // sequence.
    if (state_ == State::Idle) {
        raw_ += c;
        discard();
        return;
    }
    raw_ += c;
    switch (state_) {
    case State::Addr1:
    case State::Addr2:
        if (!isDigit(c)) {
            discard();
            return;
        }
        // Two digits give addresses 00..99; only model_.present decides which of them answer.
        if (state_ == State::Addr1) {
            addr_ = (c - '0') * 10;
            state_ = State::Addr2;
        } else {
            addr_ += c - '0';
            state_ = State::AfterAddr;
        }
        return;
    case State::AfterAddr:
    case State::PollText:
        // STX is taken only right after the address, so a block cannot follow poll text; ENQ only
        // after at least one text character, so EOT "01" ENQ is discarded.
        if (c == STX && state_ == State::AfterAddr) {
            state_ = State::Block;
        } else if (c == ENQ && state_ == State::PollText) {
            onPoll();
        } else if (isPrintable(c) && text_.size() < kMaxPollText) {
            text_ += c;
            state_ = State::PollText;
        } else {
            discard();
        }
        return;
    case State::Block:
        // ETX ends the block; the next byte, whatever it is, is taken as the BCC.
        if (c == ETX) {
            state_ = State::Bcc;
        } else if (isPrintable(c) && text_.size() < kMaxWriteBlock) {
            text_ += c;
        } else {
            discard();
        }
        return;
    case State::Idle:
    case State::Bcc:
        break;
    }
}

double Engine::replyDelay() const {
    // Every answer waits the response delay plus the interval time, both in ms.
    return cfg_.delayMs + cfg_.intervalMs;
}

bool Engine::garbled(const std::string& traceLine, const nlohmann::json& journal) {
    // An empty string from lineCheck, or no lineCheck at all, means the host's settings match.
    std::string differs = sink_.lineCheck ? sink_.lineCheck() : std::string();
    if (differs.empty()) {
        return false;
    }
    // A controller at other settings samples the request wrongly: it sees
    // no request, or now and then one it answers with what the host then
    // reads as a few junk bytes.
    ++stats_.lineSettings;
    if (sink_.traceIn) {
        sink_.traceIn(traceLine + " (not understood: " + differs + ")");
    }
    // Returning true consumes the request with or without a response, so the caller neither parses
    // nor stores it.
    if (!model_.present(addr_)) {
        return true; // nobody here would have answered anyway
    }
    Response r;
    r.delayMs = replyDelay();
    r.why = "line settings differ";
    // Junk bytes after the normal delay; the journal entry, when the caller gave one, records no
    // value and no fault but the differing settings.
    r.bytes = faults_.garble();
    r.trace = describeBytes(r.bytes);
    if (journal.is_object()) {
        r.journal = journal;
        r.journal["value"] = nullptr;
        r.journal["fault"] = nullptr;
        r.journal["line"] = differs;
    }
    if (sink_.respond) {
        sink_.respond(std::move(r));
    }
    return true;
}

void Engine::apply(Fault f, Response& r) {
    // A stray byte is drawn for every response, faulted or not, and counted on its own.
    r.stray = faults_.stray();
    stats_.strays += r.stray.empty() ? 0 : 1;
    r.fault = f;
    if (f == Fault::None) {
        return;
    }
    // Fault f is counted at index f - 1.
    ++stats_.faults[static_cast<int>(f) - 1];
    switch (f) {
    case Fault::Drop:
        // Drop leaves an empty byte string; the Response still reaches the sink with its delay and
        // any stray.
        r.bytes.clear();
        break;
    case Fault::Corrupt:
        faults_.corrupt(r.bytes);
        break;
    case Fault::Late:
        // Late keeps the bytes and adds lateMs to the normal delay.
        r.delayMs += cfg_.lateMs;
        break;
    case Fault::Nak:
        r.bytes = std::string(1, NAK);
        break;
    case Fault::Junk:
        r.bytes = faults_.junk();
        break;
    case Fault::Babble:
        r.bytes = faults_.babble();
        break;
    case Fault::None:
        break;
    }
}

void Engine::onPoll() {
    ++stats_.polls;
    // raw_ begins with EOT, so characters 1 and 2 are the two address digits.
    std::string line = "EOT " + raw_.substr(1, 2) + " " + text_ + " ENQ";
    bool here = model_.present(addr_);
    ParsedText p = parsePollText(text_);
    if (garbled(line, {{"addr", addr_}, {"text", text_}})) {
        // not understood
    } else if (!here || p.status == ParseStatus::Malformed) {
        ++stats_.silent;
        if (sink_.traceIn) {
            sink_.traceIn(line + (here ? " (malformed, no answer)" : " (no station)"));
        }
    } else {
        if (sink_.traceIn) {
            sink_.traceIn(line);
        }
        Response r;
        r.delayMs = replyDelay();
        // Faults are drawn only for requests that get an answer; silent and garbled ones draw
        // none.
        Fault f = faults_.draw();
        std::string value;
        bool isFrame = p.status == ParseStatus::Ok;
        if (isFrame) {
            value = model_.readText(addr_, p.ref);
            // The reply echoes the poll text in front of the six-character value.
            r.bytes = frame(text_ + value);
        } else {
            r.bytes = std::string(1, EOT);
        }
        apply(f, r);
        // The value counts as sent only while the frame survives (None, Corrupt or Late); Drop,
        // Nak, Junk and Babble remove or replace it, and the journal then records no value.
        bool sendsFrame = isFrame && (f == Fault::None || f == Fault::Corrupt || f == Fault::Late);
        if (f == Fault::None) {
            // frames and eots count unfaulted replies only; faulted ones are counted under their
            // fault.
            ++(isFrame ? stats_.frames : stats_.eots);
        }
        r.trace = describeReply(r.bytes, text_.size());
        r.journal = {{"addr", addr_},
                     {"text", text_},
                     {"value", sendsFrame ? nlohmann::json(value) : nlohmann::json(nullptr)},
                     {"fault", f == Fault::None ? nlohmann::json(nullptr) : faultName(f)}};
        if (!isFrame) {
            r.journal["reply"] = "eot";
        }
        if (sink_.respond) {
            sink_.respond(std::move(r));
        }
    }
    // Every branch ends back in Idle, waiting for the next EOT.
    raw_.clear();
    text_.clear();
    state_ = State::Idle;
}

void Engine::onWrite(char bccByte) {
    ++stats_.writes;
    // Recomputed over the block text and ETX as frame builds a BCC; the trace shows both values
    // when they differ.
    std::uint8_t want = bcc(text_ + ETX);
    std::uint8_t got = static_cast<std::uint8_t>(bccByte);
    std::string line = "EOT " + raw_.substr(1, 2) + " STX " + text_ + " ETX bcc=" + hex2(got) +
                       (got == want ? " ok" : " bad (want " + hex2(want) + ")");
    // nullptr: a garbled write gets no journal entry.
    if (garbled(line, nullptr)) {
        // not understood, nothing stored
    } else if (!model_.present(addr_)) {
        ++stats_.silent;
        if (sink_.traceIn) {
            sink_.traceIn(line + " (no station)");
        }
    } else {
        if (sink_.traceIn) {
            sink_.traceIn(line);
        }
        Response r;
        r.delayMs = replyDelay();
        Fault f = faults_.draw();
        // A request lost, refused or drowned on the way is not stored; a
        // reply damaged or delayed on the way back was stored before.
        bool heard = f == Fault::None || f == Fault::Corrupt || f == Fault::Late;
        bool accepted = false;
        // Only a heard block with a matching BCC, a valid identifier and selector chain, and data
        // Model::write accepts is stored and acknowledged; every other case is answered with NAK.
        if (heard && got == want) {
            ParsedText p = parseWriteText(text_);
            if (p.status == ParseStatus::Ok &&
                model_.write(addr_, p.ref, p.data) == WriteStatus::Ok) {
                accepted = true;
                if (sink_.journal) {
                    // Each accepted write is journalled, even when its reply is then corrupted or
                    // delayed.
                    sink_.journal({{"addr", addr_}, {"text", refText(p.ref)}, {"write", p.data}});
                }
            }
        }
        // ACK or NAK is chosen before apply, so a fault can replace or damage it.
        r.bytes = std::string(1, accepted ? ACK : NAK);
        if (f == Fault::None) {
            // acks and naks count unfaulted replies only.
            ++(accepted ? stats_.acks : stats_.naks);
        }
        apply(f, r);
        r.trace = describeBytes(r.bytes);
        if (sink_.respond) {
            sink_.respond(std::move(r));
        }
    }
    raw_.clear();
    text_.clear();
    state_ = State::Idle;
}

} // namespace rexsim
