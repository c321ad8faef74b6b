/*
 * Checks the text helpers against fixed cases. csvField quotes a field only when it holds a comma,
 * a quote, a line break or a blank at either end; it doubles inner quotes and turns line breaks
 * into spaces. trim strips only the characters it is given, which are spaces and tabs by default.
 * The UTC stamps round times before the epoch down.
 */
#include "text_time.h"

#include <gtest/gtest.h>

namespace draxo::host {
namespace {

TEST(TextTime, CsvFieldsAreQuotedWhereRfc4180WantsIt) {
    struct Case {
        std::string_view given;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two lines\""}, // one row stays one line
        {"carriage\rreturn", "\"carriage return\""},
        {" padded ", "\" padded \""}, // blanks a reader would trim
        {"\tled", "\"\tled\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csvField(c.given), c.want) << c.given;
    }
}

TEST(TextTime, TrimTakesTheBlanksItIsGiven) {
    EXPECT_EQ(trim("  a b\t"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\r\nx\n"), "\r\nx\n");
    EXPECT_EQ(trim("\r\n x\n", " \t\r\n"), "x");
}

TEST(TextTime, UtcStampsCountMillisecondsDownBefore1970) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    const system_clock::time_point t{milliseconds(1781272985007)};
    EXPECT_EQ(utcStamp(t), "2026-06-12T14:03:05.007Z");
    EXPECT_EQ(utcSeconds(t), "2026-06-12T14:03:05Z");
    // One millisecond before the epoch must come out as the last millisecond of the previous
    // second, not be cut toward zero.
    EXPECT_EQ(utcStamp(system_clock::time_point{milliseconds(-1)}), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(clockText(t).substr(5), ":05.007");
}

} // namespace
} // namespace draxo::host
