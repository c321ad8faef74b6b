/*
 * Tests the simulator's model at several layers. It checks the identifier table's groups and
 * flags, fixed-width formatting, loose number and strict time parsing, and a running model's lag
 * and program sequencing on station 1, advanced by 100 ms ticks. It checks that a frozen model
 * changes only through writes. Finally it round-trips every identifier under every selector
 * through the driver's own value encoding on a simulated line.
 */
#include "sim_fixture.h"

#include <gtest/gtest.h>

using namespace rexsim;
using rexsim::test::stations12;

namespace {

// A selector of -1 means the identifier takes none; a grouped identifier gets one or two
// selectors.
ValueRef id(const char* name, int a = -1, int b = -1) {
    return ValueRef{findIdentifier(name), a, b};
}

TEST(ModelTable, HoldsTheDriversIdentifiersInItsGroups) {
    // The driver's identifier table without its placeholders, group by group.
    const char* plain[] = {"M1", "S1", "ON", "TR", "RT", "M2", "AA", "AB", "B1", "B2",
                           "HO", "EN", "WT", "T1", "T2", "T3", "T4", "XM", "PS", "SN",
                           "RA", "G1", "TT", "SK", "S2", "PP", "AP", "PQ", "AQ", "PB",
                           "HA", "HB", "TC", "F1", "ET", "XN", "SS", "ER", "CL"};
    const std::pair<const char*, Group> grouped[] = {
        {"RR", Group::PN},   {"ZW", Group::PN},   {"LP", Group::PN},   {"PE", Group::PN},
        {"LE", Group::PNSN}, {"TM", Group::PNSN}, {"PO", Group::PNSN}, {"AN", Group::PNSN},
        {"RE", Group::PNTN}, {"SO", Group::PNTN}, {"SF", Group::PNTN}, {"TO", Group::PNTN},
        {"TF", Group::PNTN}, {"P1", Group::PO},   {"I1", Group::PO},   {"D1", Group::PO},
        {"V1", Group::PO},   {"MH", Group::PO},   {"OH", Group::PO},   {"OL", Group::PO},
        {"A1", Group::AN},   {"A2", Group::AN},   {"A3", Group::AN}};
    for (const char* p : plain) {
        SCOPED_TRACE(p);
        ASSERT_GE(findIdentifier(p), 0);
        EXPECT_EQ(kIdentifiers[findIdentifier(p)].group, Group::Plain);
    }
    for (auto [name, g] : grouped) {
        SCOPED_TRACE(name);
        ASSERT_GE(findIdentifier(name), 0);
        EXPECT_EQ(kIdentifiers[findIdentifier(name)].group, g);
    }
    // The table must hold exactly these identifiers, no more.
    EXPECT_EQ(std::size(plain) + std::size(grouped), kIdentifiers.size());
    for (const char* t : {"TR", "TM", "TO", "TF", "ET"}) {
        EXPECT_TRUE(kIdentifiers[findIdentifier(t)].time) << t;
    }
    for (const char* ro : {"M1", "M2", "AA", "AB", "B1"}) {
        EXPECT_TRUE(kIdentifiers[findIdentifier(ro)].readOnly) << ro;
    }
}

TEST(ModelTable, EveryRangeAndDefaultFitsTheValueText) {
    for (const IdDef& d : kIdentifiers) {
        SCOPED_TRACE(d.id);
        EXPECT_LE(d.min, d.def);
        EXPECT_LE(d.def, d.max);
        // Time values take eight characters (hh.mm.ss); every other value takes six.
        size_t width = d.time ? 8 : 6;
        for (double v : {d.min, d.max, d.def}) {
            std::string text = formatValue(d, v);
            EXPECT_EQ(text.size(), width) << text;
            // What the driver reads back is the value itself.
            if (!d.time) {
                // The tolerance is half a unit in the last decimal place: with one decimal, 0.05.
                EXPECT_NEAR(std::stod(text), v, 0.5 * std::pow(10.0, -d.decimals)) << text;
            }
        }
    }
}

TEST(ModelFormat, FixedWidthWithSignAndPoint) {
    const IdDef& s1 = kIdentifiers[findIdentifier("S1")];
    const IdDef& tr = kIdentifiers[findIdentifier("TR")];
    // A test-only identifier with whole values and no point, wide enough that a minus sign takes
    // one of the six places.
    const IdDef whole{"X9", Group::Plain, false, false, 0, -99999, 999999, 0, 0, ""};
    // Examples: -0.04 rounds to 0000.0 with no sign, 0.05 rounds up to 0000.1, and 5000 clamps to
    // S1's maximum of 1372.0. For TR, 3600 + 540 + 45 = 3945 s prints as 01.09.45.
    const std::tuple<const IdDef*, double, const char*> cases[] = {
        {&s1, 25.0, "0025.0"},
        {&s1, -25.0, "-025.0"},
        {&s1, 1372.0, "1372.0"},
        {&s1, -0.04, "0000.0"},
        {&s1, 0.05, "0000.1"},
        {&s1, 5000.0, "1372.0"},
        {&whole, 1, "000001"},
        {&whole, -15, "-00015"},
        {&tr, 3600 + 9 * 60 + 45, "01.09.45"},
        {&tr, 0, "00.00.00"},
        {&tr, kMaxTimeSeconds, "99.59.59"},
    };
    for (auto [def, v, text] : cases) {
        EXPECT_EQ(formatValue(*def, v), text) << v;
    }
}

TEST(ModelParse, LooseNumbersAndStrictTimes) {
    // Accepted: an optional leading minus and digits with at most one point, with a digit on at
    // least one side of it. Refused: a plus sign, an exponent, a space, a second point or minus,
    // and an eight-digit text.
    const std::pair<const char*, std::optional<double>> numbers[] = {
        {"000150", 150},  {"-00015", -15}, {"-1.5", -1.5}, {"-01.5", -1.5}, {".03", 0.03},
        {"7.", 7},        {"0", 0},        {"+1", {}},     {"-", {}},       {".", {}},
        {"-.", {}},       {"", {}},        {"1.2.3", {}},  {"1 2", {}},     {"1e3", {}},
        {"12345678", {}}, {"--1", {}},
    };
    for (auto [text, want] : numbers) {
        auto got = parseNumber(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            EXPECT_DOUBLE_EQ(*got, *want) << text;
        }
    }
    // Times parse to seconds: 9 × 60 + 45 = 585.
    EXPECT_EQ(parseTime("00.09.45"), 585.0);
    EXPECT_EQ(parseTime("99.59.59"), kMaxTimeSeconds);
    // Refused: minutes or seconds above 59, a one-digit hour, colons, a non-digit and a third
    // seconds digit.
    for (const char* bad :
         {"00.60.00", "00.00.60", "0.09.45", "00:09:45", "00.09.4x", "00.09.456"}) {
        EXPECT_FALSE(parseTime(bad).has_value()) << bad;
    }
}

class RunningModel : public ::testing::Test {
  protected:
    RunningModel() : model(stations12(), false, 7) {}
    // Advances in steps of 100 ms, as the event loop does.
    void run(double seconds) {
        // Rounds to whole ticks: run(0.1) makes one tick and run(5) makes 50.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            model.tick(0.1);
        }
    }
    double value(const ValueRef& ref) { return model.station(1).get(ref); }
    void write(const char* name, const char* data, int a = -1, int b = -1) {
        ASSERT_EQ(model.write(1, id(name, a, b), data), WriteStatus::Ok) << name << " " << data;
    }
    Model model;
};

