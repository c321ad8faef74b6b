/*
 * Formats system_clock time points as a UTC stamp with milliseconds, a UTC stamp in whole seconds,
 * or a local time of day; all three go through split, which yields calendar fields plus a
 * millisecond part that is never negative. It also quotes CSV fields and trims blanks, and
 * csvField relies on trim to detect blanks at either end.
 */
#include "text_time.h"

#include <cstdio>
#include <ctime>

namespace draxo::host {

namespace {

// The calendar fields of t, in UTC or local time, and its milliseconds.
struct Split {
    std::tm tm{};
    int ms = 0;
};

Split split(std::chrono::system_clock::time_point t, bool local) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = ms / 1000;
    auto frac = ms % 1000;
    // Integer division rounds toward zero, so 1 ms before the epoch gives secs 0 and frac -1;
    // borrowing a second gives secs -1 and frac 999, which is 23:59:59.999 of the day before.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    const auto tt = static_cast<std::time_t>(secs);
    Split s;
    s.ms = static_cast<int>(frac);
#if defined(_WIN32)
    local ? localtime_s(&s.tm, &tt) : gmtime_s(&s.tm, &tt);
#else
    local ? localtime_r(&tt, &s.tm) : gmtime_r(&tt, &s.tm);
#endif
    return s;
}

} // namespace

std::string utcStamp(std::chrono::system_clock::time_point t) {
    const Split s = split(t, false);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", s.tm.tm_year + 1900,
                  s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.ms);
    return buf;
}

std::string utcSeconds(std::chrono::system_clock::time_point t) {
    const Split s = split(t, false);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", s.tm.tm_year + 1900,
                  s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    return buf;
}

std::string clockText(std::chrono::system_clock::time_point t) {
    const Split s = split(t, true);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec,
                  s.ms);
    return buf;
}

std::string csvField(std::string_view text) {
    // Comparing the trimmed view with the text catches a leading or trailing space or tab. Text
    // without those blanks and without separators, quotes or line breaks is returned unquoted.
    if (text.find_first_of(",\"\n\r") == std::string_view::npos && trim(text) == text) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            // Each quote is written twice, so a"b becomes "a""b".
            out += '"';
        }
        out += c == '\n' || c == '\r' ? ' ' : c;
    }
    return out + "\"";
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) {
        return {};
    }
    // With the default blanks, "  ab c\t" gives "ab c": the view starts at the first non-blank and
    // ends at the last one.
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

} // namespace draxo::host
