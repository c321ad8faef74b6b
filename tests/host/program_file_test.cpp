// Program files (the rows of a backup) and the time exchanges take on a
// line: what backup, restore, diff, scan --detect and poll count on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "init_file.h"
#include "line_time.h"
#include "program_file.h"

namespace draxo::host {
namespace {

std::string refusal(const std::string& text) {
    std::istringstream in(text);
    try {
        readProgramFile(in, "f.csv");
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

LineSettings line(unsigned baud, unsigned dataBits, const char* parity, unsigned stopBits) {
    LineSettings l;
    l.baud = baud;
    l.dataBits = dataBits;
    l.parity = parity;
    l.stopBits = stopBits;
    l.timeoutMs = 100;
    return l;
}

TEST(LineTime, CharactersOfEachExchange) {
    // Reads: the request and the EOT after the reply; the reply with the
    // echo of selectors and identifier, six characters of value or eight
    // of a time. Writes: the request with value and BCC; the ACK.
    struct Case {
        const char* gate;
        unsigned readSent, readReceived, writeSent;
    } cases[] = {
        {"01M1", 7, 11, 14},  // EOT 01 M1 ENQ + EOT; STX M1 0025.0 ETX BCC
        {"01TR", 7, 13, 16},  // a time: hh.mm.ss
        {"01RR", 11, 15, 18}, // PN
        {"01LE", 15, 19, 22}, // PN, SN
        {"01TM", 15, 21, 24}, // PN, SN and a time: the longest request there is
        {"01TF", 15, 21, 24}, // PN, TN
        {"01P1", 11, 15, 18}, // PO
        {"01A3", 11, 15, 18}, // AN
        {"0125", 0, 0, 0},    // a segment gate never reaches the line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gate);
        const GateAddress g = parseGateAddress(c.gate);
        EXPECT_EQ(readExchange(g).sent, c.readSent);
        EXPECT_EQ(readExchange(g).received, c.readReceived);
        EXPECT_EQ(writeExchange(g).sent, c.writeSent);
        EXPECT_EQ(writeExchange(g).received, c.writeSent == 0 ? 0u : 1u);
    }
}

TEST(LineTime, WireTimePausesAndTimeOuts) {
    EXPECT_EQ(bitsPerCharacter(line(9600, 8, "none", 1)), 10u);
    EXPECT_EQ(bitsPerCharacter(line(9600, 7, "even", 1)), 10u);
    EXPECT_EQ(bitsPerCharacter(line(9600, 8, "odd", 2)), 12u);
    EXPECT_EQ(frameText(line(9600, 7, "even", 2)), "7E2");
    EXPECT_EQ(frameText(line(9600, 8, "none", 1)), "8N1");

    const GateAddress m1 = parseGateAddress("01M1"), tm = parseGateAddress("01TM");
    const LineTiming t = lineTiming(line(9600, 8, "none", 1), 0);
    // 18 characters of 1.0417 ms, and the driver's 1 ms after the request
    // and after the EOT.
    EXPECT_NEAR(bestReadMs(m1, t), 18 * 10000.0 / 9600 + 2, 1e-9);
    EXPECT_NEAR(bestWriteMs(tm, t), 25 * 10000.0 / 9600 + 1, 1e-9);
    EXPECT_EQ(bestReadMs(parseGateAddress("0125"), t), 0);
    // Twelve bits a character at 4800 baud, and an ifg before the request.
    const LineTiming slow = lineTiming(line(4800, 8, "even", 2), 20);
    EXPECT_NEAR(bestReadMs(m1, slow), 20 + 18 * 12000.0 / 4800 + 2, 1e-9);
    // Nobody answers: four attempts of request, reply time-out and EOT,
    // then one more time-out of listening. The time-out goes in 10 ms
    // steps, as the driver applies it.
    LineSettings l = line(9600, 8, "none", 1);
    l.timeoutMs = 95;
    const LineTiming silent = lineTiming(l, 0);
    EXPECT_EQ(silent.timeoutMs, 100u);
    EXPECT_NEAR(silentReadMs(m1, silent), 4 * (7 * 10000.0 / 9600 + 2 + 100) + 100, 1e-9);
    EXPECT_THROW(lineTiming(line(0, 8, "none", 1), 0), InputError);
}

TEST(LineTime, Durations) {
    struct Case {
        double ms;
        const char* text;
    } cases[] = {
        {0, "0 ms"},     {850.4, "850 ms"},      {999.6, "1 s"},          {1499, "1 s"},
        {59499, "59 s"}, {189000, "3 min 09 s"}, {3600000, "1 h 00 min"}, {3725000, "1 h 02 min"},
        {-5, "0 ms"}};
    for (const Case& c : cases) {
        EXPECT_EQ(durationText(c.ms), c.text) << c.ms;
    }
}

TEST(ProgramItems, SelectorsAsTheDriverSendsThem) {
    const ProgramItem tm = programItem(1, "TM", "PN03SN07");
    EXPECT_EQ(tm.gate.text, "01TM");
    EXPECT_EQ(selectorText(tm), "PN03SN07");
    EXPECT_EQ(requestText(tm), "PN03SN07TM");
    EXPECT_EQ(requestText(programItem(2, "tf", "PN16TN00")), "PN16TN00TF");
    EXPECT_EQ(requestText(programItem(0, "A1", "AN16")), "AN16A1");
    EXPECT_EQ(requestText(programItem(15, "S1", "")), "S1");

    struct Bad {
        const char* id;
        const char* selectors;
        const char* says;
    } bad[] = {
        {"TM", "PN03", "want PNnnSNnn"},     // a selector missing
        {"TM", "SN07PN03", "want PNnnSNnn"}, // the driver's order
        {"TM", "PN03SN17", "00 to 16"},      // beyond the segment gates
        {"TM", "PN3SN07", "want PNnnSNnn"},  {"RR", "PN01SN01", "want PNnn"}, // one too many
        {"S1", "PN01", "it takes none"},     {"25", "", "segment code"},
        {"@@", "", "not an identifier"},     {"ZZ", "", "not an identifier"},
        {"T", "", "two characters"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::string(b.id) + " " + b.selectors);
        try {
            programItem(1, b.id, b.selectors);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
}

TEST(ProgramFiles, RowsCommentsAndTheirRoundTrip) {
    const std::string text = "# draxo backup; port pts/3\n"
                             "# plan: PN 1-16\n"
                             "station,identifier,selectors,value,time,result,cause\n"
                             "1,TM,PN01SN02,100000,10:00:00,ok,\n"
                             "1,LE,PN01SN02,-25.5,,ok,\n"
                             "# a remark between rows\n"
                             "2,RR,PN16,,,failed,\"junk, then silence\"\r\n"
                             "2,S1,,150,,ok,\n"
                             "2,TO,PN01TN03,530,,ok,\n"
                             "\n"
                             "# complete: 5 values\n";
    std::istringstream in(text);
    const ProgramFile f = readProgramFile(in, "f.csv");
    EXPECT_EQ(f.head, (std::vector<std::string>{"draxo backup; port pts/3", "plan: PN 1-16"}));
    EXPECT_EQ(f.tail, std::vector<std::string>{"complete: 5 values"});
    ASSERT_EQ(f.rows.size(), 5u);
    EXPECT_EQ(f.rows[0].value, 100000.0f);
    EXPECT_EQ(f.rows[1].value, -25.5f);
    EXPECT_FALSE(f.rows[2].ok);
    EXPECT_EQ(f.rows[2].cause, "junk, then silence");
    EXPECT_EQ(f.rows[2].line, 7u);
    // Written back, each row is the line a backup writes: shortest fixed
    // numbers, the time beside a time, a cause quoted when it must be.
    const std::vector<std::string> written = {"1,TM,PN01SN02,100000,10:00:00,ok,",
                                              "1,LE,PN01SN02,-25.5,,ok,",
                                              "2,RR,PN16,,,failed,\"junk, then silence\"",
                                              "2,S1,,150,,ok,", "2,TO,PN01TN03,530,00:05:30,ok,"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(formatRow(f.rows[i]), written[i]);
    }
}

TEST(ProgramFiles, EveryBadRowIsNamedWithItsLine) {
    const std::string header = "station,identifier,selectors,value,time,result,cause\n";
    struct Case {
        const char* rows;
        const char* says;
    } cases[] = {
        {"16,S1,,1,,ok,\n", "f.csv:2: station '16'"},
        {"x,S1,,1,,ok,\n", "station 'x'"},
        {"1,S1,,1,,ok\n", "6 fields"},
        {"1,S1,,1,,ok,,\n", "8 fields"},
        {"1,S1,,abc,,ok,\n", "value 'abc': not a number"},
        {"1,S1,,,,ok,\n", "value '': not a number"},
        {"1,S1,,nan,,ok,\n", "not a number"},
        {"1,S1,,1e39,,ok,\n", "not a number"}, // no float holds it
        {"1,S1,,1,,maybe,\n", "result 'maybe'"},
        {"1,TM,PN01SN01,100,00:02:00,ok,\n", "differ"},
        {"1,TM,PN01SN01,1.5,,ok,\n", "whole number hhmmss"},
        {"1,S1,,1,00:00:01,ok,\n", "no times"},
        {"1,TM,PN01,100,,ok,\n", "want PNnnSNnn"},
        {"1,S1,,1,,ok,\"open\n", "quote"},
        {"1,S1,,1,,ok,\n01,S1,,2,,ok,\n", "f.csv:3: station 1 S1 again (first on line 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        const std::string why = refusal(header + c.rows);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // All bad lines at once, good ones between them.
    const std::string many = refusal(header + "1,S1,,1,,ok,\n1,XX,,1,,ok,\n1,PB,,1,,ok,\n"
                                              "1,LE,PN01SN01,x,,ok,\n");
    EXPECT_NE(many.find("f.csv: 2 bad lines"), std::string::npos) << many;
    EXPECT_NE(many.find("f.csv:3:"), std::string::npos) << many;
    EXPECT_NE(many.find("f.csv:5:"), std::string::npos) << many;
    // No header: nothing means anything.
    EXPECT_NE(refusal("1,S1,,1,,ok,\n").find("f.csv:1: the header must be"), std::string::npos);
    EXPECT_NE(refusal("# only a comment\n").find("no header"), std::string::npos);
}

TEST(NumberLists, SelectorRanges) {
    EXPECT_EQ(parseNumberList("1-16", 16)->size(), 16u);
    EXPECT_EQ(*parseNumberList("0, 3-5,3", 16), (std::vector<unsigned>{0, 3, 4, 5}));
    for (const char* bad : {"", "17", "1-17", "5-3", "1,,2", "a", "-1"}) {
        EXPECT_FALSE(parseNumberList(bad, 16)) << bad;
    }
    EXPECT_EQ(stationListText({1, 2, 3, 4, 7, 9, 10}), "1-4,7,9,10");
}

} // namespace
} // namespace draxo::host
