// The serial calls on Windows: each one hands its arguments to the system
// call of the same name and converts our plain records to and from the
// system's. Nothing is added, retried or remembered here; only Sleep waits
// its own way, on a high-resolution timer that lives for one call into the
// driver (see there).
#include "comm/win32/comm_win32.h"
#include "comm/comm.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include <sys/stat.h>

namespace draxo::comm {

namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DCB) == 28, "the DCB of a 32-bit process");
#endif
#ifdef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
static_assert(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION == kCreateWaitableTimerHighResolution);
#endif
static_assert(sizeof(DWORD) == sizeof(std::uint32_t));

// Windows handles fit in 32 bits (a 64-bit process sign-extends them), so
// the instance block can hold one in a 32-bit word.
HANDLE toHandle(Handle h) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(h)));
}

Handle fromHandle(HANDLE h) {
    return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h));
}

void toWindows(const Dcb& in, DCB& out) {
    out = DCB{};
    out.DCBlength = sizeof(DCB);
    out.BaudRate = in.BaudRate;
    out.fBinary = in.fBinary & 1u;
    out.fParity = in.fParity & 1u;
    out.fOutxCtsFlow = in.fOutxCtsFlow & 1u;
    out.fOutxDsrFlow = in.fOutxDsrFlow & 1u;
    out.fDtrControl = in.fDtrControl & 3u;
    out.fDsrSensitivity = in.fDsrSensitivity & 1u;
    out.fTXContinueOnXoff = in.fTXContinueOnXoff & 1u;
    out.fOutX = in.fOutX & 1u;
    out.fInX = in.fInX & 1u;
    out.fErrorChar = in.fErrorChar & 1u;
    out.fNull = in.fNull & 1u;
    out.fRtsControl = in.fRtsControl & 3u;
    out.fAbortOnError = in.fAbortOnError & 1u;
    out.wReserved = in.wReserved;
    out.XonLim = in.XonLim;
    out.XoffLim = in.XoffLim;
    out.ByteSize = in.ByteSize;
    out.Parity = in.Parity;
    out.StopBits = in.StopBits;
    out.XonChar = in.XonChar;
    out.XoffChar = in.XoffChar;
    out.ErrorChar = in.ErrorChar;
    out.EofChar = in.EofChar;
    out.EvtChar = in.EvtChar;
    out.wReserved1 = in.wReserved1;
}

void fromWindows(const DCB& in, Dcb& out) {
    out.DCBlength = in.DCBlength;
    out.BaudRate = in.BaudRate;
    out.fBinary = static_cast<std::uint8_t>(in.fBinary);
    out.fParity = static_cast<std::uint8_t>(in.fParity);
    out.fOutxCtsFlow = static_cast<std::uint8_t>(in.fOutxCtsFlow);
    out.fOutxDsrFlow = static_cast<std::uint8_t>(in.fOutxDsrFlow);
    out.fDtrControl = static_cast<std::uint8_t>(in.fDtrControl);
    out.fDsrSensitivity = static_cast<std::uint8_t>(in.fDsrSensitivity);
    out.fTXContinueOnXoff = static_cast<std::uint8_t>(in.fTXContinueOnXoff);
    out.fOutX = static_cast<std::uint8_t>(in.fOutX);
    out.fInX = static_cast<std::uint8_t>(in.fInX);
    out.fErrorChar = static_cast<std::uint8_t>(in.fErrorChar);
    out.fNull = static_cast<std::uint8_t>(in.fNull);
    out.fRtsControl = static_cast<std::uint8_t>(in.fRtsControl);
    out.fAbortOnError = static_cast<std::uint8_t>(in.fAbortOnError);
    out.wReserved = in.wReserved;
    out.XonLim = in.XonLim;
    out.XoffLim = in.XoffLim;
    out.ByteSize = in.ByteSize;
    out.Parity = in.Parity;
    out.StopBits = in.StopBits;
    out.XonChar = in.XonChar;
    out.XoffChar = in.XoffChar;
    out.ErrorChar = in.ErrorChar;
    out.EofChar = in.EofChar;
    out.EvtChar = in.EvtChar;
    out.wReserved1 = in.wReserved1;
}

} // namespace

Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t creation, std::uint32_t flags) {
    const HANDLE h = ::CreateFileA(name, access, shareMode, nullptr, creation, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return kInvalidHandle;
    }
    return fromHandle(h);
}

