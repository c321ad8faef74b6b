// One gate write: the value sent as text (times as hh.mm.ss, everything
// else as a six-character whole number), up to four attempts, each waiting
// for the controller's ACK.
#pragma once

#include <cstddef>
#include <cstdint>

#include "draxo/records.h"
#include "draxo/result.h"

namespace draxo {

Result SingleWrite(VpiCallBlock* call);
// kOk once the controller acknowledged; kRefused when the value or the gate
// was refused or the acknowledgement did not come; kNoAnswer when sending
// failed, or the acknowledgement did not come after a failed send.
Result DoWrite(VpiCallBlock* call);

// The value text for an identifier index: kOk, or kRefused after logging
// why the value was refused. `out` holds at least 16 bytes.
Result FormatWriteValue(std::uint32_t code, float value, char* out, std::size_t size);

} // namespace draxo
