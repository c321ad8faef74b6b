#include "payload.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace draxo::serve {

std::string isoUtc(WallTime t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long frac = static_cast<long>(ms % 1000);
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

namespace {

// The float's shortest text in plain decimal notation ("25", "0.1").
std::string shortest(float v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return "0";
    }
    return std::string(buf, p);
}

} // namespace

std::string valueText(float value, bool timeValued) {
    if (!std::isfinite(value)) {
        return "";
    }
    if (timeValued && value >= 0 && value < 1000000.0f) {
        long n = std::lround(value);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", n / 10000, n / 100 % 100, n % 100);
        return buf;
    }
    std::string s = shortest(value);
    if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    return s;
}

nlohmann::json valueJson(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return std::strtod(shortest(value).c_str(), nullptr);
}

std::string Topics::gate(std::string_view line, std::string_view g) const {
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
    std::snprintf(buf, sizeof buf, "%02u", station);
    return lineStatus(line) + "/" + buf;
}
std::string Topics::gateway(std::string_view clientId) const {
    return prefix + "/gateway/" + std::string(clientId);
}
std::string Topics::setFilter(std::string_view line) const {
    return prefix + "/" + std::string(line) + "/+/set";
}

std::string gatePayload(std::optional<float> value, bool timeValued, std::string_view cause,
                        WallTime when) {
    nlohmann::ordered_json j;
    j["value"] = value ? valueJson(*value) : nlohmann::json(nullptr);
    j["text"] = value ? valueText(*value, timeValued) : "";
    j["ts"] = isoUtc(when);
    j["quality"] = value ? "good" : "bad";
    j["cause"] = value ? nlohmann::json(nullptr) : nlohmann::json(std::string(cause));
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
    j["cause"] = cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(cause));
    j["ts"] = isoUtc(when);
    if (!id.is_null()) {
        j["id"] = id;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace draxo::serve
