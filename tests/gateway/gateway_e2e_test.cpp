// `draxo serve` as a plant runs it: a real mosquitto, rexsim lines on
// ptys, the gateway as its own process, and a client that watches the
// topics.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "gateway_rig.h"

using namespace gwtest;

namespace {

// Describes one `[[line]]` of the configuration that configText writes. The text in gates and
// extra goes into the file verbatim, so it must already be valid TOML for that position.
struct LineSpec {
    LineSpec(std::string n, std::string p, std::string g, std::string e = {})
        : name(std::move(n)), port(std::move(p)), gates(std::move(g)), extra(std::move(e)) {}
    std::string name;
    std::string port;
    std::string gates; // [[line.gate]] sections
    std::string extra; // more keys of the line
};

// Builds the whole gateway configuration as TOML text. The broker keys and brokerExtra come before
// any `[[line]]`, so brokerExtra can add broker keys or open `[broker.tls]`. In each line, extra
// is written before gates because a key after a `[[line.gate]]` header would belong to that gate,
// not to the line. Every line gets timeout_ms = 100, and status_interval is 1, so status messages
// come about once a second. Callers may append further tables, such as `[homeassistant]`, after
// the returned text.
std::string configText(unsigned brokerPort, const std::string& clientId,
                       const std::vector<LineSpec>& lines, const std::string& brokerExtra = {}) {
    std::ostringstream s;
    s << "prefix = \"plant\"\nstatus_interval = 1\n"
      << "[broker]\nhost = \"127.0.0.1\"\nport = " << brokerPort << "\nclient_id = \"" << clientId
      << "\"\n"
      << brokerExtra;
    for (const auto& l : lines) {
        s << "[[line]]\nname = \"" << l.name << "\"\nport = \"" << l.port
          << "\"\ntimeout_ms = 100\n"
          << l.extra << l.gates;
    }
    return s.str();
}

// Returns one `[[line.gate]]` table. The interval is written by ostream's default formatting, so
// 0.5 gives "0.5" and 1 gives "1". The extra keys land inside this same gate table.
std::string gate(const std::string& name, const std::string& address, double interval,
                 const std::string& extra = {}) {
    std::ostringstream s;
    s << "[[line.gate]]\nname = \"" << name << "\"\naddress = \"" << address
      << "\"\ninterval = " << interval << "\n"
      << extra;
    return s.str();
}

// The is_object check comes first because nlohmann's value() throws on a non-object. Plain
// payloads such as "online", or anything that parses to a non-object, then simply give false.
bool hasState(const Received& r, const std::string& state) {
    auto j = r.json();
    return j.is_object() && j.value("state", "") == state;
}

// Returns a predicate for Probe::waitFor that captures v by value. It matches a message that
// goodValue accepts for v.
auto good(double v) {
    return [v](const Received& r) { return goodValue(r, v); };
}

// Returns a predicate for write results that compares the "outcome" field. It gives false for any
// payload that is not a JSON object.
auto outcome(const std::string& o) {
    return [o](const Received& r) {
        auto j = r.json();
        return j.is_object() && j.value("outcome", "") == o;
    };
}

// Messages on `topic` that arrived in [from, to).
int countBetween(const Probe& p, const std::string& topic, Clock::time_point from,
                 Clock::time_point to) {
    // Only messages whose quality is "good" are counted. Rate comparisons therefore measure
    // successful reads, not the bad-quality messages published while a station or line is down.
    int n = 0;
    for (const auto& m : p.on(topic)) {
        if (m.at >= from && m.at < to && m.json().value("quality", "") == "good") {
            ++n;
        }
    }
    return n;
}

} // namespace

TEST(Gateway, ValuesArriveOnTheirTopicsRetainedWithTheSimulatorsValues) {
    Broker broker;
    // With --frozen the values set through control stay as set, so the exact-value checks below
    // can hold. A station's S1 that nothing sets reads 25 in the other tests.
    Sim sim(shortLink(), {"--stations", "1,2", "--frozen"});
    ASSERT_EQ(sim.control("set 1 S1 123"), "OK");
    ASSERT_EQ(sim.control("set 2 S1 -45.5"), "OK");
    ASSERT_EQ(sim.control("set 1 PN01SN02TM 01.30.00"), "OK");
    ASSERT_EQ(sim.control("set 2 PO03P1 44.5"), "OK");
    // The probe connects before the gateway starts, so it sees the very first publications as well
    // as what the broker retained.
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    // Four gates over two stations, each at 0.5 s. The step and band gates carry selectors, and
    // those selectors must reach the wire, as the trace checks show.
    Gateway gw(configText(broker.port(), "gw-values",
                          {{"oven", sim.link(),
                            gate("sp1", "01S1", 0.5) + gate("sp2", "02S1", 0.5) +
                                gate("step", "01TM", 0.5, "select = { PN = 1, SN = 2 }\n") +
                                gate("band", "02P1", 0.5, "select = { PO = 3 }\n"),
                            "stations = [1, 2]\n"}}));

    EXPECT_TRUE(probe.waitFor("plant/oven/sp1", good(123)));
    EXPECT_TRUE(probe.waitFor("plant/oven/sp2", good(-45.5)));
    // The time gate reports 01:30:00 both as a numeric value (13000) and as text with colons. The
    // simulator holds it with dots.
    auto step = probe.waitFor("plant/oven/step", good(13000));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->json()["text"], "01:30:00");
    auto band = probe.waitFor("plant/oven/band", good(44.5));
    ASSERT_TRUE(band);
    EXPECT_EQ(band->json()["text"], "44.5");
    // The driver asked for exactly what the selectors say.
    EXPECT_NE(sim.trace().find("> EOT 01 PN01SN02TM ENQ"), std::string::npos);
    EXPECT_NE(sim.trace().find("> EOT 02 PO03P1 ENQ"), std::string::npos);
    auto ts = step->json()["ts"].get<std::string>();
    // 24 characters is an ISO-8601 UTC time with milliseconds: 10 for the date, 1 for 'T', 8 for
    // the time, 4 for ".mmm" and 1 for 'Z'.
    EXPECT_EQ(ts.size(), 24u) << ts; // 2026-12-12T14:03:05.123Z
    EXPECT_EQ(ts.back(), 'Z');

    // The gateway announces itself under plant/gateway/<client_id>, using the client_id from the
    // broker section.
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-values",
                              [](const Received& r) { return r.payload == "online"; }));
    EXPECT_TRUE(probe.waitFor("plant/oven/status", [](const Received& r) {
        return hasState(r, "up") && r.json()["reads_per_second"].get<double>() > 0;
    }));
    // Each configured station gets its own status topic, suffixed with its two-digit number.
    EXPECT_TRUE(probe.waitFor("plant/oven/status/02",
                              [](const Received& r) { return hasState(r, "polled"); }));

    // Someone who comes later finds the latest of everything retained.
    Probe late(broker.port(), {"plant/oven/sp2", "plant/gateway/#"});
    // This probe subscribes only after everything was published. It can see -45.5 only if the
    // broker kept the message as retained.
    auto kept = late.waitFor("plant/oven/sp2", good(-45.5));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);
    EXPECT_TRUE(late.waitFor("plant/gateway/gw-values",
                             [](const Received& r) { return r.payload == "online"; }));

    // stop() returns the exit status, so 0 means the gateway ended normally on SIGTERM. Afterwards
    // its own topic must read offline and the line status stopped, within 5 s.
    EXPECT_EQ(gw.stop(SIGTERM), 0) << gw.log();
    EXPECT_TRUE(probe.waitFor(
        "plant/gateway/gw-values", [](const Received& r) { return r.payload == "offline"; }, 5s));
    EXPECT_TRUE(probe.waitFor(
        "plant/oven/status", [](const Received& r) { return hasState(r, "stopped"); }, 5s));
}

