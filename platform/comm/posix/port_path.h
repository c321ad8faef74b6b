// What a Windows-style port name means on Linux. Kept apart from the rest
// of the termios layer because hosts need the same answer: the host
// library names the device it diagnoses when a port does not open.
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

} // namespace draxo::comm::posix
