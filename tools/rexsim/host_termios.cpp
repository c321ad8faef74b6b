// The kernel's termios2 carries the rate as a plain number, whichever way a
// program set it (a Bnnn code through tcsetattr, or BOTHER and a number).
// Only the kernel's headers here: <asm/termbits.h> clashes with <termios.h>.
#include "settings.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace rexsim {

namespace {
struct Code {
    unsigned rate;
    tcflag_t code;
};
constexpr Code kCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};
} // namespace

std::optional<HostLine> readHostLine(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return std::nullopt;
    }
    HostLine h;
    h.baud = t.c_ospeed;
    const tcflag_t code = t.c_cflag & CBAUD;
    for (const Code& c : kCodes) {
        if (c.code == code) {
            h.baud = c.rate;
        }
    }
    h.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return h;
}

bool writeHostLine(int fd, unsigned baud, int stopBits) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    tcflag_t code = BOTHER;
    for (const Code& c : kCodes) {
        if (c.rate == baud) {
            code = c.code;
        }
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSTOPB);
    t.c_cflag |= code | (stopBits == 2 ? CSTOPB : 0);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace rexsim
