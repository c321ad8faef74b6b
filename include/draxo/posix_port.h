// What a host shares with the termios layer on Linux: what a
// Windows-style port name means (the host library names the device it
// diagnoses when a port does not open), and the variable through which a
// host asks for the wire tap.
#pragma once

#include <string>
#include <string_view>

namespace draxo::comm::posix {

// The device path a port name stands for: an absolute path, or one
// beginning with "./" or "../", is taken as it is; "COMn" (n >= 1, also
// behind "\\.\") is /dev/ttyS(n-1); "NUL" is /dev/null; anything else,
// "pts/3" included, is looked for under /dev. An empty name gives an
// empty path.
std::string devicePath(std::string_view name);

// The variable that names the host's descriptor for the wire tap, read
// when a port opens.
inline constexpr const char* kWireTapVariable = "DRAXO_COMM_TRACE_FD";

} // namespace draxo::comm::posix
