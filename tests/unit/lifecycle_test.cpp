// Starting an instance and managing its port.
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "entry/vpi_main.h"

namespace draxo::test {
namespace {

// Helpers for changing parameters, for reading back the reply time-out the fake port was given,
// and for recognising the version line that ColdStart logs first.
class LifecycleTest : public DriverTest {
  protected:
    std::int32_t change(const char* name, std::int32_t timeout, LineParams line) {
        ChangeParams p{};
        // p is value-initialized and at most size - 1 bytes are copied, so the name always stays
        // NUL-terminated.
        std::strncpy(p.portName, name, sizeof p.portName - 1);
        p.replyTimeout = timeout;
        p.line = line;
        return run(kChangeVpiParams, &p);
    }
    std::uint32_t constant() const {
        // The port's read total time-out constant in ms. This is where the reply time-out, given
        // in 10 ms units, ends up.
        return fake::portByHandle(block_.handle)->timeouts.ReadTotalTimeoutConstant;
    }
    static bool IsVersionLine(const Message& m) {
        // rfind with position 0 matches only at the start, so this checks a prefix, then the " at
        // time " part somewhere after it.
        return m.cls == 32 && m.text.rfind("DRAXO> version compiled on ", 0) == 0 &&
               m.text.find(" at time ") != std::string::npos;
    }
};

// A reply time-out of 25 units becomes 250 ms on the port. 0x100 is the fake's first handle,
// logged as 256. Only station 1 is declared.
TEST_F(LifecycleTest, ColdStartOpensThePortAndAppliesTheReplyTimeout) {
    ASSERT_EQ(coldStart("1 = P200\n", "COM1", 1, 25), 0);
    EXPECT_EQ(block_.handle, 0x100u);
    EXPECT_EQ(block_.replyTimeout, 25);
    EXPECT_EQ(block_.ifg, 0u);
    EXPECT_EQ(constant(), 250u);
    EXPECT_STREQ(block_.port.portName, "COM1");
    EXPECT_EQ(block_.port.line.baud, 9600);
    EXPECT_EQ(block_.port.lineFlags, 0x0303);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(block_.stations[i].type, i == 1 ? 1 : 0) << i;
    }

