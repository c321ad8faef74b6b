/*
 * Builds the Home Assistant MQTT discovery messages, one per configured gate, each as a config
 * topic and a compact JSON payload. A gate's payload names its state topic and ties its
 * availability to both the gateway's own topic and the quality of the gate's latest value.
 * Writable gates get a command topic and number limits, while read-only non-time gates get a
 * measurement state class. Nothing is built when discovery is off in the configuration.
 */
#include "discovery.h"

#include <cmath>
#include <cstdio>

namespace draxo::serve {

namespace {

// Node and object ids take letters, digits, _ and - only.
std::string idOf(std::string_view s) {
    std::string out;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

std::string stationText(unsigned station) {
    char buf[8];
    // Pads to at least two digits, so station 7 gives "07" in device ids and names.
    std::snprintf(buf, sizeof buf, "%02u", station);
    return buf;
}

bool whole(double v) {
    // True for values such as 1.0 or -3.0 and false for 0.5; it decides whether a written value is
    // cast to an integer in the command template.
    return std::floor(v) == v;
}

} // namespace

std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const Topics& topics) {
    std::vector<DiscoveryMessage> out;
    if (!config.homeAssistant.discovery) {
        return out;
    }
    // The same node id prefixes the unique_id, the device identifiers and the topic, so each
    // client id gets its own set of entities.
    const std::string node = "draxo_" + idOf(config.broker.clientId);
    const std::string availability = topics.gateway(config.broker.clientId);
    for (const auto& line : config.lines) {
        for (const auto& g : line.gates) {
            const std::string state = topics.gate(line.name, g.name);
            const std::string object = idOf(line.name) + "_" + idOf(g.name);
            nlohmann::ordered_json j;
            j["name"] = g.name;
            j["unique_id"] = node + "_" + object;
            j["state_topic"] = state;
            // A time as seconds: what a graph can plot.
            j["value_template"] =
                g.timeValued ? "{{ value_json.seconds }}" : "{{ value_json.value }}";
            // With availability_mode "all", the entity is available only while the gateway topic
            // says "online" and the gate's last payload has quality "good".
            j["availability"] = nlohmann::ordered_json::array(
                {{{"topic", availability},
                  {"payload_available", "online"},
                  {"payload_not_available", "offline"}},
                 {{"topic", state},
                  {"value_template",
                   "{{ 'online' if value_json.quality == 'good' else 'offline' }}"}}});
            j["availability_mode"] = "all";
            std::string unit = g.unit;
            std::string deviceClass = g.deviceClass;
            // Time gates default to unit "s" and device class "duration"; configured values still
            // win.
            if (g.timeValued) {
                unit = unit.empty() ? "s" : unit;
                deviceClass = deviceClass.empty() ? "duration" : deviceClass;
            }
            if (!unit.empty()) {
                j["unit_of_measurement"] = unit;
            }
            if (!deviceClass.empty()) {
                j["device_class"] = deviceClass;
            }
            if (g.writable) {
                const double step = g.step.value_or(1);
                j["command_topic"] = topics.set(line.name, g.name);
                // A time gate's command is sent as {"seconds": N}, the form parseSetPayload takes
                // for times. A gate with a whole step gets an integer, and any other gate gets the
                // value as typed.
                j["command_template"] = g.timeValued  ? "{\"seconds\": {{ value | int }}}"
                                        : whole(step) ? "{{ value | int }}"
                                                      : "{{ value }}";
                // Time gates default to 0..359999 seconds, the most that hh:mm:ss can hold. Other
                // gates default to -999999..999999.
                j["min"] = g.min.value_or(g.timeValued ? 0 : -999999);
                j["max"] = g.max.value_or(g.timeValued ? 359999 : 999999);
                j["step"] = step;
                j["mode"] = "box";
            } else if (!g.timeValued) {
                j["state_class"] = "measurement";
            }
            // The identifier joins node, line and station, so all gates of one station on one line
            // share a device.
            j["device"] = {{"identifiers", nlohmann::json::array({node + "_" + idOf(line.name) +
                                                                  "_" + stationText(g.station)})},
                           {"name", line.name + " station " + stationText(g.station)}};
            // Writable gates go under "number" and read-only gates under "sensor". With the
            // replace handler, invalid UTF-8 in a name is substituted during dump rather than
            // throwing.
            out.push_back({config.homeAssistant.prefix + "/" + (g.writable ? "number" : "sensor") +
                               "/" + node + "/" + object + "/config",
                           j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
        }
    }
    return out;
}

} // namespace draxo::serve
