// The termios comm layer on real pseudo-terminals: the test holds the
// master side and talks to the layer's port on the slave side.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "comm/comm.h"
#include "comm_contract.h"
#include "draxo/posix_port.h"
#include "kernel_speed.h"
#include "termios_mapping.h"
#include "wire_tap.h"

namespace {

using namespace draxo::comm;
namespace contract = draxo::contract;
using Clock = std::chrono::steady_clock;

// How much later than due a wait on a pty may end on a loaded machine.
constexpr long kSlackMs = 400;

Handle openPort(const std::string& name) {
    return CreateFileA(name.c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting,
                       kFileAttributeNormal);
}

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The settings the driver applies: 8N1, DTR and RTS raised.
Dcb lineDcb(std::uint32_t baud = 9600, std::uint8_t stopBits = kOneStopBit) {
    Dcb d = contract::DriverDcb();
    d.BaudRate = baud;
    d.StopBits = stopBits;
    return d;
}

// A pty pair; the slave's path is the port the layer opens.
class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0) << std::strerror(errno);
        path_ = name;
    }

    void TearDown() override {
        if (handle_ != kInvalidHandle) {
            CloseHandle(handle_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
        ::close(slave_);
    }

    // Opens the slave through the layer, in raw mode with the given read
    // time-outs.
    void openConfigured(CommTimeouts to = contract::DriverTimeouts(1000)) {
        handle_ = openPort(path_);
        ASSERT_NE(handle_, kInvalidHandle);
        const Dcb d = lineDcb();
        ASSERT_TRUE(SetCommState(handle_, &d));
        ASSERT_TRUE(SetCommTimeouts(handle_, &to));
    }

    void sendFromMaster(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the port has input (bytes written on the master reach
    // the slave a moment later).
    void awaitInput() {
        pollfd pfd{static_cast<int>(handle_), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    }

    // Up to `count` bytes that reach the master within `ms`.
    std::string receiveOnMaster(std::size_t count, int ms = 1000) {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < count && msSince(start) < ms) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) == 1) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - got.size()));
                if (n <= 0) {
                    break;
                }
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    Handle handle_ = kInvalidHandle;
};

// --- Port names ---------------------------------------------------------

TEST(PortName, MapsWindowsNamesToDevicePaths) {
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM2", "/dev/ttyS1"},
        {"COM10", "/dev/ttyS9"},
        {"com3", "/dev/ttyS2"},
        {"\\\\.\\COM12", "/dev/ttyS11"},
        {"NUL", "/dev/null"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"pts/3", "/dev/pts/3"},
        {"/dev/ttyAMA0", "/dev/ttyAMA0"},
        {"./ttyFAKE", "./ttyFAKE"},
        {"COM0", "/dev/COM0"}, // no such Windows port: looked for as a name
        {"COM", "/dev/COM"},
        {"COM1X", "/dev/COM1X"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(posix::devicePath(c.name), c.path) << "name '" << c.name << "'";
    }
}

TEST(PortName, OpenOfMissingDeviceFails) {
    EXPECT_EQ(openPort("ttyDRAXO-none"), kInvalidHandle);
    EXPECT_EQ(openPort(""), kInvalidHandle);
    EXPECT_EQ(
        CreateFileA(nullptr, kGenericRead | kGenericWrite, 0, kOpenExisting, kFileAttributeNormal),
        kInvalidHandle);
}

// --- Opening and closing ------------------------------------------------

TEST_F(Pty, PortIsHeldExclusivelyUntilClosed) {
    const Handle first = openPort(path_);
    ASSERT_NE(first, kInvalidHandle);
    EXPECT_NE(first, 0u);
    // The test runs as root as often as not, where TIOCEXCL stops nobody;
    // the second open must fail all the same.
    EXPECT_EQ(openPort(path_), kInvalidHandle);

    int exclusive = 0;
    ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    EXPECT_TRUE(CloseHandle(first));
    // Other holders of the tty (here the test's own slave descriptor) keep
    // it alive; it must not stay exclusive after the close.
    ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_FALSE(CloseHandle(first));

    handle_ = openPort(path_);
    EXPECT_NE(handle_, kInvalidHandle);
}

