// What a line tells a second publisher of its readings besides the JSON
// topics (the Sparkplug B edge node): every reading before the JSON
// filters, its stations and its port coming and going, its read rate and
// the outcome of every write. Called on the line's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "line_driver.h"

struct mosquitto_message;

namespace draxo::serve {

class LineObserver {
  public:
    virtual ~LineObserver() = default;
    // A read of gate `gate` (index into the line's gates): its value, or
    // no value and why.
    virtual void gateRead(std::size_t gate, std::optional<float> value,
                          const std::string& cause) = 0;
    // A station was given up as silent (false) or answers again (true).
    virtual void stationState(unsigned station, bool answering) = 0;
    // The port opened, or could not be opened or was lost (with why).
    virtual void portState(bool open, const std::string& cause) = 0;
    // Reads per second over the last status interval.
    virtual void readRate(double perSecond) = 0;
    // A write came to an end: "verified", "failed" or "refused".
    virtual void writeDone(const WriteRequest& request, const std::string& outcome,
                           const std::string& cause) = 0;
};

// The gateway's handle on its Sparkplug B edge node.
class EdgeNode {
  public:
    virtual ~EdgeNode() = default;
    virtual LineObserver& observer(std::size_t line) = 0;
    // Connects in the background; false, with why, when it cannot run.
    virtual bool start(std::string& why) = 0;
    // NDEATH and a clean disconnect, waiting at most `grace`.
    virtual void stop(std::chrono::milliseconds grace) = 0;
    // An NCMD or DCMD as the broker delivers it.
    virtual void command(const mosquitto_message& message) = 0;
};

} // namespace draxo::serve