TEST(Gateway, WritesThroughMqttReachTheControllerAndAreVerified) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(
        broker.port(), "gw-writes",
        {{"oven", sim.link(),
          gate("sp", "01S1", 0.5, "writable = true\n") +
              gate("step", "01TM", 0.5, "select = { PN = 1, SN = 2 }\nwritable = true\n")}}));
    // Writes are sent only after a first good reading, so the gateway is known to be connected and
    // polling.
    ASSERT_TRUE(probe.waitFor("plant/oven/sp", [](const Received& r) {
        return r.json().value("quality", "") == "good";
    }));

    // MQTT 5: the answer carries the correlation data, and goes to the
    // response topic as well.
    probe.publish("plant/oven/sp/set", "150", false, "corr-1", "plant/reply/7");
    // publish's arguments are topic, payload, retain, correlation data and response topic. The
    // result is checked for the correlation, for the value written back (150) and for not being
    // retained, so a later subscriber gets no stale answer.
    auto result = probe.waitFor("plant/oven/sp/result", outcome("verified"));
    ASSERT_TRUE(result) << gw.log();
    EXPECT_EQ(result->correlation, "corr-1");
    EXPECT_EQ(result->json()["value"], 150.0);
    EXPECT_FALSE(result->retained);
    auto answered = probe.waitFor("plant/reply/7", outcome("verified"));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->correlation, "corr-1");
    // The simulator shows S1 with four integer digits and one decimal, so 150 reads back as
    // "0150.0".
    EXPECT_EQ(sim.control("get 1 S1"), "0150.0");
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(150)));

    // A response topic nothing can be published to (a wildcard, which the
    // broker passes on): the answer still comes on the result topic.
    probe.publish("plant/oven/sp/set", "160", false, "corr-2", "plant/reply/+");
    // The response topic cannot be published to, but the write itself still goes through and the
    // controller ends up at 160.
    auto wild = probe.waitFor("plant/oven/sp/result",
                              [](const Received& r) { return r.correlation == "corr-2"; });
    ASSERT_TRUE(wild) << gw.log();
    EXPECT_EQ(wild->json()["outcome"], "verified");
    EXPECT_EQ(sim.control("get 1 S1"), "0160.0");

    // A time, under the gate's own selectors.
    probe.publish("plant/oven/step/set", "01:45:30");
    ASSERT_TRUE(probe.waitFor("plant/oven/step/result", outcome("verified")));
    EXPECT_EQ(sim.control("get 1 PN01SN02TM"), "01.45.30");
    EXPECT_NE(sim.trace().find("> EOT 01 STX PN01SN02TM01.45.30 ETX"), std::string::npos);

    // MQTT 3.1.1 has no correlation data: an id in the request comes back.
    Probe old(broker.port(), {"plant/oven/sp/result"}, false);
    ASSERT_TRUE(old.waitConnected());
    old.publish("plant/oven/sp/set", R"({"value": 80, "id": "r-9"})");
    auto byId = old.waitFor("plant/oven/sp/result",
                            [](const Received& r) { return r.json().value("id", "") == "r-9"; });
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->json()["outcome"], "verified");
    EXPECT_EQ(sim.control("get 1 S1"), "0080.0");
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, AResponseTopicNeverTurnsAnAnswerIntoAnotherWrite) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    // Subscribing to "#" catches a publish on any topic, including the response topics tried
    // below, wherever they lie.
    Probe probe(broker.port(), {"#"});
    ASSERT_TRUE(probe.waitConnected());
    // Only tm is written. sp1 exists so that a response topic naming its /set topic would cause a
    // second, visible write if the gateway published there.
    Gateway gw(configText(
        broker.port(), "gw-respond",
        {{"l1", sim.link(),
          gate("sp1", "01S1", 0.3, "writable = true\n") +
              gate("tm", "01TM", 0.3, "select = { PN = 1, SN = 1 }\nwritable = true\n")}}));
    ASSERT_TRUE(probe.waitFor("plant/l1/sp1", good(25)));

    struct Case {
        const char* responseTopic;
        // A substring the gateway log must contain, naming the reason the response topic was
        // rejected.
        const char* why; // in the log
    } cases[] = {
        {"plant/l1/sp1/set", "gateway's own request topics"},
        {"other/l9/sp/set", "is a /set topic"},
        {"client/7/answers", "outside response_topic_filter plant/reply/#"},
    };
    // n numbers the cases. It makes each correlation unique and changes the written time per case:
    // 00:10:01, 00:10:02, 00:10:03.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.responseTopic);
        const std::string corr = "attack-" + std::to_string(++n);
        probe.publish("plant/l1/tm/set", "00:10:0" + std::to_string(n), false, corr,
                      c.responseTopic);
        auto r = probe.waitFor("plant/l1/tm/result",
                               [&](const Received& m) { return m.correlation == corr; });
        ASSERT_TRUE(r) << gw.log();
        EXPECT_EQ(r->json()["outcome"], "verified");
        // The write itself must succeed. Only the response topic is dropped, and the log must say
        // so and give the reason.
        EXPECT_NE(gw.log().find(std::string(c.responseTopic) + " not used"), std::string::npos);
        EXPECT_NE(gw.log().find(c.why), std::string::npos) << gw.log();
    }
    // The pause gives any wrongful publish time to reach the probe before the topics are checked
    // for emptiness.
    std::this_thread::sleep_for(500ms);
    for (const auto& c : cases) {
        EXPECT_TRUE(probe.on(c.responseTopic).empty()) << c.responseTopic;
    }
    // No result on sp1 and S1 still at its start value of 25 show that no answer became a write to
    // sp1.
    EXPECT_TRUE(probe.on("plant/l1/sp1/result").empty());
    EXPECT_EQ(sim.control("get 1 S1"), "0025.0");
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, ARefusedWriteSendsNothingToTheLine) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    // sp and time are writable and pv is not. The refusals below test payload parsing, range,
    // form, writability, unknown gates and retained requests.
    Gateway gw(configText(broker.port(), "gw-refuse",
                          {{"oven", sim.link(),
                            gate("sp", "01S1", 0.3, "writable = true\n") + gate("pv", "01M1", 0.3) +
                                gate("time", "01TR", 0.3, "writable = true\n")}}));
    ASSERT_TRUE(probe.waitFor("plant/oven/sp", [](const Received& r) {
        return r.json().value("quality", "") == "good";
    }));
    // The count of writes already in the trace gives the baseline. At the end it must not have
    // grown, which shows that no refused request reached the line.
    const int writesBefore = writesInTrace(sim.trace());

    struct Case {
        const char* gate;
        const char* payload;
        bool retain;
        // A substring that the refusal's "cause" must contain, not the whole cause.
        const char* cause; // part of it
    } cases[] = {
        {"sp", "150.5", false, "150.5"},           {"sp", "abc", false, "abc"},
        {"sp", "99999999", false, "99999999"},     {"sp", "{\"id\": 3}", false, "no \"value\""},
        {"time", "1:30", false, "hh:mm:ss"},       {"pv", "10", false, "not writable"},
        {"nosuch", "10", false, "no gate nosuch"}, {"sp", "150", true, "retained"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gate) + " " + c.payload);
        const std::string topic = std::string("plant/oven/") + c.gate;
        probe.publish(topic + "/set", c.payload, c.retain);
        // Every case waits for a refused outcome on the same result topics. That is why the probe
        // is cleared after each case: an earlier refusal must not satisfy the next wait.
        auto r = probe.waitFor(topic + "/result", outcome("refused"));
        ASSERT_TRUE(r) << gw.log();
        EXPECT_NE(r->json()["cause"].get<std::string>().find(c.cause), std::string::npos)
            << r->payload;
        probe.clear();
        // A retained request would stay on the broker and reach the gateway again on reconnect.
        // Publishing an empty retained payload removes it.
        if (c.retain) {
            probe.publish(topic + "/set", "", true); // clear the retained request
        }
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(writesInTrace(sim.trace()), writesBefore);
    EXPECT_EQ(sim.control("get 1 S1"), "0025.0");
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, ASilentStationIsSkippedWhileTheOtherKeepsItsRate) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1,2", "--frozen"});
    // The relay sits between the gateway and the simulator, so station 2 can be made silent while
    // station 1 keeps answering.
    Relay relay(shortLink(), sim.link());
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    // Both gates poll at 0.2 s. After 3 unanswered reads station 2 is skipped, and it is tried
    // again after 5 s.
    Gateway gw(configText(broker.port(), "gw-skip",
                          {{"oven", relay.link(), gate("a", "01S1", 0.2) + gate("b", "02S1", 0.2),
                            "stations = [1, 2]\nskip_after = 3\nretry_after = 5\n"}}));
    ASSERT_TRUE(probe.waitFor("plant/oven/b", good(25)));
    // The one-second pause lets polling settle before the baseline window opens. The baseline is
    // then the number of good reads of a in a 4 s window.
    std::this_thread::sleep_for(1s);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(4s);
    const int before = countBetween(probe, "plant/oven/a", t0, t0 + 4s);

    relay.silence(2, true);
    auto skipped = probe.waitFor("plant/oven/status/02",
                                 [](const Received& r) { return hasState(r, "skipped"); });
    ASSERT_TRUE(skipped) << gw.log();
    // While skipped, b is published with the cause "station skipped: no answer" and a null value
    // rather than a stale one.
    auto bad = probe.waitFor("plant/oven/b", [](const Received& r) {
        return r.json().value("cause", nlohmann::json()).is_string() &&
               r.json()["cause"] == "station skipped: no answer";
    });
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->json()["value"].is_null());
    auto t1 = Clock::now();
    std::this_thread::sleep_for(4s);
    // The same 4 s window is measured while station 2 is silent. The predicate's value() guard
    // means a missing cause gives false instead of throwing.
    const int during = countBetween(probe, "plant/oven/a", t1, t1 + 4s);
    // Without skipping, every read of b would hold the line for four reply
    // time-outs and a would fall to a third of its rate; one try of b in
    // the window costs far less.
    EXPECT_GE(during, before * 3 / 4) << "before " << before << ", during " << during;

    relay.silence(2, false);
    // Recovery may take up to retry_after (5 s) plus a read, hence the 10 s wait.
    ASSERT_TRUE(probe.waitFor("plant/oven/b", good(25), 10s)) << gw.log();
    EXPECT_TRUE(probe.waitFor("plant/oven/status/02",
                              [](const Received& r) { return hasState(r, "polled"); }));
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, APortLostAndBackWhileAnotherLineRunsOn) {
    Broker broker;
    Sim east(shortLink(), {"--stations", "1", "--frozen"});
    Sim west(shortLink(), {"--stations", "1", "--frozen"});
    ASSERT_EQ(west.control("set 1 S1 77"), "OK");
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    // Two lines on two ptys, each with one gate at 0.2 s. west keeps its own value, 77, so its
    // readings cannot be confused with east's value, 25.
    Gateway gw(configText(broker.port(), "gw-port",
                          {{"east", east.link(), gate("sp", "01S1", 0.2)},
                           {"west", west.link(), gate("sp", "01S1", 0.2)}}));
    ASSERT_TRUE(probe.waitFor("plant/east/sp", good(25)));
    ASSERT_TRUE(probe.waitFor("plant/west/sp", good(77)));
    std::this_thread::sleep_for(1s);
    // The descriptor count is taken once both lines run. After east closes and reopens, the count
    // must come back to this number.
    const int fdsBefore = gw.process().openDescriptors();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    const int westBefore = countBetween(probe, "plant/west/sp", t0, t0 + 3s);

    east.kill();
    auto down =
        probe.waitFor("plant/east/status", [](const Received& r) { return hasState(r, "down"); });
    ASSERT_TRUE(down) << gw.log();
    auto bad = probe.waitFor(
        "plant/east/sp", [](const Received& r) { return r.json().value("quality", "") == "bad"; });
    ASSERT_TRUE(bad);
    // rfind(prefix, 0) == 0 is a starts-with test. The cause begins with "line down: " followed by
    // the open error.
    EXPECT_EQ(bad->json()["cause"].get<std::string>().rfind("line down: ", 0), 0u);
    auto t1 = Clock::now();
    const double cpu = gw.process().cpuSeconds();
    std::this_thread::sleep_for(3s);
    const int westDuring = countBetween(probe, "plant/west/sp", t1, t1 + 3s);
    // West's good reads must keep at least 9/10 of the rate seen before east went down. With 3 s
    // at 0.2 s, that is about 15 reads in each window.
    EXPECT_GE(westDuring, westBefore * 9 / 10) << westBefore << " " << westDuring;
    // The gateway does not spin while it waits to reopen: a few reads of
    // the other line cost it next to nothing.
    EXPECT_LT(gw.process().cpuSeconds() - cpu, 0.3);

    // The gateway reopens by the same path it was configured with, so a new pty behind the same
    // link is enough. Reopening may wait up to 40 s.
    east.start(); // the same --link, a new pty behind it
    ASSERT_TRUE(probe.waitFor(
        "plant/east/status", [](const Received& r) { return hasState(r, "up"); }, 40s))
        << gw.log();
    // Only a reading stamped after t2 counts, so an old message from before the loss cannot pass
    // as the reopened line's value.
    auto t2 = Clock::now();
    ASSERT_TRUE(probe.waitFor("plant/east/sp",
                              [&](const Received& r) { return r.at > t2 && goodValue(r, 25); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gw.process().openDescriptors(), fdsBefore);
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, ValuesResumeAfterTheBrokerRestarts) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    // The gateway starts before any probe. The scoped probe below just confirms the first value,
    // and its connection ends before the broker stops.
    Gateway gw(
        configText(broker.port(), "gw-broker", {{"oven", sim.link(), gate("sp", "01S1", 0.2)}}));
    {
        Probe probe(broker.port(), {"plant/#"});
        ASSERT_TRUE(probe.waitFor("plant/oven/sp", good(25)));
    }
    broker.stop();
    ASSERT_EQ(sim.control("set 1 S1 61"), "OK"); // changes while the broker is away
    std::this_thread::sleep_for(3s);
    // The gateway must stay up without a broker, and keep polling the line.
    EXPECT_TRUE(gw.process().running());
    broker.start();
    Probe probe(broker.port(), {"plant/#"});
    // The broker kept nothing (no persistence): all of it comes again.
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(61), 40s)) << gw.log();
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-broker",
                              [](const Received& r) { return r.payload == "online"; }));
    // A read count above 20 shows the counter ran through the outage. At 0.2 s, the 3 s pause
    // alone accounts for about 15 reads.
    auto status = probe.waitFor("plant/oven/status", [](const Received& r) {
        return hasState(r, "up") && r.json()["reads"].get<int>() > 20;
    });
    EXPECT_TRUE(status); // it polled on meanwhile
    EXPECT_EQ(gw.stop(SIGINT), 0);
}

