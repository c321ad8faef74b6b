/*
 * Checks a DCB's line settings and writes them into a termios record, and looks up Bnnn codes in
 * kSpeeds. applyLineSettings expects settings that lineSettingsValid accepted, since it turns any
 * unknown size into 8 bits and any unknown parity into none.
 */
#include "termios_mapping.h"

namespace draxo::comm::posix {

namespace {

// Equal to the highest rate in kSpeeds.
constexpr std::uint32_t kMaxBaud = 4000000;

struct Speed {
    std::uint32_t rate;
    speed_t code;
};

// standardSpeed scans this table in order and needs an exact rate match.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

bool lineSettingsValid(const Dcb& dcb) {
    if (dcb.BaudRate == 0 || dcb.BaudRate > kMaxBaud) {
        return false;
    }
    // Any Parity value above kSpaceParity is refused.
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > kSpaceParity) {
        return false;
    }
    if (dcb.StopBits != kOneStopBit && dcb.StopBits != kTwoStopBits) {
        return false;
    }
    // The UART would send one and a half.
    return !(dcb.ByteSize == 5 && dcb.StopBits == kTwoStopBits);
}

void applyLineSettings(const Dcb& dcb, termios& t) {
    // Raw input: no translation, no software flow control and no break or parity marking. INPCK is
    // cleared here and set again only when fParity is set.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IUCLC | IXON | IXOFF | IXANY | IMAXBEL | INPCK | IGNPAR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                                        ICANON | ISIG | IEXTEN);
    // Every field is cleared before the switches below add to it, so nothing left from an earlier
    // setting in `t` survives.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;

    switch (dcb.ByteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    // With PARODD, CMSPAR makes the parity bit always 1 (mark). Without it, the bit is always 0
    // (space).
    switch (dcb.Parity) {
    case kOddParity:
        t.c_cflag |= PARENB | PARODD;
        break;
    case kEvenParity:
        t.c_cflag |= PARENB;
        break;
    case kMarkParity:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case kSpaceParity:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (dcb.StopBits == kTwoStopBits) {
        t.c_cflag |= CSTOPB;
    }
    if (dcb.fParity) {
        t.c_iflag |= INPCK;
    }
    // A read returns at once with whatever has arrived, even nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

speed_t standardSpeed(std::uint32_t rate) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) {
            return s.code;
        }
    }
    // 0 is also B0, the hang-up code, so callers must treat it as "no code".
    return 0;
}

} // namespace draxo::comm::posix