    const std::vector<Message>& m = log_.messages();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(IsVersionLine(m[0])) << m[0];
    EXPECT_EQ(m[1], (Message{32, "Station 1 = P200"}));
    EXPECT_EQ(m[2], (Message{8, "DRAXO> OpenCom() exited OK, file handle 256"}));
    EXPECT_EQ(m[3], (Message{32, "DRAXO> ColdStart() port COM1 opened, file handle 256"}));
    EXPECT_EQ(m[4], (Message{32, "DRAXO> ColdStart() exited, 0"}));
}

// Without openPort the timeout, ifg and stations are still set. The port record is left untouched,
// as its first byte still holding garbage shows.
TEST_F(LifecycleTest, ColdStartWithoutOpeningLeavesThePortSettingsAlone) {
    ASSERT_EQ(coldStart("IFG = 20\n3 = P200\n", "COM1", 0, 40), 0);
    EXPECT_EQ(block_.handle, 0u);
    EXPECT_EQ(block_.replyTimeout, 40);
    EXPECT_EQ(block_.ifg, 20u);
    EXPECT_EQ(block_.stations[3].type, 1);
    EXPECT_EQ(static_cast<unsigned char>(block_.port.portName[0]), kGarbage);
    EXPECT_EQ(fake::count("CreateFileA"), 0);
    EXPECT_EQ(log_.messages().back(), (Message{32, "DRAXO> ColdStart() exited, 0"}));
}

// "NUL" is handled like "NULLDEV", even in the logged text. The name is recorded, no port is
// opened, and reads and writes answer 1 without touching the port layer.
TEST_F(LifecycleTest, ColdStartOnNullDevicesRecordsTheSettingsAndTalksToNobody) {
    for (const char* name : {"NULLDEV", "NUL"}) {
        fake::reset();
        log_.clear();
        ASSERT_EQ(coldStart("1 = P200\n", name), 0) << name;
        EXPECT_EQ(block_.handle, 0u);
        EXPECT_STREQ(block_.port.portName, name);
        EXPECT_TRUE(log_.contains("DRAXO> ColdStart() NULLDEV => no communication")) << name;
        EXPECT_EQ(fake::count("CreateFileA"), 0) << name;

        GateIoRequest q = gate("01M1");
        EXPECT_EQ(read(q), 1);
        EXPECT_EQ(write(q), 1);
        EXPECT_EQ(fake::calls().size(), 0u);
    }
}

// The failed open answers 1 and leaves the port record as it was, filled with 0x11 here. The init
// file is read anyway.
TEST_F(LifecycleTest, ColdStartThatCannotOpenStillDeclaresTheStations) {
    std::memset(&block_.port, 0x11, sizeof block_.port);
    dir_.write("DRAXO.INT", "2 = P200\n");
    ColdStartParams p{};
    std::strcpy(p.portName, "COM7"); // no such port
    p.openPort = 1;
    p.replyTimeout = 10;
    p.line = LineParams{9600, 8, 0, 0};
    EXPECT_EQ(run(kColdStart, &p), 1);
    EXPECT_EQ(block_.handle, 0u);
    EXPECT_EQ(block_.stations[2].type, 1);
    EXPECT_EQ(block_.port.portName[0], 0x11);
    EXPECT_TRUE(log_.contains("DRAXO> OpenCom() exited with error"));
    EXPECT_EQ(log_.messages().back(), (Message{32, "DRAXO> ColdStart() unable to open COM7 port"}));
}

// Opening the same port again fails. The block's handle is zeroed, but the first handle stays open
// in the fake.
TEST_F(LifecycleTest, SecondColdStartOnAHeldPortFails) {
    ASSERT_EQ(coldStart(), 0);
    const comm::Handle first = block_.handle;
    log_.clear();
    EXPECT_EQ(coldStart(), 1);
    EXPECT_EQ(block_.handle, 0u);
    EXPECT_TRUE(fake::portByHandle(first)->open);
    EXPECT_EQ(log_.messages().back(), (Message{32, "DRAXO> ColdStart() unable to open COM1 port"}));
}

// Values outside 1..6000 are stored in the block but not applied: the port keeps 1000 ms, and the
// message is prefixed with whichever command did the open. 6000 units give 60000 ms, and 1 unit
// gives 10 ms.
TEST_F(LifecycleTest, ReplyTimeoutsThePortCannotTakeAreReportedWhenApplied) {
    const auto refused = [](const char* command, std::int32_t t) {
        return Message{32, std::string("DRAXO> ") + command + "() reply time-out " +
                               std::to_string(t) +
                               " (10 ms units) not applied, allowed 1..6000; the port keeps "
                               "1000 ms"};
    };
    struct Case {
        std::int32_t t;
        std::uint32_t constant;
        bool reported;
    };
    const Case cases[] = {{0, 1000, true},    {-1, 1000, true},        {-100, 1000, true},
                          {6001, 1000, true}, {429496729, 1000, true}, {6000, 60000, false},
                          {1, 10, false}};
    for (const Case& c : cases) {
        fake::reset();
        log_.clear();
        ASSERT_EQ(coldStart("1 = P200\n", "COM1", 1, c.t), 0);
        // Stored as given, even when refused.
        EXPECT_EQ(block_.replyTimeout, c.t);
        EXPECT_EQ(constant(), c.constant) << c.t;
        EXPECT_EQ(log_.contains(refused("ColdStart", c.t).text), c.reported) << c.t;

        // Each later open reports it again, as its own.
        ASSERT_EQ(run(kCloseCom), 0);
        log_.clear();
        // The reopen applies the stored value again and reports a refusal under its own name.
        ASSERT_EQ(run(kReOpenCom), 0);
        EXPECT_EQ(constant(), c.constant) << c.t;
        EXPECT_EQ(log_.contains(refused("ReOpenCom", c.t).text), c.reported) << c.t;
        ASSERT_EQ(run(kCloseCom), 0);
    }
    // ChangeVpiParams stores the value and reports it at its open.
    log_.clear();
    // The loop ended with the port closed, so this change opens it, and the refusal is logged as
    // ChangeVpiParams'.
    EXPECT_EQ(change("COM1", 7000, LineParams{0, 0, 0, 0}), 0);
    EXPECT_EQ(block_.replyTimeout, 7000);
    EXPECT_EQ(constant(), 1000u);
    EXPECT_EQ(log_.messages().back(), refused("ChangeVpiParams", 7000));

    // With no port opened there is nothing to apply it to, and nothing is said.
    for (const char* port : {"NULLDEV", "COM1"}) {
        fake::reset();
        log_.clear();
        // NULLDEV with openPort 1, COM1 with openPort 0. Neither opens a port, so the -1 is never
        // applied or reported.
        ASSERT_EQ(coldStart("1 = P200\n", port, std::strcmp(port, "COM1") == 0 ? 0 : 1, -1), 0);
        for (const Message& m : log_.messages()) {
            EXPECT_EQ(m.text.find("reply time-out"), std::string::npos) << m;
        }
    }
}

// The second SetCommTimeouts call fails, so the reply time-out is reported as not set and the port
// keeps 1000 ms.
TEST_F(LifecycleTest, AReplyTimeoutThePortRefusesIsReported) {
    fake::addPort("COM1");
    fake::failCall("SetCommTimeouts", 2); // the first one is the open's own
    ASSERT_EQ(coldStart("1 = P200\n", "COM1", 1, 30), 0);
    EXPECT_EQ(constant(), 1000u);
    EXPECT_TRUE(log_.contains("DRAXO> ColdStart() reply time-out 30 (10 ms units) could not be "
                              "set; the port keeps 1000 ms"));
}

// A 12-byte name with no NUL is refused, not cut to 11 bytes. "COM12345678" exists, so a cut name
// would have been opened and counted as a CreateFileA call.
TEST_F(LifecycleTest, PortNamesThatDoNotFitAreRefusedNotCut) {
    ColdStartParams p{};
    std::memcpy(p.portName, "COM123456789", 12); // no NUL in the field
    p.openPort = 1;
    p.replyTimeout = 10;
    fake::addPort("COM12345678");
    dir_.write("DRAXO.INT", "1 = P200\n");
    EXPECT_EQ(run(kColdStart, &p), 1);
    EXPECT_EQ(fake::count("CreateFileA"), 0);
    EXPECT_EQ(log_.messages().back(),
              (Message{32, "DRAXO> ColdStart() port name does not fit in 12 bytes"}));

    log_.clear();
    ChangeParams c{};
    std::memcpy(c.portName, "COM123456789", 12);
    c.replyTimeout = 50;
    block_.replyTimeout = 10;
    // ChangeVpiParams answers 2 and stores nothing: the reply time-out stays 10.
    EXPECT_EQ(run(kChangeVpiParams, &c), 2);
    EXPECT_EQ(block_.replyTimeout, 10);
    EXPECT_EQ(fake::count("CreateFileA"), 0);
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                                "DRAXO> ChangeVpiParams() port name does not fit in 12 bytes"}));

    // A block whose settings were never recorded holds no name to reopen.
    log_.clear();
    std::memset(&block_.port, kGarbage, sizeof block_.port);
    EXPECT_EQ(run(kReOpenCom), 2);
    EXPECT_EQ(fake::count("CreateFileA"), 0);
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{"DRAXO> ReOpenCom() no valid port name recorded"}));
}

