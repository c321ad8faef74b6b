/*
 * Checks the [sparkplug] section and stores the result in config.sparkplug, reporting every
 * problem into `errors` rather than stopping at the first. It checks the section's shape and build
 * support, flags unknown keys, and reads the ids, the json flag and the bdSeq state file. It then
 * walks config.lines, so the lines must already be read, to check that every station's device id
 * and every per-station gate name is unique.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "sparkplug_config.h"
#include "sparkplug_config_reader.h"

namespace draxo::serve {

namespace fs = std::filesystem;

// The station is zero-padded to two digits: line "north", station 3 gives "north_03", and station
// 12 gives "north_12".
std::string sparkplugDeviceId(std::string_view line, unsigned station) {
    char ss[8];
    std::snprintf(ss, sizeof ss, "%02u", station);
    return std::string(line) + "_" + ss;
}

// A Sparkplug id becomes a single topic level, so "a/b", "a+" and "" are all refused.
bool sparkplugIdValid(std::string_view id) {
    return !id.empty() && id.find_first_of("/+#") == std::string_view::npos;
}

namespace {

// Source line of a node, used to place each error in the file.
int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

} // namespace

void readSparkplug(const toml::node& section, const std::string& file, const fs::path& baseDir,
                   Config& config, std::vector<ConfigError>& errors) {
    auto error = [&](int line, const std::string& key, const std::string& message) {
        errors.push_back({file, line, "sparkplug" + (key.empty() ? "" : "." + key), message});
    };
    const toml::table* t = section.as_table();
    if (t == nullptr) {
        error(lineOf(section), "", "must be a table: [sparkplug]");
        return;
    }
#ifndef DRAXO_WITH_SPARKPLUG
    // The section is refused after the table check, so its keys are never examined in such a
    // build.
    error(lineOf(section), "",
          "this draxo was built without Sparkplug B: it needs libprotobuf-dev and "
          "protobuf-compiler (scripts/install-deps.sh)");
    return;
#endif
    static constexpr std::string_view known[] = {"group_id", "edge_node_id", "primary_host_id",
                                                 "json", "state_file"};
    for (auto&& [k, v] : *t) {
        if (std::find(std::begin(known), std::end(known), k.str()) == std::end(known)) {
            error(static_cast<int>(k.source().begin.line), std::string(k.str()),
                  "unknown key (known here: group_id, edge_node_id, primary_host_id, json, "
                  "state_file)");
        }
    }
    SparkplugConfig s;
    // A missing optional id leaves `out` empty. A non-string leaves it untouched. An invalid id is
    // still stored, so later checks and the state file name still see it.
    auto id = [&](std::string_view key, bool required, std::string& out) {
        const toml::node* n = t->get(key);
        if (n == nullptr) {
            if (required) {
                error(lineOf(*t), std::string(key), "missing");
            }
            return;
        }
        if (!n->is_string()) {
            error(lineOf(*n), std::string(key), "must be a text in quotes");
            return;
        }
        out = *n->value<std::string>();
        if (!sparkplugIdValid(out)) {
            error(lineOf(*n), std::string(key),
                  "'" + out + "': a Sparkplug id is a topic level: not empty, without / + #");
        }
    };
    id("group_id", true, s.groupId);
    id("edge_node_id", true, s.edgeNodeId);
    id("primary_host_id", false, s.primaryHostId);
    // If groupId is "STATE", it was read from the node, so t->get("group_id") is not null here.
    if (s.groupId == "STATE") {
        // spBv1.0/STATE/... belongs to the primary hosts.
        error(lineOf(*t->get("group_id")), "group_id",
              "'STATE' is taken by the primary host's topic spBv1.0/STATE/<id>");
    }
    if (const toml::node* n = t->get("json")) {
        if (!n->is_boolean()) {
            error(lineOf(*n), "json", "must be true or false");
        } else {
            s.json = *n->value<bool>();
        }
    }
    if (const toml::node* n = t->get("state_file")) {
        if (!n->is_string() || n->value<std::string>()->empty()) {
            error(lineOf(*n), "state_file", "must be a file name in quotes");
        } else {
            fs::path p(*n->value<std::string>());
            // A relative name with a non-empty baseDir is resolved beside the configuration. An
            // absolute name is kept as given.
            if (p.is_relative() && !baseDir.empty()) {
                p = baseDir / p;
            }
            s.stateFile = p.string();
        }
    } else if (!s.groupId.empty() && !s.edgeNodeId.empty()) {
        // systemd gives the service a writable folder of its own
        // (StateDirectory=); otherwise beside the configuration.
        const char* dir = std::getenv("STATE_DIRECTORY");
        // Example: group "plant", node "gw1" and STATE_DIRECTORY=/var/lib/x give
        // /var/lib/x/plant-gw1.bdseq. With no default name when either id is missing, stateFile
        // stays empty.
        fs::path base = dir != nullptr && *dir != '\0' ? fs::path(dir) : baseDir;
        s.stateFile = (base / (s.groupId + "-" + s.edgeNodeId + ".bdseq")).string();
    }

    // Devices and metrics: each id once.
    std::map<std::string, std::string> devices; // id -> where it comes from
    for (std::size_t li = 0; li < config.lines.size(); ++li) {
        const LineConfig& l = config.lines[li];
        // Lines are numbered from 1 in messages: index 0 is reported as "line[1]".
        const std::string where = "line[" + std::to_string(li + 1) + "]";
        for (unsigned st : l.stations) {
            const std::string dev = sparkplugDeviceId(l.name, st);
            if (!sparkplugIdValid(dev)) {
                errors.push_back({file, l.sourceLine, where + ".name",
                                  "'" + dev + "' cannot be a Sparkplug device id (/ + #)"});
            }
            // The first line to claim an id keeps it, so a later duplicate names that earlier
            // line.
            auto [it, fresh] = devices.emplace(dev, where);
            if (!fresh) {
                errors.push_back(
                    {file, l.sourceLine, where + ".name",
                     "Sparkplug device id '" + dev + "' is also the device of " + it->second});
            }
            // Metric names only need to be unique within one station's device, so the same gate
            // name on two stations is accepted.
            std::set<std::string> metrics;
            for (const GateConfig& g : l.gates) {
                if (g.station != st) {
                    continue;
                }
                if (!metrics.insert(g.name).second) {
                    errors.push_back({file, g.sourceLine, where + ".gate.name",
                                      "'" + g.name + "' names two metrics of device " + dev});
                }
            }
        }
    }
    // The section is stored even when errors were recorded.
    config.sparkplug = std::move(s);
}

} // namespace draxo::serve
