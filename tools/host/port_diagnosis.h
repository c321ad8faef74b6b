// Why a port does not open, found out after the driver's ColdStart failed:
// no such device (and the serial devices that do exist), permission
// denied (the group that owns it, and how to join), held by another
// program (its pid where the system shows it), not a serial device.
#pragma once

#include <string>

#include "port_name.h"
#include "system_view.h"

namespace draxo::host {

enum class PortProblem { NoSuchDevice, PermissionDenied, Busy, NotSerial, Other, None };

struct PortDiagnosis {
    PortProblem problem = PortProblem::None;
    std::string message; // for the user: what is wrong and what to do
};

// `driverName` is the name the driver was given.
PortDiagnosis diagnosePort(const std::string& driverName, Platform platform,
                           const SystemView& system);

// The device a driver port name opens.
std::string devicePathOf(const std::string& driverName, Platform platform);

} // namespace draxo::host
