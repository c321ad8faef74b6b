// Segment gates: the five selectors of a station, held in the instance
// block and read and written by the host like any 16-bit gate. They never
// reach a controller and need no port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "addressing/identifiers.h"
#include "draxo/records.h"
#include "draxo/result.h"
#include "draxo/value_slot.h"
#include "instance/instance_block.h"

namespace draxo {

// The selector a segment code names, or null.
std::uint8_t* SelectorFor(StationEntry& station, std::uint32_t code);

// Both answer kOk, or kRefused for a code that is not a segment code or a
// controller outside 0..15; the write also refuses a value above 16.
Result SegmentRead(VpiCallBlock* call);
Result SegmentWrite(VpiCallBlock* call);

// Writes the selectors that go in front of an identifier ("PN03SN07") and
// a NUL; answers the number of characters.
std::size_t FormatSelectors(char* out, std::size_t size, Prefix prefix,
                            const StationEntry& station);

} // namespace draxo
