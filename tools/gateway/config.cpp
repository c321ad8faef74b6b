/*
 * Reads the gateway's TOML configuration into a Config and collects every problem as a ConfigError
 * with file, line, key and message instead of stopping at the first. loadConfig reads the file and
 * passes its text to parseConfig, which checks the top-level keys, [homeassistant], [broker] and
 * each [[line]] with its [[line.gate]] entries through readBroker, readLine, readGate, readAddress
 * and readSelect. All report through one Checker, whose typed getters return nullopt and record an
 * error for a value of the wrong type or range, so the field keeps its default. Checks spanning
 * sections come after each is read: duplicate names, ports on one device, duplicate reads and
 * reply topics overlapping set topics.
 */
#include "config.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "errors.h"
#include "gate.h"
#include "payload.h"
#include "port_diagnosis.h"
#include "port_name.h"
#include "sparkplug/sparkplug_config_reader.h" // Sparkplug B hook
#include "system_view.h"
#include "tls_check.h"
#include "writability.h"

namespace draxo::serve {

namespace fs = std::filesystem;

namespace {

// Line and gate names become topic levels; these are taken by the
// gateway's own topics.
constexpr std::string_view kReservedLineName = "gateway";
constexpr std::string_view kReservedGateName = "status";
// The longest password line taken from a password file.
constexpr std::size_t kMaxFirstLine = 4096;

// toml++ keeps each node's source position; every error reports its line through this.
int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// ASCII letters, digits, "_", "-" and "." only, so no "/", "+" or "#" can reach a topic level
// built from it; empty text is refused.
bool topicSafe(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

// A host name (letters, digits and hyphens in dot-separated labels) or an
// IPv4 or IPv6 address; not a URL, not host:port.
bool hostOrAddress(const std::string& h) {
    // Large enough for either address family: 16 bytes for IPv6, of which IPv4 uses 4.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
        return true;
    }
    std::string_view name(h);
    // One trailing dot of a fully qualified name is dropped before the checks; 253 is the longest
    // host name.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::string_view last;
    // Walks the dot-separated labels: each needs 1 to 63 letters, digits or hyphens, not starting
    // or ending with a hyphen, so "a..b" fails on its empty label.
    for (std::size_t start = 0; start <= name.size();) {
        auto dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-';
            })) {
            return false;
        }
        last = label;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // "10.0.0.300" is a mistyped address, not a name.
    return !std::all_of(last.begin(), last.end(),
                        [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; });
}

// The device a port name opens, with every link resolved.
std::string deviceOf(const std::string& port) {
    // A port the resolver refuses is compared as written.
    std::string path = port;
    try {
        // The system view is built once and kept for the life of the process.
        static const auto system = host::realSystem();
        path =
            host::devicePathOf(host::resolvePortName(port, host::kThisPlatform, *system).driverName,
                               host::kThisPlatform);
    } catch (const host::InputError&) {
        // Not a name the driver takes: it is told at the first open.
    }
    std::error_code ec;
    // canonical resolves links such as a by-id name but needs an existing path; otherwise the
    // lexically normalised form lets "/dev/./ttyUSB0" and "/dev/ttyUSB0" still compare equal.
    fs::path canonical = fs::canonical(path, ec);
    return ec ? fs::path(path).lexically_normal().string() : canonical.string();
}

// An MQTT subscription filter: "+" and "#" only as whole levels, "#" last.
bool validFilter(std::string_view f) {
    // 65535 bytes is MQTT's limit for a topic string.
    if (f.empty() || f.size() > 65535) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        auto slash = f.find('/', start);
        std::string_view level =
            f.substr(start, slash == std::string_view::npos ? f.npos : slash - start);
        // "a/+/b" and "a/#" pass, "a/b+" fails on its level "b+", and "#/a" fails on the next
        // check.
        if (level.size() > 1 && level.find_first_of("+#") != std::string_view::npos) {
            return false;
        }
        if (level == "#" && slash != std::string_view::npos) {
            return false;
        }
        if (slash == std::string_view::npos) {
            // A topic must contain no null character.
            return f.find('\0') == std::string_view::npos;
        }
        start = slash + 1;
    }
}

// Collects every error of the file with its place, and reads typed values.
class Checker {
  public:
    // baseDir is the folder relative file names resolve against; an empty one leaves them as
    // given.
    Checker(std::string file, fs::path baseDir)
        : file_(std::move(file)), base_(std::move(baseDir)) {}

