// A line's schedule against a scripted line on a virtual clock: reads on
// their intervals, stations skipped and tried again, a lost port reopened
// with back-off, writes between two reads, and what each publishes; and
// the worker's own loop on the system clock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "line_worker.h"

using namespace draxo::serve;
using namespace std::chrono_literals;

namespace {

using VirtualClock = draxo::host::ManualClock;

// A line whose controllers answer from a table; every call takes the time
// a real one would.
class ScriptedLine : public LineDriver {
  public:
    ScriptedLine(VirtualClock& clock, const LineConfig& line) : clock_(clock), line_(line) {}

    bool open(std::string& why) override {
        calls.push_back("open");
        clock_.advance(5ms);
        if (openFailures > 0) {
            --openFailures;
            why = "no such device";
            return false;
        }
        portBroken = false;
        return true;
    }
    void close() override { calls.push_back("close"); }

    IoResult read(std::size_t gate) override {
        const GateConfig& g = line_.gates[gate];
        calls.push_back("read " + g.name);
        if (portBroken) {
            clock_.advance(1ms);
            return {Outcome::PortTrouble, 0, "send failed"};
        }
        if (silent[g.station]) {
            clock_.advance(400ms); // four reply time-outs
            return {Outcome::NoAnswer, 0, "no answer"};
        }
        clock_.advance(10ms);
        return {Outcome::Good, held[g.name], {}};
    }

    IoResult write(std::size_t gate, float value) override {
        const GateConfig& g = line_.gates[gate];
        calls.push_back("write " + g.name + " " + std::to_string(static_cast<int>(value)));
        clock_.advance(10ms);
        if (refuseWrites) {
            return {Outcome::Refused, 0, "refused by the controller (NAK)"};
        }
        held[g.name] = storeInstead ? *storeInstead : value;
        return {};
    }

    std::vector<std::string> calls;
    std::map<std::string, float> held;
    std::map<unsigned, bool> silent;
    bool portBroken = false;
    int openFailures = 0;
    bool refuseWrites = false;
    std::optional<float> storeInstead;

    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

  private:
    VirtualClock& clock_;
    const LineConfig& line_;
};

GateConfig gate(const char* name, unsigned station, double interval, bool writable = false) {
    GateConfig g;
    g.name = name;
    g.address = (station < 10 ? "0" : "") + std::to_string(station) + "S1";
    g.station = station;
    g.identifier = "S1";
    g.intervalS = interval;
    g.writable = writable;
    return g;
}

struct Published {
    Millis at;
    Message message;
    nlohmann::json json() const { return nlohmann::json::parse(message.payload); }
};

class LineWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        line.name = "oven";
        line.port = "ttyUSB0";
        line.stations = {1, 2};
        line.gates = {gate("a", 1, 1.0, true), gate("b", 1, 3.0), gate("c", 2, 1.0)};
    }

    void start() {
        driver = std::make_unique<ScriptedLine>(clock, line);
        driver->held = {{"a", 25}, {"b", 26}, {"c", 27}};
        worker = std::make_unique<LineWorker>(line, topics, 5.0, *driver, store, clock);
        started = clock.t;
    }

    // Runs the worker until `until` after its start, recording every
    // message it hands the store.
    void runUntil(Millis until) {
        while (clock.t < started + until) {
            SteadyTime next = worker->step();
            for (auto& m : store.take(1000)) {
                published.push_back({std::chrono::duration_cast<Millis>(clock.t - started), m});
            }
            if (next > clock.t) {
                clock.t = std::min(next, started + until);
            }
        }
    }

    std::vector<Published> on(const std::string& topic, Millis from = 0ms) const {
        std::vector<Published> out;
        for (const auto& p : published) {
            if (p.message.topic == topic && p.at >= from) {
                out.push_back(p);
            }
        }
        return out;
    }

    WriteRequest writeOf(std::size_t g, float v, const char* text) {
        WriteRequest w;
        w.gate = g;
        w.value = v;
        w.requested = text;
        return w;
    }

    LineConfig line;
    Topics topics{"plant"};
    VirtualClock clock;
    TopicStore store{1000};
    std::unique_ptr<ScriptedLine> driver;
    std::unique_ptr<LineWorker> worker;
    SteadyTime started;
    std::vector<Published> published;
};

} // namespace

