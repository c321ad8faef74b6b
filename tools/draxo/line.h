// One line as draxo drives it: the driver loaded, one instance started on
// the port with the command's init file, and ended when the command ends.
// A port that does not open is diagnosed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "driver.h"
#include "init_file.h"
#include "instance.h"
#include "options.h"
#include "plan.h"
#include "port_name.h"

namespace draxo::tool {

// Loads the driver (the one of --driver, or the one beside draxo).
std::unique_ptr<host::Driver> loadDriver(const CommonOptions& options);

// The port name the driver is given for --port, with a note when it was
// changed. Throws InputError when no usable name reaches the device.
host::PortName driverPort(const std::string& given);

class Line {
  public:
    // Everything that can be checked is checked before the port opens;
    // throws InputError for the user's mistakes and for a port that does
    // not open (with its diagnosis).
    Line(const CommonOptions& options, const host::InitFile& init, Display& display);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    host::Driver& driver() { return *driver_; }
    host::Instance& instance() { return *instance_; }
    const std::string& port() const { return port_; }
    const CommonOptions& options() const { return options_; }
    Display& display() { return display_; }

    // A gate of the command, parsed by the driver.
    host::Gate gate(const GateEntry& entry);
    // The --select segment gates, written first.
    void applySelects(const std::vector<WriteEntry>& selects);
    // Ends the driver (its port closes), and lets the trace catch up.
    void end();

  private:
    CommonOptions options_;
    Display& display_;
    std::string port_;
    std::unique_ptr<host::Driver> driver_;
    std::unique_ptr<host::Instance> instance_;
    bool ended_ = false;
};

} // namespace draxo::tool
