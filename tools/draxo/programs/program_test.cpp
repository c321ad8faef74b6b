// Backup plans and their comment lines, the restore's check of a file,
// the order in which --detect tries line settings, the progress line and
// the poll's round estimate: the logic of those commands without a line.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "detect.h"
#include "errors.h"
#include "estimate.h"
#include "line_time.h"
#include "programs.h"
#include "progress.h"
#include "restore.h"
#include "test_support.h"

using namespace draxo;
using namespace draxo::tool;
using host::InputError;

using test::contains;
using test::refusal;

namespace {

std::vector<std::string> requests(const std::vector<host::ProgramItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
        out.push_back(std::to_string(i.gate.station) + ":" + host::requestText(i));
    }
    return out;
}

} // namespace

TEST(BackupPlans, DefaultRangesAndTheOrderOfReads) {
    const BackupPlan plan = makePlan({1, 2}, {}, "", "");
    EXPECT_EQ(plan.grouped.size(), 23u);
    const auto items = planItems(plan);
    // Per station: RR ZW LP PE per pattern (4 x 16), LE TM PO AN and RE SO
    // SF TO TF per pattern and segment or time signal (9 x 256), P1 ... OL
    // per PID set (7 x 16), A1 A2 A3 per alarm set (3 x 16).
    EXPECT_EQ(items.size(), 2u * (4 * 16 + 9 * 256 + 7 * 16 + 3 * 16));
    const auto r = requests(items);
    EXPECT_EQ(r.front(), "1:PN01RR");
    EXPECT_EQ(r[16], "1:PN01ZW");
    EXPECT_EQ(r[64], "1:PN01SN01LE");
    EXPECT_EQ(r[65], "1:PN01SN02LE"); // the first selector outermost
    EXPECT_EQ(r[items.size() / 2 - 1], "1:AN16A3");
    EXPECT_EQ(r[items.size() / 2], "2:PN01RR"); // station by station
    EXPECT_EQ(std::set<std::string>(r.begin(), r.end()).size(), r.size());
}

