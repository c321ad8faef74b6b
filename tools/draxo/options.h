// The options every command that talks to a line shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "line_settings.h"

namespace draxo::tool {

struct CommonOptions {
    std::filesystem::path driver;
    host::LineSettings line;
    bool timeoutGiven = false;
    std::string initFile;
    std::string stations;
    std::optional<unsigned> ifg;
    std::optional<unsigned> intervalTimeMs; // the controllers' wait before a reply, for estimates
    std::string format = "table";
    int verbose = 0;
    bool quiet = false;
    std::vector<std::string> selects; // segment gates set before the gates
    bool truncate = false;
    std::optional<std::string> trace; // "": standard error; else a file
    std::string frame;                // --frame 8N1: data bits, parity, stop bits
};

} // namespace draxo::tool