TEST_F(Pty, HandleIsNeverZero) {
    // With standard input closed, open() hands out descriptor 0, which the
    // driver takes for "no port".
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    const Handle h = openPort(path_);
    const bool zeroFree = fcntl(0, F_GETFD) == -1;
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ASSERT_NE(h, kInvalidHandle);
    handle_ = h;
    EXPECT_GE(h, 3u);
    EXPECT_TRUE(zeroFree) << "descriptor 0 was left open";
}

TEST_F(Pty, ReopenedPortStartsWithDefaultTimeouts) {
    openConfigured({0, 0, 500, 1, 2});
    ASSERT_TRUE(CloseHandle(handle_));
    handle_ = openPort(path_);
    ASSERT_NE(handle_, kInvalidHandle);

    CommTimeouts to{1, 1, 1, 1, 1};
    ASSERT_TRUE(GetCommTimeouts(handle_, &to));
    EXPECT_EQ(to.ReadIntervalTimeout, 0u);
    EXPECT_EQ(to.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(to.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(to.WriteTotalTimeoutConstant, 0u);

    const CommTimeouts set = contract::DriverTimeouts(1000);
    ASSERT_TRUE(SetCommTimeouts(handle_, &set));
    ASSERT_TRUE(GetCommTimeouts(handle_, &to));
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 1000u);
}

// Every call refuses a handle the layer did not open, including real
// descriptors of the process.
TEST_F(Pty, CallsRefuseHandlesNotOpenedHere) {
    const Handle closed = openPort(path_);
    ASSERT_NE(closed, kInvalidHandle);
    ASSERT_TRUE(CloseHandle(closed));

    const Handle handles[] = {kInvalidHandle, 0, static_cast<Handle>(master_), closed, 5000};
    for (const Handle h : handles) {
        SCOPED_TRACE(testing::Message() << "handle " << h);
        Dcb d = lineDcb();
        CommTimeouts to{};
        std::uint32_t errors = 0;
        ComStat stat{};
        char buf[4] = "abc";
        std::uint32_t n = 99;
        EXPECT_FALSE(GetCommState(h, &d));
        EXPECT_FALSE(SetCommState(h, &d));
        EXPECT_FALSE(GetCommTimeouts(h, &to));
        EXPECT_FALSE(SetCommTimeouts(h, &to));
        EXPECT_FALSE(SetupComm(h, 1200, 1200));
        EXPECT_FALSE(ClearCommError(h, &errors, &stat));
        EXPECT_FALSE(EscapeCommFunction(h, kSetRts));
        EXPECT_FALSE(ReadFile(h, buf, 1, &n));
        EXPECT_EQ(n, 0u);
        n = 99;
        EXPECT_FALSE(WriteFile(h, buf, 3, &n));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(CloseHandle(h));
    }
    // The master descriptor is still the test's.
    EXPECT_NE(fcntl(master_, F_GETFD), -1);
}

// "NUL" opens (more than once: nothing holds the null device) but has no
// serial state; reads end at once, long before their time-out.
TEST(NullDevice, OpensWithoutSerialState) {
    const Handle h = openPort("NUL");
    ASSERT_NE(h, kInvalidHandle);
    const Handle second = openPort("NUL");
    EXPECT_NE(second, kInvalidHandle);
    EXPECT_TRUE(CloseHandle(second));

    Dcb d = lineDcb();
    std::uint32_t errors = 0;
    ComStat stat{};
    EXPECT_FALSE(GetCommState(h, &d));
    EXPECT_FALSE(SetCommState(h, &d));
    EXPECT_FALSE(ClearCommError(h, &errors, &stat));
    EXPECT_FALSE(EscapeCommFunction(h, kSetRts));

    const CommTimeouts timeouts = contract::DriverTimeouts(1000);
    ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
    char buf[8];
    std::uint32_t n = 99;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(msSince(start), 500);
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(CloseHandle(h));
}

// --- Line settings ------------------------------------------------------

// Applied settings as the kernel holds them. A Linux pty keeps the speed
// and the stop bits but always reports CS8 without parity, so character
// size and parity are checked on the termios built for the device (see
// EncodesLineSettings) and only 8N here.
TEST_F(Pty, AppliesSpeedAndStopBits) {
    handle_ = openPort(path_);
    ASSERT_NE(handle_, kInvalidHandle);
    struct Case {
        std::uint32_t baud;
        std::uint8_t stopBits;
        speed_t code; // 0: a rate without a Bnnn code
    };
    // In this order on one port: a custom rate must not stick to the
    // standard rate applied after it.
    const Case cases[] = {
        {9600, kOneStopBit, B9600},
        {19200, kTwoStopBits, B19200},
        {12345, kOneStopBit, 0},
        {9600, kTwoStopBits, B9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, stop bits code " << int(c.stopBits));
        const Dcb want = lineDcb(c.baud, c.stopBits);
        ASSERT_TRUE(SetCommState(handle_, &want));

        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        draxo::test::KernelSpeed k{};
        ASSERT_TRUE(draxo::test::kernelSpeed(slave_, k));
        EXPECT_EQ(k.output, c.baud);
        EXPECT_EQ(k.input, c.baud);
        if (c.code != 0) {
            EXPECT_EQ(cfgetospeed(&t), c.code);
            EXPECT_FALSE(k.customOutput);
        } else {
            EXPECT_TRUE(k.customOutput);
        }
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == kTwoStopBits);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);

        Dcb got{};
        ASSERT_TRUE(GetCommState(handle_, &got));
        EXPECT_EQ(got.BaudRate, c.baud);
        EXPECT_EQ(got.StopBits, c.stopBits);
        EXPECT_EQ(got.ByteSize, 8);
        EXPECT_EQ(got.Parity, kNoParity);
        EXPECT_EQ(got.fParity, 1);
        EXPECT_EQ(got.fBinary, 1);
    }
}

