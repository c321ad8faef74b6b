/*
 * Runs the win32 build of the driver under wine for the benchmark. The constructor prepares a
 * private prefix and starts a foreground wineserver whose pid it keeps. run() can then sample the
 * CPU time of draxo.exe and of that server while it counts the CSV rows the program has written so
 * far. Each method that touches the line links the prefix's com5 to the given device before
 * spawning and removes the link afterwards, so these calls share that one port name and must not
 * overlap. pauses() and serialCalls() run helper executables and read their text output, answering
 * empty results when a helper is absent or fails.
 */
#include "wine_runs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace fs = std::filesystem;

namespace {

// The name draxo.exe is given; mapPort() makes it by the lowercase link "com5" under the prefix's
// dosdevices.
constexpr const char* kPort = "COM5";

// Every wine process gets this environment: no debug channels, mscoree and mshtml disabled, and
// winemenubuilder.exe off. TMPDIR is set only when `tmp` is given; otherwise it is inherited.
std::map<std::string, std::string> wineEnv(const WineSetup& s) {
    std::map<std::string, std::string> env{
        {"WINEPREFIX", s.prefix.string()},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}};
    if (!s.tmp.empty()) {
        env["TMPDIR"] = s.tmp.string();
    }
    return env;
}

// Walks back through `lines` newlines, so a trailing newline counts as one. Example: "a\nb\nc\n"
// with 2 finds the newlines at 5 and then 3 and answers "c\n". With too few newlines it answers
// the whole text.
std::string lastLines(const std::string& text, int lines) {
    std::size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            return text;
        }
    }
    return text.substr(pos == 0 ? 0 : pos + 1);
}

// The lines of a file that another process is writing, counted as they
// come: only what was added since the last look is read.
class LineCounter {
  public:
    explicit LineCounter(fs::path path) : path_(std::move(path)) {}
    // The file is reopened at offset_ on each call, and offset_ advances by the bytes read. A line
    // still being written counts only once its newline arrives.
    long count() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(offset_);
        char chunk[4096];
        // The last read of a file falls short and fails, but gcount() still holds its bytes, so
        // they are counted too.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            const auto n = in.gcount();
            offset_ += n;
            lines_ += std::count(chunk, chunk + n, '\n');
        }
        return lines_;
    }

  private:
    fs::path path_;
    std::streamoff offset_ = 0;
    long lines_ = 0;
};

// The fields of one line of draxo's CSV; no field the benchmark reads is
// quoted.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, ',')) {
        out.push_back(f);
    }
    return out;
}

} // namespace

