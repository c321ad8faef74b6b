// What a line asks of the driver instance that serves it, and a write
// request from the broker.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "line_engine/line_port.h"

namespace draxo::serve {

// The gateway's lines run on the host library's line engine: a line is
// the engine's port, gates named by their index in the line's
// configuration; its selectors are set from the configuration in the same
// sequence of calls as the gate's request.
using Outcome = host::IoOutcome;
using IoResult = host::IoResult;
using LineDriver = host::LinePort;

// A write taken from the broker, its value already checked.
struct WriteRequest {
    std::size_t gate = 0;
    std::string requested; // the value as the client sent it
    float value = 0;       // as it goes to the driver
    nlohmann::json id;     // the request's "id" field, or null
    std::string correlation;
    bool hasCorrelation = false;
    std::string responseTopic;
};

} // namespace draxo::serve
