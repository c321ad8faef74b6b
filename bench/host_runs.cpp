/*
 * Measures the driver on this host against rexsim lines. SimLine starts one paced simulator per
 * line and resolves the name its port goes by; runHost opens a Station (an instance with its port
 * open and one gate parsed) per line and reads or writes as fast as each line goes for a window,
 * returning each success's start time and the CPU per operation. traceReads taps the comm layer's
 * wire records through a pipe and splits each read's period into parts. pauseLastsMs and
 * ptyRoundTrip time comm::Sleep(1) and one character through a pty.
 */
#include "host_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "comm/comm.h"
#include "init_file.h"
#include "instance.h"
#include "line_settings.h"
#include "port_name.h"
#include "values.h"
#include "wire_trace.h"

namespace bench {

namespace host = draxo::host;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of the whole process, every thread included, so runHost's figure covers
// its poll threads: 1 s + 200000 µs user and 300000 µs system give 1.5 s.
double cpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// steady_clock's epoch is unspecified, so these values mean something only against each other.
double secondsOf(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// One instance on a line, its port open, with the gate of `op` parsed.
struct Station {
    // Opened by the constructor's ColdStart; the gate must be parsed on this instance before read
    // or write.
    host::Instance instance;
    host::Gate gate;

    // A write bench uses gate 01S1, any other op 01M1; a failed ColdStart or a refused gate
    // throws, so runHost stops before any timing starts.
    Station(host::Driver& driver, std::uint32_t number, const SimLine& sim, const Line& line,
            const std::string& op)
        : instance(driver, number),
          gate(host::parseGateAddress(op == "write" ? "01S1" : "01M1"), "bench") {
        host::LineSettings settings;
        settings.port = sim.portName();
        settings.baud = line.baud;
        const host::Outcome opened = instance.coldStart(host::coldStartParams(settings),
                                                        host::makeInitFile({1}, std::nullopt).text);
        if (!opened.ok()) {
            throw std::runtime_error("ColdStart on " + settings.port + " failed: " + opened.detail);
        }
        if (!instance.parse(gate).ok()) {
            throw std::runtime_error("the driver refused the gate " + gate.address().text);
        }
    }
};

} // namespace

// controllerMs is truncated to whole milliseconds for --delay: 2.7 becomes 2.
std::vector<std::string> rexsimArgs(const Line& line) {
    return {"--stations",      "1",
            "--frozen",        "--pace",
            "--baud",          std::to_string(line.baud),
            "--delay",         std::to_string(static_cast<int>(line.controllerMs)),
            "--interval-time", "0"};
}

// device_ is taken from process_, so process_ must be constructed first.
SimLine::SimLine(const std::filesystem::path& rexsim, const Line& line)
    : process_(std::make_unique<draxo::host::SimProcess>(rexsim, rexsimArgs(line), true)),
      device_(process_->firstLine()) {}

std::string SimLine::portName() const {
    return host::resolvePortName(device_, host::Platform::Posix, *host::realSystem()).driverName;
}

// Stations are numbered 1 to n in the order of `lines`, and all are opened before the clock
// starts.
Series runHost(host::Driver& driver, const std::vector<SimLine*>& lines, const Line& line,
               const std::string& op, double seconds) {
    std::vector<std::unique_ptr<Station>> stations;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        stations.push_back(std::make_unique<Station>(driver, static_cast<std::uint32_t>(i + 1),
                                                     *lines[i], line, op));
    }
    std::vector<std::vector<double>> starts(lines.size());
    std::vector<long> failures(lines.size(), 0);
    const double cpu0 = cpuSeconds();
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    // Each thread touches only starts[k] and failures[k], so the vectors need no lock; the end is
    // checked before each operation, so the last may finish after it.
    auto poll = [&](std::size_t k) {
        Station& s = *stations[k];
        for (long n = 0;; ++n) {
            const auto t = Clock::now();
            if (t >= end) {
                break;
            }
            host::Outcome o;
            if (op == "write") {
                // Written values cycle through 0 to 999.
                o = s.instance.write(s.gate,
                                     host::encodeWriteValue(s.gate.address(), double(n % 1000)));
            } else {
                o = s.instance.read(s.gate);
            }
            if (o.ok()) {
                // Only successful operations record their start time; failures are just counted.
                starts[k].push_back(secondsOf(t));
            } else {
                ++failures[k];
            }
        }
    };
    // One station runs on the calling thread; several get one thread each, all joined before the
    // CPU is read.
    if (stations.size() == 1) {
        poll(0);
    } else {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < stations.size(); ++k) {
            threads.emplace_back(poll, k);
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    const double cpu = cpuSeconds() - cpu0;
    Series series;
    series.lines = std::move(starts);
    for (long f : failures) {
        series.failures += f;
    }
    if (series.count() > 0) {
        // CPU per operation: 0.3 s over 3000 operations gives 100 µs; with no operation it stays
        // at its default.
        series.cpuUs = 1e6 * cpu / static_cast<double>(series.count());
    }
    return series;
}

TracedRead traceReads(host::Driver& driver, SimLine& sim, const Line& line, double seconds) {
    // The comm layer taps a port when the variable names a descriptor as it
    // opens it: set for this one ColdStart only. The pipe's write end must
    // not block, so that the tap drops a record rather than hold the line.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe for the wire tap");
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // The reader looks every 20 ms rather than waiting on the pipe, so that
    // the records do not wake it, and the process, a dozen times a read;
    // the pipe holds what comes meanwhile.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // Filled only by the reader thread, and read by this thread only after the join.
    std::vector<host::TapRecord> records;
    std::thread reader([&records, fd = fds[0]] {
        std::string pending;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // An empty pipe sleeps; a read of 0 means every write end is closed, which ends the
            // thread.
            if (n < 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (n <= 0) {
                break;
            }
            // Records are lines; a partial line waits in `pending` for the rest, and lines
            // parseTapRecord rejects are skipped.
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                if (auto r = host::parseTapRecord(std::string_view(pending).substr(0, nl))) {
                    records.push_back(std::move(*r));
                }
                pending.erase(0, nl + 1);
            }
        }
    });
    ::setenv("DRAXO_COMM_TRACE_FD", std::to_string(fds[1]).c_str(), 1);
    std::unique_ptr<Station> station;
    try {
        // Station number 99. Should opening throw, the write end is closed so that the reader sees
        // the end and the join returns.
        station = std::make_unique<Station>(driver, 99, sim, line, "read");
    } catch (...) {
        ::unsetenv("DRAXO_COMM_TRACE_FD");
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        throw;
    }
    ::unsetenv("DRAXO_COMM_TRACE_FD");
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    // Outcomes are ignored here; a read that failed or was retried drops out below, lacking a read
    // and an EOT before the next request.
    while (Clock::now() < end) {
        station->instance.read(station->gate);
    }
    station.reset(); // closes the port: the tap's last record, and its descriptor
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    // Request writes are 6 bytes from EOT; the closing EOT is one byte.
    auto ms = [](std::chrono::system_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    // Consecutive requests bound one read; the last request has no successor, so it yields no
    // figure.
    std::vector<std::size_t> requests;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].kind == host::TapRecord::Write && records[i].bytes.size() == 6) {
            requests.push_back(i);
        }
    }
    // What the wire itself needs for a read: request and reply characters plus the controller's
    // delay; lineSide is what the measured time adds to it. The closing EOT takes at least
    // kPauseMs.
    const double replyOnWire = (kRead.request + kRead.reply) * line.charMs() + line.controllerMs;
    const double closing = std::max(kRead.closing * line.charMs(), kPauseMs);
    TracedRead t;
    for (std::size_t k = 0; k + 1 < requests.size(); ++k) {
        const host::TapRecord& request = records[requests[k]];
        const host::TapRecord* lastRead = nullptr;
        const host::TapRecord* eot = nullptr;
        for (std::size_t i = requests[k] + 1; i < requests[k + 1]; ++i) {
            const host::TapRecord& r = records[i];
            // lastRead stays the last non-empty read before the EOT; any later EOT in the span
            // replaces the earlier one.
            if (r.kind == host::TapRecord::Read && !r.bytes.empty() && eot == nullptr) {
                lastRead = &r;
            } else if (r.kind == host::TapRecord::Write && r.bytes == "\x04") {
                eot = &r;
            }
        }
        if (lastRead == nullptr || eot == nullptr) {
            continue; // not a read answered in one attempt
        }
        const host::TapRecord& next = records[requests[k + 1]];
        // Summed per read here, turned into averages below.
        ++t.reads;
        t.period += ms(next.when - request.when);
        t.lineSide += ms(lastRead->when - request.when) - replyOnWire;
        t.toClosing += ms(eot->when - lastRead->when);
        t.afterClosing += ms(next.when - eot->when) - closing;
    }
    if (t.reads > 0) {
        const double n = static_cast<double>(t.reads);
        t.period /= n;
        t.lineSide /= n;
        t.toClosing /= n;
        t.afterClosing /= n;
    }
    return t;
}