TEST(Gateway, WaitsForABrokerThatComesLaterAndLogsIn) {
    // The broker is started only later, by broker.start(), after both gateways have tried to
    // connect and backed off. It has two users.
    Broker broker({false, {{"draxo", "s3cret"}, {"viewer", "look"}}, false, {}});
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Sim other(shortLink(), {"--stations", "1", "--frozen"});
    TempDir dir;
    // Password files end in a newline. The good login succeeding shows that a trailing newline is
    // not part of the password.
    std::ofstream(dir / "good.pass") << "s3cret\n";
    std::ofstream(dir / "bad.pass") << "guess\n";
    auto login = [&](const char* file) {
        return "username = \"draxo\"\npassword_file = \"" + (dir / file).string() + "\"\n";
    };
    Gateway gw(configText(broker.port(), "gw-login",
                          {{"oven", sim.link(), gate("sp", "01S1", 0.2)}}, login("good.pass")));
    Gateway wrong(configText(broker.port(), "gw-wrong",
                             {{"oven2", other.link(), gate("sp", "01S1", 0.2)}},
                             login("bad.pass")));
    std::this_thread::sleep_for(2s); // both try, and back off
    broker.start();
    // The probe logs in as the read-only user, which is enough to see the gateway's topics.
    Probe probe(broker.port(), {"plant/#"}, true, {}, {"viewer", "look"});
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(25), 20s)) << gw.log();
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-login",
                              [](const Received& r) { return r.payload == "online"; }));
    // The one that got in tells what kept it out meanwhile.
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-login/status", [](const Received& m) {
        auto j = m.json();
        return j.value("broker", "") == "connected" && j["last_trouble"].is_object() &&
               j["last_trouble"].value("state", "") == "unreachable";
    })) << gw.log();
    // The refused one says why, keeps trying and keeps running.
    auto until = Clock::now() + 10s;
    // The wrong gateway logs its refusal only once the broker runs. The loop polls its log for up
    // to 10 s.
    while (wrong.log().find("refused the connection") == std::string::npos &&
           Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(wrong.log().find("login refused: the broker refused the connection: Not authorized"),
              std::string::npos)
        << wrong.log();
    EXPECT_TRUE(wrong.process().running());
    // A gateway whose login is refused never publishes on its own topic, not even offline.
    EXPECT_TRUE(probe.on("plant/gateway/gw-wrong").empty());
    EXPECT_EQ(wrong.stop(), 0);
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, TalksToABrokerOverTls) {
    Broker::Options options;
    options.tls = true;
    Broker broker(options);
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    // The probe trusts the broker's CA file, as the gateway does through ca_file.
    Probe probe(broker.port(), {"plant/#"}, true, {}, {}, broker.caFile());
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(broker.port(), "gw-tls", {{"oven", sim.link(), gate("sp", "01S1", 0.3)}},
                          "[broker.tls]\nca_file = \"" + broker.caFile() + "\"\n"));
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(25))) << gw.log();
    EXPECT_EQ(gw.stop(), 0);

    // Without a CA file the system's CAs judge the broker, which they do
    // not know: the log says so, not just "a TLS error".
    Gateway system(configText(broker.port(), "gw-tls-system",
                              {{"oven", sim.link(), gate("sp", "01S1", 0.3)}}, "[broker.tls]\n"));
    auto until = Clock::now() + 10s;
    while (system.log().find("TLS failed") == std::string::npos && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(system.log().find("TLS failed: "), std::string::npos) << system.log();
    EXPECT_NE(system.log().find("certificate verify failed"), std::string::npos) << system.log();
    EXPECT_EQ(system.stop(), 0);
}

