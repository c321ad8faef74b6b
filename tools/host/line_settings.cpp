/*
 * Checks the serial settings a user gave and fills the driver's ColdStart record from them. Each
 * check throws InputError naming the option and the values it takes. parityCode accepts a full
 * name or a frame letter in any case and returns its index in kParities, which parityName reads
 * back. coldStartParams checks the port name's length, the baud and the data bits itself, and
 * leaves the time-out, stop bits and parity to the helpers it calls.
 */
#include "line_settings.h"

#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "errors.h"

namespace draxo::host {

namespace {
// The index in this list is the parity code stored in the line record, so the order is part of
// that record.
constexpr std::string_view kParities[] = {"none", "odd", "even", "mark", "space"};
}

std::uint16_t parityCode(std::string_view given) {
    // Any case, and the letters of a frame (N, O, E, M, S).
    std::string name;
    for (char c : given) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static const std::pair<const char*, const char*> letters[] = {
        {"n", "none"}, {"o", "odd"}, {"e", "even"}, {"m", "mark"}, {"s", "space"}};
    // Only a single letter is replaced by its full name; "E" and "Even" both give 2.
    for (const auto& [letter, full] : letters) {
        if (name == letter) {
            name = full;
        }
    }
    for (std::uint16_t i = 0; i < 5; ++i) {
        if (name == kParities[i]) {
            return i;
        }
    }
    throw InputError("--parity " + std::string(given) + ": use none, odd, even, mark or space");
}

std::string_view parityName(std::uint16_t code) {
    // Codes 5 and up have no name and show as "?".
    return code < 5 ? kParities[code] : "?";
}

std::uint16_t stopBitsCode(unsigned stopBits) {
    if (stopBits == 1) {
        return 0;
    }
    if (stopBits == 2) {
        return 2;
    }
    throw InputError("--stop-bits " + std::to_string(stopBits) + ": use 1 or 2");
}

std::int32_t timeoutUnits(unsigned ms) {
    if (ms == 0 || ms > kMaxTimeoutMs) {
        throw InputError("--timeout " + std::to_string(ms) +
                         ": the reply time-out takes 1 to 60000 ms (per character)");
    }
    // Rounded up to 10 ms units. 200 ms gives 20, 205 ms gives (205 + 9) / 10 = 21, and 1 ms gives
    // 1.
    return static_cast<std::int32_t>((ms + 9) / 10);
}

void checkIfg(unsigned ms) {
    if (ms > kMaxIfgMs) {
        throw InputError("--ifg " + std::to_string(ms) +
                         ": the pause before every request takes 0 to 60000 ms");
    }
}

ColdStartParams coldStartParams(const LineSettings& line) {
    if (line.port.empty()) {
        throw InputError("no port: give --port NAME (e.g. COM3, ttyUSB0, pts/4)");
    }
    // The name must leave room for a terminating zero in portName.
    if (line.port.size() >= kPortNameSize) {
        throw InputError("port name '" + line.port + "' has " + std::to_string(line.port.size()) +
                         " characters; the driver takes at most " +
                         std::to_string(kPortNameSize - 1));
    }
    // The record holds the baud in 16 bits.
    if (line.baud == 0 || line.baud > 65535) {
        throw InputError("--baud " + std::to_string(line.baud) +
                         ": the driver's line record holds 1 to 65535");
    }
    if (line.dataBits < 5 || line.dataBits > 8) {
        throw InputError("--data-bits " + std::to_string(line.dataBits) + ": use 5 to 8");
    }
    // p{} zeroes the record, so the copied name is followed by a zero byte.
    ColdStartParams p{};
    std::memcpy(p.portName, line.port.data(), line.port.size());
    p.openPort = 1;
    // The helpers throw on their own, so a record comes back only when every field passed.
    p.replyTimeout = timeoutUnits(line.timeoutMs);
    p.line.baud = static_cast<std::uint16_t>(line.baud);
    p.line.dataBits = static_cast<std::uint16_t>(line.dataBits);
    p.line.stopBits = stopBitsCode(line.stopBits);
    p.line.parity = parityCode(line.parity);
    return p;
}

} // namespace draxo::host
