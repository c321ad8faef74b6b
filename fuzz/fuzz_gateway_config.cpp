// The gateway's configuration file, through `draxo serve --check` whole:
// the file read from a folder that also holds a password file and a CA
// certificate, as a plant's would. --check says good (status 0) exactly
// when the reader takes the file, and names every error otherwise (status
// 2). A configuration that is taken gives topics a broker takes, gates
// that read as the host library reads them, and lines that run: each
// line's worker is started on a line that answers every read, and does
// its first pieces of work.
//
// Input layout: the file's bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include <mosquitto.h>

#include "check.h"
#include "config.h"
#include "errors.h"
#include "gate.h"
#include "line_worker.h"
#include "payload.h"
#include "serve.h"

namespace {

using namespace draxo;
using namespace draxo::serve;
namespace fs = std::filesystem;

fs::path folder;

void RemoveFolder() {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void Setup() {
    if (!folder.empty()) {
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/draxo-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    std::atexit(&RemoveFolder);
    std::ofstream(folder / "password") << "secret\n";
    std::ofstream(folder / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
}

bool PublishTopic(const std::string& t) {
    return t.find('\0') == std::string::npos && t.size() < 65536 &&
           mosquitto_pub_topic_check2(t.c_str(), t.size()) == MOSQ_ERR_SUCCESS &&
           mosquitto_validate_utf8(t.c_str(), static_cast<int>(t.size())) == MOSQ_ERR_SUCCESS;
}

bool SubscribeTopic(const std::string& t) {
    return t.find('\0') == std::string::npos && t.size() < 65536 &&
           mosquitto_sub_topic_check2(t.c_str(), t.size()) == MOSQ_ERR_SUCCESS &&
           mosquitto_validate_utf8(t.c_str(), static_cast<int>(t.size())) == MOSQ_ERR_SUCCESS;
}

class FixedClock : public Clock {
  public:
    SteadyTime now() override { return t; }
    WallTime wall() override { return WallTime{} + std::chrono::hours(24 * 365 * 50); }
    SteadyTime t{std::chrono::hours(1)};
};

// A line whose controllers answer every request at once.
class AnsweringLine : public LineDriver {
  public:
    explicit AnsweringLine(FixedClock& clock) : clock_(clock) {}
    bool open(std::string&) override { return true; }
    void close() override {}
    IoResult read(std::size_t) override {
        clock_.t += std::chrono::milliseconds(10);
        return {Outcome::Good, 25.0f, {}};
    }
    IoResult write(std::size_t, float) override { return {}; }

  private:
    FixedClock& clock_;
};

void CheckTaken(const Config& c) {
    const Topics topics{c.prefix};
    FUZZ_CHECK(PublishTopic(topics.gateway(c.broker.clientId)));
    FUZZ_CHECK(c.broker.port >= 1 && c.broker.port <= 65535);
    FUZZ_CHECK(c.broker.qos >= 0 && c.broker.qos <= 2);
    FUZZ_CHECK(!c.lines.empty());
    std::set<std::string> lineNames;
    for (const LineConfig& l : c.lines) {
        FUZZ_CHECK(lineNames.insert(l.name).second);
        FUZZ_CHECK(!l.port.empty());
        FUZZ_CHECK(PublishTopic(topics.lineStatus(l.name)));
        FUZZ_CHECK(SubscribeTopic(topics.setFilter(l.name)));
        FUZZ_CHECK(!l.stations.empty() && !l.gates.empty());
        std::set<std::string> gateNames;
        for (const GateConfig& g : l.gates) {
            FUZZ_CHECK(gateNames.insert(g.name).second);
            FUZZ_CHECK(PublishTopic(topics.gate(l.name, g.name)));
            FUZZ_CHECK(PublishTopic(topics.set(l.name, g.name)));
            FUZZ_CHECK(PublishTopic(topics.result(l.name, g.name)));
            FUZZ_CHECK(PublishTopic(topics.stationStatus(l.name, g.station)));
            const host::GateAddress a = host::parseGateAddress(g.address);
            FUZZ_CHECK(a.kind == host::GateKind::Parameter && a.station == g.station &&
                       a.identifier == g.identifier && a.time == g.timeValued &&
                       a.needs == g.needs);
            unsigned selected = 0;
            for (const Selector& s : g.select) {
                FUZZ_CHECK(s.index < kSelectorNames.size() && s.value <= 16);
                FUZZ_CHECK((selected & (1u << s.index)) == 0);
                selected |= 1u << s.index;
            }
            FUZZ_CHECK(selected == g.needs);
            FUZZ_CHECK(std::find(l.stations.begin(), l.stations.end(), g.station) !=
                       l.stations.end());
            FUZZ_CHECK(std::isfinite(g.intervalS) && g.intervalS >= 0);
            FUZZ_CHECK(std::isfinite(g.deadband) && g.deadband >= 0);
        }
    }

    // Every line runs: opened, and its first reads done, on a clock that
    // moves only with the line's work.
    for (const LineConfig& l : c.lines) {
        FixedClock clock;
        AnsweringLine line(clock);
        TopicStore store;
        LineWorker worker(l, topics, c.statusIntervalS, line, store, clock);
        for (int i = 0; i < 4; ++i) {
            const SteadyTime next = worker.step();
            if (next > clock.t) {
                clock.t = next;
            }
        }
        FUZZ_CHECK(worker.portOpen());
        worker.shutdown();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder / "plant.toml";
    std::ofstream(file, std::ios::binary) << text;

    const LoadResult loaded = parseConfig(text, file.string(), folder);

    std::ostringstream out, err;
    std::streambuf* const outWas = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const errWas = std::cerr.rdbuf(err.rdbuf());
    ServeOptions options;
    options.configFile = file.string();
    options.check = true;
    const int status = runServe(options);
    std::cout.rdbuf(outWas);
    std::cerr.rdbuf(errWas);

    if (!loaded.ok()) {
        FUZZ_CHECK(status == 2);
        FUZZ_CHECK(out.str().empty());
        for (const ConfigError& e : loaded.errors) {
            FUZZ_CHECK(err.str().find(e.text()) != std::string::npos);
        }
        return 0;
    }
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(err.str().empty());
    FUZZ_CHECK(out.str().rfind(file.string() + ": good. ", 0) == 0);
    CheckTaken(loaded.config);
    return 0;
}
