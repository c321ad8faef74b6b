// `draxo serve` as a plant runs it: a real mosquitto, rexsim lines on
// ptys, the gateway as its own process, and a client that watches the
// topics.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "fixtures.h"

using namespace gwtest;

namespace {

struct LineSpec {
    LineSpec(std::string n, std::string p, std::string g, std::string e = {})
        : name(std::move(n)), port(std::move(p)), gates(std::move(g)), extra(std::move(e)) {}
    std::string name;
    std::string port;
    std::string gates; // [[line.gate]] sections
    std::string extra; // more keys of the line
};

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

std::string gate(const std::string& name, const std::string& address, double interval,
                 const std::string& extra = {}) {
    std::ostringstream s;
    s << "[[line.gate]]\nname = \"" << name << "\"\naddress = \"" << address
      << "\"\ninterval = " << interval << "\n"
      << extra;
    return s.str();
}

bool hasState(const Received& r, const std::string& state) {
    auto j = r.json();
    return j.is_object() && j.value("state", "") == state;
}

auto good(double v) {
    return [v](const Received& r) { return goodValue(r, v); };
}

auto outcome(const std::string& o) {
    return [o](const Received& r) {
        auto j = r.json();
        return j.is_object() && j.value("outcome", "") == o;
    };
}

// Messages on `topic` that arrived in [from, to).
int countBetween(const Probe& p, const std::string& topic, Clock::time_point from,
                 Clock::time_point to) {
    int n = 0;
    for (const auto& m : p.on(topic)) {
        if (m.at >= from && m.at < to && m.json().value("quality", "") == "good") {
            ++n;
        }
    }
    return n;
}

// Write requests the simulator saw (its trace shows them as "> EOT nn STX ...").
int writesInTrace(const std::string& trace) {
    int n = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find("> EOT") != std::string::npos && line.find(" STX ") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

} // namespace

TEST(Gateway, ValuesArriveOnTheirTopicsRetainedWithTheSimulatorsValues) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1,2", "--frozen"});
    ASSERT_EQ(sim.control("set 1 S1 123"), "OK");
    ASSERT_EQ(sim.control("set 2 S1 -45.5"), "OK");
    ASSERT_EQ(sim.control("set 1 PN01SN02TM 01.30.00"), "OK");
    ASSERT_EQ(sim.control("set 2 PO03P1 44.5"), "OK");
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(broker.port(), "gw-values",
                          {{"oven", sim.link(),
                            gate("sp1", "01S1", 0.5) + gate("sp2", "02S1", 0.5) +
                                gate("step", "01TM", 0.5, "select = { PN = 1, SN = 2 }\n") +
                                gate("band", "02P1", 0.5, "select = { PO = 3 }\n"),
                            "stations = [1, 2]\n"}}));

    EXPECT_TRUE(probe.waitFor("plant/oven/sp1", good(123)));
    EXPECT_TRUE(probe.waitFor("plant/oven/sp2", good(-45.5)));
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
    EXPECT_EQ(ts.size(), 24u) << ts; // 2026-12-12T14:03:05.123Z
    EXPECT_EQ(ts.back(), 'Z');

    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-values",
                              [](const Received& r) { return r.payload == "online"; }));
    EXPECT_TRUE(probe.waitFor("plant/oven/status", [](const Received& r) {
        return hasState(r, "up") && r.json()["reads_per_second"].get<double>() > 0;
    }));
    EXPECT_TRUE(probe.waitFor("plant/oven/status/02",
                              [](const Received& r) { return hasState(r, "polled"); }));

    // Someone who comes later finds the latest of everything retained.
    Probe late(broker.port(), {"plant/oven/sp2", "plant/gateway/#"});
    auto kept = late.waitFor("plant/oven/sp2", good(-45.5));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);
    EXPECT_TRUE(late.waitFor("plant/gateway/gw-values",
                             [](const Received& r) { return r.payload == "online"; }));

    EXPECT_EQ(gw.stop(SIGTERM), 0) << gw.log();
    EXPECT_TRUE(probe.waitFor(
        "plant/gateway/gw-values", [](const Received& r) { return r.payload == "offline"; }, 5s));
    EXPECT_TRUE(probe.waitFor(
        "plant/oven/status", [](const Received& r) { return hasState(r, "stopped"); }, 5s));
}

