// Port access and link framing against the fake line.
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "serial/link.h"
#include "serial/port.h"

namespace draxo::test {
namespace {

using fake::Call;

// The line every fixture open uses: 9600 baud, 8 data bits, stop and parity codes 0, which the
// character-time table below prices at 2 ms a character.
const LineParams k9600{9600, 8, 0, 0};

// Fixture for tests that go through the driver's port calls against the fake line; each helper
// reads or sets the fake port's state directly, so the test can check what the driver left behind.
class SerialTest : public DriverTest {
  protected:
    // Registers the port with the fake before configuring it, so ConfigurePort finds a device.
    // EXPECT_EQ rather than ASSERT lets a failed open go on with whatever handle came back.
    comm::Handle open(const char* name = "COM1", std::uint16_t flags = kDefaultLineFlags) {
        fake::addPort(name);
        comm::Handle h = 0;
        EXPECT_EQ(ConfigurePort(name, k9600, flags, &h), 0);
        return h;
    }
    // Reads the fake port's stored time-outs directly, so the check adds no call to the fake's
    // call log.
    std::uint32_t readConstant(comm::Handle h) const {
        return fake::portByHandle(h)->timeouts.ReadTotalTimeoutConstant;
    }
    // Gives the port a read constant of its own, the rest as the open set it.
    void setReadConstant(comm::Handle h, std::uint32_t ms) const {
        comm::CommTimeouts t = fake::portByHandle(h)->timeouts;
        t.ReadTotalTimeoutConstant = ms;
        ASSERT_TRUE(comm::SetCommTimeouts(h, &t));
    }
};

// A device state with flow control and other fields preset shows which fields ConfigurePort
// overwrites and which it leaves as GetCommState returned them.
TEST_F(SerialTest, ConfigurePortAppliesTheLineAndTheTimeouts) {
    fake::addPort("COM2");
    comm::Dcb initial{};
    initial.DCBlength = 28;
    initial.BaudRate = 1200;
    initial.XonChar = 0x21;
    initial.XoffChar = 0x23;
    initial.XonLim = 100;
    initial.XoffLim = 50;
    initial.EofChar = 0x1A;
    initial.EvtChar = 0x0D;
    initial.fTXContinueOnXoff = 1;
    initial.fOutxCtsFlow = 1;
    initial.fOutX = 1;
    // Without this, the fake's own initial state would hide whether the driver keeps or clears
    // these fields.
    fake::setInitialDcb("COM2", initial);
    comm::Handle h = 0;
    // Every field carries junk in its high byte; the checks below show that only the low byte
    // counts: 7 data bits, stop code 2, parity 4.
    ASSERT_EQ(ConfigurePort("COM2", LineParams{19200, 0x0107, 0x0102, 0x0204}, 0x0303, &h), 0);

    const fake::PortState* p = fake::portByHandle(h);
    ASSERT_NE(p, nullptr);
    const comm::Dcb& d = p->dcb;
    EXPECT_EQ(d.BaudRate, 19200u);
    EXPECT_EQ(d.ByteSize, 7); // low bytes only
    EXPECT_EQ(d.StopBits, 2);
    EXPECT_EQ(d.Parity, 4);
    EXPECT_EQ(d.fBinary, 1);
    EXPECT_EQ(d.fParity, 1);
    // Both flow-control flags were set in the initial state and must come back cleared.
    EXPECT_EQ(d.fOutxCtsFlow, 0);
    EXPECT_EQ(d.fOutX, 0);
    EXPECT_EQ(d.fDtrControl, comm::kDtrControlEnable);
    EXPECT_EQ(d.fRtsControl, comm::kRtsControlEnable);
    EXPECT_EQ(static_cast<unsigned char>(d.ErrorChar), 0xFC);
    // What the device had and the driver does not set stays.
    EXPECT_EQ(d.XonChar, 0x21);
    EXPECT_EQ(d.XoffChar, 0x23);
    EXPECT_EQ(d.XonLim, 100);
    EXPECT_EQ(d.XoffLim, 50);
    EXPECT_EQ(d.EofChar, 0x1A);
    EXPECT_EQ(d.EvtChar, 0x0D);
    EXPECT_EQ(d.fTXContinueOnXoff, 1);
    EXPECT_EQ(p->timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(p->timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(p->timeouts.ReadTotalTimeoutConstant, 1000u);
    // A character of 11 bits at 19200 baud, rounded up; a second beyond.
    EXPECT_EQ(p->timeouts.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(p->timeouts.WriteTotalTimeoutConstant, 1000u);
    EXPECT_TRUE(p->dtr);
    EXPECT_TRUE(p->rts);

    // The order matters: the state is read before the time-outs are written, and the queues are
    // set up last, after the line state.
    EXPECT_EQ(fake::callNames(),
              (std::vector<std::string>{"CreateFileA", "GetCommState", "SetCommTimeouts",
                                        "SetCommState", "SetupComm"}));
    const Call& create = fake::calls()[0];
    EXPECT_EQ(create.text, "COM2");
    // Checked as raw arguments; the test pins the exact values without naming them.
    EXPECT_EQ(create.args, (std::vector<std::int64_t>{0xC0000000, 0, 3, 0x80}));
    // SetupComm gets the new handle and the size 1200 for both of its queue arguments.
    EXPECT_EQ(fake::calls()[4].args, (std::vector<std::int64_t>{h, 1200, 1200}));
}

// From the case comments: one start bit, the data bits, one bit if parity is nonzero, and stop
// code 0 as one bit, 1 as one and a half, 2 as two. The result is milliseconds rounded up.
TEST(CharTime, StartDataParityAndStopBitsRoundedUp) {
    struct Case {
        LineParams line;
        std::uint32_t ms;
    };
    // Worked: 1200 baud, 7 data bits, parity on, stop code 1 gives 10.5 bits; 10500 / 1200 = 8.75
    // ms, which rounds up to 9.
    const Case cases[] = {
        {{9600, 8, 0, 0}, 2},                // 10 bits: 1.04 ms
        {{19200, 8, 0, 0}, 1},               // 0.52 ms
        {{1200, 8, 2, 2}, 10},               // 12 bits: exactly 10 ms
        {{1200, 7, 1, 1}, 9},                // 10.5 bits: 8.75 ms
        {{300, 7, 0, 2}, 34},                // 10 bits: 33.3 ms
        {{110, 8, 2, 0}, 100},               // 11 bits: exactly 100 ms
        {{65535, 8, 0, 0}, 1},               // 0.15 ms
        {{9600, 0x0108, 0x0100, 0x0100}, 2}, // high bytes are not looked at
        {{0, 8, 0, 0}, 0},                   // refused by the port anyway
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CharTimeMs(c.line), c.ms) << c.line.baud << " " << c.line.dataBits << " "
                                            << c.line.stopBits << " " << c.line.parity;
    }
}

// Each configuration step fails in turn; each has its own result code, and every failure after
// CreateFileA closes the handle it opened.
TEST_F(SerialTest, ConfigurePortFailuresCloseTheHandle) {
    struct Case {
        const char* failing;
        std::int32_t result;
        std::vector<std::string> calls;
    };
    // The SetupComm failure is the exception: the result is still 0 and the port stays open, so no
    // CloseHandle follows.
    const Case cases[] = {
        {"CreateFileA", 1, {"CreateFileA"}},
        {"GetCommState", 4, {"CreateFileA", "GetCommState", "CloseHandle"}},
        {"SetCommTimeouts", 1, {"CreateFileA", "GetCommState", "SetCommTimeouts", "CloseHandle"}},
        {"SetCommState",
         5,
         {"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState", "CloseHandle"}},
        {"SetupComm",
         0,
         {"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState", "SetupComm"}},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::addPort("COM1");
        // The 1 picks the first call of that name since the reset just above.
        fake::failCall(c.failing, 1);
        comm::Handle h = 0;
        EXPECT_EQ(ConfigurePort("COM1", k9600, kDefaultLineFlags, &h), c.result) << c.failing;
        EXPECT_EQ(fake::callNames(), c.calls) << c.failing;
        // The fake's open flag tells whether the driver left a handle behind.
        EXPECT_EQ(fake::port("COM1")->open, c.result == 0) << c.failing;
    }
}

// A second open of a port already held fails with 1 and must not disturb the first handle.
TEST_F(SerialTest, ConfigurePortOnHeldAndNullDevices) {
    const comm::Handle first = open("COM1");
    comm::Handle h = 0;
    EXPECT_EQ(ConfigurePort("COM1", k9600, kDefaultLineFlags, &h), 1); // held exclusively
    // On failure the out-handle is set to the invalid value, not left as it was.
    EXPECT_EQ(h, comm::kInvalidHandle);
    EXPECT_TRUE(fake::portByHandle(first)->open);

    fake::reset();
    // No port is registered after the reset, yet the null device succeeds with a single
    // CreateFileA and skips every line setting.
    EXPECT_EQ(ConfigurePort("NUL", k9600, kDefaultLineFlags, &h), 0);
    EXPECT_EQ(fake::callNames(), (std::vector<std::string>{"CreateFileA"}));
}

// The flags map to DTR and RTS modes through ordered rules. 0x8001 gets DTR enable while 0x8000
// alone gets handshake, and 0x3200 gets RTS enable where 0x3000 gets handshake, so the enabling
// bits are tested first.
TEST(LineFlags, FirstMatchingRowWins) {
    struct Case {
        std::uint16_t flags;
        std::uint8_t dtr;
        std::uint8_t rts;
    };
    // The last row sets only bits that none of the rules looks at, so both lines stay disabled.
    const Case cases[] = {
        {0x0303, comm::kDtrControlEnable, comm::kRtsControlEnable},
        {0x0101, comm::kDtrControlEnable, comm::kRtsControlDisable},
        {0x0100, comm::kDtrControlEnable, comm::kRtsControlDisable},
        {0x8001, comm::kDtrControlEnable, comm::kRtsControlDisable},
        {0x8000, comm::kDtrControlHandshake, comm::kRtsControlDisable},
        {0xA000, comm::kDtrControlHandshake, comm::kRtsControlToggle},
        {0x3000, comm::kDtrControlDisable, comm::kRtsControlHandshake},
        {0x2000, comm::kDtrControlDisable, comm::kRtsControlToggle},
        {0x3200, comm::kDtrControlDisable, comm::kRtsControlEnable},
        {0x0002, comm::kDtrControlDisable, comm::kRtsControlEnable},
        {0x0000, comm::kDtrControlDisable, comm::kRtsControlDisable},
        {0x4C7C, comm::kDtrControlDisable, comm::kRtsControlDisable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DtrControlFor(c.flags), c.dtr) << std::hex << c.flags;
        EXPECT_EQ(RtsControlFor(c.flags), c.rts) << std::hex << c.flags;
    }
}

// The argument is in tens of milliseconds (30 sets 300 ms). The answer is the previous constant
// divided by 10, and a value equal to the current one writes nothing.
TEST_F(SerialTest, SetReadTimeoutAnswersThePreviousValueAndWritesOnlyChanges) {
    struct Step {
        std::int32_t t;
        std::int32_t answer;
        std::uint32_t constantAfter;
        bool writes;
    };
    // From the 1000 ms that an open sets.
    const Step steps[] = {
        {100, 100, 1000, false}, {30, 100, 300, true},      {5, 30, 50, true},
        {0, 0, 50, false},       {-1, 0, 50, false},        {-100, 0, 50, false},
        {6001, 0, 50, false},    {429496729, 0, 50, false}, {6000, 5, 60000, true},
    };
    // Each step starts from the constant the step before left, so the order of the table matters.
    const comm::Handle h = open();
    for (const Step& s : steps) {
        // Counting SetCommTimeouts before and after shows whether this one step wrote the
        // time-outs.
        const int before = fake::count("SetCommTimeouts");
        EXPECT_EQ(SetReadTimeout(h, s.t), s.answer) << s.t;
        EXPECT_EQ(readConstant(h), s.constantAfter) << s.t;
        EXPECT_EQ(fake::count("SetCommTimeouts") - before, s.writes ? 1 : 0) << s.t;
    }
}

// Worked: a constant of 995 ms answers 99, since the division by 10 drops the remainder; the same
// call then sets 200 ms.
TEST_F(SerialTest, SetReadTimeoutRoundsDownAndFailsAsZero) {
    const comm::Handle h = open();
    setReadConstant(h, 995);
    EXPECT_EQ(SetReadTimeout(h, 20), 99);

    // Adding 1 to the count so far makes the very next GetCommTimeouts fail.
    fake::failCall("GetCommTimeouts", fake::count("GetCommTimeouts") + 1);
    EXPECT_EQ(SetReadTimeout(h, 30), 0);
    // A failed read or write of the time-outs answers 0 and leaves the 200 ms from above
    // untouched.
    EXPECT_EQ(readConstant(h), 200u);
    fake::failCall("SetCommTimeouts", fake::count("SetCommTimeouts") + 1);
    EXPECT_EQ(SetReadTimeout(h, 30), 0);
    EXPECT_EQ(readConstant(h), 200u);
}

// With nothing pending, the status check alone is enough: no read is made and the virtual clock
// does not move.
TEST_F(SerialTest, FlushInputOnAnIdleLineCostsOneStatusCall) {
    const comm::Handle h = open();
    const std::size_t before = fake::calls().size();
    EXPECT_EQ(FlushInput(h), 0);
    ASSERT_EQ(fake::calls().size(), before + 1);
    EXPECT_EQ(fake::calls().back().name, "ClearCommError");
    // Virtual time is still 0, so FlushInput slept and waited for nothing.
    EXPECT_EQ(fake::now(), 0);
}

// The drain reads with a short constant of its own and then puts back the caller's, here the 300
// ms set first.
TEST_F(SerialTest, FlushInputDrainsInFullReadsAndGivesTheTimeoutBack) {
    const comm::Handle h = open();
    // 30 tens of milliseconds sets a 300 ms constant, so the restore below can be told apart from
    // the open's 1000.
    SetReadTimeout(h, 30);
    fake::deliver(std::string(600, 'x'));
    const std::size_t before = fake::calls().size();
    EXPECT_EQ(FlushInput(h), 0);
    std::vector<std::int64_t> reads;
    for (std::size_t i = before; i < fake::calls().size(); ++i) {
        const Call& c = fake::calls()[i];
        if (c.name == "ReadFile") {
            // Every drain read asks for a full 512 bytes; the third argument records how many
            // came.
            EXPECT_EQ(c.args[1], 512);
            reads.push_back(c.args[2]);
        }
    }
    // Worked: 600 pending bytes come as 512, then 88; the short read ends the drain.
    EXPECT_EQ(reads, (std::vector<std::int64_t>{512, 88}));
    EXPECT_EQ(readConstant(h), 300u);
    EXPECT_EQ(fake::pendingInput(), 0u);
    EXPECT_EQ(fake::now(), 50); // the last, short read waited out its 50 ms
}

// A caller constant under 10 ms is not restored after the drain; the port keeps the 50 ms the
// drain used.
TEST_F(SerialTest, FlushInputBelowTenMillisecondsKeepsFifty) {
    const comm::Handle h = open();
    setReadConstant(h, 8);
    fake::deliver("abc");
    EXPECT_EQ(FlushInput(h), 0);
    EXPECT_EQ(readConstant(h), 50u);
}

// A failed ClearCommError does not skip the drain. The result then comes from the drain's last
// read, not from the status call.
TEST_F(SerialTest, FlushInputDrainsAlsoAfterAFailedStatusCallAndReportsIt) {
    const comm::Handle h = open();
    fake::deliver("abc");
    fake::failCall("ClearCommError", fake::count("ClearCommError") + 1);
    EXPECT_EQ(FlushInput(h), 0); // the drain's own read succeeded last
    EXPECT_EQ(fake::pendingInput(), 0u);

    fake::failCall("ClearCommError", fake::count("ClearCommError") + 1);
    fake::failCall("ReadFile", fake::count("ReadFile") + 1);
    // When the status call fails and the drain's read also fails, FlushInput reports 1.
    EXPECT_EQ(FlushInput(h), 1);
}

// 200 full reads' worth keeps the line busy; the drain stops at kFlushReadLimit reads, still
// answers 0, and restores the 1000 ms constant.
TEST_F(SerialTest, FlushInputGivesUpOnALineThatNeverStopsTalking) {
    const comm::Handle h = open();
    fake::deliver(std::string(512 * 200, 'x'));
    EXPECT_EQ(FlushInput(h), 0);
    EXPECT_EQ(fake::count("ReadFile"), kFlushReadLimit);
    EXPECT_EQ(readConstant(h), 1000u);
}

// Results: 0 for a full write, 2 for a short one, 7 for a failed one.
TEST_F(SerialTest, WriteBytesReportsShortAndFailedWrites) {
    const comm::Handle h = open();
    std::uint32_t written = 99;
    EXPECT_EQ(WriteBytes(h, "abcdef", 6, &written), 0);
    EXPECT_EQ(written, 6u);
    // Only the next WriteFile takes 4 of the 6 bytes.
    fake::shortWrite(fake::count("WriteFile") + 1, 4);
    EXPECT_EQ(WriteBytes(h, "abcdef", 6, &written), 2);
    EXPECT_EQ(written, 4u);
    written = 99;
    fake::failCall("WriteFile", fake::count("WriteFile") + 1);
    // A failed write leaves the caller's count as it was, hence the 99 set just before.
    EXPECT_EQ(WriteBytes(h, "abcdef", 6, &written), 7);
    EXPECT_EQ(written, 99u);
    // A null count pointer is accepted.
    EXPECT_EQ(WriteBytes(h, "ab", 2, nullptr), 0);
}

// ReadBytes keeps asking for what is still missing until all has come or a read times out.
TEST_F(SerialTest, ReadBytesCollectsSplitArrivalsAndTimesOut) {
    const comm::Handle h = open();
    char buf[4] = {};
    std::uint32_t got = 99;
    // With nothing pending, the single read waits out the whole 1000 ms constant and reports 7.
    EXPECT_EQ(ReadBytes(h, buf, 1, &got), 7);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(fake::now(), 1000);

    // "ab" is due at 10 ms and "c" at 1500 ms, later than the 1000 ms constant, so the bytes
    // arrive across more than one read.
    fake::deliver("ab", 10);
    fake::deliver("c", 1500);
    EXPECT_EQ(ReadBytes(h, buf, 3, &got), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    std::vector<std::int64_t> asked;
    for (const Call& c : fake::calls()) {
        if (c.name == "ReadFile") {
            asked.push_back(c.args[1]);
        }
    }
    // The reads ask for 1 (the empty read above), then all 3, then the 1 still missing after "ab".
    EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 3, 1}));

    fake::deliver("x");
    // Adding 2 targets the second read, after "x" has come in the first.
    fake::failCall("ReadFile", fake::count("ReadFile") + 2);
    EXPECT_EQ(ReadBytes(h, buf, 2, &got), 7);
    EXPECT_EQ(got, 1u); // what had arrived before the failure
}

// Send raises RTS, writes, waits until the output queue is empty and drops RTS only then.
TEST_F(SerialTest, SendRaisesRtsWritesWaitsForTheQueueAndDropsRts) {
    const comm::Handle h = open();
    // The drain rate is set here so that the six bytes need measurable time to leave the queue.
    fake::setOutputDrain(1.0);
    const std::int64_t start = fake::now();
    EXPECT_EQ(Send("\x04"
                   "01M1\x05",
                   6, h),
              0);
    EXPECT_EQ(fake::written(), "\x04"
                               "01M1\x05");
    const std::vector<fake::RtsEdge> edges = fake::rtsEdges();
    ASSERT_FALSE(edges.empty());
    EXPECT_FALSE(edges.back().raised);
    // RTS must not drop while bytes are still in the queue.
    EXPECT_GE(edges.back().at, start + 6); // after the six bytes left
    EXPECT_TRUE(log_.messages().empty());
}

// Even a queue that is empty at the first ClearCommError gets one Sleep before RTS drops.
TEST_F(SerialTest, SendSleepsAtLeastOnceEvenWhenTheQueueIsEmpty) {
    const comm::Handle h = open();
    const std::size_t before = fake::calls().size();
    EXPECT_EQ(PutChar(h, kEot), 0);
    std::vector<std::string> names;
    for (std::size_t i = before; i < fake::calls().size(); ++i) {
        names.push_back(fake::calls()[i].name);
    }
    // A queue empty at the first look needs no write time-outs.
    EXPECT_EQ(names, (std::vector<std::string>{"EscapeCommFunction", "WriteFile", "ClearCommError",
                                               "Sleep", "EscapeCommFunction"}));
    // The last call clears RTS.
    EXPECT_EQ(fake::calls().back().args[1], comm::kClrRts);
}

// Each failure point in turn: a failed write returns 2 without logging, while failures of the RTS
// or status calls are logged and return 0. In every case RTS is cleared last.
TEST_F(SerialTest, SendFailuresAreLoggedAndRtsStillDrops) {
    struct Case {
        const char* failing;
        int nth; // relative to the calls of that function so far
        std::int32_t result;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"WriteFile", 1, 2, {}},
        {"EscapeCommFunction", 1, 0, {"DRAXO> Send() EscapeCommFunction() failed"}},
        {"EscapeCommFunction", 2, 0, {"DRAXO> Send() EscapeCommFunction() failed"}},
        {"ClearCommError", 1, 0, {"DRAXO> Send() ClearCommError() failed"}},
    };
    for (const Case& c : cases) {
        fake::reset();
        log_.clear();
        const comm::Handle h = open();
        // The count so far plus nth picks the call inside Send, not one made during open.
        fake::failCall(c.failing, fake::count(c.failing) + c.nth);
        EXPECT_EQ(Send("abc", 3, h), c.result) << c.failing;
        EXPECT_EQ(log_.texts(), c.messages) << c.failing;
        EXPECT_EQ(fake::calls().back().name, "EscapeCommFunction") << c.failing;
        EXPECT_EQ(fake::calls().back().args[1], comm::kClrRts) << c.failing;
    }
    fake::reset();
    log_.clear();
    const comm::Handle h = open();
    // A PutChar first shows that earlier transmissions do not change how Send reports its own
    // short write.
    EXPECT_EQ(PutChar(h, 'x'), 0);
    fake::shortWrite(fake::count("WriteFile") + 1, 2);
    EXPECT_EQ(Send("abc", 3, h), 2);
}

// A port that stops taking output: the write waits out its time-out (the
// wire time of its bytes, 2 ms each at 9600 baud 8N1, and 1000 ms) and
// fails as a short write; the drain wait ends with it.
TEST_F(SerialTest, TransmissionsEndWithinTheirWriteTimeout) {
    // Elapsed times follow from the 2 ms character time: a failed write costs its wire time plus
    // 1000 ms, plus one more millisecond; a write that fits but never drains ends its wait at
    // exactly that write time-out.
    struct Case {
        const char* name;
        std::uint32_t room; // bytes the stalled port still takes
        bool putChar;
        std::int32_t result;
        std::vector<std::string> messages;
        std::int64_t elapsed;
    };
    // A write the stalled port rejects returns 2 without a drain message; one that fits but never
    // drains returns 0 and logs, with the caller's name in the message.
    const Case cases[] = {
        {"send to a port that takes nothing", 0, false, 2, {}, 3 * 2 + 1000 + 1},
        {"send to a port that takes two bytes",
         2,
         false,
         2,
         {"DRAXO> Send() output queue did not drain"},
         3 * 2 + 1000 + 1},
        {"send that fits, then never drains",
         3,
         false,
         0,
         {"DRAXO> Send() output queue did not drain"},
         3 * 2 + 1000},
        {"put a character to a port that takes nothing", 0, true, 2, {}, 2 + 1000 + 1},
        {"put a character that never drains",
         1,
         true,
         0,
         {"DRAXO> PutChar() output queue did not drain"},
         2 + 1000},
    };
    for (const Case& c : cases) {
        fake::reset();
        log_.clear();
        const comm::Handle h = open();
        fake::stallOutput(c.room);
        // PutChar sends a single EOT, so its time-out is 2 + 1000 ms.
        const std::int32_t result = c.putChar ? PutChar(h, kEot) : Send("abc", 3, h);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(log_.texts(), c.messages) << c.name;
        EXPECT_EQ(fake::now(), c.elapsed) << c.name;
        const std::vector<fake::RtsEdge> edges = fake::rtsEdges();
        ASSERT_FALSE(edges.empty()) << c.name;
        EXPECT_FALSE(edges.back().raised) << c.name;
    }
}

// A queue that drains far too slowly does not hold Send past the write time-out; it logs and still
// returns 0.
TEST_F(SerialTest, SendStopsWaitingForAQueueThatNeverDrains) {
    const comm::Handle h = open();
    // At this drain rate the queue stays non-empty for far longer than any time-out in this file.
    fake::setOutputDrain(1e9);
    EXPECT_EQ(Send("abc", 3, h), 0);
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"DRAXO> Send() output queue did not drain"}));
    // The write time-out of three bytes at 9600 baud, 8N1: 3 x 2 + 1000 ms.
    EXPECT_EQ(fake::now(), 1006);
}

