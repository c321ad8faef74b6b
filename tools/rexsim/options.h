// rexsim's command line.
#pragma once

#include "faults.h"
#include "model.h"
#include "settings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rexsim {

struct Options {
    std::string device, link, control, journal;
    std::array<bool, kStations> present{};
    bool frozen = false, pace = false, trace = false, ignoreHostLine = false;
    double delayMs = 2.0, intervalMs = 0.0, lateMs = 1500.0, exitAfter = -1;
    LineSettings line;
    std::uint64_t seed = 1;
    FaultConfig faults;
};

// "1,2", "0-15", "0,3-5".
std::optional<std::array<bool, kStations>> parseStations(const std::string& text);

// Fills `o` from the command line. Returns -1 to go on, or the status to
// exit with: 0 after --help or --version, 2 for a mistake (said on stderr).
int parseOptions(int argc, char** argv, Options& o);

} // namespace rexsim
