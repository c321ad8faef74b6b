/*
 * Explains, in words a user can act on, why a serial port cannot be opened. diagnosePort maps the
 * driver's port name to a device path and has the SystemView try to open it. It sorts the error
 * number into a PortProblem with a text. A missing device gets the list of serial devices found, a
 * permission error the device's owner, group and mode, and a busy port the processes that hold it.
 * An open that succeeds is still checked for another holder and for a device that is not serial.
 */
#include "port_diagnosis.h"

#include <cerrno>
#include <cstring>

#if !defined(_WIN32)
#include "draxo/posix_port.h"
#endif

namespace draxo::host {

namespace {

std::string deviceList(const SystemView& system, Platform platform) {
    std::string list;
    for (const SerialDevice& d : system.serialDevices()) {
        // One indented line per device, followed by " -> " and its target when the system gives
        // one.
        list += "\n  " + d.path + (d.target.empty() ? "" : " -> " + d.target);
    }
    if (list.empty()) {
        return platform == Platform::Windows
                   ? "\nThis system has no serial port."
                   : "\nThis system shows no serial device (is the adapter plugged in? "
                     "dmesg names it when it is).";
    }
    return "\nSerial devices here:" + list;
}

std::string holderText(const SystemView& system, const std::string& path, Platform platform) {
    std::string pids;
    for (const Holder& h : system.holders(path)) {
        // Holders are joined with commas, each pid followed by its command in parentheses when
        // that is known.
        pids += (pids.empty() ? "" : ", ") + std::to_string(h.pid) +
                (h.command.empty() ? "" : " (" + h.command + ")");
    }
    if (!pids.empty()) {
        return " is held by pid " + pids;
    }
    return platform == Platform::Windows
               ? " (Windows does not say which one); close it there first"
               : " (no process that this account may see has it open; it may belong to "
                 "another user)";
}

std::string permissionText(const SystemView& system, const std::string& path) {
    std::string out = "permission denied: " + path;
    const auto g = system.group(path);
    // Without group details, only the bare denial is returned.
    if (!g) {
        return out;
    }
    out += (g->owner.empty() ? "" : " is owned by " + g->owner + " and") + " belongs to group " +
           g->group + " (" + g->mode + ")";
    // Joining the group helps only when the group may read and write, and
    // nobody should join root's group for a serial port.
    const bool groupRw = g->mode.size() >= 7 && g->mode[4] == 'r' && g->mode[5] == 'w';
    const std::string fix = "sudo chgrp dialout " + path + " && sudo chmod 660 " + path +
                            " (until it is plugged in again; a udev rule keeps it: "
                            "SUBSYSTEM==\"tty\", KERNEL==\"" +
                            path.substr(path.rfind('/') + 1) +
                            "\", GROUP=\"dialout\", MODE=\"0660\"), and be in group dialout";
    // Checked in order: a group that cannot read and write, the root group, a membership the
    // session lacks, then no membership.
    if (!groupRw) {
        return out +
               ": the group may not read and write it, so joining it would not help. Give "
               "it to group dialout: " +
               fix;
    }
    if (g->group == "root") {
        return out +
               ": do not join group root for a serial port; give it to group dialout "
               "instead: " +
               fix;
    }
    if (g->member && !g->inSession) {
        return out + ". Your account " + g->user + " is in that group, but this session began " +
               "before it joined: log out and in again (or run: newgrp " + g->group + ")";
    }
    if (!g->member) {
        return out + ", and your account " + g->user +
               " is not in it. Join it with: sudo usermod -aG " + g->group + " " + g->user +
               ", then log out and in again";
    }
    // The account is in a group that may read and write, and the session has it, so there is no
    // step to suggest.
    return out;
}

} // namespace

std::string devicePathOf(const std::string& driverName, Platform platform) {
#if !defined(_WIN32)
    // Only on POSIX is the driver's name mapped to a device path; elsewhere the name is the path.
    if (platform == Platform::Posix) {
        return comm::posix::devicePath(driverName);
    }
#endif
    (void)platform;
    return driverName;
}

PortDiagnosis diagnosePort(const std::string& driverName, Platform platform,
                           const SystemView& system) {
    const std::string path = devicePathOf(driverName, platform);
    // When the path differs from the name, both are shown so the user can match them.
    const std::string port = path == driverName ? path : path + " (port " + driverName + ")";
    const int error = system.openError(path);
    switch (error) {
    case 0:
        break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return {PortProblem::NoSuchDevice,
                "no such device: " + port + deviceList(system, platform)};
    case EACCES:
    case EPERM:
        return {PortProblem::PermissionDenied, permissionText(system, path)};
    case EBUSY:
        return {PortProblem::Busy,
                "held by another program: " + port + holderText(system, path, platform)};
    case EMFILE:
    case ENFILE:
        // EMFILE is this process's limit on open files, ENFILE the system's.
        return {PortProblem::Other,
                port + ": " + std::strerror(error) +
                    (error == EMFILE ? " in this program: its limit is what `ulimit -n` says"
                                     : " on this system")};
    default:
        return {PortProblem::Other, port + ": " + std::strerror(error)};
    }
    // A successful open can still share the device with another program, so holders are checked
    // before the device type.
    if (system.heldByOther(path)) {
        return {PortProblem::Busy,
                "held by another program: " + port + holderText(system, path, platform)};
    }
    if (!system.isSerial(path)) {
        return {PortProblem::NotSerial, port + " is not a serial device"};
    }
    // Nothing is wrong now, so the text points to a busy moment that has passed or to line
    // settings the device refused.
    return {PortProblem::None,
            port + " opens now; it may have been busy a moment ago, or refused the line settings"};
}

} // namespace draxo::host