// One expected outcome of Receive. The buffer field is compared only as far as its own length.
struct ReceiveCase {
    const char* name;
    std::string bytes;
    std::int32_t result;
    // The start value -1 shows whether Receive wrote the length at all.
    std::int32_t length; // -1: not written
    std::string buffer;  // the buffer's start afterwards
    std::vector<std::string> messages;
    std::int64_t elapsed; // virtual ms, all delivered at once
};

// The bool parameter picks between delivering each reply at once and dribbling it a byte at a
// time.
class ReceiveTest : public SerialTest, public ::testing::WithParamInterface<bool> {};

// Dribbled, each character comes this long after the one before: just
// inside the reply time-out (100 ms), so each is still taken, and the
// reception lasts the gaps longer.
constexpr std::int64_t kDribbleGapMs = 90;

// Reply shapes: single ACK or NAK, whole frames, silence, leading EOT, ACK or junk before STX, a
// wrong BCC, and frames cut short. After a good frame, the byte after ETX reads as NUL, while the
// length still counts it.
TEST_P(ReceiveTest, ReplyShapes) {
    const bool oneByteAtATime = GetParam();
    const std::string illegal = "DRAXO> Receive() Error, illegal 1st character of reply";
    const std::string m125 = Frame("M125.0");
    // Frame appends the XOR of the text and ETX; the test checks it is 0x66 before relying on it.
    ASSERT_EQ(static_cast<unsigned char>(m125.back()), 0x66);
    // A frame cut short or missing its BCC waits one time-out and fails without a message. A lone
    // EOT waits two time-outs and is then reported as an illegal first character.
    const ReceiveCase cases[] = {
        {"ack", "\x06", 0, 1, std::string("\x06\0", 2), {}, 0},
        {"nak", "\x15", 0, 1, std::string("\x15\0", 2), {}, 0},
        {"frame", m125, 0, 9, std::string("\x02M125.0\x03\0", 9), {}, 0},
        {"empty frame", "\x02\x03\x03", 0, 3, std::string("\x02\x03\0", 3), {}, 0},
        {"silence", "", 2, -1, "", {}, 100},
        {"eot then silence", "\x04", 1, -1, "", {illegal}, 200},
        {"eot ack frame",
         std::string("\x04\x06\x02"
                     "12\x03\x00",
                     7),
         0,
         5,
         std::string("\x02"
                     "12\x03\0",
                     5),
         {},
         0},
        {"junk before stx",
         std::string("\x31\x02"
                     "12\x03\x00",
                     6),
         0,
         5,
         std::string("\x02"
                     "12\x03\0",
                     5),
         {},
         0},
        {"bcc error",
         Frame("M125.0", 0x67),
         1,
         -1,
         "\x02M125.0\x03\x67",
         {"DRAXO> Receive() BCC error"},
         0},
        {"broken off", "\x02M12", 1, -1, "\x02M12", {}, 100},
        {"no bcc", "\x02M1\x03", 1, -1, "\x02M1\x03", {}, 100},
    };
    for (const ReceiveCase& c : cases) {
        fake::reset();
        log_.clear();
        const comm::Handle h = open();
        // 10 tens of milliseconds gives the 100 ms reply time-out the expected times are built on.
        SetReadTimeout(h, 10);
        std::int64_t elapsed = c.elapsed;
        if (oneByteAtATime) {
            // The first byte is due at once, each later one after the gap, so n bytes add (n - 1)
            // gaps.
            fake::dribble(c.bytes, 0, kDribbleGapMs);
            // Every case reads all of its bytes.
            elapsed += c.bytes.empty() ? 0 : kDribbleGapMs * std::int64_t(c.bytes.size() - 1);
        } else {
            fake::deliver(c.bytes);
        }
        // A fresh stack buffer per case; the fill below exposes any byte Receive wrote past what
        // is expected.
        char buffer[kRxBufferSize];
        // Filling with kGarbage first means any byte Receive did not write keeps the fill value.
        std::memset(buffer, kGarbage, sizeof buffer);
        std::int32_t length = -1;
        const std::int64_t start = fake::now();
        EXPECT_EQ(Receive(buffer, sizeof buffer, &length, h), c.result) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(std::string(buffer, c.buffer.size()), c.buffer) << c.name;
        EXPECT_EQ(log_.texts(), c.messages) << c.name;
        // Only virtual time is compared, measured from after the open.
        EXPECT_EQ(fake::now() - start, elapsed) << c.name;
    }
}

