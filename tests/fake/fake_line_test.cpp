// The scripted serial line: the behaviour that the driver's unit tests build on.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm_contract.h"
#include "fake_line.h"

namespace {

using namespace draxo;

// Read and write together is the only access these tests open with; read alone is one of the
// refused opens in the contract cases.
constexpr std::uint32_t kReadWrite = comm::kGenericRead | comm::kGenericWrite;

// Opens with exactly the driver's arguments: no sharing, an existing port and normal attributes.
// The result is kInvalidHandle when the port is held, unknown or refused.
comm::Handle openPort(const char* name) {
    return comm::CreateFileA(name, kReadWrite, 0, comm::kOpenExisting, comm::kFileAttributeNormal);
}

// ASSERT_TRUE in a void helper returns only from this helper, so a refused SetCommTimeouts fails
// the test but does not stop the calling test body.
void setReadConstant(comm::Handle h, std::uint32_t ms) {
    const comm::CommTimeouts t = contract::DriverTimeouts(ms);
    ASSERT_TRUE(comm::SetCommTimeouts(h, &t));
}

// The count starts at an odd value. A ReadFile that answers true without setting it would then
// resize the buffer to 12345 bytes, and the comparison would fail instead of passing by chance.
std::string readBytes(comm::Handle h, std::uint32_t count) {
    std::string buf(count, '\0');
    std::uint32_t got = 12345;
    EXPECT_TRUE(comm::ReadFile(h, buf.data(), count, &got));
    buf.resize(got);
    return buf;
}

// Both queue fields and the error word start at 99, so a field that ClearCommError leaves unset
// shows up. Any error bits fail the test, because these tests expect a clean line.
std::uint32_t outQueue(comm::Handle h) {
    comm::ComStat stat{99, 99};
    std::uint32_t errors = 99;
    EXPECT_TRUE(comm::ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    return stat.cbOutQue;
}

// SetUp resets the fake, adds COM1, opens it and sets a 1000 ms read constant. The looping tests
// call SetUp again for each case, so every case starts on a fresh clock at 0 with a fresh handle.
class FakeLine : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        fake::addPort("COM1");
        h = openPort("COM1");
        ASSERT_NE(h, comm::kInvalidHandle);
        setReadConstant(h, 1000);
    }
    void TearDown() override { fake::reset(); }

    // Counts a short write as a failure: the call must succeed and report every byte of the view.
    bool write(std::string_view bytes) {
        std::uint32_t n = 0;
        return comm::WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &n) &&
               n == bytes.size();
    }

    comm::Handle h = comm::kInvalidHandle;
};

// ---- Ports and handles ----------------------------------------------------

TEST_F(FakeLine, PortsAreHeldExclusivelyAndEveryOpenGetsANewHandle) {
    // After a reset, the first handle the fake hands out is 0x100 (ResetGivesAFreshLine checks
    // this), so a live handle is never 0.
    EXPECT_GE(h, 0x100u);
    EXPECT_EQ(openPort("COM1"), comm::kInvalidHandle) << "a held port must not open again";
    EXPECT_EQ(openPort("COM2"), comm::kInvalidHandle) << "a port that was not added";

    ASSERT_TRUE(comm::CloseHandle(h));
    // Once closed, a handle is dead. A second close fails rather than closing the reopened port.
    EXPECT_FALSE(comm::CloseHandle(h)) << "closing twice";
    const comm::Handle again = openPort("COM1");
    ASSERT_NE(again, comm::kInvalidHandle);
    // A reopen gets a new number, so a stale handle can never reach the port again.
    EXPECT_NE(again, h);
    EXPECT_EQ(fake::port("COM1")->handle, again);
    EXPECT_EQ(fake::portByHandle(h), nullptr) << "the old handle names nothing any more";
    EXPECT_EQ(fake::portByHandle(again), fake::port("COM1"));

    // "NUL" needs no addPort, and its handle differs from every open port's handle.
    const comm::Handle nul = openPort("NUL");
    EXPECT_NE(nul, comm::kInvalidHandle) << "NUL opens without being added";
    EXPECT_NE(nul, again);
    EXPECT_EQ(fake::port("COM2"), nullptr);
}

