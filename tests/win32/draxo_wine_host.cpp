// A 32-bit host for DRAXO.dll, run under wine by the native test suite.
// It loads the driver the way a host application does, through the host
// library (LoadLibrary from its own folder with the KORVAN.dll beside it,
// VpiMain by GetProcAddress, the driver's log through korvan's sink),
// prints one line per check and a closing line "N passed, M failed", and
// exits 0 only when nothing failed.
//
//   draxo_wine_host.exe            identification and dispatch
//   draxo_wine_host.exe port COMn  port lifecycle on COMn
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "draxo/records.h"
#include "driver.h"
#include "errors.h"
#include "instance.h"
#include "instance/instance_block.h"
#include "line_settings.h"

namespace {

using draxo::VpiCallBlock;
using draxo::VpiInfo;
using draxo::host::Driver;
using draxo::host::Message;

int g_passed = 0;
int g_failed = 0;

bool check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? g_passed : g_failed);
    return ok;
}

void dumpMessages(const std::vector<Message>& messages) {
    for (const Message& m : messages) {
        std::printf("       [%d] %s\n", static_cast<int>(m.messageClass), m.text.c_str());
    }
}

bool hasMessage(const std::vector<Message>& messages, std::int32_t cls, const std::string& text) {
    for (const Message& m : messages) {
        if (m.messageClass == cls && m.text == text) {
            return true;
        }
    }
    return false;
}

int finish() {
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    std::fflush(stdout);
    return g_failed == 0 ? 0 : 1;
}

std::string expectedNameBlock() {
    std::string s = "R.K.C., REX-series";
    s += '\0';
    s += "REX-P200 series controllers and compatibles";
    s += '\0';
    s += '\0';
    return s; // 19 + 44 + 1 = 64 bytes
}

std::string expectedBanner() {
    const std::string rule(71, '\xCD');
    const std::string line =
        " DRAXO:  R K C ,  R E X - series  controllers          (32-bit driver) ";
    std::string s = "\x08";
    s += "\xC9" + rule + "\xBB\n";
    s += "\xBA" + line + "\xBA\n";
    s += "\xC8" + rule + "\xBC";
    s += '\0';
    return s; // 222 characters and the NUL
}

// A call without an instance block, straight through the library's
// low-level entry: identification and dispatch need none.
draxo::host::CallResult callWithoutInstance(Driver& driver, std::int32_t command, void* params) {
    VpiCallBlock call{nullptr, command, 0, 0, params};
    return driver.call(call);
}

void identification(Driver& driver) {
    // GetVpiInfo: every byte of the record written, the instance not read.
    VpiInfo info;
    std::memset(&info, 0xA5, sizeof info);
    const draxo::host::CallResult r = callWithoutInstance(driver, draxo::kGetVpiInfo, &info);
    check(r.code == 0, "GetVpiInfo returns 0 with a null instance");
    check(info.word0 == 70, "VpiInfo word 0 is 70");
    check(info.instanceSize == draxo::kInstanceSize,
          "VpiInfo instance size is " + std::to_string(draxo::kInstanceSize));
    check(info.word4 == 4, "VpiInfo word 4 is 4");
    check(info.defaultLine.baud == 9600 && info.defaultLine.dataBits == 8 &&
              info.defaultLine.stopBits == 0 && info.defaultLine.parity == 0,
          "VpiInfo default line 9600/8/0/0");
    check(info.word7 == 0, "VpiInfo last word is 0");

    const std::string name = expectedNameBlock();
    check(name.size() == 64, "expected name block is 64 bytes");
    check(info.name != nullptr && std::memcmp(info.name, name.data(), name.size()) == 0,
          "name block, 64 bytes");

    const std::string banner = expectedBanner();
    check(banner.size() == 223, "expected banner is 223 bytes");
    check(info.banner != nullptr && std::strlen(info.banner) == banner.size() - 1 &&
              std::memcmp(info.banner, banner.data(), banner.size()) == 0,
          "banner, 222 bytes and the NUL");

    if (!check(r.messages.size() == 1 && r.messages[0].messageClass == 8 &&
                   r.messages[0].text == "DRAXO> GetVpiInfo() exited",
               "GetVpiInfo logs class 8 \"DRAXO> GetVpiInfo() exited\" once")) {
        dumpMessages(r.messages);
    }

    // Dispatch through the DLL boundary: codes outside the table, empty
    // slots and the unsupported block commands.
    struct Case {
        std::int32_t command;
        std::int32_t result;
        const char* message; // class 32, or none
    };
    std::vector<Case> cases = {
        {draxo::kFirstCommand - 1, 2, "DRAXO> Exited VpiMain() #1"},
        {draxo::kLastCommand + 1, 2, "DRAXO> Exited VpiMain() #1"},
    };
    for (const std::int32_t empty : draxo::kEmptyCommandSlots) {
        cases.push_back({empty, 2, "DRAXO> Exited VpiMain() #2"});
    }
    for (const std::int32_t block : draxo::kBlockCommands) {
        cases.push_back({block, 1, nullptr});
    }
    for (const Case& c : cases) {
        const draxo::host::CallResult bad = callWithoutInstance(driver, c.command, nullptr);
        const std::string what = "command " + std::to_string(c.command);
        check(bad.code == c.result, what + " returns " + std::to_string(c.result) + " (got " +
                                        std::to_string(bad.code) + ")");
        const bool logged = c.message == nullptr
                                ? bad.messages.empty()
                                : bad.messages.size() == 1 && bad.messages[0].messageClass == 32 &&
                                      bad.messages[0].text == c.message;
        if (!check(logged, what + (c.message == nullptr
                                       ? " logs nothing"
                                       : std::string(" logs class 32 \"") + c.message + "\""))) {
            dumpMessages(bad.messages);
        }
    }
}

