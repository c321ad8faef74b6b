// The wire tap of the termios layer: when the host asks for it, every
// read and write on a port is copied, as one text record, to a descriptor
// the host names in the environment. The host decodes the records (see
// docs/comm-layer.md); the driver neither knows nor exports anything of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "draxo/posix_port.h"

namespace draxo::comm::posix {

// One port's tap. Records go out without waiting, whatever mode the host
// gave its descriptor: a record the reader has no room for is dropped,
// and the first record that fits after it says so, once per port.
struct WireTap {
    int fd = -1;               // a private copy of the host's descriptor, or -1
    bool socket = false;       // sent with MSG_DONTWAIT
    bool pollFirst = false;    // a shared description: polled before each write
    std::uint32_t dropped = 0; // records dropped so far
    bool droppedSaid = false;  // the "dropped" record went out
};

// The tap of a port just opened on `path`, after an "open" record; fd -1
// when no tap is asked for or the descriptor is unusable.
WireTap WireTapOpen(std::uint32_t handle, const char* path);
// One record of bytes moved: kind 'r' (read; no bytes: the read's time-out
// passed) or 'w' (written). Long transfers go out as several records.
void WireTapRecord(WireTap& tap, std::uint32_t handle, char kind, const unsigned char* bytes,
                   std::size_t count);
// A "close" record, then the copy is closed.
void WireTapClose(WireTap& tap, std::uint32_t handle);

} // namespace draxo::comm::posix
