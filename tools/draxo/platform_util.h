// The few operating-system services the tool needs, for Linux and Windows.
#pragma once

#include <cstddef>

namespace draxo::tool {

// A Windows console shows our UTF-8 text (the banner's box) as such.
void prepareConsole();

bool stdoutIsTerminal();
bool stderrIsTerminal();
// Turns on ANSI sequences in a Windows console; true on other systems.
bool enableAnsi();

// The terminal's columns and rows; 80 x 24 when it does not say.
struct TerminalSize {
    std::size_t columns = 80;
    std::size_t rows = 24;
    bool operator==(const TerminalSize&) const = default;
};
TerminalSize terminalSize();

// Ctrl-C: the first one sets a flag that the loops watch; a second one
// ends the process the usual way.
void installInterruptHandler();
bool interrupted();

// Sleeps up to ms, waking early on Ctrl-C.
void sleepInterruptible(unsigned ms);

} // namespace draxo::tool
