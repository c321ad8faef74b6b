// The gate address parser: turns a gate's address text, such as "01M1" or
// "0125", into the parsed address that the host keeps for the gate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "draxo/records.h"
#include "draxo/result.h"

namespace draxo {

inline constexpr std::size_t kMinAddressLength = 4;
inline constexpr std::size_t kMaxAddressLength = 8;

// Parses call->params (a GateAddressRequest) against the call's stations:
// kOk, or kRefused after one message saying why.
Result Parse(VpiCallBlock* call);
// Parse, and then the gate type the parsed address needs.
Result SingleAddressParser(VpiCallBlock* call);

} // namespace draxo
