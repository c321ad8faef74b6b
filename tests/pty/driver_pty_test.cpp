// The shared library as a host sees it: loaded at run time by the host
// library, called through VpiMain only, its log received through korvan, on
// a real pty with a scripted controller on the other side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "draxo/value_slot.h"
#include "driver.h"
#include "gate.h"
#include "init_file.h"
#include "instance.h"
#include "line_settings.h"
#include "values.h"

namespace {

using draxo::host::Gate;
using draxo::host::Instance;
using draxo::host::Message;
using draxo::host::Outcome;

std::uint8_t Bcc(const std::string& s) {
    std::uint8_t b = 0;
    for (char c : s) {
        b ^= static_cast<std::uint8_t>(c);
    }
    return b;
}

// A controller on the master side of a pty: answers polls from a table of
// values keyed by the request text, and acknowledges writes into it.
class ScriptedController {
  public:
    ScriptedController() {
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        slaveName_ = ::ttyname(slave);
        slave_ = slave; // held so that the line survives the driver's close
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedController() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(master_);
        ::close(slave_);
    }
    // The port name as the driver takes it: "pts/N".
    std::string portName() const { return slaveName_.substr(std::strlen("/dev/")); }
    void set(const std::string& text, const std::string& value) {
        std::lock_guard lock(mutex_);
        values_[text] = value;
    }
    std::string get(const std::string& text) {
        std::lock_guard lock(mutex_);
        return values_[text];
    }
    // Bytes the line delivers without being asked.
    void inject(const std::string& bytes) { write(bytes); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void loop() {
        std::string in;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            in.append(buf, static_cast<std::size_t>(n));
            handle(in);
        }
    }
    void handle(std::string& in) {
        for (;;) {
            const std::size_t eot = in.find('\x04');
            if (eot == std::string::npos) {
                in.clear();
                return;
            }
            in.erase(0, eot);
            if (in.size() < 2) {
                return;
            }
            if (in.size() == 1 || in[1] == '\x04') {
                in.erase(0, 1); // the EOT that ends a link
                continue;
            }
            const std::size_t enq = in.find('\x05');
            const std::size_t etx = in.find('\x03');
            if (enq != std::string::npos && (etx == std::string::npos || enq < etx)) {
                const std::string text = in.substr(3, enq - 3);
                record(in.substr(0, enq + 1));
                if (in.compare(1, 2, "01") != 0) {
                    in.erase(0, enq + 1); // only station 1 is on this line
                    continue;
                }
                std::string value;
                {
                    std::lock_guard lock(mutex_);
                    value = values_[text];
                }
                const std::string block = text + value + "\x03";
                const std::string reply = "\x02" + block + static_cast<char>(Bcc(block));
                write(reply);
                in.erase(0, enq + 1);
                continue;
            }
            if (etx != std::string::npos && in.size() > etx + 1) {
                const std::string block = in.substr(4, etx - 3);
                record(in.substr(0, etx + 2));
                const bool bccOk = static_cast<std::uint8_t>(in[etx + 1]) == Bcc(block);
                if (bccOk) {
                    std::lock_guard lock(mutex_);
                    written_.push_back(block.substr(0, block.size() - 1));
                }
                write(bccOk ? "\x06" : "\x15");
                in.erase(0, etx + 2);
                continue;
            }
            return; // incomplete
        }
    }
    void record(const std::string& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    void write(const std::string& bytes) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        (void)n;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> requests_;

  public:
    std::vector<std::string> written_;
};

// A message as the tests compare it: class and text.
std::pair<int, std::string> Shown(const Message& m) {
    return {m.messageClass, m.text};
}

draxo::host::Driver& TheDriver() {
    static draxo::host::Driver driver(DRAXO_LIBRARY);
    return driver;
}

class DriverOverPty : public ::testing::Test {
  protected:
    void TearDown() override { inst_.reset(); } // closes its port