bool CloseHandle(Handle h) {
    return ::CloseHandle(toHandle(h)) != FALSE;
}

bool GetCommState(Handle h, Dcb* dcb) {
    DCB state{};
    state.DCBlength = sizeof(DCB);
    if (::GetCommState(toHandle(h), &state) == FALSE) {
        return false;
    }
    fromWindows(state, *dcb);
    return true;
}

bool SetCommState(Handle h, const Dcb* dcb) {
    DCB state;
    toWindows(*dcb, state);
    return ::SetCommState(toHandle(h), &state) != FALSE;
}

bool GetCommTimeouts(Handle h, CommTimeouts* t) {
    COMMTIMEOUTS ct{};
    if (::GetCommTimeouts(toHandle(h), &ct) == FALSE) {
        return false;
    }
    t->ReadIntervalTimeout = ct.ReadIntervalTimeout;
    t->ReadTotalTimeoutMultiplier = ct.ReadTotalTimeoutMultiplier;
    t->ReadTotalTimeoutConstant = ct.ReadTotalTimeoutConstant;
    t->WriteTotalTimeoutMultiplier = ct.WriteTotalTimeoutMultiplier;
    t->WriteTotalTimeoutConstant = ct.WriteTotalTimeoutConstant;
    return true;
}

bool SetCommTimeouts(Handle h, const CommTimeouts* t) {
    COMMTIMEOUTS ct{};
    ct.ReadIntervalTimeout = t->ReadIntervalTimeout;
    ct.ReadTotalTimeoutMultiplier = t->ReadTotalTimeoutMultiplier;
    ct.ReadTotalTimeoutConstant = t->ReadTotalTimeoutConstant;
    ct.WriteTotalTimeoutMultiplier = t->WriteTotalTimeoutMultiplier;
    ct.WriteTotalTimeoutConstant = t->WriteTotalTimeoutConstant;
    return ::SetCommTimeouts(toHandle(h), &ct) != FALSE;
}

bool SetupComm(Handle h, std::uint32_t inQueue, std::uint32_t outQueue) {
    return ::SetupComm(toHandle(h), inQueue, outQueue) != FALSE;
}

bool ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat) {
    DWORD errorBits = 0;
    COMSTAT cs{};
    if (::ClearCommError(toHandle(h), &errorBits, &cs) == FALSE) {
        return false;
    }
    if (errors != nullptr) {
        *errors = errorBits;
    }
    if (stat != nullptr) {
        stat->cbInQue = cs.cbInQue;
        stat->cbOutQue = cs.cbOutQue;
    }
    return true;
}

bool EscapeCommFunction(Handle h, std::uint32_t function) {
    return ::EscapeCommFunction(toHandle(h), function) != FALSE;
}

bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) {
    DWORD got = 0;
    const bool ok = ::ReadFile(toHandle(h), buffer, count, &got, nullptr) != FALSE;
    if (read != nullptr) {
        *read = ok ? got : 0;
    }
    return ok;
}

bool WriteFile(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* written) {
    DWORD put = 0;
    const bool ok = ::WriteFile(toHandle(h), buffer, count, &put, nullptr) != FALSE;
    if (written != nullptr) {
        *written = ok ? put : 0;
    }
    return ok;
}

// ::Sleep ends on a tick of the system timer: 15.6 ms apart by default on
// Windows 10 and 11 unless some process raised the timer resolution, so
// the 1 ms pauses after every transmission would cost a tick each. A
// high-resolution waitable timer ends when asked without touching the
// system's timer resolution, which belongs to the host and would cost the
// whole machine power if we raised it.
//
// One timer serves every pause of one call into the driver: it is made at
// the call's first pause, kept in the call's Pauses record, and closed by
// EndPauses before the call returns, so that the driver keeps nothing
// between calls. A pause without such a record makes a timer for itself.
//
// CreateWaitableTimerExW is looked up at run time, not imported, so that
// the DLL still loads on systems older than Vista; Windows before 10 1803
// refuses the flag. In either case the pause falls back to ::Sleep.
namespace {

HANDLE MakeTimer() {
    using CreateTimerFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
        return nullptr;
    }
    const FARPROC found = ::GetProcAddress(kernel, "CreateWaitableTimerExW");
    if (found == nullptr) {
        return nullptr;
    }
    const auto createTimer = reinterpret_cast<CreateTimerFn>(reinterpret_cast<void (*)()>(found));
    return createTimer(nullptr, nullptr, kCreateWaitableTimerHighResolution,
                       TIMER_MODIFY_STATE | SYNCHRONIZE);
}

