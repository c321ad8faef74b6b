// draxo_bench: reads and writes per second of the driver against paced
// rexsim lines, beside the wire limit and the limit the driver's pauses
// allow: libdraxo.so through the host library, DRAXO.dll through draxo.exe
// under wine, and a minimal pyserial poller, all on the same line at each
// rate; several lines at once; and where the time of one read goes. Prints
// the document and writes docs/benchmark.md (keeping the gateway's section)
// and docs/benchmark.csv. A program to run by hand (scripts/bench.sh), not a
// test: the figures depend on the machine.

#include <sched.h>
#include <sys/utsname.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "document.h"
#include "driver.h"
#include "host_runs.h"
#include "process.h"
#include "report.h"
#include "text_time.h"
#include "wine_runs.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// Settings taken from the command line; main shows these defaults in its help. seconds is the
// length of each run and windows the number of slices it is cut into, whose median is the figure.
// lines and linesRates drive the several-lines runs, and quietWait caps the wait for an idle
// machine before each run.
struct Options {
    double seconds = 6;
    int windows = 3;
    fs::path out = BENCH_DOCS_DIR;
    std::string python = "/usr/bin/python3"; // Debian's, with python3-serial
    fs::path win32 = BENCH_WIN32_DIR;
    fs::path winePrefix = BENCH_BINARY_DIR "/bench-wine-prefix";
    bool wine = true;
    std::string priority = "realtime";
    std::vector<unsigned> lines = {1, 2, 4, 8};
    std::vector<unsigned> linesRates = {9600, 57600};
    double quietWait = 600;
};

// Reads the first three fields of /proc/loadavg, the 1, 5 and 15 minute averages, and joins them
// with single spaces; measure records this once before the runs and once after.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Combines nproc's CPU count, the first "model name" entry of /proc/cpuinfo ("unknown model" when
// grep prints nothing), and uname's kernel release and architecture into one line for the header.
std::string machine() {
    utsname u{};
    ::uname(&u);
    const std::string model =
        shellOutput("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'");
    return shellOutput("nproc") + " CPUs (" + (model.empty() ? "unknown model" : model) +
           "), Linux " + u.release + " " + u.machine;
}

// Keeps the first ten characters of the stamp as the date and five characters from index 11 as
// hours and minutes, so a stamp shaped YYYY-MM-DDTHH:MM:SS becomes "YYYY-MM-DD HH:MM UTC".
std::string today() {
    const std::string t = draxo::host::utcSeconds(std::chrono::system_clock::now());
    return t.substr(0, 10) + " " + t.substr(11, 5) + " UTC";
}

// Runs the Python poller against the simulator's device for o.seconds, with its standard output
// going to a JSON file in work and its standard error to pyserial.err, then turns the JSON into a
// one-line Series. On unusable output it prints the poller's error text and returns an empty
// Series.
Series pyserial(const Options& o, const SimLine& sim, const Line& line, const fs::path& work) {
    const fs::path out = work / ("pyserial-" + std::to_string(line.baud) + ".json");
    Child child({{o.python, BENCH_SOURCE_DIR "/pyserial_poller.py", sim.device(),
                  std::to_string(line.baud), fixed(o.seconds, 1)},
                 {},
                 {},
                 out,
                 work / "pyserial.err"});
    // The run lasts o.seconds; the extra 60 s gives the interpreter time to start up and write its
    // output.
    child.wait(o.seconds + 60);
    // Parsing with exceptions off turns an empty or malformed file into a discarded value, which
    // is not an object, so the check below rejects it instead of throwing.
    const auto j = nlohmann::json::parse(readFile(out), nullptr, false);
    Series s;
    if (!j.is_object() || !j.contains("starts")) {
        std::cerr << "draxo_bench: the pyserial poller said: " << readFile(work / "pyserial.err")
                  << "\n";
        return s;
    }
    // The start times of the poller's reads become the series of its single line.
    s.lines.push_back(j["starts"].get<std::vector<double>>());
    s.failures = j.value("failures", 0L);
    // -1 marks the CPU as unmeasured; document.cpp prints a dash for any negative cpuUs.
    s.cpuUs = j.value("cpu_us_per_read", -1.0);
    return s;
}