    void error(int line, const std::string& key, const std::string& message) {
        errors_.push_back({file_, line, key, message});
    }
    // Moves the collected errors out; parseConfig takes them before the Sparkplug reader adds its
    // own.
    std::vector<ConfigError> take() { return std::move(errors_); }

    // Every key of the table must be one of `known`.
    void onlyKeys(const toml::table& t, const std::string& path,
                  std::initializer_list<std::string_view> known) {
        // Reports each unknown key at its own line with the keys allowed there, e.g. "hots" in
        // [broker] gives "broker.hots: unknown key (known here: host, port, ...)".
        for (auto&& [k, v] : t) {
            if (std::find(known.begin(), known.end(), k.str()) == known.end()) {
                std::string list;
                for (auto n : known) {
                    list += (list.empty() ? "" : ", ") + std::string(n);
                }
                error(static_cast<int>(k.source().begin.line), join(path, k.str()),
                      "unknown key (known here: " + list + ")");
            }
        }
    }

    // A missing required key has no place of its own, so it is reported at the line of its table.
    std::optional<std::string> text(const toml::table& t, const std::string& path,
                                    std::string_view key, bool required) {
        const toml::node* n = t.get(key);
        if (n == nullptr) {
            if (required) {
                error(lineOf(t), join(path, key), "missing");
            }
            return std::nullopt;
        }
        if (!n->is_string()) {
            error(lineOf(*n), join(path, key), "must be a text in quotes");
            return std::nullopt;
        }
        return n->value<std::string>();
    }

    std::optional<long long> integer(const toml::table& t, const std::string& path,
                                     std::string_view key, long long lo, long long hi,
                                     bool required = false) {
        const toml::node* n = t.get(key);
        if (n == nullptr) {
            if (required) {
                error(lineOf(t), join(path, key), "missing");
            }
            return std::nullopt;
        }
        if (!n->is_integer()) {
            error(lineOf(*n), join(path, key), "must be a whole number");
            return std::nullopt;
        }
        long long v = *n->value<long long>();
        // E.g. qos = 3 with range 0..2 gives "3 is out of range 0..2" and nullopt.
        if (v < lo || v > hi) {
            error(lineOf(*n), join(path, key),
                  std::to_string(v) + " is out of range " + std::to_string(lo) + ".." +
                      std::to_string(hi));
            return std::nullopt;
        }
        return v;
    }

    // A number of seconds or units; integers and floats alike.
    std::optional<double> number(const toml::table& t, const std::string& path,
                                 std::string_view key, double lo, double hi) {
        // Never required: an absent key is simply nullopt.
        const toml::node* n = t.get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (!n->is_number()) {
            error(lineOf(*n), join(path, key), "must be a number");
            return std::nullopt;
        }
        // Integer nodes convert too, so interval = 2 and interval = 2.0 read alike.
        double v = *n->value<double>();
        // TOML allows inf and nan, which no range here takes.
        if (!std::isfinite(v) || v < lo || v > hi) {
            std::ostringstream m;
            m << v << " is out of range " << lo << ".." << hi;
            error(lineOf(*n), join(path, key), m.str());
            return std::nullopt;
        }
        return v;
    }

