/*
 * Builds the gateway's topic names under one prefix, the JSON payloads for gate readings and write
 * results, the log lines for writes, and MQTT topic-filter matching. Each float goes through
 * shortest(), which gives the float's shortest fixed-notation text. valueText adds a clock form
 * and a trailing ".0" to it, and valueJson parses it back as a double, so the JSON number shows
 * the same digits as the text. gatePayload and resultPayload put these together with isoUtc
 * timestamps and oneLine causes. writeLogText uses printable and logLine to keep request text on
 * one readable line. topicMatches and filtersOverlap both split topics on '/' through levels().
 */
#include "payload.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "text_time.h"

namespace draxo::serve {

std::string isoUtc(WallTime t) {
    return host::utcStamp(t);
}

namespace {

// The float's shortest text in plain decimal notation ("25", "0.1").
std::string shortest(float v) {
    // to_chars with chars_format::fixed and no precision writes the fewest digits that read back
    // as the same float, in plain decimals: 0.1f gives "0.1", not "0.100000001", and 25.0f gives
    // "25". A conversion error gives "0".
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return "0";
    }
    return std::string(buf, p);
}

} // namespace

std::string valueText(float value, bool timeValued) {
    // NaN and infinities have no text; gatePayload and resultPayload then carry "" beside a null
    // value.
    if (!std::isfinite(value)) {
        return "";
    }
    // A time is held as the number hhmmss. Only values in [0, 1000000) take the clock form, after
    // rounding; any other value of a time gate falls through to the decimal text.
    if (timeValued && value >= 0 && value < 1000000.0f) {
        long n = std::lround(value);
        char buf[32];
        // For 13005.0, n is 13005, and 13005/10000 = 1, 13005/100%100 = 30 and 13005%100 = 5, so
        // the text is "01:30:05".
        std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", n / 10000, n / 100 % 100, n % 100);
        return buf;
    }
    std::string s = shortest(value);
    // shortest() gives "25" for a whole number; the ".0" marks it as a decimal ("25.0"). "-3.5"
    // already has its point and is kept as it is.
    if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    return s;
}

nlohmann::json valueJson(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    // Parsing the shortest text, not widening the float, gives 0.1 for 0.1f rather than
    // 0.10000000149011612, so the JSON shows the digits that were set.
    return std::strtod(shortest(value).c_str(), nullptr);
}

namespace {

// Keeps at most `max` bytes. Printable ASCII is copied, and every other byte, the backslash
// included, becomes \xNN, so a backslash in the output always starts an escape. "..." marks text
// that was cut.
std::string printable(std::string_view s, std::size_t max) {
    std::string out;
    for (unsigned char c : s.substr(0, max)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (s.size() > max) {
        out += "...";
    }
    return out;
}

} // namespace

std::string writeLogText(std::string_view gateTopic, std::string_view requested,
                         const nlohmann::json& id, std::string_view correlation,
                         bool hasCorrelation, std::string_view outcome, std::string_view cause) {
    std::string s = "write " + std::string(gateTopic) + ": \"" + printable(requested, 64) + "\"";
    // An id in the request names the requester before any correlation data. It is dumped with
    // ASCII escaping and the replace handler, so an id holding invalid UTF-8 still gives text
    // rather than an exception.
    if (!id.is_null()) {
        s += " (id " +
             printable(id.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace), 64) + ")";
    } else if (hasCorrelation) {
        s += " (correlation " + printable(correlation, 64) + ")";
    }
    s += " " + std::string(outcome);
    if (!cause.empty()) {
        // The cause keeps all its lines here, joined by logLine, while the payloads carry only its
        // first line.
        s += ": " + logLine(cause);
    }
    return s;
}

nlohmann::json timeSeconds(float hhmmss) {
    // Null for NaN, infinities, negatives and values of seven or more digits: the same range that
    // valueText gives the clock form.
    if (!std::isfinite(hhmmss) || hhmmss < 0 || hhmmss >= 1000000.0f) {
        return nullptr;
    }
    const long n = std::lround(hhmmss);
    // 01:30:00 is held as 13000: 1*3600 + 30*60 + 0 = 5400.
    return n / 10000 * 3600 + n / 100 % 100 * 60 + n % 100;
}

std::string Topics::gate(std::string_view line, std::string_view g) const {
    // A gate's topic is prefix/line/gate; set and result add a level to it.
    return prefix + "/" + std::string(line) + "/" + std::string(g);
}
std::string Topics::set(std::string_view line, std::string_view g) const {
    return gate(line, g) + "/set";
}
std::string Topics::result(std::string_view line, std::string_view g) const {
    return gate(line, g) + "/result";
}
std::string Topics::lineStatus(std::string_view line) const {
    return prefix + "/" + std::string(line) + "/status";
}
std::string Topics::stationStatus(std::string_view line, unsigned station) const {
    char buf[8];
    // The station number is padded to two digits: station 3 gives prefix/line/status/03.
    std::snprintf(buf, sizeof buf, "%02u", station);
    return lineStatus(line) + "/" + buf;
}
std::string Topics::gateway(std::string_view clientId) const {
    return prefix + "/gateway/" + std::string(clientId);
}
std::string Topics::setFilter(std::string_view line) const {
    // The "+" takes any one gate name under the line, so one subscription covers all of the line's
    // set topics.
    return prefix + "/" + std::string(line) + "/+/set";
}

