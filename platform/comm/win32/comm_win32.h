// What the Windows layer offers beside comm.h: the high-resolution pause
// behind comm::Sleep, on its own so that a test under Windows or wine can
// tell which way a pause was made.
#pragma once

#include <cstdint>

namespace draxo::comm {

// CreateWaitableTimerExW's flag for a timer that ends when asked rather
// than on the next tick of the system timer (Windows 10 1803 and later).
// Older toolchain headers lack it.
inline constexpr std::uint32_t kCreateWaitableTimerHighResolution = 0x00000002u;

// Waits ms milliseconds on a high-resolution waitable timer: inside a call
// (BeginCall .. EndCall) the call's one timer, made at its first pause;
// outside, one made for this pause and closed before it returns. Returns
// false, without having waited, when the system offers no such timer;
// comm::Sleep then uses ::Sleep.
bool SleepOnHighResolutionTimer(std::uint32_t ms);
// Whether the calling thread's current call holds its timer now.
bool CallTimerOpen();

} // namespace draxo::comm
