// The gateway's topics and the JSON it publishes on them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace draxo::serve {

using WallTime = std::chrono::system_clock::time_point;

// ISO 8601 in UTC with milliseconds: "2026-12-12T14:03:05.123Z".
std::string isoUtc(WallTime t);

// The value as people read it: "25.0", "-3.5", "150.0"; times (the driver
// holds them as the number hhmmss) as "01:30:00".
std::string valueText(float value, bool timeValued);
// The value as a JSON number, written as the float's shortest text.
nlohmann::json valueJson(float value);

// The log line of one write request: "write plant/oven/sp: 150 (id "r17")
// verified" or "... refused: <cause>". The requester is named by the id in
// its request or its correlation data, shown printable and cut short.
std::string writeLogText(std::string_view gateTopic, std::string_view requested,
                         const nlohmann::json& id, std::string_view correlation,
                         bool hasCorrelation, std::string_view outcome, std::string_view cause);

// A time as the driver holds it (the number hhmmss) in seconds: 01:30:00
// is 5400; null for what is no time.
nlohmann::json timeSeconds(float hhmmss);

struct Topics {
    std::string prefix;

    std::string gate(std::string_view line, std::string_view gate) const;
    std::string set(std::string_view line, std::string_view gate) const;
    std::string result(std::string_view line, std::string_view gate) const;
    std::string lineStatus(std::string_view line) const;
    std::string stationStatus(std::string_view line, unsigned station) const;
    // "online" / "offline", with a last will.
    std::string gateway(std::string_view clientId) const;
    // What the gateway subscribes to for the writes of one line.
    std::string setFilter(std::string_view line) const;
};

// A cause as the topics carry it: its first line, trimmed. Further lines
// hold what only the log may say.
std::string oneLine(std::string_view cause);
// The whole of it on one log line: lines joined with "; ".
std::string logLine(std::string_view text);

// MQTT topic filters: whether `topic` is one of the topics `filter`
// matches ("+" one level, "#" the rest), and whether two filters match a
// topic in common.
bool topicMatches(std::string_view filter, std::string_view topic);
bool filtersOverlap(std::string_view a, std::string_view b);

// {"value": 25.0, "text": "25.0", "ts": "...", "quality": "good", "cause": null};
// a bad reading has no value: {"value": null, "text": "", ..., "quality": "bad",
// "cause": "no answer"}. A time gate also has "seconds": 5400 (or null).
std::string gatePayload(std::optional<float> value, bool timeValued, std::string_view cause,
                        WallTime when);

// The answer to a write: {"outcome": "verified"|"refused"|"failed",
// "requested": "150", "value": 150.0, "text": "150.0", "cause": null,
// "ts": "...", "id": ...}; value and text are what the controller holds
// after the write (null and "" when that is not known); id only when the
// request carried one.
std::string resultPayload(std::string_view outcome, std::string_view requested,
                          std::optional<float> readBack, bool timeValued, std::string_view cause,
                          WallTime when, const nlohmann::json& id);

} // namespace draxo::serve