Wine::Wine(WineSetup setup) : setup_(std::move(setup)) {
    // All three binaries are checked before any wine process starts, so a missing build fails at
    // once.
    for (const char* file : {"draxo.exe", "DRAXO.dll", "KORVAN.dll"}) {
        if (!fs::exists(setup_.win32Bin / file)) {
            throw std::runtime_error((setup_.win32Bin / file).string() +
                                     " is missing (build the win32 preset)");
        }
    }
    fs::create_directories(setup_.work);
    if (!setup_.tmp.empty()) {
        fs::create_directories(setup_.tmp);
    }
    // The tests under wine create their prefix this way; the benchmark
    // keeps one of its own beside theirs.
    Spawn prepare{{"bash", setup_.prepare.string(), "setup", (setup_.work / "home-state").string()},
                  wineEnv(setup_),
                  setup_.work,
                  setup_.work / "prefix.log",
                  setup_.work / "prefix.log"};
    // The prefix script gets up to 600 s; its stdout and stderr both go to prefix.log, and a
    // failure reports the last lines of that log.
    if (Child(prepare).wait(600) != 0) {
        throw std::runtime_error("no wine prefix at " + setup_.prefix.string() + ": " +
                                 lastLines(readFile(setup_.work / "prefix.log"), 3));
    }
    // A server of our own, in the foreground, so that its pid and CPU time
    // are known; one left running for this prefix is stopped first.
    Child({{"wineserver", "-k"}, wineEnv(setup_), setup_.work, {}, {}}).wait(30);
    // -f keeps the server in the foreground as our child, so its pid is the one sampled; -p keeps
    // it running without clients.
    server_ = std::make_unique<Child>(
        Spawn{{"wineserver", "-f", "-p"}, wineEnv(setup_), setup_.work, {}, {}});
    // It is ready once its socket is there, in the folder it works in.
    const fs::path cwd = fs::path("/proc") / std::to_string(server_->pid()) / "cwd";
    // Polls up to 1000 times at 10 ms, about 10 s, through the server's cwd link in /proc. It
    // gives up early if the server exits, and either way it then throws.
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (fs::exists(fs::read_symlink(cwd, ec) / "socket", ec)) {
            return;
        }
        if (!server_->running()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the wineserver for " + setup_.prefix.string() + " did not start");
}

// -k stops the server and its clients; the wait afterwards reaps our child.
Wine::~Wine() {
    try {
        Child({{"wineserver", "-k"}, wineEnv(setup_), setup_.work, {}, {}}).wait(30);
    } catch (const std::exception&) {
        // wineserver gone from PATH since: nothing of ours to stop
    }
    if (server_) {
        server_->wait(30);
    }
}

// An earlier link is removed first, ignoring any error. Only the error from creating the link is
// reported; success answers an empty string.
std::string Wine::mapPort(const std::string& device) {
    const fs::path link = setup_.prefix / "dosdevices" / "com5";
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(device, link, ec);
    return ec ? "cannot map " + std::string(kPort) + " to " + device + ": " + ec.message() : "";
}

void Wine::unmapPort() {
    std::error_code ec;
    fs::remove(setup_.prefix / "dosdevices" / "com5", ec);
}

// stdout and stderr go to work/<name>.out and .err, so a later run under the same name overwrites
// them.
Spawn Wine::wine(std::vector<std::string> args, const std::string& name) const {
    args.insert(args.begin(), "wine");
    return Spawn{args, wineEnv(setup_), setup_.work, setup_.work / (name + ".out"),
                 setup_.work / (name + ".err")};
}

std::string Wine::version() const {
    return shellOutput("wine --version 2>/dev/null");
}

WineRun Wine::run(const std::string& device, const Line& line, const std::string& op,
                  double seconds) {
    WineRun result;
    result.error = mapPort(device);
    if (!result.error.empty()) {
        return result;
    }
    std::vector<std::string> args{(setup_.win32Bin / "draxo.exe").string(),
                                  op == "write" ? "write" : "poll",
                                  "--port",
                                  kPort,
                                  "--stations",
                                  "1",
                                  "--baud",
                                  std::to_string(line.baud),
                                  "--format",
                                  "csv",
                                  "-q"};
    if (op == "write") {
        // As many writes as the wire would carry in the time asked.
        const long items = static_cast<long>(std::ceil(seconds * perSecond(wireMs(kWrite, line))));
        for (long i = 0; i < items; ++i) {
            args.push_back("01S1=" + std::to_string(i % 1000));
        }
    } else {
        args.insert(args.end(), {"--interval", "0", "--seconds", fixed(seconds, 1), "01M1"});
    }
    // Example: "wine-poll-9600", so each op and baud has its own output files.
    const std::string name = "wine-" + op + "-" + std::to_string(line.baud);
    const Spawn spawn = wine(args, name);
    Child child(spawn);

    // The CPU time of draxo.exe and of the server, sampled with the rows
    // written so far, so that start-up and the end are left out.
    struct Sample {
        long rows;
        double process;
        double server;
    };
    std::vector<Sample> samples;
    LineCounter lines(spawn.out);
    // Samples every 20 ms, keeping one only when both CPU readings are non-negative. rows is -1
    // before the header is written. The cap is 50 samples per second of (seconds + 120): for 10 s
    // that is 6500 samples, after which the loop stops watching and wait(30) follows.
    while (child.running()) {
        const double process = processCpuSeconds(child.pid());
        const double server = processCpuSeconds(server_->pid());
        const long rows = lines.count() - 1; // the header
        if (process >= 0 && server >= 0) {
            samples.push_back({rows, process, server});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (samples.size() > static_cast<std::size_t>(50 * (seconds + 120))) {
            break;
        }
    }
    const int status = child.wait(30);
    // The port is unmapped before the output is parsed, whatever the exit status.
    unmapPort();

    std::stringstream out(readFile(spawn.out));
    std::string text;
    std::getline(out, text); // the header
    long rows = 0;
    result.series.lines.resize(1);
    while (std::getline(out, text)) {
        const std::vector<std::string> f = fields(text);
        // op,gate,name,value,hms,result,status,cause,time,ms,detail
        if (f.size() < 9) {
            continue;
        }
        // Every row with at least 9 fields counts. Only status "ok" with a parseable time adds a
        // timestamp; any other such row is a failure.
        ++rows;
        const double t = isoSeconds(f[8]);
        if (f[6] == "ok" && t >= 0) {
            result.series.lines[0].push_back(t);
        } else {
            ++result.series.failures;
        }
    }
    // No rows means no figures; the exit status and the tail of stderr explain why.
    if (rows == 0) {
        result.error = "draxo.exe " + (op == "write" ? std::string("write") : "poll") +
                       " exited with " + std::to_string(status) +
                       " and wrote no rows: " + lastLines(readFile(spawn.err), 3);
        return result;
    }
    // From the first sample with a row to the last one: the process ends
    // soon after its last row, often before another sample is taken.
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    for (const Sample& s : samples) {
        if (first == nullptr && s.rows >= 1) {
            first = &s;
        }
        if (first != nullptr && (last == nullptr || s.rows > last->rows)) {
            last = &s;
        }
    }
    // Example: rows 10 to 510, process CPU 0.2 to 1.2 s and server CPU 0.5 to 1.0 s give 1000 µs
    // of server time per row and cpuUs = 2000 + 1000 µs. Without two different row counts, the CPU
    // fields keep their defaults.
    if (first != nullptr && last != nullptr && last->rows > first->rows) {
        const double n = static_cast<double>(last->rows - first->rows);
        result.serverCpuUs = 1e6 * (last->server - first->server) / n;
        result.series.cpuUs = 1e6 * (last->process - first->process) / n + result.serverCpuUs;
    }
    return result;
}

WinePauses Wine::pauses() {
    WinePauses p;
    const fs::path exe = setup_.win32Bin / "comm_sleep.exe";
    if (!fs::exists(exe)) {
        return p;
    }
    const Spawn spawn = wine({exe.string()}, "comm-sleep");
    // Only a negative status from wait gives up here; a program that exits non-zero still has its
    // output parsed.
    if (Child(spawn).wait(120) < 0) {
        return p;
    }
    const std::string text = readFile(spawn.out);
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(comm::Sleep pauses on: ([^\r\n]+))"))) {
        p.way = m[1];
    }
    if (std::regex_search(text, m, std::regex(R"(comm::Sleep\(1\)\s.*median\s+([0-9.]+))"))) {
        p.commSleepMs = std::stod(m[1]);
    }
    if (std::regex_search(text, m, std::regex(R"(::Sleep\(1\) \(system\).*median\s+([0-9.]+))"))) {
        p.systemSleepMs = std::stod(m[1]);
    }
    // With no comm::Sleep median, `way` is cleared, so callers see "no figures" by an empty `way`.
    if (p.commSleepMs <= 0) {
        p.way.clear();
    }
    return p;
}

std::vector<std::pair<std::string, double>> Wine::serialCalls(const std::string& device,
                                                              const Line& line) {
    std::vector<std::pair<std::string, double>> calls;
    const fs::path exe = setup_.win32Bin / "serial_calls.exe";
    if (!fs::exists(exe) || !mapPort(device).empty()) {
        return calls;
    }
    const Spawn spawn = wine({exe.string(), kPort, std::to_string(line.baud)}, "serial-calls");
    const int status = Child(spawn).wait(120);
    unmapPort();
    if (status != 0) {
        return calls;
    }
    std::stringstream out(readFile(spawn.out));
    std::string text;
    // Each line is split at its last space: "EscapeCommFunction(SETRTS) 12.3" gives that name and
    // 12.3. A line whose number does not parse is skipped.
    while (std::getline(out, text)) {
        const auto space = text.rfind(' ');
        if (space == std::string::npos) {
            continue;
        }
        try {
            calls.emplace_back(text.substr(0, space), std::stod(text.substr(space + 1)));
        } catch (const std::exception&) {
        }
    }
    return calls;
}

} // namespace bench
