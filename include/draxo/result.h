// What the commands, the transactions and the link operations answer: the
// numbers a host gets back from VpiMain. The port layer (serial/port.h)
// has codes of its own.
#pragma once

#include <cstdint>

namespace draxo {

enum Result : std::int32_t {
    kOk = 0,
    kRefused = 1,  // something wrong came back, or the call itself was refused
    kNoAnswer = 2, // nothing came back in time, or the port failed
};

} // namespace draxo
