// The tool's own logic: what people type, checked before the port opens;
// the formats; the poll's decisions and its live table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display.h"
#include "errors.h"
#include "output.h"
#include "plan.h"
#include "poller.h"
#include "test_support.h"

using namespace draxo;
using namespace draxo::tool;
using host::InputError;

using test::contains;
using test::refusal;

// parseGateEntry trims the spaces around name and address and writes the address in upper case
// ("01m1" becomes "01M1"); without "=" the name is empty. parseWriteEntry splits NAME=GATE=VALUE.
TEST(GateEntries, NamesAndWriteItemsGivenToRead) {
    const GateEntry named = parseGateEntry(" oven = 01m1 ");
    EXPECT_EQ(named.name, "oven");
    EXPECT_EQ(named.address.text, "01M1");
    EXPECT_EQ(parseGateEntry("01M1").name, "");
    const WriteEntry w = parseWriteEntry("set=01S1=150", false);
    EXPECT_EQ(w.gate.name, "set");
    EXPECT_EQ(w.value.sent, 150);

    // Each case pairs an input with a fragment of its refusal: any entry with a value is a write
    // item, and an empty name, an empty address or an "@@" placeholder is refused.
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"01S1=5", "is a write item"},
        {"oven=01S1=5", "is a write item"},
        {"01TM=00:30:00", "is a write item"},
        {"=01M1", "empty name"},
        {"oven=", "two digits"},
        {"01@@", "placeholder"},
    };
    for (const Case& c : cases) {
        // refusal gives "" when nothing is thrown, so a missing refusal fails here with the input
        // shown.
        EXPECT_TRUE(contains(refusal([&] { parseGateEntry(c.text); }), c.says)) << c.text;
    }
    // A write entry without a value is refused with the GATE=VALUE form as a hint.
    EXPECT_TRUE(contains(refusal([] { parseWriteEntry("01S1", false); }), "GATE=VALUE"));
}

// refused holds a fragment that the refusal must contain, not the whole message.
struct WriteCase {
    const char* what;
    std::vector<std::string> selects;
    std::vector<std::string> items;
    const char* refused; // null: accepted
};

// planWrite gets --select values and items in command order. As the expected requests show, 0125
// sets PN and 0130 sets SN; a selector holds only for items of its station after it, every
// selector an item needs must be set before it, and none may be set twice.
TEST(WritePlans, ASegmentGateSelectsForTheItemsAfterIt) {
    const WriteCase cases[] = {
        {"segment item alone", {}, {"0125=2"}, "no item after it is addressed with PN"},
        {"the README's old example", {}, {"01S1=150", "0125=2"}, "nothing would reach"},
        {"after the item it meant", {}, {"01TM=00:30:00", "0125=2"}, "put it before"},
        {"another station's item", {}, {"0225=2", "01TM=00:30:00"}, "station 02"},
        {"a selector the item does not take", {}, {"0141=2", "01TM=00:30:00"}, "PO"},
        {"PN and SN before TM", {}, {"0125=2", "0130=3", "01TM=00:30:00"}, nullptr},
        {"PN before RR, twice", {}, {"0125=4", "01RR=7", "0125=5", "01RR=8"}, nullptr},
        {"PN and TN before TO", {}, {"0125=1", "0135=4", "01TO=00:10:00"}, nullptr},
        {"SN left out", {}, {"0125=2", "01TM=00:30:00"}, "does not set SN of station 01"},
        {"no selector at all", {}, {"01TM=00:30:00"}, "give 0125=N 0130=N before it"},
        {"another station's selector", {}, {"0225=2", "0230=1", "02LE=1", "01LE=1"}, "station 01"},
        {"a read-only identifier", {}, {"01M1=5"}, "M1 is read-only (measured value)"},
        {"the same selector twice",
         {},
         {"0125=4", "0125=5", "01RR=8"},
         "0125=5: the selector PN of station 01 is already set in this command (0125=4)"},
        {"--select and an item", {"0125=1"}, {"0125=2", "01RR=1"}, "already set"},
        {"--select twice", {"0125=1", "0125=2"}, {"01RR=1"}, "already set"},
        {"--select without a value", {"0125"}, {"01RR=1"}, "--select 0125: expected"},
        {"--select for a later item", {"0141=2"}, {"01P1=45"}, nullptr},
        {"--select nobody uses", {"0125=2"}, {"01S1=150"}, "no gate of this command"},
        {"--select of a parameter", {"01S1=5"}, {"01S1=150"}, "no segment gate"},
        {"a fraction", {}, {"01S1=150.7"}, "--truncate"},
        {"a time in minutes", {}, {"01TM=1:30"}, "hh:mm:ss"},
        {"a selector too large", {}, {"0125=17", "01RR=1"}, "0 to 16"},
    };
    // SCOPED_TRACE labels every failure with the case's description.
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = refusal([&] { planWrite(c.selects, c.items, false); });
        // A null fragment means planWrite must throw nothing at all.
        if (c.refused == nullptr) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_TRUE(contains(why, c.refused)) << why;
        }
    }
    // The message shows how to select.
    const std::string why = refusal([] { planWrite({}, {"01S1=150", "0125=2"}, false); });
    EXPECT_TRUE(contains(why, "0125=2 0130=3 01TM=00:30:00")) << why;
    EXPECT_TRUE(contains(why, "--select 0125=N")) << why;
}

