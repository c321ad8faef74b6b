// Eight lines at once: eight instances of one loaded driver, each on a
// rexsim of its own, polled from eight threads through the host library.
// Every value an instance reads must be its own line's, and every message
// of a line must come on that line's thread and name that line's gates only.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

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

// kLines lines, each polled kRounds rounds from its own thread.
constexpr int kLines = 8;
constexpr int kRounds = 40;
constexpr int kSilentReads = 3; // per line, on the absent controller 02

struct LoggedMessage {
    std::thread::id thread;
    std::string text;
};

// Labels a gate "L<line>-<address>", e.g. "L3-02M1"; the log check below expects each quoted gate
// name to begin with its own line's prefix.
std::string Tag(int line, const std::string& address) {
    return "L" + std::to_string(line) + "-" + address;
}

// What line `line` holds: values no other line has.
struct LineValues {
    std::string s1, tr, rr, p1;
    float s1f, trf, rrf, p1f;
};

LineValues ValuesOf(int line) {
    LineValues v;
    char b[48];
    std::snprintf(b, sizeof b, "%06d", 100 + line);
    v.s1 = b;
    v.s1f = static_cast<float>(100 + line);
    std::snprintf(b, sizeof b, "%02d.%02d.%02d", line, 10 + line, 20 + line);
    v.tr = b;
    v.trf = static_cast<float>(line * 10000 + (10 + line) * 100 + 20 + line);
    std::snprintf(b, sizeof b, "%06d", 5000 + line);
    v.rr = b;
    v.rrf = static_cast<float>(5000 + line);
    std::snprintf(b, sizeof b, "%06d", 300 + line);
    v.p1 = b;
    v.p1f = static_cast<float>(300 + line);
    return v;
}

// A read into a slot that holds a value no line has, so that a read
// reported good without storing anything shows.
std::optional<float> ReadFresh(Instance& inst, Gate& gate) {
    // The slot is preset to -1, a value no line holds, so a read reported ok that stores nothing
    // yields a mismatch rather than a stale good value.
    alignas(4) unsigned char slot[draxo::kValueSlotSize];
    draxo::SetSlotFloat(slot, -1.0f);
    if (!inst.readInto(gate, slot).ok()) {
        return std::nullopt;
    }
    return draxo::SlotFloat(slot);
}

