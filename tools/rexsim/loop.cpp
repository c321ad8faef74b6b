/*
 * Runs rexsim's single-threaded event loop. Each pass advances the model by the time since the
 * previous pass, lets the transmitter send whatever is due, then waits in ppoll on the line and
 * the control sockets. The wait ends on input, on writability, at the next transmit time, for the
 * model's clock or at the end of the run. Stop signals are blocked everywhere except inside ppoll,
 * which unblocks them through the mask from takeStopSignals, so gStop is only set during the wait
 * and the loop condition then sees it. Each byte read from the line goes to the transmitter before
 * the protocol engine sees it.
 */
#include "loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace rexsim {

namespace {
// Written only by the signal handler; volatile sig_atomic_t makes that write safe to read from the
// loop condition.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) {
    gStop = 1;
}
} // namespace

// Uses steady_clock, so changes to the wall clock never make timeouts or the model's dt jump.
double monotonicMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Blocks the two signals before installing handlers, so none arrives unhandled. The returned mask
// is the previous mask minus SIGINT and SIGTERM, so ppoll unblocks exactly those two. Ignoring
// SIGPIPE turns a write to a closed peer into an EPIPE error instead of ending the process.
sigset_t takeStopSignals() {
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return waitMask;
}

void runLoop(const LoopParts& p, const sigset_t& waitMask) {
    const double start = monotonicMs();
    double lastTick = start;
    // While now is before this time, the line is not polled for input.
    double lineQuietUntil = 0; // after a read error, so as not to spin
    while (!gStop) {
        double now = monotonicMs();
        if (p.exitAfterSec >= 0 && now - start >= p.exitAfterSec * 1000.0) {
            break;
        }
        // dt is in seconds; on the first pass it is close to zero, because lastTick starts at
        // start.
        p.model.tick((now - lastTick) / 1000.0);
        lastTick = now;

        bool blockedOut = false;
        // The loop treats a non-negative result as the millisecond time when the next character is
        // due.
        double next = p.tx.pump(now, blockedOut);

        // Wait for input, writability, the next character due, the model's
        // tick or the end.
        double timeout = -1;
        // A timeout of -1 means wait without limit; atMost keeps the smallest bound. For example,
        // a character due in 3.2 ms and a running model give min(3.2, 100) = 3.2.
        auto atMost = [&](double ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
        if (blockedOut) {
            atMost(100); // also checks for a stalled reply
        }
        if (next >= 0) {
            atMost(std::max(0.0, next - now));
        }
        // A running model is woken at least every 100 ms. A frozen model with nothing due waits
        // without limit.
        if (!p.model.frozen()) {
            atMost(100);
        }
        if (p.exitAfterSec >= 0) {
            atMost(std::max(0.0, start + p.exitAfterSec * 1000.0 - now));
        }
        if (now < lineQuietUntil) {
            atMost(lineQuietUntil - now);
        }

        std::vector<pollfd> fds;
        // fds[0] is always the line, which is why the checks below use index 0.
        fds.push_back(pollfd{
            p.lineFd,
            static_cast<short>((now >= lineQuietUntil ? POLLIN : 0) | (blockedOut ? POLLOUT : 0)),
            0});
        for (int fd : p.control.fds()) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        timespec ts{};
        timespec* tsp = nullptr;
        if (timeout >= 0) {
            // Splits milliseconds into a timespec: 1234.5 ms gives tv_sec 1 and tv_nsec 234500000.
            ts.tv_sec = static_cast<time_t>(timeout / 1000.0);
            ts.tv_nsec =
                static_cast<long>((timeout - static_cast<double>(ts.tv_sec) * 1000.0) * 1e6);
            tsp = &ts;
        }
        // This is the only place the stop signals are unblocked; an EINTR goes back to the top,
        // where gStop is checked.
        int n = ::ppoll(fds.data(), fds.size(), tsp, &waitMask);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "rexsim: poll: %s\n", std::strerror(errno));
            break;
        }
        // Refreshed after the wait, so received characters are stamped with their arrival time.
        now = monotonicMs();
        // POLLHUP and POLLERR also lead to a read, so an end of file or an error is seen and
        // starts the quiet period.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[512];
            // The line is non-blocking, so this drains it until EAGAIN.
            for (;;) {
                ssize_t got = ::read(p.lineFd, buf, sizeof buf);
                if (got > 0) {
                    // Each character reaches the controllers when it has
                    // crossed the line.
                    for (ssize_t i = 0; i < got; ++i) {
                        p.tx.hostChar(now);
                        p.engine.feed(buf[i]);
                    }
                    continue;
                }
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                // An end of file or a real error mutes input for 100 ms, so a hung-up line cannot
                // make ppoll return at once on every pass.
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    lineQuietUntil = now + 100;
                }
                break;
            }
        }
        // Called on every pass whenever control fds exist, not only when one of them is readable.
        if (fds.size() > 1) {
            p.control.service(p.command);
        }
    }
}

} // namespace rexsim