    std::optional<bool> boolean(const toml::table& t, const std::string& path,
                                std::string_view key) {
        const toml::node* n = t.get(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (!n->is_boolean()) {
            error(lineOf(*n), join(path, key), "must be true or false");
            return std::nullopt;
        }
        return n->value<bool>();
    }

    // A file the gateway will read; relative to the configuration's folder.
    std::string readableFile(const toml::table& t, const std::string& path, std::string_view key,
                             std::string* firstLine = nullptr) {
        // Returns "" when the key is absent or its file cannot be read; callers treat "" as no
        // file.
        auto name = text(t, path, key, false);
        if (!name) {
            return {};
        }
        fs::path p(*name);
        if (p.is_relative() && !base_.empty()) {
            p = base_ / p;
        }
        std::ifstream f(p);
        std::error_code ec;
        // A directory is refused even where the stream opens on it.
        if (!f || fs::is_directory(p, ec)) {
            error(lineOf(*t.get(key)), join(path, key), "cannot read the file " + p.string());
            return {};
        }
        if (firstLine != nullptr) {
            // One line of a password's length at most: a device or a big
            // file named by mistake is not read without end.
            firstLine->clear();
            char ch = 0;
            // Stops at a newline, at end of file or one character past the limit: a first line of
            // exactly 4096 characters is taken, 4097 is too long.
            while (firstLine->size() <= kMaxFirstLine && f.get(ch) && ch != '\n') {
                *firstLine += ch;
            }
            if (firstLine->size() > kMaxFirstLine) {
                firstLine->clear();
                error(lineOf(*t.get(key)), join(path, key),
                      "the first line of the file " + p.string() + " is longer than " +
                          std::to_string(kMaxFirstLine) + " characters: no password");
                // The path still comes back, so the caller knows a file was named, while the
                // password stays empty.
                return p.string();
            }
            // A CRLF file ends its first line in '\r', which is no part of the password.
            if (!firstLine->empty() && firstLine->back() == '\r') {
                firstLine->pop_back();
            }
            if (firstLine->empty()) {
                error(lineOf(*t.get(key)), join(path, key),
                      "the file " + p.string() + " holds no password on its first line");
            }
        }
        return p.string();
    }

    // E.g. join("broker.tls", "ca_file") gives "broker.tls.ca_file"; top-level keys have an empty
    // path.
    static std::string join(const std::string& path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }

  private:
    std::string file_;
    fs::path base_;
    std::vector<ConfigError> errors_;
};

// A value of the wrong type or range leaves b's default; texts that fail a content check (host,
// client_id, response_topic_filter) are still stored after the error is recorded.
void readBroker(Checker& c, const toml::table& t, BrokerConfig& b) {
    const std::string path = "broker";
    c.onlyKeys(t, path,
               {"host", "port", "client_id", "username", "password_file", "qos", "keepalive",
                "protocol", "tls", "response_topic_filter"});
    if (auto v = c.text(t, path, "host", false)) {
        if (v->empty()) {
            c.error(lineOf(*t.get("host")), path + ".host", "must not be empty");
        } else if (!hostOrAddress(*v)) {
            c.error(lineOf(*t.get("host")), path + ".host",
                    "'" + *v +
                        "' is no host name or address: give the host alone, e.g. host = "
                        "\"broker.plant\" or \"10.0.0.5\", and its port as port = 1883");
        }
        b.host = *v;
    }
    if (auto v = c.integer(t, path, "port", 1, 65535)) {
        b.port = static_cast<unsigned>(*v);
    }
    if (auto v = c.text(t, path, "client_id", false)) {
        if (!topicSafe(*v) || v->size() > 64) {
            c.error(lineOf(*t.get("client_id")), path + ".client_id",
                    "'" + *v + "': 1 to 64 of the characters A-Z a-z 0-9 _ - .");
        }
        b.clientId = *v;
    } else if (t.get("client_id") == nullptr) {
        c.error(lineOf(t), path + ".client_id",
                "missing: every gateway on a broker needs a client id of its own, e.g. "
                "client_id = \"draxo-hall1\"");
    }
    if (auto v = c.text(t, path, "username", false)) {
        b.username = *v;
    }
    // The password is the first line of the file, read into b.password.
    b.passwordFile = c.readableFile(t, path, "password_file", &b.password);
    if (!b.passwordFile.empty() && b.username.empty()) {
        c.error(lineOf(*t.get("password_file")), path + ".password_file",
                "a password needs a username");
    }
    if (auto v = c.integer(t, path, "qos", 0, 2)) {
        b.qos = static_cast<int>(*v);
    }
    if (auto v = c.integer(t, path, "keepalive", 5, 3600)) {
        b.keepaliveS = static_cast<unsigned>(*v);
    }
    if (auto v = c.text(t, path, "protocol", false)) {
        if (*v == "5") {
            b.mqtt5 = true;
        } else if (*v == "3.1.1") {
            b.mqtt5 = false;
        } else {
            c.error(lineOf(*t.get("protocol")), path + ".protocol",
                    "'" + *v + "': use \"5\" or \"3.1.1\"");
        }
    }
    if (auto v = c.text(t, path, "response_topic_filter", false)) {
        if (!validFilter(*v)) {
            c.error(lineOf(*t.get("response_topic_filter")), path + ".response_topic_filter",
                    "'" + *v + "' is no MQTT topic filter, e.g. \"plant/reply/#\"");
        }
        b.responseTopicFilter = *v;
    }
    if (const toml::node* n = t.get("tls")) {
        const toml::table* tt = n->as_table();
        if (tt == nullptr) {
            c.error(lineOf(*n), path + ".tls", "must be a table: [broker.tls]");
            return;
        }
        const std::string tp = path + ".tls";
        c.onlyKeys(*tt, tp, {"ca_file", "cert_file", "key_file"});
        TlsConfig tls;
        // Without a CA file the broker's certificate is checked against
        // the system's trusted CAs.
        tls.caFile = c.readableFile(*tt, tp, "ca_file");
        tls.certFile = c.readableFile(*tt, tp, "cert_file");
        tls.keyFile = c.readableFile(*tt, tp, "key_file");
        // Exactly one of cert_file and key_file is an error; the files are checked together only
        // when both or neither are given.
        if ((tt->get("cert_file") == nullptr) != (tt->get("key_file") == nullptr)) {
            c.error(lineOf(*tt), tp, "a client certificate needs both cert_file and key_file");
        } else {
            // Each problem names the key at whose line it is reported.
            for (const auto& p : checkTlsFiles(tls)) {
                c.error(lineOf(*tt->get(p.key)), tp + "." + p.key, p.message);
            }
        }
        b.tls = tls;
    }
}

// "01M1" and its parts, read as every host of the driver reads a gate;
// refuses what cannot be a parameter gate.
bool readAddress(Checker& c, const toml::table& t, const std::string& path, GateConfig& g) {
    auto v = c.text(t, path, "address", true);
    if (!v) {
        return false;
    }
    const int line = lineOf(*t.get("address"));
    host::GateAddress a;
    try {
        a = host::parseGateAddress(*v);
    } catch (const host::InputError& e) {
        c.error(line, path + ".address", e.what());
        return false;
    }
    // Segment gates are selectors, set per gate through select, never read as gates of their own.
    if (a.kind == host::GateKind::Segment) {
        c.error(line, path + ".address",
                "'" + *v +
                    "' is a segment gate, a selector held by the driver: give it as "
                    "select = { PN = 1, ... } of the gates read under it");
        return false;
    }
    // needs is the bit set of the selectors this identifier is read under.
    g.address = a.text;
    g.station = a.station;
    g.identifier = a.identifier;
    g.timeValued = a.time;
    g.needs = a.needs;
    return true;
}

// The selectors a gate is requested under, as indexes into kSelectorNames
// (whose order is that of the selector bits).
std::vector<std::size_t> selectorsOf(unsigned needs) {
    // Bit i of needs stands for kSelectorNames[i]: needs = 5 (bits 0 and 2) gives {0, 2}.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kSelectorNames.size(); ++i) {
        if ((needs & (1u << i)) != 0) {
            out.push_back(i);
        }
    }
    return out;
}

