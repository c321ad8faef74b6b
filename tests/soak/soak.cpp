// draxo_soak: many mixed reads and writes through libdraxo.so, driven by
// the host library, against a faulty rexsim line, checked afterwards
// against the simulator's journal and state; then CloseCom/ReOpenCom
// cycles checked for leaked descriptors.
//
//   draxo_soak [--calls N] [--seed S] [--faults P] [--late P] [--late-ms MS]
//              [--cycles C] [--driver PATH] [--keep]
//
// Exit code 0 when every check held, 1 when one failed, 2 on a setup error.

#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "draxo/value_slot.h"
#include "driver.h"
#include "gate.h"
#include "init_file.h"
#include "instance.h"
#include "line_settings.h"
#include "rexsim_line.h"
#include "values.h"

namespace {

using draxo::host::Gate;
using draxo::host::Instance;
using draxo::support::decodeValueText;
using draxo::support::secondsSince;
using Clock = std::chrono::steady_clock;

enum class Group { Plain, PN, PNSN, PNTN, PO, AN };

struct GateDef {
    const char* id;
    Group group;
    bool writable;
    bool time;
    int lo, hi; // whole numbers a write may send
};

// Identifiers of every prefix group, most of them writable and with wide
// ranges so that values rarely repeat between gates.
const GateDef kGates[] = {
    {"S1", Group::Plain, true, false, -199, 1372},  {"PB", Group::Plain, true, false, -199, 199},
    {"TC", Group::Plain, true, false, 1, 100},      {"TR", Group::Plain, true, true, 0, 0},
    {"M1", Group::Plain, false, false, -199, 1372}, {"ET", Group::Plain, false, true, 0, 0},
    {"RR", Group::PN, true, false, 0, 9999},        {"ZW", Group::PN, true, false, 0, 999},
    {"LE", Group::PNSN, true, false, -199, 1372},   {"TM", Group::PNSN, true, true, 0, 0},
    {"TO", Group::PNTN, true, true, 0, 0},          {"TF", Group::PNTN, true, true, 0, 0},
    {"P1", Group::PO, true, false, 1, 999},         {"I1", Group::PO, true, false, 0, 3600},
    {"MH", Group::PO, true, false, -5, 105},        {"A1", Group::AN, true, false, -199, 1372},
    {"A3", Group::AN, true, false, 0, 999},
};
constexpr int kGateCount = static_cast<int>(std::size(kGates));
const int kStationsUsed[] = {1, 2};

// The driver-side selectors of one station, as the segment gates set them.
struct Selectors {
    unsigned pn = 0, sn = 0, tn = 0, po = 0, an = 0;
};

std::string Two(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02u", v);
    return b;
}

// The text between controller address and ENQ of a read of `g`.
std::string RequestText(const GateDef& g, const Selectors& s) {
    switch (g.group) {
    case Group::Plain:
        return g.id;
    case Group::PN:
        return "PN" + Two(s.pn) + g.id;
    case Group::PNSN:
        return "PN" + Two(s.pn) + "SN" + Two(s.sn) + g.id;
    case Group::PNTN:
        return "PN" + Two(s.pn) + "TN" + Two(s.tn) + g.id;
    case Group::PO:
        return "PO" + Two(s.po) + g.id;
    case Group::AN:
        return "AN" + Two(s.an) + g.id;
    }
    return g.id;
}

// A value a write may send, and the data text the controller must receive.
struct SoakValue {
    float value;
    std::string text;
};

SoakValue PickValue(const GateDef& g, std::mt19937& rng) {
    char b[16];
    if (g.time) {
        const unsigned h = std::uniform_int_distribution<unsigned>(0, 99)(rng);
        const unsigned m = std::uniform_int_distribution<unsigned>(0, 59)(rng);
        const unsigned s = std::uniform_int_distribution<unsigned>(0, 59)(rng);
        std::snprintf(b, sizeof b, "%02u.%02u.%02u", h, m, s);
        return {static_cast<float>(h * 10000 + m * 100 + s), b};
    }
    const int v = std::uniform_int_distribution<int>(g.lo, g.hi)(rng);
    std::snprintf(b, sizeof b, "%06d", v);
    // A fraction is cut off by the driver; give some values one, of the
    // sign of the value so that the cut goes towards zero.
    const float frac = (v % 3 == 0) ? 0.0f : (v < 0 ? -0.25f : 0.75f);
    return {static_cast<float>(v) + frac, b};
}

struct CallRecord {
    bool write = false;
    int station = 0;
    int gate = 0;
    std::string text;     // request text
    std::string sentData; // writes: the data text expected on the line
    std::int32_t result = -1;
    float stored = 0; // reads: the slot afterwards
    double wallStart = 0, wallEnd = 0;
};

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Options {
    long calls = 1500;
    std::uint64_t seed = 7;
    double faults = 0.03; // every fault kind
    double late = 0.1;    // late answers, more often than the other faults
    double lateMs = 130;  // just above the reply time-out
    int cycles = 1000;
    unsigned replyTimeoutMs = 100;
    std::string driver = DRAXO_LIBRARY;
    bool keep = false;
};

struct JournalFrame {
    double t;
    std::string value; // empty: no frame carried a value
    std::string fault;
};

struct JournalWrite {
    double t;
    std::string data;
};

using Key = std::pair<int, std::string>; // station, request text

// The driver's messages by shape: numbers and quoted gate texts folded, so
// that the summary shows which failures were met and how often.
struct MessageCounts {
    std::map<std::string, long> byShape;
    void count(const draxo::host::Message& m) {
        std::string shape = "[" + std::to_string(m.messageClass) + "] ";
        bool quoted = false;
        for (const char* p = m.text.c_str(); *p != '\0'; ++p) {
            if (*p == '\'') {
                quoted = !quoted;
                shape += quoted ? "'..." : "'";
            } else if (quoted) {
            } else if (*p == '0' && p[1] == 'x') {
                shape += "0x#";
                for (p += 2; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
                }
                --p;
            } else if (*p >= '0' && *p <= '9') {
                if (shape.back() != '#') {
                    shape += '#';
                }
            } else {
                shape += *p;
            }
        }
        ++byShape[shape];
    }
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"draxo_soak: mixed traffic on a faulty rexsim line, checked against its journal"};
    app.add_option("--calls", o.calls, "driver calls")->check(CLI::Range(1L, 1000000000L));
    app.add_option("--seed", o.seed, "seed of the traffic and the faults");
    app.add_option("--faults", o.faults, "share of answers with each fault")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--late", o.late, "share of late answers")->check(CLI::Range(0.0, 1.0));
    app.add_option("--late-ms", o.lateMs, "how late a late answer is")
        ->check(CLI::Range(0.0, 60000.0));
    app.add_option("--cycles", o.cycles, "open-close cycles")->check(CLI::Range(0, 1000000000));
    app.add_option("--driver", o.driver, "the driver library");
    app.add_flag("--keep", o.keep, "keep the run's folder");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    int failures = 0;
    auto fail = [&](const std::string& what) {
        if (++failures <= 20) {
            std::cout << "FAIL " << what << "\n";
        }
    };