TEST_F(FakeLine, OnlyTheSupportedOpenArgumentsOpen) {
    fake::addPort("COM3");
    for (const contract::RefusedOpen& c : contract::RefusedOpenCases()) {
        EXPECT_EQ(comm::CreateFileA("COM3", c.access, c.share, c.creation, c.flags),
                  comm::kInvalidHandle)
            << c.what;
    }
    // A null port name is refused even with the driver's arguments.
    EXPECT_EQ(comm::CreateFileA(nullptr, kReadWrite, 0, comm::kOpenExisting, 0),
              comm::kInvalidHandle);
    // Flags of 0 open just as kFileAttributeNormal does; only the refused combinations fail.
    EXPECT_NE(comm::CreateFileA("COM3", kReadWrite, 0, comm::kOpenExisting, 0),
              comm::kInvalidHandle);
}

// The handle is closed first, so the loop covers a handle that once was valid, 0, and
// kInvalidHandle.
TEST_F(FakeLine, EveryCallOnAClosedOrUnknownHandleFails) {
    ASSERT_TRUE(comm::CloseHandle(h));
    // Input is put on the line so that a failed read would have bytes to take; the pendingInput
    // check after the loop shows that none were taken.
    fake::deliver("abc");
    comm::Dcb dcb{};
    comm::CommTimeouts t{};
    comm::ComStat stat{};
    std::uint32_t errors = 0;
    char buf[4];
    std::uint32_t n = 7;
    for (const comm::Handle bad : {h, comm::Handle{0}, comm::kInvalidHandle}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(comm::CloseHandle(bad));
        EXPECT_FALSE(comm::GetCommState(bad, &dcb));
        EXPECT_FALSE(comm::SetCommState(bad, &dcb));
        EXPECT_FALSE(comm::GetCommTimeouts(bad, &t));
        EXPECT_FALSE(comm::SetCommTimeouts(bad, &t));
        EXPECT_FALSE(comm::SetupComm(bad, 1200, 1200));
        EXPECT_FALSE(comm::ClearCommError(bad, &errors, &stat));
        EXPECT_FALSE(comm::EscapeCommFunction(bad, comm::kSetRts));
        // The count is reset to 7 before each call because the two calls differ: a failed read
        // sets it to 0, while a failed write leaves it as it was.
        n = 7;
        EXPECT_FALSE(comm::ReadFile(bad, buf, 1, &n));
        EXPECT_EQ(n, 0u);
        n = 7;
        EXPECT_FALSE(comm::WriteFile(bad, "x", 1, &n));
        EXPECT_EQ(n, 7u) << "a failed write leaves the count alone";
    }
    EXPECT_EQ(fake::pendingInput(), 3u) << "failed reads take nothing";
    EXPECT_EQ(fake::written(), "");
    EXPECT_TRUE(fake::rtsEdges().empty());
}

// ---- Device state and modem lines ----------------------------------------

TEST_F(FakeLine, TheDeviceStateStartsAtTheDefaultsAndKeepsWhatWasSet) {
    comm::Dcb dcb{};
    ASSERT_TRUE(comm::GetCommState(h, &dcb));
    // These are the defaults of a port that nothing has configured yet, as opposed to DriverDcb.
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fBinary, 1);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XonLim, 2048);
    EXPECT_EQ(dcb.XoffLim, 512);
    // The sum is zero, so parity, stop bits and both modem line controls all start at zero: the
    // lines start low.
    EXPECT_EQ(dcb.fParity + dcb.Parity + dcb.StopBits + dcb.fDtrControl + dcb.fRtsControl, 0);

    // The driver's state with a different baud rate and parity is still accepted, so these two
    // fields are free while the refused cases are not.
    dcb = contract::DriverDcb();
    dcb.BaudRate = 19200;
    dcb.Parity = comm::kEvenParity;
    ASSERT_TRUE(comm::SetCommState(h, &dcb));
    // The state lives on the device (fake::port), not on the handle, so closing and reopening
    // brings back the values set through the old handle.
    ASSERT_TRUE(comm::CloseHandle(h));
    const comm::Handle again = openPort("COM1");
    comm::Dcb reread{};
    ASSERT_TRUE(comm::GetCommState(again, &reread));
    EXPECT_EQ(reread.BaudRate, 19200u) << "the device keeps its state across opens";
    EXPECT_EQ(reread.Parity, comm::kEvenParity);

    comm::Dcb odd{};
    odd.XonLim = 77;
    // The initial state is given before the port is added, and it overrides the defaults checked
    // above.
    fake::setInitialDcb("COM4", odd);
    fake::addPort("COM4");
    comm::Dcb got{};
    ASSERT_TRUE(comm::GetCommState(openPort("COM4"), &got));
    EXPECT_EQ(got.XonLim, 77);
}