std::string oneLine(std::string_view cause) {
    // Cuts at the first CR or LF, then drops trailing spaces and tabs: "no answer  \r\ndetail"
    // gives "no answer".
    cause = cause.substr(0, cause.find_first_of("\r\n"));
    while (!cause.empty() && (cause.back() == ' ' || cause.back() == '\t')) {
        cause.remove_suffix(1);
    }
    return std::string(cause);
}

std::string logLine(std::string_view text) {
    std::string out;
    // CRs are dropped and each LF becomes "; ", so CRLF and LF line ends give the same text.
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            out += "; ";
        } else {
            out += c;
        }
    }
    // Trailing separators left by final newlines are removed: "a\r\nb\n" gives "a; b; ", which
    // becomes "a; b".
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "; ") == 0) {
        out.resize(out.size() - 2);
    }
    return out;
}

namespace {

std::vector<std::string_view> levels(std::string_view t) {
    // Splits on every '/' and keeps empty levels: "a//b" gives "a", "", "b", and "" gives one
    // empty level.
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = t.find('/');
        out.push_back(t.substr(0, slash));
        if (slash == std::string_view::npos) {
            return out;
        }
        t.remove_prefix(slash + 1);
    }
}

} // namespace

bool topicMatches(std::string_view filter, std::string_view topic) {
    const auto f = levels(filter);
    const auto t = levels(topic);
    for (std::size_t i = 0; i < f.size(); ++i) {
        // "#" takes the rest, including no further level at all, so "a/#" matches both "a" and
        // "a/b/c".
        if (f[i] == "#") {
            // Not into the broker's own $ topics from a leading wildcard.
            return !(i == 0 && !topic.empty() && topic.front() == '$');
        }
        if (i >= t.size()) {
            return false;
        }
        if (f[i] == "+") {
            // As with "#", a "+" in the first level does not match a first level that starts with
            // '$'.
            if (i == 0 && !t[0].empty() && t[0].front() == '$') {
                return false;
            }
            continue;
        }
        if (f[i] != t[i]) {
            return false;
        }
    }
    // Without a "#", the level counts must agree: "a/+" matches "a/b" but not "a/b/c".
    return f.size() == t.size();
}

// Two filters share a topic when, level by level, each pair is equal or holds a "+", up to a "#"
// on either side, which covers the rest.
bool filtersOverlap(std::string_view a, std::string_view b) {
    const auto x = levels(a);
    const auto y = levels(b);
    for (std::size_t i = 0;; ++i) {
        if (i == x.size() || i == y.size()) {
            // When one filter runs out, they overlap only if both ran out together or the longer
            // one has "#" at that level: "a" overlaps "a/#" but not "a/b".
            return x.size() == y.size() || (i < x.size() && x[i] == "#") ||
                   (i < y.size() && y[i] == "#");
        }
        if (x[i] == "#" || y[i] == "#") {
            return true;
        }
        if (x[i] != "+" && y[i] != "+" && x[i] != y[i]) {
            return false;
        }
    }
}

std::string gatePayload(std::optional<float> value, bool timeValued, std::string_view cause,
                        WallTime when) {
    // ordered_json keeps the keys in the order they are set here, so readers see value, text, ts,
    // quality and cause in that order.
    nlohmann::ordered_json j;
    j["value"] = value ? valueJson(*value) : nlohmann::json(nullptr);
    j["text"] = value ? valueText(*value, timeValued) : "";
    j["ts"] = isoUtc(when);
    // Quality follows only whether there is a value; a bad reading's cause is its first line,
    // while a good reading's cause is null.
    j["quality"] = value ? "good" : "bad";
    j["cause"] = value ? nlohmann::json(nullptr) : nlohmann::json(oneLine(cause));
    if (timeValued) {
        j["seconds"] = value ? timeSeconds(*value) : nlohmann::json(nullptr);
    }
    // The replace handler turns invalid UTF-8 in a cause into replacement characters instead of
    // throwing from dump.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string resultPayload(std::string_view outcome, std::string_view requested,
                          std::optional<float> readBack, bool timeValued, std::string_view cause,
                          WallTime when, const nlohmann::json& id) {
    nlohmann::ordered_json j;
    j["outcome"] = outcome;
    j["requested"] = requested;
    j["value"] = readBack ? valueJson(*readBack) : nlohmann::json(nullptr);
    j["text"] = readBack ? valueText(*readBack, timeValued) : "";
    // Unlike gatePayload, the cause here is null whenever it is empty, whatever the outcome.
    j["cause"] = cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(oneLine(cause));
    j["ts"] = isoUtc(when);
    if (timeValued) {
        j["seconds"] = readBack ? timeSeconds(*readBack) : nlohmann::json(nullptr);
    }
    // A null id leaves the key out entirely, so requests without an id get no "id" field.
    if (!id.is_null()) {
        j["id"] = id;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace draxo::serve
