// The benchmark's arithmetic: the limits it compares against, the rates it
// takes from the times transactions started, the check that nothing beats
// the wire, and the gateway's section of the document that it must keep.
#include <gtest/gtest.h>

#include <algorithm>

#include "line_model.h"
#include "report.h"

namespace bench {
namespace {

// The expected figures come from c = 10000 / baud ms per character, with a read of 6 + 11 + 1 = 18
// characters and a write of 14 + 1 = 15. At 19200 baud the read's request and reply take 17c ≈
// 8.85 ms, longer than the pause, while the closing EOT's c ≈ 0.52 ms is shorter, so the paused
// read lasts 17c + 1 ms.
TEST(Limits, ReadsAndWritesPerSecondAtEachRate) {
    // By hand, 8N1, no controller delay: c = 10000 / baud ms.
    struct Case {
        unsigned baud;
        double readWire, readPaused, write;
    };
    // At 57600 baud the wire read limit 57600/180 comes to exactly 320. A write has no closing
    // transmission, and its 15 characters outlast 1 ms at every rate here, so pauses never slow
    // it.
    const Case cases[] = {
        {9600, 9600 / 180.0, 9600 / 180.0, 9600 / 150.0}, // c > 1 ms: the pause hides
        {19200, 19200 / 180.0, 1000 / (17 * 10000.0 / 19200 + 1), 19200 / 150.0},
        {38400, 38400 / 180.0, 1000 / (17 * 10000.0 / 38400 + 1), 38400 / 150.0},
        {57600, 320.0, 1000 / (17 * 10000.0 / 57600 + 1), 57600 / 150.0},
    };
    for (const Case& c : cases) {
        Line line;
        line.baud = c.baud;
        SCOPED_TRACE(c.baud);
        EXPECT_NEAR(perSecond(wireMs(kRead, line)), c.readWire, 1e-9);
        EXPECT_NEAR(perSecond(pausedMs(kRead, line)), c.readPaused, 1e-9);
        EXPECT_NEAR(perSecond(wireMs(kWrite, line)), c.write, 1e-9);
        EXPECT_NEAR(perSecond(pausedMs(kWrite, line)), c.write, 1e-9);
    }
}

TEST(Limits, PausesNeverMakeAnExchangeFasterThanTheWire) {
    // Rates run from 300 to 65535 in steps of 97 against three controller delays. pausedMs only
    // adds non-negative terms to wireMs, so it may never come out below it.
    for (unsigned baud = 300; baud <= 65535; baud += 97) {
        for (double controller : {0.0, 2.0, 12.0}) {
            Line line;
            line.baud = baud;
            line.controllerMs = controller;
            for (const Exchange& x : {kRead, kWrite}) {
                ASSERT_GE(pausedMs(x, line), wireMs(x, line)) << baud << " " << controller;
            }
        }
    }
}

TEST(Limits, AControllerThatAnswersLateHidesTheRequestPause) {
    Line line;
    line.baud = 57600;
    // A 10 ms controller delay makes the request side far longer than 1 ms, so the request pause
    // is hidden. A write, which has no closing transmission, equals its wire time.
    line.controllerMs = 10;
    // Only the EOT's pause shows: 0.83 ms beyond the wire.
    EXPECT_NEAR(pausedMs(kRead, line) - wireMs(kRead, line), 1 - line.charMs(), 1e-9);
    EXPECT_DOUBLE_EQ(pausedMs(kWrite, line), wireMs(kWrite, line));
}

// Each value is computed as from + step × i rather than by repeated addition, so rounding does not
// pile up across the series.
std::vector<double> every(double from, double step, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(from + step * i);
    }
    return out;
}

TEST(WindowRates, AWindowCountsWholeIntervalsOnly) {
    // 100 per second exactly, whatever the windows: an edge that cuts a
    // transaction must not count it.
    for (int windows : {1, 2, 3, 7}) {
        // 301 starts 0.01 s apart run from 5.00 to 8.00 s, which is 300 intervals over 3 s. Each
        // window's rate is its own intervals over its own first-to-last span, so every window
        // reads 100 wherever its edges fall.
        const Rates r = windowRates(Series::of(every(5.0, 0.01, 301)), windows);
        SCOPED_TRACE(windows);
        EXPECT_NEAR(r.median, 100.0, 1e-6);
        EXPECT_NEAR(r.min, 100.0, 1e-6);
        EXPECT_NEAR(r.max, 100.0, 1e-6);
        EXPECT_EQ(r.count, 301);
    }
}

TEST(WindowRates, TheMedianLeavesOutOneDisturbedWindow) {
    // Three windows of about a second; the middle one at half the pace.
    std::vector<double> starts = every(0, 0.01, 100);
    for (double t : every(1.0, 0.02, 50)) {
        starts.push_back(t);
    }
    for (double t : every(2.0, 0.01, 101)) {
        starts.push_back(t);
    }
    std::reverse(starts.begin(), starts.end()); // any order
    // Windows are 1 s wide. 99 intervals over 0.99 s, 49 over 0.98 s and 100 over 1.00 s give 100,
    // 50 and 100 per second, so the median is 100 and the minimum 50.
    const Rates r = windowRates(Series::of(starts), 3);
    EXPECT_NEAR(r.median, 100.0, 1.0);
    EXPECT_LT(r.min, 60.0);
}

// No case here has two distinct starts: no lines, an empty line, a single start, and three starts
// at the same instant, where last equals first.
TEST(WindowRates, TooFewStartsGiveNoRate) {
    EXPECT_EQ(windowRates(Series{}, 3).median, 0);
    EXPECT_EQ(windowRates(Series::of({}), 3).median, 0);
    EXPECT_EQ(windowRates(Series::of({1.0}), 3).median, 0);
    EXPECT_EQ(windowRates(Series::of({1.0, 1.0, 1.0}), 1).median, 0);
}

TEST(WindowRates, SeveralLinesAddUpLineByLine) {
    // Two lines at 50/s each, a fifth of a period apart: the starts of
    // both together must not be taken for one line's.
    Series two;
    // The two lines start 4 ms apart. Each line's intervals are taken over its own starts, which
    // gives 50 + 50 per second in every window.
    two.lines = {every(0, 0.02, 151), every(0.004, 0.02, 151)};
    const Rates r = windowRates(two, 3);
    EXPECT_NEAR(r.median, 100.0, 1e-6);
    EXPECT_NEAR(r.max, 100.0, 1e-6);
    // The count takes the starts of both lines together, 151 each.
    EXPECT_EQ(r.count, 302);
}

TEST(WireLimit, AFastWindowIsCaughtEvenWhenTheMedianIsBelow) {
    Line line;
    line.baud = 9600; // 53.3 reads/s on the wire
    std::vector<double> starts = every(0, 1 / 50.0, 101);
    // Four windows of 1 s from 0 to 4 s: three run at 50 per second and the third at about 54,
    // above 9600/180 ≈ 53.3. The median of 50 keeps the ratio below 1, yet that one window is
    // still reported.
    for (double t : every(2.0 + 1 / 54.0, 1 / 54.0, 54)) {
        starts.push_back(t);
    }
    for (double t : every(3.0 + 1 / 50.0, 1 / 50.0, 50)) {
        starts.push_back(t);
    }
    Series series = Series::of(starts);
    const Row row = makeRow("linux", "read", line, 1, series, 4, true);
    EXPECT_LT(row.ratio(), 1.0);
    ASSERT_EQ(aboveWireLimit({row}).size(), 1u);

    // 300 starts at 53 per second stay below 53.3 in every window.
    series = Series::of(every(0, 1 / 53.0, 300));
    EXPECT_TRUE(aboveWireLimit({makeRow("linux", "read", line, 1, series, 3, true)}).empty());
}

TEST(Csv, TheRatioColumnIsTheFigureOverTheWireLimit) {
    Line line;
    line.baud = 57600;
    // 481 starts at 160 per second cover 3 s. At 57600 baud the wire allows 320 reads per second,
    // so the ratio is 0.500.
    Series series = Series::of(every(0, 1 / 160.0, 481));
    series.cpuUs = 42;
    // With pauses false, pauseLimit stays 0 and empties the two pause columns; busy and steal are
    // never set and also print empty.
    const Row row = makeRow("pyserial", "read", line, 1, series, 3, false);
    const std::string csv = csvText({row});
    EXPECT_EQ(
        csv.substr(0, csv.find('\n')),
        "set,host,op,baud,lines,per_second,window_min,window_max,limit_per_second,ratio,"
        "pause_limit_per_second,pause_ratio,cpu_us_per_transaction,count,failures,machine_busy,"
        "machine_steal");
    EXPECT_EQ(csv.substr(csv.find('\n') + 1),
              "rates,pyserial,read,57600,1,160.00,160.00,160.00,320.00,0.500,,,42.0,481,0,,\n");
}

TEST(Document, TheGatewaySectionIsKeptAsItWas) {
    const std::string section = "<!-- gateway:begin -->\n## The MQTT gateway\n\n| a | b |\n"
                                "|---|---|\n| 1 | 2 |\n<!-- gateway:end -->\n";
    const std::string fresh = "# Benchmark\n\nnew figures\n";
    struct Case {
        const char* what;
        std::string previous;
        std::string expected;
    };
    // When previous holds the section at its end, in the middle before other text, or without its
    // trailing newline, the result is fresh, a blank line and the section as it was. Without the
    // section, or without its end marker, fresh alone comes back.
    const Case cases[] = {
        {"at the end", "# Benchmark\n\nold figures\n\n" + section, fresh + "\n" + section},
        {"in the middle", "# Benchmark\n\n" + section + "\n## Old tail\n", fresh + "\n" + section},
        {"without a newline after it", "old\n" + section.substr(0, section.size() - 1),
         fresh + "\n" + section.substr(0, section.size() - 1)},
        {"none", "# Benchmark\n\nold figures\n", fresh},
        {"no end marker", "old\n<!-- gateway:begin -->\nhalf\n", fresh},
        {"no file yet", "", fresh},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keepSection(c.previous, fresh, kGatewayBegin, kGatewayEnd), c.expected) << c.what;
    }
}