TEST(Gateway, TwoGatewaysWithOneClientIdAreToldWhy) {
    Broker broker;
    Sim east(shortLink(), {"--stations", "1", "--frozen"});
    Sim west(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    // The first gateway is confirmed delivering before the second connects, so the takeover hits a
    // working session.
    Gateway one(
        configText(broker.port(), "gw-same", {{"east", east.link(), gate("sp", "01S1", 0.3)}}));
    ASSERT_TRUE(probe.waitFor("plant/east/sp", good(25)));
    Gateway two(
        configText(broker.port(), "gw-same", {{"west", west.link(), gate("sp", "01S1", 0.3)}}));
    // Under MQTT the broker drops the older session when a second client connects with the same
    // client id. The first gateway must recognise this and log it, which can take up to 15 s.
    auto until = Clock::now() + 15s;
    while (one.log().find("took the session over") == std::string::npos && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(one.log().find("another client connected with client id gw-same ("),
              std::string::npos)
        << one.log();
    EXPECT_NE(one.log().find("two gateways must not share a client_id"), std::string::npos);
    // The takeover is also published as last_trouble on the first gateway's status topic.
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-same/status", [](const Received& m) {
        auto trouble = m.json()["last_trouble"];
        return trouble.is_object() && trouble.value("state", "") == "session taken over";
    })) << one.log();
    EXPECT_EQ(two.stop(), 0);
    EXPECT_EQ(one.stop(), 0);
}

