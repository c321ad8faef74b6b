/*
 * Turns a port name into the device path the termios layer opens. The only helper, equalsNoCase,
 * folds case on its first argument alone, so each call passes the upper-case literal second.
 */
#include "draxo/posix_port.h"

#include <cstdint>

namespace draxo::comm::posix {

namespace {

// "com" matches "COM", but a lower-case `b` would never match anything.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string devicePath(std::string_view name) {
    if (name.starts_with('/') || name.starts_with("./") || name.starts_with("../")) {
        return std::string(name);
    }
    // The prefix goes only after the path check, so "\\.\COM3" still gives /dev/ttyS2.
    if (name.starts_with("\\\\.\\")) {
        name.remove_prefix(4);
    }
    if (name.empty()) {
        return {};
    }
    if (equalsNoCase(name, "NUL")) {
        return "/dev/null";
    }
    // Four to eight characters leave at most five digits, so n cannot overflow. The first digit
    // being 1 to 9 keeps n at 1 or more, so n - 1 never wraps: "com12" gives /dev/ttyS11, while
    // "COM1x" falls through to /dev/COM1x.
    if (name.size() >= 4 && name.size() <= 8 && equalsNoCase(name.substr(0, 3), "COM") &&
        name[3] >= '1' && name[3] <= '9') {
        std::uint32_t n = 0;
        bool digits = true;
        for (char c : name.substr(3)) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (digits) {
            return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    return "/dev/" + std::string(name);
}

} // namespace draxo::comm::posix
