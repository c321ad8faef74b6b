// rexsim as a process: its pty answers, its control socket reports, and it
// ends cleanly on SIGTERM.
#include "rexsim_process.h"

#include <nlohmann/json.hpp>

using namespace rexsim::test;

namespace {

TEST_F(RexsimProcess, AnswersOnThePtyAcrossReopenAndEndsCleanly) {
    start({"--frozen", "--stations", "1,2", "--exit-after", "30"});
    char target[256] = {};
    // The link must point at the slave pty path that readPtyPath got from the child at start.
    ASSERT_GT(::readlink(link_.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(slavePath_, target);

    int fd = openLine();
    ASSERT_GE(fd, 0);
    // A poll: EOT, address 01, identifier M1, ENQ; the reply is STX, identifier and value, ETX and
    // a BCC byte, 11 bytes in all.
    std::string poll = "\x04"
                       "01M1\x05";
    ASSERT_EQ(::write(fd, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
    EXPECT_EQ(readSome(fd, 11), "\x02M10025.0\x03\x66");
    // A closing EOT ends the exchange before the port is closed.
    ASSERT_EQ(::write(fd, "\x04", 1), 1);
    ::close(fd);

    // The host closes and reopens the port: the line is still there.
    fd = openLine();
    ASSERT_GE(fd, 0);
    // A write: EOT, address, STX, S1 with its value, ETX and BCC; the controller answers with a
    // single ACK.
    std::string write = "\x04"
                        "01\x02S1000150\x03\x65";
    ASSERT_EQ(::write(fd, write.data(), write.size()), static_cast<ssize_t>(write.size()));
    EXPECT_EQ(readSome(fd, 1), "\x06");
    ::close(fd);
    // The control socket reply ends with a newline.
    EXPECT_EQ(control("get 1 S1"), "0150.0\n");

    // A clean stop gives exit code 0, and both the link and the control socket are gone
    // afterwards.
    const draxo::host::ExitStatus status = process_->stop(std::chrono::seconds(10));
    ASSERT_TRUE(status.exited());
    EXPECT_EQ(status.code, 0);
    struct stat st {};
    EXPECT_NE(::lstat(link_.c_str(), &st), 0) << "link left behind";
    EXPECT_NE(::lstat(sock_.c_str(), &st), 0) << "control socket left behind";
}

// A host at other settings than the controllers' gets no reply, however
// often it asks; the stats say why.
TEST_F(RexsimProcess, AnswersOnlyAHostAtItsOwnBaudAndStopBits) {
    start({"--frozen", "--stations", "1", "--baud", "19200", "--stop-bits", "2", "--exit-after",
           "30"});
    const std::string poll = "\x04"
                             "01M1\x05";
    const std::string reply = "\x02M10025.0\x03\x66";
    struct Case {
        int baud, stopBits;
        bool answered;
    } cases[] = {{9600, 2, false}, {19200, 1, false}, {4800, 2, false}, {19200, 2, true}};
    // The stats count unanswered polls over the whole run, so refused accumulates across cases: 4,
    // 8, 12, and still 12 after the matching case.
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud " + std::to_string(c.stopBits));
        int fd = openLine(c.baud, c.stopBits);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(::write(fd, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
            // A matching host may wait up to 3 s for the reply; the others get 150 ms to show that
            // no reply comes.
            std::string got = readSome(fd, reply.size(), 0, c.answered ? 3000 : 150);
            if (c.answered) {
                EXPECT_EQ(got, reply);
            } else {
                EXPECT_EQ(got.find('\x02'), std::string::npos) << "no reply frame";
                ++refused;
            }
        }
        auto stats = nlohmann::json::parse(control("stats"));
        EXPECT_EQ(stats["line_settings"], refused);
        // host_line reports the settings the host set for the case just run.
        EXPECT_EQ(stats["host_line"]["baud"], c.baud);
        EXPECT_EQ(stats["host_line"]["stop_bits"], c.stopBits);
        ::close(fd);
    }
}

TEST_F(RexsimProcess, IgnoresTheHostsSettingsWhenAsked) {
    start({"--frozen", "--stations", "1", "--ignore-host-line", "--exit-after", "30"});
    // With --ignore-host-line, a host at 19200 baud and 2 stop bits is answered, though start
    // passes no --baud or --stop-bits.
    int fd = openLine(19200, 2);
    ASSERT_GE(fd, 0);
    std::string poll = "\x04"
                       "01M1\x05";
    ASSERT_EQ(::write(fd, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
    EXPECT_EQ(readSome(fd, 11), "\x02M10025.0\x03\x66");
    ::close(fd);
}

} // namespace
