// Gate texts, their type by syntax, and the values a user may write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "draxo/identifier_table.h"
#include "draxo/value_slot.h"
#include "errors.h"
#include "gate.h"
#include "values.h"

namespace draxo::host {
namespace {

// Each text is two station digits and a two-character identifier; the parsed kind must agree with
// gateKindOf, which decides it from the syntax alone.
TEST(GateAddresses, TypeAndVocabularyFromTheText) {
    struct Case {
        const char* text;
        GateKind kind;
        unsigned station;
        std::uint32_t code;
        bool time;
        unsigned needs;
        unsigned sets;
    } cases[] = {
        {"01M1", GateKind::Parameter, 1, 1, false, 0, 0},
        {"15m1", GateKind::Parameter, 15, 1, false, 0, 0},
        {"0125", GateKind::Segment, 1, 25, false, 0, kSelectPn},
        {"0749", GateKind::Segment, 7, 49, false, 0, kSelectAn},
        {"01SN", GateKind::Parameter, 1, 20, false, 0, 0}, // a parameter, not the selector
        {"01TM", GateKind::Parameter, 1, 32, true, kSelectPn | kSelectSn, 0},
        {"01TF", GateKind::Parameter, 1, 40, true, kSelectPn | kSelectTn, 0},
        {"01RR", GateKind::Parameter, 1, 26, false, kSelectPn, 0},
        {"01OL", GateKind::Parameter, 1, 48, false, kSelectPo, 0},
        {"01A3", GateKind::Parameter, 1, 52, false, kSelectAn, 0},
        {"01TR", GateKind::Parameter, 1, 4, true, 0, 0},
        {"01ET", GateKind::Parameter, 1, 63, true, 0, 0},
    };
    // Lower case is accepted ("15m1" gives code 1), and two digits after the station make a
    // segment gate whose code is that number, as 0125 gives 25.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const GateAddress a = parseGateAddress(c.text);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(gateKindOf(c.text), c.kind);
        EXPECT_EQ(a.station, c.station);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.time, c.time);
        EXPECT_EQ(a.needs, c.needs);
        EXPECT_EQ(a.sets, c.sets);
    }
    // Segment codes only behind two digits count as segment gates.
    for (const char* text : {"0126", "1M25", "01 25", "012", "01250"}) {
        // gateKindOf looks at syntax only: 0126 counts as a parameter here though parseGateAddress
        // refuses it as no identifier.
        EXPECT_EQ(gateKindOf(text), GateKind::Parameter) << text;
    }
}

TEST(GateAddresses, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"01@@", "placeholder"},         {"16M1", "beyond 15"},           {"1M1", "two digits"},
        {"01M1X", "two digits"},         {" 1M1", "two digits"},          {"+1M1", "two digits"},
        {"01XY", "XY is no identifier"}, {"0126", "26 is no identifier"}, {"", "two digits"},
    };
    // The station must be exactly two digits from 00 to 15 with nothing before it and exactly two
    // characters after it; each refusal is an InputError whose message names the reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseGateAddress(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(GateAddresses, EveryIdentifierOfTheDriversTable) {
    // The loop starts at index 1, so entry 0 is not checked; station 03 is used for every
    // identifier.
    for (std::uint32_t i = 1; i < kIdentifierCount; ++i) {
        const std::string text = std::string("03") + kIdentifiers[i].text;
        // Identifiers marked Prefix::Refused must be rejected by the parser.
        if (kIdentifiers[i].prefix == Prefix::Refused) {
            EXPECT_THROW(parseGateAddress(text), InputError) << text;
            continue;
        }
        const GateAddress a = parseGateAddress(text);
        // The first entry of that text, as the driver's lookup finds it.
        std::uint32_t first = 0;
        // This ends at i itself at the latest; when a text appears more than once the expected
        // code is the lowest index, so a later duplicate must resolve to the first.
        while (std::string(kIdentifiers[first].text) != kIdentifiers[i].text) {
            ++first;
        }
        EXPECT_EQ(a.code, first) << text;
        // Whether the gate is time-valued is judged by that first index too.
        EXPECT_EQ(a.time, IsTimeValued(first)) << text;
    }
}