TEST(Gateway, TwoGatewaysOnOneBrokerKeepToTheirLines) {
    Broker broker;
    Sim east(shortLink(), {"--stations", "1", "--frozen"});
    Sim west(shortLink(), {"--stations", "1", "--frozen"});
    ASSERT_EQ(east.control("set 1 S1 11"), "OK");
    ASSERT_EQ(west.control("set 1 S1 22"), "OK");
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway one(configText(broker.port(), "gw-east",
                           {{"east", east.link(), gate("sp", "01S1", 0.3, "writable = true\n")}}));
    Gateway two(configText(broker.port(), "gw-west",
                           {{"west", west.link(), gate("sp", "01S1", 0.3, "writable = true\n")}}));
    ASSERT_TRUE(probe.waitFor("plant/east/sp", good(11)));
    ASSERT_TRUE(probe.waitFor("plant/west/sp", good(22)));

    // Both gateways see the request on the broker. Only the gateway owning line east may answer,
    // so exactly one result arrives and west gets no write.
    probe.publish("plant/east/sp/set", "33");
    ASSERT_TRUE(probe.waitFor("plant/east/sp/result", outcome("verified")));
    std::this_thread::sleep_for(500ms);
    // The 500 ms pause gives a second, wrongful result time to arrive before the count is checked.
    EXPECT_EQ(probe.on("plant/east/sp/result").size(), 1u); // one gateway answered
    EXPECT_TRUE(probe.on("plant/west/sp/result").empty());
    EXPECT_EQ(east.control("get 1 S1"), "0033.0");
    EXPECT_EQ(west.control("get 1 S1"), "0022.0");
    EXPECT_EQ(writesInTrace(west.trace()), 0);

    EXPECT_EQ(one.stop(), 0);
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-east",
                              [](const Received& r) { return r.payload == "offline"; }));
    // From t on, only gw-west runs. A reading of 22 stamped more than 1 s later shows west still
    // polling.
    auto t = Clock::now();
    EXPECT_TRUE(probe.waitFor(
        "plant/west/sp", [&](const Received& r) { return r.at > t + 1s && goodValue(r, 22); }));
    // gw-west's own topic must never have read offline while the other gateway stopped.
    for (const auto& m : probe.on("plant/gateway/gw-west")) {
        EXPECT_EQ(m.payload, "online");
    }
    // Messages on plant/east/ in the first 500 ms after t may be gw-east's last publications.
    // Anything later would mean something still publishes for east.
    for (const auto& m : probe.all()) {
        if (m.at > t + 500ms) {
            EXPECT_NE(m.topic.rfind("plant/east/", 0), 0u) << m.topic;
        }
    }
    EXPECT_EQ(two.stop(SIGINT), 0);
}