// The driver changes a DCB that GetCommState gave and hands it back: the
// fields termios has no place for come back as they were applied.
TEST_F(Pty, StateKeepsFieldsTermiosDoesNotHold) {
    handle_ = openPort(path_);
    ASSERT_NE(handle_, kInvalidHandle);
    Dcb initial{};
    ASSERT_TRUE(GetCommState(handle_, &initial));
    EXPECT_EQ(initial.DCBlength, 28u);
    EXPECT_EQ(initial.XonChar, 0x11);
    EXPECT_EQ(initial.XoffChar, 0x13);
    EXPECT_EQ(initial.XonLim, 2048);
    EXPECT_EQ(initial.XoffLim, 512);

    Dcb want = initial;
    want.BaudRate = 19200;
    want.fParity = 1;
    want.fDtrControl = kDtrControlEnable;
    want.fRtsControl = kRtsControlEnable;
    want.ErrorChar = static_cast<char>(0xFC);
    want.EofChar = 0x1A;
    want.XonLim = 100;
    ASSERT_TRUE(SetCommState(handle_, &want));
    Dcb got{};
    ASSERT_TRUE(GetCommState(handle_, &got));
    EXPECT_EQ(got.BaudRate, 19200u);
    EXPECT_EQ(got.fDtrControl, kDtrControlEnable);
    EXPECT_EQ(got.fRtsControl, kRtsControlEnable);
    EXPECT_EQ(got.ErrorChar, static_cast<char>(0xFC));
    EXPECT_EQ(got.EofChar, 0x1A);
    EXPECT_EQ(got.XonLim, 100);
}

