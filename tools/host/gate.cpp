/*
 * Turns a gate text such as "01M1" or "0125" into a GateAddress. The first two digits give the
 * station, and the other two are either one of five segment codes, each standing for one selector
 * bit, or an entry of the driver's identifier table, whose prefix decides which selectors a
 * request must put in front. selectorNames and segmentCodeOf map selector bits back to text. Gate
 * keeps the address together with a 4-byte slot that is read as a 16-bit value or a float
 * according to the kind.
 */
#include "gate.h"

#include "draxo/identifier_table.h"
#include "draxo/value_slot.h"
#include "errors.h"

namespace draxo::host {

namespace {

// Station addresses run 00 to 15.
constexpr unsigned kStations = 16;

// ASCII only and independent of the locale.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

struct SegmentCode {
    std::uint32_t code;
    unsigned selector;
};

constexpr SegmentCode kSegmentCodes[] = {
    {25, kSelectPn}, {30, kSelectSn}, {35, kSelectTn}, {41, kSelectPo}, {49, kSelectAn},
};

// Only the five listed codes match: "25" yields the PN entry, while "26" or "2A" yield nullptr.
const SegmentCode* segmentCode(std::string_view two) {
    if (two.size() != 2 || !digit(two[0]) || !digit(two[1])) {
        return nullptr;
    }
    const auto code = static_cast<std::uint32_t>((two[0] - '0') * 10 + (two[1] - '0'));
    for (const SegmentCode& s : kSegmentCodes) {
        if (s.code == code) {
            return &s;
        }
    }
    return nullptr;
}

// None and Refused give 0, meaning no selector goes in front of a request.
unsigned selectorsOf(Prefix prefix) {
    switch (prefix) {
    case Prefix::Pn:
        return kSelectPn;
    case Prefix::PnSn:
        return kSelectPn | kSelectSn;
    case Prefix::PnTn:
        return kSelectPn | kSelectTn;
    case Prefix::Po:
        return kSelectPo;
    case Prefix::An:
        return kSelectAn;
    case Prefix::None:
    case Prefix::Refused:
        break;
    }
    return 0;
}

// Expects exactly one bit; a combination such as 3 gives "?".
const char* selectorName(unsigned bit) {
    switch (bit) {
    case kSelectPn:
        return "PN";
    case kSelectSn:
        return "SN";
    case kSelectTn:
        return "TN";
    case kSelectPo:
        return "PO";
    case kSelectAn:
        return "AN";
    default:
        return "?";
    }
}

} // namespace

// Does not check the station range, so "9925" counts as Segment although parseGateAddress would
// refuse it.
GateKind gateKindOf(std::string_view text) {
    if (text.size() == 4 && digit(text[0]) && digit(text[1]) &&
        segmentCode(text.substr(2)) != nullptr) {
        return GateKind::Segment;
    }
    return GateKind::Parameter;
}

GateAddress parseGateAddress(std::string_view given) {
    const std::string shown(given);
    auto refuse = [&](const std::string& why) -> InputError {
        return InputError("gate '" + shown + "': " + why);
    };
    if (given.size() != 4 || !digit(given[0]) || !digit(given[1])) {
        throw refuse("write a gate as two digits of station address and an identifier, "
                     "e.g. 01M1, 02TM, or a segment gate such as 0125");
    }
    GateAddress a;
    // The whole text is upper-cased before lookup, so "01m1" matches the table entry "M1".
    for (char c : given) {
        a.text += upper(c);
    }
    a.station = static_cast<unsigned>((given[0] - '0') * 10 + (given[1] - '0'));
    // "15" is accepted; "16" and above are refused.
    if (a.station >= kStations) {
        throw refuse("station address " + a.text.substr(0, 2) + " is beyond 15");
    }
    a.identifier = a.text.substr(2);
    // Segment codes are checked before the table, so they take precedence over any table entry
    // with the same text.
    if (const SegmentCode* s = segmentCode(a.identifier)) {
        a.kind = GateKind::Segment;
        a.code = s->code;
        a.sets = s->selector;
        return a;
    }
    // The table index becomes the code the driver is given.
    for (std::uint32_t i = 0; i < kIdentifierCount; ++i) {
        if (a.identifier == kIdentifiers[i].text) {
            if (a.identifier == "@@") {
                throw refuse("@@ is a placeholder of the identifier table, not a parameter of "
                             "the controller");
            }
            a.kind = GateKind::Parameter;
            a.code = i;
            a.time = kIdentifiers[i].time;
            a.needs = selectorsOf(kIdentifiers[i].prefix);
            return a;
        }
    }
    throw refuse(a.identifier +
                 " is no identifier of a REX-P200 (the README lists them; segment gates are "
                 "25, 30, 35, 41 and 49)");
}

std::string selectorNames(unsigned selectors) {
    std::string out;
    // Walks the bits in ascending order from 1 to 16, so 5 gives "PN, TN"; bits above 16 are
    // ignored.
    for (unsigned bit = kSelectPn; bit <= kSelectAn; bit <<= 1) {
        if (selectors & bit) {
            out += (out.empty() ? "" : ", ") + std::string(selectorName(bit));
        }
    }
    return out;
}

// Returns an empty string unless `selector` is exactly one of the five bits.
std::string segmentCodeOf(unsigned selector) {
    for (const SegmentCode& s : kSegmentCodes) {
        if (s.selector == selector) {
            return std::to_string(s.code);
        }
    }
    return {};
}

// address_ is declared before label_, so it is already initialised when the empty-label fallback
// reads it.
Gate::Gate(GateAddress address, std::string label)
    : address_(std::move(address)), label_(label.empty() ? address_.text : std::move(label)) {}

std::uint32_t Gate::gateType() const {
    // 0, 1 and 2 are the driver's 16-bit analog types.
    return isSegment() ? 0 : kGateTypeFloat;
}

// Reads the slot with the same split as gateType: an unsigned 16-bit value for segment gates, a
// float otherwise.
double Gate::value() const {
    return isSegment() ? static_cast<double>(SlotU16(slot_))
                       : static_cast<double>(SlotFloat(slot_));
}

} // namespace draxo::host
