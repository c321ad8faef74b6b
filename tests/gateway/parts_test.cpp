// The topic store's bounds, the payloads and the /set requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config.h"
#include "gateway.h"
#include "payload.h"
#include "store.h"

using namespace draxo::serve;

// With room for four events, a thousand sets on each of two topics leave one state per topic,
// holding its last payload, while ten events push out the six oldest. take hands out events before
// states: take(3) gives r6, r7 and r8, and the next take gives r9, then state a, then state b.
TEST(TopicStore, KeepsOnlyTheLatestStateAndABoundedQueueOfEvents) {
    TopicStore store(4);
    for (int i = 0; i < 1000; ++i) {
        store.set("p/l/a", std::to_string(i));
        store.set("p/l/b", "b" + std::to_string(i));
    }
    for (int i = 0; i < 10; ++i) {
        // The event is passed in with retain set, yet it comes out unretained.
        store.event(Message{"p/l/a/result", "r" + std::to_string(i), true, {}, false});
    }
    // Ten events into a queue of four give 10 - 4 = 6 dropped, and the survivors are r6 to r9.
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
    // States come out retained, each with the payload of its last set: 999 and b999.
    EXPECT_TRUE(rest[1].retain);
    EXPECT_EQ(rest[2].payload, "b999");
    // Once both queues are drained, take returns nothing and pending reports false.
    EXPECT_TRUE(store.take(100).empty());
    EXPECT_FALSE(store.pending());

    // Retained topics to clear are never dropped, however many.
    for (int i = 0; i < 300; ++i) {
        // Three hundred clears are far more than the capacity of four. All of them come out and
        // the dropped count stays at six, so clears are not bounded by the event queue.
        store.clearRetained("p/old/" + std::to_string(i));
    }
    EXPECT_EQ(store.take(1000).size(), 300u);
    EXPECT_EQ(store.droppedEvents(), 6u);

    // After a reconnect every state goes out again, events do not.
    store.resendAll();
    // resendAll queues both states again, a first with its latest payload. The events already
    // taken are not replayed, so exactly two messages come back.
    auto again = store.take(100);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].payload, "999");
}

// A time value holds its hours, minutes and seconds as decimal digit pairs: 13000 reads as 01 30
// 00, and 995959 as 99:59:59. Only the text follows the time flag. valueJson gives the raw number
// with one decimal either way.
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
    // Whole seconds plus 7 ms, so the expected string checks that isoUtc prints milliseconds
    // padded to three digits and ends with Z for UTC.
    WallTime t = WallTime{} + seconds(1797084185) + milliseconds(7);
    EXPECT_EQ(isoUtc(t), "2026-12-12T14:03:05.007Z");
    // An empty cause makes a good reading with a null cause. No value plus a cause makes a bad
    // reading whose value is null and whose text is empty. Parsed JSON objects are compared, so
    // the key order in the expected text does not matter.
    auto good = nlohmann::json::parse(gatePayload(25.0f, false, "", t));
    EXPECT_EQ(good, nlohmann::json::parse(R"({"value": 25.0, "text": "25.0",
        "ts": "2026-12-12T14:03:05.007Z", "quality": "good", "cause": null})"));
    auto bad = nlohmann::json::parse(gatePayload(std::nullopt, false, "no answer", t));
    EXPECT_EQ(bad, nlohmann::json::parse(R"({"value": null, "text": "",
        "ts": "2026-12-12T14:03:05.007Z", "quality": "bad", "cause": "no answer"})"));
}

// A bare payload is trimmed of surrounding whitespace. A JSON object gives its value as a number
// or a time string and keeps its id as JSON. A request is an error when it is empty, has no value,
// has a boolean value, is cut short, or repeats a key inside any one object. The same key in
// separate objects of an array is allowed.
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
        // A key twice, at any depth: which was meant cannot be told.
        {"{\"value\": 162, \"value\": 9}", "", "", true},
        {"{\"value\": 5, \"id\": {\"a\": 1, \"a\": 2}}", "", "", true},
        {"{\"value\": 5, \"id\": [{\"a\": 1}, {\"a\": 2}]}", "5", "[{\"a\":1},{\"a\":2}]", false},
        // Times in seconds.
        {"{\"seconds\": 5400}", "01:30:00", "", false},
        {"{\"seconds\": 359999, \"id\": 2}", "99:59:59", "2", false},
        {"{\"seconds\": 360000}", "", "", true},
        {"{\"seconds\": 5.5}", "", "", true},
        {"{\"seconds\": -1}", "", "", true},
        {"{\"seconds\": 60, \"value\": 100}", "", "", true},
    };
    // An id of two thousand characters is refused, with an error naming the limit of 1024.
    const std::string huge = "{\"value\": 1, \"id\": \"" + std::string(2000, 'x') + "\"}";
    EXPECT_NE(parseSetPayload(huge).error.find("at most 1024"), std::string::npos);
    // Seconds must be a whole number from 0 to 359999 and turn into hours, minutes and seconds.
    // 5400 is 3600 + 1800, so 01:30:00, and 359999 is 99:59:59. 360000 would need a hundredth
    // hour, and 5.5, -1 or seconds beside a value are errors.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        SetPayload p = parseSetPayload(c.payload);
        // On error the text is not checked, but the id still is: {"id": 1} fails yet reports id 1.
        EXPECT_EQ(!p.error.empty(), c.error) << p.error;
        if (!c.error) {
            EXPECT_EQ(p.text, c.text);
        }
        // Ids are compared as their JSON dump, so the string "r17" and the number 4 stay apart. A
        // missing id is null and shows as an empty string.
        EXPECT_EQ(p.id.is_null() ? std::string() : p.id.dump(), c.id);
    }
    // seconds is set only for a request made with a seconds key, not for bare text that happens to
    // be a number.
    EXPECT_TRUE(parseSetPayload("{\"seconds\": 60}").seconds);
    EXPECT_FALSE(parseSetPayload("60").seconds);
}