// Runs every reply shape both ways: all bytes at once and dribbled.
INSTANTIATE_TEST_SUITE_P(AllAtOnceAndDribbled, ReceiveTest, ::testing::Bool());

// A line that keeps every character just inside the reply time-out (100 ms
// here) cannot hold a reception longer than 32 of them: the reception waits
// for no character once it has lasted 3200 ms. The longest reply the driver
// asks for still comes through, leading characters and all. The tick count
// may wrap in between.
class ReceiveBoundTest : public SerialTest, public ::testing::WithParamInterface<std::uint32_t> {};

// With 95 ms gaps, the 33rd character comes at 3135 ms, before the 3200 ms bound, so one more wait
// starts and takes the 34th at 3230 ms; after that no wait starts. 34 characters pass, 35 do not.
TEST_P(ReceiveBoundTest, TricklingLines) {
    const std::string longest = Frame("PN03SN07TM12.34.56"); // 21 characters
    const std::string eots11(11, kEot);
    struct Case {
        const char* name;
        std::string bytes; // one every 95 ms, the first after 95 ms
        std::int32_t result;
        std::vector<std::string> messages;
        std::int64_t elapsed;
    };
    // Junk is reported as an illegal first character and an unfinished STX frame as not complete,
    // both stopping at the 34th character.
    const Case cases[] = {
        {"junk",
         std::string(400, 'x'),
         1,
         {"DRAXO> Receive() Error, illegal 1st character of reply"},
         34 * 95},
        {"endless frame",
         "\x02" + std::string(400, '1'),
         1,
         {"DRAXO> Receive() reply not complete after 3200 ms"},
         34 * 95},
        {"longest reply", longest, 0, {}, 21 * 95},
        {"longest reply behind 11 EOTs (32 characters)", eots11 + longest, 0, {}, 32 * 95},
        {"34 characters: the last wait began before the bound",
         eots11 + "\x04\x04" + longest,
         0,
         {},
         34 * 95},
        {"35 characters",
         eots11 + "\x04\x04\x04" + longest,
         1,
         {"DRAXO> Receive() reply not complete after 3200 ms"},
         34 * 95},
    };
    for (const Case& c : cases) {
        fake::reset();
        // 0xFFFFFF00 leaves 256 ms before the 32-bit tick count wraps, so every reception longer
        // than that crosses the wrap.
        fake::setTickBase(GetParam());
        log_.clear();
        const comm::Handle h = open();
        SetReadTimeout(h, 10);
        // The first byte comes after 95 ms, so the k-th arrives at k * 95 ms.
        fake::dribble(c.bytes, 95, 95);
        char buffer[kRxBufferSize];
        std::int32_t length = -1;
        EXPECT_EQ(Receive(buffer, sizeof buffer, &length, h), c.result) << c.name;
        EXPECT_EQ(log_.texts(), c.messages) << c.name;
        EXPECT_EQ(fake::now(), c.elapsed) << c.name;
    }
}