// Joins the names with " and " for messages, e.g. "PN and SN".
std::string selectorList(const std::vector<std::size_t>& idx) {
    std::string s;
    for (std::size_t i : idx) {
        s += (s.empty() ? "" : " and ") + std::string(kSelectorNames[i]);
    }
    return s;
}

void readSelect(Checker& c, const toml::table& t, const std::string& path, GateConfig& g,
                bool addressOk) {
    const toml::node* n = t.get("select");
    // With a refused address nothing is known to be needed, so only select's own syntax is
    // checked.
    std::vector<std::size_t> need = addressOk ? selectorsOf(g.needs) : std::vector<size_t>{};
    const std::string key = path + ".select";
    if (n == nullptr) {
        if (!need.empty()) {
            std::string example;
            for (std::size_t i : need) {
                example += (example.empty() ? "" : ", ") + std::string(kSelectorNames[i]) + " = 1";
            }
            c.error(lineOf(t), key,
                    "missing: " + g.address + " is read under " + selectorList(need) +
                        ", e.g. select = { " + example + " }");
        }
        return;
    }
    const toml::table* st = n->as_table();
    if (st == nullptr) {
        c.error(lineOf(*n), key, "must be a table, e.g. select = { PN = 1, SN = 2 }");
        return;
    }
    // One slot per selector name, indexed like kSelectorNames.
    std::array<std::optional<unsigned>, 5> given{};
    std::array<bool, 5> named{}; // also those whose value was refused
    for (auto&& [k, v] : *st) {
        auto it = std::find(kSelectorNames.begin(), kSelectorNames.end(), k.str());
        const int line = static_cast<int>(k.source().begin.line);
        if (it == kSelectorNames.end()) {
            c.error(line, key + "." + std::string(k.str()), "no such selector (PN SN TN PO AN)");
            continue;
        }
        named[static_cast<std::size_t>(it - kSelectorNames.begin())] = true;
        // The same 0..16 range the write planner takes.
        if (!v.is_integer() || *v.value<long long>() < 0 || *v.value<long long>() > 16) {
            c.error(line, key + "." + std::string(k.str()), "must be a whole number 0..16");
            continue;
        }
        given[static_cast<std::size_t>(it - kSelectorNames.begin())] =
            static_cast<unsigned>(*v.value<long long>());
    }
    if (!addressOk) {
        return;
    }
    // Given but not needed is an error, needed but not named is missing, and given and needed is
    // kept: for an address needing PN and SN, select = { PN = 2 } reports SN missing.
    for (std::size_t i = 0; i < given.size(); ++i) {
        bool needed = std::find(need.begin(), need.end(), i) != need.end();
        if (given[i] && !needed) {
            c.error(lineOf(*n), key + "." + kSelectorNames[i],
                    need.empty() ? g.address + " is read under no selector"
                                 : g.address + " is read under " + selectorList(need) + " only");
        } else if (!named[i] && needed) {
            c.error(lineOf(*n), key,
                    "missing " + std::string(kSelectorNames[i]) + ": " + g.address +
                        " is read under " + selectorList(need));
        } else if (given[i]) {
            // Appended in selector order whatever the TOML order, so readLine's duplicate key does
            // not depend on how select was written.
            g.select.push_back({i, *given[i]});
        }
    }
}

