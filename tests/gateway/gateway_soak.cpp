// The gateway on two faulty lines for a few thousand reads: every value it
// publishes as good must be one that the simulator's journal shows sent
// for that very gate (same controller, same request text). Every gate has
// a value no other gate has, so that an answer taken for another gate's
// request shows. The faults include late answers, which arrive after the
// reply time-out, when the driver may already be asking the next gate.
//
//   gateway_soak [--reads N] [--faults P] [--late-ms MS] [--seed S]
//
// Exit status 0 when every check holds, 1 otherwise, 2 for a set-up error.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include "gateway_rig.h"
#include "rexsim_line.h"

using namespace gwtest;

namespace {

// One gate as the soak sets it up: the value is planted on the simulator under the request text,
// the gate is declared to the gateway with its config, and expected is the number a good published
// value must equal.
struct GateSpec {
    std::string name;
    unsigned station;
    std::string text;     // the request text: selectors and identifier
    std::string config;   // address and select
    std::string setValue; // as the control socket takes it
    double expected;      // as the driver holds it
};

// Identifiers that both controllers are asked for, so that a late answer
// of one could be taken for the other's.
std::vector<GateSpec> gatesOf(int line) {
    std::vector<GateSpec> g;
    // Both stations get the same four request texts and differ only in address, so a late answer
    // from one station's request can meet the other station's request.
    for (unsigned st : {1u, 2u}) {
        const int base = line * 100 + static_cast<int>(st) * 10;
        // Zero-padded two-digit station, so station 1 gives "01", used in both the gate name and
        // the address.
        char sn[8];
        std::snprintf(sn, sizeof sn, "%02u", st);
        g.push_back({"sp" + std::string(sn), st, "S1", "address = \"" + std::string(sn) + "S1\"\n",
                     std::to_string(base + 1), static_cast<double>(base + 1)});
        g.push_back({"pv" + std::string(sn), st, "M1", "address = \"" + std::string(sn) + "M1\"\n",
                     std::to_string(base + 2), static_cast<double>(base + 2)});
        g.push_back({"lv" + std::string(sn), st, "PN01SN02LE",
                     "address = \"" + std::string(sn) + "LE\"\nselect = { PN = 1, SN = 2 }\n",
                     std::to_string(base + 3), static_cast<double>(base + 3)});
        char hms[16];
        std::snprintf(hms, sizeof hms, "00.%02d.%02u", line * 10 + static_cast<int>(st), st);
        g.push_back({"tm" + std::string(sn), st, "PN01SN02TM",
                     "address = \"" + std::string(sn) + "TM\"\nselect = { PN = 1, SN = 2 }\n", hms,
                     static_cast<double>((line * 10 + static_cast<int>(st)) * 100 + st)});
    }
    return g;
}

} // namespace

