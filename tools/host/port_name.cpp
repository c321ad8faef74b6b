/*
 * Turns a port name as the user gives it into one the driver accepts, at most kLongest characters.
 * resolvePortName refuses an empty name and passes the rest to windowsName or posixName by
 * platform. Both return the name unchanged when it already fits, and otherwise try one rewrite
 * before throwing InputError with advice: a device prefix on Windows, or stripping /dev/ or
 * resolving a link on POSIX. Only posixName asks the system anything, and only through
 * SystemView::canonical.
 */
#include "port_name.h"

#include "draxo/records.h"
#include "errors.h"

namespace draxo::host {

namespace {

constexpr std::size_t kLongest = kPortNameSize - 1;
constexpr std::string_view kDev = "/dev/";
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// True only for COM, in any letter case, followed by a number whose first digit is 1 to 9; sets n.
// The 12-character limit leaves at most nine digits, so n cannot overflow unsigned. "com12" gives
// 12, while "COM0", "COM03" and "COMX" give false.
bool comNumber(std::string_view name, unsigned& n) {
    if (name.size() < 4 || name.size() > 12) {
        return false;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
        if (c != "COM"[i]) {
            return false;
        }
    }
    n = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return name[3] != '0';
}

std::string tooLong(std::string_view given) {
    return "port name '" + std::string(given) + "' has " + std::to_string(given.size()) +
           " characters; the driver takes at most " + std::to_string(kLongest);
}

PortName windowsName(std::string_view given) {
    unsigned n = 0;
    // Only COM10 and above are prefixed, and the prefixed length is what gets checked: "COM10"
    // becomes "\\.\COM10", nine characters.
    if (comNumber(given, n) && n >= 10) {
        const std::string prefixed = std::string(kDevicePrefix) + std::string(given);
        if (prefixed.size() > kLongest) {
            throw InputError(tooLong(prefixed));
        }
        return {prefixed, "COM10 and above are opened as \\\\.\\COMn: using " + prefixed};
    }
    if (given.size() > kLongest) {
        throw InputError(tooLong(given));
    }
    return {std::string(given), {}};
}

PortName posixName(std::string_view given, const SystemView& system) {
    if (given.size() <= kLongest) {
        return {std::string(given), {}};
    }
    // /dev/NAME: the comm layer looks NAME up under /dev itself, so a link
    // with a stable name there stays as the user chose it.
    if (given.substr(0, kDev.size()) == kDev && given.size() - kDev.size() <= kLongest) {
        return {std::string(given.substr(kDev.size())), {}};
    }
    const std::string path(given);
    // Reached only for a name too long to use even without /dev/.
    const auto real = system.canonical(path);
    if (!real) {
        throw InputError("port '" + path + "' does not exist, and its name has " +
                         std::to_string(path.size()) +
                         " characters where the driver takes at most " + std::to_string(kLongest));
    }
    std::string name;
    // The same stripping, now on the resolved path, so a by-id link to /dev/ttyUSB0 gives
    // "ttyUSB0".
    if (real->substr(0, kDev.size()) == kDev && real->size() - kDev.size() <= kLongest) {
        name = real->substr(kDev.size());
    } else if (real->size() <= kLongest) {
        name = *real;
    } else {
        throw InputError("port '" + path + "' is " + *real + ", a name of " +
                         std::to_string(real->size()) + " characters; the driver takes at most " +
                         std::to_string(kLongest) + ". Make a short link to it, e.g. ln -s " +
                         *real + " /tmp/rex0, and give --port /tmp/rex0");
    }
    // The note keeps both the given path and its target, so the user sees which device was opened.
    return {name, path + " is " + *real + ": the driver opens it as " + name};
}

} // namespace

PortName resolvePortName(std::string_view given, Platform platform, const SystemView& system) {
    if (given.empty()) {
        throw InputError("no port: give --port NAME (e.g. COM3, ttyUSB0, pts/4)");
    }
    return platform == Platform::Windows ? windowsName(given) : posixName(given, system);
}

} // namespace draxo::host
