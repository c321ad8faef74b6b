// The topic store's bounds, the payloads and the /set requests.
#include <gtest/gtest.h>

#include "gateway.h"
#include "payload.h"
#include "store.h"

using namespace draxo::serve;

TEST(TopicStore, KeepsOnlyTheLatestStateAndABoundedQueueOfEvents) {
    TopicStore store(4);
    for (int i = 0; i < 1000; ++i) {
        store.set("p/l/a", std::to_string(i));
        store.set("p/l/b", "b" + std::to_string(i));
    }
    for (int i = 0; i < 10; ++i) {
        store.event(Message{"p/l/a/result", "r" + std::to_string(i), true, {}, false});
    }
    EXPECT_EQ(store.droppedEvents(), 6u);
    auto first = store.take(3);
    // Answers first, oldest kept first; never retained.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].payload, "r6");
    EXPECT_FALSE(first[0].retain);
    auto rest = store.take(100);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].payload, "r9");
    EXPECT_EQ(rest[1].topic, "p/l/a");
    EXPECT_EQ(rest[1].payload, "999");
    EXPECT_TRUE(rest[1].retain);
    EXPECT_EQ(rest[2].payload, "b999");
    EXPECT_TRUE(store.take(100).empty());
    EXPECT_FALSE(store.pending());

    // After a reconnect every state goes out again, events do not.
    store.resendAll();
    auto again = store.take(100);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].payload, "999");
}

TEST(Payloads, ValuesTimesAndTimestamps) {
    struct Case {
        float value;
        bool time;
        const char* text;
        const char* json;
    } cases[] = {
        {25.0f, false, "25.0", "25.0"},
        {-3.5f, false, "-3.5", "-3.5"},
        {0.1f, false, "0.1", "0.1"},
        {150.0f, false, "150.0", "150.0"},
        {999999.0f, false, "999999.0", "999999.0"},
        {13000.0f, true, "01:30:00", "13000.0"},
        {0.0f, true, "00:00:00", "0.0"},
        {995959.0f, true, "99:59:59", "995959.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(valueText(c.value, c.time), c.text);
        EXPECT_EQ(valueJson(c.value).dump(), c.json);
    }
    using namespace std::chrono;
    WallTime t = WallTime{} + seconds(1797084185) + milliseconds(7);
    EXPECT_EQ(isoUtc(t), "2026-12-12T14:03:05.007Z");
    auto good = nlohmann::json::parse(gatePayload(25.0f, false, "", t));
    EXPECT_EQ(good, nlohmann::json::parse(R"({"value": 25.0, "text": "25.0",
        "ts": "2026-12-12T14:03:05.007Z", "quality": "good", "cause": null})"));
    auto bad = nlohmann::json::parse(gatePayload(std::nullopt, false, "no answer", t));
    EXPECT_EQ(bad, nlohmann::json::parse(R"({"value": null, "text": "",
        "ts": "2026-12-12T14:03:05.007Z", "quality": "bad", "cause": "no answer"})"));
}

TEST(SetRequests, BareValuesAndJson) {
    struct Case {
        const char* payload;
        const char* text;
        const char* id; // the id's JSON, or ""
        bool error;
    } cases[] = {
        {"150", "150", "", false},
        {" 01:30:00\n", "01:30:00", "", false},
        {"{\"value\": 150, \"id\": \"r17\"}", "150", "\"r17\"", false},
        {"{\"value\": \"01:30:00\", \"id\": 4}", "01:30:00", "4", false},
        {"{\"value\": 150.5}", "150.5", "", false},
        {"", "", "", true},
        {"{\"id\": 1}", "", "1", true},
        {"{\"value\": true}", "", "", true},
        {"{\"value\": 1", "", "", true},
    };
    const std::string huge = "{\"value\": 1, \"id\": \"" + std::string(2000, 'x') + "\"}";
    EXPECT_NE(parseSetPayload(huge).error.find("at most 1024"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        SetPayload p = parseSetPayload(c.payload);
        EXPECT_EQ(!p.error.empty(), c.error) << p.error;
        if (!c.error) {
            EXPECT_EQ(p.text, c.text);
        }
        EXPECT_EQ(p.id.is_null() ? std::string() : p.id.dump(), c.id);
    }
}

namespace {

// A line that takes every write.
class TakingLine : public LineDriver {
  public:
    explicit TakingLine(std::vector<float>& writes) : writes_(writes) {}
    bool open(std::string&) override { return true; }
    void close() override {}
    IoResult read(std::size_t) override { return {Outcome::Good, last_, {}}; }
    IoResult write(std::size_t, float value) override {
        writes_.push_back(value);
        last_ = value;
        return {};
    }

  private:
    std::vector<float>& writes_;
    float last_ = 0;
};

} // namespace

TEST(SetRequests, OnlyTopicsUnderThePrefixWrite) {
    Config config;
    config.prefix = "plant/hall1";
    LineConfig line;
    line.name = "oven";
    line.stations = {1};
    GateConfig sp;
    sp.name = "sp";
    sp.address = "01S1";
    sp.station = 1;
    sp.identifier = "S1";
    sp.writable = true;
    line.gates.push_back(sp);
    config.lines.push_back(line);

    std::vector<float> writes;
    Gateway gateway(
        config, [&](const LineConfig&) { return std::make_unique<TakingLine>(writes); },
        [](const GateConfig&, std::string_view text) {
            return CheckedValue{std::stof(std::string(text)), {}};
        },
        [](const std::string&) {});
    gateway.makeLines();
    gateway.line(0).step(); // opens the port

    for (const char* topic : {"plant/hall1Xoven/sp/set", "plant/hall1/oven/sp/set"}) {
        SCOPED_TRACE(topic);
        gateway.onSet(SetRequest{topic, "150", false, {}, false, {}});
        gateway.line(0).step();
    }
    // The first only begins like the prefix: no request, and no answer.
    EXPECT_EQ(writes, std::vector<float>{150});
    for (const Message& m : gateway.store().take(100)) {
        EXPECT_EQ(m.topic.rfind("plant/hall1/", 0), 0u) << m.topic;
    }
    gateway.line(0).shutdown();
}