TEST(LineSettings, EncodesLineSettings) {
    struct Case {
        const char* what;
        std::uint8_t byteSize;
        std::uint8_t parity;
        std::uint8_t stopBits;
        std::uint8_t fParity;
        tcflag_t cflagSet; // these bits of c_cflag, exactly
        tcflag_t iflagSet; // these bits of c_iflag, exactly
    };
    // Flow control of any kind is cleared: the driver asks for none.
    const tcflag_t cMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    const tcflag_t iMask = INPCK | IGNPAR | PARMRK | IXON | IXOFF;
    const Case cases[] = {
        {"8N1", 8, kNoParity, kOneStopBit, 0, CS8, 0},
        {"7E1", 7, kEvenParity, kOneStopBit, 1, CS7 | PARENB, INPCK},
        {"7O2", 7, kOddParity, kTwoStopBits, 1, CS7 | PARENB | PARODD | CSTOPB, INPCK},
        {"8M1", 8, kMarkParity, kOneStopBit, 0, CS8 | PARENB | PARODD | CMSPAR, 0},
        {"8S1", 8, kSpaceParity, kOneStopBit, 0, CS8 | PARENB | CMSPAR, 0},
        {"6N1", 6, kNoParity, kOneStopBit, 0, CS6, 0},
        {"5N1", 5, kNoParity, kOneStopBit, 0, CS5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start from a cooked terminal with every bit in question set.
        termios t{};
        t.c_iflag = ICRNL | IXON | IXOFF | INPCK | IGNPAR | PARMRK | ISTRIP | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        t.c_cflag = cMask | HUPCL;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;

        Dcb d = lineDcb();
        d.ByteSize = c.byteSize;
        d.Parity = c.parity;
        d.StopBits = c.stopBits;
        d.fParity = c.fParity;
        ASSERT_TRUE(posix::lineSettingsValid(d));
        posix::applyLineSettings(d, t);

        EXPECT_EQ(t.c_cflag & cMask, c.cflagSet);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_iflag & iMask, c.iflagSet);
        EXPECT_EQ(t.c_iflag & (ICRNL | ISTRIP | BRKINT), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST_F(Pty, RefusesSettingsTheLineCannotTake) {
    handle_ = openPort(path_);
    ASSERT_NE(handle_, kInvalidHandle);
    const Dcb good = lineDcb(19200);
    ASSERT_TRUE(SetCommState(handle_, &good));
    termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);

    struct Case {
        const char* what;
        void (*change)(Dcb&);
    };
    const Case cases[] = {
        {"one and a half stop bits", [](Dcb& d) { d.StopBits = kOne5StopBits; }},
        {"stop bits code 3", [](Dcb& d) { d.StopBits = 3; }},
        {"5 data bits, 2 stop bits",
         [](Dcb& d) {
             d.ByteSize = 5;
             d.StopBits = kTwoStopBits;
         }},
        {"baud 0", [](Dcb& d) { d.BaudRate = 0; }},
        {"baud above 4000000", [](Dcb& d) { d.BaudRate = 4000001; }},
        {"4 data bits", [](Dcb& d) { d.ByteSize = 4; }},
        {"9 data bits", [](Dcb& d) { d.ByteSize = 9; }},
        {"parity code 5", [](Dcb& d) { d.Parity = 5; }},
        {"XON equal to XOFF",
         [](Dcb& d) {
             d.fOutX = 1;
             d.XoffChar = d.XonChar;
         }},
    };
    const auto refused = [&](const char* what, void (*change)(Dcb&)) {
        SCOPED_TRACE(what);
        Dcb d = good;
        d.BaudRate = 38400;
        d.StopBits = kTwoStopBits;
        change(d);
        EXPECT_FALSE(SetCommState(handle_, &d));
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        Dcb got{};
        ASSERT_TRUE(GetCommState(handle_, &got));
        EXPECT_EQ(got.BaudRate, 19200u);
        EXPECT_EQ(got.StopBits, kOneStopBit);
    };
    for (const Case& c : cases) {
        refused(c.what, c.change);
    }
    // And every state the driver never applies.
    for (const contract::RefusedState& c : contract::RefusedStateCases()) {
        refused(c.name, c.change);
    }
}

// --- Reading ------------------------------------------------------------

// The shared cases of the read contract, each on a pty of its own: the
// bytes come from a thread that writes them on the master side at their
// time.
class ReadContract : public Pty, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ReadContract, ReturnsWhatArrivedInTime) {
    const contract::ReadCase& c = contract::ReadCases()[GetParam()];
    SCOPED_TRACE(c.name);
    openConfigured(contract::DriverTimeouts(c.constantMs));
    for (const contract::Arrival& a : c.arrivals) {
        if (a.atMs == 0) {
            sendFromMaster(a.bytes);
            awaitInput();
        }
    }
    const auto start = Clock::now();
    std::thread writer([this, &c, start] {
        for (const contract::Arrival& a : c.arrivals) {
            if (a.atMs > 0) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(a.atMs));
                (void)!::write(master_, a.bytes.data(), a.bytes.size());
            }
        }
    });
    for (const contract::Read& r : c.reads) {
        std::vector<char> buf(r.count + 1, '\0');
        std::uint32_t n = 99;
        EXPECT_TRUE(ReadFile(handle_, buf.data(), r.count, &n));
        const long took = msSince(start);
        EXPECT_EQ(std::string(buf.data(), n), r.got);
        EXPECT_GE(took, r.endsAtMs - 1);
        EXPECT_LT(took, r.endsAtMs + kSlackMs);
    }
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadContract,
                         ::testing::Range<std::size_t>(0, contract::ReadCases().size()));