TEST_F(LineWorkerTest, GatesAreReadOnTheirIntervalsAndPublished) {
    start();
    runUntil(6s + 500ms);
    // Read at once, then every interval: 0..6 s, and 0, 3, 6 s.
    EXPECT_EQ(driver->count("read a"), 7);
    EXPECT_EQ(driver->count("read b"), 3);
    EXPECT_EQ(driver->count("read c"), 7);
    auto a = on("plant/oven/a");
    ASSERT_EQ(a.size(), 7u);
    auto j = a.front().json();
    EXPECT_EQ(j["value"], 25.0);
    EXPECT_EQ(j["text"], "25.0");
    EXPECT_EQ(j["quality"], "good");
    EXPECT_TRUE(j["cause"].is_null());
    EXPECT_TRUE(a.front().message.retain);
    // Status every five seconds, with its rate.
    auto status = on("plant/oven/status");
    ASSERT_FALSE(status.empty());
    auto periodic = status.back().json();
    EXPECT_EQ(periodic["state"], "up");
    EXPECT_GT(periodic["reads_per_second"].get<double>(), 2.0);
    EXPECT_EQ(on("plant/oven/status/02").back().json()["state"], "polled");
}

TEST_F(LineWorkerTest, OnChangePublishesOnlyChangesBeyondTheDeadband) {
    line.gates[0].onChange = true;
    line.gates[0].deadband = 0.5;
    start();
    struct Step {
        float held;
        bool published;
    } steps[] = {{25.0f, true}, {25.4f, false}, {25.5f, false},
                 {25.6f, true}, {25.0f, true},  {25.0f, false}};
    Millis t = 0ms;
    for (const auto& s : steps) {
        driver->held["a"] = s.held;
        std::size_t before = on("plant/oven/a").size();
        t += 1s;
        runUntil(t - 500ms);
        SCOPED_TRACE(s.held);
        EXPECT_EQ(on("plant/oven/a").size() - before, s.published ? 1u : 0u);
        runUntil(t);
    }
    // A change of quality is always published, and so is the way back.
    line.gates[0].deadband = 0.5;
    driver->silent[1] = true;
    runUntil(t + 1500ms);
    EXPECT_EQ(on("plant/oven/a").back().json()["quality"], "bad");
}

TEST_F(LineWorkerTest, AnUnchangedValueGoesOutAgainOnceItIsMaxAgeOld) {
    line.gates[0].onChange = true;
    line.gates[0].deadband = 1.0;
    line.gates[0].maxAgeS = 3.0;
    start();
    runUntil(10s - 1ms);
    // Read every second, inside its deadband all the time: published at
    // once and then every 3 s, each time with the time of that read.
    auto a = on("plant/oven/a");
    ASSERT_EQ(a.size(), 4u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].at - a[0].at, Millis(3000 * static_cast<long>(i)));
        EXPECT_EQ(a[i].json()["value"], 25.0);
    }
}

TEST_F(LineWorkerTest, RefusedWritesCountInTheLineStatus) {
    start();
    runUntil(1s);
    worker->countRefused();
    worker->countRefused();
    worker->queueWrite(writeOf(0, 30, "30"));
    runUntil(6s);
    auto writes = on("plant/oven/status").back().json()["writes"];
    EXPECT_EQ(writes["refused"], 2);
    EXPECT_EQ(writes["verified"], 1);
}

TEST_F(LineWorkerTest, ASilentStationIsSkippedAndTriedUntilItAnswers) {
    line.retryAfterS = 10;
    start();
    runUntil(2s);
    driver->silent[2] = true;
    runUntil(8s);
    // Three unanswered requests (2, 3 and 4 s), then nothing but tries.
    EXPECT_EQ(driver->count("read c"), 2 + 3);
    auto c = on("plant/oven/c");
    EXPECT_EQ(c.back().json()["quality"], "bad");
    EXPECT_EQ(c.back().json()["cause"], "station skipped: no answer");
    EXPECT_TRUE(c.back().json()["value"].is_null());
    auto st = on("plant/oven/status/02").back().json();
    EXPECT_EQ(st["state"], "skipped");
    EXPECT_EQ(st["consecutive_failures"], 3);
    EXPECT_FALSE(st["skipped_until"].is_null());

    // Station 1 keeps its rate meanwhile: one read of a per second, at 8
    // to 14 s.
    int aBefore = driver->count("read a");
    runUntil(14s + 300ms);
    EXPECT_EQ(driver->count("read a") - aBefore, 7);
    // The skip came with the third silent request (4.4 s): one try 10 s
    // later, none before.
    EXPECT_EQ(driver->count("read c"), 5);
    runUntil(15s);
    EXPECT_EQ(driver->count("read c"), 6);
    EXPECT_EQ(on("plant/oven/c").back().json()["quality"], "bad"); // not repeated

    driver->silent[2] = false;
    runUntil(26s);
    EXPECT_EQ(on("plant/oven/c").back().json()["quality"], "good");
    EXPECT_EQ(on("plant/oven/status/02").back().json()["state"], "polled");
    int cBack = driver->count("read c");
    runUntil(29s);
    EXPECT_EQ(driver->count("read c") - cBack, 3); // on its interval again
}