TEST(BackupPlans, NarrowedAndWithPlainIdentifiers) {
    const BackupPlan plan = makePlan({3}, {"2", "1,3", "", "", ""}, "tm le", "S1,PB");
    EXPECT_EQ(requests(planItems(plan)),
              (std::vector<std::string>{"3:S1", "3:PN02SN01LE", "3:PN02SN03LE", "3:PN02SN01TM",
                                        "3:PN02SN03TM", "3:PB"}));
    EXPECT_EQ(requests(planItems(makePlan({1}, {}, "none", "S1"))),
              std::vector<std::string>{"1:S1"});

    struct Case {
        std::array<std::string, 5> ranges;
        const char* ids;
        const char* plain;
        const char* says;
    } cases[] = {
        {{"17"}, "", "", "--pn '17'"},
        {{"", "", "", "1-x"}, "", "", "--po '1-x'"},
        {{}, "S1", "", "add it with --plain"},
        {{}, "", "TM", "narrow with --ids"},
        {{}, "XY", "", "--ids XY: not an identifier"},
        {{}, "25", "", "not an identifier"},
        {{}, "", "@@", "not an identifier"},
        {{}, "none", "", "nothing to back up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_TRUE(contains(refusal([&] { makePlan({1}, c.ranges, c.ids, c.plain); }), c.says));
    }
}

TEST(BackupPlans, CommentLinesReadBack) {
    const BackupPlan plan = makePlan({1, 2}, {"1-4", "", "2,5", "0-16", "1"}, "LE,TM,A1", "PB");
    BackupPlan back = parsePlanComment(planComment(plan));
    back.stations = plan.stations;
    EXPECT_EQ(requests(planItems(back)), requests(planItems(plan)));
    EXPECT_TRUE(contains(refusal([] { parsePlanComment("plan: PN 1-16"); }), "cannot be read"));
    EXPECT_TRUE(contains(refusal([] {
                             parsePlanComment("plan: PN 1-16; SN 1-16; TN 1-16; "
                                              "PO 1-16; AN 1-99; identifiers none; "
                                              "plain S1");
                         }),
                         "AN"));

    BackupHeader h;
    h.port = "/dev/serial/by-id/usb-x";
    h.line.baud = 19200;
    h.line.dataBits = 7;
    h.line.parity = "even";
    h.line.stopBits = 2;
    h.line.timeoutMs = 150;
    h.ifgMs = 20;
    h.stations = {1, 2, 5};
    const std::string text = headerComment(h);
    EXPECT_TRUE(contains(text, "backup; port /dev/serial/by-id/usb-x; line 19200 7E2;")) << text;
    const auto read = parseHeaderComment(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->port, h.port);
    EXPECT_EQ(read->line.baud, 19200u);
    EXPECT_EQ(read->line.dataBits, 7u);
    EXPECT_EQ(read->line.parity, "even");
    EXPECT_EQ(read->line.stopBits, 2u);
    EXPECT_EQ(read->line.timeoutMs, 150u);
    EXPECT_EQ(read->ifgMs, 20u);
    EXPECT_EQ(read->stations, h.stations);
    EXPECT_FALSE(read->started.empty());
    EXPECT_FALSE(parseHeaderComment("draxo 1.0 backup; port x"));
    EXPECT_FALSE(parseHeaderComment("some other comment"));
}

TEST(RestoreCheck, ValuesTheDriverCannotWriteRefuseTheFile) {
    auto file = [](const std::string& rows) {
        std::istringstream in("station,identifier,selectors,value,time,result,cause\n" + rows);
        return host::readProgramFile(in, "b.csv");
    };
    EXPECT_EQ(refusal([&] {
                  checkWritable(file("1,S1,,150,,ok,\n1,TM,PN01SN01,995959,99:59:59,ok,\n"
                                     "1,LE,PN01SN01,-99999,,ok,\n1,P1,PO01,,,failed,x\n"),
                                "b.csv");
              }),
              "");
    const std::string why = refusal([&] {
        checkWritable(file("1,S1,,150,,ok,\n1,P1,PO02,30.5,,ok,\n1,PB,,1,,ok,\n"
                           "1,TM,PN01SN01,960,00:09:60,ok,\n2,S1,,1000000,,ok,\n"),
                      "b.csv");
    });
    EXPECT_TRUE(contains(why, "3 rows the driver cannot write as they are; nothing was sent"))
        << why;
    EXPECT_TRUE(contains(why, "b.csv:3: PO02 value '30.5' for 01P1: the controller takes whole "
                              "numbers only"))
        << why;
    EXPECT_TRUE(contains(why, "b.csv:5: PN01SN01 value '960' for 01TM: minutes and seconds"))
        << why;
    EXPECT_TRUE(contains(why, "b.csv:6: value '1000000' for 02S1: out of range")) << why;
}

TEST(DetectOrder, CommonSettingsFirstEachOnce) {
    host::LineSettings base;
    base.port = "pts/1";
    const auto all = detectOrder(base, {});
    EXPECT_EQ(all.size(), 7u * 12u);
    std::set<std::string> seen;
    for (const auto& l : all) {
        EXPECT_EQ(l.port, "pts/1");
        seen.insert(std::to_string(l.baud) + host::frameText(l));
    }
    EXPECT_EQ(seen.size(), all.size());
    auto at = [&](std::size_t i) {
        return std::to_string(all[i].baud) + " " + host::frameText(all[i]);
    };
    EXPECT_EQ(at(0), "9600 8N1");
    EXPECT_EQ(at(1), "19200 8N1");
    EXPECT_EQ(at(2), "4800 8N1");
    EXPECT_EQ(at(7), "9600 7E1");
    // On a pty only baud and stop bits show: 8N2 must come before the
    // other frames with two stop bits.
    EXPECT_EQ(at(14), "9600 8N2");

    // What is given stays; the rest is swept.
    base.baud = 19200;
    const auto at19200 = detectOrder(base, {true, false, false, false});
    EXPECT_EQ(at19200.size(), 12u);
    for (const auto& l : at19200) {
        EXPECT_EQ(l.baud, 19200u);
    }
    base.stopBits = 2;
    base.dataBits = 8;
    const auto fixedFrame = detectOrder(base, {false, true, false, true});
    EXPECT_EQ(fixedFrame.size(), 7u * 3u); // 8N2, 8E2, 8O2
    EXPECT_EQ(host::frameText(fixedFrame[0]), "8N2");
    // Settings no sweep holds: those alone.
    base.parity = "mark";
    EXPECT_EQ(detectOrder(base, {true, true, true, true}).size(), 1u);
}

TEST(ProgressLine, CountsTimeLeftAndFailures) {
    EXPECT_EQ(progressText(0, 200, 0, 189000, "reads", "", 79),
              "[----------------] 0/200 reads  0%  ETA 3 min 09 s  failed 0");
    EXPECT_EQ(progressText(50, 200, 3, 2000, "reads", "station 01", 79),
              "[####------------] 50/200 reads  25%  ETA 2 s  failed 3  station 01");
    // The longest a default backup of two stations makes still fits.
    EXPECT_EQ(progressText(4999, 5056, 12, 125000, "reads", "station 02", 79),
              "[###############-] 4999/5056 reads  98%  ETA 2 min 05 s  failed 12  station 02");
    EXPECT_EQ(progressText(5056, 5056, 0, 0, "reads", "station 02", 79),
              "[################] 5056/5056 reads  100%  done  failed 0  station 02");
    EXPECT_EQ(progressText(7, 0, 0, 0, "reads", "", 79).substr(0, 18), "[################]");
    // What does not fit is left out, not cut in the middle.
    EXPECT_EQ(progressText(50, 200, 3, 2000, "reads", "station 01", 60),
              "[####------------] 50/200 reads  25%  ETA 2 s  failed 3");
    // A detection counts no failures, and the setting it tries fits.
    EXPECT_EQ(progressText(1343, 1344, std::nullopt, 300, "reads", "57600 8O2, address 15", 79),
              "[###############-] 1343/1344 reads  99%  ETA 300 ms  57600 8O2, address 15");
    // Work that ended early says so where the time left stood.
    EXPECT_EQ(progressText(256, 1344, std::nullopt, 0, "reads", "19200 8N2, address 15", 79,
                           "stopped: sure"),
              "[###-------------] 256/1344 reads  19%  stopped: sure  19200 8N2, address 15");
    EXPECT_EQ(progressText(40, 308, 0, 0, "reads", "station 01", 79, "interrupted"),
              "[##--------------] 40/308 reads  12%  interrupted  failed 0  station 01");
}

TEST(PollEstimate, ARoundAndAnIntervalShorterThanIt) {
    host::LineSettings line;
    const std::vector<GateEntry> gates = {{"", host::parseGateAddress("01M1"), {}},
                                          {"", host::parseGateAddress("02M1"), {}},
                                          {"", host::parseGateAddress("0125"), {}}};
    // Two reads of 20.75 ms: 42 ms at best.
    auto notes = pollRoundNotes(gates, line, 0, 1000);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "one round of 2 reads takes at best 42 ms at 9600 baud 8N1 (wire time, "
                        "the driver's pauses, ifg 0 ms, controllers answering at once; give "
                        "--interval-time MS to count theirs)");
    // Controllers that wait 10 ms before each reply: 20 ms more a round.
    const struct {
        std::optional<unsigned> intervalTime;
        const char* says;
    } answering[] = {
        {0u, "takes at best 42 ms at 9600 baud 8N1 (wire time, the driver's pauses, ifg 0 ms, "
             "controller interval time 0 ms)"},
        {10u, "takes at best 62 ms at 9600 baud 8N1 (wire time, the driver's pauses, ifg 0 ms, "
              "controller interval time 10 ms)"},
    };
    for (const auto& c : answering) {
        const auto n = pollRoundNotes(gates, line, 0, 1000, c.intervalTime);
        EXPECT_TRUE(contains(n[0], c.says)) << n[0];
    }
    EXPECT_EQ(pollRoundNotes(gates, line, 0, 50, 10u).size(), 2u); // 62 ms overruns 50
    EXPECT_EQ(pollRoundNotes(gates, line, 0, 0).size(), 1u);       // no pause asked for
    notes = pollRoundNotes(gates, line, 10, 50);                   // 62 ms with the ifg
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(contains(notes[1], "--interval 50 ms is shorter than that")) << notes[1];
}