TEST_F(Pty, TimeoutsOutsideTheDriversAreRefusedAndTheOldOnesStay) {
    openConfigured(contract::DriverTimeouts(70));
    for (const contract::RefusedTimeouts& c : contract::RefusedTimeoutCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SetCommTimeouts(handle_, &c.timeouts));
        CommTimeouts now{};
        ASSERT_TRUE(GetCommTimeouts(handle_, &now));
        EXPECT_EQ(now.ReadTotalTimeoutConstant, 70u);
        EXPECT_EQ(now.ReadIntervalTimeout, 0u);
        EXPECT_EQ(now.WriteTotalTimeoutConstant, 1000u);
    }
    char buf[1];
    std::uint32_t n = 99;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadFile(handle_, buf, 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(msSince(start), 69);
}

// A port opened without time-outs has none the driver relies on: its
// reads and writes fail at once and move nothing.
TEST_F(Pty, ReadsAndWritesWaitForTimeoutsToBeSet) {
    handle_ = openPort(path_);
    ASSERT_NE(handle_, kInvalidHandle);
    const Dcb d = lineDcb();
    ASSERT_TRUE(SetCommState(handle_, &d));
    sendFromMaster("ab");
    awaitInput();
    char buf[2];
    std::uint32_t n = 99;
    EXPECT_FALSE(ReadFile(handle_, buf, 2, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(handle_, "x", 1, &n));
    std::uint32_t errors = 0;
    ComStat stat{};
    ASSERT_TRUE(ClearCommError(handle_, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 2u);
    EXPECT_EQ(receiveOnMaster(1, 100), "");
}

TEST_F(Pty, OnlyTheSupportedOpenArgumentsOpen) {
    for (const contract::RefusedOpen& c : contract::RefusedOpenCases()) {
        EXPECT_EQ(CreateFileA(path_.c_str(), c.access, c.share, c.creation, c.flags),
                  kInvalidHandle)
            << c.what;
    }
    handle_ = openPort(path_);
    EXPECT_NE(handle_, kInvalidHandle) << "nothing was left held";
}

void onSignal(int) {}

TEST_F(Pty, SignalDoesNotShortenRead) {
    openConfigured(contract::DriverTimeouts(200));
    struct sigaction sa {};
    sa.sa_handler = onSignal; // no SA_RESTART: poll() sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t reader = pthread_self();
    std::thread interrupter([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(reader, SIGUSR1);
    });
    char buf[1];
    std::uint32_t n = 99;
    const auto start = Clock::now();
    const bool ok = ReadFile(handle_, buf, 1, &n);
    const long took = msSince(start);
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(took, 195);
    EXPECT_LT(took, 1000);
}

// Once the other end is gone the tty is hung up: calls fail instead of
// reporting time-outs or successful writes.
TEST_F(Pty, HungUpLineFails) {
    openConfigured();
    ::close(master_);
    master_ = -1;
    char buf[4];
    std::uint32_t n = 99;
    const auto start = Clock::now();
    EXPECT_FALSE(ReadFile(handle_, buf, 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(msSince(start), 500);
    EXPECT_FALSE(WriteFile(handle_, "abc", 3, &n));
    std::uint32_t errors = 0;
    ComStat stat{};
    EXPECT_FALSE(ClearCommError(handle_, &errors, &stat));
}

TEST_F(Pty, QueueCountsFollowTheInput) {
    openConfigured();
    std::uint32_t errors = 99;
    ComStat stat{99, 99};
    ASSERT_TRUE(ClearCommError(handle_, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_EQ(stat.cbOutQue, 0u);

    sendFromMaster("12345");
    awaitInput();
    ASSERT_TRUE(ClearCommError(handle_, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 5u);

    char buf[2];
    std::uint32_t n = 0;
    ASSERT_TRUE(ReadFile(handle_, buf, 2, &n));
    ASSERT_EQ(n, 2u);
    ASSERT_TRUE(ClearCommError(handle_, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 3u);
}

// --- Modem lines --------------------------------------------------------

TEST_F(Pty, ModemControlFailsWithoutModemLines) {
    openConfigured();
    // RTS, and functions the driver never asks for (SETDTR, CLRDTR, ...).
    const std::uint32_t functions[] = {kSetRts, kClrRts, 5, 6, 8, 9, 0, 99};
    for (const std::uint32_t f : functions) {
        EXPECT_FALSE(EscapeCommFunction(handle_, f)) << "function " << f;
    }
}

// --- Writing ------------------------------------------------------------

TEST_F(Pty, WrittenBytesReachTheOtherEnd) {
    openConfigured();
    std::uint32_t n = 0;
    ASSERT_TRUE(WriteFile(handle_,
                          "\x04"
                          "01M1\x05",
                          6, &n));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(receiveOnMaster(6), "\x04"
                                  "01M1\x05");
}

TEST_F(Pty, WriteLargerThanTheQueueCompletes) {
    openConfigured();
    // Far more than the pty buffers: the write has to wait for room.
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('A' + i % 26);
    }
    std::string received;
    std::thread drain([&] { received = receiveOnMaster(data.size(), 5000); });
    std::uint32_t n = 0;
    const bool ok = WriteFile(handle_, data.data(), static_cast<std::uint32_t>(data.size()), &n);
    drain.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

// Nobody reads the other end: once the pty's buffers are full a write can
// hand over nothing more, and ends after its write time-out with what it
// could hand over.
TEST_F(Pty, WriteTimesOutOnAPortNobodyReads) {
    openConfigured({0, 0, 1000, 0, 50});
    const std::string chunk(4096, 'x');
    std::uint32_t n = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(WriteFile(handle_, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n));
        if (n < chunk.size()) {
            break;
        }
    }
    ASSERT_LT(n, chunk.size()) << "the pty took a megabyte and more";

    // The shared cases of the write contract.
    for (const contract::StalledWriteCase& c : contract::StalledWriteCases()) {
        const CommTimeouts to{0, 0, 1000, c.multiplier, c.constant};
        ASSERT_TRUE(SetCommTimeouts(handle_, &to));
        n = 99;
        const auto start = Clock::now();
        EXPECT_TRUE(WriteFile(handle_, chunk.data(), c.count, &n));
        const long took = msSince(start);
        EXPECT_EQ(n, 0u) << c.endsAtMs;
        EXPECT_GE(took, c.endsAtMs - 5) << c.endsAtMs;
        EXPECT_LT(took, c.endsAtMs + 1000) << c.endsAtMs;
    }
}

// --- Clock and sleep ----------------------------------------------------

TEST(TickCount, CountsMillisecondsOfTheMonotonicClock) {
    const std::uint32_t before = GetTickCount();
    const auto start = Clock::now();
    Sleep(50);
    const std::uint32_t elapsed = GetTickCount() - before;
    EXPECT_GE(elapsed, 49u);
    EXPECT_LE(elapsed, static_cast<std::uint32_t>(msSince(start)) + 1);
}

// --- Wire tap -----------------------------------------------------------

// The records a tap wrote, without their time stamps: "<handle> <kind>
// <payload>".
std::vector<std::string> tapRecords(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // "T1 <seconds>.<nanoseconds> " first
        EXPECT_EQ(line.rfind("T1 ", 0), 0u) << line;
        const std::size_t afterStamp = line.find(' ', 3);
        EXPECT_EQ(line.find('.', 3) < afterStamp, true) << line;
        out.push_back(line.substr(afterStamp + 1));
    }
    return out;
}

TEST_F(Pty, WireTapRecordsEveryTransferWhenTheHostAsks) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::setenv(posix::kWireTapVariable, std::to_string(pipeFds[1]).c_str(), 1), 0);
    openConfigured(contract::DriverTimeouts(50));
    ASSERT_EQ(::unsetenv(posix::kWireTapVariable), 0);
    // The layer holds its own copy: the host may close its end.
    ::close(pipeFds[1]);
    const std::string h = std::to_string(handle_);

    std::uint32_t n = 0;
    ASSERT_TRUE(WriteFile(handle_,
                          "\x04"
                          "01M1\x05",
                          6, &n));
    sendFromMaster("\x02M1");
    awaitInput();
    char in[8] = {};
    ASSERT_TRUE(ReadFile(handle_, in, 3, &n));
    ASSERT_EQ(n, 3u);
    ASSERT_TRUE(ReadFile(handle_, in, 1, &n)); // the time-out passes
    ASSERT_EQ(n, 0u);
    ASSERT_TRUE(CloseHandle(handle_));
    handle_ = kInvalidHandle;

    EXPECT_EQ(tapRecords(pipeFds[0]),
              (std::vector<std::string>{h + " open " + path_, h + " w 0430314d3105",
                                        h + " r 024d31", h + " r ", h + " close"}));
    ::close(pipeFds[0]);
}

// A host may give a blocking pipe or socket that nobody reads: the tap
// drops what does not fit instead of holding the port, says so once when
// the reader has room again, and leaves the host's descriptor as it was.
TEST_F(Pty, WireTapNeverHoldsAPortUp) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        if (socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        }
        const int reader = fds[0], host = fds[1];
        ASSERT_EQ(::setenv(posix::kWireTapVariable, std::to_string(host).c_str(), 1), 0);
        openConfigured(contract::DriverTimeouts(50));
        ASSERT_EQ(::unsetenv(posix::kWireTapVariable), 0);
        EXPECT_EQ(::fcntl(host, F_GETFL) & O_NONBLOCK, 0);

        // Records of some 60 bytes: far more than a pipe or a socket holds.
        const auto writeMany = [this] {
            for (int i = 0; i < 5000; ++i) {
                std::uint32_t n = 0;
                ASSERT_TRUE(WriteFile(handle_, "\x04", 1, &n));
                ASSERT_EQ(n, 1u);
            }
        };
        writeMany();
        ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
        std::vector<std::string> records = tapRecords(reader);
        ASSERT_FALSE(records.empty());
        EXPECT_LT(records.size(), 5001u);
        std::uint32_t n = 0;
        ASSERT_TRUE(WriteFile(handle_, "\x05", 1, &n));
        const std::string h = std::to_string(handle_);
        std::vector<std::string> after = tapRecords(reader);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0].rfind(h + " dropped ", 0), 0u) << after[0];
        EXPECT_EQ(after[1], h + " w 05");
        // Said once: later drops are not said again.
        writeMany();
        tapRecords(reader);
        ASSERT_TRUE(WriteFile(handle_, "\x05", 1, &n));
        EXPECT_EQ(tapRecords(reader), (std::vector<std::string>{h + " w 05"}));

        // A reader that has gone raises no SIGPIPE.
        ::close(reader);
        ASSERT_TRUE(WriteFile(handle_, "\x04", 1, &n));
        ASSERT_TRUE(CloseHandle(handle_));
        handle_ = kInvalidHandle;
        ::close(host);
    }
}

