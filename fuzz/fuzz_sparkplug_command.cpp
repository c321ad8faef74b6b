// A Sparkplug B command from any client of the broker: NCMD or DCMD bytes
// on a topic of the node, taken by the edge node as it takes them from its
// broker connection. Whatever the bytes, a write goes out only for a
// writable gate of the device the topic names, with the value the checks
// of `draxo write` give for the command's text; a retained command, an
// NCMD and bytes that are no payload write nothing.
//
// Input layout:
//   byte 0   bit 0 retained; bits 1-2 the topic: NCMD, DCMD of station 1,
//            DCMD of station 2, DCMD of a device the node does not have
//   rest     the payload
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "check.h"
#include "config.h"
#include "gateway.h"
#include "host_line_driver.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/spb_payload.h"

namespace {

using namespace draxo::serve;

constexpr const char* kConfig = R"(prefix = "plant"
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
[sparkplug]
group_id = "hall"
edge_node_id = "gw"
json = false
state_file = "/dev/null"
)";

struct Queued {
    std::size_t line;
    WriteRequest request;
};

const Config& TheConfig() {
    static const Config config = [] {
        LoadResult r = parseConfig(kConfig, "fuzz.toml");
        FUZZ_CHECK(r.ok());
        return r.config;
    }();
    return config;
}

std::vector<Queued>& Writes() {
    static std::vector<Queued> writes;
    return writes;
}

EdgeNode& Node() {
    static std::unique_ptr<EdgeNode> node = makeEdgeNode(
        TheConfig(), DriverLines::valueCheck(),
        [](std::size_t line, WriteRequest w) {
            Writes().push_back({line, std::move(w)});
        },
        [](const std::string&) {});
    FUZZ_CHECK(node != nullptr);
    return *node;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool retained = (data[0] & 1) != 0;
    const unsigned which = (data[0] >> 1) & 3;
    const std::string base = "spBv1.0/hall/";
    const char* devices[] = {nullptr, "oven_01", "oven_02", "oven_07"};
    const std::string topic = which == 0 ? base + "NCMD/gw" : base + "DCMD/gw/" + devices[which];
    std::vector<std::uint8_t> payload(data + 1, data + size);

    mosquitto_message m{};
    m.topic = const_cast<char*>(topic.c_str());
    m.payload = payload.empty() ? nullptr : payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.retain = retained;
    Writes().clear();
    Node().command(m);

    const LineConfig& line = TheConfig().lines[0];
    draxo::serve::spb::Payload parsed;
    const bool isPayload = parsed.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    if (retained || which == 0 || which == 3 || payload.empty() || !isPayload) {
        FUZZ_CHECK(Writes().empty());
        return 0;
    }
    for (const Queued& q : Writes()) {
        FUZZ_CHECK(q.line == 0);
        FUZZ_CHECK(q.request.gate < line.gates.size());
        const GateConfig& g = line.gates[q.request.gate];
        FUZZ_CHECK(g.writable);
        FUZZ_CHECK(g.station == which);
        const CheckedValue c = DriverLines::valueCheck()(g, q.request.requested);
        FUZZ_CHECK(c.value.has_value());
        FUZZ_CHECK(std::memcmp(&*c.value, &q.request.value, sizeof(float)) == 0);
    }
    // No more writes than the command named metrics.
    FUZZ_CHECK(Writes().size() <= static_cast<std::size_t>(parsed.metrics_size()));
    return 0;
}