// One accepted write: the gate, the user's text and the number the driver is expected to send.
struct Accepted {
    const char* gate;
    const char* text;
    double sent;
};

TEST(WriteValues, AcceptedAsTheDriverWillSendThem) {
    // Time gates take hh:mm:ss packed as the decimal number hhmmss: 01:30:00 and 1:30:00 both give
    // 13000, 99:59:59 gives 995959, and a plain number such as 13000 is taken as already packed.
    // Other values run from -99999 to 999999 and may carry a sign or an exponent.
    const Accepted cases[] = {
        {"01S1", "150", 150},
        {"01S1", "-15", -15},
        {"01S1", "999999", 999999},
        {"01S1", "-99999", -99999},
        {"01S1", "+7", 7},
        {"01S1", "1e3", 1000},
        {"01S1", "0", 0},
        {"01TR", "01:30:00", 13000},
        {"01TR", "1:30:00", 13000},
        {"01TM", "13000", 13000},
        {"01TM", "99:59:59", 995959},
        {"01TO", "995959", 995959},
        {"01TM", "0", 0},
        {"0125", "16", 16},
        {"0130", "0", 0},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(std::string(c.gate) + "=" + c.text);
        const GateAddress a = parseGateAddress(c.gate);
        const WriteValue v = encodeWriteValue(a, c.text);
        EXPECT_EQ(v.sent, c.sent);
        // A segment value is a 16-bit integer read by SlotU16 with the first two slot bytes zero;
        // other gates carry the value as a float.
        if (a.kind == GateKind::Segment) {
            EXPECT_EQ(SlotU16(v.slot), c.sent);
            EXPECT_EQ(v.slot[0], 0);
            EXPECT_EQ(v.slot[1], 0);
        } else {
            // 999999 is below 2^24, so every accepted number fits a float exactly and the compare
            // holds.
            EXPECT_EQ(SlotFloat(v.slot), static_cast<float>(c.sent));
        }
    }
}

TEST(WriteValues, FractionsOnlyWithTruncateAndShownAsSent) {
    const GateAddress s1 = parseGateAddress("01S1");
    // Without options each fraction is refused; with {true} it is cut toward zero, so 150.7 sends
    // 150 and -15.7 sends -15.
    for (const char* fraction : {"150.7", "-15.7", "0.5", "-0.5", "999999.5"}) {
        SCOPED_TRACE(fraction);
        EXPECT_THROW(encodeWriteValue(s1, fraction), InputError);
        const WriteValue v = encodeWriteValue(s1, fraction, {true});
        EXPECT_EQ(v.sent, std::trunc(std::stod(fraction)));
        // -0.5 truncates to -0; the value sent must be +0 so it never shows as "-0".
        if (v.sent == 0) {
            EXPECT_FALSE(std::signbit(v.sent)) << "-0 is shown as 0";
        }
        EXPECT_EQ(SlotFloat(v.slot), static_cast<float>(v.sent));
    }
    // The refusal of 150.7 states that 150 would be sent and names the --truncate option.
    try {
        encodeWriteValue(s1, "150.7");
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("would send 150"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("--truncate"), std::string::npos) << e.what();
    }
}