// Both lines start low. Applying the driver's state raises each of them and records exactly one
// RTS edge, at time 0.
TEST_F(FakeLine, ApplyingTheDriversStateRaisesDtrAndRts) {
    EXPECT_FALSE(fake::port("COM1")->dtr);
    EXPECT_FALSE(fake::port("COM1")->rts);
    const comm::Dcb dcb = contract::DriverDcb();
    ASSERT_TRUE(comm::SetCommState(h, &dcb));
    EXPECT_TRUE(fake::port("COM1")->dtr);
    EXPECT_TRUE(fake::port("COM1")->rts);
    EXPECT_EQ(fake::rtsEdges().size(), 1u);
}

TEST_F(FakeLine, StatesOutsideTheDriversAreRefusedAndChangeNothing) {
    for (const contract::RefusedState& c : contract::RefusedStateCases()) {
        SCOPED_TRACE(c.name);
        comm::Dcb dcb = contract::DriverDcb();
        // Baud 1200 marks the attempt: if a refused state were stored, the port would show 1200
        // instead of 9600.
        dcb.BaudRate = 1200;
        c.change(dcb);
        EXPECT_FALSE(comm::SetCommState(h, &dcb));
        EXPECT_EQ(fake::port("COM1")->dcb.BaudRate, 9600u) << "a refused state is not stored";
        EXPECT_FALSE(fake::port("COM1")->dtr);
        EXPECT_FALSE(fake::port("COM1")->rts);
    }
    // No refused state raises RTS, even for a moment, so no edge is logged.
    EXPECT_TRUE(fake::rtsEdges().empty());
}

TEST_F(FakeLine, RtsEdgesAreChangesWithTheirTime) {
    const comm::Dcb dcb = contract::DriverDcb();
    ASSERT_TRUE(comm::SetCommState(h, &dcb)); // raised at 0
    comm::Sleep(5);
    ASSERT_TRUE(comm::EscapeCommFunction(h, comm::kSetRts)); // already high: no edge
    ASSERT_TRUE(comm::EscapeCommFunction(h, comm::kClrRts)); // dropped at 5
    comm::Sleep(2);
    ASSERT_TRUE(comm::EscapeCommFunction(h, comm::kSetRts)); // raised at 7

    // Edges record only changes, each with its virtual time: the redundant kSetRts at 5 adds
    // nothing, so there are 3 entries and not 4.
    const auto edges = fake::rtsEdges();
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_TRUE(edges[0].at == 0 && edges[0].raised);
    EXPECT_TRUE(edges[1].at == 5 && !edges[1].raised);
    EXPECT_TRUE(edges[2].at == 7 && edges[2].raised);
    EXPECT_TRUE(fake::port("COM1")->rts);
    EXPECT_TRUE(fake::port("COM1")->dtr);
}

TEST_F(FakeLine, EscapeFunctionsButRtsAreRefused) {
    // SETXOFF, SETXON, SETDTR, CLRDTR, RESETDEV, SETBREAK, CLRBREAK, and
    // codes that name nothing.
    for (const std::uint32_t function : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 0u, 42u}) {
        EXPECT_FALSE(comm::EscapeCommFunction(h, function)) << function;
    }
    // None of the refused codes touches the lines: no RTS edge, and DTR stays low.
    EXPECT_TRUE(fake::rtsEdges().empty());
    EXPECT_FALSE(fake::port("COM1")->dtr);
}

// ---- Reads and the virtual clock -----------------------------------------

struct ReadCase {
    // A local shape for cases that only the fake can time exactly. counts, got and clockAfter are
    // parallel, with one entry for each read.
    const char* what;
    std::function<void()> script; // runs at time 0
    std::uint32_t constantMs;
    std::vector<std::uint32_t> counts; // one read each, in order
    std::vector<std::string> got;
    std::vector<std::int64_t> clockAfter;
};

