// rexsim's event loop: the line, the control socket, the model's clock and
// the end of the run.
#pragma once

#include "control.h"
#include "model.h"
#include "protocol.h"
#include "wire.h"

#include <csignal>
#include <functional>
#include <string>

namespace rexsim {

struct LoopParts {
    int lineFd;
    Model& model;
    Engine& engine;
    Transmitter& tx;
    ControlServer& control;
    std::function<std::string(const std::string&)> command; // a control command's reply
    double exitAfterSec = -1;                               // negative: run until stopped
};

// The monotonic clock in milliseconds, which the line model runs on.
double monotonicMs();

// SIGINT and SIGTERM end the loop. They are blocked except inside its wait,
// so that a stop can never be missed between a check and the wait. Returns
// the mask to wait with.
sigset_t takeStopSignals();

// Runs until a stop signal, the end of --exit-after, or a failed wait.
void runLoop(const LoopParts& p, const sigset_t& waitMask);

} // namespace rexsim