    MessageCounts messages;
    const auto countMessage = [&messages](const draxo::host::Message& m) { messages.count(m); };
    try {
        draxo::support::ScratchDir dir("draxo-soak");
        const std::string journalPath = (dir.path() / "journal.jsonl").string();

        draxo::host::Driver driver(o.driver);
        auto sim = std::make_unique<draxo::support::Rexsim>(
            REXSIM_BINARY,
            std::vector<std::string>{"--stations", "1,2", "--frozen", "--faults",
                                     std::to_string(o.faults), "--late", std::to_string(o.late),
                                     "--late-ms", std::to_string(o.lateMs), "--seed",
                                     std::to_string(o.seed), "--journal", journalPath},
            dir.path(), "rexsim");

        // 9600 baud 8N1, the line the bounds below are worked out for.
        const auto lineOn = [&o](const std::string& port) {
            draxo::host::LineSettings line;
            line.port = port;
            line.timeoutMs = o.replyTimeoutMs;
            return draxo::host::coldStartParams(line);
        };
        const std::string initText = draxo::host::makeInitFile({1, 2}, std::nullopt).text;
        Instance inst(driver, 1);
        inst.setListener(countMessage);
        if (const auto started = inst.coldStart(lineOn(sim->portName()), initText); !started.ok()) {
            std::cerr << "ColdStart on " << sim->portName() << " failed: " << started.detail
                      << "\n";
            return 2;
        }

        std::mt19937 rng(static_cast<std::uint32_t>(o.seed));
        std::map<int, Selectors> selectors;
        std::map<int, std::vector<Gate>> gates;
        std::map<int, std::vector<Gate>> segments; // PN SN TN PO AN
        const char* segmentCodes[5] = {"25", "30", "35", "41", "49"};
        const auto parsed = [&inst](const std::string& address) {
            Gate g(draxo::host::parseGateAddress(address));
            if (const auto r = inst.parse(g); !r.ok()) {
                throw std::runtime_error("parser refused " + address + ": " + r.detail);
            }
            return g;
        };
        for (int st : kStationsUsed) {
            for (int i = 0; i < kGateCount; ++i) {
                gates[st].push_back(parsed(Two(static_cast<unsigned>(st)) + kGates[i].id));
            }
            for (int k = 0; k < 5; ++k) {
                segments[st].push_back(parsed(Two(static_cast<unsigned>(st)) + segmentCodes[k]));
            }
        }
        auto setSelector = [&](int st, int k, unsigned v) {
            Gate& g = segments[st][static_cast<std::size_t>(k)];
            if (!inst.write(g, draxo::host::encodeWriteValue(g.address(), v)).ok()) {
                fail("segment gate write " + g.label());
            }
            unsigned* fields[5] = {&selectors[st].pn, &selectors[st].sn, &selectors[st].tn,
                                   &selectors[st].po, &selectors[st].an};
            *fields[k] = v;
        };
        // Distinct starting values for every gate and selector set that the
        // run can reach, so that a reply landing in the wrong gate shows.
        std::set<Key> seeded;
        auto seed = [&](int st) {
            for (int i = 0; i < kGateCount; ++i) {
                const std::string text = RequestText(kGates[i], selectors[st]);
                if (!seeded.insert({st, text}).second) {
                    continue;
                }
                const std::string reply = sim->command("set " + std::to_string(st) + " " + text +
                                                       " " + PickValue(kGates[i], rng).text);
                if (reply != "OK") {
                    throw std::runtime_error("set " + text + ": " + reply);
                }
            }
        };
        for (int st : kStationsUsed) {
            for (int k = 0; k < 5; ++k) {
                setSelector(st, k, static_cast<unsigned>(st + k));
            }
            seed(st);
        }

        // The bound of one call as the README states it, for this line:
        // 9600 baud 8N1 (2 ms a character, rounded up), no IFG, the reply
        // time-out T. Per attempt: the flush (64 reads of 50 ms at most),
        // the request within its write time-out (2 ms a byte and 1000 ms)
        // and 1 ms, then a read's reception (under 33 T) and its EOT within
        // its write time-out and 1 ms, or a write's wait for its ACK (T).
        // After four attempts, listening for late answers (under 33 T).
        const double timeoutMs = o.replyTimeoutMs;
        const double flushMs = 64 * 50;
        const auto writeTimeout = [](double bytes) { return bytes * 2 + 1000; };
        const double readBoundMs =
            4 * (flushMs + writeTimeout(14) + 1 + 33 * timeoutMs + writeTimeout(1) + 1) +
            33 * timeoutMs;
        const double writeBoundMs =
            4 * (flushMs + writeTimeout(24) + 1 + timeoutMs) + 33 * timeoutMs;

        std::vector<CallRecord> calls;
        calls.reserve(static_cast<std::size_t>(o.calls));
        // Results with the cause the host library gives them.
        using ResultCounts = std::map<std::pair<std::int32_t, std::string>, long>;
        ResultCounts readResults, writeResults;
        double worstMs[2] = {0, 0}; // reads, writes
        std::string worstWhat[2];
        const auto runStart = Clock::now();
        // Hosts scan a plant gate by gate: the same identifier at one
        // controller, then at the other. A late answer of the first fits
        // the second's request whenever their request texts are the same.
        for (long n = 0; n < o.calls;) {
            const int first = kStationsUsed[std::uniform_int_distribution<int>(0, 1)(rng)];
            const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
            if (roll < 2) {
                // Another selector: later requests of that group change.
                const int k = std::uniform_int_distribution<int>(0, 4)(rng);
                setSelector(first, k, std::uniform_int_distribution<unsigned>(0, 9)(rng));
                seed(first);
                continue;
            }
            const int gi = std::uniform_int_distribution<int>(0, kGateCount - 1)(rng);
            const GateDef& def = kGates[gi];
            for (const int st : {first, 3 - first}) {
                if (n++ >= o.calls) {
                    break;
                }
                Gate& g = gates[st][static_cast<std::size_t>(gi)];
                CallRecord c;
                c.station = st;
                c.gate = gi;
                c.text = RequestText(def, selectors[st]);
                c.write = def.writable && roll < 45;
                // A write's value goes into the slot as it is, fraction and
                // all, for the driver to cut; a read's slot holds a value no
                // frame carries, which a failed read must leave alone.
                SoakValue wv{0, ""};
                alignas(4) unsigned char slot[draxo::kValueSlotSize];
                draxo::SetSlotFloat(slot, -12345.5f);
                if (c.write) {
                    wv = PickValue(def, rng);
                    c.sentData = wv.text;
                }
                c.wallStart = WallNow();
                const auto t0 = Clock::now();
                const draxo::host::Outcome r =
                    c.write ? inst.write(g, draxo::host::uncheckedWriteValue(wv.value))
                            : inst.readInto(g, slot);
                const double ms = secondsSince(t0) * 1000.0;
                c.wallEnd = WallNow();
                c.result = r.code;
                c.stored = draxo::SlotFloat(slot);
                const double boundMs = c.write ? writeBoundMs : readBoundMs;
                if (ms > worstMs[c.write]) {
                    worstMs[c.write] = ms;
                    worstWhat[c.write] = g.label() + " result " + std::to_string(c.result);
                }
                if (ms > boundMs) {
                    fail((c.write ? "write " : "read ") + g.label() + " took " +
                         std::to_string(ms) + " ms, bound " + std::to_string(boundMs) + " ms");
                }
                if (!c.write && c.result != 0 && c.stored != -12345.5f) {
                    fail("failed read of " + g.label() + " changed the slot");
                }
                ++(c.write ? writeResults : readResults)[{
                    c.result, r.ok() ? "" : std::string(draxo::host::causeText(r.cause))}];
                calls.push_back(std::move(c));
            }
        }
        const double runSeconds = secondsSince(runStart);

        // The simulator's state of every gate that a write reached.
        std::map<Key, std::string> finalState;
        for (const CallRecord& c : calls) {
            if (c.write && !finalState.count({c.station, c.text})) {
                finalState[{c.station, c.text}] =
                    sim->command("get " + std::to_string(c.station) + " " + c.text);
            }
        }
        const std::string stats = sim->command("stats");
        sim.reset(); // the journal is complete once the simulator has ended

        std::map<Key, std::vector<JournalFrame>> frames;
        std::map<Key, std::vector<JournalWrite>> accepted;
        {
            std::ifstream in(journalPath);
            std::string line;
            while (std::getline(in, line)) {
                const auto j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_object()) {
                    fail("journal line is not JSON: " + line);
                    continue;
                }
                const Key key{j.value("addr", -1), j.value("text", std::string())};
                const double t = j.value("t", 0.0);
                if (j.contains("write")) {
                    accepted[key].push_back({t, j["write"].get<std::string>()});
                } else {
                    JournalFrame f{t, "", ""};
                    if (j["value"].is_string()) {
                        f.value = j["value"].get<std::string>();
                    }
                    if (j["fault"].is_string()) {
                        f.fault = j["fault"].get<std::string>();
                    }
                    frames[key].push_back(f);
                }
            }
        }