// lineInterval is the line's interval, taken when the gate gives none of its own.
void readGate(Checker& c, const toml::table& t, const std::string& path, const LineConfig& line,
              double lineInterval, GateConfig& g) {
    c.onlyKeys(t, path,
               {"name", "address", "select", "interval", "publish", "deadband", "writable",
                "max_age", "unit", "device_class", "min", "max", "step"});
    g.sourceLine = lineOf(t);
    if (auto v = c.text(t, path, "name", true)) {
        if (!topicSafe(*v)) {
            c.error(lineOf(*t.get("name")), path + ".name",
                    "'" + *v + "': a topic level of the characters A-Z a-z 0-9 _ - .");
        } else if (*v == kReservedGateName) {
            c.error(lineOf(*t.get("name")), path + ".name",
                    "'status' is the line's own status topic");
        }
        g.name = *v;
    }
    bool addressOk = readAddress(c, t, path, g);
    readSelect(c, t, path, g, addressOk);
    // Checked only against an explicit stations list; without one, readLine takes the stations
    // from the gates.
    if (addressOk && !line.stations.empty() &&
        std::find(line.stations.begin(), line.stations.end(), g.station) == line.stations.end()) {
        c.error(lineOf(*t.get("address")), path + ".address",
                g.address + ": station " + std::to_string(g.station) +
                    " is not in the line's stations");
    }
    // 0 is accepted as an interval.
    g.intervalS = c.number(t, path, "interval", 0, 86400).value_or(lineInterval);
    if (auto v = c.text(t, path, "publish", false)) {
        if (*v == "on-change") {
            g.onChange = true;
        } else if (*v != "every-read") {
            c.error(lineOf(*t.get("publish")), path + ".publish",
                    "'" + *v + "': use \"every-read\" or \"on-change\"");
        }
    }
    // Read after publish, since a deadband is only allowed with on-change.
    if (auto v = c.number(t, path, "deadband", 0, 1e9)) {
        g.deadband = *v;
        if (!g.onChange) {
            c.error(lineOf(*t.get("deadband")), path + ".deadband",
                    "a deadband needs publish = \"on-change\"");
        }
    }
    // Compared against the interval settled above: interval 5 with max_age 2 is refused.
    if (auto v = c.number(t, path, "max_age", 0.1, 86400)) {
        g.maxAgeS = *v;
        if (*v < g.intervalS) {
            c.error(lineOf(*t.get("max_age")), path + ".max_age",
                    "a value is not published more often than it is read: max_age must be at "
                    "least the gate's interval");
        }
    }
    // unit and device_class share the rule and are stored even when refused.
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"unit", &g.unit},
                              {"device_class", &g.deviceClass}}) {
        if (auto v = c.text(t, path, key, false)) {
            if (v->empty() || v->size() > 32 ||
                v->find_first_of("\"{}\\\n\r") != std::string::npos) {
                c.error(lineOf(*t.get(key)), path + "." + std::string(key),
                        "'" + *v + "': 1 to 32 characters, no quotes or braces");
            }
            *field = *v;
        }
    }
    g.min = c.number(t, path, "min", -1e9, 1e9);
    g.max = c.number(t, path, "max", -1e9, 1e9);
    g.step = c.number(t, path, "step", 1e-6, 1e9);
    // Equal bounds are refused too; either bound alone is accepted.
    if (g.min && g.max && *g.min >= *g.max) {
        c.error(lineOf(*t.get("max")), path + ".max", "must be above min");
    }
    g.writable = c.boolean(t, path, "writable").value_or(false);
    // identifier is empty when the address was refused, which skips this check.
    if (g.writable && !g.identifier.empty() && !host::identifierWritable(g.identifier)) {
        const std::string_view what = host::readOnlyReason(g.identifier);
        c.error(lineOf(*t.get("writable")), path + ".writable",
                g.identifier + " is read-only" +
                    (what.empty() ? std::string() : " (" + std::string(what) + ")") +
                    ": the controller refuses every write to it");
    }
}