// Waits until the machine's CPUs have been at least 80 % idle for a second,
// for `limit` seconds at most, so that a run does not fall into a burst of
// other work; says so when it waits.
void waitForQuiet(double limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    bool said = false;
    for (;;) {
        // Busy share is sampled over one second from two CPU snapshots, so every pass of the loop
        // costs at least a second.
        const MachineCpu before = machineCpu();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double busy = busyShare(before, machineCpu());
        // A busy share of 0.2 or less is the 80 % idle the header comment asks for.
        if (busy <= 0.2) {
            break;
        }
        // The limit is checked only after a busy sample, so even a limit of 0 takes one
        // second-long sample before measuring anyway.
        if (std::chrono::steady_clock::now() >= end) {
            std::cerr << "draxo_bench: the machine is still " << fixed(100 * busy, 0)
                      << " % busy; measuring anyway\n";
            break;
        }
        // Only the first busy sample is reported, so a long wait prints one line rather than one
        // per second.
        if (!said) {
            std::cerr << "draxo_bench: waiting for a quiet machine (" << fixed(100 * busy, 0)
                      << " % busy)\n";
            said = true;
        }
    }
}

// One progress line per row on standard error. The pause-limit part appears only when the row has
// a pause limit (pauseLimit > 0), and the failure count only when some reads or writes failed.
void say(const Row& r) {
    std::cerr << "  " << r.host << " " << r.op << " " << r.baud << " baud, " << r.lines
              << " line(s): " << fixed(r.rate.median, 1) << "/s, " << fixed(r.ratio(), 3)
              << " of wire"
              << (r.pauseLimit > 0 ? ", " + fixed(r.pauseRatio(), 3) + " of pauses" : "")
              << (r.failures > 0 ? ", " + std::to_string(r.failures) + " failed" : "") << "\n";
}