TEST(Gateway, CheckOnlyChecks) {
    TempDir dir;
    // Each run writes the config to plant.toml, runs `draxo serve --check` on it with stderr going
    // to err.txt, and returns its exit status: 0 when valid, 2 on errors.
    auto run = [&](const std::string& config) {
        { std::ofstream(dir / "plant.toml") << config; }
        Process p({(binDir() / "draxo").string(), "serve", "--check", "--config",
                   (dir / "plant.toml").string()},
                  dir / "err.txt");
        return p.wait(10s);
    };
    // Nobody listens on port 1: a check does not try the broker.
    EXPECT_EQ(run(configText(1, "gw-check", {{"oven", "ttyUSB0", gate("sp", "01S1", 1)}})), 0)
        << slurp(dir / "err.txt");
    // err.txt is removed between runs so that each check reads only that run's messages.
    fs::remove(dir / "err.txt");
    EXPECT_EQ(run(configText(1, "gw-check",
                             {{"oven", "ttyUSB0", gate("sp", "01S9", 1) + gate("sp", "01TM", 1)}})),
              2);
    std::string err = slurp(dir / "err.txt");
    EXPECT_NE(err.find("plant.toml:13: line[1].gate[1].address: gate '01S9': S9 is no identifier"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("line[1].gate[2].name: 'sp' names another gate"), std::string::npos) << err;
    EXPECT_NE(err.find("3 errors"), std::string::npos) << err;

    // Mistakes that used to pass, each with what --check says.
    Broker::Options tlsOptions;
    tlsOptions.tls = true;
    tlsOptions.startNow = false;
    // A broker that is never started still supplies its CA, server certificate and key files for
    // the TLS checks.
    Broker tlsBroker(tlsOptions); // only for its certificates
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    // The simulator's link is a symlink. Its target, given as a second line's port, must be
    // recognised as the same device.
    const std::string target = fs::read_symlink(sim.link()).string();
    auto line = [](const std::string& name, const std::string& port, const std::string& gates) {
        return LineSpec{name, port, gates};
    };
    auto withHost = [&](const std::string& host) {
        std::string c = configText(1, "gw-check", {line("oven", "ttyUSB0", gate("sp", "01S1", 1))});
        c.replace(c.find("host = \"127.0.0.1\""), 18, "host = \"" + host + "\"");
        return c;
    };
    auto withTls = [&](const std::string& tls) {
        return configText(1, "gw-check", {line("oven", "ttyUSB0", gate("sp", "01S1", 1))},
                          "[broker.tls]\n" + tls);
    };
    // Each pair is a config and a substring its check must print, with exit status 2.
    const std::vector<std::pair<std::string, std::string>> mistakes = {
        {withHost("mqtt://127.0.0.1:1883"), "broker.host: 'mqtt://127.0.0.1:1883' is no host name"},
        {withHost("127.0.0.1:1883"), "broker.host: '127.0.0.1:1883' is no host name"},
        {withHost("broker one"), "broker.host: 'broker one' is no host name"},
        {configText(1, "gw-check",
                    {line("oven", "ttyUSB0", gate("pv", "01M1", 1, "writable = true\n"))}),
         "line[1].gate[1].writable: M1 is read-only"},
        {configText(1, "gw-check",
                    {line("a", "ttyUSB0", gate("sp", "01S1", 1)),
                     line("b", "/dev/ttyUSB0", gate("sp", "01S1", 1))}),
         "line[2].port: '/dev/ttyUSB0' is /dev/ttyUSB0, the port of another line ('ttyUSB0')"},
        {configText(1, "gw-check",
                    {line("a", sim.link(), gate("sp", "01S1", 1)),
                     line("b", target, gate("sp", "01S1", 1))}),
         "line[2].port: '" + target + "' is " + target + ", the port of another line"},
        {withTls("ca_file = \"/etc/hostname\"\n"),
         "broker.tls.ca_file: /etc/hostname holds no PEM certificate"},
        {withTls("ca_file = \"" + tlsBroker.caFile() + "\"\ncert_file = \"" +
                 tlsBroker.file("server.pem") + "\"\nkey_file = \"" + tlsBroker.file("ca.key") +
                 "\"\n"),
         "broker.tls.key_file: " + tlsBroker.file("ca.key") + " is not the key of the certificate"},
    };
    for (const auto& [config, message] : mistakes) {
        SCOPED_TRACE(message);
        fs::remove(dir / "err.txt");
        EXPECT_EQ(run(config), 2);
        EXPECT_NE(slurp(dir / "err.txt").find(message), std::string::npos)
            << slurp(dir / "err.txt");
    }
    // A client certificate with its own key, and no CA file (the system's
    // CAs then) is good.
    fs::remove(dir / "err.txt");
    // The certificate with its own key passes. With no CA file the system's CAs are used, and
    // --check accepts that.
    EXPECT_EQ(run(withTls("cert_file = \"" + tlsBroker.file("server.pem") + "\"\nkey_file = \"" +
                          tlsBroker.file("server.key") + "\"\n")),
              0)
        << slurp(dir / "err.txt");

    // The example in the repository holds.
    Process example(
        {(binDir() / "draxo").string(), "serve", "--check", "--config", GATEWAY_EXAMPLE_CONFIG},
        dir / "example.txt");
    EXPECT_EQ(example.wait(10s), 0) << slurp(dir / "example.txt");
}

TEST(Gateway, PayloadsTimesInSecondsOneLineCausesAndOneLogLinePerWrite) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    // The selectors are PN = 1 and SN = 1, so the simulator's value is set under PN01SN01TM.
    ASSERT_EQ(sim.control("set 1 PN01SN01TM 01.30.00"), "OK");
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(
        configText(broker.port(), "gw-payloads",
                   {{"oven", sim.link(),
                     gate("sp", "01S1", 0.3, "writable = true\n") +
                         gate("tm", "01TM", 0.3, "select = { PN = 1, SN = 1 }\nwritable = true\n")},
                    // A port that is not there: its cause is short, the log says more.
                    {"gone", "ttyNOPE9", gate("sp", "01S1", 0.3)}}));
    auto tm = probe.waitFor("plant/oven/tm", good(13000));
    ASSERT_TRUE(tm) << gw.log();
    // seconds is the time in seconds: 1*3600 + 30*60 = 5400 for 01:30:00.
    EXPECT_EQ(tm->json()["seconds"], 5400);
    EXPECT_EQ(tm->json()["text"], "01:30:00");

    // A write in seconds, answered with the seconds the controller holds.
    probe.publish("plant/oven/tm/set", R"({"seconds": 6330, "id": "t1"})");
    auto r = probe.waitFor("plant/oven/tm/result", outcome("verified"));
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->json()["seconds"], 6330);
    EXPECT_EQ(sim.control("get 1 PN01SN01TM"), "01.45.30");

    // A key twice: refused, nothing written.
    probe.publish("plant/oven/sp/set", R"({"value": 162, "value": 9})", false, "dup-1");
    auto dup = probe.waitFor("plant/oven/sp/result", outcome("refused"));
    ASSERT_TRUE(dup);
    EXPECT_NE(dup->json()["cause"].get<std::string>().find("\"value\" twice"), std::string::npos);
    // seconds is accepted only for time gates, so on a numeric gate it is refused too. S1 stays at
    // 25 after both refusals.
    probe.publish("plant/oven/sp/set", R"({"seconds": 60})");
    ASSERT_TRUE(probe.waitFor("plant/oven/sp/result", [](const Received& m) {
        return m.json().value("cause", "").find("for the time gates") != std::string::npos;
    }));
    EXPECT_EQ(sim.control("get 1 S1"), "0025.0");
    // Refused writes count in the line's status with the others.
    EXPECT_TRUE(probe.waitFor("plant/oven/status", [](const Received& m) {
        auto w = m.json().value("writes", nlohmann::json::object());
        return w.value("refused", 0) == 2 && w.value("verified", 0) == 1;
    })) << gw.log();

    auto down = probe.waitFor(
        "plant/gone/sp", [](const Received& m) { return m.json().value("quality", "") == "bad"; });
    ASSERT_TRUE(down);
    // The published cause is one line. The log adds more after a repeated "no such device;", as
    // checked after stop.
    EXPECT_EQ(down->json()["cause"], "line down: cannot open port ttyNOPE9: no such device");

    EXPECT_EQ(gw.stop(), 0);
    // Each write leaves one log line with topic, payload, id or correlation, outcome and, for
    // refusals, the cause.
    const std::string log = gw.log();
    EXPECT_NE(log.find("write plant/oven/tm: \"01:45:30\" (id \"t1\") verified"), std::string::npos)
        << log;
    EXPECT_NE(log.find("write plant/oven/sp: \"{\"value\": 162, \"value\": 9}\" (correlation "
                       "dup-1) refused: the JSON request names \"value\" twice"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cannot open port ttyNOPE9: no such device; no such device:"),
              std::string::npos)
        << log;
}