// WarmStart empties the input queue and logs its exit. With no handle it makes no port call at
// all.
TEST_F(LifecycleTest, WarmStartDrainsTheInput) {
    ASSERT_EQ(coldStart(), 0);
    fake::deliver("stale bytes");
    log_.clear();
    EXPECT_EQ(run(kWarmStart), 0);
    EXPECT_EQ(fake::pendingInput(), 0u);
    EXPECT_EQ(log_.messages(), (std::vector<Message>{{32, "DRAXO> WarmStart() exited, 0"}}));

    block_.handle = 0;
    const std::size_t calls = fake::calls().size();
    EXPECT_EQ(run(kWarmStart), 0);
    EXPECT_EQ(fake::calls().size(), calls);
}

// A timeout of 30 units gives 300 ms on the reopened port. A second close with no handle is a
// no-op, so CloseHandle runs once.
TEST_F(LifecycleTest, CloseAndReopen) {
    ASSERT_EQ(coldStart("1 = P200\n", "COM1", 1, 30), 0);
    log_.clear();
    EXPECT_EQ(run(kCloseCom), 0);
    EXPECT_EQ(block_.handle, 0u);
    EXPECT_EQ(run(kCloseCom), 0); // nothing to close
    EXPECT_EQ(fake::count("CloseHandle"), 1);

    EXPECT_EQ(run(kReOpenCom), 0);
    EXPECT_NE(block_.handle, 0u);
    EXPECT_EQ(constant(), 300u);
    EXPECT_EQ(fake::portByHandle(block_.handle)->dcb.fRtsControl, comm::kRtsControlEnable);

    // Reopening a port that is still open fails; the old handle stays.
    const comm::Handle held = block_.handle;
    EXPECT_EQ(run(kReOpenCom), 2);
    EXPECT_EQ(block_.handle, held);

    // A failed close keeps the handle, so that the host may try again.
    fake::failCall("CloseHandle", fake::count("CloseHandle") + 1);
    EXPECT_EQ(run(kCloseCom), 2);
    EXPECT_EQ(block_.handle, held);
    EXPECT_EQ(run(kCloseCom), 0);
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{
                  "DRAXO> CloseCom() exited 0", "DRAXO> CloseCom() exited 0",
                  "DRAXO> OpenCom() exited OK, file handle 257", "DRAXO> ReOpenCom() exited 0",
                  "DRAXO> OpenCom() exited with error", "DRAXO> ReOpenCom() exited 2",
                  "DRAXO> CloseCom() exited 2", "DRAXO> CloseCom() exited 0"}));
    // Entry 6 is the failed CloseCom, and it is still logged at class 8.
    EXPECT_EQ(log_.messages()[6].cls, 8);
}

