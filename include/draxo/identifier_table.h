// The controller's vocabulary as constant data: the identifier table with
// the selectors each identifier needs and whether its values are times,
// and the five segment codes. The driver and the host library both
// include this header, so the two can never disagree about it.
#pragma once

#include <cstdint>

namespace draxo {

inline constexpr std::uint32_t kIdentifierCount = 68;

// Which selectors a request puts in front of an identifier.
enum class Prefix {
    None,
    Pn,      // PN
    PnSn,    // PN, then SN
    PnTn,    // PN, then TN
    Po,      // PO
    An,      // AN
    Refused, // a placeholder: no request is made for it
};

struct IdentifierEntry {
    char text[3];
    Prefix prefix;
    bool time; // its values travel as hh.mm.ss and are held as hhmmss
};

// "@@" heads each group whose selector has the placeholder's index as its
// segment code; index 0 is a placeholder too but is requested as it is.
// The empty entry ends the table.
inline constexpr IdentifierEntry kIdentifiers[kIdentifierCount + 1] = {
    {"@@", Prefix::None, false},    {"M1", Prefix::None, false},    // 0
    {"S1", Prefix::None, false},    {"ON", Prefix::None, false},    // 2
    {"TR", Prefix::None, true},     {"RT", Prefix::None, false},    // 4
    {"M2", Prefix::None, false},    {"AA", Prefix::None, false},    // 6
    {"AB", Prefix::None, false},    {"B1", Prefix::None, false},    // 8
    {"B2", Prefix::None, false},    {"HO", Prefix::None, false},    // 10
    {"EN", Prefix::None, false},    {"WT", Prefix::None, false},    // 12
    {"T1", Prefix::None, false},    {"T2", Prefix::None, false},    // 14
    {"T3", Prefix::None, false},    {"T4", Prefix::None, false},    // 16
    {"XM", Prefix::None, false},    {"PS", Prefix::None, false},    // 18
    {"SN", Prefix::None, false},    {"RA", Prefix::None, false},    // 20
    {"G1", Prefix::None, false},    {"TT", Prefix::None, false},    // 22
    {"SK", Prefix::None, false},    {"@@", Prefix::Refused, false}, // 24
    {"RR", Prefix::Pn, false},      {"ZW", Prefix::Pn, false},      // 26
    {"LP", Prefix::Pn, false},      {"PE", Prefix::Pn, false},      // 28
    {"@@", Prefix::Refused, false}, {"LE", Prefix::PnSn, false},    // 30
    {"TM", Prefix::PnSn, true},     {"PO", Prefix::PnSn, false},    // 32
    {"AN", Prefix::PnSn, false},    {"@@", Prefix::Refused, false}, // 34
    {"RE", Prefix::PnTn, false},    {"SO", Prefix::PnTn, false},    // 36
    {"SF", Prefix::PnTn, false},    {"TO", Prefix::PnTn, true},     // 38
    {"TF", Prefix::PnTn, true},     {"@@", Prefix::Refused, false}, // 40
    {"P1", Prefix::Po, false},      {"I1", Prefix::Po, false},      // 42
    {"D1", Prefix::Po, false},      {"V1", Prefix::Po, false},      // 44
    {"MH", Prefix::Po, false},      {"OH", Prefix::Po, false},      // 46
    {"OL", Prefix::Po, false},      {"@@", Prefix::Refused, false}, // 48
    {"A1", Prefix::An, false},      {"A2", Prefix::An, false},      // 50
    {"A3", Prefix::An, false},      {"S2", Prefix::None, false},    // 52
    {"PP", Prefix::None, false},    {"AP", Prefix::None, false},    // 54
    {"PQ", Prefix::None, false},    {"AQ", Prefix::None, false},    // 56
    {"PB", Prefix::None, false},    {"HA", Prefix::None, false},    // 58
    {"HB", Prefix::None, false},    {"TC", Prefix::None, false},    // 60
    {"F1", Prefix::None, false},    {"ET", Prefix::None, true},     // 62
    {"XN", Prefix::None, false},    {"SS", Prefix::None, false},    // 64
    {"ER", Prefix::None, false},    {"CL", Prefix::None, false},    // 66
    {"", Prefix::Refused, false},
};

// The segment codes, in the order of the selectors they set (pn, sn, tn,
// po, an), followed by an empty entry.
inline constexpr const char* kSegmentCodeTable[] = {"25", "30", "35", "41", "49", ""};
inline constexpr std::uint32_t kSegmentCodeCount = 5;

constexpr bool IsSegmentCode(std::uint32_t code) {
    return code == 25 || code == 30 || code == 35 || code == 41 || code == 49;
}

// The table's text for an index, or "" beyond it.
constexpr const char* IdentifierText(std::uint32_t index) {
    return index < kIdentifierCount ? kIdentifiers[index].text : "";
}

constexpr Prefix PrefixFor(std::uint32_t index) {
    return index < kIdentifierCount ? kIdentifiers[index].prefix : Prefix::Refused;
}

constexpr bool IsTimeValued(std::uint32_t index) {
    return index < kIdentifierCount && kIdentifiers[index].time;
}

// Each placeholder after index 0 stands at the index of the segment code
// that selects its group.
static_assert(PrefixFor(25) == Prefix::Refused && PrefixFor(30) == Prefix::Refused &&
              PrefixFor(35) == Prefix::Refused && PrefixFor(41) == Prefix::Refused &&
              PrefixFor(49) == Prefix::Refused);
static_assert(kIdentifiers[kIdentifierCount].text[0] == '\0');

} // namespace draxo