TEST(EightLines, EachInstanceReadsItsOwnLineAndLogsItsOwnGates) {
    draxo::support::ScratchDir dir("draxo-lines");
    draxo::host::Driver driver(DRAXO_LIBRARY);
    std::atomic<int> stray{0};
    // Counts messages the host library reports outside any call of an instance.
    draxo::host::setStrayListener([&stray](const draxo::host::Message&) { ++stray; });

    std::vector<std::unique_ptr<draxo::support::Rexsim>> sims;
    std::vector<std::unique_ptr<Instance>> instances;
    // Each line's messages, as its instance's calls produced them; a line
    // is driven from one thread at a time, and the threads are joined
    // before these are read.
    std::vector<std::vector<LoggedMessage>> logs(kLines);
    // Each line gets its own rexsim with only station 1, values set through its control socket,
    // and an instance cold-started on its port with a 100 ms timeout and an init file naming
    // stations 1 and 2, so 02 never answers.
    for (int line = 1; line <= kLines; ++line) {
        sims.push_back(std::make_unique<draxo::support::Rexsim>(
            REXSIM_BINARY, std::vector<std::string>{"--stations", "1", "--frozen"}, dir.path(),
            "line" + std::to_string(line)));
        const LineValues v = ValuesOf(line);
        ASSERT_EQ(sims.back()->command("set 1 S1 " + v.s1), "OK");
        ASSERT_EQ(sims.back()->command("set 1 TR " + v.tr), "OK");
        ASSERT_EQ(sims.back()->command("set 1 PN00RR " + v.rr), "OK");
        instances.push_back(std::make_unique<Instance>(driver, line));
        std::vector<LoggedMessage>& log = logs[static_cast<std::size_t>(line - 1)];
        // The listener keeps a reference into logs, which was sized before the loop and is never
        // resized, so the reference stays valid.
        instances.back()->setListener([&log](const draxo::host::Message& m) {
            log.push_back({std::this_thread::get_id(), m.text});
        });
        draxo::host::LineSettings settings;
        settings.port = sims.back()->portName();
        settings.timeoutMs = 100;
        ASSERT_TRUE(instances.back()
                        ->coldStart(draxo::host::coldStartParams(settings),
                                    draxo::host::makeInitFile({1, 2}, std::nullopt).text)
                        .ok());
    }

    struct LineOutcome {
        std::thread::id thread;
        std::vector<std::string> wrong;
        int silentResults2 = 0;
        int writesAcked = 0;
    };
    std::vector<LineOutcome> outcomes(kLines);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLines; ++i) {
        threads.emplace_back([&, i] {
            const int line = i + 1;
            Instance& inst = *instances[static_cast<std::size_t>(i)];
            LineOutcome& out = outcomes[static_cast<std::size_t>(i)];
            out.thread = std::this_thread::get_id();
            const LineValues v = ValuesOf(line);
            const auto gate = [&](const char* address) {
                Gate g(draxo::host::parseGateAddress(address), Tag(line, address));
                if (!inst.parse(g).ok()) {
                    out.wrong.push_back(g.label() + " refused by the parser");
                }
                return g;
            };
            struct Poll {
                const char* address;
                float expected;
            };
            const Poll polls[] = {{"01S1", v.s1f}, {"01TR", v.trf}, {"01RR", v.rrf}};
            std::vector<Gate> gates;
            for (const Poll& p : polls) {
                gates.push_back(gate(p.address));
            }
            Gate p1 = gate("01P1");
            Gate absent = gate("02M1");
            // A spin barrier: every thread has parsed its gates before any starts polling, so the
            // eight lines are polled at the same time.
            ++ready;
            while (ready < kLines) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t k = 0; k < std::size(polls); ++k) {
                    const std::optional<float> got = ReadFresh(inst, gates[k]);
                    if (got != polls[k].expected) {
                        out.wrong.push_back(gates[k].label() + " read " +
                                            (got ? std::to_string(*got) : "nothing"));
                    }
                }
                // A single write of P1 halfway through, at round 20.
                if (round == kRounds / 2) {
                    const auto value = draxo::host::encodeWriteValue(p1.address(), v.p1f);
                    out.writesAcked += inst.write(p1, value).ok() ? 1 : 0;
                }
                // kRounds / kSilentReads is 13, so the absent station is read on rounds 1, 14 and
                // 27 only: exactly three silent reads, each expected to return code 2.
                if (round % (kRounds / kSilentReads) == 1 &&
                    round / (kRounds / kSilentReads) < kSilentReads) {
                    out.silentResults2 += inst.read(absent).code == 2 ? 1 : 0;
                }
            }
            // Reading P1 back after the loop checks that the write reached this line's controller.
            const std::optional<float> back = ReadFresh(inst, p1);
            if (back != v.p1f) {
                out.wrong.push_back(p1.label() + " read back " +
                                    (back ? std::to_string(*back) : "nothing"));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& inst : instances) {
        // Ports are closed only after every thread is joined, so no call is still in flight.
        inst->closeCom();
    }
    draxo::host::setStrayListener(nullptr);
    EXPECT_EQ(stray.load(), 0) << "messages outside any call of an instance";

    for (int i = 0; i < kLines; ++i) {
        const LineOutcome& out = outcomes[static_cast<std::size_t>(i)];
        // gtest builds the message only when the expectation fails, so front() is never taken on
        // an empty vector.
        EXPECT_TRUE(out.wrong.empty()) << "line " << i + 1 << ": " << out.wrong.front();
        EXPECT_EQ(out.silentResults2, kSilentReads) << "line " << i + 1;
        EXPECT_EQ(out.writesAcked, 1) << "line " << i + 1;
        EXPECT_EQ(sims[static_cast<std::size_t>(i)]->command("get 1 PO00P1"),
                  ValuesOf(i + 1).p1.substr(2) + ".0")
            << "line " << i + 1;
    }

    // Four reception messages and the result message per silent read, each
    // on the thread of its own line and naming only that line's gate.
    std::map<int, int> receiving, tagged;
    for (int line = 1; line <= kLines; ++line) {
        const std::thread::id thread = outcomes[static_cast<std::size_t>(line - 1)].thread;
        for (const LoggedMessage& m : logs[static_cast<std::size_t>(line - 1)]) {
            // Messages from the set-up on the main thread carry no gate of a polling thread and
            // are skipped.
            if (m.thread != thread) {
                continue; // set-up on the main thread
            }
            const std::size_t quote = m.text.find('\'');
            if (quote != std::string::npos) {
                ++tagged[line];
                EXPECT_EQ(m.text.compare(quote + 1, 3, "L" + std::to_string(line) + "-"), 0)
                    << "thread of line " << line << " logged: " << m.text;
            }
            if (m.text.find("DoRead() error receiving data") != std::string::npos) {
                ++receiving[line];
                EXPECT_NE(m.text.find("-02M1'"), std::string::npos) << m.text;
            }
        }
    }
    for (int line = 1; line <= kLines; ++line) {
        // Each silent read yields four reception messages naming the 02M1 gate, 12 over three
        // reads; tagged must also be 12, so no other message on the thread quotes a gate.
        EXPECT_EQ(receiving[line], 4 * kSilentReads) << "line " << line;
        EXPECT_EQ(tagged[line], 4 * kSilentReads) << "line " << line;
    }
}

} // namespace
