// The time a line engine runs on: the system's clocks in the programs, a
// clock of the test's own in tests, so that hours of back-off and retries
// pass in microseconds.
#pragma once

#include <chrono>

namespace draxo::host {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual SteadyTime now() = 0;
    virtual WallTime wall() = 0;
};

class SystemClock : public Clock {
  public:
    SteadyTime now() override { return std::chrono::steady_clock::now(); }
    WallTime wall() override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told: `t` is now, and the wall clock keeps
// the same distance from it.
class ManualClock : public Clock {
  public:
    SteadyTime now() override { return t; }
    WallTime wall() override {
        return WallTime{} + std::chrono::duration_cast<WallTime::duration>(t.time_since_epoch());
    }
    void advance(Millis d) { t += d; }
    SteadyTime t{std::chrono::hours(1)};
};

} // namespace draxo::host
