// What the Windows layer offers beside comm.h: the high-resolution pause
// behind comm::Sleep, on its own so that a test under Windows or wine can
// tell which way a pause was made.
#pragma once

#include <cstdint>

#include "comm/comm.h"

namespace draxo::comm {

// CreateWaitableTimerExW's flag for a timer that ends when asked rather
// than on the next tick of the system timer (Windows 10 1803 and later).
// Older toolchain headers lack it.
inline constexpr std::uint32_t kCreateWaitableTimerHighResolution = 0x00000002u;

// Waits ms milliseconds on a high-resolution waitable timer made for this
// pause and closed before it returns. Returns false, without having
// waited, when the system offers no such timer; comm::Sleep then uses
// ::Sleep.
bool SleepOnHighResolutionTimer(std::uint32_t ms);
// Waits ms milliseconds on the call's timer in `pauses`, made at its first
// pause (comm::Pause). Returns false, without having waited, when the
// system offers no such timer.
bool PauseOnCallTimer(Pauses* pauses, std::uint32_t ms);

} // namespace draxo::comm