TEST(Gateway, AnUnchangedValueIsRepublishedAtItsMaxAge) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(
        broker.port(), "gw-age",
        {{"oven", sim.link(),
          gate("sp", "01S1", 0.2, "publish = \"on-change\"\ndeadband = 5\nmax_age = 1\n")}}));
    ASSERT_TRUE(probe.waitFor("plant/oven/sp", good(25)));
    // 27 differs from 25 by 2, less than the deadband, so only a max-age republish can carry it.
    ASSERT_EQ(sim.control("set 1 S1 27"), "OK"); // inside the deadband
    auto t = Clock::now();
    // Only a message more than 1.5 s after the change counts, which a max-age republish must
    // supply. It must carry 27, the latest read, not the 25 published before.
    ASSERT_TRUE(probe.waitFor(
        "plant/oven/sp", [&](const Received& m) { return m.at > t + 1500ms && goodValue(m, 27); },
        5s))
        << gw.log();
    std::set<std::string> stamps;
    for (const auto& m : probe.on("plant/oven/sp")) {
        stamps.insert(m.json()["ts"].get<std::string>());
    }
    // At least three distinct timestamps show that each republish is stamped anew: the first
    // publish plus at least two republishes.
    EXPECT_GE(stamps.size(), 3u);
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, ARestartClearsTheRetainedTopicsItNoLongerHas) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Sim other(shortLink(), {"--stations", "2", "--frozen"});
    const std::string discovery = "[homeassistant]\ndiscovery = true\n";
    {
        Gateway gw(
            configText(broker.port(), "gw-manifest",
                       {{"oven", sim.link(), gate("a", "01S1", 0.3) + gate("b", "01M1", 0.3)},
                        {"press", other.link(), gate("p", "02S1", 0.3)}}) +
            discovery);
        Probe probe(broker.port(), {"plant/#", "homeassistant/#"});
        // Gate b reads M1, and any message on it will do. This only waits until b has been
        // published, so its retained topic exists.
        ASSERT_TRUE(probe.waitFor("plant/oven/b", [](const Received&) { return true; }));
        ASSERT_TRUE(probe.waitFor("plant/press/p", good(25)));
        // The manifest lists every topic the gateway publishes, including station status topics.
        // press being listed shows the first run's set is complete.
        ASSERT_TRUE(probe.waitFor("plant/gateway/gw-manifest/manifest", [](const Received& m) {
            return m.payload.find("plant/press/status/02") != std::string::npos;
        }));
        ASSERT_TRUE(probe.waitFor("homeassistant/sensor/draxo_gw-manifest/oven_b/config",
                                  [](const Received& m) { return !m.payload.empty(); }));
        EXPECT_EQ(gw.stop(), 0);
    }
    // The same gateway without gate b and line press.
    Gateway gw(
        configText(broker.port(), "gw-manifest", {{"oven", sim.link(), gate("a", "01S1", 0.3)}}) +
        discovery);
    Probe watch(broker.port(), {"plant/gateway/gw-manifest/manifest"});
    // The new manifest without press shows the restarted gateway has published its own list.
    ASSERT_TRUE(watch.waitFor("plant/gateway/gw-manifest/manifest", [](const Received& m) {
        return m.payload.find("plant/press") == std::string::npos;
    }));
    auto until = Clock::now() + 10s;
    std::vector<std::string> left;
    // A fresh probe each round sees exactly what the broker retains now. Empty retained payloads
    // are deletions and are skipped. The loop repeats until no removed gate's topic remains, or 10
    // s pass.
    do {
        std::this_thread::sleep_for(200ms);
        // Someone who comes now finds only what is configured.
        Probe late(broker.port(), {"plant/#", "homeassistant/#"});
        ASSERT_TRUE(late.waitFor("plant/oven/a", good(25)));
        std::this_thread::sleep_for(300ms);
        left.clear();
        for (const auto& m : late.all()) {
            if (m.retained && !m.payload.empty()) {
                left.push_back(m.topic);
            }
        }
    } while (std::any_of(left.begin(), left.end(),
                         [](const std::string& t) {
                             return t.find("/press") != std::string::npos ||
                                    t.find("oven/b") != std::string::npos ||
                                    t.find("oven_b") != std::string::npos;
                         }) &&
             Clock::now() < until);
    for (const auto& t : left) {
        EXPECT_EQ(t.find("/press"), std::string::npos) << t;
        EXPECT_EQ(t.find("oven/b"), std::string::npos) << t;
        EXPECT_EQ(t.find("oven_b"), std::string::npos) << t;
    }
    // The kept gate's discovery config must survive the cleanup.
    EXPECT_NE(
        std::find(left.begin(), left.end(), "homeassistant/sensor/draxo_gw-manifest/oven_a/config"),
        left.end());
    EXPECT_NE(gw.log().find("cleared the retained plant/press/status"), std::string::npos)
        << gw.log();
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, HomeAssistantFindsEveryGateByDiscovery) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"ha/#"});
    ASSERT_TRUE(probe.waitConnected());
    // The discovery prefix is "ha". pv is read-only with a unit and class, sp is writable with
    // limits, and tm is a writable time gate.
    Gateway gw(
        configText(
            broker.port(), "gw-ha",
            {{"oven", sim.link(),
              gate("pv", "01M1", 0.5, "unit = \"°C\"\ndevice_class = \"temperature\"\n") +
                  gate("sp", "01S1", 0.5,
                       "writable = true\nunit = \"°C\"\nmin = 0\nmax = 400\nstep = 1\n") +
                  gate("tm", "01TM", 0.5, "select = { PN = 1, SN = 1 }\nwritable = true\n")}}) +
        "[homeassistant]\ndiscovery = true\nprefix = \"ha\"\n");
    // A read-only gate is announced as a sensor, writable ones as numbers, the time gate too.
    // Topics combine the discovery prefix, component, "draxo_" plus client_id, and line_gate.
    auto sensor = probe.waitFor("ha/sensor/draxo_gw-ha/oven_pv/config",
                                [](const Received& m) { return m.retained || !m.payload.empty(); });
    auto number = probe.waitFor("ha/number/draxo_gw-ha/oven_sp/config",
                                [](const Received& m) { return !m.payload.empty(); });
    auto time = probe.waitFor("ha/number/draxo_gw-ha/oven_tm/config",
                              [](const Received& m) { return !m.payload.empty(); });
    ASSERT_TRUE(sensor && number && time) << gw.log();
    std::cout << "published on " << number->topic << ":\n" << number->payload << "\n";
    auto s = sensor->json();
    EXPECT_EQ(s["state_topic"], "plant/oven/pv");
    EXPECT_EQ(s["value_template"], "{{ value_json.value }}");
    EXPECT_EQ(s["unit_of_measurement"], "°C");
    EXPECT_EQ(s["device_class"], "temperature");
    EXPECT_EQ(s["unique_id"], "draxo_gw-ha_oven_pv");
    EXPECT_FALSE(s.contains("command_topic"));
    EXPECT_EQ(s["availability"][0]["topic"], "plant/gateway/gw-ha");
    // availability_mode "all" with the gateway's own topic: entities show unavailable when the
    // gateway is offline.
    EXPECT_EQ(s["availability_mode"], "all");
    auto n = number->json();
    EXPECT_EQ(n["command_topic"], "plant/oven/sp/set");
    EXPECT_EQ(n["min"], 0);
    EXPECT_EQ(n["max"], 400);
    EXPECT_EQ(n["step"], 1);
    // One device per station: all three gates on it.
    EXPECT_EQ(n["device"], s["device"]);
    EXPECT_EQ(time->json()["device"], s["device"]);
    // The device identifier ends in the line name and the station number, so gates of one station
    // share one device.
    EXPECT_EQ(s["device"]["identifiers"][0], "draxo_gw-ha_oven_01");
    auto t = time->json();
    // The time gate is shown and set in seconds. The command template wraps the entered number as
    // {"seconds": n}, the form the gateway accepts.
    EXPECT_EQ(t["value_template"], "{{ value_json.seconds }}");
    EXPECT_EQ(t["command_template"], "{\"seconds\": {{ value | int }}}");
    EXPECT_EQ(t["device_class"], "duration");

    // What Home Assistant sends for the number is a write that holds.
    Probe ha(broker.port(), {"plant/oven/sp/result"});
    ASSERT_TRUE(ha.waitConnected());
    ha.publish("plant/oven/sp/set", "150");
    ASSERT_TRUE(ha.waitFor("plant/oven/sp/result", outcome("verified"))) << gw.log();
    EXPECT_EQ(gw.stop(), 0);
}

