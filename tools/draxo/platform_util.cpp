/*
 * Wraps the console, terminal and signal calls of Windows and POSIX behind one interface, choosing
 * the code at compile time with _WIN32. The interrupt handler and interrupted() share one atomic
 * flag, which sleepInterruptible polls so that waits end early on Ctrl-C.
 */
#include "platform_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace draxo::tool {

void prepareConsole() {
#if defined(_WIN32)
    SetConsoleOutputCP(CP_UTF8);
#endif
}

bool stdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

bool stderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool enableAnsi() {
#if defined(_WIN32)
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails when stdout is not a console, for example when it is redirected to a file or pipe,
    // because GetConsoleMode fails then.
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
        return false;
    }
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

TerminalSize terminalSize() {
    TerminalSize size;
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        size.columns = static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
        size.rows = static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
    }
#else
    winsize ws{};
    // A failed query or a zero size leaves the 80 x 24 defaults in place.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.columns = ws.ws_col;
        size.rows = ws.ws_row;
    }
#endif
    return size;
}

namespace {

std::atomic<bool> g_interrupted{false};

// Only sets the atomic flag and restores the default action, so the next signal of the same kind
// ends the process.
extern "C" void onInterrupt(int sig) {
    g_interrupted.store(true);
    std::signal(sig, SIG_DFL);
}

} // namespace

void installInterruptHandler() {
    std::signal(SIGINT, onInterrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, onInterrupt);
#endif
}

bool interrupted() {
    return g_interrupted.load();
}

void sleepInterruptible(unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            break;
        }
        // Sleeps in slices of at most 50 ms, so a Ctrl-C is seen within one slice; an ms of 0
        // returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(50)));
    }
}

} // namespace draxo::tool