// A time gate's payload adds seconds worked out from the text: 01:30:00 is 5400, and 01:45:30 is
// 3600 + 2700 + 30 = 6330. Without a value the field is null, and for a plain gate it is absent.
TEST(Payloads, TimesCarrySecondsAndCausesStayOneLine) {
    using namespace std::chrono;
    WallTime t = WallTime{} + seconds(1797084185);
    auto time = nlohmann::json::parse(gatePayload(13000.0f, true, "", t));
    EXPECT_EQ(time["value"], 13000.0);
    EXPECT_EQ(time["text"], "01:30:00");
    EXPECT_EQ(time["seconds"], 5400);
    EXPECT_TRUE(
        nlohmann::json::parse(gatePayload(std::nullopt, true, "x", t))["seconds"].is_null());
    EXPECT_FALSE(nlohmann::json::parse(gatePayload(25.0f, false, "", t)).contains("seconds"));
    auto result = nlohmann::json::parse(
        resultPayload("verified", "01:45:30", 14530.0f, true, "", t, nullptr));
    EXPECT_EQ(result["seconds"], 6330);

    // What the host knows (its devices, a pid) stays in the log.
    const std::string why = "held by another program\n/dev/ttyUSB0 is held by pid 4242 (rexsim)\n";
    // A cause can span several lines. The published cause keeps only the first line, while logLine
    // keeps them all, joined by semicolons, with the trailing newline dropped.
    auto bad = nlohmann::json::parse(gatePayload(std::nullopt, false, "line down: " + why, t));
    EXPECT_EQ(bad["cause"], "line down: held by another program");
    EXPECT_EQ(logLine(why), "held by another program; /dev/ttyUSB0 is held by pid 4242 (rexsim)");
    // writeLogText shows a correlation byte outside printable text as backslash-x01, and joins a
    // multi-line cause with a semicolon.
    EXPECT_EQ(
        writeLogText("p/l/sp", "150", nullptr, std::string("c\x01", 2), true, "refused", "no\nway"),
        "write p/l/sp: \"150\" (correlation c\\x01) refused: no; way");
}

// A trailing # also matches its parent level, so p/reply/# takes p/reply. A + matches exactly one
// level, even an empty one, as in p/. A filter starting with a wildcard does not match a topic
// whose first level begins with $.
TEST(TopicFilters, MatchAndOverlapAsTheBrokerDoes) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    } cases[] = {
        {"p/reply/#", "p/reply/7", true},
        {"p/reply/#", "p/reply", true},
        {"p/reply/#", "p/replyx/7", false},
        {"p/+/+/set", "p/l1/sp1/set", true},
        {"p/+/+/set", "p/l1/sp1/set/x", false},
        {"p/+/+/set", "p/l1/set", false},
        {"#", "$SYS/broker", false},
        {"+/x", "$SYS/x", false},
        {"p/+", "p/", true},
        {"p/l1/sp1", "p/l1/sp1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.topic);
        EXPECT_EQ(topicMatches(c.filter, c.topic), c.matches);
    }
    // Two filters overlap when some topic could match both. p/reply/+ and p/+/x/set have 3 and 4
    // levels, so they cannot, while # overlaps anything.
    struct Pair {
        const char* a;
        const char* b;
        bool overlap;
    } pairs[] = {
        {"p/reply/#", "p/l1/+/set", false}, {"p/reply/#", "p/reply/+/set", true},
        {"p/+/#", "p/l1/+/set", true},      {"p/+", "p/l1/+/set", false},
        {"#", "p/l1/+/set", true},          {"p/a/b", "p/a/b", true},
        {"p/reply/+", "p/+/x/set", false},
    };
    for (const auto& c : pairs) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(filtersOverlap(c.a, c.b), c.overlap);
        // Each pair is checked both ways, so the answer must not depend on the order of the
        // filters.
        EXPECT_EQ(filtersOverlap(c.b, c.a), c.overlap);
    }
}