// The shared cases of the read contract, on the virtual clock: exact.
TEST_F(FakeLine, ReadContract) {
    for (const contract::ReadCase& c : contract::ReadCases()) {
        SCOPED_TRACE(c.name);
        // Each contract case restarts the fixture, so the arrival times and endsAtMs are measured
        // from a clock at 0 when the first read begins.
        SetUp();
        // This replaces the fixture's 1000 ms constant with the case's own time-out.
        setReadConstant(h, c.constantMs);
        for (const contract::Arrival& a : c.arrivals) {
            fake::deliverAt(a.atMs, a.bytes);
        }
        for (const contract::Read& r : c.reads) {
            EXPECT_EQ(readBytes(h, r.count), r.got);
            // Reads run one after another on one clock. A later read's end time therefore includes
            // the time the earlier reads waited.
            EXPECT_EQ(fake::now(), r.endsAtMs);
        }
    }
}

// What the virtual clock can show and a pty cannot: a byte to the
// millisecond, and scripted arrivals in their order.
TEST_F(FakeLine, ReadsWaitUpToTheirConstantAndAdvanceTheClock) {
    // Example: in "2 and then 1 past the time-out", the 3-byte read gets "ab" at 10 and waits out
    // the constant until 1000. "c" lands at 1500, so the next 1-byte read ends at 1500.
    const ReadCase cases[] = {
        {"ends with the last byte asked for",
         [] { fake::deliverAt(30, "abc"); },
         1000,
         {2},
         {"ab"},
         {30}},
        {"2 and then 1 past the time-out",
         [] {
             fake::deliverAt(10, "ab");
             fake::deliverAt(1500, "c");
         },
         1000,
         {3, 1},
         {"ab", "c"},
         {1000, 1500}},
        {"a byte at exactly the deadline counts",
         [] { fake::deliverAt(50, "x"); },
         50,
         {1},
         {"x"},
         {50}},
        {"a byte 1 ms late does not",
         [] { fake::deliverAt(51, "x"); },
         50,
         {1, 1},
         {"", "x"},
         {50, 51}},
        {"dribble arrives byte by byte",
         [] { fake::dribble("abc", 5, 10); },
         1000,
         {1, 1, 1},
         {"a", "b", "c"},
         {5, 15, 25}},
        {"interleaved deliveries in time order",
         [] {
             fake::deliverAt(20, "2");
             fake::deliverAt(10, "1");
             fake::deliverAt(20, "3");
         },
         1000,
         {3},
         {"123"},
         {20}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        setReadConstant(h, c.constantMs);
        // The script runs after the reset and the time-out change, so the arrivals it schedules
        // count from 0.
        c.script();
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            EXPECT_EQ(readBytes(h, c.counts[i]), c.got[i]) << "read " << i;
            EXPECT_EQ(fake::now(), c.clockAfter[i]) << "read " << i;
        }
    }
}

TEST_F(FakeLine, AReadIsLoggedWithItsStartAndTheBytesItGot) {
    setReadConstant(h, 1000);
    // The read begins at 3. The bytes are delivered 4 ms later, at 7, and the 5-byte read gets
    // only 3 of them, so it waits out its 1000 ms constant and ends at 1003.
    comm::Sleep(3);
    fake::deliver("\x02OK", 4);
    EXPECT_EQ(readBytes(h, 5), "\x02OK");
    const fake::Call& c = fake::calls().back();
    EXPECT_EQ(c.name, "ReadFile");
    EXPECT_EQ(c.args, (std::vector<std::int64_t>{h, 5, 3}));
    EXPECT_EQ(c.text, "\x02OK");
    // The log keeps when the read began (3), not when it ended (1003).
    EXPECT_EQ(c.at, 3);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(fake::now(), 1003);
}