TEST_F(LineWorkerTest, ALostPortIsClosedAndReopenedWithBackOff) {
    start();
    runUntil(1500ms);
    driver->portBroken = true;
    driver->openFailures = 7;
    runUntil(2500ms);
    EXPECT_EQ(driver->count("close"), 1);
    for (const char* g : {"a", "b", "c"}) {
        auto j = on(std::string("plant/oven/") + g).back().json();
        EXPECT_EQ(j["quality"], "bad") << g;
        EXPECT_EQ(j["cause"], "line down: send failed") << g;
    }
    auto down = on("plant/oven/status").back().json();
    EXPECT_EQ(down["state"], "down");
    EXPECT_EQ(down["open"], false);

    // Lost at 2 s; attempts 1, 2, 4, 8, 16, 30, 30 s apart fail, the
    // eighth, 30 s after the seventh, opens the port.
    runUntil(2s + 1s + 2s + 4s + 8s + 16s + 30s + 30s + 29s);
    EXPECT_EQ(driver->count("open"), 1 + 7);
    EXPECT_EQ(on("plant/oven/status").back().json()["state"], "down");
    runUntil(2s + 1s + 2s + 4s + 8s + 16s + 30s + 30s + 31s);
    EXPECT_EQ(driver->count("open"), 1 + 8);
    EXPECT_EQ(on("plant/oven/status").back().json()["state"], "up");
    EXPECT_EQ(on("plant/oven/a").back().json()["quality"], "good");
    // Between the close and the last open nothing but opens was tried.
    auto close = std::find(driver->calls.begin(), driver->calls.end(), "close");
    auto lastOpen = std::find(driver->calls.rbegin(), driver->calls.rend(), "open").base();
    EXPECT_EQ(std::count(close + 1, lastOpen, "open"), lastOpen - close - 1);
}

TEST_F(LineWorkerTest, ReopenAttemptsKeepTheirBackOff) {
    start();
    driver->openFailures = 1000;
    driver->portBroken = true;
    runUntil(120s);
    // At 0, 1, 3, 7, 15, 31, 61 and 91 s, and nothing else tried.
    EXPECT_EQ(driver->count("open"), 8);
    EXPECT_EQ(driver->calls.size(),
              static_cast<std::size_t>(driver->count("open") + driver->count("close")));
    auto j = on("plant/oven/a").back().json();
    EXPECT_EQ(j["cause"], "line down: cannot open port ttyUSB0: no such device");
    EXPECT_EQ(on("plant/oven/a").size(), 1u); // said once, not at every attempt
}

TEST_F(LineWorkerTest, WritesGoBetweenTwoReadsAndAreReadBack) {
    start();
    runUntil(500ms);
    auto w = writeOf(0, 150, "150");
    w.id = "r1";
    w.correlation = std::string("\x01\x02", 2);
    w.hasCorrelation = true;
    w.responseTopic = "client/answers";
    worker->queueWrite(w);
    runUntil(600ms);
    ASSERT_GE(driver->calls.size(), 2u);
    // The write, and the read that checks it, follow each other.
    auto it = std::find(driver->calls.begin(), driver->calls.end(), "write a 150");
    ASSERT_NE(it, driver->calls.end());
    EXPECT_EQ(*(it + 1), "read a");
    auto results = on("plant/oven/a/result");
    ASSERT_EQ(results.size(), 1u);
    auto r = results[0].json();
    EXPECT_EQ(r["outcome"], "verified");
    EXPECT_EQ(r["value"], 150.0);
    EXPECT_EQ(r["requested"], "150");
    EXPECT_EQ(r["id"], "r1");
    EXPECT_FALSE(results[0].message.retain);
    EXPECT_TRUE(results[0].message.hasCorrelation);
    EXPECT_EQ(results[0].message.correlation, std::string("\x01\x02", 2));
    auto answered = on("client/answers");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].message.payload, results[0].message.payload);
    EXPECT_EQ(on("plant/oven/a").back().json()["value"], 150.0);
}

