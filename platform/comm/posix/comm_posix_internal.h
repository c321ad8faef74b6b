// Pieces of the termios comm layer that need no device, for its own tests.
#pragma once

#include <string>
#include <string_view>

#include <termios.h>

#include "comm/comm.h"
#include "port_path.h"

namespace draxo::comm::posix {

// Whether SetCommState accepts these line settings.
bool lineSettingsValid(const Dcb& dcb);

// The raw-mode flags, character size, parity, stop bits and flow control
// of `dcb`, written into `t`. The speed is left alone.
void applyLineSettings(const Dcb& dcb, termios& t);

} // namespace draxo::comm::posix
