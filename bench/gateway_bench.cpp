// gateway_bench: what the MQTT gateway costs. Against rexsim lines paced at
// 9600 baud and a mosquitto on 127.0.0.1:
//   - reads per second of one line through the gateway, beside the same
//     gates polled by `draxo poll`;
//   - at every rate, one gate on a line that answers at once: draxo poll
//     and the gateway beside the limit the driver's pauses allow;
//   - the latency from a value change in the simulator to its MQTT message;
//   - CPU and memory of one gateway with 8 lines.
// Prints the figures and writes them into docs/benchmark.md between the
// markers <!-- gateway:begin --> and <!-- gateway:end -->.
//
//   gateway_bench [--seconds S] [--samples N] [--out DOCS_DIR]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "gateway_rig.h"
#include "line_model.h"
#include "report.h"

using namespace gwtest;

namespace {

using bench::fixed;

// The gates read on each line of the one-line, latency and eight-line runs, both by draxo poll and
// in gatewayConfig, which declares stations 1 and 2 beside them.
const std::vector<std::string> kGates = {"01M1", "01S1", "02M1", "02S1"};

// rexsim lines with stations 1 and 2, values frozen, paced at 9600 baud, the controller answering
// after a 2 ms delay (rexsimArgs in host_runs.cpp passes milliseconds to --delay).
std::vector<std::string> pacedSim() {
    return {"--stations", "1,2", "--frozen", "--pace", "--baud", "9600", "--delay", "2"};
}

// The line of the benchmark's one-line rows (docs/benchmark.md, "One
// line"): a controller that answers at once, so that the limit is the
// wire's and the driver's pauses.
std::vector<std::string> fastSim(unsigned baud) {
    // Unlike pacedSim, the baud follows the rate under test, only station 1 answers, and both
    // --delay and --interval-time are 0.
    return {"--stations",         "1",       "--frozen", "--pace",          "--baud",
            std::to_string(baud), "--delay", "0",        "--interval-time", "0"};
}

// Good rows of `draxo poll --format csv` in a file.
long goodRows(const std::string& csv) {
    // A row counts only when it splits on commas into at least six fields, the first is "read" and
    // the sixth is "0"; the header row, whose first field is "op", and failed reads drop out.
    std::istringstream rows(csv);
    long good = 0;
    for (std::string line; std::getline(rows, line);) {
        // op,gate,name,value,hms,result,...: result 0 is a good read
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) {
            f.push_back(x);
        }
        if (f.size() > 5 && f[0] == "read" && f[5] == "0") {
            ++good;
        }
    }
    return good;
}

// draxo poll with `args`, its rows into a file; the good reads per second.
double pollRate(std::vector<std::string> args, double seconds) {
    TempDir dir;
    // The draxo path goes in front and the fixed options behind: interval 0 polls back to back and
    // --seconds ends the run after the window.
    args.insert(args.begin(), {(binDir() / "draxo").string(), "poll"});
    args.insert(args.end(), {"--interval", "0", "--seconds", fixed(seconds, 1), "--format", "csv"});
    // draxo poll writes its rows to standard output: a shell sends them
    // to a file.
    std::string cmd;
    for (const auto& a : args) {
        // Each argument is single-quoted so that the shell passes it as one word.
        cmd += "'" + a + "' ";
    }
    cmd += "> '" + (dir / "poll.csv").string() + "' 2> '" + (dir / "poll.err").string() + "'";
    // Only a shell that cannot start throws; draxo poll's exit status is not looked at, and its
    // error output goes to poll.err.
    if (std::system(cmd.c_str()) < 0) {
        throw std::runtime_error("draxo poll did not run");
    }
    // The rate divides by the requested seconds, not by the time the poll took: 380 good rows over
    // 10 s give 38.0 reads/s.
    return static_cast<double>(goodRows(slurp(dir / "poll.csv"))) / seconds;
}

// One line at `baud`, station 1, one gate 01M1 read with interval 0, that is continuously; the
// probe's topic bench/line0/g01M1 is made of the prefix, the line's name and the gate's name.
std::string oneGateConfig(unsigned port, const std::string& link, unsigned baud) {
    std::ostringstream s;
    s << "prefix = \"bench\"\nstatus_interval = 5\n[broker]\nport = " << port
      << "\nclient_id = \"gw-bench\"\nqos = 1\n[[line]]\nname = \"line0\"\nport = \"" << link
      << "\"\nbaud = " << baud
      << "\ntimeout_ms = 200\nstations = [1]\n[[line.gate]]\nname = \"g01M1\"\naddress = "
         "\"01M1\"\ninterval = 0\n";
    return s.str();
}

