// Program values read and written through the real libdraxo.so: every
// request goes out with the selectors its value is addressed with, set in
// the instance's segment gates first, whichever order the values come in.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "driver.h"
#include "init_file.h"
#include "instance.h"
#include "line_settings.h"
#include "program_access.h"
#include "values.h"

namespace draxo::host {
namespace {

Driver& driver() {
    static Driver d(DRAXO_LIB);
    return d;
}

// Requests that reached the other side of a pty nobody answers on, as
// text without the control characters of reads (EOT, ENQ).
std::string requests(int master) {
    std::string got;
    char buf[256];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 20) == 1) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == 0x05) {
                got += ' ';
            } else if (buf[i] != 0x04) {
                got += buf[i];
            }
        }
    }
    return got;
}

TEST(ProgramAccess, EachValueGoesOutWithItsOwnSelectors) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    LineSettings line;
    line.port = name;
    line.timeoutMs = 10;
    Instance inst(driver());
    ASSERT_EQ(inst.coldStart(coldStartParams(line), makeInitFile({1, 2}, std::nullopt).text).code,
              0);
    ProgramAccess access(inst);
    float value = 0;
    // Nobody answers: each read goes out four times, with its selectors.
    struct Case {
        unsigned station;
        const char* id;
        const char* selectors;
    } reads[] = {
        {1, "TM", "PN03SN07"}, {1, "LE", "PN03SN08"}, // only SN changes
        {2, "TM", "PN03SN07"},                        // another station's selectors
        {1, "RE", "PN16TN00"}, {1, "P1", "PO02"},     {2, "A3", "AN16"}, {1, "S1", ""},
    };
    for (const Case& c : reads) {
        const ProgramItem item = programItem(c.station, c.id, c.selectors);
        const Outcome o = access.read(item, value);
        EXPECT_EQ(o.cause, Cause::NoAnswer) << o.detail;
        char want[32];
        std::snprintf(want, sizeof want, "%02u%s%s ", c.station, c.selectors, c.id);
        EXPECT_EQ(requests(master), std::string(want) + want + want + want) << c.id;
    }
    // A write sets its selectors as a read does, and names them in front.
    const ProgramItem tm = programItem(1, "TM", "PN05SN02");
    access.write(tm, encodeWriteValue(tm.gate, "00:30:00"));
    const std::string written = requests(master);
    EXPECT_EQ(written.substr(0, 22), "01\x02PN05SN02TM00.30.00\x03") << written;
    ::close(master);
}

} // namespace
} // namespace draxo::host