TEST(Document, BothGatewaySectionsAreKept) {
    const std::string gateway = "<!-- gateway:begin -->\ng\n<!-- gateway:end -->\n";
    const std::string sparkplug = "<!-- sparkplug:begin -->\ns\n<!-- sparkplug:end -->\n";
    const std::string fresh = "# Benchmark\n";
    // The Sparkplug section follows the gateway section, each after a blank line. When only the
    // Sparkplug section is present, only it is kept.
    EXPECT_EQ(keepGatewaySections("# old\n\n" + gateway + "\n" + sparkplug, fresh),
              fresh + "\n" + gateway + "\n" + sparkplug);
    EXPECT_EQ(keepGatewaySections("# old\n\n" + sparkplug, fresh), fresh + "\n" + sparkplug);
}

TEST(Document, ASectionTakesThePlaceOfItsOldSelf) {
    const std::string section = "<!-- s:begin -->\nnew\n<!-- s:end -->\n";
    struct Case {
        const char* what;
        std::string document;
        std::string expected;
    };
    // Without an end marker, the old begin marker and its text stay, and the new section is
    // appended after a blank line.
    const Case cases[] = {
        {"in the middle", "# A\n\n<!-- s:begin -->\nold\n<!-- s:end -->\n\n# B\n",
         "# A\n\n" + section + "\n# B\n"},
        {"none yet", "# A\n", "# A\n\n" + section},
        {"none, no newline at the end", "# A", "# A\n\n" + section},
        {"no end marker", "# A\n<!-- s:begin -->\nhalf\n",
         "# A\n<!-- s:begin -->\nhalf\n\n" + section},
        {"no document", "", "\n" + section},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placeSection(c.document, section, "<!-- s:begin -->", "<!-- s:end -->"),
                  c.expected)
            << c.what;
    }
}

