// Port names as users give them, turned into what the driver takes: at
// most 11 characters, "COM3" or "\\.\COM10" on Windows, "ttyUSB0",
// "pts/3" or a short path on Linux.
#pragma once

#include <string>
#include <string_view>

#include "system_view.h"

namespace draxo::host {

enum class Platform { Posix, Windows };

#if defined(_WIN32)
inline constexpr Platform kThisPlatform = Platform::Windows;
#else
inline constexpr Platform kThisPlatform = Platform::Posix;
#endif

struct PortName {
    std::string driverName; // what the driver is given
    std::string note;       // what was done to the name, for the user; or empty
};

// Windows: COM10 and above get the "\\.\" prefix without which Windows
// does not find them. Linux: "/dev/ttyUSB0" becomes "ttyUSB0", and a long
// path (a /dev/serial/by-id link) is resolved to the device it names.
// Throws InputError when no name of at most 11 characters reaches the
// device, saying what to do instead.
PortName resolvePortName(std::string_view given, Platform platform, const SystemView& system);

} // namespace draxo::host
