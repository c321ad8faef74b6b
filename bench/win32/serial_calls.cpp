// What each Windows serial call the driver makes in a read costs where
// DRAXO.dll runs, measured on a COM port: a 32-bit program that draxo_bench
// runs under wine against the same rexsim line as the driver. It opens the
// port as the driver does, then times every call many times over, one
// exchange of a read (request, reply, EOT) at a time, so that the line stays
// in step. Prints one line per call: "name median_us".
//
//   serial_calls.exe COMn BAUD
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double nowUs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return 1e6 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Timing {
    const char* name;
    std::vector<double> us;
    void add(double t) { us.push_back(t); }
    void print() {
        if (us.empty()) {
            return;
        }
        std::sort(us.begin(), us.end());
        std::printf("%s %.1f\n", name, us[us.size() / 2]);
    }
};

template <typename F>
void time(Timing& t, F call) {
    const double start = nowUs();
    call();
    t.add(nowUs() - start);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: serial_calls.exe COMn BAUD\n");
        return 2;
    }
    const DWORD baud = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    if (baud < 300 || baud > 65535) {
        std::fprintf(stderr, "BAUD: 300 to 65535\n");
        return 2;
    }
    const HANDLE h = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "%s does not open: %lu\n", argv[1], GetLastError());
        return 1;
    }
    // The port as the driver sets it: 8N1, a reply time-out of 200 ms per
    // character, a write time-out of the character time and a second.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 200;
    timeouts.WriteTotalTimeoutMultiplier = (10000 + baud - 1) / baud;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts)) {
        std::fprintf(stderr, "%s takes no serial settings: %lu\n", argv[1], GetLastError());
        return 1;
    }
    SetupComm(h, 1200, 1200);

    Timing setRts{"EscapeCommFunction(SETRTS)", {}};
    Timing clrRts{"EscapeCommFunction(CLRRTS)", {}};
    Timing getTimeouts{"GetCommTimeouts", {}};
    Timing clearError{"ClearCommError", {}};
    Timing tick{"GetTickCount", {}};
    Timing writeRequest{"WriteFile(request)", {}};
    Timing writeEot{"WriteFile(EOT)", {}};
    Timing readThere{"ReadFile(1 byte waiting)", {}};

    const char request[] = "\x04"
                           "01M1\x05";
    const char eot = 0x04;
    const DWORD settleMs = 17 * 10000 / baud + 5;
    for (int i = 0; i < 200; ++i) {
        DWORD errors = 0;
        COMSTAT stat{};
        COMMTIMEOUTS t{};
        time(clearError, [&] { ClearCommError(h, &errors, &stat); });
        time(getTimeouts, [&] { GetCommTimeouts(h, &t); });
        time(setRts, [&] { EscapeCommFunction(h, SETRTS); });
        time(tick, [] { GetTickCount(); });
        DWORD done = 0;
        time(writeRequest, [&] { WriteFile(h, request, 6, &done, nullptr); });
        time(clrRts, [&] { EscapeCommFunction(h, CLRRTS); });
        // The reply all there, so that a read's own cost is timed and not
        // the wait for the line.
        Sleep(settleMs);
        for (int k = 0; k < 11; ++k) {
            char c = 0;
            DWORD got = 0;
            time(readThere, [&] { ReadFile(h, &c, 1, &got, nullptr); });
            if (got != 1) {
                std::fprintf(stderr, "no reply from the line\n");
                return 1;
            }
        }
        time(writeEot, [&] { WriteFile(h, &eot, 1, &done, nullptr); });
        Sleep(2);
    }
    CloseHandle(h);
    for (Timing* t : {&setRts, &clrRts, &getTimeouts, &clearError, &tick, &writeRequest, &writeEot,
                      &readThere}) {
        t->print();
    }
    return 0;
}
