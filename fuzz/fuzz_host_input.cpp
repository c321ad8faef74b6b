// What people type into the host programs: gate texts, values and times,
// number lists (stations, selector ranges), program items with their
// selector text, and a command line's --select and gate items. Every
// refusal is an InputError (the programs' exit status 2); whatever is
// accepted reads back as itself.
//
// Input layout:
//   byte 0   which parser (modulo kModes)
//   byte 1   its parameter: the gate a value is for, the largest number of
//            a list, the station of a program item, --truncate (bit 7)
//   rest     the text; program items: two bytes of identifier, then the
//            selector text; plans: lines, "S " in front of a --select
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "draxo/identifier_table.h"
#include "draxo/value_slot.h"
#include "errors.h"
#include "gate.h"
#include "init_file.h"
#include "plan.h"
#include "program_file.h"
#include "values.h"

namespace {

using namespace draxo;
using host::GateAddress;
using host::GateKind;
using host::InputError;

// Maps ASCII lowercase only and leaves every other byte as it is, so accepted gate text can be
// compared with its input case-blind.
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares every field, text included, for the round-trip checks.
bool SameAddress(const GateAddress& a, const GateAddress& b) {
    return a.text == b.text && a.station == b.station && a.kind == b.kind && a.code == b.code &&
           a.identifier == b.identifier && a.time == b.time && a.needs == b.needs &&
           a.sets == b.sets;
}

void CheckAddress(const GateAddress& a) {
    // Gate text is two station digits and then the identifier: "07M1" means station 7, identifier
    // "M1".
    FUZZ_CHECK(a.text.size() == 4);
    FUZZ_CHECK(a.station < 16);
    FUZZ_CHECK(a.text.substr(2) == a.identifier);
    FUZZ_CHECK(static_cast<unsigned>((a.text[0] - '0') * 10 + (a.text[1] - '0')) == a.station);
    if (a.kind == GateKind::Segment) {
        FUZZ_CHECK(IsSegmentCode(a.code));
        FUZZ_CHECK(a.identifier == std::to_string(a.code));
        // A segment gate needs no selectors and sets exactly one bit: 4 & 3 is 0 and passes, while
        // 6 & 5 is 4 and fails.
        FUZZ_CHECK(a.needs == 0 && a.sets != 0 && (a.sets & (a.sets - 1)) == 0);
        FUZZ_CHECK(host::segmentCodeOf(a.sets) == a.identifier);
    } else {
        // A parameter gate indexes kIdentifiers, and the table's "@@" entry is never accepted as a
        // gate.
        FUZZ_CHECK(a.code < kIdentifierCount);
        FUZZ_CHECK(a.identifier == kIdentifiers[a.code].text);
        FUZZ_CHECK(a.identifier != "@@");
        FUZZ_CHECK(a.time == kIdentifiers[a.code].time);
        FUZZ_CHECK(a.sets == 0);
    }
    FUZZ_CHECK(host::gateKindOf(a.text) == a.kind);
}

void FuzzGate(std::string_view text) {
    GateAddress a;
    // Only InputError is caught, so any other exception ends the run as a crash.
    try {
        a = host::parseGateAddress(text);
    } catch (const InputError&) {
        return;
    }
    CheckAddress(a);
    // Text is accepted only at exactly four characters.
    FUZZ_CHECK(text.size() == 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        FUZZ_CHECK(a.text[i] == Upper(text[i]));
    }
    // Parsing the accepted, upper-cased text again gives the same address.
    FUZZ_CHECK(SameAddress(host::parseGateAddress(a.text), a));
}

// The gate a value is for: every identifier of the table at station 1,
// then the five segment gates.
GateAddress ValueGate(std::uint8_t which) {
    const unsigned n = which % (kIdentifierCount + kSegmentCodeCount);
    std::string text = "01";
    if (n < kIdentifierCount) {
        text += kIdentifiers[n].text;
        // Swapped for M1, because "@@" never parses as a gate and this call does not catch the
        // refusal.
        if (text == "01@@") {
            text = "01M1";
        }
    } else {
        text += kSegmentCodeTable[n - kIdentifierCount];
    }
    return host::parseGateAddress(text);
}

// The value as the driver gets it, checked against the gate's kind.
void CheckEncoded(const GateAddress& gate, const host::WriteValue& v) {
    // The sent value is always a finite whole number, whatever the gate kind.
    FUZZ_CHECK(std::isfinite(v.sent) && v.sent == std::trunc(v.sent));
    if (gate.kind == GateKind::Segment) {
        FUZZ_CHECK(v.sent >= 0 && v.sent <= 16);
        FUZZ_CHECK(SlotU16(v.slot) == v.sent);
        return;
    }
    FUZZ_CHECK(static_cast<double>(SlotFloat(v.slot)) == v.sent);
    if (gate.time) {
        FUZZ_CHECK(v.sent >= 0 && v.sent <= 995959);
        const long n = static_cast<long>(v.sent);
        // Minutes and seconds come from the decimal digits: 12345 gives 23 and 45.
        FUZZ_CHECK(n / 100 % 100 <= 59 && n % 100 <= 59);
    } else {
        FUZZ_CHECK(v.sent >= -99999 && v.sent <= 999999);
        // Negative zero is never sent.
        FUZZ_CHECK(!std::signbit(v.sent) || v.sent != 0);
    }
}

void FuzzValue(std::uint8_t param, std::string_view text) {
    // The low seven bits pick the gate, and bit 7 is --truncate.
    const GateAddress gate = ValueGate(param & 0x7F);
    const bool truncate = (param & 0x80) != 0;
    host::WriteValue v;
    try {
        v = host::encodeWriteValue(gate, text, host::WriteOptions{truncate});
    } catch (const InputError&) {
        if (truncate) {
            // What is refused with --truncate is refused without it too.
            try {
                host::encodeWriteValue(gate, text);
                // The negated literal is always false, so this check always fails and prints its
                // text.
                FUZZ_CHECK(!"taken without --truncate, refused with it");
            } catch (const InputError&) {
            }
        }
        return;
    }
    CheckEncoded(gate, v);
    if (!truncate) {
        // A value taken without --truncate is taken unchanged with it.
        FUZZ_CHECK(host::encodeWriteValue(gate, text, host::WriteOptions{true}).sent == v.sent);
    }
    // The value as shown reads back as the same value, as text and as a
    // number a program computed.
    const host::ValueText shown = host::valueText(gate, v.sent);
    FUZZ_CHECK(host::encodeWriteValue(gate, shown.number).sent == v.sent);
    if (gate.time) {
        FUZZ_CHECK(!shown.hms.empty());
        FUZZ_CHECK(host::encodeWriteValue(gate, shown.hms).sent == v.sent);
    }
    FUZZ_CHECK(host::encodeWriteValue(gate, v.sent).sent == v.sent);
}

void FuzzNumberList(std::uint8_t max, std::string_view text) {
    const auto list = host::parseNumberList(text, max);
    try {
        const std::vector<unsigned> stations = host::parseStationList(text);
        // For a largest number of 15 or more, both parsers must take the same texts and give the
        // same list. A smaller limit allows no conclusion from the station list being taken.
        FUZZ_CHECK(max < 15 || (list && *list == stations));
    } catch (const InputError&) {
        FUZZ_CHECK(max >= 15 || !list);
    }
    if (!list) {
        return;
    }
    // A taken list is non-empty, bounded by max and strictly increasing, so it has no duplicates.
    FUZZ_CHECK(!list->empty());
    for (std::size_t i = 0; i < list->size(); ++i) {
        FUZZ_CHECK((*list)[i] <= max);
        FUZZ_CHECK(i == 0 || (*list)[i - 1] < (*list)[i]);
    }
    // The text stationListText renders parses back to the same list.
    const auto again = host::parseNumberList(host::stationListText(*list), max);
    FUZZ_CHECK(again && *again == *list);
}

void FuzzProgramItem(std::uint8_t param, std::string_view text) {
    const unsigned station = param % 16;
    // A text shorter than two bytes gives a shorter identifier, which programItem may refuse.
    const std::string_view identifier = text.substr(0, 2);
    const std::string_view selectors = text.size() > 2 ? text.substr(2) : std::string_view();
    host::ProgramItem item;
    try {
        item = host::programItem(station, identifier, selectors);
    } catch (const InputError&) {
        return;
    }
    CheckAddress(item.gate);
    FUZZ_CHECK(item.gate.kind == GateKind::Parameter);
    FUZZ_CHECK(item.gate.station == station);
    // Only selector text exactly as selectorText would write it is taken.
    FUZZ_CHECK(host::selectorText(item) == selectors);
    FUZZ_CHECK(host::requestText(item) == std::string(selectors) + item.gate.identifier);
    for (std::size_t i = 0; i < host::kSelectorCount; ++i) {
        FUZZ_CHECK(item.selection[i] <= host::kSelectorMax);
        // A selector may hold a nonzero value only when bit i of the gate's needs is set.
        FUZZ_CHECK((item.gate.needs & (1u << i)) != 0 || item.selection[i] == 0);
    }
    const host::ProgramItem again =
        host::programItem(station, item.gate.identifier, host::selectorText(item));
    FUZZ_CHECK(again.selection == item.selection && SameAddress(again.gate, item.gate));
}

void FuzzEntries(std::uint8_t param, std::string_view text) {
    std::vector<std::string> selects, items;
    std::size_t start = 0;
    // The <= lets the last piece count even when empty: "A\n" gives items "A" and "", and empty
    // text gives one empty item.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.substr(0, 2) == "S ") {
            selects.emplace_back(line.substr(2));
        } else {
            items.emplace_back(line);
        }
        start = end + 1;
    }
    const bool truncate = (param & 0x80) != 0;
    // Each line is tried separately as a gate entry and as a write entry. A refusal is ignored,
    // and whatever is taken must check out.
    for (const std::string& item : items) {
        try {
            const tool::GateEntry g = tool::parseGateEntry(item);
            CheckAddress(g.address);
        } catch (const InputError&) {
        }
        try {
            const tool::WriteEntry w = tool::parseWriteEntry(item, truncate);
            CheckAddress(w.gate.address);
            CheckEncoded(w.gate.address, w.value);
        } catch (const InputError&) {
        }
    }
    try {
        const tool::ReadPlan plan = tool::planRead(selects, items, truncate);
        // A taken read plan keeps every --select, each a segment gate with a valid value.
        FUZZ_CHECK(plan.selects.size() == selects.size());
        for (const auto& s : plan.selects) {
            FUZZ_CHECK(s.gate.address.kind == GateKind::Segment);
            CheckEncoded(s.gate.address, s.value);
        }
    } catch (const InputError&) {
    }
    try {
        const tool::WritePlan plan = tool::planWrite(selects, items, truncate);
        // A write plan never holds more items than there were lines.
        FUZZ_CHECK(plan.items.size() <= items.size());
        for (const auto& w : plan.items) {
            CheckEncoded(w.gate.address, w.value);
        }
    } catch (const InputError&) {
    }
}

// Must match the number of cases in the switch below.
constexpr int kModes = 5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The text excludes the two control bytes.
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % kModes) {
    case 0:
        FuzzGate(text);
        break;
    case 1:
        FuzzValue(data[1], text);
        break;
    case 2:
        FuzzNumberList(data[1], text);
        break;
    case 3:
        FuzzProgramItem(data[1], text);
        break;
    case 4:
        FuzzEntries(data[1], text);
        break;
    }
    return 0;
}
