// A write request from any client of the broker: a message on a /set
// topic with its MQTT 5 properties (correlation data, response topic,
// user properties), taken as the gateway's broker connection takes it and
// decided by the gateway, against lines of the target's own that record
// every write, driven step by step. A refused request sends nothing to the line; a request the
// gateway takes sends the value `draxo write` would send, once. Every
// request for a gate of a line is answered once on its result topic, and
// on its response topic when it names a usable one, with its correlation
// data.
//
// Input layout:
//   byte 0   bit 0 retained, bit 1 correlation data, bit 2 response
//            topic, bit 3 user properties, bits 4-5 the topic: the set
//            topic of a gate, of a gate no line has, of a line the
//            gateway does not serve, or a topic from the input
//   byte 1   which gate (modulo the gates of the configuration)
//   then     length-prefixed fields (one byte of length each): the
//            correlation data, the response topic, the topic, and the
//            user properties as name, value pairs (their count first)
//   rest     the payload
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "config.h"
#include "gateway.h"
#include "host_line_driver.h"
#include "mqtt_link.h"

namespace {

using namespace draxo::serve;

constexpr const char* kConfig = R"(prefix = "plant/hall1"
[broker]
client_id = "gw1"
[[line]]
name = "oven"
port = "ttyUSB0"
stations = [1, 2]
[[line.gate]]
name = "pv"
address = "01M1"
[[line.gate]]
name = "sp"
address = "01S1"
writable = true
[[line.gate]]
name = "step-time"
address = "02TM"
select = { PN = 3, SN = 4 }
writable = true
[[line.gate]]
name = "alarm"
address = "02A1"
select = { AN = 2 }
writable = true
[[line.gate]]
name = "run-time"
address = "01TR"
writable = true
[[line]]
name = "kiln"
port = "ttyUSB1"
[[line.gate]]
name = "sp"
address = "05S1"
writable = true
)";

struct GateRef {
    std::size_t line;
    std::size_t gate;
};

const Config& TheConfig() {
    static const Config config = [] {
        LoadResult r = parseConfig(kConfig, "fuzz.toml");
        FUZZ_CHECK(r.ok());
        return r.config;
    }();
    return config;
}

std::vector<GateRef> Gates() {
    std::vector<GateRef> out;
    for (std::size_t l = 0; l < TheConfig().lines.size(); ++l) {
        for (std::size_t g = 0; g < TheConfig().lines[l].gates.size(); ++g) {
            out.push_back({l, g});
        }
    }
    return out;
}

// Every write and read the gateway asks of a line; the controllers hold
// what is written.
class RecordingLine : public LineDriver {
  public:
    bool open(std::string&) override { return true; }
    void close() override {}
    IoResult read(std::size_t gate) override { return {Outcome::Good, held[gate], {}}; }
    IoResult write(std::size_t gate, float value) override {
        writes.push_back({gate, value});
        held[gate] = value;
        return {};
    }
    struct Write {
        std::size_t gate;
        float value;
    };
    std::vector<Write> writes;
    float held[16] = {};
};

// One gateway for the whole run, its lines opened once: a request leaves
// nothing behind but the value its line holds, and the checks are of
// what each request adds.
struct Fixture {
    std::vector<RecordingLine*> lines;
    std::unique_ptr<Gateway> gateway;
};