void readLine(Checker& c, const toml::table& t, const std::string& path, LineConfig& l) {
    c.onlyKeys(t, path,
               {"name", "port", "baud", "data_bits", "parity", "stop_bits", "timeout_ms", "ifg_ms",
                "stations", "skip_after", "retry_after", "interval", "gate"});
    l.sourceLine = lineOf(t);
    if (auto v = c.text(t, path, "name", true)) {
        if (!topicSafe(*v)) {
            c.error(lineOf(*t.get("name")), path + ".name",
                    "'" + *v + "': a topic level of the characters A-Z a-z 0-9 _ - .");
        } else if (*v == kReservedLineName) {
            c.error(lineOf(*t.get("name")), path + ".name",
                    "'gateway' is the topic of the gateways' own status");
        }
        l.name = *v;
    }
    if (auto v = c.text(t, path, "port", true)) {
        // Names are resolved to what the driver takes at every open, so
        // that a /dev/serial/by-id link finds its adapter after a re-plug.
        if (v->empty()) {
            c.error(lineOf(*t.get("port")), path + ".port",
                    "must not be empty: ttyUSB0, /dev/ttyS1, /dev/serial/by-id/...");
        }
        l.port = *v;
    }
    // baud is taken in 1..65535.
    if (auto v = c.integer(t, path, "baud", 1, 65535)) {
        l.baud = static_cast<unsigned>(*v);
    }
    if (auto v = c.integer(t, path, "data_bits", 7, 8)) {
        l.dataBits = static_cast<unsigned>(*v);
    }
    if (auto v = c.text(t, path, "parity", false)) {
        static const std::set<std::string> ok = {"none", "odd", "even", "mark", "space"};
        if (ok.count(*v) == 0) {
            c.error(lineOf(*t.get("parity")), path + ".parity",
                    "'" + *v + "': use none, odd, even, mark or space");
        }
        l.parity = *v;
    }
    if (auto v = c.integer(t, path, "stop_bits", 1, 2)) {
        l.stopBits = static_cast<unsigned>(*v);
    }
    if (auto v = c.integer(t, path, "timeout_ms", 10, 60000)) {
        l.timeoutMs = static_cast<unsigned>(*v);
    }
    if (auto v = c.integer(t, path, "ifg_ms", 0, 60000)) {
        l.ifgMs = static_cast<unsigned>(*v);
    }
    // Entries outside 0..15 or listed twice are reported each at its own line and left out.
    if (const toml::node* n = t.get("stations")) {
        const toml::array* a = n->as_array();
        if (a == nullptr || a->empty()) {
            c.error(lineOf(*n), path + ".stations", "must be a list of addresses, e.g. [1, 2]");
        } else {
            for (const auto& e : *a) {
                if (!e.is_integer() || *e.value<long long>() < 0 || *e.value<long long>() > 15) {
                    c.error(lineOf(e), path + ".stations", "addresses are whole numbers 0..15");
                    continue;
                }
                unsigned s = static_cast<unsigned>(*e.value<long long>());
                if (std::find(l.stations.begin(), l.stations.end(), s) != l.stations.end()) {
                    c.error(lineOf(e), path + ".stations",
                            "station " + std::to_string(s) + " is listed twice");
                    continue;
                }
                l.stations.push_back(s);
            }
        }
    }
    if (auto v = c.integer(t, path, "skip_after", 1, 1000)) {
        l.skipAfter = static_cast<unsigned>(*v);
    }
    if (auto v = c.number(t, path, "retry_after", 0.1, 86400)) {
        l.retryAfterS = *v;
    }
    // Read before the gates, which take it as their default; 1 s when absent.
    double interval = c.number(t, path, "interval", 0, 86400).value_or(1.0);

    const toml::node* gn = t.get("gate");
    const toml::array* gates = gn != nullptr ? gn->as_array() : nullptr;
    // An absent or empty gate key means no gates; anything else not an array of tables is the
    // wrong form.
    if (gn == nullptr || (gates != nullptr && gates->empty())) {
        c.error(lineOf(t), path + ".gate", "a line needs at least one [[line.gate]]");
        return;
    }
    if (gates == nullptr || !gates->is_array_of_tables()) {
        c.error(lineOf(*gn), path + ".gate", "must be [[line.gate]] sections");
        return;
    }
    std::set<std::string> names;
    std::set<std::string> reads; // address and selectors
    for (std::size_t i = 0; i < gates->size(); ++i) {
        // as_table cannot be null here, because the array was checked to hold only tables.
        const toml::table& gt = *(*gates)[i].as_table();
        const std::string gpath = path + ".gate[" + std::to_string(i + 1) + "]";
        GateConfig g;
        readGate(c, gt, gpath, l, interval, g);
        // Empty names are skipped; a missing name was reported by readGate.
        if (!g.name.empty() && !names.insert(g.name).second) {
            c.error(lineOf(*gt.get("name")), gpath + ".name",
                    "'" + g.name + "' names another gate of the line");
        }
        // The key joins address and selectors, e.g. "01TM PN2 SN3", so one address under other
        // selector values is a separate read.
        if (!g.address.empty()) {
            std::string key = g.address;
            for (const auto& s : g.select) {
                key += std::string(" ") + kSelectorNames[s.index] + std::to_string(s.value);
            }
            if (!reads.insert(key).second) {
                c.error(lineOf(*gt.get("address")), gpath + ".address",
                        g.address + " with these selectors is already another gate of the line");
            }
        }
        l.gates.push_back(std::move(g));
    }
    // Without a stations key they are the gates' stations, sorted and each once: gates on 3, 1 and
    // 3 give {1, 3}.
    if (l.stations.empty()) {
        for (const auto& g : l.gates) {
            if (!g.address.empty() &&
                std::find(l.stations.begin(), l.stations.end(), g.station) == l.stations.end()) {
                l.stations.push_back(g.station);
            }
        }
        std::sort(l.stations.begin(), l.stations.end());
    }
}

} // namespace