        // Every value read came in a frame sent for that very gate (same
        // controller, same request text), from the time a late reply to it
        // could still arrive up to the end of the call. Corrupted frames fail
        // their BCC and cannot count. A reply names no controller, so a late
        // frame of the other controller for the same request text fits the
        // request too: the driver must not let one land in a later call.
        const double slack = 0.05;
        const double lateWindow = (o.lateMs + o.replyTimeoutMs) / 1000.0 * 4;
        long readsChecked = 0, readsFromLateFrame = 0, wrongValues = 0, wrongFromOtherStation = 0;
        for (const CallRecord& c : calls) {
            if (c.write || c.result != 0) {
                continue;
            }
            ++readsChecked;
            bool current = false, earlier = false;
            for (const JournalFrame& f : frames[{c.station, c.text}]) {
                if (f.value.empty() || f.fault == "corrupt" || f.t < c.wallStart - lateWindow ||
                    f.t > c.wallEnd + slack || decodeValueText(f.value) != c.stored) {
                    continue;
                }
                (f.t >= c.wallStart - slack ? current : earlier) = true;
            }
            readsFromLateFrame += (!current && earlier) ? 1 : 0;
            if (current || earlier) {
                continue;
            }
            ++wrongValues;
            bool otherStation = false;
            for (const auto& [key, list] : frames) {
                if (key.second != c.text || key.first == c.station) {
                    continue;
                }
                for (const JournalFrame& f : list) {
                    otherStation =
                        otherStation ||
                        (f.fault == "late" && f.t >= c.wallStart - slack &&
                         f.t <= c.wallEnd + slack && decodeValueText(f.value) == c.stored);
                }
            }
            wrongFromOtherStation += otherStation ? 1 : 0;
            std::ostringstream s;
            s << "read of " << c.station << " " << c.text << " stored " << c.stored
              << ", which no frame for it carried"
              << (otherStation ? " (a late frame of the other controller did)" : "");
            fail(s.str());
        }

