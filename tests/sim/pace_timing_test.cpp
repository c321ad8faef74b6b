// The time of a read on a real pty against the line model. Every exchange
// takes at least what the model says (the host cannot beat the wire); the
// typical one takes no more than a few percent beyond it, the rest being
// the scheduling of two processes.
#include "rexsim_process.h"

#include <algorithm>

using namespace rexsim::test;

namespace {

TEST_F(RexsimProcess, AReadOnAPtyTakesWhatTheLineModelSays) {
    // A slow rate and a long exchange, so that scheduling noise is small
    // beside it.
    const int baud = 1200;
    const double delayMs = 2.0, intervalMs = 10.0;
    start({"--frozen", "--stations", "1", "--pace", "--baud", std::to_string(baud), "--delay", "2",
           "--interval-time", "10", "--exit-after", "60"});
    int fd = openLine(baud, 1);
    ASSERT_GE(fd, 0);

    // Each exchange: the host's EOT closing the previous one and the next
    // request (7 characters), the reply (11), all at 10 bits a character.
    const double charMs = 10 * 1000.0 / baud;
    const double modelMs = 18 * charMs + delayMs + intervalMs;
    const std::string request = "\x04\x04"
                                "01M1\x05";
    const std::string reply = "\x02M10025.0\x03\x66";
    constexpr int kExchanges = 16;
    std::vector<double> periods;
    Clock::time_point last{};
    for (int i = 0; i <= kExchanges; ++i) {
        const auto now = Clock::now();
        if (i > 0) {
            periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        }
        last = now;
        if (i == kExchanges) {
            break;
        }
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        ASSERT_EQ(readSome(fd, reply.size()), reply) << "exchange " << i;
    }
    ::close(fd);

    for (double p : periods) {
        EXPECT_GE(p, modelMs - 0.01) << "faster than the wire";
    }
    std::vector<double> sorted = periods;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_LE(median, modelMs * 1.05);
    std::printf("one read at %d baud: model %.2f ms, measured median %.2f ms (%+.2f%%), "
                "min %.2f, max %.2f\n",
                baud, modelMs, median, 100.0 * (median / modelMs - 1), sorted.front(),
                sorted.back());
}

} // namespace
