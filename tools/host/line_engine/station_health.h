// The decisions of a line's schedule that do not need a line: when a
// station is skipped and tried again, and how long to wait before the next
// attempt to open a lost port. Times are passed in, so that tests run on
// a clock of their own.
#pragma once

#include "clock.h"

namespace draxo::host {

// A controller that stops answering would cost every request of its gates
// four reply time-outs and stall the line. After `skipAfter` unanswered
// requests in a row its gates are no longer read; one request is tried
// every `retry` until it answers.
class StationHealth {
  public:
    enum class Change { None, Skipped, Back };

    StationHealth(unsigned skipAfter, Millis retry) : skipAfter_(skipAfter), retry_(retry) {}

    // A request to the station got an answer (good, or a refusal: the
    // controller is alive either way).
    Change answered();
    // A request went unanswered at `now`.
    Change unanswered(SteadyTime now);

    bool skipped() const { return skipped_; }
    // For a skipped station: whether a try is due at `now`, and when.
    bool tryDue(SteadyTime now) const { return skipped_ && now >= retryAt_; }
    SteadyTime retryAt() const { return retryAt_; }
    // A skipped station is tried at `now` (the port was opened again).
    void tryAt(SteadyTime now) {
        if (skipped_) {
            retryAt_ = now;
        }
    }
    unsigned consecutiveFailures() const { return failures_; }

  private:
    unsigned skipAfter_;
    Millis retry_;
    unsigned failures_ = 0;
    bool skipped_ = false;
    SteadyTime retryAt_{};
};

// Waits between attempts to reopen a lost port: `first`, doubling after
// every failed attempt up to `max`; back to `first` once it opened.
class Backoff {
  public:
    Backoff(Millis first, Millis max) : first_(first), max_(max) {}
    // The wait before the next attempt, after one that failed.
    Millis failed();
    void succeeded() { next_ = Millis{0}; }

  private:
    Millis first_;
    Millis max_;
    Millis next_{0};
};

} // namespace draxo::host
