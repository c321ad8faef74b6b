// Station lists and a user's init file, checked before the driver sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "init_file.h"

namespace draxo::host {
namespace {

// Stations 0 to 15, single or as a-b ranges, come back sorted with duplicates removed;
// stationListText merges consecutive runs into ranges, so 0,3,4,5 shows as 0,3-5.
TEST(StationLists, ListsAndRanges) {
    struct Case {
        const char* text;
        std::vector<unsigned> stations;
        const char* shown;
    } cases[] = {
        {"1,2", {1, 2}, "1,2"},
        {"0-15", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "0-15"},
        {"0,3-5", {0, 3, 4, 5}, "0,3-5"},
        {" 5 , 1-2, 2", {1, 2, 5}, "1,2,5"},
        {"7-7", {7}, "7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseStationList(c.text), c.stations) << c.text;
        EXPECT_EQ(stationListText(c.stations), c.shown) << c.text;
    }
    // Refused: empty text or item, a station past 15, a leading minus, a reversed or open range,
    // two dashes, and two numbers parted only by a space.
    for (const char* bad : {"", "16", "1,,2", "-1", "a", "5-3", "0-16", "1-", "1-2-3", "1 2"}) {
        EXPECT_THROW(parseStationList(bad), InputError) << bad;
    }
}

TEST(InitFiles, GoodLinesPassCommentsAndBlankLinesAreDropped) {
    // Lines whose first non-blank character is # and lines of only blanks are dropped, \r\n
    // becomes \n and the last line gets a newline; text after the controller type and "ms" after
    // the IFG value are kept.
    const InitFile f = checkInitFile("# plant line 1\r\n"
                                     "IFG = 20\r\n"
                                     "\n"
                                     "   \t\n"
                                     "  # indented comment\n"
                                     "1 = P200\n"
                                     " 3=P200 main oven\n"
                                     "IFG=50 ms\n"
                                     "15 = P200",
                                     "plant.int");
    EXPECT_EQ(f.stations, (std::vector<unsigned>{1, 3, 15}));
    // With two IFG lines, the later one, 50, is the one reported.
    EXPECT_EQ(f.ifg, 50u);
    EXPECT_EQ(f.text, "IFG = 20\n1 = P200\n 3=P200 main oven\nIFG=50 ms\n15 = P200\n");
}

TEST(InitFiles, EveryBadLineWithItsNumber) {
    const std::string file = "IFG = 20\n"                    // 1
                             "1 = p200\n"                    // 2
                             "ifg = 5\n"                     // 3
                             "16 = P200\n"                   // 4
                             "; old comment\n"               // 5
                             "2 = P300\n"                    // 6
                             "IFG = 4000000000\n"            // 7
                             "IFG 20\n"                      // 8
                             "2 = P200\n"                    // 9
                             + std::string(300, 'x') + "\n"; // 10
    // Every bad line is reported in one InputError as file:line: reason. Controller type and IFG
    // must be upper case, stations stop at 15, ';' comments are refused, the IFG line needs '='
    // and a bounded value, and lines stop at 255 characters; the good first IFG line and the later
    // `2 = P200` must not be reported.
    try {
        checkInitFile(file, "plant.int");
        FAIL() << "accepted";
    } catch (const InputError& e) {
        const std::string m = e.what();
        for (const char* part :
             {"plant.int:2: write P200 in upper case", "plant.int:3: write IFG in upper case",
              "plant.int:4: station 16", "plant.int:5: not an init-file line",
              "plant.int:6: unknown controller type 'P300'", "plant.int:7: IFG 4000000000 ms",
              "plant.int:8: an IFG line reads", "plant.int:10: longer than 255"}) {
            EXPECT_NE(m.find(part), std::string::npos) << part << "\n" << m;
        }
        EXPECT_EQ(m.find("plant.int:1:"), std::string::npos) << m;
        EXPECT_EQ(m.find("plant.int:9:"), std::string::npos) << m;
    }
}

TEST(InitFiles, MadeForStations) {
    // The IFG line comes first and only when a gap is given; each station gets a P200 line.
    EXPECT_EQ(makeInitFile({1, 2}, 20u).text, "IFG = 20\n1 = P200\n2 = P200\n");
    EXPECT_EQ(makeInitFile({3}, std::nullopt).text, "3 = P200\n");
    // What we make passes our own check.
    const InitFile f = checkInitFile(makeInitFile({0, 15}, 60000u).text, "made");
    EXPECT_EQ(f.stations, (std::vector<unsigned>{0, 15}));
}

} // namespace
} // namespace draxo::host