int main(int argc, char** argv) {
    long reads = 3000;
    double faults = 0.03;
    int lateMs = 150;
    // Not an option: the default lateMs of 150 puts late answers after this 100 ms reply time-out.
    int timeoutMs = 100;
    int seed = 7;
    CLI::App app{"gateway_soak: two faulty lines through the gateway, checked against the "
                 "simulators' journals"};
    app.add_option("--reads", reads, "reads to wait for")->check(CLI::Range(1L, 1000000000L));
    app.add_option("--faults", faults, "share of answers with each fault")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--late-ms", lateMs, "how late a late answer is")->check(CLI::Range(0, 60000));
    app.add_option("--seed", seed, "seed of the faults");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A help request makes app.exit return 0 and the program exits 0; every other parse
        // failure leaves with 2 as a set-up error.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        Broker broker;
        std::vector<std::unique_ptr<Sim>> sims;
        std::ostringstream config;
        // TOML is written top-down: each [[line]] table is followed by its own [[line.gate]]
        // tables, which attach to the most recent [[line]], so the order of these writes matters.
        config << "prefix = \"soak\"\nstatus_interval = 2\n[broker]\nport = " << broker.port()
               << "\nclient_id = \"gw-soak\"\n";
        for (int line = 0; line < 2; ++line) {
            // Each line's simulator gets seed+line, so the two lines draw different fault
            // sequences from one --seed. Its stations 1,2 match the stations list written to the
            // gateway config.
            sims.push_back(std::make_unique<Sim>(
                shortLink(), std::vector<std::string>{"--stations", "1,2", "--frozen", "--faults",
                                                      std::to_string(faults), "--late-ms",
                                                      std::to_string(lateMs), "--seed",
                                                      std::to_string(seed + line)}));
            config << "[[line]]\nname = \"line" << line << "\"\nport = \"" << sims.back()->link()
                   << "\"\ntimeout_ms = " << timeoutMs
                   << "\nstations = [1, 2]\nskip_after = 1000\ninterval = 0\n";
            for (const auto& g : gatesOf(line)) {
                std::string text = g.text;
                // Plants the gate's value with "set <station> <text> <value>". Any reply other
                // than OK stops the run with 2 before the gateway is started.
                std::string reply = sims.back()->control("set " + std::to_string(g.station) + " " +
                                                         text + " " + g.setValue);
                if (reply != "OK") {
                    std::cerr << "set-up: " << text << ": " << reply << '\n';
                    return 2;
                }
                config << "[[line.gate]]\nname = \"" << g.name << "\"\n" << g.config;
            }
        }

        // The probe subscribes to soak/# before the gateway exists, so messages from the gateway's
        // first reads are collected too.
        Probe probe(broker.port(), {"soak/#"});
        if (!probe.waitConnected()) {
            std::cerr << "set-up: the probe did not connect\n";
            return 2;
        }
        // t0 is taken before the gateway is built, so the duration and rates include its start-up.
        auto t0 = Clock::now();
        Gateway gw(config.str());
        // Every read is published (every-read), so good messages count reads.
        long published = 0;
        // Waits at most 30 minutes. Every 500 ms the count starts again from zero over all
        // collected messages, leaving out status and gateway topics. It ends early once enough
        // values arrived or the gateway process has stopped running.
        while (Clock::now() - t0 < std::chrono::minutes(30)) {
            std::this_thread::sleep_for(500ms);
            published = 0;
            for (const auto& m : probe.all()) {
                if (m.topic.find("/status") == std::string::npos &&
                    m.topic.find("/gateway/") == std::string::npos) {
                    ++published;
                }
            }
            if (published >= reads || !gw.process().running()) {
                break;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::this_thread::sleep_for(300ms);
        const int stopStatus = gw.stop();
        rusage ru{};
        // RUSAGE_CHILDREN covers only children that have ended and been waited for. It is read
        // after gw.stop() and before the simulators are reset.
        getrusage(RUSAGE_CHILDREN, &ru);

        // What each simulator sent for each gate, from its journal.
        std::map<std::string, std::set<double>> sent; // "line/station/text" -> values
        std::map<std::string, long> injected;
        long replies = 0;
        for (int line = 0; line < 2; ++line) {
            // The journal is taken before reset() destroys the simulator.
            std::vector<nlohmann::json> j = sims[static_cast<std::size_t>(line)]->journal();
            sims[static_cast<std::size_t>(line)].reset();
            for (const auto& e : j) {
                // Only entries with a request text and no write mark count as replies.
                if (!e.contains("text") || e.contains("write")) {
                    continue;
                }
                ++replies;
                std::string fault = e["fault"].is_string() ? e["fault"].get<std::string>() : "";
                if (!fault.empty()) {
                    ++injected[fault];
                }
                // Corrupted answers and entries without a string value add nothing to sent. Other
                // faulted answers, late ones included, still count as sent for their own gate.
                if (fault == "corrupt" || !e["value"].is_string()) {
                    continue;
                }
                // Key "line/station/text", for example "line1/2/S1", matching the key rebuilt for
                // each gate below.
                sent["line" + std::to_string(line) + "/" + std::to_string(e["addr"].get<int>()) +
                     "/" + e["text"].get<std::string>()]
                    .insert(draxo::support::decodeValueText(e["value"].get<std::string>()));
            }
        }

        long good = 0;
        long wrong = 0;
        std::map<std::string, long> bad;
        std::map<std::string, long> perLine;
        for (int line = 0; line < 2; ++line) {
            for (const auto& g : gatesOf(line)) {
                const std::string topic = "soak/line" + std::to_string(line) + "/" + g.name;
                // operator[] gives an empty set for a gate the journal never answered, so every
                // good value on that gate counts as wrong.
                const auto& values = sent["line" + std::to_string(line) + "/" +
                                          std::to_string(g.station) + "/" + g.text];
                for (const auto& m : probe.on(topic)) {
                    auto j = m.json();
                    // Values not marked good are tallied by their cause, or "?" when no cause
                    // string is present.
                    if (j.value("quality", "") != "good") {
                        ++bad[j["cause"].is_string() ? j["cause"].get<std::string>() : "?"];
                        continue;
                    }
                    ++good;
                    ++perLine["line" + std::to_string(line)];
                    double v = j["value"].get<double>();
                    bool fromJournal = false;
                    for (double s : values) {
                        fromJournal = fromJournal || std::fabs(s - v) < 1e-3;
                    }
                    if (!fromJournal || std::fabs(v - g.expected) > 1e-3) {
                        ++wrong;
                        // Only the first ten wrong values are printed; all of them are counted.
                        if (wrong <= 10) {
                            std::cout << "WRONG: " << topic << " published " << v
                                      << ", the journal sent " << g.expected << " for it\n";
                        }
                    }
                }
            }
        }

        std::cout << "gateway soak: 2 lines, 16 gates, faults " << faults << " of each kind, late "
                  << lateMs << " ms after a reply time-out of " << timeoutMs << " ms, seed " << seed
                  << "\n";
        std::printf("duration                 %.1f s\n", seconds);
        std::cout << "good values published    " << good;
        for (const auto& [l, n] : perLine) {
            std::printf(" (%s %ld, %.1f/s)", l.c_str(), n, static_cast<double>(n) / seconds);
        }
        std::cout << "\nbad values published     "; // once per change of cause
        long badTotal = 0;
        for (const auto& [c, n] : bad) {
            std::cout << (badTotal == 0 ? "" : ", ") << c << " " << n;
            badTotal += n;
        }
        // Prints 0 when no bad value was seen, since the loop above printed nothing.
        std::cout << (badTotal == 0 ? "0" : "") << "\nreplies in the journals  " << replies
                  << "\nfaults injected          ";
        bool first = true;
        for (const auto& [f, n] : injected) {
            std::cout << (first ? "" : ", ") << f << " " << n;
            first = false;
        }
        for (int line = 0; line < 2; ++line) {
            // The line's own count of reads by cause, from its last status.
            auto all = probe.on("soak/line" + std::to_string(line) + "/status");
            // Walks back from the newest status message to the last one carrying counts.
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                auto j = it->json();
                if (j.contains("counts")) {
                    std::cout << "\nline" << line << " reads by cause  " << j["counts"].dump();
                    break;
                }
            }
        }
        std::cout << "\nvalues not sent for their gate  " << wrong << "\n";
        // Each timeval is turned into seconds, so 2 s and 500000 µs print as 2.5.
        std::printf("gateway CPU              %.1f s user + %.1f s system\n",
                    static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6,
                    static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6);
        std::cout << "gateway exit status      " << stopStatus << "\n";

        // Passes only with no wrong value, a clean gateway exit, good values at least nine tenths
        // of reads in integer arithmetic (3000 needs 2700), and at least one late answer actually
        // injected.
        bool ok = wrong == 0 && stopStatus == 0 && good >= reads * 9 / 10 && injected["late"] > 0;
        std::cout << (ok ? "PASS" : "FAIL") << std::endl;
        if (!ok) {
            // On failure the gateway's log follows the verdict.
            std::cout << gw.log();
        }
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        // Exceptions thrown anywhere in the run end with 2, the set-up status.
        std::cerr << "set-up: " << e.what() << '\n';
        return 2;
    }
}