// Each case runs once from tick 0 and once from just below the wrap.
INSTANTIATE_TEST_SUITE_P(FromZeroAndAcrossTheWrap, ReceiveBoundTest,
                         ::testing::Values(0u, 0xFFFFFF00u));

// What a call does after an attempt got no answer of its own: it reads and
// throws away whatever comes until the line has been quiet for a reply time-
// out (100 ms), counted from no earlier than the end of the last reply wait
// (two time-outs after it began) or from now, and for 3200 ms at the most.
TEST_F(SerialTest, ListeningForLateAnswers) {
    // sinceAgo moves the start of the quiet window before now; quietMs is that window's length.
    struct Case {
        const char* name;
        std::int64_t sinceAgo; // the listening counts from this long before
        std::uint32_t quietMs;
        void (*script)();
        std::uint32_t discarded;
        bool busy;
        std::int64_t elapsed;
    };
    // Worked: since 100 ms ago with a 200 ms window ends quiet at +100; a frame at +50 pushes the
    // end to 50 + 100 = 150. A frame at +145 after since 5 ago ends at 245.
    const Case cases[] = {
        {"quiet, the last wait timed out", 100, 200, [] {}, 0, false, 100},
        {"quiet, the last wait had just begun", 0, 200, [] {}, 0, false, 200},
        {"a late frame", 100, 200, [] { fake::deliver(Frame("M10025.0"), 50); }, 11, false, 150},
        {"a late frame behind a quick answer", 5, 200,
         [] { fake::deliver(Frame("M10025.0"), 145); }, 11, false, 245},
        {"a late ack", 100, 200, [] { fake::deliver("\x06", 10); }, 1, false, 110},
        {"quiet from now", 0, 100, [] {}, 0, false, 100},
        {"quiet from now, after an ack", 0, 100, [] { fake::deliver("\x06", 10); }, 1, false, 110},
        {"babble, a character every ms", 100, 200,
         [] { fake::dribble(std::string(5000, 'x'), 1, 1); }, 3200, true, 3200},
        {"a trickle just inside the time-out", 100, 200,
         [] { fake::dribble(std::string(50, 'x'), 95, 95); }, 34, true, 34 * 95},
    };
    for (const Case& c : cases) {
        fake::reset();
        log_.clear();
        const comm::Handle h = open();
        SetReadTimeout(h, 10);
        // Moves the clock on so that since, up to 100 ms back, does not go below tick 0.
        comm::Sleep(1000);
        c.script();
        const std::uint32_t since = TickNow() - static_cast<std::uint32_t>(c.sinceAgo);
        // The 3200 ms bound is 32 reply time-outs of 100 ms.
        ASSERT_EQ(ReceiveBoundMs(h), 3200u);
        // The return says how many bytes were thrown away, whether the bound ended the listening
        // (busy), and how long it lasted.
        const Listening heard = ListenForLateAnswers(h, since, c.quietMs, 3200);
        EXPECT_EQ(heard.discarded, c.discarded) << c.name;
        EXPECT_EQ(heard.busy, c.busy) << c.name;
        EXPECT_EQ(fake::now() - 1000, c.elapsed) << c.name;
        // lasted must equal the virtual time that passed, including the capped 3200 ms.
        EXPECT_EQ(heard.lasted, static_cast<std::uint32_t>(c.elapsed)) << c.name;
        EXPECT_EQ(fake::pendingInput(), 0u) << c.name;
        EXPECT_TRUE(log_.messages().empty()) << c.name; // the caller reports
    }

    // A port whose reads fail at once does not keep it spinning.
    fake::reset();
    const comm::Handle h = open();
    SetReadTimeout(h, 10);
    fake::failCall("ReadFile", 1);
    fake::failCall("ReadFile", 2);
    // Two failed reads end the listening at once: nothing is discarded and the clock stays at 0.
    const Listening heard = ListenForLateAnswers(h, TickNow(), 200, 3200);
    EXPECT_EQ(heard.discarded, 0u);
    EXPECT_EQ(fake::count("ReadFile"), 2);
    EXPECT_EQ(fake::now(), 0);
}

