// The line settings of a DCB as termios flags: what SetCommState applies,
// kept apart from the I/O so that its tests need no device.
#pragma once

#include <cstdint>

#include <termios.h>

#include "comm/comm.h"

namespace draxo::comm::posix {

// Whether termios can carry these line settings: a speed of 1 to 4000000
// baud, 5 to 8 data bits, parity none, odd, even, mark or space, one or two
// stop bits (one and a half do not exist here, nor two with 5 data bits).
bool lineSettingsValid(const Dcb& dcb);

// Raw mode, and the character size, parity, stop bits and parity checking
// of `dcb`, written into `t`. The speed is left alone.
void applyLineSettings(const Dcb& dcb, termios& t);

// The Bnnn code of a standard rate, or 0 for a rate without one.
speed_t standardSpeed(std::uint32_t rate);

} // namespace draxo::comm::posix
