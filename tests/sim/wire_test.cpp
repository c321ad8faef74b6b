// The half-duplex line model on a virtual clock: no exchange is faster than
// the wire allows, replies come a character time at a time, and the
// controller's delays add up as on a real line.
#include "settings.h"
#include "sim_fixture.h"
#include "wire.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace rexsim;

namespace {

const std::string kRequest = "\x04"
                             "01M1\x05";
const std::string kReply = frame("M10025.0"); // 11 characters

// Engine and transmitter on one wire, the clock in the test's hands.
struct TimedLine {
    TimedLine(double charMs, double delayMs, double intervalMs, FaultConfig fc = {})
        : model(test::stations12(), true, 1), faults(fc, 1), wire(charMs),
          tx(
              [this](const char* data, std::size_t n) -> long {
                  for (std::size_t i = 0; i < n; ++i) {
                      arrived.push_back({now, data[i]});
                  }
                  return static_cast<long>(n);
              },
              wire),
          engine(model, faults, EngineConfig{delayMs, 1500.0, intervalMs},
                 Engine::Sink{nullptr,
                              [this](Response r) { tx.reply(r.delayMs, std::move(r.bytes), {}); },
                              nullptr, nullptr}) {}

    void hostWrites(std::string_view bytes) {
        for (char c : bytes) {
            tx.hostChar(now);
            engine.feed(c);
        }
    }
    // Moves the clock to the next character for the host; false when
    // nothing is on its way.
    bool step() {
        bool blocked = false;
        double next = tx.pump(now, blocked);
        if (next < 0) {
            return false;
        }
        now = std::max(now, next);
        const std::size_t before = arrived.size();
        tx.pump(now, blocked);
        idleWakes += arrived.size() == before ? 1 : 0;
        return true;
    }
    std::string text() const {
        std::string s;
        for (const auto& a : arrived) {
            s += a.second;
        }
        return s;
    }