// One [[line]] per link, named line0, line1 and so on, each with all four kGates at `interval`;
// onChange adds publish = "on-change", used by the latency run so that a message follows a change.
std::string gatewayConfig(unsigned port, const std::vector<std::string>& links, double interval,
                          bool onChange) {
    std::ostringstream s;
    s << "prefix = \"bench\"\nstatus_interval = 5\n[broker]\nport = " << port
      << "\nclient_id = \"gw-bench\"\nqos = 1\n";
    for (std::size_t i = 0; i < links.size(); ++i) {
        s << "[[line]]\nname = \"line" << i << "\"\nport = \"" << links[i]
          << "\"\ntimeout_ms = 200\nstations = [1, 2]\n";
        for (const auto& g : kGates) {
            s << "[[line.gate]]\nname = \"g" << g << "\"\naddress = \"" << g
              << "\"\ninterval = " << interval << "\n"
              << (onChange ? "publish = \"on-change\"\n" : "");
        }
    }
    return s.str();
}

// Counts the probe's messages that arrived in [from, to), whose topic starts with `prefix`, is not
// a status topic and carries a value goodValue accepts; a message is timed by its arrival at the
// probe.
int goodBetween(const Probe& p, const std::string& prefix, Clock::time_point from,
                Clock::time_point to) {
    int n = 0;
    for (const auto& m : p.all()) {
        if (m.at >= from && m.at < to && m.topic.rfind(prefix, 0) == 0 &&
            m.topic.find("/status") == std::string::npos && goodValue(m, m.json()["value"])) {
            ++n;
        }
    }
    return n;
}

struct ProcStat {
    double cpuSeconds = 0;
    long rssKiB = 0;
    long hwmKiB = 0;
};

// The process name in /proc/PID/stat may hold spaces and parentheses, so the fields are taken
// after the last ')', skipping ") " to start at field 3; fields 14 and 15 are utime and stime in
// clock ticks.
ProcStat procStat(int pid) {
    ProcStat s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) {
            utime = std::stoul(field);
        } else if (i == 15) {
            stime = std::stoul(field);
        }
    }
    // Ticks to seconds: 250 ticks at 100 ticks per second give 2.5 s.
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The VmRSS and VmHWM lines are in kB; stol skips the spaces after the colon and stops
            // at " kB".
            s.rssKiB = std::stol(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            s.hwmKiB = std::stol(line.substr(6));
        }
    }
    return s;
}