    // 9600 baud 8N1, a reply time-out of 200 ms, controllers 1 and 2.
    Outcome coldStart(const std::string& port) {
        draxo::host::LineSettings line;
        line.port = port;
        line.timeoutMs = 200;
        return inst_->coldStart(draxo::host::coldStartParams(line),
                                draxo::host::makeInitFile({1, 2}, std::nullopt).text);
    }
    Gate gate(const char* text) {
        Gate g(draxo::host::parseGateAddress(text));
        EXPECT_TRUE(inst_->parse(g).ok()) << text;
        return g;
    }
    Outcome write(Gate& g, double value) {
        return inst_->write(g, draxo::host::encodeWriteValue(g.address(), value));
    }
    // A read into the fixture's slot, which the test fills first.
    Outcome read(Gate& g) { return inst_->readInto(g, slot_); }
    float slotFloat() const { return draxo::SlotFloat(slot_); }
    void setSlotFloat(float v) { draxo::SetSlotFloat(slot_, v); }

    std::unique_ptr<Instance> inst_ = std::make_unique<Instance>(TheDriver(), 1);
    alignas(4) unsigned char slot_[draxo::kValueSlotSize] = {};
};

TEST_F(DriverOverPty, ReadsAndWritesEveryPrefixGroup) {
    ScriptedController controller;
    ASSERT_TRUE(coldStart(controller.portName()).ok());

    struct Case {
        const char* gate;
        const char* request; // what the controller sees between address and ENQ
        const char* value;   // what it answers
        float read;
        float write;
        const char* sent; // the value text of the write
    };
    const Case cases[] = {
        {"01S1", "S1", "0150.0", 150.0f, 80.0f, "000080"},
        {"01TR", "TR", "00.09.45", 945.0f, 1030.0f, "00.10.30"},
        {"01RR", "PN00RR", "0002.0", 2.0f, 3.0f, "000003"},
        {"01TM", "PN00SN00TM", "01.00.00", 10000.0f, 3000.0f, "00.30.00"},
        {"01RE", "PN00TN00RE", "0001.0", 1.0f, 0.0f, "000000"},
        {"01P1", "PO00P1", "0030.0", 30.0f, 25.0f, "000025"},
        {"01A1", "AN00A1", "-010.0", -10.0f, -20.0f, "-00020"},
    };
    for (const Case& c : cases) {
        controller.set(c.request, c.value);
        Gate g = gate(c.gate);
        setSlotFloat(-777.0f);
        EXPECT_TRUE(read(g).ok()) << c.gate;
        EXPECT_EQ(slotFloat(), c.read) << c.gate;

        EXPECT_TRUE(write(g, c.write).ok()) << c.gate;
    }
    std::vector<std::string> expectedWrites;
    for (const Case& c : cases) {
        expectedWrites.push_back(std::string(c.request) + c.sent);
    }
    EXPECT_EQ(controller.written_, expectedWrites);
}

TEST_F(DriverOverPty, SegmentGateChangesTheNextRequest) {
    ScriptedController controller;
    ASSERT_TRUE(coldStart(controller.portName()).ok());
    Gate pn = gate("0125");
    ASSERT_TRUE(write(pn, 4).ok());

    controller.set("PN04SN00LE", "0200.0");
    Gate le = gate("01LE");
    EXPECT_TRUE(read(le).ok());
    EXPECT_EQ(slotFloat(), 200.0f);
    ASSERT_FALSE(controller.requests().empty());
    EXPECT_EQ(controller.requests().back(), "\x04"
                                            "01PN04SN00LE\x05");
}

TEST_F(DriverOverPty, AStationThatNeverAnswersCostsFourTimeouts) {
    ScriptedController controller;
    ASSERT_TRUE(coldStart(controller.portName()).ok());
    Gate g = gate("02M1"); // declared, but nobody answers for 02
    setSlotFloat(-777.0f);
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = read(g);
    EXPECT_EQ(r.code, 2);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * 200));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4 * 200 + 2000));
    EXPECT_EQ(slotFloat(), -777.0f);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(Shown(r.messages.back()),
              (std::pair<int, std::string>{32, "DRAXO> SingleRead() , ret val is 2"}));
}