    double now = 0;
    std::vector<std::pair<double, char>> arrived; // when each character reached the host
    int idleWakes = 0; // times the transmitter asked to be woken and had nothing to write
    Model model;
    FaultInjector faults;
    HalfDuplexWire wire;
    Transmitter tx;
    Engine engine;
};

struct Setting {
    LineSettings line;
    double delayMs, intervalMs;
};

// Reads of 01M1 by a host that writes its closing EOT and next request as
// soon as `writeAfter` characters of the reply have arrived (0: everything
// at once, before any reply). Returns when each reply was complete.
std::vector<double> readLoop(TimedLine& t, int reads, int writeAfter) {
    std::vector<double> done;
    if (writeAfter == 0) {
        t.hostWrites(kRequest);
        for (int r = 1; r < reads; ++r) {
            t.hostWrites("\x04" + kRequest);
        }
    } else {
        t.hostWrites(kRequest);
    }
    std::size_t seen = 0;
    while (static_cast<int>(done.size()) < reads && t.step()) {
        for (; seen < t.arrived.size(); ++seen) {
            std::size_t inReply = seen % kReply.size() + 1;
            if (inReply == kReply.size()) {
                done.push_back(t.arrived[seen].first);
            }
            int replyNo = static_cast<int>(seen / kReply.size()) + 1;
            if (writeAfter != 0 && static_cast<int>(inReply) == writeAfter && replyNo < reads) {
                t.hostWrites("\x04" + kRequest);
            }
        }
    }
    return done;
}

TEST(HalfDuplexLine, NoReadBeatsTheWireAndASequentialHostGetsItExactly) {
    const Setting settings[] = {
        {{9600, 8, "none", 1}, 2.0, 0.0},
        {{9600, 8, "none", 1}, 2.0, 10.0},
        {{1200, 7, "even", 2}, 0.0, 0.0},
        {{19200, 8, "none", 2}, 4.0, 250.0},
    };
    constexpr int kReads = 6;
    for (const Setting& s : settings) {
        const double c = s.line.charTimeMs();
        const double exchange = 18 * c + s.delayMs + s.intervalMs;
        // The host that waits for the whole reply, one that starts its next
        // request at the first character of a reply, and one that writes
        // everything at once.
        for (int writeAfter : {11, 1, 0}) {
            SCOPED_TRACE(std::to_string(s.line.baud) + " baud, " +
                         std::to_string(s.line.bitsPerChar()) + " bits, delay " +
                         std::to_string(s.delayMs) + ", interval " + std::to_string(s.intervalMs) +
                         ", host writes after " + std::to_string(writeAfter));
            TimedLine t(c, s.delayMs, s.intervalMs);
            std::vector<double> done = readLoop(t, kReads, writeAfter);
            ASSERT_EQ(done.size(), static_cast<std::size_t>(kReads));
            std::string all;
            for (int r = 0; r < kReads; ++r) {
                all += kReply;
            }
            EXPECT_EQ(t.text(), all);
            // Each read costs at least its 18 characters (the last one's
            // closing EOT is still to come).
            EXPECT_GE(done.back(), kReads * 18 * c - c - 1e-9);
            // The simulator sleeps until the next character has crossed the
            // line, never to a time at which it has nothing to write: each
            // idle wake-up would be one more delay on a real-time line.
            EXPECT_EQ(t.idleWakes, 0);
            if (writeAfter == 0) {
                continue;
            }
            for (int r = 0; r < kReads; ++r) {
                EXPECT_NEAR(done[r], (r + 1) * exchange - c, 1e-9) << "read " << r;
            }
            // The first reply: after the request's six characters, the
            // delays, then one character time for each character.
            for (std::size_t k = 0; k < kReply.size(); ++k) {
                EXPECT_NEAR(t.arrived[k].first,
                            6 * c + s.delayMs + s.intervalMs + static_cast<double>(k + 1) * c,
                            1e-9);
            }
        }
    }
}

TEST(HalfDuplexLine, WithoutPaceTheDelaysStillCount) {
    TimedLine t(0.0, 2.0, 10.0);
    t.now = 100;
    t.hostWrites(kRequest);
    ASSERT_TRUE(t.step());
    EXPECT_EQ(t.text(), kReply);
    for (const auto& a : t.arrived) {
        EXPECT_DOUBLE_EQ(a.first, 112.0);
    }
}

TEST(HalfDuplexLine, ALateReplyHoldsTheLineOnlyWhenItComes) {
    const double c = 1.0;
    std::vector<std::pair<double, std::string>> out;
    double now = 0;
    HalfDuplexWire wire(c);
    Transmitter tx(
        [&](const char* d, std::size_t n) -> long {
            out.push_back({now, std::string(d, n)});
            return static_cast<long>(n);
        },
        wire);
    tx.queue(1000, "late", {}); // an answer that comes long after its request
    now = 500;                  // the host has given up and asks again
    for (int i = 0; i < 6; ++i) {
        tx.hostChar(now);
    }
    tx.reply(2, "ok", {});
    bool blocked = false;
    for (double next = tx.pump(now, blocked); next >= 0; next = tx.pump(now, blocked)) {
        now = next;
    }
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], (std::pair<double, std::string>{509, "o"}));
    EXPECT_EQ(out[1], (std::pair<double, std::string>{510, "k"}));
    EXPECT_EQ(out[2], (std::pair<double, std::string>{1001, "l"}));
    EXPECT_EQ(out[5], (std::pair<double, std::string>{1004, "e"}));
}

TEST(HalfDuplexLine, RepliesNobodyReadsAreDroppedAfterAWhile) {
    HalfDuplexWire wire(0.0);
    Transmitter tx(
        [](const char*, std::size_t) -> long {
            errno = EAGAIN;
            return -1;
        },
        wire);
    tx.queue(0, kReply, {});
    bool blocked = false;
    tx.pump(0, blocked);
    EXPECT_TRUE(blocked);
    tx.pump(Transmitter::kStallMs, blocked);
    EXPECT_FALSE(tx.idle());
    tx.pump(Transmitter::kStallMs + 1, blocked);
    EXPECT_TRUE(tx.idle());
    EXPECT_EQ(tx.stalled(), 1u);
}

} // namespace
