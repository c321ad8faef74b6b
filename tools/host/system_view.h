// What the library asks of the operating system about serial devices, as
// an interface, so that port-name resolution and the diagnosis of a port
// that does not open are tested with the conditions injected.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace draxo::host {

struct DeviceGroup {
    std::string group;      // the group that owns the device, e.g. "dialout"
    std::string mode;       // e.g. "crw-rw----"
    bool member = false;    // the user's account belongs to the group
    bool inSession = false; // ... and this process has it already
    std::string user;
    std::string owner; // the account that owns the device, e.g. "root"
};

struct Holder {
    int pid = 0;
    std::string command;
};

struct SerialDevice {
    std::string path;   // /dev/ttyUSB0, /dev/serial/by-id/..., COM3
    std::string target; // what a link points to, or empty
};

class SystemView {
  public:
    virtual ~SystemView() = default;
    // The path with every link resolved, or nullopt when it does not exist.
    virtual std::optional<std::string> canonical(const std::string& path) const = 0;
    // 0 when the device opens for reading and writing; else an errno value
    // (ENOENT, EACCES, EBUSY, ...).
    virtual int openError(const std::string& path) const = 0;
    // The device opens, but another program holds it (a lock).
    virtual bool heldByOther(const std::string& path) const = 0;
    // The device takes serial settings.
    virtual bool isSerial(const std::string& path) const = 0;
    virtual std::optional<DeviceGroup> group(const std::string& path) const = 0;
    // Processes that have the device open, where the system shows them.
    virtual std::vector<Holder> holders(const std::string& path) const = 0;
    virtual std::vector<SerialDevice> serialDevices() const = 0;
};

// The running system's view.
std::unique_ptr<SystemView> realSystem();

} // namespace draxo::host