// Receive must stop at the size it is given; the 16 extra bytes are a guard that must keep the
// fill.
TEST_F(SerialTest, ReceiveNeverWritesPastItsBuffer) {
    struct Case {
        std::size_t textLength;
        std::int32_t result;
    };
    // STX + text + ETX + BCC: 130 bytes fit, 131 do not.
    const Case cases[] = {{127, 0}, {128, 1}, {1000, 1}};
    for (const Case& c : cases) {
        fake::reset();
        log_.clear();
        const comm::Handle h = open();
        fake::deliver(Frame(std::string(c.textLength, '1')));
        // Receive is told only kRxBufferSize; the 16 extra bytes lie beyond what it may write.
        char buffer[kRxBufferSize + 16];
        std::memset(buffer, kGarbage, sizeof buffer);
        std::int32_t length = -1;
        EXPECT_EQ(Receive(buffer, kRxBufferSize, &length, h), c.result) << c.textLength;
        // Every guard byte beyond kRxBufferSize must still hold the fill.
        for (std::size_t i = kRxBufferSize; i < sizeof buffer; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(buffer[i]), kGarbage) << c.textLength;
        }
        if (c.result == 0) {
            // Length counts the whole frame, BCC included.
            EXPECT_EQ(length, 130);
            EXPECT_TRUE(log_.messages().empty());
        } else {
            EXPECT_EQ(log_.texts(),
                      (std::vector<std::string>{"DRAXO> Receive() reply longer than 130 bytes"}));
        }
    }
}

