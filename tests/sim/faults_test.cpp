/*
 * Tests the simulator's fault injector on its own and on a simulated line. Draws must repeat for a
 * repeated seed. Junk and babble carry none of the framing bytes, and corruption changes exactly
 * one byte. With one kind forced to probability 1, the test checks what a poll and a write get
 * back, whether the write is stored, and how the engine counts it. Stray characters are drawn
 * apart from the faults and go out in front of the reply bytes.
 */
#include "sim_fixture.h"

#include <gtest/gtest.h>
#include <map>

using namespace rexsim;
using rexsim::test::SimLine;

namespace {

// A reply holding any of these four bytes could be taken for framing or an answer, so junk and
// babble are checked against them.
bool hasProtocolByte(const std::string& s) {
    return s.find_first_of(std::string("\x02\x04\x06\x15", 4)) != std::string::npos;
}

TEST(FaultInjector, SameSeedSameFaultsAndEveryKindTurnsUp) {
    FaultConfig fc;
    // Every kind gets one chance in ten; the bound of 50 in 3000 draws leaves wide room under that
    // share.
    fc.p.fill(0.1);
    FaultInjector a(fc, 42), b(fc, 42);
    std::map<Fault, int> seen;
    for (int i = 0; i < 3000; ++i) {
        Fault f = a.draw();
        ASSERT_EQ(f, b.draw()) << i;
        ++seen[f];
    }
    // The loop starts at 0 so Fault::None is counted too, and a run that never draws None fails.
    for (int k = 0; k <= kFaultKinds; ++k) {
        EXPECT_GT(seen[static_cast<Fault>(k)], 50) << faultName(static_cast<Fault>(k));
    }
    // A default FaultConfig has all probabilities at zero and must draw only None.
    FaultInjector none(FaultConfig{}, 42);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(none.draw(), Fault::None);
    }
}

TEST(FaultInjector, JunkBabbleAndCorruption) {
    FaultInjector f(FaultConfig{}, 3);
    for (int i = 0; i < 200; ++i) {
        std::string j = f.junk();
        EXPECT_FALSE(j.empty());
        EXPECT_LE(j.size(), 8u);
        EXPECT_FALSE(hasProtocolByte(j));
        std::string b = f.babble();
        EXPECT_GE(b.size(), 200u);
        EXPECT_LE(b.size(), 1000u);
        EXPECT_FALSE(hasProtocolByte(b));
        // corrupt works in place: the size must stay the same, and exactly one byte must differ
        // from the clean frame.
        std::string clean = frame("M10025.0"), bad = clean;
        f.corrupt(bad);
        ASSERT_EQ(bad.size(), clean.size());
        int diff = 0;
        for (size_t k = 0; k < bad.size(); ++k) {
            diff += bad[k] != clean[k];
        }
        EXPECT_EQ(diff, 1);
    }
}

