// The half-duplex line in time: one character at a time, either way, each
// occupying the line for its character time; and the replies waiting to go
// out on it. Times are milliseconds on any clock, so that the model runs on
// a virtual clock in tests and on the monotonic clock in the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace rexsim {

class HalfDuplexWire {
  public:
    // charMs 0: no line model, characters take no time.
    explicit HalfDuplexWire(double charMs = 0) : charMs_(charMs) {}
    double charMs() const { return charMs_; }
    double freeAt() const { return freeAt_; }

    // A character written at `now` goes on the line as soon as it is free.
    // Returns the time it has arrived whole, at the end of its character
    // time.
    double send(double now);
    // `n` characters wanted on the line at `due`: they go one after another
    // from the time the line is free. Returns the start of the first;
    // character k has arrived at start + (k + 1) character times.
    double send(double due, std::size_t n);

  private:
    double charMs_;
    double freeAt_ = 0;
};

// Replies waiting to go out, each from its due time, on the wire: each
// character is written to the host when it has arrived whole. Writes never
// block: when the line takes nothing for kStallMs, the replies that are due
// are dropped.
class Transmitter {
  public:
    static constexpr double kStallMs = 2000.0;
    // Like write(2): the count written, or -1 with errno set.
    using Writer = std::function<long(const char*, std::size_t)>;
    static Writer fdWriter(int fd);

    Transmitter(Writer write, HalfDuplexWire& wire) : write_(std::move(write)), wire_(wire) {}

    void queue(double dueMs, std::string bytes, std::function<void()> onStart);
    // A reply `delayMs` after the arrival of the host's last character.
    void reply(double delayMs, std::string bytes, std::function<void()> onStart) {
        queue(lastArrival_ + delayMs, std::move(bytes), std::move(onStart));
    }

    // A character from the host seen at `now`: the replies due by then have
    // taken the line first. Returns the time it has arrived.
    double hostChar(double nowMs);

    // Writes what has arrived by `now`. Returns the time of the next
    // character (or a negative number when nothing waits); `blocked` tells
    // that the host would not take more and writability should be polled.
    double pump(double nowMs, bool& blocked);

    bool idle() const { return waiting_.empty() && onWire_.empty(); }
    std::uint64_t bytesOut() const { return bytesOut_; }
    std::uint64_t stalled() const { return stalled_; }

  private:
    struct Item {
        double due;
        std::uint64_t seq;
        std::string bytes;
        std::function<void()> onStart;
        double start = 0;
        std::size_t pos = 0;
        double arrival(std::size_t k, double charMs) const {
            return start + static_cast<double>(k + 1) * charMs;
        }
    };
    void startDue(double nowMs);
    void dropDue(double nowMs);

    Writer write_;
    HalfDuplexWire& wire_;
    std::uint64_t seq_ = 0;
    std::uint64_t bytesOut_ = 0;
    std::uint64_t stalled_ = 0;
    double blockedSince_ = -1;
    double lastArrival_ = 0;
    std::vector<Item> waiting_;
    std::deque<Item> onWire_;
};

} // namespace rexsim
