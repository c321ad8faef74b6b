// Reads and checks the [sparkplug] section (after the lines, whose
// stations and gates become devices and metrics).
#pragma once

#include <filesystem>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "config.h"

namespace draxo::serve {

void readSparkplug(const toml::node& section, const std::string& file,
                   const std::filesystem::path& baseDir, Config& config,
                   std::vector<ConfigError>& errors);

} // namespace draxo::serve