// Segment gates send nothing themselves (empty request); each later item carries the selectors set
// before it: 0125=2 and 0130=16 make 01TM go out as "01:PN02SN16TM", --select 0141=3 makes 01P1
// "01:PO03P1", and 01S1 stays "01:S1".
TEST(WritePlans, EveryItemKnowsTheAddressItGoesOutAs) {
    const WritePlan p =
        planWrite({"0141=3"}, {"01S1=1", "0125=2", "0130=16", "01TM=00:30:00", "01P1=5"}, false);
    std::vector<std::string> requests;
    for (const WriteEntry& w : p.items) {
        requests.push_back(w.gate.request);
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"01:S1", "", "", "01:PN02SN16TM", "01:PO03P1"}));
    // Unlike a write, a read whose selector the command leaves unset goes out with 00 and gets one
    // note instead of a refusal.
    const ReadPlan r = planRead({"0125=2"}, {"01RR", "01TM", "01M1"}, false);
    EXPECT_EQ(r.gates[0].request, "01:PN02RR");
    EXPECT_EQ(r.gates[1].request, "01:PN02SN00TM"); // a read may go out under 0, and says so
    EXPECT_EQ(r.gates[2].request, "01:M1");
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_TRUE(contains(r.notes[0], "01TM is addressed as PN02SN00TM: SN not set")) << r.notes[0];
}

// A segment gate may be read only when --select sets it, a --select that no gate uses is refused,
// and so is a write item given to read.
TEST(ReadPlans, SegmentGatesOnlyWhenTheCommandSetsThem) {
    EXPECT_TRUE(contains(refusal([] {
                             planRead({}, {"01M1", "0125"}, false);
                         }),
                         "selector of the driver, not a value of the controller"));
    EXPECT_EQ(refusal([] { planRead({"0125=3"}, {"0125", "01RR"}, false); }), "");
    // A --select whose only use is reading it back is still a use.
    EXPECT_EQ(refusal([] { planRead({"0125=3"}, {"0125"}, false); }), "");
    EXPECT_TRUE(contains(refusal([] { planRead({"0125=3"}, {"01M1"}, false); }),
                         "no gate of this command"));
    EXPECT_TRUE(contains(refusal([] { planRead({}, {"01S1=5"}, false); }), "write item"));
}

// Each test works in a temporary folder named by gtest's random seed, created in SetUp and removed
// with all content in TearDown; file() writes plant.int there and returns its path.
class InitFiles : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("draxo-tool-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const std::string& content) {
        const auto p = dir / "plant.int";
        std::ofstream(p) << content;
        return p.string();
    }
};

// Without --stations the stations are those of the gates (01 and 03 give {1, 3}); "0-3" with ifg
// 20 gives the IFG line first, then each station as P200. A gate outside --stations and an ifg of
// 60001 are refused.
TEST_F(InitFiles, StationsOfTheLineAndGatesOutsideThem) {
    const std::vector<host::GateAddress> gates = {host::parseGateAddress("01M1"),
                                                  host::parseGateAddress("03M1")};
    CommonOptions o;
    EXPECT_EQ(lineInit(o, gates).stations, (std::vector<unsigned>{1, 3}));
    o.stations = "0-3";
    o.ifg = 20;
    EXPECT_EQ(lineInit(o, gates).text, "IFG = 20\n0 = P200\n1 = P200\n2 = P200\n3 = P200\n");
    o.stations = "1";
    EXPECT_TRUE(contains(refusal([&] { lineInit(o, gates); }),
                         "gate 03M1: station 03 is not declared by --stations 1"));
    o.ifg = 60001;
    EXPECT_TRUE(contains(refusal([&] { lineInit(o, gates); }), "--ifg 60001"));

    // An init file passes through without its comment line and gets the IFG line at its end; lower
    // case p200 is refused with file and line, and a missing file cannot be read.
    CommonOptions f;
    f.initFile = file("# line 1\n1 = P200\n3 = P200\n");
    f.ifg = 5;
    const host::InitFile init = lineInit(f, gates);
    EXPECT_EQ(init.text, "1 = P200\n3 = P200\nIFG = 5\n");
    f.initFile = file("1 = P200\n3 = p200\n");
    const std::string why = refusal([&] { lineInit(f, gates); });
    EXPECT_TRUE(contains(why, "plant.int:2: write P200 in upper case")) << why;
    f.initFile = (dir / "missing.int").string();
    EXPECT_TRUE(contains(refusal([&] { lineInit(f, gates); }), "cannot read"));
}

