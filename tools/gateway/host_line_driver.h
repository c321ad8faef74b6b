// The gateway's lines on the driver, through the host library: one driver
// instance per line, each driven from its line's thread.
#pragma once

#include <filesystem>
#include <memory>

#include "gateway.h"

namespace draxo::serve {

// The loaded driver, shared by every line of the process.
class DriverLines {
  public:
    // Loads the driver; throws the host library's LoadError when it cannot.
    explicit DriverLines(const std::filesystem::path& driver);
    ~DriverLines();

    DriverFactory factory();
    // A value for a gate, checked as `draxo write` checks it.
    static ValueCheck valueCheck();
    // Ends the driver, once every line has closed its port.
    void end();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace draxo::serve
