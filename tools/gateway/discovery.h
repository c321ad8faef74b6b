// Home Assistant MQTT discovery: one retained config per gate, so that a
// plant's dashboard finds every gate without a line of YAML. A read-only
// gate is a sensor, a writable one a number; the gates of one station
// make one device; everything is available while the gateway is online
// and the gate's value is good.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "payload.h"

namespace draxo::serve {

struct DiscoveryMessage {
    std::string topic; // HA_PREFIX/sensor|number/draxo_CLIENT/LINE_GATE/config
    std::string payload;
};

std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const Topics& topics);

} // namespace draxo::serve
