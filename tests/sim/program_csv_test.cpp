// The programs in the backup's CSV format: a dump loads back to the same
// dump, and a file with one bad row stores nothing.
#include "control.h"
#include "program_csv.h"
#include "sim_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace rexsim;

namespace {

// Serializes the model's whole program through writeProgramCsv into one string, so that two models
// can be compared by plain text equality.
std::string dump(const Model& m) {
    std::ostringstream out;
    writeProgramCsv(m, out);
    return out.str();
}

// Wraps the text in a stream for loadProgramCsv; the returned ProgramLoad gives ok, the stored row
// count and the error text that the tests check.
ProgramLoad load(Model& m, const std::string& text) {
    std::istringstream in(text);
    return loadProgramCsv(m, in);
}

// Reads a value back through the control command "get ADDR TEXT" rather than the CSV, so stored
// values are checked in the control's formatting, e.g. "00.05.00" for a time and "0150.0" for S1.
std::string get(Model& m, int addr, const std::string& text) {
    return handleCommand(m, nullptr, "get " + std::to_string(addr) + " " + text);
}

// The exact first line of every dump; rfind(kHeader, 0) == 0 below is a starts-with check, and the
// refused cases build on it.
const std::string kHeader = std::string(kProgramCsvHeader) + "\n";

TEST(ProgramCsv, DumpLoadsBackToTheSameDump) {
    // The model that is dumped has stations 1 and 2 present; b below is built with seed 2 instead
    // of 1, so an equal dump after loading rests on the loaded rows, not on identical
    // construction.
    Model a(test::stations12(), true, 1);
    for (const char* cmd :
         {"set 1 PN03SN07TM 00.05.00", "set 1 PN16TN16TF 99.59.59", "set 2 PO02P1 50",
          "set 1 S1 100.5", "set 2 AN16A3 0.1", "set 1 PN00SN00LE -199.9", "set 2 TR 01.02.03"}) {
        // ASSERT stops at the first refused set, since every row check below assumes all seven
        // values were stored.
        ASSERT_EQ(handleCommand(a, nullptr, cmd), "OK") << cmd;
    }
    const std::string first = dump(a);

    // Rows as the driver would hold the values after reading them.
    for (const char* row :
         {"1,TM,PN03SN07,500,00:05:00,ok,\n", "1,TF,PN16TN16,995959,99:59:59,ok,\n",
          "2,P1,PO02,50,,ok,\n", "1,S1,,100.5,,ok,\n", "2,A3,AN16,0.1,,ok,\n",
          "1,LE,PN00SN00,-199.9,,ok,\n", "1,LE,PN00SN16,800,,ok,\n", "2,TR,,10203,01:02:03,ok,\n",
          "1,XM,,0,,ok,\n"}) {
        // A time is held twice: as the hhmmss number without leading zeros (00.05.00 gives 500)
        // and in the time column (00:05:00); other values leave the time column empty. The rows
        // PN00SN16 LE at 800 and XM at 0 were not set above, so the dump also covers values the
        // model held from the start.
        EXPECT_NE(first.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(first.rfind(kHeader, 0), 0u);
    EXPECT_EQ(first.find("M1"), std::string::npos) << "read-only values are not part of it";

    // Every grouped identifier over all selector values, each once.
    std::map<std::string, int> perIdentifier;
    // Each row is keyed by "station,identifier": the search for the comma starts at index 2, past
    // the station's comma, which holds because only one-digit stations exist here, e.g.
    // "1,RR,PN00,..." gives "1,RR".
    std::istringstream rows(first);
    std::string line;
    // Skips the header so it is not counted as an identifier.
    std::getline(rows, line);
    while (std::getline(rows, line)) {
        ++perIdentifier[line.substr(0, line.find(',', 2))];
    }
    // Selectors take 17 values (00..16), so an identifier with one selector has 17 rows and one
    // with two selectors has 17 * 17 = 289; S1 has no selector and exactly one row.
    EXPECT_EQ(perIdentifier["1,RR"], 17);
    EXPECT_EQ(perIdentifier["2,TM"], 17 * 17);
    EXPECT_EQ(perIdentifier["1,SO"], 17 * 17);
    EXPECT_EQ(perIdentifier["2,OL"], 17);
    EXPECT_EQ(perIdentifier["1,A1"], 17);
    EXPECT_EQ(perIdentifier["1,S1"], 1);

    Model b(test::stations12(), true, 2);
    ProgramLoad r = load(b, first);
    ASSERT_TRUE(r.ok) << r.error;
    // Every line but the header is a row, so the count is the number of newlines minus one.
    EXPECT_EQ(r.rows, static_cast<std::size_t>(std::count(first.begin(), first.end(), '\n') - 1));
    // Byte-for-byte equality of the second dump with the first is the round trip.
    EXPECT_EQ(dump(b), first);
    EXPECT_EQ(get(b, 1, "PN03SN07TM"), "00.05.00");
}

TEST(ProgramCsv, LoadTakesWhatABackupMayHold) {
    Model m(test::stations12(), true, 1);
    // Comment lines, CRLF endings, a blank line, a zero-padded station, blanks around fields and a
    // quoted cause holding a comma are all accepted; rows marked failed are not stored and not
    // validated, as the ZZ row with junk fields shows.
    ProgramLoad r = load(m, "# partial backup, stopped by the user\r\n"
                            "station,identifier,selectors,value,time,result,cause\r\n"
                            "\r\n"
                            "01,TM,PN01SN02,130,,ok,\r\n" // the time from the value alone
                            "  2 , S1 , , 150 , , ok , \r\n"
                            "1,TO,PN01TN01,,,failed,\"no answer, 4 attempts\"\r\n"
                            "1,ZZ,junk,x,y,failed,BCC error\r\n"
                            "# the end\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    // Only the two ok rows count; the comments, the blank line and the failed rows do not.
    EXPECT_EQ(r.rows, 2u);
    EXPECT_EQ(get(m, 1, "PN01SN02TM"), "00.01.30");
    EXPECT_EQ(get(m, 2, "S1"), "0150.0");
    // The failed TO row stored nothing, so the value is still zero.
    EXPECT_EQ(get(m, 1, "PN01TN01TO"), "00.00.00");

    // Columns in another order are columns all the same.
    r = load(m, "value,station,identifier,selectors,time,result,cause\n300,1,A1,AN05,,ok,\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(get(m, 1, "AN05A1"), "0300.0");
}

TEST(ProgramCsv, ABadFileIsRefusedWholeAndNamesItsLine) {
    const std::string good = "1,S1,,150,,ok,\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", "line 1: no header (want station,identifier,selectors,value,time,result,cause)"},
        {"# only a comment\n", "line 1: no header (want " + std::string(kProgramCsvHeader) + ")"},
        {"station,identifier,selectors,value,time,result\n" + good,
         "line 1: header must be " + std::string(kProgramCsvHeader)},
        {kHeader + good + "1,S1,,150,,ok\n", "line 3: too few columns"},
        {kHeader + good + "1,S1,,150,,ok,,\n", "line 3: too many columns"},
        {kHeader + "1,S1,,150,,ok,\"open\n", "line 2: unclosed quote"},
        {kHeader + good + "5,S1,,150,,ok,\n", "line 3: no station 5 here"},
        {kHeader + good + "16,S1,,150,,ok,\n", "line 3: no station 16 here"},
        {kHeader + good + "x1,S1,,150,,ok,\n", "line 3: station 'x1': want an address 0..15"},
        {kHeader + good + "1,ZZ,,1,,ok,\n",
         "line 3: identifier 'ZZ' with selectors '': not an identifier of these controllers, or "
         "not its selectors"},
        {kHeader + good + "1,TM,PN01,60,,ok,\n",
         "line 3: identifier 'TM' with selectors 'PN01': not an identifier of these "
         "controllers, or not its selectors"},
        {kHeader + good + "1,TM,PN01SN17,60,,ok,\n",
         "line 3: identifier 'TM' with selectors 'PN01SN17': not an identifier of these "
         "controllers, or not its selectors"},
        {kHeader + good + "1,S1,,abc,,ok,\n", "line 3: value 'abc': not a number"},
        {kHeader + good + "1,S1,,,,ok,\n", "line 3: value '': not a number"},
        {kHeader + good + "1,S1,,99999,,ok,\n",
         "line 3: value 99999 out of range for S1 (-199.9..1372)"},
        {kHeader + good + "1,XM,,3,,ok,\n", "line 3: value 3 out of range for XM (0..2)"},
        {kHeader + good + "1,TM,PN01SN01,160,,ok,\n",
         "line 3: value '160': want a time as the number hhmmss"},
        {kHeader + good + "1,TM,PN01SN01,100,00:01:01,ok,\n",
         "line 3: value 100 and time 00:01:01 differ"},
        {kHeader + good + "1,TM,PN01SN01,100,0:01:00,ok,\n",
         "line 3: time '0:01:00': want hh:mm:ss"},
        {kHeader + good + "1,S1,,150,00:01:00,ok,\n",
         "line 3: time '00:01:00' given for S1, which is not a time"},
        {kHeader + good + "1,S1,,150,,OK,\n", "line 3: result 'OK': want ok or failed"},
        {kHeader + good + "# again\n01,S1,,160,,ok,\n", "line 4: 01 S1 again (first on line 2)"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        // A fresh model for each case, so one case's partial result cannot leak into the next.
        Model m(test::stations12(), true, 1);
        const std::string before = dump(m);
        ProgramLoad r = load(m, text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, want);
        // Every file except the empty and header-only ones holds a valid row before the bad one;
        // an unchanged dump proves the whole file is refused, not just the bad row.
        EXPECT_EQ(dump(m), before) << "a refused file stores nothing";
    }
}

class ControlFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory name holds the process id and a blank, so the control commands are tested
        // on paths that contain spaces; TearDown removes it with everything in it.
        dir = std::filesystem::temp_directory_path() /
              ("rexsim-csv-" + std::to_string(::getpid()) + " x");
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string run(const std::string& cmd) { return handleCommand(model, nullptr, cmd); }
    std::filesystem::path dir;
    Model model{test::stations12(), true, 1};
};

TEST_F(ControlFiles, DumpAndLoadThroughTheControlCommands) {
    const std::string path = (dir / "program.csv").string(); // blanks in the path
    ASSERT_EQ(run("set 2 PN04SN05LE 123"), "OK");
    // The dump and the load of the same file both report the same number after OK.
    EXPECT_EQ(run("dump-csv " + path), "OK 5710");
    ASSERT_EQ(run("set 2 PN04SN05LE 0"), "OK");
    // A double blank after the command and a trailing blank are tolerated while the blank inside
    // the path is kept.
    EXPECT_EQ(run("load-csv  " + path + " "), "OK 5710");
    EXPECT_EQ(run("get 2 PN04SN05LE"), "0123.0");
    // After a dump and a load, only program.csv is in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left behind";

    // 1e9 is accepted as a number and then refused by the S1 range check.
    std::ofstream(dir / "bad.csv") << kHeader << "1,S1,,1e9,,ok,\n";
    EXPECT_EQ(run("load-csv " + (dir / "bad.csv").string()),
              "ERR line 2: value 1e9 out of range for S1 (-199.9..1372)");
    // The system's error text follows the path.
    EXPECT_EQ(run("load-csv " + (dir / "none.csv").string()),
              "ERR cannot read " + (dir / "none.csv").string() + ": No such file or directory");
    // The parent directory does not exist; only the prefix is checked, since the rest is the
    // system's error text.
    EXPECT_EQ(run("dump-csv " + (dir / "no" / "such.csv").string()).rfind("ERR cannot write ", 0),
              0u);
    // A command without its path answers with the full usage line.
    EXPECT_EQ(run("dump-csv"), "ERR usage: get ADDR TEXT | set ADDR TEXT VALUE | dump | stats | "
                               "dump-csv PATH | load-csv PATH");
}

} // namespace