TEST_F(FakeLine, TimeoutsOutsideTheDriversAreRefusedAndTheOldOnesStay) {
    // A constant of 70 differs from every refused case, so any of them taking effect would show.
    setReadConstant(h, 70);
    for (const contract::RefusedTimeouts& c : contract::RefusedTimeoutCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(comm::SetCommTimeouts(h, &c.timeouts));
        const comm::CommTimeouts now = fake::port("COM1")->timeouts;
        EXPECT_EQ(now.ReadTotalTimeoutConstant, 70u);
        EXPECT_EQ(now.ReadIntervalTimeout, 0u);
        EXPECT_EQ(now.WriteTotalTimeoutConstant, 1000u);
    }
    // Refused calls take no virtual time. This read waits exactly the 70 ms kept from before,
    // ending at 70.
    EXPECT_EQ(readBytes(h, 1), "");
    EXPECT_EQ(fake::now(), 70);
}

// A port opened without time-outs has none the driver relies on: its
// reads and writes fail at once and move nothing.
TEST_F(FakeLine, ReadsAndWritesWaitForTimeoutsToBeSet) {
    fake::addPort("COM2");
    const comm::Handle fresh = openPort("COM2");
    fake::deliver("ab");
    char buf[3];
    std::uint32_t n = 9;
    EXPECT_FALSE(comm::ReadFile(fresh, buf, 2, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(comm::WriteFile(fresh, "x", 1, &n));
    EXPECT_EQ(fake::pendingInput(), 2u);
    EXPECT_EQ(fake::written(), "");
    // Failing at once means the virtual clock never moves.
    EXPECT_EQ(fake::now(), 0);
}

// Four empty reads of 1000 ms plus a 60000 ms sleep make 64000 virtual ms. The half-second bound
// shows that none of it is real waiting.
TEST_F(FakeLine, TimeoutsCostNoRealTime) {
    setReadConstant(h, 1000);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(readBytes(h, 1), "");
    }
    comm::Sleep(60000);
    EXPECT_EQ(fake::now(), 64000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// ---- Failure injection ----------------------------------------------------

TEST_F(FakeLine, TheNthCallFailsCountingFailedCallsToo) {
    setReadConstant(h, 10);
    // Call numbers count every ReadFile since the reset, including those that fail on a bad
    // handle. Call 1 fails on its handle, 2 and 4 are injected, and 3 and 5 read "a" and "b".
    fake::failCall("ReadFile", 2);
    fake::failCall("ReadFile", 4);
    fake::deliver("abcd");
    char buf[1];
    std::uint32_t n = 0;
    EXPECT_FALSE(comm::ReadFile(comm::kInvalidHandle, buf, 1, &n)) << "call 1, a bad handle";
    n = 9;
    EXPECT_FALSE(comm::ReadFile(h, buf, 1, &n)) << "call 2, injected";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fake::pendingInput(), 4u) << "an injected read takes nothing";
    EXPECT_EQ(fake::now(), 0) << "nor waits";
    EXPECT_EQ(readBytes(h, 1), "a");
    EXPECT_FALSE(comm::ReadFile(h, buf, 1, &n)) << "call 4";
    EXPECT_EQ(readBytes(h, 1), "b");
    // All five calls are counted, whether they failed or succeeded.
    EXPECT_EQ(fake::count("ReadFile"), 5);
}

TEST_F(FakeLine, EveryFunctionButSleepCanBeMadeToFail) {
    fake::addPort("COM2");
    // CreateFileA calls are counted from the reset, and the fixture's open of COM1 was call 1.
    fake::failCall("CreateFileA", 2); // the fixture's open was the first
    EXPECT_EQ(openPort("COM2"), comm::kInvalidHandle);
    // A failed open does not hold the port, which is why the next attempt succeeds.
    EXPECT_FALSE(fake::port("COM2")->open);
    EXPECT_NE(openPort("COM2"), comm::kInvalidHandle);

    fake::failCall("SetCommState", 1);
    comm::Dcb dcb = contract::DriverDcb();
    dcb.BaudRate = 1200;
    EXPECT_FALSE(comm::SetCommState(h, &dcb));
    EXPECT_EQ(fake::port("COM1")->dcb.BaudRate, 9600u) << "a refused state is not stored";
    // The injected failure also skips raising RTS, since the state was never applied.
    EXPECT_FALSE(fake::port("COM1")->rts);
    EXPECT_TRUE(comm::SetCommState(h, &dcb)) << "only the first call was made to fail";

    fake::failCall("CloseHandle", 1);
    EXPECT_FALSE(comm::CloseHandle(h));
    // The close fails, the port stays open, and h still names it.
    EXPECT_TRUE(fake::port("COM1")->open) << "a failed close keeps the port held";

    // failCall refuses Sleep, names it does not know, and call number 0, because calls are counted
    // from 1.
    EXPECT_THROW(fake::failCall("Sleep", 1), std::invalid_argument);
    EXPECT_THROW(fake::failCall("Readfile", 1), std::invalid_argument) << "a misspelt name";
    EXPECT_THROW(fake::failCall("ReadFile", 0), std::invalid_argument);
}

TEST_F(FakeLine, AFailedWriteWritesNothingAndWakesNoResponder) {
    int answered = 0;
    fake::onWrite([&](std::string_view) { ++answered; });
    fake::failCall("WriteFile", 1);
    std::uint32_t n = 77;
    // The injected failure leaves the count at 77, logs nothing in written() or writes(), and does
    // not call the responder. The call log still records the attempt with ok false.
    EXPECT_FALSE(comm::WriteFile(h, "abc", 3, &n));
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(fake::written(), "");
    EXPECT_TRUE(fake::writes().empty());
    EXPECT_EQ(answered, 0);
    EXPECT_FALSE(fake::calls().back().ok);
    EXPECT_TRUE(write("de"));
    EXPECT_EQ(answered, 1);
}

TEST_F(FakeLine, ShortWritesCutTheNthCall) {
    // By the checks below, the second WriteFile is cut to 1 of its 3 bytes but still answers true
    // with a count of 1.
    fake::shortWrite(2, 1);
    std::vector<std::string> seen;
    fake::onWrite([&](std::string_view w) { seen.emplace_back(w); });
    std::uint32_t n = 0;
    ASSERT_TRUE(comm::WriteFile(h, "abc", 3, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(comm::WriteFile(h, "def", 3, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(fake::written(), "abcd");
    EXPECT_EQ(fake::writes(), (std::vector<std::string>{"abc", "d"}));
    // The responder sees only what the port took, and the same pieces appear in writes().
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "d"}));
}

// ---- Responder and output drain -------------------------------------------

TEST_F(FakeLine, TheResponderAnswersRelativeToTheWrite) {
    setReadConstant(h, 1000);
    // The responder runs at the moment of the write, and deliver's delay counts from the current
    // time. The reply lands at 100 + 20 = 120, which is where the read ends.
    fake::onWrite([](std::string_view w) {
        if (w == "\x04"
                 "01M1\x05") {
            fake::deliver("\x06", 20);
        }
    });
    comm::Sleep(100);
    EXPECT_TRUE(write("\x04"
                      "01M1\x05"));
    // Nothing has arrived yet right after the write: the reply is scheduled for 20 ms later.
    EXPECT_EQ(fake::pendingInput(), 0u);
    EXPECT_EQ(readBytes(h, 1), "\x06");
    EXPECT_EQ(fake::now(), 120);

    fake::onWrite([](std::string_view) {
        // The responder clears itself from inside its own call, so the write of "y" delivers
        // nothing more. The 10-byte read gets "once" and then times out.
        fake::onWrite(nullptr);
        fake::deliver("once");
    });
    EXPECT_TRUE(write("x"));
    EXPECT_TRUE(write("y"));
    EXPECT_EQ(readBytes(h, 10), "once") << "a responder may remove itself";
}

TEST_F(FakeLine, TheOutputQueueDrainsAtItsRateBehindEarlierBytes) {
    EXPECT_TRUE(write("abc"));
    // Without a drain rate, written bytes leave at once and the queue reads 0.
    EXPECT_EQ(outQueue(h), 0u) << "by default the queue empties at once";

    // A rate of 1.0 drains one byte per ms; at 0.1 below, 25 bytes take 2.5 ms. Five bytes are
    // queued at 0, so t ms later 5 − t remain until the queue empties at 5.
    fake::setOutputDrain(1.0);
    EXPECT_TRUE(write("abc"));
    EXPECT_TRUE(write("de")); // queued behind "abc": leaves at 4 and 5
    std::vector<std::uint32_t> queued;
    for (int t = 0; t <= 6; ++t) {
        queued.push_back(outQueue(h));
        comm::Sleep(1);
    }
    EXPECT_EQ(queued, (std::vector<std::uint32_t>{5, 4, 3, 2, 1, 0, 0}));

    fake::setOutputDrain(0.1);
    EXPECT_TRUE(write(std::string(25, 'x'))); // 2.5 ms
    comm::Sleep(2);
    // At 0.1 ms a byte, 20 of the 25 bytes have left after 2 ms, leaving 5. By 3 ms all are gone.
    EXPECT_EQ(outQueue(h), 5u);
    comm::Sleep(1);
    EXPECT_EQ(outQueue(h), 0u);
    EXPECT_THROW(fake::setOutputDrain(-1.0), std::invalid_argument);
}

TEST_F(FakeLine, AStalledPortTakesItsRoomThenWritesWaitOutTheirTimeout) {
    const comm::CommTimeouts t{0, 0, 1000, 2, 1000};
    ASSERT_TRUE(comm::SetCommTimeouts(h, &t));
    int answered = 0;
    fake::onWrite([&](std::string_view) { ++answered; });
    // The stalled port has room for 4 bytes, and nothing drains while it is stalled.
    fake::stallOutput(4);

    std::uint32_t n = 99;
    ASSERT_TRUE(comm::WriteFile(h, "abc", 3, &n)); // fits the room: no wait
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(fake::now(), 0);
    ASSERT_TRUE(comm::WriteFile(h, "defghi", 6, &n)); // one byte fits
    EXPECT_EQ(n, 1u);
    // A write that doesn't fit waits the multiplier times the bytes asked for (6 × 2 = 12), not
    // the bytes left over, plus the 1000 ms constant. It still answers true with the 1 byte that
    // fit.
    EXPECT_EQ(fake::now(), 6 * 2 + 1000);
    ASSERT_TRUE(comm::WriteFile(h, "j", 1, &n));
    EXPECT_EQ(n, 0u);
    // With no room left, the 1-byte write takes nothing and waits 2 + 1000 more, ending at 2014.
    EXPECT_EQ(fake::now(), 1012 + 2 + 1000);
    EXPECT_EQ(outQueue(h), 4u) << "what the port took stays queued";
    comm::Sleep(100000);
    EXPECT_EQ(outQueue(h), 4u);
    EXPECT_EQ(answered, 0) << "nothing reached the line";
    // written() shows what the port took, but the responder heard nothing because no byte left the
    // queue.
    EXPECT_EQ(fake::written(), "abcd");

    fake::setOutputDrain(1.0);
    // Once output resumes at 1 ms a byte, the four bytes held in the queue drain in 4 ms.
    fake::resumeOutput();
    EXPECT_EQ(outQueue(h), 4u);
    comm::Sleep(4);
    EXPECT_EQ(outQueue(h), 0u);
    EXPECT_TRUE(write("k"));
    EXPECT_EQ(answered, 1);
}

// The shared cases of the write contract, on the virtual clock: exact.
TEST_F(FakeLine, StalledWriteContract) {
    for (const contract::StalledWriteCase& c : contract::StalledWriteCases()) {
        SCOPED_TRACE(c.endsAtMs);
        SetUp();
        const comm::CommTimeouts t{0, 0, 1000, c.multiplier, c.constant};
        ASSERT_TRUE(comm::SetCommTimeouts(h, &t));
        // Without a count, the stall leaves no room at all. Each case then ends at multiplier ×
        // count + constant: 0 × 6 + 200, 50 × 6 + 100, and 30 × 10 + 0.
        fake::stallOutput();
        std::uint32_t n = 99;
        EXPECT_TRUE(comm::WriteFile(h, std::string(c.count, 'x').data(), c.count, &n));
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(fake::now(), c.endsAtMs);
        std::uint32_t none = 99;
        // A zero-byte write succeeds at once even on a stalled port, without adding time.
        EXPECT_TRUE(comm::WriteFile(h, "", 0, &none)) << "an empty write needs no room";
        EXPECT_EQ(none, 0u);
        EXPECT_EQ(fake::now(), c.endsAtMs);
    }
}

TEST_F(FakeLine, TheTickCountFollowsTheClockAndWraps) {
    EXPECT_EQ(comm::GetTickCount(), 0u);
    comm::Sleep(250);
    EXPECT_EQ(comm::GetTickCount(), 250u);
    // The tick count is the base plus the virtual time, modulo 2^32. At 250 ms this gives
    // 0xFFFFFF00 + 250 = 0xFFFFFFFA, and 10 ms later it wraps to 4.
    fake::setTickBase(0xFFFFFF00u);
    const std::uint32_t before = comm::GetTickCount();
    EXPECT_EQ(before, 0xFFFFFFFAu);
    comm::Sleep(10);
    EXPECT_EQ(comm::GetTickCount(), 4u);
    EXPECT_EQ(comm::GetTickCount() - before, 10u) << "the unsigned difference";
    const std::size_t logged = fake::calls().size();
    comm::GetTickCount();
    EXPECT_EQ(fake::calls().size(), logged) << "reading the clock is not a call on the line";
}

TEST_F(FakeLine, ClearCommErrorCountsOnlyInputThatHasArrived) {
    fake::deliver("ab");
    fake::deliverAt(10, "cde");
    comm::ComStat stat{};
    // A null error pointer is accepted as long as a ComStat is given.
    ASSERT_TRUE(comm::ClearCommError(h, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 2u);
    // "cde" is scheduled for 10, so it counts in cbInQue only once the clock has reached 10.
    comm::Sleep(10);
    ASSERT_TRUE(comm::ClearCommError(h, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(fake::pendingInput(), 5u);
}

// A transmission the way the driver makes it: raise RTS, write, poll the
// output queue with 1 ms sleeps until it is empty, drop RTS.
TEST_F(FakeLine, RtsDropsOnlyAfterTheQueueDrained) {
    fake::setOutputDrain(1.0);
    ASSERT_TRUE(comm::EscapeCommFunction(h, comm::kSetRts));
    EXPECT_TRUE(write("\x04"
                      "01M1\x05")); // 6 bytes, 6 ms
    std::uint32_t queued = 0;
    // The queue is sampled before each sleep. It reads 6 at 0 and 0 at 6, and the sleep after that
    // sample puts the drop of RTS at 7, after 7 sleeps.
    do {
        queued = outQueue(h);
        comm::Sleep(1);
    } while (queued != 0);
    ASSERT_TRUE(comm::EscapeCommFunction(h, comm::kClrRts));

    const auto edges = fake::rtsEdges();
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].at, 0);
    EXPECT_EQ(edges[1].at, 7);
    EXPECT_FALSE(edges[1].raised);
    EXPECT_EQ(fake::count("Sleep"), 7);
}

TEST_F(FakeLine, ResetGivesAFreshLine) {
    setReadConstant(h, 10);
    fake::deliverAt(500, "late");
    fake::failCall("WriteFile", 1);
    fake::onWrite([](std::string_view) { fake::deliver("echo"); });
    fake::setOutputDrain(5.0);
    comm::Sleep(3);

    // The reset drops the scheduled "late" bytes, the injected failure, the responder, the drain
    // rate, the clock, the call log and every port.
    fake::reset();
    EXPECT_EQ(fake::now(), 0);
    EXPECT_TRUE(fake::calls().empty());
    EXPECT_EQ(fake::count("Sleep"), 0);
    EXPECT_EQ(fake::port("COM1"), nullptr);
    fake::addPort("COM1");
    h = openPort("COM1");
    ASSERT_NE(h, comm::kInvalidHandle);
    // Handle numbering starts over at 0x100 after a reset.
    EXPECT_EQ(h, 0x100u);
    // A port reopened after a reset starts with no time-outs, so they must be set again before the
    // fake allows reads and writes.
    EXPECT_EQ(fake::port("COM1")->timeouts.ReadTotalTimeoutConstant, 0u);
    setReadConstant(h, 10);
    EXPECT_TRUE(write("abc")) << "the injected failure is gone";
    EXPECT_EQ(outQueue(h), 0u);
    comm::Sleep(1000);
    // 1000 ms later, neither the scheduled "late" bytes nor an echo of "abc" has arrived.
    EXPECT_EQ(fake::pendingInput(), 0u) << "neither the script nor the responder survive";
}

} // namespace