TEST(Gateway, WritesThroughMqttReachTheControllerAndAreVerified) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#", "client/7/answers"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(
        broker.port(), "gw-writes",
        {{"oven", sim.link(),
          gate("sp", "01S1", 0.5, "writable = true\n") +
              gate("step", "01TM", 0.5, "select = { PN = 1, SN = 2 }\nwritable = true\n")}}));
    ASSERT_TRUE(probe.waitFor("plant/oven/sp", [](const Received& r) {
        return r.json().value("quality", "") == "good";
    }));

    // MQTT 5: the answer carries the correlation data, and goes to the
    // response topic as well.
    probe.publish("plant/oven/sp/set", "150", false, "corr-1", "client/7/answers");
    auto result = probe.waitFor("plant/oven/sp/result", outcome("verified"));
    ASSERT_TRUE(result) << gw.log();
    EXPECT_EQ(result->correlation, "corr-1");
    EXPECT_EQ(result->json()["value"], 150.0);
    EXPECT_FALSE(result->retained);
    auto answered = probe.waitFor("client/7/answers", outcome("verified"));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->correlation, "corr-1");
    EXPECT_EQ(sim.control("get 1 S1"), "0150.0");
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(150)));

    // A response topic nothing can be published to (a wildcard, which the
    // broker passes on): the answer still comes on the result topic.
    probe.publish("plant/oven/sp/set", "160", false, "corr-2", "client/+/answers");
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

TEST(Gateway, ARefusedWriteSendsNothingToTheLine) {
    Broker broker;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(broker.port(), "gw-refuse",
                          {{"oven", sim.link(),
                            gate("sp", "01S1", 0.3, "writable = true\n") + gate("pv", "01M1", 0.3) +
                                gate("time", "01TR", 0.3, "writable = true\n")}}));
    ASSERT_TRUE(probe.waitFor("plant/oven/sp", [](const Received& r) {
        return r.json().value("quality", "") == "good";
    }));
    const int writesBefore = writesInTrace(sim.trace());

    struct Case {
        const char* gate;
        const char* payload;
        bool retain;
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
        auto r = probe.waitFor(topic + "/result", outcome("refused"));
        ASSERT_TRUE(r) << gw.log();
        EXPECT_NE(r->json()["cause"].get<std::string>().find(c.cause), std::string::npos)
            << r->payload;
        probe.clear();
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
    Relay relay(shortLink(), sim.link());
    Probe probe(broker.port(), {"plant/#"});
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(broker.port(), "gw-skip",
                          {{"oven", relay.link(), gate("a", "01S1", 0.2) + gate("b", "02S1", 0.2),
                            "stations = [1, 2]\nskip_after = 3\nretry_after = 5\n"}}));
    ASSERT_TRUE(probe.waitFor("plant/oven/b", good(25)));
    std::this_thread::sleep_for(1s);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(4s);
    const int before = countBetween(probe, "plant/oven/a", t0, t0 + 4s);

    relay.silence(2, true);
    auto skipped = probe.waitFor("plant/oven/status/02",
                                 [](const Received& r) { return hasState(r, "skipped"); });
    ASSERT_TRUE(skipped) << gw.log();
    auto bad = probe.waitFor("plant/oven/b", [](const Received& r) {
        return r.json().value("cause", nlohmann::json()).is_string() &&
               r.json()["cause"] == "station skipped: no answer";
    });
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->json()["value"].is_null());
    auto t1 = Clock::now();
    std::this_thread::sleep_for(4s);
    const int during = countBetween(probe, "plant/oven/a", t1, t1 + 4s);
    // Without skipping, every read of b would hold the line for four reply
    // time-outs and a would fall to a third of its rate; one try of b in
    // the window costs far less.
    EXPECT_GE(during, before * 3 / 4) << "before " << before << ", during " << during;

    relay.silence(2, false);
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
    Gateway gw(configText(broker.port(), "gw-port",
                          {{"east", east.link(), gate("sp", "01S1", 0.2)},
                           {"west", west.link(), gate("sp", "01S1", 0.2)}}));
    ASSERT_TRUE(probe.waitFor("plant/east/sp", good(25)));
    ASSERT_TRUE(probe.waitFor("plant/west/sp", good(77)));
    std::this_thread::sleep_for(1s);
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
    EXPECT_EQ(bad->json()["cause"].get<std::string>().rfind("line down: ", 0), 0u);
    auto t1 = Clock::now();
    const double cpu = gw.process().cpuSeconds();
    std::this_thread::sleep_for(3s);
    const int westDuring = countBetween(probe, "plant/west/sp", t1, t1 + 3s);
    EXPECT_GE(westDuring, westBefore * 9 / 10) << westBefore << " " << westDuring;
    // The gateway does not spin while it waits to reopen: a few reads of
    // the other line cost it next to nothing.
    EXPECT_LT(gw.process().cpuSeconds() - cpu, 0.3);

    east.start(); // the same --link, a new pty behind it
    ASSERT_TRUE(probe.waitFor(
        "plant/east/status", [](const Received& r) { return hasState(r, "up"); }, 40s))
        << gw.log();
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
    Gateway gw(
        configText(broker.port(), "gw-broker", {{"oven", sim.link(), gate("sp", "01S1", 0.2)}}));
    {
        Probe probe(broker.port(), {"plant/#"});
        ASSERT_TRUE(probe.waitFor("plant/oven/sp", good(25)));
    }
    broker.stop();
    ASSERT_EQ(sim.control("set 1 S1 61"), "OK"); // changes while the broker is away
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(gw.process().running());
    broker.start();
    Probe probe(broker.port(), {"plant/#"});
    // The broker kept nothing (no persistence): all of it comes again.
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(61), 40s)) << gw.log();
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-broker",
                              [](const Received& r) { return r.payload == "online"; }));
    auto status = probe.waitFor("plant/oven/status", [](const Received& r) {
        return hasState(r, "up") && r.json()["reads"].get<int>() > 20;
    });
    EXPECT_TRUE(status); // it polled on meanwhile
    EXPECT_EQ(gw.stop(SIGINT), 0);
}

