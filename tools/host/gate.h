// Gates as our programs write them: two digits of station address and a
// two-character identifier ("01M1", "02TM"), or a segment code ("0125").
// The type of a gate follows from this text alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "draxo/records.h"

namespace draxo::host {

enum class GateKind {
    Parameter, // a controller parameter: a FLOAT gate
    Segment,   // one of a station's five selectors in the driver: a 16-bit gate
};

// The selectors of a station, as bits.
enum Selector : unsigned {
    kSelectPn = 1, // segment code 25
    kSelectSn = 2, // 30
    kSelectTn = 4, // 35
    kSelectPo = 8, // 41
    kSelectAn = 16 // 49
};

struct GateAddress {
    std::string text; // upper case, as the driver is given it: "01M1"
    unsigned station = 0;
    GateKind kind = GateKind::Parameter;
    // The identifier's index in the driver's table, or the segment code.
    std::uint32_t code = 0;
    std::string identifier; // "M1", or the segment code "25"
    bool time = false;      // its values are times, held as hhmmss
    unsigned needs = 0;     // the selectors a request for it puts in front
    unsigned sets = 0;      // a segment gate: the selector it sets
};

// A gate text with two address digits followed by a segment code is a
// segment gate; any other text is a parameter gate.
GateKind gateKindOf(std::string_view text);

// Reads a gate text: exactly two digits of station address 00..15 and an
// identifier of the driver's table (any case) or a segment code. Throws
// InputError saying what is wrong: length, station, unknown identifier,
// the placeholder @@ (which names no parameter).
GateAddress parseGateAddress(std::string_view text);

// "PN", "SN" ... for one selector bit; "PN, SN" for several.
std::string selectorNames(unsigned selectors);
// The segment code ("25") of one selector bit.
std::string segmentCodeOf(unsigned selector);

// One gate as a host keeps it: its address, the driver's parse result and
// its value slot.
class Gate {
  public:
    // `label` is the text the driver prints in its messages for this gate;
    // empty: the address text.
    explicit Gate(GateAddress address, std::string label = {});

    const GateAddress& address() const { return address_; }
    const std::string& label() const { return label_; }
    bool isSegment() const { return address_.kind == GateKind::Segment; }
    // The data type the driver is told: 16-bit analog or FLOAT.
    std::uint32_t gateType() const;

    // Set by Instance::parse.
    bool parsed() const { return parsed_; }
    const ParsedAddress& parsedAddress() const { return parsedAddress_; }
    std::uint32_t gtid() const { return gtid_; }

    // The value of the last successful read.
    double value() const;

  private:
    friend class Instance;
    GateAddress address_;
    std::string label_;
    bool parsed_ = false;
    ParsedAddress parsedAddress_{};
    std::uint32_t gtid_ = 0;
    alignas(4) unsigned char slot_[4] = {};
};

} // namespace draxo::host