// Each kind alone, with probability 1, on a poll and on a write.
TEST(FaultInjector, EachKindOnTheLine) {
    const std::string clean = frame("M10025.0");
    // Starts at 1 to skip Fault::None, which cannot be forced.
    for (int k = 1; k <= kFaultKinds; ++k) {
        Fault kind = static_cast<Fault>(k);
        SCOPED_TRACE(faultName(kind));
        FaultConfig fc;
        fc.of(kind) = 1.0;
        SimLine line(fc, 9);

        // The literal is split so that the hex escape does not swallow the following digits "01"
        // as part of its value.
        line.engine.feed("\x04"
                         "01M1\x05");
        ASSERT_EQ(line.responses.size(), 1u);
        const Response poll = line.responses[0];
        line.responses.clear();
        EXPECT_EQ(poll.fault, kind);
        EXPECT_EQ(poll.journal["fault"], faultName(kind));

        // A write of S1 with data 000150, closed by its end byte and followed by the block check;
        // once stored, S1 reads back as 0150.0.
        std::string block = "S1000150\x03";
        line.engine.feed("\x04"
                         "01\x02" +
                         block + std::string(1, static_cast<char>(bcc(block))));
        ASSERT_EQ(line.responses.size(), 1u);
        const Response write = line.responses[0];
        bool stored = line.model.readText(1, ValueRef{findIdentifier("S1")}) == "0150.0";

        switch (kind) {
        case Fault::Drop:
            EXPECT_EQ(poll.bytes, "");
            EXPECT_EQ(write.bytes, "");
            EXPECT_FALSE(stored);
            break;
        case Fault::Corrupt:
            EXPECT_NE(poll.bytes, clean);
            EXPECT_EQ(poll.bytes.size(), clean.size());
            // A corrupted write is still stored by the model, but its acknowledgement does not
            // arrive intact.
            EXPECT_NE(write.bytes, "\x06");
            EXPECT_TRUE(stored);
            break;
        case Fault::Late:
            EXPECT_EQ(poll.bytes, clean);
            // Late keeps the reply bytes unchanged and only delays them.
            EXPECT_DOUBLE_EQ(poll.delayMs, 1502.0);
            EXPECT_EQ(write.bytes, "\x06");
            EXPECT_TRUE(stored);
            break;
        case Fault::Nak:
            EXPECT_EQ(poll.bytes, "\x15");
            EXPECT_EQ(write.bytes, "\x15");
            EXPECT_FALSE(stored);
            break;
        case Fault::Junk:
        case Fault::Babble:
            EXPECT_FALSE(hasProtocolByte(poll.bytes));
            EXPECT_FALSE(hasProtocolByte(write.bytes));
            EXPECT_FALSE(stored);
            break;
        case Fault::None:
            break;
        }
        // The line journal gains an entry only when the write was stored; the poll never adds one.
        EXPECT_EQ(line.journal.size(), stored ? 1u : 0u);
        // Counters are indexed from the first real kind, hence k - 1; each kind is counted twice,
        // once for the poll and once for the write.
        EXPECT_EQ(line.engine.stats().faults[k - 1], 2u);
    }
}

// A stray character goes out in front of the answer, whatever the answer,
// and leaves the faults a seed draws as they were.
TEST(FaultInjector, StrayCharactersInFrontOfAnswers) {
    FaultConfig withFaults;
    withFaults.p.fill(0.1);
    FaultConfig withStrays = withFaults;
    withStrays.stray = 0.5;
    withStrays.strayByte = 0x15;
    FaultInjector a(withFaults, 7), b(withStrays, 7);
    int strays = 0;
    for (int i = 0; i < 1000; ++i) {
        // Adding strays must not shift the fault sequence for the same seed.
        EXPECT_EQ(a.draw(), b.draw());
        EXPECT_EQ(a.stray(), "");
        const std::string s = b.stray();
        EXPECT_TRUE(s.empty() || s == "\x15");
        strays += s.empty() ? 0 : 1;
    }
    // At probability 0.5 over 1000 draws, the count should fall near 500.
    EXPECT_GT(strays, 400);
    EXPECT_LT(strays, 600);

    // strayByte is left at its default here, which the checks below show to be a zero byte.
    FaultConfig always;
    always.stray = 1.0;
    SimLine line(always, 9);
    line.engine.feed("\x04"
                     "01M1\x05");
    ASSERT_EQ(line.responses.size(), 1u);
    EXPECT_EQ(line.responses[0].stray, std::string(1, '\0'));
    EXPECT_EQ(line.responses[0].bytes, frame("M10025.0"));
    const std::string block = "S1000150\x03";
    line.engine.feed("\x04"
                     "01\x02" +
                     block + std::string(1, static_cast<char>(bcc(block))));
    ASSERT_EQ(line.responses.size(), 2u);
    EXPECT_EQ(line.responses[1].stray, std::string(1, '\0'));
    EXPECT_EQ(line.responses[1].bytes, "\x06");
    // Both the poll and the write drew a stray, and the JSON form of the stats carries the same
    // count.
    EXPECT_EQ(line.engine.stats().strays, 2u);
    EXPECT_EQ(line.engine.stats().toJson()["strays"], 2);
}

} // namespace
