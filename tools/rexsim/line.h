// The simulator's end of the serial line: a pseudo-terminal or a real
// device, and the symlink that names it.
#pragma once

#include "settings.h"

#include <string>

namespace rexsim {

struct Line {
    int fd = -1;      // what we read and write
    int slaveFd = -1; // pty only: held open for our whole life
    std::string path; // the pty slave, or the device
    std::string link; // our symlink to it, if any
};

// Opens a pty master (non-blocking) and keeps its slave open in raw mode, so
// that the line survives the host closing and reopening the slave. The
// slave starts at our own baud rate and stop bits, as a port left so by a
// previous user would. Returns an error text or "".
std::string openPty(Line& line, const LineSettings& s);
// Opens and configures a serial device (raw, non-blocking).
std::string openDevice(Line& line, const std::string& path, const LineSettings& s);
// Makes `link` a symlink to the line; an old symlink there is replaced, any
// other file is left alone and fails the call.
std::string linkLine(Line& line, const std::string& link);
// Closes the line and removes our symlink if it still points at it.
void closeLine(Line& line);

} // namespace rexsim
