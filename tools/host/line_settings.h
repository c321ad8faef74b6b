// A serial line as a user gives it, checked and turned into the driver's
// ColdStart record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "draxo/records.h"

namespace draxo::host {

// The longest waits that make sense on a line of controllers: a reply
// time-out (per character) and a pause before every request of a minute.
inline constexpr unsigned kMaxTimeoutMs = 60000;
inline constexpr unsigned kMaxIfgMs = 60000;

struct LineSettings {
    std::string port; // as the driver takes it (see port_name.h)
    unsigned baud = 9600;
    unsigned dataBits = 8;
    std::string parity = "none"; // none, odd, even, mark, space
    unsigned stopBits = 1;       // 1 or 2
    unsigned timeoutMs = 200;    // reply time-out per character
};

// Each throws InputError naming the option and what it takes.
std::uint16_t parityCode(std::string_view name);
std::string_view parityName(std::uint16_t code);
std::uint16_t stopBitsCode(unsigned stopBits);
// Milliseconds to the driver's 10 ms units, rounded up; 1..kMaxTimeoutMs.
std::int32_t timeoutUnits(unsigned ms);
void checkIfg(unsigned ms);
// Every setting checked (the port name only for its length).
ColdStartParams coldStartParams(const LineSettings& line);

} // namespace draxo::host
