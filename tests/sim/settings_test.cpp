// Controllers that understand only a host at their own line settings, and
// what a pty shows of the host's.
#include "settings.h"
#include "sim_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

using namespace rexsim;

namespace {

TEST(LineSettings, OnlyTheSameBaudAndStopBitsMatch) {
    const LineSettings ours{9600, 8, "none", 1};
    const std::pair<HostLine, const char*> cases[] = {
        {{9600, 1}, ""},
        {{19200, 1}, "host 19200 baud 1 stop bit, ours 9600 baud 1 stop bit"},
        {{4800, 1}, "host 4800 baud 1 stop bit, ours 9600 baud 1 stop bit"},
        {{9600, 2}, "host 9600 baud 2 stop bits, ours 9600 baud 1 stop bit"},
        {{9601, 1}, "host 9601 baud 1 stop bit, ours 9600 baud 1 stop bit"},
    };
    for (auto [host, want] : cases) {
        EXPECT_EQ(lineMismatch(ours, host), want) << host.baud << " " << host.stopBits;
    }
    // Data bits and parity cannot be seen on a pty; they are not compared.
    EXPECT_EQ(lineMismatch(LineSettings{19200, 7, "even", 2}, HostLine{19200, 2}), "");
}

class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
    }
    void TearDown() override {
        ::close(slave);
        ::close(master);
    }
    int master = -1, slave = -1;
};

TEST_F(Pty, HostSettingsAreSeenFromEitherEndWhicheverWayTheyWereSet) {
    // As a host sets a standard rate: tcsetattr with a Bnnn code.
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B19200);
    ::cfsetospeed(&t, B19200);
    t.c_cflag |= CSTOPB;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    for (int fd : {master, slave}) {
        auto h = readHostLine(fd);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->baud, 19200u);
        EXPECT_EQ(h->stopBits, 2);
    }
    // A rate that has no code, as the comm layer sets one through termios2.
    ASSERT_TRUE(writeHostLine(slave, 31250, 1));
    auto h = readHostLine(master);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->baud, 31250u);
    EXPECT_EQ(h->stopBits, 1);
    // A standard rate goes in as its code, so tcgetattr users see it too.
    ASSERT_TRUE(writeHostLine(slave, 4800, 2));
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B4800));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_FALSE(readHostLine(-1).has_value());
}

bool hasProtocolByte(const std::string& s) {
    return s.find_first_of(std::string("\x02\x04\x06\x15", 4)) != std::string::npos;
}

TEST(EngineLineSettings, AHostAtOtherSettingsIsNotUnderstood) {
    test::SimLine line;
    line.lineDiffers = "host 19200 baud 1 stop bit, ours 9600 baud 1 stop bit";
    int silent = 0, junk = 0;
    for (int i = 0; i < 40; ++i) {
        std::string got = line.poll("01M1");
        if (got.empty()) {
            ++silent;
        } else {
            ++junk;
            EXPECT_FALSE(hasProtocolByte(got)) << "a garbled answer is never a reply";
        }
    }
    EXPECT_GT(silent, 0);
    EXPECT_GT(junk, 0);
    EXPECT_NE(line.tracesIn.back().find("EOT 01 M1 ENQ (not understood: host 19200 baud"),
              std::string::npos);

    // A station that is not here does not answer either way.
    EXPECT_EQ(line.poll("05M1"), "<silent>");

    // A write is not stored, and nothing is journaled for it.
    EXPECT_FALSE(hasProtocolByte(line.write("01", "S1000150")));
    EXPECT_TRUE(line.journal.empty());
    EXPECT_EQ(line.engine.stats().lineSettings, 42u);
    EXPECT_EQ(line.engine.stats().frames, 0u);

    // Once the host sets the line right, it is answered.
    line.lineDiffers.clear();
    EXPECT_EQ(line.poll("01S1"), frame("S10025.0"));
    EXPECT_EQ(line.write("01", "S1000150"), "\x06");
    EXPECT_EQ(line.engine.stats().lineSettings, 42u);
}

} // namespace