// Does the whole benchmark in order: machine facts and pause lengths, scheduling, wine setup, the
// single-line runs per rate, the several-lines runs, then the document. Returns 1 without writing
// files when any figure exceeds the wire limit, and 0 after writing both files.
int measure(const Options& o) {
    Run run;
    run.date = today();
    run.machine = machine();
    run.seconds = o.seconds;
    run.windows = o.windows;
    const std::string loadBefore = loadAverage();
    // Taken before schedule() changes the priority, so this is the pause at the starting priority;
    // timeSection prints it beside linuxPauseMs when the two differ.
    run.linuxNormalPauseMs = pauseLastsMs(500);
    run.scheduling = bench::schedule(o.priority, "draxo_bench",
                                     "the simulators, the poller, wine and its server");

    const fs::path rexsim = draxo::host::programDir() / "rexsim";
    const fs::path work = fs::path(BENCH_BINARY_DIR) / "bench-work";
    fs::create_directories(work);
    draxo::host::Driver driver; // libdraxo.so beside this program
    // Measured after scheduling and after the driver is loaded, so it is the pause that the runs
    // themselves get.
    run.linuxPauseMs = pauseLastsMs(500);
    run.ptyRoundTrip = ptyRoundTrip(300, 2);

    // A null pointer means there are no wine figures, either because of --no-wine or a failed
    // setup; the loop below skips every wine step on null.
    std::unique_ptr<Wine> wine;
    if (o.wine) {
        try {
            // The temporary folder is passed only when its path is at most 60 characters;
            // otherwise WineSetup gets an empty path.
            const fs::path tmp = fs::path(BENCH_BINARY_DIR) / "bench-wine-tmp";
            // The server's socket path must stay short.
            wine = std::make_unique<Wine>(WineSetup{
                o.win32 / "bin", o.winePrefix, tmp.string().size() <= 60 ? tmp : fs::path(),
                work / "wine", BENCH_SOURCE_DIR "/../tests/wine/wine_run.sh"});
            run.wine = wine->version();
            const WinePauses p = wine->pauses();
            // An empty way means the pause measurement under wine did not run; winePauses stays
            // unset, and timeSection then counts the pause at kPauseMs.
            if (!p.way.empty()) {
                run.winePauses = p;
            }
        } catch (const std::exception& e) {
            // The reason is kept for the document, whose one-line section prints it in place of
            // the wine figures.
            run.wineNote = e.what();
            std::cerr << "draxo_bench: no figures under wine: " << e.what() << "\n";
            wine.reset();
        }
    } else {
        run.wineNote = "left out (--no-wine)";
    }

    // Each run waits for a quiet machine, and its row keeps how busy the
    // machine was while it ran.
    auto measured = [&](auto measure) {
        waitForQuiet(o.quietWait);
        // Busy and steal shares span only the measurement itself, not the quiet wait before it.
        const MachineCpu before = machineCpu();
        std::optional<Row> row = measure();
        // A run that yields no row, such as a failed wine run, is neither timed nor printed.
        if (row) {
            const MachineCpu after = machineCpu();
            row->busy = busyShare(before, after);
            row->steal = stealShare(before, after);
            say(*row);
        }
        return row;
    };
    // Only rows that exist are appended to run.rows.
    auto keep = [&run](const std::optional<Row>& row) {
        if (row) {
            run.rows.push_back(*row);
        }
    };

    for (unsigned baud : kRates) {
        Line line;
        line.baud = baud;
        // One simulator per rate, alive for this whole iteration, serves the Linux, pyserial,
        // traced and wine runs of that rate in turn.
        SimLine sim(rexsim, line);
        std::cerr << "rexsim at " << baud << " baud on " << sim.device() << "\n";
        for (const char* op : {"read", "write"}) {
            keep(measured([&]() -> std::optional<Row> {
                return makeRow("linux", op, line, 1, runHost(driver, {&sim}, line, op, o.seconds),
                               o.windows, true);
            }));
        }
        keep(measured([&]() -> std::optional<Row> {
            return makeRow("pyserial", "read", line, 1, pyserial(o, sim, line, work), o.windows,
                           false);
        }));
        waitForQuiet(o.quietWait);
        // The traced reads last at most 2 s, whatever --seconds is.
        run.traced[baud] = traceReads(driver, sim, line, std::min(o.seconds, 2.0));
        if (!wine) {
            continue;
        }
        // Only at the last rate of kRates are the serial calls timed; callsTable prints that rate
        // from wineCallsBaud.
        if (baud == kRates[std::size(kRates) - 1]) {
            waitForQuiet(o.quietWait);
            run.wineCalls = wine->serialCalls(sim.device(), line);
            run.wineCallsBaud = baud;
        }
        for (const char* op : {"read", "write"}) {
            keep(measured([&]() -> std::optional<Row> {
                const WineRun w = wine->run(sim.device(), line, op, o.seconds);
                if (!w.error.empty()) {
                    std::cerr << "draxo_bench: wine " << op << " at " << baud << ": " << w.error
                              << "\n";
                    return std::nullopt;
                }
                // The wineserver's CPU is kept for reads only; timeSection lists it per rate.
                if (std::string(op) == "read") {
                    run.wineServerCpuUs[baud] = w.serverCpuUs;
                }
                return makeRow("wine", op, line, 1, w.series, o.windows, true);
            }));
        }
    }
    // Wine is released before the several-lines runs, which use only libdraxo.so.
    wine.reset();

    // For each rate and line count, n fresh simulators form n separate lines. sims owns them and
    // ptrs hands them to runHost; all are destroyed at the end of that count's iteration. The
    // defaults give 2 rates x 4 counts = 8 rows.
    for (unsigned baud : o.linesRates) {
        Line line;
        line.baud = baud;
        for (unsigned n : o.lines) {
            std::vector<std::unique_ptr<SimLine>> sims;
            std::vector<SimLine*> ptrs;
            for (unsigned i = 0; i < n; ++i) {
                sims.push_back(std::make_unique<SimLine>(rexsim, line));
                ptrs.push_back(sims.back().get());
            }
            keep(measured([&]() -> std::optional<Row> {
                Row row = makeRow("linux", "read", line, n,
                                  runHost(driver, ptrs, line, "read", o.seconds), o.windows, true);
                // The "lines" set keeps these rows out of find(), which matches only "rates" rows,
                // and routes them to linesSection.
                row.set = "lines";
                return row;
            }));
        }
    }
    run.load = loadBefore + " before the run and " + loadAverage() + " after it (1, 5, 15 min)";

    // The document goes to standard output even when the check below refuses to write the files.
    const std::string md = document(run);
    std::cout << md;
    const std::vector<std::string> beyond = aboveWireLimit(run.rows);
    if (!beyond.empty()) {
        std::cerr << "draxo_bench: figures above the wire limit; the line model or the "
                     "measurement is wrong, and the files are not written:\n";
        for (const std::string& b : beyond) {
            std::cerr << "  " << b << "\n";
        }
        return 1;
    }
    fs::create_directories(o.out);
    const fs::path mdPath = o.out / "benchmark.md";
    // Combines the existing benchmark.md with the new text so that the gateway's section survives
    // regeneration.
    const std::string kept = keepGatewaySections(readFile(mdPath), md);
    std::ofstream(mdPath) << kept;
    std::ofstream(o.out / "benchmark.csv") << csvText(run.rows);
    std::cerr << "draxo_bench: wrote " << mdPath.string() << " and "
              << (o.out / "benchmark.csv").string() << "\n";
    return 0;
}

} // namespace

