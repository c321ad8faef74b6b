// Opening the init file on POSIX systems, for the termios layer and the
// fake line alike.
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/comm.h"

namespace draxo::comm {

std::FILE* OpenRegularFile(const char* name, bool* notAFile) {
    *notAFile = false;
    // Non-blocking, so that a FIFO without a writer does not hold the open;
    // the descriptor itself is checked, so that nothing can be swapped in
    // between.
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *notAFile = true;
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
    }
    return f;
}

} // namespace draxo::comm