// ReOpenCom uses the recorded name and line, but opens with DTR and RTS enabled whatever lineFlags
// holds. For NULLDEV it answers 0 and opens nothing.
TEST_F(LifecycleTest, ReOpenComAfterAColdStartThatRecordedNothingUsesTheDefaultFlags) {
    ASSERT_EQ(coldStart("1 = P200\n", "COM1", 0), 0);
    std::memset(&block_.port, 0, sizeof block_.port);
    std::strcpy(block_.port.portName, "COM1");
    block_.port.line = LineParams{9600, 8, 0, 0};
    block_.port.lineFlags = 0xA000; // whatever the host's memory held
    EXPECT_EQ(run(kReOpenCom), 0);
    const fake::PortState* p = fake::portByHandle(block_.handle);
    EXPECT_EQ(p->dcb.fDtrControl, comm::kDtrControlEnable);
    EXPECT_EQ(p->dcb.fRtsControl, comm::kRtsControlEnable);

    std::strcpy(block_.port.portName, "NULLDEV");
    log_.clear();
    EXPECT_EQ(run(kReOpenCom), 0);
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{"DRAXO> ReOpenCom() NULLDEV => no communications",
                                        "DRAXO> ReOpenCom() exited 0"}));
}

// The same name on a port that is still open stores the new values, but the reopen fails with 2
// and the port keeps 300 ms. Once closed, timeout -1 keeps 50 units, giving 500 ms. Baud 0 keeps
// the whole recorded line, so 5, 1 and 3 are ignored.
TEST_F(LifecycleTest, ChangeVpiParams) {
    ASSERT_EQ(coldStart("1 = P200\n", "COM1", 1, 30), 0);
    fake::addPort("COM2");
    const LineParams fast{19200, 7, 2, 2};

    // Same name on an open port: stored, not applied, and the reopen fails.
    log_.clear();
    EXPECT_EQ(change("COM1", 50, fast), 2);
    EXPECT_EQ(block_.replyTimeout, 50);
    EXPECT_EQ(block_.port.line.baud, 19200);
    EXPECT_EQ(constant(), 300u);
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"DRAXO> OpenCom() exited with error",
                                                      "DRAXO> ChangeVpiParams() exited 2"}));

    // -1 and baud 0 keep what is there; the closed port reopens with it.
    ASSERT_EQ(run(kCloseCom), 0);
    EXPECT_EQ(change("COM1", -1, LineParams{0, 5, 1, 3}), 0);
    EXPECT_EQ(block_.replyTimeout, 50);
    EXPECT_EQ(constant(), 500u);
    const fake::PortState* p = fake::portByHandle(block_.handle);
    EXPECT_EQ(p->dcb.BaudRate, 19200u);
    EXPECT_EQ(p->dcb.ByteSize, 7);
    EXPECT_EQ(p->dcb.StopBits, 2);
    EXPECT_EQ(p->dcb.Parity, 2);

    // A new name closes the open port first.
    log_.clear();
    const comm::Handle old = block_.handle;
    // A different name closes the old port first, then opens COM2 as the fake's third handle, 258.
    EXPECT_EQ(change("COM2", 0, LineParams{0, 0, 0, 0}), 0);
    EXPECT_FALSE(fake::portByHandle(old)->open);
    EXPECT_STREQ(fake::portByHandle(block_.handle)->name.c_str(), "COM2");
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{"DRAXO> CloseCom() exited 0",
                                        "DRAXO> OpenCom() exited OK, file handle 258"}));

    // To a null device: closed, recorded, no open.
    log_.clear();
    // Changing to a null device closes the port, records the name and opens nothing.
    EXPECT_EQ(change("NULLDEV", 0, LineParams{0, 0, 0, 0}), 0);
    EXPECT_EQ(block_.handle, 0u);
    EXPECT_STREQ(block_.port.portName, "NULLDEV");
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{"DRAXO> CloseCom() exited 0",
                                        "DRAXO> ChangeVpiParams() NULLDEV => no communications"}));
}