// Parses and checks the options, then runs measure. The exit code is 0 for help or success, 2 for
// bad options, and 1 for a failure or a figure above the wire limit.
int main(int argc, char** argv) {
    Options o;
    CLI::App app{"draxo_bench: the driver's reads and writes per second against paced rexsim "
                 "lines, beside the wire limit and the limit its pauses allow"};
    app.add_option("--seconds", o.seconds, "length of each run")->capture_default_str();
    app.add_option("--windows", o.windows, "windows a run is cut into; its figure is the median")
        ->capture_default_str()
        ->check(CLI::Range(1, 20));
    app.add_option("--out", o.out, "folder of benchmark.md and benchmark.csv")
        ->capture_default_str();
    app.add_option("--python", o.python, "python with pyserial")->capture_default_str();
    app.add_option("--win32", o.win32, "build tree of the win32 preset (draxo.exe, DRAXO.dll)")
        ->capture_default_str();
    app.add_option("--wine-prefix", o.winePrefix, "the benchmark's private wine prefix")
        ->capture_default_str();
    // The "!" makes --no-wine set o.wine to false when given.
    app.add_flag("!--no-wine", o.wine, "leave out DRAXO.dll under wine");
    app.add_option("--priority", o.priority, "realtime or normal")
        ->capture_default_str()
        ->check(CLI::IsMember({"realtime", "normal"}));
    app.add_option("--quiet-wait", o.quietWait,
                   "seconds each run may wait for the machine to be 80 % idle")
        ->capture_default_str();
    app.add_option("--lines", o.lines, "line counts of the several-lines runs")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--lines-baud", o.linesRates, "rates of the several-lines runs")
        ->delimiter(',')
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error; a help request keeps exit code 0, and any real
        // parse error becomes 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (o.seconds < 1) {
        std::cerr << "draxo_bench: --seconds must be 1 or more\n";
        return 2;
    }
    // Every several-lines rate must be one of kRates.
    for (unsigned baud : o.linesRates) {
        if (std::find(std::begin(kRates), std::end(kRates), baud) == std::end(kRates)) {
            std::cerr << "draxo_bench: --lines-baud " << baud
                      << ": the driver is measured at 9600, 19200, 38400 and 57600\n";
            return 2;
        }
    }
    // Any exception escaping the measurement is reported on one line and gives exit code 1.
    try {
        return measure(o);
    } catch (const std::exception& e) {
        std::cerr << "draxo_bench: " << e.what() << "\n";
        return 1;
    }
}
