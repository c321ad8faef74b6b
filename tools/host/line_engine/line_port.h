// What a line engine asks of the line it runs: open and close the port,
// read and write a gate (gates named by their index in the engine's list).
#pragma once

#include <cstddef>
#include <string>

#include "cause.h"

namespace draxo::host {

struct Outcome;
class Instance;

// How a request ended, as far as the schedule is concerned.
enum class IoOutcome {
    Good,
    NoAnswer,    // nothing came within the reply time-out: the controller may be dead
    BadAnswer,   // something came, but no usable reply (BCC error, junk, another echo)
    Refused,     // the controller refused it (NAK, or EOT for an identifier it lacks)
    NotSent,     // refused before anything was sent
    PortTrouble, // the port itself failed: the line is lost
};

struct IoResult {
    IoOutcome outcome = IoOutcome::Good;
    float value = 0;   // after a good read: the value the driver stored
    std::string cause; // for people and for the counts; empty when good
};

// What the schedule makes of a call's outcome; `value` is the gate's value
// after a good read.
IoResult ioResultOf(const Outcome& o, double value);
IoOutcome ioOutcomeOf(Cause cause);

class LinePort {
  public:
    virtual ~LinePort() = default;
    // Starts (or restarts) the line on its port; false, with the reason,
    // when it cannot be opened: its first line short, further lines (the
    // host's devices and processes) for a log.
    virtual bool open(std::string& why) = 0;
    virtual void close() = 0;
    virtual IoResult read(std::size_t gate) = 0;
    virtual IoResult write(std::size_t gate, float value) = 0;
};

// The port of an instance that a program opened itself, as a line's port:
// taken as it is at the first open, closed and opened again at the next
// ones (after a loss). Each line keeps its own `opened`.
bool openInstancePort(Instance& instance, bool& opened, std::string& why);

} // namespace draxo::host