// A long run of bytes that are not STX ends after kReceiveSkipLimit skipped reads plus the read of
// the first byte; the frame behind them is never reached.
TEST_F(SerialTest, ReceiveGivesUpOnABabblingLine) {
    const comm::Handle h = open();
    fake::deliver(std::string(100000, 'A') + Frame("M125.0"));
    char buffer[kRxBufferSize];
    std::int32_t length = -1;
    EXPECT_EQ(Receive(buffer, kRxBufferSize, &length, h), 1);
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{"DRAXO> Receive() Error, illegal 1st character of reply"}));
    // One ReadFile per byte: kReceiveSkipLimit skips plus the first.
    EXPECT_EQ(fake::count("ReadFile"), kReceiveSkipLimit + 1);

    // An endless run of EOTs is no different.
    fake::reset();
    log_.clear();
    const comm::Handle h2 = open();
    // EOTs are skipped like any other leading byte and count against the same limit.
    fake::deliver(std::string(100000, kEot));
    EXPECT_EQ(Receive(buffer, sizeof buffer, &length, h2), 1);
    EXPECT_EQ(fake::count("ReadFile"), kReceiveSkipLimit + 1);
}

// Bcc is the XOR of the text after STX up to and including ETX. Worked: 0x4D ^ 0x31 ^ 0x32 ^ 0x35
// ^ 0x2E ^ 0x30 ^ 0x03 = 0x66 for "M125.0".
TEST(Bcc, WorkedExamples) {
    const struct {
        std::string text;
        std::uint8_t bcc;
    } cases[] = {{"M125.0\x03", 0x66},
                 {"\x03", 0x03},
                 {"M10100.0\x03", 0x60},
                 {"M1023.000\x03", 0x50},
                 {"M101  150.0\x03", 0x54}};
    // ETX alone gives 0x03, since the XOR starts from 0.
    for (const auto& c : cases) {
        EXPECT_EQ(Bcc(c.text.data(), c.text.size()), c.bcc) << c.text;
    }
}

} // namespace
} // namespace draxo::test