std::string ConfigError::text() const {
    std::string s = file;
    if (line > 0) {
        s += ":" + std::to_string(line);
    }
    s += ": ";
    if (!key.empty()) {
        s += key + ": ";
    }
    return s + message;
}

// baseDir resolves the relative file names of password and TLS files.
LoadResult parseConfig(std::string_view text, const std::string& fileName,
                       const fs::path& baseDir) {
    LoadResult r;
    r.config.file = fileName;
    Checker c(fileName, baseDir);
    toml::table root;
    try {
        // A syntax error ends parsing: only that error comes back, with a config that holds just
        // the file name.
        root = toml::parse(text, fileName);
    } catch (const toml::parse_error& e) {
        c.error(static_cast<int>(e.source().begin.line), "", std::string(e.description()));
        r.errors = c.take();
        return r;
    }
    Config& cfg = r.config;
    c.onlyKeys(root, "",
               {"prefix", "status_interval", "broker", "line", "homeassistant", "sparkplug"});
    if (const toml::node* n = root.get("homeassistant")) {
        if (const toml::table* ht = n->as_table()) {
            c.onlyKeys(*ht, "homeassistant", {"discovery", "prefix"});
            cfg.homeAssistant.discovery =
                c.boolean(*ht, "homeassistant", "discovery").value_or(false);
            if (auto v = c.text(*ht, "homeassistant", "prefix", false)) {
                // Besides being a valid filter, the prefix takes no wildcard and no leading or
                // trailing slash.
                if (!validFilter(*v) || v->find_first_of("+#") != std::string::npos ||
                    v->front() == '/' || v->back() == '/') {
                    c.error(lineOf(*ht->get("prefix")), "homeassistant.prefix",
                            "'" + *v + "': topic levels without + or #, e.g. \"homeassistant\"");
                }
                cfg.homeAssistant.prefix = *v;
            }
        } else {
            c.error(lineOf(*n), "homeassistant", "must be a table: [homeassistant]");
        }
    }
    if (auto v = c.text(root, "", "prefix", true)) {
        // "plant/hall1" passes; "/plant", "plant/", "plant//x", "$SYS" and "a/+" do not.
        bool ok = !v->empty() && v->front() != '/' && v->back() != '/' && v->front() != '$' &&
                  v->find_first_of("+#") == std::string::npos && v->find("//") == std::string::npos;
        if (!ok) {
            c.error(lineOf(*root.get("prefix")), "prefix",
                    "'" + *v +
                        "': topic levels without + or #, not starting with $ or /, "
                        "e.g. \"plant/hall1\"");
        }
        cfg.prefix = *v;
    }
    if (auto v = c.number(root, "", "status_interval", 1, 3600)) {
        cfg.statusIntervalS = *v;
    }
    if (const toml::node* n = root.get("broker")) {
        if (const toml::table* bt = n->as_table()) {
            readBroker(c, *bt, cfg.broker);
        } else {
            c.error(lineOf(*n), "broker", "must be a table: [broker]");
        }
    } else {
        c.error(1, "broker", "missing: a [broker] section with at least client_id");
    }
    const toml::node* ln = root.get("line");
    const toml::array* lines = ln != nullptr ? ln->as_array() : nullptr;
    if (ln == nullptr || (lines != nullptr && lines->empty())) {
        c.error(1, "line", "missing: at least one [[line]] section");
    } else if (lines == nullptr || !lines->is_array_of_tables()) {
        c.error(lineOf(*ln), "line", "must be [[line]] sections");
    } else {
        std::set<std::string> names;
        // Maps each device to the port as first written, so a clash can name the other line's
        // spelling.
        std::map<std::string, std::string> ports; // device, as first given
        for (std::size_t i = 0; i < lines->size(); ++i) {
            const toml::table& lt = *(*lines)[i].as_table();
            const std::string path = "line[" + std::to_string(i + 1) + "]";
            LineConfig l;
            readLine(c, lt, path, l);
            if (!l.name.empty() && !names.insert(l.name).second) {
                c.error(lineOf(lt), path + ".name", "'" + l.name + "' names another line");
            }
            if (!l.port.empty()) {
                // ttyUSB0 and /dev/ttyUSB0, or a by-id link and its
                // target: one device, which only one line can hold.
                const std::string device = deviceOf(l.port);
                auto [at, fresh] = ports.emplace(device, l.port);
                if (!fresh) {
                    const toml::node* pn = lt.get("port");
                    // Same spelling gives the short message; a different spelling also names the
                    // device both resolve to.
                    c.error(pn != nullptr ? lineOf(*pn) : lineOf(lt), path + ".port",
                            at->second == l.port
                                ? "'" + l.port + "' is the port of another line"
                                : "'" + l.port + "' is " + device +
                                      ", the port of another line ('" + at->second + "')");
                }
            }
            cfg.lines.push_back(std::move(l));
        }
    }
    // Derived from the prefix, which is read above: "plant/hall1" gives "plant/hall1/reply/#".
    if (cfg.broker.responseTopicFilter.empty()) {
        cfg.broker.responseTopicFilter = cfg.prefix + "/reply/#";
    }
    // An answer published on a set topic would be taken for a write.
    for (std::size_t i = 0; i < cfg.lines.size(); ++i) {
        const LineConfig& l = cfg.lines[i];
        // The filter of the line's write topics, e.g. "plant/hall1/oven/+/set".
        const std::string own = cfg.prefix + "/" + l.name + "/+/set";
        if (!l.name.empty() && validFilter(own) &&
            filtersOverlap(cfg.broker.responseTopicFilter, own)) {
            const toml::node* n = nullptr;
            if (const toml::table* bt = root.get_as<toml::table>("broker")) {
                n = bt->get("response_topic_filter");
            }
            // Reported at response_topic_filter when it was written, else at the line's name.
            c.error(n != nullptr ? lineOf(*n) : l.sourceLine,
                    n != nullptr ? "broker.response_topic_filter"
                                 : "line[" + std::to_string(i + 1) + "].name",
                    "response topics '" + cfg.broker.responseTopicFilter +
                        "' would take in the write requests of line " + l.name + " (" + own +
                        "): answers must never land on a /set topic");
        }
    }
    // Taken before the Sparkplug section, which appends its errors straight to r.errors.
    r.errors = c.take();
    // Sparkplug B hook: its section, once the lines are known.
    if (const toml::node* n = root.get("sparkplug")) {
        readSparkplug(*n, fileName, baseDir, cfg, r.errors);
    }
    // Stable, so errors of one line keep their order; line-0 errors come first.
    std::stable_sort(r.errors.begin(), r.errors.end(),
                     [](const ConfigError& a, const ConfigError& b) { return a.line < b.line; });
    return r;
}

// Binary mode hands the text over without any newline translation.
LoadResult loadConfig(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::error_code ec;
    if (!f || fs::is_directory(file, ec)) {
        LoadResult r;
        r.errors.push_back({file.string(), 0, "", "cannot read the file"});
        return r;
    }
    std::ostringstream s;
    s << f.rdbuf();
    return parseConfig(s.str(), file.string(), file.parent_path());
}

} // namespace draxo::serve
