// `draxo serve`: the gateway's command.
#pragma once

#include <filesystem>
#include <string>

namespace draxo::serve {

struct ServeOptions {
    std::string configFile;
    bool check = false;           // only check the configuration
    std::filesystem::path driver; // empty: the driver beside draxo
    int verbose = 0;
};

// Exit status: 0 after a stop by SIGTERM or SIGINT (or a good check), 2
// for a configuration that does not hold or a driver that cannot be
// loaded.
int runServe(const ServeOptions& options);

} // namespace draxo::serve
