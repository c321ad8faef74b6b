/*
 * Checks that an enabled Trace prefixes each line with the time of day to the millisecond, that a
 * disabled one writes nothing, and that clockText truncates milliseconds.
 */
#include "record.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>

using namespace rexsim;

namespace {

// Writes two lines through a Trace on a temporary file, rewinds it and returns at most 256 bytes
// read back.
std::string traced(bool on) {
    std::FILE* f = std::tmpfile();
    Trace t(on, f);
    t.line(">", "EOT 01 M1 ENQ");
    t.line("<", "STX M1 0025.0 ETX bcc=66 ok");
    std::string out(256, '\0');
    std::rewind(f);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    return out;
}

TEST(Trace, EachLineStartsWithTheTimeOfDayInMilliseconds) {
    EXPECT_TRUE(std::regex_match(traced(true),
                                 std::regex("\\d\\d:[0-5]\\d:[0-5]\\d\\.\\d{3} > EOT 01 M1 ENQ\n"
                                            "\\d\\d:[0-5]\\d:[0-5]\\d\\.\\d{3} < STX M1 0025.0 "
                                            "ETX bcc=66 ok\n")))
        << traced(true);
    EXPECT_EQ(traced(false), "");
    // Milliseconds are cut, not rounded up into the next second.
    auto t = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(59999);
    // 59999 ms after the epoch must give 59.999 seconds, not a carry into the next minute;
    // substr(5) drops the hh:mm part.
    EXPECT_EQ(clockText(t).substr(5), ":59.999");
}

} // namespace