// A port opens whatever its descriptor's number: here above 1024, the
// numbers select() cannot wait on.
TEST_F(Pty, APortOpensAboveDescriptor1024) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) {
        GTEST_SKIP() << "the hard descriptor limit is below 1200";
    }
    const rlimit saved = limit;
    limit.rlim_cur = 1200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (;;) {
        const int fd = ::dup(0);
        if (fd < 0) {
            break;
        }
        held.push_back(fd);
        if (fd >= 1099) {
            break;
        }
    }
    const Handle h = openPort(path_);
    for (const int fd : held) {
        ::close(fd);
    }
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_GE(h, 1100u);
    const CommTimeouts to = contract::DriverTimeouts(50);
    EXPECT_TRUE(SetCommTimeouts(h, &to));
    std::uint32_t n = 0;
    EXPECT_TRUE(WriteFile(h, "\x04", 1, &n));
    EXPECT_EQ(receiveOnMaster(1), "\x04");
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return n;
}

TEST_F(Pty, NoTapUnlessAskedAndABadAskIsIgnored) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "x", "-1", "99999", "1000"}) {
        SCOPED_TRACE(value == nullptr ? "unset" : value);
        if (value == nullptr) {
            ASSERT_EQ(::unsetenv(posix::kWireTapVariable), 0);
        } else {
            ASSERT_EQ(::setenv(posix::kWireTapVariable, value, 1), 0);
        }
        const int before = openDescriptors();
        const Handle h = openPort(path_);
        ASSERT_NE(h, kInvalidHandle);
        EXPECT_EQ(openDescriptors(), before + 1); // the port, and no copy of a tap
        const CommTimeouts to = contract::DriverTimeouts(1000);
        ASSERT_TRUE(SetCommTimeouts(h, &to));
        std::uint32_t n = 0;
        EXPECT_TRUE(WriteFile(h, "\x04", 1, &n));
        EXPECT_TRUE(CloseHandle(h));
    }
    ASSERT_EQ(::unsetenv(posix::kWireTapVariable), 0);
}

// --- Sleep --------------------------------------------------------------

TEST(Sleep, SleepsTheWholeTime) {
    const auto start = Clock::now();
    Sleep(30);
    const long took = msSince(start);
    EXPECT_GE(took, 30);
    EXPECT_LT(took, 1000);
}

} // namespace