TEST(Document, ReadTimeAddsUp) {
    Line line;
    line.baud = 57600;
    // At 57600 baud a character takes about 0.174 ms, so the read's 18 characters take 3.125 ms.
    // Only the closing EOT's pause shows, 1 − 0.174 ≈ 0.826 ms, and a 1.05 ms pause adds 0.05 ms
    // to that.
    const ReadTime t = splitRead(230.0, line, 1.05);
    EXPECT_NEAR(t.wire, 18 * line.charMs(), 1e-9);
    EXPECT_NEAR(t.mandated, 1 - line.charMs(), 1e-9);
    EXPECT_NEAR(t.overshoot, 0.05, 1e-9);
    EXPECT_NEAR(t.wire + t.controller + t.mandated + t.overshoot + t.software, 1000 / 230.0, 1e-9);
    // At 9600 the EOT outlasts the pause: neither it nor its overshoot shows.
    line.baud = 9600;
    // At 9600 baud c ≈ 1.04 ms is longer than both 1 ms and 1.03 ms, so every max in pausedMs
    // picks the wire and both parts come out 0.
    const ReadTime slow = splitRead(50.0, line, 1.03);
    EXPECT_NEAR(slow.mandated, 0, 1e-12);
    EXPECT_NEAR(slow.overshoot, 0, 1e-12);
}

TEST(Document, DraxoTimeStamps) {
    // One day, one second and 250 ms after the epoch: 86400 + 1 + 0.25.
    EXPECT_DOUBLE_EQ(isoSeconds("1970-01-02T00:00:01.250Z"), 86401.25);
    // The two stamps are 8 ms apart across a second boundary, so the milliseconds must carry into
    // the seconds correctly.
    EXPECT_NEAR(isoSeconds("2026-12-12T16:17:56.007Z") - isoSeconds("2026-12-12T16:17:55.999Z"),
                0.008, 1e-6);
    // A time without a date fails at once, because the first %d is not followed by '-'.
    EXPECT_LT(isoSeconds("16:17:56.007"), 0);
    EXPECT_LT(isoSeconds("2026-12-12T16:17:56.007"), 0); // no zone: not draxo's
}

} // namespace
} // namespace bench