TEST(Gateway, WaitsForABrokerThatComesLaterAndLogsIn) {
    Broker broker({false, {{"draxo", "s3cret"}, {"viewer", "look"}}});
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Sim other(shortLink(), {"--stations", "1", "--frozen"});
    TempDir dir;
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
    Probe probe(broker.port(), {"plant/#"}, true, {}, {"viewer", "look"});
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(25), 20s)) << gw.log();
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-login",
                              [](const Received& r) { return r.payload == "online"; }));
    // The refused one says why, keeps trying and keeps running.
    auto until = Clock::now() + 10s;
    while (wrong.log().find("refused the connection") == std::string::npos &&
           Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(wrong.log().find("refused the connection: Not authorized"), std::string::npos)
        << wrong.log();
    EXPECT_TRUE(wrong.process().running());
    EXPECT_TRUE(probe.on("plant/gateway/gw-wrong").empty());
    EXPECT_EQ(wrong.stop(), 0);
    EXPECT_EQ(gw.stop(), 0);
}

TEST(Gateway, TalksToABrokerOverTls) {
    Broker::Options options;
    options.tls = true;
    Broker broker(options);
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe probe(broker.port(), {"plant/#"}, true, {}, {}, broker.caFile());
    ASSERT_TRUE(probe.waitConnected());
    Gateway gw(configText(broker.port(), "gw-tls", {{"oven", sim.link(), gate("sp", "01S1", 0.3)}},
                          "[broker.tls]\nca_file = \"" + broker.caFile() + "\"\n"));
    EXPECT_TRUE(probe.waitFor("plant/oven/sp", good(25))) << gw.log();
    EXPECT_EQ(gw.stop(), 0);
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

    probe.publish("plant/east/sp/set", "33");
    ASSERT_TRUE(probe.waitFor("plant/east/sp/result", outcome("verified")));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(probe.on("plant/east/sp/result").size(), 1u); // one gateway answered
    EXPECT_TRUE(probe.on("plant/west/sp/result").empty());
    EXPECT_EQ(east.control("get 1 S1"), "0033.0");
    EXPECT_EQ(west.control("get 1 S1"), "0022.0");
    EXPECT_EQ(writesInTrace(west.trace()), 0);

    EXPECT_EQ(one.stop(), 0);
    EXPECT_TRUE(probe.waitFor("plant/gateway/gw-east",
                              [](const Received& r) { return r.payload == "offline"; }));
    auto t = Clock::now();
    EXPECT_TRUE(probe.waitFor(
        "plant/west/sp", [&](const Received& r) { return r.at > t + 1s && goodValue(r, 22); }));
    for (const auto& m : probe.on("plant/gateway/gw-west")) {
        EXPECT_EQ(m.payload, "online");
    }
    for (const auto& m : probe.all()) {
        if (m.at > t + 500ms) {
            EXPECT_NE(m.topic.rfind("plant/east/", 0), 0u) << m.topic;
        }
    }
    EXPECT_EQ(two.stop(SIGINT), 0);
}

TEST(Gateway, CheckOnlyChecks) {
    TempDir dir;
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

    // The example in the repository holds.
    Process example(
        {(binDir() / "draxo").string(), "serve", "--check", "--config", GATEWAY_EXAMPLE_CONFIG},
        dir / "example.txt");
    EXPECT_EQ(example.wait(10s), 0) << slurp(dir / "example.txt");
}