// The name holds a comma and quotes so both formats must escape it; the epoch time prints as
// 1970-01-01T00:00:00.000Z and 12.4 ms as 12. Only an Ok sample gets a value.
Sample sample(Sample::Status status, int result, const std::string& cause) {
    Sample s;
    s.op = "read";
    s.gate = "01TM";
    s.address = "01:PN02SN03TM";
    s.name = "step, \"one\"";
    s.status = status;
    s.result = result;
    s.cause = cause;
    s.when = std::chrono::system_clock::time_point{};
    s.ms = 12.4;
    if (status == Sample::Status::Ok) {
        s.value = 13000;
        s.number = "13000";
        s.hms = "01:30:00";
    }
    return s;
}

// CSV quotes the name with doubled inner quotes and the comma-bearing detail; a failed row leaves
// value and hms empty and shows "failed 2" from its result; a row not read leaves result and ms
// empty too. JSON writes 13000.0, and null for missing values.
TEST(Output, EveryFormatCarriesTheCauseAndRowsNotRead) {
    const Sample ok = sample(Sample::Status::Ok, 0, "");
    Sample failed = sample(Sample::Status::Failed, 2, "no answer");
    failed.detail = "DoRead() error receiving data, retry 4 '01TM'";
    const Sample skipped = sample(Sample::Status::NotRead, 0, "port down (cannot reopen)");

    EXPECT_EQ(csvHeader(), "op,gate,name,value,hms,result,status,cause,time,ms,detail,address");
    EXPECT_EQ(csvLine(ok),
              "read,01TM,\"step, \"\"one\"\"\",13000,01:30:00,0,ok,,1970-01-01T00:00:00.000Z,12,,"
              "01:PN02SN03TM");
    EXPECT_EQ(csvLine(failed), "read,01TM,\"step, \"\"one\"\"\",,,2,failed 2,no answer,"
                               "1970-01-01T00:00:00.000Z,12,\"DoRead() error receiving data, "
                               "retry 4 '01TM'\",01:PN02SN03TM");
    EXPECT_EQ(csvLine(skipped), "read,01TM,\"step, \"\"one\"\"\",,,,not read,port down (cannot "
                                "reopen),1970-01-01T00:00:00.000Z,,,01:PN02SN03TM");

    EXPECT_EQ(jsonLine(ok), "{\"op\":\"read\",\"gate\":\"01TM\",\"address\":\"01:PN02SN03TM\","
                            "\"name\":\"step, \\\"one\\\"\","
                            "\"value\":13000.0,\"hms\":\"01:30:00\",\"result\":0,\"status\":\"ok\","
                            "\"time\":\"1970-01-01T00:00:00.000Z\",\"ms\":12}");
    EXPECT_TRUE(contains(jsonLine(failed), "\"value\":null,\"result\":2,\"status\":\"failed 2\","
                                           "\"cause\":\"no answer\""));
    EXPECT_TRUE(contains(jsonLine(skipped), "\"result\":null,\"status\":\"not read\",\"cause\":"
                                            "\"port down (cannot reopen)\""));

    std::ostringstream table;
    SampleWriter w(table, Format::Table);
    w.add(ok);
    w.add(failed);
    w.add(skipped);
    w.flush();
    EXPECT_TRUE(contains(table.str(), "CAUSE")) << table.str();
    EXPECT_TRUE(contains(table.str(), "no answer")) << table.str();
    EXPECT_TRUE(contains(table.str(), "port down (cannot reopen)")) << table.str();
}

// With truncation allowed, 150.7 is sent as 150, and both CSV and JSON show 150 rather than what
// was typed.
TEST(Output, WritesShowTheValueAsSent) {
    const WriteEntry w = parseWriteEntry("01S1=150.7", true);
    host::Outcome o;
    const Sample s = writeSample(w, o);
    EXPECT_EQ(s.number, "150");
    EXPECT_TRUE(contains(csvLine(s), ",150,"));
    EXPECT_TRUE(contains(jsonLine(s), "\"value\":150.0"));
}

