// What a line's schedule asks of the driver instance that serves the line.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace draxo::serve {

// How a request ended, as far as the schedule is concerned.
enum class Outcome {
    Good,
    NoAnswer,    // nothing came within the reply time-out: the controller may be dead
    BadAnswer,   // something came, but no usable reply (BCC error, junk, another echo)
    Refused,     // the controller refused it (NAK, or EOT for an identifier it lacks)
    NotSent,     // refused before anything was sent
    PortTrouble, // the port itself failed: the line is lost
};

struct IoResult {
    Outcome outcome = Outcome::Good;
    float value = 0;   // after a good read: the value the driver stored
    std::string cause; // for people and for the counts; empty when good
};

// One driver instance on one port, with the gates of its line prepared
// (gates are named by their index in the line's configuration).
class LineDriver {
  public:
    virtual ~LineDriver() = default;
    // Starts (or restarts) the instance on the line's port; false, with the
    // reason, when it cannot be opened: its first line short enough for
    // the topics, further lines (devices, processes of the host) for the
    // log only.
    virtual bool open(std::string& why) = 0;
    virtual void close() = 0;
    // The gate's selectors are set from its configuration first, in the
    // same sequence of calls.
    virtual IoResult read(std::size_t gate) = 0;
    virtual IoResult write(std::size_t gate, float value) = 0;
};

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
