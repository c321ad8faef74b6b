// The wire tap of the termios layer: when the host asks for it, every
// read and write on a port is copied, as one text record, to a descriptor
// the host names in the environment. The host decodes the records (see
// docs/comm-layer.md); the driver neither knows nor exports anything of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace draxo::comm::posix {

// The variable that names the host's descriptor, read when a port opens.
inline constexpr const char* kWireTapVariable = "DRAXO_COMM_TRACE_FD";

// A private copy of the host's descriptor for a port just opened on
// `path`, after an "open" record; -1 when no tap is asked for or the
// descriptor is unusable.
int WireTapOpen(std::uint32_t handle, const char* path);
// One record of bytes moved: kind 'r' (read; no bytes: the read's time-out
// passed) or 'w' (written). Long transfers go out as several records.
void WireTapRecord(int tap, std::uint32_t handle, char kind, const unsigned char* bytes,
                   std::size_t count);
// A "close" record, then the copy is closed.
void WireTapClose(int tap, std::uint32_t handle);

} // namespace draxo::comm::posix