namespace {

// Parses a TOML config with prefix plant, client id gw1, discovery on, and one line oven with a
// writable gate sp at 01S1. On errors the test fails with the first error's text, yet the config
// is still returned.
Config twoLines() {
    auto r = parseConfig(R"(prefix = "plant"
[broker]
client_id = "gw1"
[homeassistant]
discovery = true
[[line]]
name = "oven"
port = "ttyUSB0"
[[line.gate]]
name = "sp"
address = "01S1"
writable = true
)",
                         "plant.toml");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.errors.front().text());
    return r.config;
}

} // namespace

// responseTopicRefusal returns an empty string for a topic an answer may go to, and otherwise a
// reason. Answers may go anywhere under plant/reply/#. Any /set topic, this gateway's own request
// topics and its gateway topics are refused, and so is anything outside the filter.
TEST(GatewayTopics, ResponseTopicsAndStaleTopicsStayInsideTheGatewaysOwn) {
    // The driver factory and the value checker are stubs; this test never makes lines.
    Gateway gw(
        twoLines(), [](const LineConfig&) { return std::unique_ptr<LineDriver>(); },
        [](const GateConfig&, std::string_view) { return CheckedValue{}; }, {});
    struct Case {
        const char* topic;
        const char* refusal; // part of it, or "" when the answer may go there
    } cases[] = {
        {"plant/reply/7", ""},
        {"plant/reply/op/a/b", ""},
        {"plant/oven/sp/set", "own request topics"},
        {"plant/reply/x/set", "/set topic"},
        {"elsewhere/l/g/set", "/set topic"},
        {"plant/oven/sp", "outside response_topic_filter plant/reply/#"},
        {"plant/gateway/gw1/manifest", "own topics"},
        {"plant/gateway/gw1/status", "own topics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const std::string why = gw.responseTopicRefusal(c.topic);
        if (*c.refusal == 0) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }

    // What the gateway publishes retained, as its manifest lists it.
    const auto& owned = gw.ownedTopics();
    // binary_search needs the owned list sorted, so ownedTopics must keep it in order.
    for (const char* t :
         {"plant/oven/sp", "plant/oven/status", "plant/oven/status/01", "plant/gateway/gw1/status",
          "homeassistant/number/draxo_gw1/oven_sp/config"}) {
        EXPECT_TRUE(std::binary_search(owned.begin(), owned.end(), std::string(t))) << t;
    }
    // An old manifest: only what is this gateway's and no longer owned is
    // cleared, however the manifest came to name the rest.
    while (!gw.store().take(1000).empty()) {
    }
    // Only plant/oven/old, plant/press/status and the old discovery config belong to this gateway
    // without being owned now. plant/oven/sp is still owned. plant/oven/sp/set, other/topic, the
    // plant/# filter, plant/gateway/gw1 and the number 17 are not cleared either.
    gw.clearStale(R"({"topics": ["plant/oven/old", "plant/press/status",
        "homeassistant/sensor/draxo_gw1/oven_old/config", "plant/oven/sp", "plant/oven/sp/set",
        "other/topic", "plant/#", "plant/gateway/gw1", 17]})");
    std::set<std::string> cleared;
    for (const auto& m : gw.store().take(1000)) {
        // Clearing is a retained message with an empty payload.
        EXPECT_TRUE(m.retain);
        EXPECT_TRUE(m.payload.empty());
        cleared.insert(m.topic);
    }
    EXPECT_EQ(cleared, (std::set<std::string>{"plant/oven/old", "plant/press/status",
                                              "homeassistant/sensor/draxo_gw1/oven_old/config"}));
    // A manifest that is not JSON, or whose topics field is not an array, clears nothing.
    gw.clearStale("not json");
    gw.clearStale(R"({"topics": "plant/oven/old"})");
    EXPECT_TRUE(gw.store().take(1000).empty());
}

namespace {

// A line that takes every write.
class TakingLine : public LineDriver {
  public:
    // Records each value written and reads back the last one, so every write holds when read back.
    // Before any write it reads 0.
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

// The prefix itself contains a slash. plant/hall1Xoven/sp/set starts with the same characters, but
// not at a level boundary, so it must not be taken as a request.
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
        // The step after each request is where a queued write reaches the line.
        gateway.line(0).step();
    }
    // The first only begins like the prefix: no request, and no answer.
    EXPECT_EQ(writes, std::vector<float>{150});
    for (const Message& m : gateway.store().take(100)) {
        // rfind from position 0 is a starts-with test: every message, answers included, lies under
        // plant/hall1/.
        EXPECT_EQ(m.topic.rfind("plant/hall1/", 0), 0u) << m.topic;
    }
    gateway.line(0).shutdown();
}
