// Port names as users give them, and why a port does not open, with the
// system's answers injected.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "errors.h"
#include "port_diagnosis.h"
#include "port_name.h"

namespace draxo::host {
namespace {

// A system described by a few facts.
class FakeSystem : public SystemView {
  public:
    // Only whether a path is a key in held or notSerial counts: heldByOther and isSerial test
    // presence, so the bool stored is never read.
    std::map<std::string, std::string> links; // path -> what it resolves to
    std::map<std::string, int> openErrors;    // path -> errno; absent: opens
    std::map<std::string, bool> held;
    std::map<std::string, bool> notSerial;
    // Returned by group for every path; left empty, the system gives no facts about the device's
    // group.
    std::optional<DeviceGroup> owner;
    // Returned by holders for every path, whichever device is asked about.
    std::vector<Holder> holding;
    std::vector<SerialDevice> devices;

    // A link is resolved first. A path whose open error is ENOENT resolves to nothing, so it
    // counts as absent. Any other path resolves to itself. Example:
    // "/dev/serial/by-id/usb-gone-if00" with ENOENT gives nullopt, which resolvePortName reports
    // as "does not exist".
    std::optional<std::string> canonical(const std::string& path) const override {
        const auto it = links.find(path);
        if (it != links.end()) {
            return it->second;
        }
        const auto e = openErrors.find(path);
        if (e != openErrors.end() && e->second == ENOENT) {
            return std::nullopt;
        }
        return path;
    }
    // Zero means the open succeeds; any other value is the errno it fails with.
    int openError(const std::string& path) const override {
        const auto it = openErrors.find(path);
        return it == openErrors.end() ? 0 : it->second;
    }
    bool heldByOther(const std::string& path) const override { return held.count(path) > 0; }
    // Every path is serial unless listed in notSerial.
    bool isSerial(const std::string& path) const override { return notSerial.count(path) == 0; }
    std::optional<DeviceGroup> group(const std::string&) const override { return owner; }
    std::vector<Holder> holders(const std::string&) const override { return holding; }
    std::vector<SerialDevice> serialDevices() const override { return devices; }
};

TEST(PortNames, WhatTheDriverIsGiven) {
    FakeSystem sys;
    sys.links["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"] = "/dev/ttyUSB0";
    sys.links["/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"] = "/dev/ttyUSB10";
    // A link outside /dev that resolves to a pty still comes out as "pts/12", the device path
    // without /dev.
    sys.links["/home/plant/rex-line-1"] = "/dev/pts/12";
    struct Case {
        Platform platform;
        const char* given;
        const char* driverName;
        bool noted;
    } cases[] = {
        {Platform::Posix, "ttyUSB0", "ttyUSB0", false},
        {Platform::Posix, "pts/3", "pts/3", false},
        {Platform::Posix, "/dev/pts/3", "/dev/pts/3", false},
        {Platform::Posix, "/dev/ttyUSB0", "ttyUSB0", false},
        {Platform::Posix, "/dev/ttyACM12", "ttyACM12", false},
        {Platform::Posix, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "ttyUSB0",
         true},
        {Platform::Posix, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "ttyUSB10",
         true},
        {Platform::Posix, "/home/plant/rex-line-1", "pts/12", true},
        {Platform::Windows, "COM3", "COM3", false},
        {Platform::Windows, "COM9", "COM9", false},
        {Platform::Windows, "COM10", "\\\\.\\COM10", true},
        {Platform::Windows, "com12", "\\\\.\\com12", true},
        {Platform::Windows, "COM256", "\\\\.\\COM256", true},
        {Platform::Windows, "\\\\.\\COM10", "\\\\.\\COM10", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const PortName p = resolvePortName(c.given, c.platform, sys);
        EXPECT_EQ(p.driverName, c.driverName);
        // Only whether a note was given is checked, not its wording; the note is printed when this
        // fails.
        EXPECT_EQ(!p.note.empty(), c.noted) << p.note;
    }
}

// Each name must be refused with an InputError whose message contains the advice text; a name that
// resolves fails the case.
TEST(PortNames, RefusedWithWhatToDo) {
    FakeSystem sys;
    // The target lies outside /dev, and the refusal is expected to suggest a link made with ln -s.
    sys.links["/dev/serial/by-id/usb-long"] = "/sys/devices/very/long/place/ttyUSB0";
    // ENOENT here makes canonical return nullopt for this link.
    sys.openErrors["/dev/serial/by-id/usb-gone-if00"] = ENOENT;
    struct Case {
        Platform platform;
        const char* given;
        const char* says;
    } cases[] = {
        {Platform::Posix, "", "give --port"},
        {Platform::Posix, "/dev/serial/by-id/usb-long", "ln -s"},
        {Platform::Posix, "/dev/serial/by-id/usb-gone-if00", "does not exist"},
        {Platform::Windows, "COM1234567", "at most 11"},
        {Platform::Windows, "\\\\.\\COM12345", "at most 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        try {
            resolvePortName(c.given, c.platform, sys);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// setUp changes a fresh FakeSystem before the diagnosis; every string in says must appear
// somewhere in the message.
struct DiagnosisCase {
    const char* what;
    std::function<void(FakeSystem&)> setUp;
    PortProblem problem;
    std::vector<std::string> says;
};

// Every case diagnoses "ttyUSB0" on Posix, which the messages name as /dev/ttyUSB0.
TEST(PortDiagnosis, EachReasonWithWhatHelps) {
    const DiagnosisCase cases[] = {
        {"missing, with other devices present",
         [](FakeSystem& s) {
             s.openErrors["/dev/ttyUSB0"] = ENOENT;
             // Each device is a path and the device it resolves to, with an empty second field
             // when there is none. The message is expected to list the by-id name with an arrow to
             // its device.
             s.devices = {{"/dev/serial/by-id/usb-FTDI-if00", "/dev/ttyUSB1"},
                          {"/dev/ttyUSB1", ""}};
         },
         PortProblem::NoSuchDevice,
         {"no such device: /dev/ttyUSB0 (port ttyUSB0)", "/dev/ttyUSB1",
          "usb-FTDI-if00 -> /dev/ttyUSB1"}},
        {"missing, nothing present",
         [](FakeSystem& s) { s.openErrors["/dev/ttyUSB0"] = ENOENT; },
         PortProblem::NoSuchDevice,
         {"no serial device", "dmesg"}},
        {"permission, not in the group",
         [](FakeSystem& s) {
             s.openErrors["/dev/ttyUSB0"] = EACCES;
             s.owner = DeviceGroup{"dialout", "crw-rw----", false, false, "anna", "root"};
         },
         PortProblem::PermissionDenied,
         {"permission denied", "group dialout", "crw-rw----", "sudo usermod -aG dialout anna",
          "log out"}},
        {"permission, joined but not in this session",
         [](FakeSystem& s) {
             s.openErrors["/dev/ttyUSB0"] = EACCES;
             // Differs from the previous case only in the third field, and the advice expected
             // moves from usermod to newgrp.
             s.owner = DeviceGroup{"dialout", "crw-rw----", true, false, "anna", "root"};
         },
         PortProblem::PermissionDenied,
         {"is in that group", "newgrp dialout"}},
        {"permission, mode 600 root:root",
         [](FakeSystem& s) {
             s.openErrors["/dev/ttyUSB0"] = EACCES;
             // The group is root and may not read or write, so the expected fix is a chgrp to
             // dialout with mode 660, plus a udev rule matching the kernel name.
             s.owner = DeviceGroup{"root", "crw-------", false, false, "nobody", "root"};
         },
         PortProblem::PermissionDenied,
         {"is owned by root and belongs to group root (crw-------)",
          "the group may not read and write it",
          "sudo chgrp dialout /dev/ttyUSB0 && sudo chmod 660 /dev/ttyUSB0", "KERNEL==\"ttyUSB0\""}},
        {"permission, mode 660 root:root",
         [](FakeSystem& s) {
             s.openErrors["/dev/ttyUSB0"] = EACCES;
             // The group is root but may read and write; the message must advise against joining
             // root rather than suggest it.
             s.owner = DeviceGroup{"root", "crw-rw----", false, false, "nobody", "root"};
         },
         PortProblem::PermissionDenied,
         {"do not join group root", "sudo chgrp dialout /dev/ttyUSB0"}},
        {"permission, mode 640 uucp, a member",
         [](FakeSystem& s) {
             s.openErrors["/dev/ttyUSB0"] = EACCES;
             s.owner = DeviceGroup{"uucp", "crw-r-----", true, true, "anna", "root"};
         },
         PortProblem::PermissionDenied,
         {"group uucp (crw-r-----)", "may not read and write it"}},
        {"held, with its holder",
         [](FakeSystem& s) {
             s.held["/dev/ttyUSB0"] = true;
             // The holder list gives a pid and a program name, which the message repeats.
             s.holding = {{4242, "minicom"}};
         },
         PortProblem::Busy,
         {"held by another program: /dev/ttyUSB0 (port ttyUSB0) is held by pid 4242 (minicom)"}},
        {"held exclusively, holder unseen",
         [](FakeSystem& s) { s.openErrors["/dev/ttyUSB0"] = EBUSY; },
         PortProblem::Busy,
         {"held by another program", "another user"}},
        {"not a serial device",
         [](FakeSystem& s) { s.notSerial["/dev/ttyUSB0"] = true; },
         PortProblem::NotSerial,
         {"not a serial device"}},
        {"no descriptor left",
         [](FakeSystem& s) { s.openErrors["/dev/ttyUSB0"] = EMFILE; },
         PortProblem::Other,
         {"/dev/ttyUSB0", std::strerror(EMFILE), "ulimit -n"}},
        {"something else",
         [](FakeSystem& s) { s.openErrors["/dev/ttyUSB0"] = EIO; },
         PortProblem::Other,
         {"/dev/ttyUSB0"}},
    };
    for (const DiagnosisCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        c.setUp(sys);
        const PortDiagnosis d = diagnosePort("ttyUSB0", Platform::Posix, sys);
        EXPECT_EQ(d.problem, c.problem) << d.message;
        // Checked for every case: no message may advise adding the user to group root.
        EXPECT_EQ(d.message.find("usermod -aG root"), std::string::npos) << d.message;
        for (const std::string& part : c.says) {
            EXPECT_NE(d.message.find(part), std::string::npos) << d.message;
        }
    }
}

TEST(PortDiagnosis, DeviceOfADriverName) {
    EXPECT_EQ(devicePathOf("pts/3", Platform::Posix), "/dev/pts/3");
    // A COM name on Posix maps to the ttyS device one lower: COM3 becomes /dev/ttyS2.
    EXPECT_EQ(devicePathOf("COM3", Platform::Posix), "/dev/ttyS2");
    // An absolute path is kept as it is, even outside /dev.
    EXPECT_EQ(devicePathOf("/tmp/rex0", Platform::Posix), "/tmp/rex0");
    EXPECT_EQ(devicePathOf("\\\\.\\COM10", Platform::Windows), "\\\\.\\COM10");

    FakeSystem sys;
    // The open error is keyed by the bare name COM7, so the diagnosis looks the port up under that
    // name.
    sys.openErrors["COM7"] = EBUSY;
    const PortDiagnosis d = diagnosePort("COM7", Platform::Windows, sys);
    EXPECT_EQ(d.problem, PortProblem::Busy);
    // With no holder known, the Windows message has to say that Windows does not say who holds it.
    EXPECT_NE(d.message.find("Windows does not say"), std::string::npos) << d.message;
}

} // namespace
} // namespace draxo::host
