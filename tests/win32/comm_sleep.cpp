// The pauses of the Windows comm layer, measured where it runs: a 32-bit
// program linked with the layer itself, run under wine by the native test
// suite. It tells which way the layer pauses (a high-resolution waitable
// timer, or ::Sleep where the system refuses one), prints how long
// comm::Sleep(1), (2) and (10) last over a few hundred calls and what the
// timer made for each pause costs, prints one line per check and a closing
// line "N passed, M failed", and exits 0 only when nothing failed.
//
// The figures are printed, not judged: a loaded machine stretches every
// pause, so the checks hold only what load cannot break. No pause may end
// early: a due time in the wrong unit or with the wrong sign would end it
// at once, and the driver's pause after a transmission would then not
// cover the last character leaving the line.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/win32/comm_win32.h"

namespace {

int g_passed = 0;
int g_failed = 0;

bool check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? g_passed : g_failed);
    return ok;
}

double nowMs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Figures {
    double min;
    double median;
    double p99;
    double max;
};

// The durations of `calls` calls of `pause`, in milliseconds.
template <typename Pause>
Figures measure(int calls, Pause pause) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const double start = nowMs();
        pause();
        ms.push_back(nowMs() - start);
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    return {ms.front(), at(0.5), at(0.99), ms.back()};
}

void print(const char* what, int calls, const Figures& f) {
    std::printf("       %-24s %4d calls  min %7.3f  median %7.3f  p99 %7.3f  max %7.3f ms\n", what,
                calls, f.min, f.median, f.p99, f.max);
}

// Whether this system makes high-resolution waitable timers, asked without
// the layer: the layer must take that way exactly when the system offers it.
bool systemOffersHighResolutionTimer() {
    const HANDLE timer = CreateWaitableTimerExW(
        nullptr, nullptr, draxo::comm::kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        std::printf("       CreateWaitableTimerExW with the high-resolution flag: refused, "
                    "GetLastError %lu\n",
                    static_cast<unsigned long>(GetLastError()));
        return false;
    }
    CloseHandle(timer);
    std::printf("       CreateWaitableTimerExW with the high-resolution flag: accepted\n");
    return true;
}

} // namespace

int main() {
    using draxo::comm::SleepOnHighResolutionTimer;

    const bool offered = systemOffersHighResolutionTimer();
    const bool timerPath = SleepOnHighResolutionTimer(1);
    std::printf("       comm::Sleep pauses on: %s\n",
                timerPath ? "a high-resolution waitable timer" : "::Sleep (fallback)");
    check(timerPath == offered, offered ? "the layer pauses on the high-resolution timer"
                                        : "the layer falls back to ::Sleep");

    // The cost of the timer made, set, waited on and closed for each pause,
    // measured with a due time that has already passed.
    if (timerPath) {
        const Figures cost = measure(2000, [] { SleepOnHighResolutionTimer(0); });
        std::printf("       timer made, set, waited on and closed, no wait: median %.1f us, "
                    "p99 %.1f us\n",
                    1000.0 * cost.median, 1000.0 * cost.p99);
    }

    // Inside a call into the driver one timer serves every pause; it is made
    // at the first pause and closed when the call ends its pauses.
    if (timerPath) {
        draxo::comm::Pauses pauses{};
        draxo::comm::Pause(&pauses, 1);
        const std::uintptr_t first = pauses.timer;
        draxo::comm::Pause(&pauses, 1);
        const bool oneTimer = first != 0 && pauses.timer == first;
        const Figures cost = measure(2000, [&] { draxo::comm::PauseOnCallTimer(&pauses, 0); });
        const Figures one = measure(400, [&] { draxo::comm::Pause(&pauses, 1); });
        draxo::comm::EndPauses(&pauses);
        DWORD flags = 0;
        check(oneTimer && pauses.timer == 0 &&
                  GetHandleInformation(reinterpret_cast<HANDLE>(first), &flags) == FALSE,
              "a call makes one timer at its first pause and closes it when it ends");
        check(one.min >= 0.95, "comm::Pause(1) on the call's timer never ends early");
        std::printf("       the call's timer set and waited on, no wait: median %.1f us, "
                    "p99 %.1f us\n",
                    1000.0 * cost.median, 1000.0 * cost.p99);
        print("comm::Pause(1), one call", 400, one);
    }

    struct Case {
        std::uint32_t ms;
        int calls;
    };
    const Case cases[] = {{1, 400}, {2, 300}, {10, 100}};
    for (const Case& c : cases) {
        const Figures f = measure(c.calls, [&] { draxo::comm::Sleep(c.ms); });
        const std::string what = "comm::Sleep(" + std::to_string(c.ms) + ")";
        print(what.c_str(), c.calls, f);
        // The timer ends no earlier than asked; ::Sleep may end somewhat
        // early where the system's tick is coarser than the pause, so the
        // fallback is held to its median only.
        char figures[64];
        std::snprintf(figures, sizeof figures, " (shortest %.3f ms, median %.3f ms)", f.min,
                      f.median);
        if (timerPath) {
            check(f.min >= 0.95 * c.ms, what + " never ends early" + figures);
        } else {
            check(f.median >= 0.5 * c.ms, what + " pauses" + figures);
        }
    }

    // What the layer did before, and does where the timer is refused.
    const Figures plain = measure(400, [] { ::Sleep(1); });
    print("::Sleep(1) (system)", 400, plain);

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    std::fflush(stdout);
    return g_failed == 0 ? 0 : 1;
}