TEST_F(LineWorkerTest, WritesThatDoNotHoldAreReportedFailed) {
    start();
    runUntil(500ms);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* cause;
    } cases[] = {
        {"the controller refuses", [&] { driver->refuseWrites = true; },
         "refused by the controller (NAK)"},
        {"the controller keeps another value",
         [&] {
             driver->refuseWrites = false;
             driver->storeInstead = 99;
         },
         "the controller holds 99.0, not 150.0"},
    };
    Millis t = 500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        worker->queueWrite(writeOf(0, 150, "150"));
        t += 100ms;
        runUntil(t);
        auto r = on("plant/oven/a/result").back().json();
        EXPECT_EQ(r["outcome"], "failed");
        EXPECT_EQ(r["cause"], c.cause);
    }
}

TEST_F(LineWorkerTest, WritesWhileTheLineIsDownOrStoppingAreAnswered) {
    start();
    driver->openFailures = 1000;
    runUntil(100ms);
    worker->queueWrite(writeOf(0, 150, "150"));
    runUntil(1500ms);
    auto r = on("plant/oven/a/result").back().json();
    EXPECT_EQ(r["outcome"], "failed");
    EXPECT_EQ(r["cause"], "line down: cannot open port ttyUSB0: no such device");
    EXPECT_EQ(driver->count("write a 150"), 0);

    // More than the queue holds: the rest are refused at once.
    for (std::size_t i = 0; i < LineWorker::kMaxQueuedWrites + 2; ++i) {
        worker->queueWrite(writeOf(0, 150, "150"));
    }
    auto refused = on("plant/oven/a/result");
    for (auto& m : store.take(1000)) {
        refused.push_back({0ms, m});
    }
    int busy = 0;
    for (const auto& p : refused) {
        if (p.json()["outcome"] == "refused") {
            ++busy;
        }
    }
    EXPECT_EQ(busy, 2);
    worker->shutdown();
    int stopped = 0;
    for (auto& m : store.take(1000)) {
        auto j = nlohmann::json::parse(m.payload);
        if (m.topic == "plant/oven/a/result" &&
            j["cause"] == "the gateway stopped before writing") {
            ++stopped;
        }
        if (m.topic == "plant/oven/status") {
            EXPECT_EQ(j["state"], "stopped");
        }
    }
    EXPECT_EQ(stopped, static_cast<int>(LineWorker::kMaxQueuedWrites));
}

// The worker's own loop on the system clock: a write to a line whose port
// is away is answered when it comes, not when the port is next tried (up
// to 30 s later) or the next status falls due.
TEST(LineWorkerLoop, AWriteToALineThatIsDownIsAnsweredAtOnce) {
    struct NeverOpens : LineDriver {
        bool open(std::string& why) override {
            ++opens;
            why = "no such device";
            return false;
        }
        void close() override {}
        IoResult read(std::size_t) override { return {}; }
        IoResult write(std::size_t, float) override { return {}; }
        std::atomic<int> opens{0};
    } driver;
    LineConfig line;
    line.name = "oven";
    line.port = "ttyUSB0";
    line.stations = {1};
    line.gates = {gate("a", 1, 1.0, true)};
    const Topics topics{"plant"};
    TopicStore store;
    SystemClock clock;
    LineWorker worker(line, topics, 60.0, driver, store, clock);
    std::thread loop([&] { worker.run(); });

    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (driver.opens == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    // Let the worker settle into its wait for the next attempt.
    std::this_thread::sleep_for(200ms);
    WriteRequest w;
    w.gate = 0;
    w.value = 150;
    w.requested = "150";
    worker.queueWrite(w);
    std::optional<nlohmann::json> result;
    int opensWhenAnswered = 0;
    while (!result && std::chrono::steady_clock::now() < giveUp) {
        store.waitFor(giveUp);
        for (auto& m : store.take(100)) {
            if (m.topic == "plant/oven/a/result") {
                result = nlohmann::json::parse(m.payload);
                opensWhenAnswered = driver.opens;
            }
        }
    }
    worker.stop();
    loop.join();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["outcome"], "failed");
    EXPECT_EQ((*result)["cause"], "line down: cannot open port ttyUSB0: no such device");
    // The next attempt is a second after the first.
    EXPECT_EQ(opensWhenAnswered, 1);
}
