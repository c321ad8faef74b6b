// The line engine that draxo poll, the gateway and the program commands
// run their lines on, against a scripted line on a virtual clock: the
// schedule, stations that stop answering, a port that is lost or on which
// nobody answers, gates read once, and writes with their read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "line_engine/line_engine.h"

using namespace draxo::host;
using namespace std::chrono_literals;

namespace {

using VirtualClock = draxo::host::ManualClock;

// Controllers answer from a table; each call takes the time a real one
// would: 10 ms for an answer, four reply time-outs of 100 ms for silence.
class ScriptedPort : public LinePort {
  public:
    ScriptedPort(VirtualClock& clock, std::vector<unsigned> stationOf)
        : clock_(clock), stationOf_(std::move(stationOf)) {}

    bool open(std::string& why) override {
        ++opens;
        clock_.t += 5ms;
        if (openFailures > 0) {
            --openFailures;
            why = "no such device\nusb 1-1: gone";
            return false;
        }
        broken = false;
        return true;
    }
    void close() override { ++closes; }
    IoResult read(std::size_t gate) override {
        reads.push_back(gate);
        return answer(gate, held[gate]);
    }
    IoResult write(std::size_t gate, float value) override {
        writes.push_back(gate);
        if (writeResult) {
            clock_.t += 10ms;
            if (writeResult->outcome == IoOutcome::NoAnswer) {
                held[gate] = storeInstead.value_or(value); // taken; its ACK lost
            }
            return *writeResult;
        }
        IoResult r = answer(gate, 0);
        if (r.outcome == IoOutcome::Good) {
            held[gate] = storeInstead.value_or(value);
            if (silentAfterWrite) {
                silent.insert(stationOf_[gate]);
            }
        }
        return r;
    }

    std::map<std::size_t, float> held;
    std::set<unsigned> silent;
    bool broken = false;
    int openFailures = 0;
    std::optional<float> storeInstead;
    std::optional<IoResult> writeResult; // instead of the controller's answer
    bool silentAfterWrite = false;       // the station dies right after a write
    std::vector<std::size_t> reads, writes;
    int opens = 0, closes = 0;

  private:
    IoResult answer(std::size_t gate, float value) {
        if (broken) {
            clock_.t += 1ms;
            return {IoOutcome::PortTrouble, 0, "send failed"};
        }
        if (silent.count(stationOf_[gate]) != 0) {
            clock_.t += 400ms;
            return {IoOutcome::NoAnswer, 0, "no answer"};
        }
        clock_.t += 10ms;
        return {IoOutcome::Good, value, {}};
    }
    VirtualClock& clock_;
    std::vector<unsigned> stationOf_;
};

// Everything the engine tells, with the time since the start.
class Recorder : public LineSink {
  public:
    Recorder(VirtualClock& clock, SteadyTime start) : clock_(clock), start_(start) {}

    std::optional<EngineWrite> nextWrite() override {
        if (writes.empty()) {
            return std::nullopt;
        }
        EngineWrite w = writes.front();
        writes.pop_front();
        return w;
    }
    void gateRead(std::size_t gate, const IoResult& r, bool probe,
                  StationHealth::Change change) override {
        std::string e = "read " + std::to_string(gate) +
                        (r.outcome == IoOutcome::Good ? " good" : " " + r.cause);
        e += probe ? " probe" : "";
        e += change == StationHealth::Change::Skipped ? " skipped"
             : change == StationHealth::Change::Back  ? " back"
                                                      : "";
        add(e);
    }
    void gateNotRead(std::size_t gate, const NotRead& why) override {
        add("unread " + std::to_string(gate) +
            (why.kind == NotRead::Kind::PortDown ? " port: " : " station: ") + why.cause);
    }
    void writeDone(const EngineWrite& w, const WriteAnswer& a) override {
        const char* kind = a.kind == WriteAnswer::Kind::Verified  ? "verified"
                           : a.kind == WriteAnswer::Kind::Differs ? "differs"
                                                                  : "failed";
        add("write " + std::to_string(w.token) + " " + kind +
            (a.cause.empty() ? "" : ": " + a.cause) +
            (a.readBack ? " holds " + std::to_string(static_cast<int>(*a.readBack)) : ""));
    }
    void portOpened() override { add("open"); }
    void portDown(const std::string& cause, const std::string& detail, bool lost,
                  bool changed) override {
        add(std::string(lost ? "lost: " : "down: ") + cause + (changed ? "" : " (again)") +
            (detail.empty() ? "" : " [" + detail.substr(detail.find('\n') + 1) + "]"));
    }
    void portSilent() override { add("silent"); }