// After 5 s, M1 has covered part of the step to 100, but not all of it. After 125 s it has settled
// within 0.5, while S2 matches S1 exactly. Writing PB as -10 then moves M1 to about 90 within a
// single tick.
TEST_F(RunningModel, MeasuredValueFollowsTheSetValueWithLag) {
    write("S1", "100.0");
    run(5);
    double m = value(id("M1"));
    EXPECT_GT(m, 30.0);
    EXPECT_LT(m, 90.0);
    run(120);
    EXPECT_NEAR(value(id("M1")), 100.0, 0.5);
    EXPECT_NEAR(value(id("S2")), 100.0, 1e-9);
    write("PB", "-10.0");
    run(0.1);
    EXPECT_NEAR(value(id("M1")), 90.0, 0.5);
}

TEST_F(RunningModel, ProgramRunsHoldsAdvancesAndEnds) {
    // Pattern 1: two segments of 10 s at 200.0 and 300.0.
    write("PE", "2", 1);
    write("TM", "00.00.10", 1, 1);
    write("TM", "00.00.10", 1, 2);
    write("LE", "200.0", 1, 1);
    write("LE", "300.0", 1, 2);
    // Starting the program puts segment 1 in place at once, with its full 10 s remaining.
    write("XM", "1");
    EXPECT_EQ(value(id("SN")), 1);
    EXPECT_EQ(value(id("TR")), 10);
    run(4);
    EXPECT_NEAR(value(id("TR")), 6, 0.01);
    EXPECT_EQ(value(id("S2")), 200.0);

    write("XM", "2"); // hold
    run(5);
    EXPECT_NEAR(value(id("TR")), 6, 0.01);
    EXPECT_EQ(value(id("HO")), 1);
    write("XM", "1");
    // Seven more seconds spend the 6 s left in segment 1 and 1 s of segment 2, leaving 9 s.
    run(7);
    EXPECT_EQ(value(id("SN")), 2);
    EXPECT_NEAR(value(id("TR")), 9, 0.01);
    EXPECT_EQ(value(id("S2")), 300.0);

    // Skipping the last segment ends the program: EN is set, XM drops to 0, and SN and TR go back
    // to segment 1's start. CL then clears EN.
    write("SK", "1"); // skip the rest: the program ends
    EXPECT_EQ(value(id("EN")), 1);
    EXPECT_EQ(value(id("XM")), 0);
    EXPECT_EQ(value(id("SN")), 1);
    EXPECT_EQ(value(id("TR")), 10);
    write("CL", "1");
    EXPECT_EQ(value(id("EN")), 0);
}

