// The gateway's lines on the real driver: one driver instance per line.
#pragma once

#include <filesystem>
#include <memory>

#include "gateway.h"

namespace draxo::serve {

// The loaded driver, shared by every line of the process.
class DriverLines {
  public:
    // Loads the driver; throws with the reason when it cannot.
    explicit DriverLines(const std::filesystem::path& driver);
    ~DriverLines();

    DriverFactory factory();
    static ValueCheck valueCheck();
    // Ends the driver once every line is closed.
    void end();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace draxo::serve