// EndVpi closes only the calling instance's port. After it, CloseCom and EndVpi on another
// instance answer 0, log nothing and leave its port open.
TEST_F(LifecycleTest, EndVpiClosesThisInstanceAndEndsEveryOther) {
    fake::addPort("COM2");
    InstanceBlock other;
    std::memset(&other, 0, sizeof other);
    ASSERT_EQ(coldStart(), 0);
    {
        ColdStartParams p{};
        std::strcpy(p.portName, "COM2");
        p.openPort = 1;
        p.replyTimeout = 10;
        p.line = LineParams{9600, 8, 0, 0};
        VpiCallBlock call{&other, kColdStart, 2, 0, &p};
        ASSERT_EQ(VpiMain(&call), 0);
    }
    const comm::Handle otherHandle = other.handle;
    ASSERT_NE(otherHandle, 0u);

    log_.clear();
    EXPECT_EQ(run(kEndVpi), 0);
    EXPECT_EQ(log_.messages(), (std::vector<Message>{{8, "DRAXO> CloseCom() exited 0"},
                                                     {8, "DRAXO> EndVpi() exited, 0"}}));
    log_.clear();
    for (std::int32_t command : {kCloseCom, kEndVpi}) {
        VpiCallBlock call{&other, command, 2, 0, nullptr};
        EXPECT_EQ(VpiMain(&call), 0);
    }
    EXPECT_EQ(other.handle, otherHandle);
    EXPECT_TRUE(fake::portByHandle(otherHandle)->open);
    EXPECT_TRUE(log_.messages().empty());
}

// Even when the close fails, EndVpi answers that result and still sets vpiEnded.
TEST_F(LifecycleTest, EndVpiWithAFailingCloseAnswersItsResult) {
    ASSERT_EQ(coldStart(), 0);
    fake::failCall("CloseHandle", 1);
    log_.clear();
    EXPECT_EQ(run(kEndVpi), 2);
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"DRAXO> CloseCom() exited 2",
                                                      "DRAXO> EndVpi() exited, 2"}));
    EXPECT_EQ(vpiEnded, 1u);
}

} // namespace
} // namespace draxo::test
