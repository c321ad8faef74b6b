// Controllers that answer after the reply time-out, end to end: libdraxo.so
// driven through the host library, against rexsim on a pty with late answers
// among its faults. A reply names no station and an ACK names no request,
// so an answer that comes after its call gave up on it fits the next
// call's request of the same identifier at another station. Every value a
// read reports must still be its own station's, and every write confirmed
// must have been stored.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "draxo/value_slot.h"
#include "driver.h"
#include "gate.h"
#include "init_file.h"
#include "instance.h"
#include "line_settings.h"
#include "rexsim_line.h"
#include "values.h"

namespace {

using draxo::host::Gate;
using draxo::host::Instance;
using draxo::support::decodeValueText;
using draxo::support::Rexsim;

// 100 ms reply time-out; late answers 130 ms after their request, so that
// they come inside the wait for the next request.
constexpr unsigned kReplyTimeoutMs = 100;
constexpr const char* kLateMs = "130";

draxo::host::Driver& TheDriver() {
    static draxo::host::Driver driver(DRAXO_LIBRARY);
    return driver;
}

class LateAnswers : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = std::make_unique<draxo::support::ScratchDir>("draxo-late"); }
    void TearDown() override {
        inst_.reset(); // closes its port
        sim_.reset();
    }

    // rexsim with these stations and late answers of this probability.
    void start(const char* stations, const char* late, const char* seed) {
        sim_ = std::make_unique<Rexsim>(REXSIM_BINARY,
                                        std::vector<std::string>{"--stations", stations, "--frozen",
                                                                 "--late", late, "--late-ms",
                                                                 kLateMs, "--seed", seed},
                                        dir_->path(), "rexsim");
        inst_ = std::make_unique<Instance>(TheDriver(), 1);
        inst_->setListener([this](const draxo::host::Message& m) { messages_.push_back(m.text); });
        draxo::host::LineSettings line;
        line.port = sim_->portName();
        line.timeoutMs = kReplyTimeoutMs;
        ASSERT_TRUE(inst_
                        ->coldStart(draxo::host::coldStartParams(line),
                                    draxo::host::makeInitFile({1, 2}, std::nullopt).text)
                        .ok());
    }
    Gate gate(const std::string& address) {
        Gate g(draxo::host::parseGateAddress(address));
        EXPECT_TRUE(inst_->parse(g).ok()) << address;
        return g;
    }
    // A read into a slot that holds -1, which no controller here holds: the
    // value stored on success, or the slot as the failed read left it.
    std::pair<bool, float> read(Gate& g) {
        alignas(4) unsigned char slot[draxo::kValueSlotSize];
        draxo::SetSlotFloat(slot, -1.0f);
        const bool ok = inst_->readInto(g, slot).ok();
        return {ok, draxo::SlotFloat(slot)};
    }
    bool write(Gate& g, float value) {
        return inst_->write(g, draxo::host::encodeWriteValue(g.address(), value)).ok();
    }
    // Sets a controller's value and answers it as a read stores it.
    float set(int station, const std::string& text, const std::string& value) {
        const std::string st = std::to_string(station);
        EXPECT_EQ(sim_->command("set " + st + " " + text + " " + value), "OK");
        return decodeValueText(sim_->command("get " + st + " " + text));
    }
    long lateAnswers() {
        const auto stats = nlohmann::json::parse(sim_->command("stats"), nullptr, false);
        return stats.is_object() ? stats["faults"].value("late", 0L) : -1;
    }
    long messagesContaining(const std::string& part) const {
        long n = 0;
        for (const std::string& m : messages_) {
            n += m.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<draxo::support::ScratchDir> dir_;
    std::unique_ptr<Rexsim> sim_;
    std::unique_ptr<Instance> inst_;
    std::vector<std::string> messages_;
};

// A read of M1 at station 1, then one at station 2, again and again. About
// half of all answers come late: a late frame of station 1 fits the read at
// station 2 whenever that one's own answer is late as well.
TEST_F(LateAnswers, AReadNeverStoresAnotherStationsValue) {
    start("1,2", "0.5", "3");
    const float own[3] = {0, set(1, "M1", "0111.0"), set(2, "M1", "0222.0")};
    Gate m1[2] = {gate("01M1"), gate("02M1")};
    int good = 0;
    for (int round = 0; round < 25; ++round) {
        for (int st : {1, 2}) {
            const auto [ok, value] = read(m1[st - 1]);
            if (ok) {
                ++good;
                EXPECT_EQ(value, own[st]) << "round " << round << ", station " << st;
            } else {
                EXPECT_EQ(value, -1.0f) << "round " << round << ", station " << st;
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
        if (write(s1At1, v)) {
            ++confirmed;
            EXPECT_EQ(decodeValueText(sim_->command("get 1 S1")), v) << "round " << round;
        }
        EXPECT_FALSE(write(s1At2, 999.0f)) << "round " << round;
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
            if (write(g.gate, v)) {
                ++writes;
                g.allowed = {v};
            } else {
                g.allowed.insert(v); // maybe taken, its ACK lost or late
            }
            continue;
        }
        if (const auto [ok, value] = read(g.gate); ok) {
            ++reads;
            EXPECT_TRUE(g.allowed.count(value) != 0)
                << "call " << n << ": " << g.gate.label() << " read " << value;
            g.allowed = {value};
        }
    }
    // Every gate holds what it was last confirmed or read to hold.
    for (const GateState& g : gates) {
        const unsigned st = g.gate.address().station;
        const float now =
            decodeValueText(sim_->command("get " + std::to_string(st) + " " + g.text));
        EXPECT_TRUE(g.allowed.count(now) != 0) << g.gate.label() << " holds " << now;
    }
    EXPECT_GT(reads, 50);
    EXPECT_GT(writes, 15);
    EXPECT_GT(lateAnswers(), 15);
}

} // namespace
