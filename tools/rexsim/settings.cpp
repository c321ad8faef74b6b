#include "settings.h"

namespace rexsim {

namespace {
std::string describe(unsigned baud, int stopBits) {
    return std::to_string(baud) + " baud " + std::to_string(stopBits) + " stop bit" +
           (stopBits == 1 ? "" : "s");
}
} // namespace

std::string lineMismatch(const LineSettings& ours, const HostLine& host) {
    // A UART at another rate samples the wrong bits and a missing second
    // stop bit makes framing errors. An extra stop bit from the host is
    // taken as a failure too, although many UARTs would shrug it off, so
    // that a search for the line settings has exactly one right answer.
    if (host.baud == static_cast<unsigned>(ours.baud) && host.stopBits == ours.stopBits) {
        return "";
    }
    return "host " + describe(host.baud, host.stopBits) + ", ours " +
           describe(static_cast<unsigned>(ours.baud), ours.stopBits);
}

} // namespace rexsim