// One 10 s segment repeated once. T2 is on at 3 s and off by 6 s. At 11 s the repeat is running;
// at 21 s the 20 s total has passed, and the program has ended.
TEST_F(RunningModel, RepeatsAndTimeSignals) {
    write("PE", "1", 1);
    write("RR", "1", 1);
    write("TM", "00.00.10", 1, 1);
    write("RE", "1", 1, 0); // time signal 0: output T2 from 2 s to 5 s of segment 1
    write("SO", "2", 1, 0);
    write("TO", "00.00.02", 1, 0);
    write("TF", "00.00.05", 1, 0);
    write("XM", "1");
    run(3);
    EXPECT_EQ(value(id("T2")), 1);
    EXPECT_EQ(value(id("T1")), 0);
    run(3);
    EXPECT_EQ(value(id("T2")), 0);
    run(5); // into the repeat
    EXPECT_EQ(value(id("RT")), 1);
    EXPECT_EQ(value(id("XM")), 1);
    run(10);
    EXPECT_EQ(value(id("XM")), 0);
    EXPECT_EQ(value(id("EN")), 1);
}

// Three zero-length segments repeated 9999 times: the only check is that ticking returns.
TEST_F(RunningModel, ZeroTimeProgramDoesNotHang) {
    for (int s = 1; s <= 3; ++s) {
        write("TM", "00.00.00", 1, s);
    }
    write("RR", "9999", 1);
    write("XM", "1");
    run(1); // returns; the program passes many segments per tick
    SUCCEED();
}