        // Every acknowledged write reached the controller with the data the
        // driver must send, during the call. An acknowledgement names no
        // request either: a late one must not confirm a later write.
        long writesChecked = 0, unstoredConfirmed = 0;
        for (const CallRecord& c : calls) {
            if (!c.write || c.result != 0) {
                continue;
            }
            ++writesChecked;
            bool found = false;
            for (const JournalWrite& w : accepted[{c.station, c.text}]) {
                found = found || (w.data == c.sentData && w.t >= c.wallStart - slack &&
                                  w.t <= c.wallEnd + slack);
            }
            if (!found) {
                ++unstoredConfirmed;
                char when[64];
                std::snprintf(when, sizeof when, " (call from %.3f to %.3f)", c.wallStart,
                              c.wallEnd);
                fail("write of " + c.sentData + " to " + std::to_string(c.station) + " " + c.text +
                     " was acknowledged but never stored" + when);
            }
        }
        // And the last acknowledged write of each gate is its state now,
        // unless a later write, refused to us but maybe taken, overwrote it.
        for (const auto& [key, state] : finalState) {
            std::vector<std::string> allowed;
            bool anyAck = false;
            for (const CallRecord& c : calls) {
                if (!c.write || Key{c.station, c.text} != key) {
                    continue;
                }
                if (c.result == 0) {
                    allowed.clear();
                    anyAck = true;
                }
                allowed.push_back(c.sentData);
            }
            if (!anyAck) {
                continue;
            }
            const float now = decodeValueText(state);
            const bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& d) {
                return decodeValueText(d) == now;
            });
            if (!ok) {
                fail("state of " + std::to_string(key.first) + " " + key.second + " is '" + state +
                     "', not the last acknowledged write '" + allowed.front() + "'");
            }
        }

        // Port handles and descriptors over CloseCom/ReOpenCom cycles, on a
        // fresh, fault-free simulator.
        draxo::support::Rexsim quiet(REXSIM_BINARY, {"--stations", "1,2", "--frozen"}, dir.path(),
                                     "quiet");
        Instance cycler(driver, 1);
        cycler.setListener(countMessage);
        if (!cycler.coldStart(lineOn(quiet.portName()), initText).ok()) {
            fail("ColdStart for the cycles");
        }
        Gate probe(draxo::host::parseGateAddress("01S1"), "cycle-probe");
        cycler.parse(probe);
        if (!cycler.read(probe).ok()) {
            fail("read before the cycles");
        }
        const int fdBefore = draxo::support::openDescriptors();
        int cycleFailures = 0;
        for (int i = 0; i < o.cycles; ++i) {
            if (!cycler.closeCom().ok() || !cycler.reOpenCom().ok()) {
                ++cycleFailures;
            }
        }
        const int fdAfter = draxo::support::openDescriptors();
        if (cycleFailures != 0) {
            fail(std::to_string(cycleFailures) + " of " + std::to_string(o.cycles) +
                 " CloseCom/ReOpenCom cycles failed");
        }
        if (fdAfter != fdBefore) {
            fail("descriptors " + std::to_string(fdBefore) + " before the cycles, " +
                 std::to_string(fdAfter) + " after");
        }
        if (!cycler.read(probe).ok()) {
            fail("read after the cycles");
        }
        cycler.closeCom();
        inst.closeCom();
        const int fdClosed = draxo::support::openDescriptors();

        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        long reads = 0, writes = 0;
        for (const CallRecord& c : calls) {
            ++(c.write ? writes : reads);
        }
        std::cout << "calls " << calls.size() << " (" << reads << " reads, " << writes
                  << " writes) in " << runSeconds << " s, seed " << o.seed << ", faults "
                  << o.faults << ", late answers " << o.late << " after " << o.lateMs
                  << " ms, reply time-out " << o.replyTimeoutMs << " ms\n";
        std::cout << "driver " << driver.path().string() << ", " << driver.info().build << "\n";
        auto printResults = [](const char* what, const ResultCounts& m) {
            std::cout << what << ":";
            for (const auto& [result, count] : m) {
                std::cout << " result " << result.first
                          << (result.second.empty() ? "" : " (" + result.second + ")") << " x"
                          << count;
            }
            std::cout << "\n";
        };
        printResults("reads", readResults);
        printResults("writes", writeResults);
        std::cout << "reads checked against the journal " << readsChecked << ": " << wrongValues
                  << " stored a value no frame for their gate carried (" << wrongFromOtherStation
                  << " of them a late frame of the other controller's), " << readsFromLateFrame
                  << " took a late frame of their own gate\n";
        std::cout << "acknowledged writes checked " << writesChecked << ": " << unstoredConfirmed
                  << " were never stored\n";
        std::cout << "worst read " << worstMs[0] << " ms (" << worstWhat[0] << "), bound "
                  << readBoundMs << " ms\n";
        std::cout << "worst write " << worstMs[1] << " ms (" << worstWhat[1] << "), bound "
                  << writeBoundMs << " ms\n";
        std::cout << "CloseCom/ReOpenCom cycles " << o.cycles << ": descriptors " << fdBefore
                  << " before, " << fdAfter << " after, " << fdClosed << " with the ports closed\n";
        std::cout << "simulator stats " << stats << "\n";
        std::cout << "driver messages by shape:\n";
        for (const auto& [shape, count] : messages.byShape) {
            std::cout << "  " << count << "  " << shape << "\n";
        }
        std::cout << "max RSS " << ru.ru_maxrss << " KiB\n";
        std::cout << (failures == 0 ? "PASS" : "FAILED: " + std::to_string(failures) + " checks")
                  << "\n";
        if (o.keep) {
            std::filesystem::copy_file(journalPath, "/tmp/draxo-soak-journal.jsonl",
                                       std::filesystem::copy_options::overwrite_existing);
        }
    } catch (const std::exception& e) {
        std::cerr << "setup error: " << e.what() << "\n";
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
