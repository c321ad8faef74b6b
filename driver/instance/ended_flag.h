// The process-wide ended flag. EndVpi sets it and the entry point reads it
// on every call; it lives here, below both, so that each reaches it
// downward. It is the one piece of state the driver keeps outside the
// host's memory.
#pragma once

#include <cstdint>

namespace draxo {

// 0 when the driver is loaded. Once EndVpi set it to 1 (and only 1 counts),
// every command of every instance returns 0 without effect; nothing sets
// it back while the driver stays loaded.
inline std::uint32_t vpiEnded = 0;

} // namespace draxo