// Writes are stored, but 10 s of ticks change nothing. M1 stays at 0025.0, TR keeps its default,
// and station 2 is untouched.
TEST(FrozenModel, ChangesOnlyByWrites) {
    Model model(stations12(), true, 7);
    ASSERT_EQ(model.write(1, id("S1"), "100.0"), WriteStatus::Ok);
    ASSERT_EQ(model.write(1, id("XM"), "1"), WriteStatus::Ok);
    for (int i = 0; i < 100; ++i) {
        model.tick(0.1);
    }
    EXPECT_EQ(model.readText(1, id("M1")), "0025.0");
    EXPECT_EQ(model.readText(1, id("TR")), "00.01.00");
    EXPECT_EQ(model.readText(1, id("XM")), "000001");
    EXPECT_EQ(model.readText(2, id("S1")), "0025.0");
}

} // namespace

namespace {

// What the driver holds after reading `text`: the number hhmmss for the
// time shape, the decimal value otherwise.
double driverValue(const std::string& text) {
    // A time text becomes the number hhmmss, not seconds: "01.09.45" gives 10945.
    if (text.size() == 8 && text[2] == '.' && text[5] == '.') {
        return std::stod(text.substr(0, 2)) * 10000 + std::stod(text.substr(3, 2)) * 100 +
               std::stod(text.substr(6, 2));
    }
    // Parsed as a float, the precision the driver holds.
    return std::strtof(text.c_str(), nullptr);
}

// What the driver sends to write `v`: hh.mm.ss for its time-valued
// identifiers, else the whole number "%06d".
std::string driverText(const std::string& id, double v) {
    char buf[16];
    if (id == "TR" || id == "TM" || id == "TO" || id == "TF" || id == "ET") {
        // Splits hhmmss back into fields: 10945 gives "01.09.45".
        auto n = static_cast<unsigned>(v);
        std::snprintf(buf, sizeof buf, "%02u.%02u.%02u", n / 10000, n / 100 % 100, n % 100);
    } else {
        // Truncates to a whole number, so "0025.0" read as 25 is sent back as "000025".
        std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(v));
    }
    return buf;
}

// For each value, the test polls it, encodes it as the driver would and writes it back. A
// read-only value must be refused; any other must be acknowledged and then read back as the same
// reply.
TEST(ProgramModel, EveryValueUnderEverySelectorReadsAndWritesBackThroughTheDriver) {
    test::SimLine line;
    int grouped = 0;
    for (int i = 0; i < kIdentifierCount; ++i) {
        const IdDef& d = kIdentifiers[i];
        SCOPED_TRACE(d.id);
        const bool two = d.group == Group::PNSN || d.group == Group::PNTN;
        const int lastA = d.group == Group::Plain ? 0 : kMaxSelector;
        for (int a = 0; a <= lastA; ++a) {
            for (int b = 0; b <= (two ? kMaxSelector : 0); ++b) {
                ValueRef ref{i, d.group == Group::Plain ? -1 : a, two ? b : -1};
                std::string text = refText(ref);
                std::string reply = line.poll("01" + text);
                // The reply must hold the request text, at least one value character and the three
                // framing bytes.
                ASSERT_GT(reply.size(), text.size() + 3) << text;
                // The reply is one leading byte, the request text, the value, then two trailing
                // bytes; the value's length is therefore the reply's size less the text's size and
                // 3.
                std::string value = reply.substr(1 + text.size(), reply.size() - text.size() - 3);
                std::string back = driverText(d.id, driverValue(value));
                if (d.readOnly) {
                    EXPECT_EQ(line.write("01", text + back), "\x15") << text;
                    continue;
                }
                // A default the driver cannot write back unchanged would
                // make a restored program differ from the original.
                EXPECT_EQ(line.write("01", text + back), "\x06") << text << " " << back;
                EXPECT_EQ(line.poll("01" + text), reply) << text << " " << back;
                // Counts only grouped values that were written back, for the total below.
                grouped += d.group != Group::Plain;
            }
        }
    }
    // RR ZW LP PE, P1..OL and A1..A3 under 17 values; LE TM PO AN and RE SO
    // SF TO TF under 17 × 17.
    EXPECT_EQ(grouped, (4 + 7 + 3) * 17 + (4 + 5) * 17 * 17);
}

} // namespace