// The median of `count` timings, which must be at least 1; for an even count it is the upper
// middle: four timings give index 2.
double pauseLastsMs(int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        draxo::comm::Sleep(1);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

RoundTrip ptyRoundTrip(int count, double quietMs) {
    // The pty is made raw below so that each byte reaches the echo child at once, with no line
    // editing or echo by the terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error("no pty for the round trip");
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) {
        throw std::runtime_error("no pty for the round trip");
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    // The child echoes every byte back until a read or write fails; the parent closes the slave so
    // that only the child holds it.
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(master);
        char c;
        while (::read(slave, &c, 1) == 1 && ::write(slave, &c, 1) == 1) {
        }
        ::_exit(0);
    }
    ::close(slave);
    std::vector<double> us;
    for (int i = 0; echo > 0 && i < count; ++i) {
        // The quiet before each byte makes every round trip start on an idle pty; a failed fork
        // skips the loop and ends in the throw below.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(quietMs));
        char c = 'x';
        const auto t0 = Clock::now();
        if (::write(master, &c, 1) != 1 || ::read(master, &c, 1) != 1) {
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(master);
    if (echo > 0) {
        ::kill(echo, SIGKILL);
        ::waitpid(echo, nullptr, 0);
    }
    if (us.empty()) {
        throw std::runtime_error("the pty round trip failed");
    }
    std::sort(us.begin(), us.end());
    // Median and ninth decile by index: ten samples give us[5] and us[9], the largest.
    return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

} // namespace bench