    // The events whose text starts with `prefix`, with their times in ms.
    std::vector<std::pair<long long, std::string>> only(const std::string& prefix) const {
        std::vector<std::pair<long long, std::string>> out;
        for (const auto& e : events) {
            if (e.second.rfind(prefix, 0) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::size_t count(const std::string& prefix) const { return only(prefix).size(); }

    std::deque<EngineWrite> writes;
    std::vector<std::pair<long long, std::string>> events;

  private:
    void add(std::string e) {
        events.emplace_back(std::chrono::duration_cast<Millis>(clock_.t - start_).count(),
                            std::move(e));
    }
    VirtualClock& clock_;
    SteadyTime start_;
};

EngineGate every(unsigned station, Millis interval) {
    return {station, interval, false};
}

class LineEngineTest : public ::testing::Test {
  protected:
    void start(std::vector<EngineGate> gates) {
        config.portName = "ttyUSB0";
        config.gates = std::move(gates);
        std::vector<unsigned> stationOf;
        for (const EngineGate& g : config.gates) {
            stationOf.push_back(g.station);
        }
        port = std::make_unique<ScriptedPort>(clock, stationOf);
        started = clock.t;
        sink = std::make_unique<Recorder>(clock, started);
        engine = std::make_unique<LineEngine>(config, *port, *sink, clock);
    }
    // Steps the engine until `until` after the start, as a program's loop
    // does: work, then wait for the time it names.
    void runUntil(Millis until) {
        while (clock.t < started + until) {
            const SteadyTime next = engine->step();
            if (next > clock.t) {
                clock.t = std::min(next, started + until);
            }
        }
    }
    std::size_t readsOf(std::size_t gate) const {
        return static_cast<std::size_t>(std::count(port->reads.begin(), port->reads.end(), gate));
    }

    EngineConfig config;
    VirtualClock clock;
    SteadyTime started;
    std::unique_ptr<ScriptedPort> port;
    std::unique_ptr<Recorder> sink;
    std::unique_ptr<LineEngine> engine;
};

} // namespace

TEST_F(LineEngineTest, GatesKeepTheirIntervalsAndIntervalZeroTakesTurns) {
    start({every(1, 1000ms), every(1, 3000ms), every(2, 0ms), every(2, 0ms)});
    runUntil(1000ms);
    // Gates 2 and 3 as fast as the line allows, in turn, between the others.
    EXPECT_EQ(readsOf(0), 1u);
    EXPECT_EQ(readsOf(1), 1u);
    EXPECT_GE(readsOf(2), 45u);
    EXPECT_LE(std::max(readsOf(2), readsOf(3)) - std::min(readsOf(2), readsOf(3)), 1u);
    runUntil(10'000ms);
    EXPECT_EQ(readsOf(0), 10u); // on its grid although each read takes time
    EXPECT_EQ(readsOf(1), 4u);
}

TEST_F(LineEngineTest, ASilentStationIsSkippedTriedAndBack) {
    config.skipAfter = 3;
    config.retry = 5000ms;
    start({every(1, 500ms), every(2, 500ms), every(2, 500ms)});
    port->silent = {2};
    runUntil(12'000ms);
    // Three unanswered requests, then one try every 5 s.
    EXPECT_EQ(sink->count("read 1 no answer") + sink->count("read 2 no answer"), 5u);
    EXPECT_EQ(sink->count("read 1 no answer skipped") + sink->count("read 2 no answer skipped"),
              1u);
    EXPECT_EQ(sink->count("read 1 no answer probe") + sink->count("read 2 no answer probe"), 2u);
    EXPECT_TRUE(engine->health(2).skipped());
    // While station 1 is read, the skipped station's gates have their rows
    // on their grid, with the cause that made it skipped.
    EXPECT_GE(sink->count("unread 1 station: no answer"), 15u);
    EXPECT_EQ(sink->count("unread 1 port"), 0u);
    EXPECT_GE(readsOf(0), 23u); // station 1 keeps its rate

    port->silent.clear();
    runUntil(18'000ms);
    EXPECT_FALSE(engine->health(2).skipped());
    // Once back, its other gate is read at once rather than on the old grid.
    const auto& ev = sink->events;
    auto back = std::find_if(ev.begin(), ev.end(), [](const auto& e) {
        return e.second.find("good probe back") != std::string::npos;
    });
    ASSERT_NE(back, ev.end());
    const std::string other = back->second.rfind("read 1", 0) == 0 ? "read 2 good" : "read 1 good";
    auto next = std::find_if(back, ev.end(), [&](const auto& e) { return e.second == other; });
    ASSERT_NE(next, ev.end());
    EXPECT_LE(next->first - back->first, 30);
}

TEST_F(LineEngineTest, NobodyAnsweringReopensThePortWithGrowingPatience) {
    config.skipAfter = 2;
    config.retry = 60'000ms;
    start({every(1, 0ms), every(2, 0ms)});
    port->silent = {1, 2};
    runUntil(40'000ms);
    // Both stations skipped: no rows without a read to pace them, and the
    // port is closed and opened again, 1, 2, 4, 8, 16 s apart.
    const auto silent = sink->only("silent");
    ASSERT_FALSE(silent.empty());
    EXPECT_EQ(sink->only("unread").back().first, 1205); // station 1 skipped, 2 still read
    ASSERT_GE(silent.size(), 5u);
    for (std::size_t i = 2; i < silent.size(); ++i) {
        const long long gap = silent[i].first - silent[i - 1].first;
        const long long before = silent[i - 1].first - silent[i - 2].first;
        EXPECT_GE(gap, before) << i;
    }
    EXPECT_LE(silent.size(), 8u);
    EXPECT_EQ(port->opens, static_cast<int>(silent.size()) + 1);
    // Each reopen tries every station once.
    EXPECT_EQ(sink->count("read 0 no answer probe") + sink->count("read 1 no answer probe"),
              2 * silent.size());

    // An answer ends it: the station is back and nothing is reopened.
    port->silent = {2};
    runUntil(80'000ms);
    EXPECT_FALSE(engine->health(1).skipped());
    const std::size_t reopens = sink->count("silent");
    runUntil(120'000ms);
    EXPECT_EQ(sink->count("silent"), reopens);
}

TEST_F(LineEngineTest, ALostPortIsReopenedWithBackOffAndGatesTellWhyTheyWereNotRead) {
    config.firstReopen = 1000ms;
    config.maxReopen = 4000ms;
    start({every(1, 100ms), every(2, 100ms)});
    runUntil(1000ms);
    port->broken = true;
    port->openFailures = 4;
    runUntil(20'000ms);
    const auto down = sink->only("lost");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].second, "lost: send failed");
    // Attempts 1, 2, 4, 4 s apart; the first failure says it, the next ones
    // are the same failure again.
    const auto failed = sink->only("down");
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_EQ(failed[0].second, "down: cannot open port ttyUSB0: no such device [usb 1-1: gone]");
    EXPECT_NE(failed[1].second.find("(again)"), std::string::npos);
    std::vector<long long> gaps;
    gaps.push_back(failed[0].first - down[0].first);
    for (std::size_t i = 1; i < failed.size(); ++i) {
        gaps.push_back(failed[i].first - failed[i - 1].first);
    }
    EXPECT_EQ(gaps, (std::vector<long long>{1005, 2005, 4005, 4005}));
    // Every gate has its row at the loss and at each failed attempt.
    EXPECT_EQ(sink->count("unread 0 port: "), 5u);
    EXPECT_EQ(sink->count("unread 1 port: "), 5u);
    EXPECT_EQ(sink->only("unread 1 port: ").back().second,
              "unread 1 port: cannot open port ttyUSB0: no such device");
    // Then it opens, and reading goes on.
    ASSERT_EQ(sink->count("open"), 2u);
    EXPECT_TRUE(engine->portOpen());
    EXPECT_GE(sink->count("read 0 good"), 10u + 40u);
}

TEST_F(LineEngineTest, WritesGoBetweenReadsAndAreReadBack) {
    struct Case {
        const char* name;
        std::optional<float> storeInstead;
        std::optional<IoResult> writeResult;
        bool silentAfterWrite;
        std::string expect;
    };
    const Case cases[] = {
        {"held", std::nullopt, std::nullopt, false, "write 7 verified holds 150"},
        {"differs", 99.0f, std::nullopt, false, "write 7 differs holds 99"},
        {"refused", std::nullopt, IoResult{IoOutcome::Refused, 0, "NAK"}, false,
         "write 7 failed: NAK"},
        {"no read-back", std::nullopt, std::nullopt, true,
         "write 7 failed: written, but the read-back failed: no answer"},
        {"answer lost", std::nullopt, IoResult{IoOutcome::NoAnswer, 0, "no answer"}, false,
         "write 7 verified: the answer to the write was lost (no answer); read back right holds "
         "150"},
        {"answer lost, not taken", 99.0f, IoResult{IoOutcome::NoAnswer, 0, "no answer"}, false,
         "write 7 failed: no answer holds 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({every(1, 1000ms), every(1, 1000ms)});
        runUntil(100ms);
        port->storeInstead = c.storeInstead;
        port->writeResult = c.writeResult;
        port->silentAfterWrite = c.silentAfterWrite;
        sink->writes.push_back({1, 150.0f, 7});
        const std::size_t readsBefore = port->reads.size();
        runUntil(1500ms);
        const auto done = sink->only("write");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].second, c.expect);
        // Taken before the reads due at 1 s; a good write is read back.
        EXPECT_LT(done[0].first, 1000);
        const bool readBack = !c.writeResult || c.writeResult->outcome == IoOutcome::NoAnswer;
        EXPECT_EQ(port->reads.size() > readsBefore && port->reads[readsBefore] == 1, readBack);
    }
}

TEST_F(LineEngineTest, WritesWhileThePortIsDownFailAtOnce) {
    start({every(1, 1000ms)});
    port->openFailures = 100;
    runUntil(100ms);
    sink->writes.push_back({0, 1.0f, 3});
    runUntil(200ms);
    ASSERT_EQ(sink->count("write 3"), 1u);
    EXPECT_EQ(sink->only("write 3")[0].second,
              "write 3 failed: line down: cannot open port ttyUSB0: no such device");
    EXPECT_TRUE(port->writes.empty());
}

TEST_F(LineEngineTest, GatesReadOnceAreReadInOrderAndGivenUpWithTheirStation) {
    config.skipAfter = 2;
    std::vector<EngineGate> gates;
    for (unsigned i = 0; i < 6; ++i) {
        gates.push_back({i < 3 ? 1u : 2u, 0ms, true});
    }
    gates.push_back({1, 0ms, true});
    start(gates);
    port->silent = {2};
    runUntil(60'000ms);
    EXPECT_TRUE(engine->onceDone());
    // Station 2's first two gates are tried; its third is given up with
    // the cause, without waiting for a retry; station 1's last one is read.
    EXPECT_EQ(port->reads, (std::vector<std::size_t>{0, 1, 2, 3, 4, 6}));
    EXPECT_EQ(sink->only("unread").size(), 1u);
    EXPECT_EQ(sink->only("unread")[0].second, "unread 5 station: no answer");
    EXPECT_LT(sink->only("unread")[0].first, 1000);

    // A port that is lost gives up what is left.
    start({{1, 0ms, true}, {1, 0ms, true}, {1, 0ms, true}});
    engine->step(); // opens the port
    port->broken = true;
    runUntil(60'000ms);
    EXPECT_TRUE(engine->onceDone());
    EXPECT_EQ(port->reads, (std::vector<std::size_t>{0}));
    EXPECT_EQ(sink->count("unread 1 port: send failed"), 1u);
    EXPECT_EQ(sink->count("unread 2 port: send failed"), 1u);
}

TEST(StationHealth, AnAnswerStartsTheCountAgain) {
    StationHealth h(5, 10'000ms);
    const SteadyTime t{std::chrono::hours(1)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h.unanswered(t), StationHealth::Change::None);
    }
    EXPECT_EQ(h.answered(), StationHealth::Change::None);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h.unanswered(t), StationHealth::Change::None);
    }
    EXPECT_FALSE(h.skipped());
    EXPECT_EQ(h.unanswered(t), StationHealth::Change::Skipped);
    EXPECT_FALSE(h.tryDue(t + 9'999ms));
    EXPECT_TRUE(h.tryDue(t + 10'000ms));
    EXPECT_EQ(h.answered(), StationHealth::Change::Back);
}
