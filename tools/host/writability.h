// Which identifiers a controller takes a write for. The driver sends a
// write for any identifier of its table, and a controller answers one to
// a read-only identifier with NAK, four times over: the host side refuses
// such a write before anything is sent. One table, used by draxo and the
// gateway alike, so the two can never disagree.
#pragma once

#include <cstdint>
#include <string_view>

namespace draxo::host {

// True when the controller stores a value written to the identifier (two
// letters or a letter and a digit, upper case, as in the identifier
// table). An identifier the table does not know is not writable.
bool identifierWritable(std::string_view identifier);

// The same for an index of the driver's identifier table.
bool identifierWritable(std::uint32_t index);

// What a refusal says, e.g. "M1 is read-only (measured value)".
std::string_view readOnlyReason(std::string_view identifier);

} // namespace draxo::host