TEST(WriteValues, NumbersFromProgramsFollowTheSameRules) {
    // The number overload keeps the text rules: 960 on a time gate packs 00:09:60 with seconds
    // past 59, 1e6 is past 999999, 17 is past 16 on a segment gate, and NaN is refused.
    EXPECT_EQ(encodeWriteValue(parseGateAddress("01S1"), 150.0).sent, 150);
    EXPECT_EQ(encodeWriteValue(parseGateAddress("01TM"), 13000.0).sent, 13000);
    EXPECT_EQ(encodeWriteValue(parseGateAddress("0130"), 16.0).sent, 16);
    EXPECT_EQ(encodeWriteValue(parseGateAddress("01S1"), -15.7, {true}).sent, -15);
    for (const auto& [gate, number] :
         std::vector<std::pair<const char*, double>>{{"01S1", 150.7},
                                                     {"01S1", 1e6},
                                                     {"01TM", 960},
                                                     {"01TM", 1.5},
                                                     {"01TM", -1},
                                                     {"0125", 17},
                                                     {"01S1", std::nan("")}}) {
        EXPECT_THROW(encodeWriteValue(parseGateAddress(gate), number), InputError)
            << gate << " " << number;
    }
}

// Every case runs with truncation on, so "1.5" on a time gate and "1.0" on a segment gate are
// refused even so. 6000 packs 00:60:00 with minutes past 59, 100:00:00 has three hour digits,
// 1:2:3 has single-digit minutes and seconds, and 1:30 lacks seconds.
TEST(WriteValues, Refused) {
    struct Case {
        const char* gate;
        const char* text;
        const char* says;
    } cases[] = {
        {"01TM", "1:30", "hh:mm:ss"},
        {"01TM", "1.5", "hh:mm:ss"},
        {"01TM", "01:60:00", "59"},
        {"01TM", "960", "59"},
        {"01TM", "6000", "59"},
        {"01TM", "-100", "hh:mm:ss"},
        {"01TM", "100:00:00", "digits"},
        {"01TM", "1:2:3", "digits"},
        {"01TM", "1000000", "hh:mm:ss"},
        {"01TR", "", "hh:mm:ss"},
        {"01S1", "1000000", "range"},
        {"01S1", "-100000", "range"},
        {"01S1", "nan", "not a number"},
        {"01S1", "inf", "not a number"},
        {"01S1", "0x10", "not a number"},
        {"01S1", "12abc", "not a number"},
        {"01S1", "01:30:00", "not a number"},
        {"0125", "17", "0 to 16"},
        {"0125", "-1", "0 to 16"},
        {"0125", "1.0", "0 to 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gate) + "=" + c.text);
        try {
            encodeWriteValue(parseGateAddress(c.gate), c.text, {true});
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// formatNumber gives the shortest text of a float: 25 with no ".0", 25.3, and plain digits for
// large values.
TEST(Values, ShownAsNumberAndTime) {
    EXPECT_EQ(formatNumber(25.0f), "25");
    EXPECT_EQ(formatNumber(25.3f), "25.3");
    EXPECT_EQ(formatNumber(-0.25f), "-0.25");
    // Never in exponent notation: 10:00:00 is the number 100000.
    EXPECT_EQ(formatNumber(100000.0f), "100000");
    EXPECT_EQ(formatNumber(-99999.0f), "-99999");
    EXPECT_EQ(valueText(parseGateAddress("01TM"), 100000).number, "100000");
    EXPECT_EQ(formatHms(13000.0f), "01:30:00");
    EXPECT_EQ(formatHms(995959.0f), "99:59:59");
    // formatHms gives empty text for values that cannot be hhmmss: negative, fractional or NaN.
    EXPECT_EQ(formatHms(-1.0f), "");
    EXPECT_EQ(formatHms(12.5f), "");
    EXPECT_EQ(formatHms(std::numeric_limits<float>::quiet_NaN()), "");
    // valueText on a time gate carries both forms: 530 packs 00:05:30.
    const ValueText tm = valueText(parseGateAddress("01TM"), 530);
    EXPECT_EQ(tm.number, "530");
    EXPECT_EQ(tm.hms, "00:05:30");
    EXPECT_EQ(valueText(parseGateAddress("0125"), 3).number, "3");
    // A gate that is not time-valued gets an empty hms.
    EXPECT_EQ(valueText(parseGateAddress("01M1"), 25.5).hms, "");
}

} // namespace
} // namespace draxo::host
