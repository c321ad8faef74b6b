// The library with the real libdraxo.so: loading, port state from the
// commands' results, instances on several threads, and the init folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "errors.h"
#include "init_file.h"
#include "instance.h"
#include "line_settings.h"
#include "work_dir.h"

namespace draxo::host {
namespace {

namespace fs = std::filesystem;

// One Driver for every test in this binary, loaded on first call from DRAXO_LIB; all instances and
// threads share it.
Driver& driver() {
    static Driver d(DRAXO_LIB);
    return d;
}

ColdStartParams lineOn(const std::string& port) {
    LineSettings line;
    line.port = port;
    // A 10 ms timeout keeps reads that get no answer short.
    line.timeoutMs = 10;
    return coldStartParams(line);
}

// A pty whose master the test holds; the slave is the port.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    // The slave is closed at once, since the driver opens the port by its path; the master stays
    // open so the test can see what was sent.
    Pty() {
        char name[128] = {};
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        ::close(slave);
    }
    ~Pty() { ::close(master); }
    // What reached the master side so far.
    std::string received() const {
        std::string got;
        char buf[256];
        pollfd p{master, POLLIN, 0};
        // Reads in 256-byte chunks until 20 ms pass with nothing to read, so each call empties
        // what arrived so far and the next starts fresh.
        while (::poll(&p, 1, 20) == 1) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(Loading, NamesWhatIsMissing) {
    try {
        Driver d("/nonexistent/libdraxo.so");
        FAIL() << "loaded";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
    // The driver alone in a folder, without its korvan.
    const fs::path dir = fs::temp_directory_path() / ("host-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(DRAXO_LIB, dir / "libdraxo.so", fs::copy_options::overwrite_existing);
    try {
        // The copy sits in a folder without libkorvan.so, so loading must fail and name that
        // library.
        Driver d(dir / "libdraxo.so");
        FAIL() << "loaded";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("it needs libkorvan.so, which is not in its folder"),
                  std::string::npos)
            << e.what();
    }
    fs::remove_all(dir);
}

TEST(Loading, IdentificationAndBuild) {
    const DriverInfo& info = driver().info();
    EXPECT_EQ(info.vendor, "R.K.C., REX-series");
    // The banner names a 32-bit driver, while build follows this build's pointer width: 8-byte
    // pointers give "64-bit Linux build (libdraxo.so)".
    EXPECT_NE(info.banner.find("(32-bit driver)"), std::string::npos);
    EXPECT_EQ(info.build, std::to_string(sizeof(void*) * 8) + "-bit Linux build (libdraxo.so)");
}

TEST(PortState, FollowsTheCommandsResults) {
    Pty pty;
    Instance inst(driver());
    EXPECT_EQ(inst.portState(), PortState::Closed);
    // ColdStart with a one-station init file on the pty's path opens the port.
    ASSERT_EQ(inst.coldStart(lineOn(pty.path), makeInitFile({1}, std::nullopt).text).code, 0);
    EXPECT_EQ(inst.portState(), PortState::Open);

    Gate g(parseGateAddress("01M1"));
    ASSERT_TRUE(inst.parse(g).ok());
    // Nothing answers on the pty, so the read ends with code 2 and NoAnswer, yet the request text
    // 01M1 must have reached the master.
    Outcome r = inst.read(g);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.cause, Cause::NoAnswer);
    EXPECT_NE(pty.received().find("01M1"), std::string::npos);

    ASSERT_EQ(inst.closeCom().code, 0);
    EXPECT_EQ(inst.portState(), PortState::Closed);
    // With the port closed, the read is refused as NoPort and nothing reaches the pty.
    r = inst.read(g);
    EXPECT_EQ(r.cause, Cause::NoPort);
    EXPECT_EQ(pty.received(), "");

    ASSERT_EQ(inst.reOpenCom().code, 0);
    EXPECT_TRUE(inst.portOpen());
    // A second open of a held port fails and leaves the first in use.
    EXPECT_NE(inst.reOpenCom().code, 0);
    EXPECT_TRUE(inst.portOpen());

    // A new ColdStart closes the open port first, so it is not left held.
    ASSERT_EQ(inst.coldStart(lineOn(pty.path), "1 = P200\n").code, 0);
    EXPECT_TRUE(inst.portOpen());

    Instance other(driver(), 2);
    // A port path that does not exist makes ColdStart answer 1 and leaves the port closed.
    const Outcome refused = other.coldStart(lineOn("pts/999999"), "1 = P200\n");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(other.portState(), PortState::Closed);
    // NULLDEV is accepted but gives NoCommunication, and reads on it are refused as NoPort.
    ASSERT_EQ(other.coldStart(lineOn("NULLDEV"), "1 = P200\n").code, 0);
    EXPECT_EQ(other.portState(), PortState::NoCommunication);
    EXPECT_EQ(other.read(g).cause, Cause::NoPort);
}

TEST(Threads, EveryInstanceGetsItsOwnMessagesAndSelectors) {
    constexpr int kLines = 4;
    constexpr int kRounds = 300;
    // Each thread writes only its own entry of problems, and they are read only after join.
    std::vector<std::string> problems(kLines);
    std::vector<std::thread> threads;
    for (int t = 0; t < kLines; ++t) {
        threads.emplace_back([t, &problems] {
            // Each thread has its own instance, station t + 1 and NULLDEV line, so any value or
            // message from another thread would show crossed routing.
            const unsigned station = static_cast<unsigned>(t + 1);
            Instance inst(driver(), static_cast<std::uint32_t>(t + 1));
            if (inst.coldStart(lineOn("NULLDEV"), makeInitFile({station}, std::nullopt).text)
                    .code != 0) {
                problems[t] = "ColdStart failed";
                return;
            }
            char text[8];
            // %02u turns station 1 into "0125" and "01M1".
            std::snprintf(text, sizeof text, "%02u25", station);
            Gate selector(parseGateAddress(text), "line" + std::to_string(t));
            std::snprintf(text, sizeof text, "%02uM1", station);
            Gate measured(parseGateAddress(text), "line" + std::to_string(t));
            if (!inst.parse(selector).ok() || !inst.parse(measured).ok()) {
                problems[t] = "parse failed";
                return;
            }
            // The loop stops at the first problem recorded.
            for (int i = 0; i < kRounds && problems[t].empty(); ++i) {
                // Values cycle through 0 to 16, all valid segment values, and differ between
                // threads in the same round.
                const WriteValue v =
                    encodeWriteValue(selector.address(), std::to_string((i + t) % 17));
                if (!inst.write(selector, v).ok() || !inst.read(selector).ok() ||
                    selector.value() != (i + t) % 17) {
                    problems[t] = "selector round trip " + std::to_string(i);
                }
                // A read without a port logs a message naming this line's gate.
                const Outcome r = inst.read(measured);
                if (r.cause != Cause::NoPort) {
                    problems[t] = "cause " + std::string(causeText(r.cause));
                }
                for (const Message& m : r.messages) {
                    if (m.text.find("ret val") == std::string::npos) {
                        problems[t] = "foreign message: " + m.text;
                    }
                }
                // A refused value names this instance's gate, never another's.
                const Outcome w = inst.write(selector, WriteValue{{0, 0, 17, 0}, 17});
                bool own = false;
                for (const Message& m : w.messages) {
                    own = own || m.text.find("segment gate > 16") != std::string::npos;
                }
                if (w.cause != Cause::OutOfRange || !own || w.messages.size() != 2) {
                    problems[t] = "refusal not routed here";
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kLines; ++t) {
        EXPECT_EQ(problems[t], "") << "line " << t;
    }
}

TEST(InitFolder, NothingLeftBehindAndStaleFoldersCleared) {
    const fs::path tmp = fs::temp_directory_path();
    // A folder of a process that is gone, and one of a process that lives.
    const fs::path stale = tmp / "draxo-init-2147483646-1";
    // The parent process is alive, so a folder named with its pid must survive the clearing.
    const fs::path live = tmp / ("draxo-init-" + std::to_string(::getppid()) + "-1");
    fs::create_directories(stale);
    fs::create_directories(live);
    std::ofstream(stale / "DRAXO01.INT") << "1 = P200\n";

    // Counts folders in the temp directory whose names start with draxo-init- and this process's
    // pid.
    auto folders = [&tmp] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(tmp)) {
            n += e.path().filename().string().rfind("draxo-init-" + std::to_string(::getpid()),
                                                    0) == 0;
        }
        return n;
    };
    const fs::path here = fs::current_path();
    Instance inst(driver());
    ASSERT_EQ(inst.coldStart(lineOn("NULLDEV"), "3 = P200\n").code, 0);
    // ColdStart must leave no folder of this process behind and the working folder unchanged.
    EXPECT_EQ(folders(), 0);
    EXPECT_EQ(fs::current_path(), here);
    removeStaleInitFolders(); // done once per process, before its first ColdStart
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    fs::remove_all(live);

    Gate g(parseGateAddress("03M1"));
    EXPECT_TRUE(inst.parse(g).ok()); // the init file reached the driver
}

TEST(Ending, AnEndedDriverIsRefusedNotBelieved) {
    Instance inst(driver());
    ASSERT_EQ(inst.coldStart(lineOn("NULLDEV"), "1 = P200\n").code, 0);
    Gate g(parseGateAddress("0125"));
    ASSERT_TRUE(inst.parse(g).ok());
    // endVpi ends the one Driver that driver() shares, so ended() reports it for every instance.
    ASSERT_EQ(inst.endVpi().code, 0);
    EXPECT_TRUE(driver().ended());
    // The driver would answer 0 and store nothing: a read is refused.
    const Outcome r = inst.read(g);
    // The read is refused with code 1 and DriverEnded and carries no messages.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.cause, Cause::DriverEnded);
    EXPECT_TRUE(r.messages.empty());
}

} // namespace
} // namespace draxo::host
