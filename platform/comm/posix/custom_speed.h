// A speed without a Bnnn code, set through the kernel's termios2. The
// kernel's header clashes with <termios.h>, so this sits in a file of its
// own that includes only the kernel's.
#pragma once

#include <cstdint>

namespace draxo::comm::posix {

// Sets input and output speed of the tty `fd` to `baud` as a plain number
// (BOTHER), leaving every other setting as it is; false when the kernel
// refuses it or has no termios2.
bool setCustomSpeed(int fd, std::uint32_t baud);

} // namespace draxo::comm::posix