TEST_F(DriverOverPty, StaleInputIsDrainedBeforeEachRequest) {
    ScriptedController controller;
    ASSERT_TRUE(coldStart(controller.portName()).ok());
    controller.set("M1", "0025.0");
    Gate g = gate("01M1");
    // A complete, well-formed frame that nobody asked for: were it left in
    // the input, the read would take it for its reply.
    const std::string stale = std::string("M10099.0") + "\x03";
    controller.inject("\x02" + stale + static_cast<char>(Bcc(stale)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(read(g).ok());
    EXPECT_EQ(slotFloat(), 25.0f);

    controller.inject(std::string(3000, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(inst_->warmStart().ok()); // WarmStart drains it
    setSlotFloat(-1.0f);
    EXPECT_TRUE(read(g).ok());
    EXPECT_EQ(slotFloat(), 25.0f);
}

TEST_F(DriverOverPty, TheDriversMessagesReachKorvanAndTheProcessGoesOn) {
    // A command below the table, which the driver refuses with a message.
    const draxo::host::CallResult r = inst_->call(draxo::kFirstCommand - 1, nullptr);
    EXPECT_EQ(r.code, 2);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(Shown(r.messages.back()),
              (std::pair<int, std::string>{32, "DRAXO> Exited VpiMain() #1"}));
}

// A port that takes no more output (here a pty whose other side nobody
// reads, its buffers full; on a real line a wedged USB adapter or a stalled
// network serial server): every request fails after its write time-out, the
// wire time of its bytes and a second, and every call ends.
TEST_F(DriverOverPty, APortThatTakesNoOutputFailsEveryCallInBoundedTime) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string port = std::string(::ttyname(slave)).substr(std::strlen("/dev/"));
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    // Fill the buffers until they stay full: the kernel moves bytes on
    // between them a moment after a write.
    const std::string fill(4096, 'x');
    long filled = 0;
    for (int round = 0; round < 100; ++round) {
        long now = 0;
        for (ssize_t n = 0; (n = ::write(slave, fill.data(), fill.size())) > 0;) {
            now += n;
        }
        filled += now;
        if (now == 0 && round > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(filled, 0);
    ASSERT_LT(::write(slave, "x", 1), 1);
    ASSERT_TRUE(coldStart(port).ok());

    struct Case {
        const char* gate;
        bool write;
        std::size_t requestBytes;
        const char* failure;
        std::pair<int, std::string> summary;
    };
    const Case cases[] = {
        {"01M1",
         false,
         6,
         "DRAXO> DoRead() error sending data, retry ",
         {32, "DRAXO> SingleRead() , ret val is 2"}},
        {"01S1",
         true,
         14,
         "DRAXO> DoWrite() error sending write request, retry ",
         {8, "DRAXO> SingleWrite() , ret val is 2"}},
    };
    for (const Case& c : cases) {
        Gate g = gate(c.gate);
        const auto start = std::chrono::steady_clock::now();
        const Outcome r = c.write ? write(g, 150) : read(g);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.code, 2) << c.gate;
        // Four attempts, each the write time-out at 9600 baud 8N1: 2 ms a
        // byte and 1000 ms.
        const auto writeTimeout = std::chrono::milliseconds(2 * c.requestBytes + 1000);
        EXPECT_GE(elapsed, 4 * writeTimeout) << c.gate;
        EXPECT_LT(elapsed, 4 * writeTimeout + std::chrono::seconds(2)) << c.gate;
        int failures = 0;
        for (const Message& m : r.messages) {
            failures += m.text.rfind(c.failure, 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(failures, 4) << c.gate;
        ASSERT_FALSE(r.messages.empty()) << c.gate;
        EXPECT_EQ(Shown(r.messages.back()), c.summary) << c.gate;
    }
    inst_->closeCom();
    ::close(master);
    ::close(slave);
}

TEST_F(DriverOverPty, ThePortIsHeldExclusively) {
    ScriptedController controller;
    ASSERT_TRUE(coldStart(controller.portName()).ok());
    ASSERT_EQ(inst_->reOpenCom().code, 2); // reopening a held port fails
    ASSERT_EQ(inst_->closeCom().code, 0);
    ASSERT_EQ(inst_->reOpenCom().code, 0);
}

} // namespace