// The port handle the driver keeps in the instance block: a host that reads
// the block sees it in bytes 4..7.
std::uint32_t handleOf(const draxo::host::Instance& inst) {
    static_assert(offsetof(draxo::InstanceBlock, handle) == 4);
    std::uint32_t h;
    std::memcpy(&h, inst.blockBytes() + offsetof(draxo::InstanceBlock, handle), sizeof h);
    return h;
}

void portLifecycle(Driver& driver, const std::string& port) {
    // Host memory is not cleared before ColdStart.
    draxo::host::Instance inst(driver, 1, 0xCC);
    draxo::host::LineSettings line;
    line.port = port;
    line.timeoutMs = 100;

    // The library hands the driver its init file in the current folder.
    draxo::host::Outcome o = inst.coldStart(draxo::host::coldStartParams(line), "1 = P200\n");
    bool ok =
        check(o.code == 0, "ColdStart " + port + " returns 0 (got " + std::to_string(o.code) + ")");
    ok &= check(handleOf(inst) != 0, "ColdStart leaves a handle in the instance block");
    ok &= check(hasMessage(o.messages, 32, "Station 1 = P200"), "ColdStart read the init file");
    ok &= check(hasMessage(o.messages, 32, "DRAXO> ColdStart() exited, 0"),
                "ColdStart logs its exit");
    if (!ok) {
        dumpMessages(o.messages);
    }

    struct Step {
        const char* name;
        bool reopen;
        bool open; // a handle afterwards
        const char* message;
    };
    const Step steps[] = {
        {"CloseCom", false, false, "DRAXO> CloseCom() exited 0"},
        {"ReOpenCom", true, true, "DRAXO> ReOpenCom() exited 0"},
        {"CloseCom again", false, false, "DRAXO> CloseCom() exited 0"},
    };
    for (const Step& s : steps) {
        o = s.reopen ? inst.reOpenCom() : inst.closeCom();
        ok = check(o.code == 0,
                   std::string(s.name) + " returns 0 (got " + std::to_string(o.code) + ")");
        ok &= check((handleOf(inst) != 0) == s.open,
                    std::string(s.name) + (s.open ? " leaves a handle" : " clears the handle"));
        ok &= check(inst.portOpen() == s.open,
                    std::string(s.name) + (s.open ? " opens the port" : " closes the port") +
                        " as its result says");
        ok &= check(hasMessage(o.messages, 8, s.message),
                    std::string(s.name) + " logs \"" + s.message + "\"");
        if (!ok) {
            dumpMessages(o.messages);
        }
    }
}

int usage() {
    std::fprintf(stderr, "usage: draxo_wine_host.exe [port COMn]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string port;
    if (argc == 3 && std::strcmp(argv[1], "port") == 0) {
        port = argv[2];
        if (port.empty() || port.size() >= draxo::kPortNameSize) {
            return usage();
        }
    } else if (argc != 1) {
        return usage();
    }

    try {
        Driver driver; // DRAXO.dll beside this program, with its KORVAN.dll
        check(true, "loaded " + driver.path().string() + " (" + driver.info().build + ")");
        if (port.empty()) {
            identification(driver);
        } else {
            portLifecycle(driver, port);
        }
    } catch (const draxo::host::LoadError& e) {
        check(false, e.what());
    }
    return finish();
}
