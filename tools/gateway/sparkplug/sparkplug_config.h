// The [sparkplug] section: the gateway as a Sparkplug B edge node, one
// device per station of each line, beside the JSON topics or instead of them.
#pragma once

#include <string>
#include <string_view>

namespace draxo::serve {

struct SparkplugConfig {
    std::string groupId;
    std::string edgeNodeId;
    std::string primaryHostId; // empty: birth as soon as connected
    bool json = true;          // the JSON topics as well
    std::string stateFile;     // keeps bdSeq across restarts
};

// "oven1_01": the line's name and the two-digit station.
std::string sparkplugDeviceId(std::string_view line, unsigned station);

// Sparkplug ids are topic levels: not empty, and without / + #.
bool sparkplugIdValid(std::string_view id);

} // namespace draxo::serve
