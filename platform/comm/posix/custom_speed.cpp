// Only the kernel's headers here: <asm/termbits.h> clashes with <termios.h>.
#include "custom_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace draxo::comm::posix {

bool setCustomSpeed(int fd, std::uint32_t baud) {
#if defined(TCGETS2) && defined(TCSETS2) && defined(BOTHER)
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    // Both directions at the one rate: no separate input speed.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    t.c_cflag |= BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
#else
    (void)fd;
    (void)baud;
    return false;
#endif
}

} // namespace draxo::comm::posix