// The first EscapeCommFunction failure, from Send or PutChar, becomes kNoRtsNote once; later ones
// give nothing, while other messages pass unchanged.
TEST(Messages, RtsTroubleFoldsIntoOneNote) {
    MessageFolder folder;
    const host::Message rts{32, "DRAXO> Send() EscapeCommFunction() failed", {}};
    const host::Message put{32, "DRAXO> PutChar() EscapeCommFunction() failed", {}};
    const host::Message other{32, "DRAXO> Receive() BCC error", {}};
    EXPECT_EQ(folder.fold(rts), std::string(kNoRtsNote));
    EXPECT_FALSE(folder.fold(put).has_value());
    EXPECT_FALSE(folder.fold(rts).has_value());
    EXPECT_EQ(folder.fold(other), other.text);
}

// Long cells, alternating statuses and 30 log lines, so every terminal size tried forces the table
// to cut.
LiveFrame frameOf(std::size_t gates) {
    LiveFrame f;
    f.heading = "draxo poll  pts/12 open  round 1234  every 1000 ms  Ctrl-C stops";
    for (std::size_t i = 0; i < gates; ++i) {
        LiveRow r{"01M" + std::to_string(i % 10),
                  "oven-zone-" + std::to_string(i),
                  "-1234.5 (12:34:56)",
                  i % 2 ? "reply to another request" : "ok",
                  "123456",
                  "12",
                  "3",
                  "105",
                  "1023",
                  "12.3s",
                  "14:05:33.123"};
        f.rows.push_back(r);
    }
    f.stations = "stations:  01 online  02 OFFLINE (tried every 80 rounds)  03 online  04 online";
    f.port = "port: open";
    f.logTitle = "-- log --";
    for (int i = 0; i < 30; ++i) {
        f.log.push_back("14:05:33 [32] DRAXO> DoRead() error receiving data, retry 4 'oven-zone-" +
                        std::to_string(i) + "'  (x12)");
    }
    return f;
}

// For each size, renderLive must give at most rows - 1 lines, each narrower than the columns, with
// the GATE header as the third line.
TEST(LiveTable, FitsTheTerminalWithoutWrappingOrScrolling) {
    struct Size {
        std::size_t columns, rows, gates;
    } sizes[] = {{80, 24, 9}, {80, 24, 20}, {60, 15, 9}, {132, 43, 9}, {40, 10, 3}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.columns) + "x" + std::to_string(s.rows) + ", " +
                     std::to_string(s.gates) + " gates");
        const auto lines = renderLive(frameOf(s.gates), s.columns, s.rows);
        EXPECT_LE(lines.size(), s.rows - 1);
        for (const std::string& l : lines) {
            EXPECT_LT(displayWidth(l), s.columns) << l;
        }
        EXPECT_EQ(lines[2].substr(0, 4), "GATE");
    }
    // At 80 x 24 every one of nine gates is shown, with its status, and some log.
    const auto lines = renderLive(frameOf(9), 80, 24);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(lines[3 + i].substr(0, 4), "01M" + std::to_string(i));
        EXPECT_TRUE(contains(lines[3 + i], i % 2 ? "reply to" : "ok")) << lines[3 + i];
    }
    // The newest of the 30 log lines is the bottom line.
    EXPECT_TRUE(contains(lines.back(), "oven-zone-29")) << lines.back();
    // When the gates do not fit, the table says so.
    const auto many = renderLive(frameOf(30), 80, 24);
    bool said = false;
    for (const std::string& l : many) {
        said = said || contains(l, "more gates");
    }
    EXPECT_TRUE(said);
}

// Of samples 1..100 with ms = i, the ten multiples of 10 fail with result 2 (no answer), 25 and 75
// fail with result 1 (bad answer), and 88 are good. Percentile 50 is 50 ms and 99 is 99 ms; the
// NotRead row changes neither these nor lastRead.
TEST(GateStats, CountsByStatusAndPercentiles) {
    GateStats st;
    EXPECT_FALSE(st.percentile(50));
    for (int i = 1; i <= 100; ++i) {
        Sample s;
        s.status = i % 10 == 0   ? Sample::Status::Failed
                   : i % 25 == 0 ? Sample::Status::Failed
                                 : Sample::Status::Ok;
        s.result = i % 10 == 0 ? 2 : (i % 25 == 0 ? 1 : 0);
        s.ms = i;
        st.add(s);
    }
    const auto lastRead = st.lastRead;
    Sample skipped;
    skipped.status = Sample::Status::NotRead;
    skipped.when = std::chrono::system_clock::now();
    st.add(skipped);
    EXPECT_EQ(st.lastRead, lastRead); // a row not read is no read
    EXPECT_EQ(st.noAnswer, 10u);
    EXPECT_EQ(st.badAnswer, 2u); // 25 and 75
    EXPECT_EQ(st.good, 88u);
    EXPECT_EQ(st.notRead, 1u);
    EXPECT_EQ(*st.percentile(50), 50.0); // rows not read take no time
    EXPECT_EQ(*st.percentile(99), 99.0);
}