// The ACL recipe of docs/gateway.md, as mosquitto enforces it, with the
// gateway's own refusal of response topics on top.
TEST(Gateway, TheBrokersAclDecidesWhoWritesWhichGate) {
    // gw may do anything under plant/, and viewer may only read. op reads, may write only sp's
    // /set topic, and reads replies under plant/reply/<own user name>/.
    const std::string acl = "user gw\n"
                            "topic readwrite plant/#\n"
                            "user viewer\n"
                            "topic read plant/#\n"
                            "user op\n"
                            "topic read plant/#\n"
                            "topic write plant/oven/sp/set\n"
                            "pattern read plant/reply/%u/#\n";
    Broker::Options options;
    options.users = {{"gw", "gw-pass"}, {"viewer", "look"}, {"op", "op-pass"}};
    options.acl = acl;
    Broker broker(options);
    Sim sim(shortLink(), {"--stations", "1,2", "--frozen"});
    TempDir dir;
    // The gateway logs in as gw through a password file.
    std::ofstream(dir / "gw.pass") << "gw-pass\n";
    Gateway gw(
        configText(broker.port(), "gw-acl",
                   {{"oven", sim.link(),
                     gate("sp", "01S1", 0.3, "writable = true\n") +
                         gate("sp2", "02S1", 0.3, "writable = true\n"),
                     "stations = [1, 2]\n"}},
                   "username = \"gw\"\npassword_file = \"" + (dir / "gw.pass").string() + "\"\n"));
    Probe viewer(broker.port(), {"plant/#"}, true, {}, {"viewer", "look"});
    Probe op(broker.port(), {"plant/#"}, true, {}, {"op", "op-pass"});
    ASSERT_TRUE(viewer.waitFor("plant/oven/sp2", good(25))) << gw.log();
    ASSERT_TRUE(op.waitConnected());
    // Counts "Denied PUBLISH" lines in the broker's log. A rise means the broker dropped a publish
    // before any subscriber saw it.
    auto denied = [&] {
        const std::string log = slurp(broker.file("mosquitto.log"));
        int n = 0;
        for (auto at = log.find("Denied PUBLISH"); at != std::string::npos;
             at = log.find("Denied PUBLISH", at + 1)) {
            ++n;
        }
        return n;
    };

    struct Case {
        const char* who;
        const char* topic;
        const char* value;
        const char* responseTopic;
        // The three strings after it: where the answer comes ("" when the broker drops the
        // request), and the values of station 1's and station 2's S1 afterwards.
        const char* answeredOn; // where the answer comes, or "" when the broker drops it
        const char* s1;         // station 1 S1 afterwards
        const char* s2;         // station 2 S1 afterwards
    } cases[] = {
        {"viewer", "plant/oven/sp/set", "111", "", "", "0025.0", "0025.0"},
        {"viewer", "plant/oven/sp/set", "112", "plant/reply/viewer/1", "", "0025.0", "0025.0"},
        {"op", "plant/oven/sp/set", "120", "", "plant/oven/sp/result", "0120.0", "0025.0"},
        {"op", "plant/oven/sp2/set", "130", "", "", "0120.0", "0025.0"},
        {"op", "plant/oven/sp/set", "140", "plant/oven/sp2/set", "plant/oven/sp/result", "0140.0",
         "0025.0"},
        {"op", "plant/oven/sp/set", "150", "plant/reply/op/1", "plant/reply/op/1", "0150.0",
         "0025.0"},
    };
    std::cout << "who     request             response topic          answered on           S1 "
                 "st.1  S1 st.2\n";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + c.topic + " " + c.value + " " + c.responseTopic);
        // Each case publishes from the chosen user's probe with a unique correlation. It then
        // either waits for the answer or waits for the broker's deny count to rise.
        Probe& client = std::string(c.who) == "op" ? op : viewer;
        const std::string corr = "acl-" + std::to_string(++n);
        const int deniedBefore = denied();
        client.publish(c.topic, c.value, false, corr, c.responseTopic);
        std::string answered = "-";
        // A non-empty answeredOn means the request must get through and be verified.
        if (*c.answeredOn != 0) {
            auto r = client.waitFor(c.answeredOn,
                                    [&](const Received& m) { return m.correlation == corr; });
            ASSERT_TRUE(r) << gw.log();
            EXPECT_EQ(r->json()["outcome"], "verified");
            answered = c.answeredOn;
        } else {
            // The broker refuses it before the gateway sees it.
            auto until = Clock::now() + 10s;
            while (denied() == deniedBefore && Clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_GT(denied(), deniedBefore);
        }
        EXPECT_EQ(sim.control("get 1 S1"), c.s1);
        EXPECT_EQ(sim.control("get 2 S1"), c.s2);
        // substr(11) drops "plant/oven/", which is 11 characters long, to keep the printed table
        // narrow.
        std::printf("%-7s %-19s %-23s %-21s %-8s %s\n", c.who,
                    (std::string(c.topic).substr(11) + " " + c.value).c_str(),
                    *c.responseTopic != 0 ? c.responseTopic : "-", answered.c_str(),
                    sim.control("get 1 S1").c_str(), sim.control("get 2 S1").c_str());
    }
    // op must never see answers to the viewer's two requests or to its own denied sp2 write,
    // because none of them reached the gateway.
    for (const auto& m : op.all()) {
        EXPECT_NE(m.correlation, "acl-1");
        EXPECT_NE(m.correlation, "acl-2");
        EXPECT_NE(m.correlation, "acl-4");
    }
    // Nothing may arrive on sp2's /set topic: the gateway did not answer there in case 5.
    EXPECT_TRUE(op.on("plant/oven/sp2/set").empty());
    EXPECT_EQ(gw.stop(), 0);
}
