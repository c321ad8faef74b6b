// Time stamps and the small text chores every program of ours shares:
// UTC and local stamps, CSV fields, trimming.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace draxo::host {

// UTC with milliseconds, "2026-05-04T14:05:33.123Z"; times before 1970
// count down to the millisecond below, as they do forward.
std::string utcStamp(std::chrono::system_clock::time_point t);

// UTC in whole seconds, "2026-05-04T14:05:33Z".
std::string utcSeconds(std::chrono::system_clock::time_point t);

// Local time of day with milliseconds, "14:05:33.123".
std::string clockText(std::chrono::system_clock::time_point t);

// One CSV field as RFC 4180 quotes it: a field with a comma, a quote, a
// line break or blanks at either end goes in quotes, a quote doubled. A
// line break becomes a blank, so that every row stays one line.
std::string csvField(std::string_view text);

// The text without the blanks at either end.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

} // namespace draxo::host