// Sets the timer for `due` (negative: relative, in units of 100 ns) and
// waits for it, bounded one default tick past it: a timer that never fired
// ends the wait about as late as ::Sleep does, not never.
bool SetAndWait(HANDLE timer, LONGLONG due100ns, std::uint32_t boundMs) {
    constexpr DWORD kDefaultTickMs = 16;
    LARGE_INTEGER due{};
    due.QuadPart = due100ns;
    if (::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) == FALSE) {
        return false;
    }
    const DWORD bound =
        boundMs < INFINITE - kDefaultTickMs - 1 ? boundMs + kDefaultTickMs : INFINITE - 1;
    const DWORD result = ::WaitForSingleObject(timer, bound);
    return result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT;
}

bool WaitOn(HANDLE timer, std::uint32_t ms) {
    // A timer used for more than one pause may still hold the signal of an
    // earlier one whose wait ran out before it fired: the performance
    // counter, read in user mode, tells a wait that ended early, and the
    // rest of the pause is waited for again.
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    if (::QueryPerformanceFrequency(&frequency) == FALSE || frequency.QuadPart <= 0 ||
        ::QueryPerformanceCounter(&start) == FALSE) {
        return SetAndWait(timer, -static_cast<LONGLONG>(ms) * 10000, ms);
    }
    const LONGLONG end = start.QuadPart + frequency.QuadPart * ms / 1000;
    LONGLONG left100ns = static_cast<LONGLONG>(ms) * 10000;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!SetAndWait(timer, -left100ns, ms)) {
            return false;
        }
        LARGE_INTEGER now{};
        if (::QueryPerformanceCounter(&now) == FALSE || now.QuadPart >= end) {
            return true;
        }
        left100ns = (end - now.QuadPart) * 10000000 / frequency.QuadPart;
        if (left100ns <= 0) {
            return true;
        }
    }
    // Still early after four waits: the rest the plain way.
    ::Sleep(static_cast<DWORD>((left100ns + 9999) / 10000));
    return true;
}

} // namespace

bool SleepOnHighResolutionTimer(std::uint32_t ms) {
    const HANDLE timer = MakeTimer();
    if (timer == nullptr) {
        return false;
    }
    const bool waited = WaitOn(timer, ms);
    ::CloseHandle(timer);
    return waited;
}

bool PauseOnCallTimer(Pauses* pauses, std::uint32_t ms) {
    if (pauses->timer == 0 && !pauses->unavailable) {
        pauses->timer = reinterpret_cast<std::uintptr_t>(MakeTimer());
        pauses->unavailable = pauses->timer == 0;
    }
    return pauses->timer != 0 && WaitOn(reinterpret_cast<HANDLE>(pauses->timer), ms);
}

void Pause(Pauses* pauses, std::uint32_t ms) {
    if (pauses == nullptr) {
        Sleep(ms);
    } else if (ms == 0 || !PauseOnCallTimer(pauses, ms)) {
        ::Sleep(ms);
    }
}

void EndPauses(Pauses* pauses) {
    if (pauses != nullptr && pauses->timer != 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(pauses->timer));
    }
    if (pauses != nullptr) {
        *pauses = Pauses{};
    }
}

void Sleep(std::uint32_t ms) {
    // A pause of 0 gives up the rest of the time slice, as ::Sleep(0) does.
    if (ms == 0 || !SleepOnHighResolutionTimer(ms)) {
        ::Sleep(ms);
    }
}

std::FILE* OpenRegularFile(const char* name, bool* notAFile) {
    *notAFile = false;
    struct _stat64 st {};
    if (_stat64(name, &st) != 0) {
        return nullptr;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        *notAFile = true;
        return nullptr;
    }
    return std::fopen(name, "r");
}

std::uint32_t GetTickCount() {
    return ::GetTickCount();
}

} // namespace draxo::comm
