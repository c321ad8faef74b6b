// The gateway's configuration: lines with their gates, the broker and the
// topic prefix, read from one TOML file and checked whole before anything
// starts, so that a typing error never leaves a plant half served.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sparkplug/sparkplug_config.h"

namespace draxo::serve {

// The five selectors in the order the driver puts them in front of an
// identifier: index i is the host library's selector bit 1 << i, whose
// segment code the library knows.
inline constexpr std::array<const char*, 5> kSelectorNames = {"PN", "SN", "TN", "PO", "AN"};

struct Selector {
    std::size_t index = 0; // into kSelectorNames
    unsigned value = 0;    // 0..16
};

struct GateConfig {
    std::string name;    // the topic level: PREFIX/LINE/NAME
    std::string address; // "01M1", upper case
    unsigned station = 0;
    std::string identifier; // "M1"
    bool timeValued = false;
    unsigned needs = 0;           // the selectors it is read under, as the host library's bits
    std::vector<Selector> select; // exactly those, with their values
    double intervalS = 1.0;       // between two reads; 0: as often as the line allows
    bool onChange = false;        // publish only when the value or its quality changes
    double deadband = 0;          // with onChange: changes up to this are not published
    bool writable = false;
    // Republished at least this often even when it does not change; 0: not.
    double maxAgeS = 0;
    // For Home Assistant: passed on as given.
    std::string unit;
    std::string deviceClass;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    int sourceLine = 0;
};

struct LineConfig {
    std::string name;
    std::string port; // as the user gives it; resolved at every open
    unsigned baud = 9600;
    unsigned dataBits = 8;
    std::string parity = "none";
    unsigned stopBits = 1;
    unsigned timeoutMs = 200; // the driver's reply time-out
    std::optional<unsigned> ifgMs;
    std::vector<unsigned> stations;
    unsigned skipAfter = 3;  // consecutive unanswered requests before a station is skipped
    double retryAfterS = 10; // between tries of a skipped station
    std::vector<GateConfig> gates;
    int sourceLine = 0;
};

struct TlsConfig {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

struct BrokerConfig {
    std::string host = "127.0.0.1";
    unsigned port = 1883;
    std::string clientId;
    std::string username;
    std::string passwordFile;
    std::string password; // the first line of passwordFile
    int qos = 1;
    unsigned keepaliveS = 30;
    bool mqtt5 = true;
    std::optional<TlsConfig> tls;
    // MQTT 5 response topics the gateway answers on; default PREFIX/reply/#.
    std::string responseTopicFilter;
};

struct HomeAssistantConfig {
    bool discovery = false;
    std::string prefix = "homeassistant";
};

struct Config {
    std::string file;
    std::string prefix;
    double statusIntervalS = 5;
    BrokerConfig broker;
    HomeAssistantConfig homeAssistant;
    std::vector<LineConfig> lines;
    std::optional<SparkplugConfig> sparkplug; // Sparkplug B hook
};

struct ConfigError {
    std::string file;
    int line = 0; // 0 when the error has no place in the file
    std::string key;
    std::string message;

    // "plant.toml:12: line[1].gate[2].address: ..."
    std::string text() const;
};

struct LoadResult {
    Config config;
    std::vector<ConfigError> errors;
    bool ok() const { return errors.empty(); }
};

// Reads and checks the file. Relative paths inside it (password and TLS
// files) are taken from the file's folder.
LoadResult loadConfig(const std::filesystem::path& file);
// The same on a text; `fileName` is what the messages name.
LoadResult parseConfig(std::string_view text, const std::string& fileName,
                       const std::filesystem::path& baseDir = {});

} // namespace draxo::serve