// Nearest rank, 1-based: rank = ceil(p/100 × n), clamped to 1..n. With 200 samples p99 gives rank
// 198, v[197]; p50 of 5 samples gives ceil(2.5) = 3, v[2], the median; p = 0 is clamped to rank 1,
// the minimum.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int samples = 200;
    std::string out = BENCH_DOCS_DIR;
    std::string priority = "realtime";
    CLI::App app{"gateway_bench: the gateway against paced lines and a mosquitto of its own"};
    app.add_option("--seconds", seconds, "length of each measuring window")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--samples", samples, "samples of each latency")->check(CLI::Range(1, 1000000));
    app.add_option("--out", out, "the docs folder the figures go to");
    app.add_option("--priority", priority, "realtime or normal")
        ->capture_default_str()
        ->check(CLI::IsMember({"realtime", "normal"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit returns 0 for --help and similar, so only a real parse error exits with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The returned text is placed into the markdown below, after the description of the run.
    const std::string scheduling = bench::schedule(
        priority, "gateway_bench", "the simulators, draxo poll, the gateways, mosquitto");
    // The window as Clock ticks, used both for the sleep and for the bounds given to goodBetween.
    const auto window =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // One broker serves every gateway run below; each run subscribes its own probe.
    Broker broker;

    // 1. One line, four gates read as fast as the line goes.
    double pollRate = 0;
    {
        // draxo poll and the gateway each get a fresh simulator, so the second run does not start
        // on the first's line.
        Sim sim(shortLink(), pacedSim());
        std::vector<std::string> args = {"--port", sim.link(),  "--stations",
                                         "1,2",    "--timeout", "200"};
        args.insert(args.end(), kGates.begin(), kGates.end());
        pollRate = ::pollRate(args, seconds);
    }
    double gatewayRate = 0;
    {
        Sim sim(shortLink(), pacedSim());
        Probe probe(broker.port(), {"bench/#"});
        probe.waitConnected();
        Gateway gw(gatewayConfig(broker.port(), {sim.link()}, 0, false));
        // Once the last gate, g02S1, has published a good value, all four gates are being read;
        // the extra second keeps the start-up out of the window.
        probe.waitFor("bench/line0/g02S1", [](const Received& r) { return goodValue(r, 25); });
        std::this_thread::sleep_for(1s);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        // Like pollRate, divided by the requested seconds rather than a measured span.
        gatewayRate = goodBetween(probe, "bench/line0/", t0, t0 + window) / seconds;
        gw.stop();
    }

    // At every rate: one gate read as fast as the line goes, by draxo poll
    // and through the gateway, beside the limit the driver's pauses allow.
    struct AtRate {
        unsigned baud;
        double limit, poll, serve;
    };
    std::vector<AtRate> rates;
    for (unsigned baud : bench::kRates) {
        bench::Line line;
        line.baud = baud;
        // The limit comes from the driver's pause model for one read at this baud, not from a
        // measurement; poll and serve are filled in below.
        AtRate r{baud, bench::perSecond(bench::pausedMs(bench::kRead, line)), 0, 0};
        {
            Sim sim(shortLink(), fastSim(baud));
            // Unlike run 1, --baud is passed, since the simulator's rate changes per row.
            r.poll = ::pollRate({"--port", sim.link(), "--stations", "1", "--baud",
                                 std::to_string(baud), "--timeout", "200", "01M1"},
                                seconds);
        }
        {
            Sim sim(shortLink(), fastSim(baud));
            Probe probe(broker.port(), {"bench/line0/g01M1"});
            probe.waitConnected();
            Gateway gw(oneGateConfig(broker.port(), sim.link(), baud));
            probe.waitFor("bench/line0/g01M1", [](const Received& m) { return goodValue(m, 25); });
            std::this_thread::sleep_for(1s);
            auto t0 = Clock::now();
            std::this_thread::sleep_for(window);
            r.serve = goodBetween(probe, "bench/line0/", t0, t0 + window) / seconds;
            gw.stop();
        }
        std::cerr << "gateway_bench: " << baud << " baud: poll " << fixed(r.poll, 1) << "/s, serve "
                  << fixed(r.serve, 1) << "/s, pause limit " << fixed(r.limit, 1) << "/s\n";
        rates.push_back(r);
    }

    // 2. A value changed in the simulator, until its message arrives.
    std::vector<double> latencies;
    {
        Sim sim(shortLink(), pacedSim());
        Probe probe(broker.port(), {"bench/line0/g01S1"});
        probe.waitConnected();
        Gateway gw(gatewayConfig(broker.port(), {sim.link()}, 0, true));
        probe.waitFor("bench/line0/g01S1", [](const Received& r) { return goodValue(r, 25); });
        // The fixed seed makes the gaps repeat from run to run; a gap of 50 to 149 ms keeps the
        // changes from falling in step with the poll cycle.
        std::mt19937 rng(7);
        for (int i = 0; i < samples; ++i) {
            // Each value, 100 + i, differs from the one before and from 25, so waitFor matches
            // only the message that this change caused.
            const double v = 100 + i;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 100));
            auto t0 = Clock::now();
            sim.control("set 1 S1 " + fixed(v, 0));
            auto m = probe.waitFor(
                "bench/line0/g01S1", [&](const Received& r) { return goodValue(r, v); }, 5s);
            // A change with no message within 5 s is left out; the document reports
            // latencies.size() as the number of changes.
            if (m) {
                latencies.push_back(std::chrono::duration<double, std::milli>(m->at - t0).count());
            }
        }
        gw.stop();
    }

    // 3. One gateway, eight lines.
    struct Load {
        double interval;
        double readsPerSecond;
        double cpuPercent;
        long rssKiB;
        long hwmKiB;
    };
    std::vector<Load> loads;
    // Interval 0 reads every gate as fast as its line goes; 1.0 reads each gate once a second.
    for (double interval : {0.0, 1.0}) {
        std::vector<std::unique_ptr<Sim>> sims;
        std::vector<std::string> links;
        for (int i = 0; i < 8; ++i) {
            sims.push_back(std::make_unique<Sim>(shortLink(), pacedSim()));
            links.push_back(sims.back()->link());
        }
        Probe probe(broker.port(), {"bench/#"});
        probe.waitConnected();
        Gateway gw(gatewayConfig(broker.port(), links, interval, false));
        probe.waitFor("bench/line7/g02S1", [](const Received& r) { return goodValue(r, 25); });
        // Two seconds after the last line's first good value, so that all eight lines are past
        // start-up.
        std::this_thread::sleep_for(2s);
        auto t0 = Clock::now();
        ProcStat a = procStat(gw.process().pid());
        std::this_thread::sleep_for(window);
        ProcStat b = procStat(gw.process().pid());
        auto t1 = Clock::now();
        // The wall time is measured, and includes the two procStat reads, so CPU per cent is CPU
        // seconds over it: 0.5 s over 10 s is 5.0 % of one CPU.
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        // Unlike runs 1 and the per-rate rows, reads per second here divide by the measured wall
        // time.
        loads.push_back({interval, goodBetween(probe, "bench/", t0, t1) / wall,
                         100.0 * (b.cpuSeconds - a.cpuSeconds) / wall, b.rssKiB, b.hwmKiB});
        gw.stop();
    }

    // Poll 40.0 and gateway 38.0 reads/s give 5.0, printed "−5.0 %"; a gateway faster than draxo
    // poll gives a negative loss, printed with "+".
    const double loss = 100.0 * (pollRate - gatewayRate) / pollRate;
    std::ostringstream md;
    md << "<!-- gateway:begin -->\n"
       << "## The MQTT gateway (`draxo serve`)\n\n"
       << "Written by `gateway_bench` (bench/, run with `scripts/bench-gateway.sh`): rexsim "
          "lines `--pace --baud 9600 --delay 2` with stations 1 and 2, a mosquitto on "
          "127.0.0.1, reply time-out 200 ms, QoS 1. Each rate is "
       << fixed(seconds, 0) << " s of polling; regenerate rather than edit. " << scheduling
       << "\n\n"
       << "One line, gates 01M1 01S1 02M1 02S1 read as fast as the line goes:\n\n"
       << "| poller | reads/s | against draxo poll |\n|---|---|---|\n"
       << "| `draxo poll --interval 0` | " << fixed(pollRate, 1) << " | – |\n"
       << "| `draxo serve`, interval 0, every read published | " << fixed(gatewayRate, 1) << " | "
       << (loss >= 0 ? "−" : "+") << fixed(std::fabs(loss), 1) << " % |\n\n"
       << "One gate, 01M1, read as fast as the line goes on `rexsim --pace --baud N --delay 0 "
          "--interval-time 0` (a controller that answers at once, as in \"One line\" above), "
          "by `draxo poll --interval 0` and through `draxo serve` (interval 0, every read "
          "published), each beside the limit the driver's pauses allow (\"The line and its "
          "two limits\"); reads per second:\n\n"
       << "| baud | pause limit | draxo poll | of the limit | draxo serve | of the limit |\n"
       << "|---|---|---|---|---|---|\n";
    // The ratio columns divide by the pause limit: 18.0 reads/s against a limit of 20.0 prints
    // 0.90.
    for (const AtRate& r : rates) {
        md << "| " << r.baud << " | " << fixed(r.limit, 1) << " | " << fixed(r.poll, 1) << " | "
           << fixed(r.poll / r.limit, 2) << " | " << fixed(r.serve, 1) << " | "
           << fixed(r.serve / r.limit, 2) << " |\n";
    }
    md << "\n"
       << "From a value change in the simulator (control socket `set`) to its MQTT message, "
          "the gate polled continuously among four, published on change, "
       << latencies.size() << " changes:\n\n"
       << "| p50 | p99 | max |\n|---|---|---|\n"
       << "| " << fixed(percentile(latencies, 50), 1) << " ms | "
       << fixed(percentile(latencies, 99), 1) << " ms | "
       << fixed(*std::max_element(latencies.begin(), latencies.end()), 1) << " ms |\n\n"
       << "One gateway with 8 lines of four gates each (a thread and a driver instance per "
          "line):\n\n"
       << "| gate interval | reads/s, all lines | CPU of the gateway | memory (RSS) | peak RSS |\n"
       << "|---|---|---|---|---|\n";
    for (const auto& l : loads) {
        md << "| "
           << (l.interval == 0 ? "0 (as fast as the lines go)" : fixed(l.interval, 0) + " s")
           << " | " << fixed(l.readsPerSecond, 1) << " | " << fixed(l.cpuPercent, 1)
           << " % of one CPU | " << l.rssKiB << " KiB | " << l.hwmKiB << " KiB |\n";
    }
    md << "<!-- gateway:end -->\n";
    std::cout << md.str();

    const std::string file = out + "/benchmark.md";
    // Read before the stream opens: opening it empties the file.
    const std::string before = slurp(file);
    // The file is rewritten with `before` and the new section between the gateway markers;
    // std::cout above has already printed the same section.
    std::ofstream(file) << bench::placeSection(before, md.str(), bench::kGatewayBegin,
                                               bench::kGatewayEnd);
    std::cerr << "gateway_bench: wrote " << file << '\n';
    return 0;
}
