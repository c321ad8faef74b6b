// Controllers that answer after the reply time-out, end to end: libdraxo.so
// loaded as a host loads it, against rexsim on a pty with late answers
// among its faults. A reply names no station and an ACK names no request,
// so an answer that comes after its call gave up on it fits the next
// call's request of the same identifier at another station. Every value a
// read reports must still be its own station's, and every write confirmed
// must have been stored.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvan.h"
#include "sim_host.h"

namespace {

using simhost::Gate;
using simhost::Instance;
using simhost::Simulator;

// 100 ms reply time-out; late answers 130 ms after their request, so that
// they come inside the wait for the next request.
constexpr std::int32_t kReplyTimeout = 10;
constexpr const char* kLateMs = "130";

class LateAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        korvan_set_sink(&Sink, this);
        dir_ = std::make_unique<simhost::WorkDir>("draxo-late");
        std::ofstream(dir_->path() / "DRAXO.INT") << "1 = P200\n2 = P200\n";
        library_ = std::make_unique<simhost::Library>(DRAXO_LIBRARY);
    }
    void TearDown() override {
        if (inst_) {
            inst_->call(simhost::kCloseCom);
        }
        sim_.reset();
        korvan_set_sink(nullptr, nullptr);
    }

    // rexsim with these stations and late answers of this probability.
    void start(const char* stations, const char* late, const char* seed) {
        sim_ = std::make_unique<Simulator>(
            REXSIM_BINARY,
            std::vector<std::string>{"--stations", stations, "--frozen", "--late", late,
                                     "--late-ms", kLateMs, "--seed", seed},
            dir_->path(), "rexsim");
        inst_ = std::make_unique<Instance>(library_->vpiMain(), 1);
        ASSERT_EQ(inst_->coldStart(sim_->portName(), kReplyTimeout), 0);
    }
    Gate gate(const std::string& address) {
        Gate g;
        EXPECT_EQ(inst_->parse(g, address, address, draxo::kGateTypeFloat), 0) << address;
        return g;
    }
    // Sets a controller's value and answers it as a read stores it.
    float set(int station, const std::string& text, const std::string& value) {
        const std::string st = std::to_string(station);
        EXPECT_EQ(sim_->command("set " + st + " " + text + " " + value), "OK");
        return simhost::DecodeValueText(sim_->command("get " + st + " " + text));
    }
    long lateAnswers() {
        const auto stats = nlohmann::json::parse(sim_->command("stats"), nullptr, false);
        return stats.is_object() ? stats["faults"].value("late", 0L) : -1;
    }
    long messagesContaining(const std::string& part) {
        std::lock_guard lock(mutex_);
        long n = 0;
        for (const std::string& m : messages_) {
            n += m.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    static void Sink(std::int32_t, const char* text, void* context) {
        auto* self = static_cast<LateAnswers*>(context);
        std::lock_guard lock(self->mutex_);
        self->messages_.emplace_back(text);
    }

    std::unique_ptr<simhost::WorkDir> dir_;
    std::unique_ptr<simhost::Library> library_;
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<Instance> inst_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A read of M1 at station 1, then one at station 2, again and again. About
// half of all answers come late: a late frame of station 1 fits the read at
// station 2 whenever that one's own answer is late as well.
TEST_F(LateAnswers, AReadNeverStoresAnotherStationsValue) {
    start("1,2", "0.5", "3");
    const float own[3] = {0, set(1, "M1", "0111.0"), set(2, "M1", "0222.0")};
    Gate m1[3] = {{}, gate("01M1"), gate("02M1")};
    int good = 0;
    for (int round = 0; round < 25; ++round) {
        for (int st : {1, 2}) {
            m1[st].setValue(-1.0f);
            const std::int32_t rc = inst_->read(m1[st]);
            if (rc == 0) {
                ++good;
                EXPECT_EQ(m1[st].value(), own[st]) << "round " << round << ", station " << st;
            } else {
                EXPECT_EQ(m1[st].value(), -1.0f) << "round " << round << ", station " << st;
            }
        }
    }
    EXPECT_GT(good, 25);
    EXPECT_GT(lateAnswers(), 10);
    EXPECT_GT(messagesContaining("that came late"), 0);
}

// A write to station 1, then one to station 2, which the init file declares
// but which is not on the line: its writes can only fail. A late ACK of
// station 1 would confirm one.
TEST_F(LateAnswers, ALateAckConfirmsNoOtherWrite) {
    start("1", "0.5", "5");
    Gate s1At1 = gate("01S1");
    Gate s1At2 = gate("02S1");
    int confirmed = 0;
    for (int round = 0; round < 12; ++round) {
        const float v = static_cast<float>(100 + round);
        s1At1.setValue(v);
        if (inst_->write(s1At1) == 0) {
            ++confirmed;
            EXPECT_EQ(simhost::DecodeValueText(sim_->command("get 1 S1")), v) << "round " << round;
        }
        s1At2.setValue(999.0f);
        EXPECT_NE(inst_->write(s1At2), 0) << "round " << round;
    }
    EXPECT_GT(confirmed, 6);
    EXPECT_GT(lateAnswers(), 3);
}

// A long scan as a host runs it: reads and writes of several identifiers
// of every prefix group at two stations, in random order, with one answer
// in four late. Each (station, request) has values of its own: a read must
// report one its gate holds, a confirmed write must have been stored.
TEST_F(LateAnswers, ALongMixedScanKeepsEveryValueWithItsGate) {
    start("1,2", "0.25", "7");
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"M1", "M1"},         {"S1", "S1"},     {"PB", "PB"},    {"RR", "PN00RR"},
        {"LE", "PN00SN00LE"}, {"P1", "PO00P1"}, {"A1", "AN00A1"}};
    struct GateState {
        Gate gate;
        std::string text;
        std::set<float> allowed; // what the controller may hold now
        bool writable;
    };
    std::vector<GateState> gates;
    int next = 100;
    for (int st : {1, 2}) {
        for (const auto& [id, text] : ids) {
            GateState g{gate("0" + std::to_string(st) + id), text, {}, id != "M1"};
            char value[16];
            std::snprintf(value, sizeof value, "%06d", next++);
            g.allowed.insert(set(st, text, value));
            gates.push_back(std::move(g));
        }
    }
    std::mt19937 rng(11);
    int reads = 0, writes = 0;
    for (int n = 0; n < 150; ++n) {
        GateState& g = gates[std::uniform_int_distribution<std::size_t>(0, gates.size() - 1)(rng)];
        if (g.writable && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
            const float v = static_cast<float>(next++);
            g.gate.setValue(v);
            const std::int32_t rc = inst_->write(g.gate);
            if (rc == 0) {
                ++writes;
                g.allowed = {v};
            } else {
                g.allowed.insert(v); // maybe taken, its ACK lost or late
            }
            continue;
        }
        g.gate.setValue(-1.0f);
        if (inst_->read(g.gate) == 0) {
            ++reads;
            EXPECT_TRUE(g.allowed.count(g.gate.value()) != 0)
                << "call " << n << ": " << g.gate.text << " read " << g.gate.value();
            g.allowed = {g.gate.value()};
        }
    }
    // Every gate holds what it was last confirmed or read to hold.
    for (const GateState& g : gates) {
        const int st = g.gate.text[1] - '0';
        const float now =
            simhost::DecodeValueText(sim_->command("get " + std::to_string(st) + " " + g.text));
        EXPECT_TRUE(g.allowed.count(now) != 0) << g.gate.text << " holds " << now;
    }
    EXPECT_GT(reads, 50);
    EXPECT_GT(writes, 15);
    EXPECT_GT(lateAnswers(), 15);
}

} // namespace