Fixture& TheFixture() {
    static Fixture* fixture = [] {
        auto* f = new Fixture;
        f->gateway = std::make_unique<Gateway>(
            TheConfig(),
            [f](const LineConfig&) {
                auto l = std::make_unique<RecordingLine>();
                f->lines.push_back(l.get());
                return l;
            },
            DriverLines::valueCheck(), [](const std::string&) {});
        f->gateway->makeLines();
        for (std::size_t l = 0; l < TheConfig().lines.size(); ++l) {
            f->gateway->line(l).step();
            FUZZ_CHECK(f->gateway->line(l).portOpen());
        }
        return f;
    }();
    return *fixture;
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string field() {
        const std::size_t n = std::min<std::size_t>(byte(), size_ - at_);
        std::string out(reinterpret_cast<const char*>(data_) + at_, n);
        at_ += n;
        return out;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Input in(data, size);
    const std::uint8_t flags = in.byte();
    const std::vector<GateRef> gates = Gates();
    const GateRef target = gates[in.byte() % gates.size()];
    const std::string correlation = in.field();
    const std::string responseTopic = in.field();
    const std::string rawTopic = in.field();
    std::vector<std::pair<std::string, std::string>> userProperties;
    if (flags & 8) {
        for (unsigned n = in.byte() % 4; n > 0; --n) {
            std::string name = in.field();
            std::string value = in.field();
            userProperties.emplace_back(std::move(name), std::move(value));
        }
    }
    const std::string payload = in.rest();

    const Config& config = TheConfig();
    const Topics topics{config.prefix};
    const LineConfig& line = config.lines[target.line];
    const GateConfig& gate = line.gates[target.gate];
    std::string topic;
    switch ((flags >> 4) & 3) {
    case 0:
        topic = topics.set(line.name, gate.name);
        break;
    case 1:
        topic = topics.set(line.name, "no-such-gate");
        break;
    case 2:
        topic = topics.set("no-such-line", gate.name);
        break;
    case 3:
        topic = rawTopic;
        break;
    }

    // The message as libmosquitto hands it over.
    mosquitto_property* props = nullptr;
    if (flags & 2) {
        FUZZ_CHECK(mosquitto_property_add_binary(
                       &props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                       static_cast<std::uint16_t>(correlation.size())) == MOSQ_ERR_SUCCESS);
    }
    bool responseGiven = false;
    if (flags & 4) {
        responseGiven = mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
                                                      responseTopic.c_str()) == MOSQ_ERR_SUCCESS;
    }
    for (const auto& [name, value] : userProperties) {
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                           value.c_str());
    }
    mosquitto_message message{};
    message.topic = topic.data();
    message.payload = const_cast<char*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.retain = (flags & 1) != 0;
    SetRequest request = setRequestOf(message, props);
    mosquitto_property_free_all(&props);

    FUZZ_CHECK(request.topic == topic.c_str());
    FUZZ_CHECK(request.payload == payload);
    FUZZ_CHECK(request.retained == message.retain);
    FUZZ_CHECK(request.hasCorrelation == ((flags & 2) != 0));
    FUZZ_CHECK(!request.hasCorrelation || request.correlation == correlation);
    const std::string givenResponse = responseGiven ? responseTopic.c_str() : "";
    FUZZ_CHECK(request.responseTopic.empty() || request.responseTopic == givenResponse);
    if (!request.responseTopic.empty()) {
        FUZZ_CHECK(mosquitto_pub_topic_check2(request.responseTopic.c_str(),
                                              request.responseTopic.size()) == MOSQ_ERR_SUCCESS);
    }

    // The gateway, its lines opened, decides.
    Fixture& fixture = TheFixture();
    Gateway& gateway = *fixture.gateway;
    gateway.store().take(1000);
    std::vector<std::size_t> before;
    for (const RecordingLine* l : fixture.lines) {
        before.push_back(l->writes.size());
    }
    gateway.onSet(request);
    // A write waiting is the next piece of work of its line.
    for (std::size_t l = 0; l < config.lines.size(); ++l) {
        gateway.line(l).step();
    }

    // The gate whose set topic the message came on, if any.
    std::optional<GateRef> named;
    for (const GateRef& g : gates) {
        const LineConfig& l = config.lines[g.line];
        if (topic == topics.set(l.name, l.gates[g.gate].name)) {
            named = g;
        }
    }
    std::size_t written = 0;
    for (std::size_t l = 0; l < fixture.lines.size(); ++l) {
        const std::vector<RecordingLine::Write>& writes = fixture.lines[l]->writes;
        for (std::size_t i = before[l]; i < writes.size(); ++i) {
            const RecordingLine::Write& w = writes[i];
            ++written;
            // Only that gate, with the value draxo write would send for the
            // same text.
            FUZZ_CHECK(named && l == named->line && w.gate == named->gate);
            const GateConfig& to = config.lines[l].gates[w.gate];
            FUZZ_CHECK(to.writable && !request.retained);
            const SetPayload p = parseSetPayload(request.payload);
            FUZZ_CHECK(p.error.empty());
            const CheckedValue v = DriverLines::valueCheck()(to, p.text);
            FUZZ_CHECK(v.value && *v.value == w.value);
        }
    }
    FUZZ_CHECK(written <= 1);

    // The answers.
    const bool forAGateOfALine = [&] {
        for (const LineConfig& l : config.lines) {
            const std::string setPrefix = config.prefix + "/" + l.name + "/";
            if (topic.rfind(setPrefix, 0) == 0 && topic.size() >= setPrefix.size() + 4 &&
                topic.compare(topic.size() - 4, 4, "/set") == 0 &&
                topic.find('/', setPrefix.size()) == topic.size() - 4) {
                return true;
            }
        }
        return false;
    }();
    // Once on the result topic, and once on a usable response topic that
    // is another topic.
    const std::string resultTopic =
        forAGateOfALine ? topic.substr(0, topic.size() - 4) + "/result" : std::string();
    std::size_t onResult = 0, onResponse = 0;
    for (const Message& m : gateway.store().take(1000)) {
        const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
        if (!j.is_object() || !j.contains("outcome")) {
            continue; // a gate's value or a status
        }
        const std::string outcome = j["outcome"].get<std::string>();
        FUZZ_CHECK(outcome == (written == 1 ? "verified" : "refused"));
        FUZZ_CHECK(m.hasCorrelation == request.hasCorrelation);
        FUZZ_CHECK(m.correlation == request.correlation);
        FUZZ_CHECK(!m.retain);
        if (m.topic == resultTopic) {
            ++onResult;
        } else {
            FUZZ_CHECK(m.topic == request.responseTopic);
            ++onResponse;
        }
    }
    FUZZ_CHECK(onResult == (forAGateOfALine ? 1u : 0u));
    // A response topic is used only where the gateway's filter lets it:
    // never one of its own request topics.
    const bool usable = !request.responseTopic.empty() && request.responseTopic != resultTopic &&
                        gateway.responseTopicRefusal(request.responseTopic).empty();
    FUZZ_CHECK(onResponse == (forAGateOfALine && usable ? 1u : 0u));
    if (onResponse == 1) {
        FUZZ_CHECK(request.responseTopic.size() < 4 ||
                   request.responseTopic.compare(request.responseTopic.size() - 4, 4, "/set") != 0);
    }
    return 0;
}
