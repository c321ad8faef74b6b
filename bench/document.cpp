/*
 * Builds the Markdown benchmark document from a finished Run. document() writes the header, then
 * calls the section writers in a fixed order, and each appends to the same ostringstream.
 * Single-line figures are looked up through find() by host, operation, rate and line count, and
 * find() only sees rows whose set is "rates". The several-lines rows are read directly by
 * linesSection. Limits are computed per rate in kRates from a Line carrying only that baud, and
 * any missing row or unmeasured value prints as an en dash.
 */
#include "document.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <sstream>

namespace bench {

namespace {

// Returns the first "rates" row matching host, operation, rate and line count (1 by default). It
// returns nullptr when there is none, for example for wine when wine was left out, and callers
// then print a dash.
const Row* find(const std::vector<Row>& rows, const std::string& host, const std::string& op,
                unsigned baud, unsigned lines = 1) {
    for (const Row& r : rows) {
        if (r.set == "rates" && r.host == host && r.op == op && r.baud == baud &&
            r.lines == lines) {
            return &r;
        }
    }
    return nullptr;
}

// The en dash shown wherever a figure is missing or unmeasured.
std::string dash() {
    return "–";
}

// The median rate to one decimal, with failures appended when there were any, e.g. "41.2 (3
// failed)".
std::string rate(const Row* r) {
    if (r == nullptr) {
        return dash();
    }
    std::string s = fixed(r->rate.median, 1);
    if (r->failures > 0) {
        s += " (" + std::to_string(r->failures) + " failed)";
    }
    return s;
}

std::string ratio(const Row* r) {
    return r == nullptr ? dash() : fixed(r->ratio(), 2);
}

// A pauseLimit of 0 or less means the row has no pause limit, so no ratio to it is printed.
std::string pauseRatio(const Row* r) {
    return r == nullptr || r->pauseLimit <= 0 ? dash() : fixed(r->pauseRatio(), 2);
}

// A negative cpuUs means the CPU was not measured, as with the pyserial default of -1.
std::string cpu(const Row* r) {
    return r == nullptr || r->cpuUs < 0 ? dash() : fixed(r->cpuUs, 0);
}

std::string ms(double v) {
    return fixed(v, 2);
}

// A Line with only the baud set; its other fields keep their defaults, so every limit in the
// document assumes the same line apart from the rate.
Line lineAt(unsigned baud) {
    Line l;
    l.baud = baud;
    return l;
}

// The lowest and highest of a ratio over the rates, as "0.93 to 0.99".
template <typename F>
std::string span(const std::vector<Row>& rows, const std::string& host, const std::string& op,
                 F f) {
    // lo starts above any plausible ratio and hi at -1; if no row of that host and operation
    // exists at any rate, hi stays negative and a dash is returned.
    double lo = 1e9, hi = -1;
    for (unsigned baud : kRates) {
        if (const Row* r = find(rows, host, op, baud)) {
            lo = std::min(lo, f(*r));
            hi = std::max(hi, f(*r));
        }
    }
    if (hi < 0) {
        return dash();
    }
    // Bounds that round to the same two decimals print once, e.g. "0.97"; otherwise as "0.93 to
    // 0.99".
    return fixed(lo, 2) == fixed(hi, 2) ? fixed(lo, 2) : fixed(lo, 2) + " to " + fixed(hi, 2);
}

void limitsSection(std::ostringstream& md) {
    md << "## The line and its two limits\n\n"
       << "Every row runs against `rexsim --pace --baud N --delay 0 --interval-time 0` on a "
          "pseudo-terminal: a half-duplex line on which every character, either way, takes "
          "its ten bits (8N1) at the line rate, and a controller that answers as soon as the "
          "request has arrived ([rexsim.md](rexsim.md)). One rexsim per rate serves every "
          "host of that rate in turn. A read of 01M1 puts 6 request, 11 reply and 1 closing "
          "EOT characters on the line; a write of 01S1 14 request characters and the ACK.\n\n"
       << "- **Wire limit**: the characters of the exchange one after another, 18 character "
          "times for a read, 15 for a write, plus the controller's answer time (0 here). "
          "Nothing can be faster: `ratio` in [benchmark.csv](benchmark.csv) is a figure over "
          "this limit, and the program refuses to write its files when any window of any row "
          "exceeds it.\n"
       << "- **Pause limit**: the fastest the driver can go with the pauses it must make. "
          "After writing a transmission it polls the output queue and pauses 1 ms at least "
          "once before it drops RTS, so that the last character has left a line whose "
          "direction RTS switches. On this line the queue reads empty as soon as the "
          "transmission is written (a pty reports it so, as does a UART whose FIFO takes the "
          "whole transmission): the drain wait is that one 1 ms step, and it runs while the "
          "characters are still on the wire. A read's first pause therefore ends long before "
          "its reply is complete; its second, after the closing EOT, holds the next request "
          "back wherever it outlasts the EOT's character time. With c the character time and "
          "A the controller's answer time:\n"
          "  read = max(17 c + A, 1 ms) + max(c, 1 ms); write = max(15 c + A, 1 ms).\n"
          "  A write's one pause hides behind its 15 characters at every rate the driver can "
          "be set to, so for writes the two limits are the same.\n\n"
       << "| baud | character | read on the wire | read with the pauses | write on the wire "
          "and with the pause |\n|---|---|---|---|---|\n";
    for (unsigned baud : kRates) {
        const Line l = lineAt(baud);
        md << "| " << baud << " | " << fixed(l.charMs(), 3) << " ms | " << ms(wireMs(kRead, l))
           << " ms, " << fixed(perSecond(wireMs(kRead, l)), 1) << "/s | " << ms(pausedMs(kRead, l))
           << " ms, " << fixed(perSecond(pausedMs(kRead, l)), 1) << "/s | " << ms(wireMs(kWrite, l))
           << " ms, " << fixed(perSecond(wireMs(kWrite, l)), 1) << "/s |\n";
    }
    md << "\n";
}

// Single-line reads and writes per rate for the three hosts. Wine is taken as present when
// run.wine, its version text, is non-empty; otherwise the note saying why it was left out is
// printed instead.
void oneLineSection(std::ostringstream& md, const Run& run) {
    const bool wine = !run.wine.empty();
    md << "## One line\n\n"
       << "- **Linux .so**: `libdraxo.so` through the host library (tools/host) in the "
          "benchmark's own process, as draxo and the gateway drive it; CPU of that process.\n";
    if (wine) {
        md << "- **DLL under wine**: `DRAXO.dll` through `draxo.exe poll --interval 0 01M1` "
              "(reads) and `draxo.exe write 01S1=0 01S1=1 ...` (one write per item), under "
           << run.wine
           << " in a private prefix in the build tree, its COM5 mapped to the same pty; "
              "rates from the time stamps of draxo's CSV rows; CPU of draxo.exe and of the "
              "wineserver, counted from the first row to the last (at real-time priority wine's "
              "client and server hand every request across at once, which costs more CPU than "
              "at normal priority).\n";
    } else {
        md << "- **DLL under wine**: no figures in this run: " << run.wineNote << "\n";
    }
    md << "- **pyserial**: [bench/pyserial_poller.py](../bench/pyserial_poller.py), the loop "
          "a user would write instead of a driver: request, reply, EOT, nothing else (no RTS, "
          "no pauses, no retries); its own CPU.\n\n";

    md << "Reads of 01M1 per second, and each beside the wire limit (\"of wire\") and the "
          "pause limit:\n\n"
       << "| baud | wire limit | pause limit | Linux .so | of wire | of pause limit | CPU "
          "µs/read | DLL under wine | of wire | of pause limit | CPU µs/read | pyserial | of "
          "wire | CPU µs/read |\n"
       << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    // Each rate gets one read row, with a dash for every host that produced no row at that rate.
    for (unsigned baud : kRates) {
        const Line l = lineAt(baud);
        const Row* so = find(run.rows, "linux", "read", baud);
        const Row* dll = find(run.rows, "wine", "read", baud);
        const Row* py = find(run.rows, "pyserial", "read", baud);
        md << "| " << baud << " | " << fixed(perSecond(wireMs(kRead, l)), 1) << " | "
           << fixed(perSecond(pausedMs(kRead, l)), 1) << " | " << rate(so) << " | " << ratio(so)
           << " | " << pauseRatio(so) << " | " << cpu(so) << " | " << rate(dll) << " | "
           << ratio(dll) << " | " << pauseRatio(dll) << " | " << cpu(dll) << " | " << rate(py)
           << " | " << ratio(py) << " | " << cpu(py) << " |\n";
    }
    md << "\nWrites of 01S1 per second (the two limits are the same):\n\n"
       << "| baud | limit | Linux .so | of limit | CPU µs/write | DLL under wine | of limit | "
          "CPU µs/write |\n|---|---|---|---|---|---|---|---|\n";
    for (unsigned baud : kRates) {
        const Line l = lineAt(baud);
        const Row* so = find(run.rows, "linux", "write", baud);
        const Row* dll = find(run.rows, "wine", "write", baud);
        md << "| " << baud << " | " << fixed(perSecond(wireMs(kWrite, l)), 1) << " | " << rate(so)
           << " | " << ratio(so) << " | " << cpu(so) << " | " << rate(dll) << " | " << ratio(dll)
           << " | " << cpu(dll) << " |\n";
    }
    md << "\n";
}

// Collects the rates of the "lines" rows into a std::set, so they print in ascending order. Within
// each rate, rows follow the order in which they were measured, which is the order of --lines.
// With no such rows the whole section is left out.
void linesSection(std::ostringstream& md, const Run& run) {
    std::set<unsigned> bauds;
    for (const Row& r : run.rows) {
        if (r.set == "lines") {
            bauds.insert(r.baud);
        }
    }
    if (bauds.empty()) {
        return;
    }
    md << "## Several lines\n\n"
       << "`libdraxo.so` in one process, one instance and one thread per line, each line a "
          "rexsim of its own; reads of 01M1 on every line at once, counted together.\n\n"
       << "| baud | lines | reads/s, all lines | wire limit | of wire | pause limit | of pause "
          "limit | CPU µs/read |\n|---|---|---|---|---|---|---|---|\n";
    for (unsigned baud : bauds) {
        for (const Row& r : run.rows) {
            if (r.set == "lines" && r.baud == baud) {
                // The limits printed here are the row's own wireLimit and pauseLimit, not ones
                // recomputed from the rate.
                md << "| " << baud << " | " << r.lines << " | " << rate(&r) << " | "
                   << fixed(r.wireLimit, 1) << " | " << ratio(&r) << " | " << fixed(r.pauseLimit, 1)
                   << " | " << pauseRatio(&r) << " | " << cpu(&r) << " |\n";
            }
        }
    }
    md << "\n";
}

// Splits one read, the inverse of the median rate, into wire, controller, unhidden pauses, pause
// overshoot and software via splitRead. pauseLastsMs is the measured length of the 1 ms pause;
// rates with no row for the host are skipped.
void timeTable(std::ostringstream& md, const Run& run, const std::string& host,
               double pauseLastsMs) {
    md << "| baud | one read | wire | controller | pauses the wire does not hide | what the "
          "pauses last beyond 1 ms | software |\n|---|---|---|---|---|---|---|\n";
    for (unsigned baud : kRates) {
        const Row* r = find(run.rows, host, "read", baud);
        if (r == nullptr) {
            continue;
        }
        const ReadTime t = splitRead(r->rate.median, lineAt(baud), pauseLastsMs);
        md << "| " << baud << " | " << ms(t.total) << " ms | " << ms(t.wire) << " | "
           << ms(t.controller) << " | " << ms(t.mandated) << " | " << ms(t.overshoot) << " | "
           << ms(t.software) << " |\n";
    }
    md << "\n";
}

// The serial calls of one read that answers at the first attempt, as the
// driver makes them: how many, and how many lie between the last reply
// character and the next request on the line (the EOT's transmission, its
// pause, the next request's).
struct CallCount {
    // The call's name as it appears in run.wineCalls; a row is printed only on an exact match.
    const char* name;
    // How many times one read makes the call.
    int perRead;
    // How many of those calls lie on the path from the last reply character to the next request.
    int onPath;
};
// The table's order is the order of the printed rows. Across it a read makes 34 calls, 9 of them
// on the path.
constexpr CallCount kReadCalls[] = {
    {"EscapeCommFunction(SETRTS)", 2, 2}, // before each transmission
    {"EscapeCommFunction(CLRRTS)", 2, 1}, // after each pause
    // No GetCommTimeouts: the write bound is asked only of a queue that has
    // not drained at the first look, the reply's bound only of a reception
    // that has lasted 32 of the shortest reply time-outs.
    {"ClearCommError", 3, 2},     // the input drained, the output queue after each write
    {"WriteFile(request)", 1, 0}, // what follows the write runs while it is on the wire
    {"WriteFile(EOT)", 1, 1},
    {"ReadFile(1 byte waiting)", 11, 1},
    {"GetTickCount", 14, 2},
};

// Prints each timed call and sums onPath × µs into the path time, shown in ms. For example,
// ClearCommError at 20 µs adds 2 × 20 = 40 µs. Without timed calls the table is left out.
void callsTable(std::ostringstream& md, const Run& run) {
    if (run.wineCalls.empty()) {
        return;
    }
    md << "The serial calls of one read and what each costs under this wine, timed by "
          "serial_calls.exe (bench/win32) on COM5 against the "
       << run.wineCallsBaud
       << " baud line in this run (median of 200; a read's bytes are read once they are all "
          "there, so that the wait for the line is not counted). \"On the path\" are the calls "
          "between the last reply character and the next request going out, which hold the "
          "next read back:\n\n"
       << "| call | per read | µs each | on the path |\n|---|---|---|---|\n";
    double path = 0;
    for (const CallCount& c : kReadCalls) {
        for (const auto& [name, us] : run.wineCalls) {
            if (name == c.name) {
                md << "| " << name << " | " << c.perRead << " | " << fixed(us, 1) << " | "
                   << c.onPath << " |\n";
                path += c.onPath * us;
            }
        }
    }
    md << "\nOn the path they take " << fixed(path / 1000, 2)
       << " ms of each read; on Linux the same calls cost a few µs each. On a pty "
          "EscapeCommFunction fails (a pty has no modem lines), and the driver logs each "
          "failure, which the host receives through korvan.\n\n";
}

// The µs that the serial calls on the path of one read take under wine, or
// a negative number when they were not timed.
double callsOnPathUs(const Run& run) {
    // Computes the same sum as callsTable without printing. any tells "nothing timed" (-1) apart
    // from a genuine sum of 0.
    double path = 0;
    bool any = false;
    for (const CallCount& c : kReadCalls) {
        for (const auto& [name, us] : run.wineCalls) {
            if (name == c.name) {
                path += c.onPath * us;
                any = true;
            }
        }
    }
    return any ? path : -1;
}

// Explains where one read's time goes, first for libdraxo.so on Linux (pause length, time split,
// traced parts, wake-up cost, system calls), then the same for DRAXO.dll when wine ran.
void timeSection(std::ostringstream& md, const Run& run) {
    md << "## Where the time of one read goes\n\n"
       << "From the reads per second above (one read is their inverse), in ms: the wire time "
          "of the 18 characters; the controller's answer time (none on this line; a "
          "controller as delivered adds its response delay and an interval time, often "
          "10 ms, and the driver waits through them); the part of the driver's two 1 ms pauses "
          "that the wire does not hide (the pause after the closing EOT, less the EOT's "
          "character time); how much longer than 1 ms the platform's pause lasts, where that "
          "shows; and software, the rest: system calls, wake-ups of the driver and of the "
          "simulator, the host's own work. The drain wait is one output-queue query per "
          "transmission on this line, since the queue reads empty at once.\n\n";

    md << "### libdraxo.so on Linux\n\n"
       << "The POSIX layer's 1 ms pause lasts " << fixed(run.linuxPauseMs, 3)
       << " ms at the benchmark's scheduling (the median of 500)";
    // The starting-priority pause is mentioned only when it was measured and differs by at least
    // the 0.001 ms that three decimals can show.
    if (run.linuxNormalPauseMs > 0 &&
        std::abs(run.linuxNormalPauseMs - run.linuxPauseMs) >= 0.001) {
        md << ", " << fixed(run.linuxNormalPauseMs, 3)
           << " ms at normal priority, where the kernel lets a sleep end up to its timer slack "
              "(50 µs by default) late to save wake-ups";
    }
    md << ".\n\n";
    timeTable(md, run, "linux", run.linuxPauseMs);

    if (!run.traced.empty()) {
        md << "The software part, traced: the same reads once more with the comm layer's wire "
              "tap on (docs/comm-layer.md), which stamps the end of every transfer in "
              "nanoseconds; the tap costs a little time itself. Means in ms: the simulator's "
              "part, from the request written to the last reply character read, beyond the "
              "reply's wire time (rexsim seeing the request, its timers, the driver waking "
              "for the last character); the driver from that character to the closing EOT "
              "written (the BCC check, the write); and from the EOT written to the next "
              "request written, beyond the longer of the EOT's character time and the 1 ms "
              "pause (what the pause lasts beyond 1 ms, the driver returning to the host, "
              "the host library's work on the result and its messages, the next call until "
              "its request is written).\n\n"
           << "| baud | reads | one read, traced | simulator | driver to the EOT | after the "
              "EOT |\n|---|---|---|---|---|---|\n";
        for (const auto& [baud, t] : run.traced) {
            md << "| " << baud << " | " << t.reads << " | " << fixed(t.period, 3) << " | "
               << fixed(t.lineSide, 3) << " | " << fixed(t.toClosing, 3) << " | "
               << fixed(t.afterClosing, 3) << " |\n";
        }
        md << "\nThe simulator's part is the test line's own imperfection: rexsim is a process "
              "that has to be woken to see the request and to put each character out, so no "
              "host on it quite reaches a limit worked out for a real wire. The driver's own "
              "share is in the two right-hand columns.\n\n";
    }
    // This paragraph appears only when the pty round trip was measured.
    if (run.ptyRoundTrip.medianUs > 0) {
        Line fastest;
        fastest.baud = kRates[std::size(kRates) - 1];
        // The time a write may exceed its limit and still reach 0.95 of it: at 0.95 of the rate
        // each write takes limit/0.95. At 57600 the text's write limit is 15 × 0.1736 = 2.604 ms,
        // giving 2604 × 0.0526 ≈ 137 µs.
        const double spareUs = 1000.0 * pausedMs(kWrite, fastest) * (1 / 0.95 - 1);
        md << "What a wake-up costs here: a character written to a pty after 2 ms of quiet "
              "came back from a process waiting on the other side after "
           << fixed(run.ptyRoundTrip.medianUs, 0) << " µs (the median of 300; 9 in 10 within "
           << fixed(run.ptyRoundTrip.p90Us, 0)
           << " µs), the time of two processes woken on CPUs that had halted meanwhile, as a "
              "virtual machine's do. Every transaction on the paced line holds at least two such "
              "wake-ups: rexsim's when its answer is due, the driver's when the answer has "
              "come. A write at "
           << fastest.baud << " baud has " << fixed(spareUs, 0)
           << " µs to spare for 0.95 of its limit; two such wake-ups take "
           << fixed(run.ptyRoundTrip.medianUs, 0)
           << " µs of it here (the median), before the driver has made a single call.\n\n";
    }
    md << "The system calls of one read of 01M1 that answers at the first attempt, from an "
          "strace of `draxo poll` on this line (the same on every rate; the POSIX comm layer, "
          "docs/comm-layer.md):\n\n"
          "| call | per read | what for |\n|---|---|---|\n"
          "| ioctl(TIOCMBIS), ioctl(TIOCMBIC) | 2 + 2 | RTS up before each transmission, down "
          "after its pause (they fail on a pty, which has no modem lines) |\n"
          "| ioctl(FIONREAD), ioctl(TIOCOUTQ) | 3 + 3 | the queues' counts (the layer's "
          "ClearCommError, as on Windows): before the request, and after each write until the "
          "output has drained |\n"
          "| write | 2 | the request and the closing EOT |\n"
          "| clock_nanosleep | 2 | the two 1 ms pauses |\n"
          "| read, poll, read | 11 x 3 | per reply character: a read that finds nothing, the wait "
          "for it, its read; a line that has the characters waiting needs one read each |\n\n"
          "47 calls in all on a line that delivers the reply character by character, as this "
          "one does; clock_gettime is answered in user space (vDSO).\n\n";

    // Everything below describes the wine run, so it is left out when wine gave no figures.
    if (run.wine.empty()) {
        return;
    }
    md << "### DRAXO.dll under wine\n\n";
    double pause = 0;
    // The split uses the comm layer's measured pause under wine when comm_sleep.exe ran, and
    // otherwise the nominal kPauseMs, which puts any overshoot into software.
    if (run.winePauses) {
        const WinePauses& p = *run.winePauses;
        pause = p.commSleepMs;
        md << "The Windows comm layer pauses on " << p.way << "; its 1 ms pause lasts "
           << fixed(p.commSleepMs, 3) << " ms under this wine, a plain ::Sleep(1) "
           << fixed(p.systemSleepMs, 3)
           << " ms (comm_sleep.exe, in this run). On Windows the pause lasts the asked "
              "millisecond on such a timer, where a plain Sleep(1) would last a tick of "
              "15.6 ms (docs/INSTALL-windows.txt).\n\n";
    } else {
        md << "comm_sleep.exe did not run, so the pause is counted at 1 ms and whatever it "
              "lasts longer is in software.\n\n";
        pause = kPauseMs;
    }
    timeTable(md, run, "wine", pause);
    callsTable(md, run);
    md << "Software under wine is draxo.exe and the DLL as under Linux, and wine's own work "
          "besides: every serial call the driver makes (the RTS raise and drop, the writes, "
          "the queue queries, the timer of each pause, a read that has to wait) is "
          "carried out by wine's ntdll and most of them ask the wineserver, another process, "
          "which has to be scheduled for each answer.";
    std::string server;
    // Joins the per-rate server CPU into one phrase, e.g. "350 µs at 9600, 340 µs at 57600".
    for (const auto& [baud, us] : run.wineServerCpuUs) {
        server += (server.empty() ? "" : ", ") + fixed(us, 0) + " µs at " + std::to_string(baud);
    }
    if (!server.empty()) {
        md << " The wineserver's CPU per read: " << server << ".";
    }
    md << "\n\n";
    // The last entry of kRates, the same rate at which bench.cpp times the serial calls.
    const unsigned top = kRates[std::size(kRates) - 1];
    const Row* r = find(run.rows, "wine", "read", top);
    const double calls = callsOnPathUs(run);
    // This paragraph needs both a wine read at that rate and timed calls; callsOnPathUs returns -1
    // when the calls were not timed.
    if (r != nullptr && calls >= 0) {
        const ReadTime t = splitRead(r->rate.median, lineAt(top), pause);
        // The excess over the pause limit is split into pause overshoot and the calls on the path,
        // with the rest named but not computed.
        md << "At " << top << " baud a read under wine takes "
           << ms(t.total - pausedMs(kRead, lineAt(top)))
           << " ms more than the pause limit: " << ms(t.overshoot)
           << " ms of it is the pause lasting longer than 1 ms, " << ms(calls / 1000)
           << " ms the serial calls on the path; the rest is the simulator's part (as on "
              "Linux), the wake-up of a read that waits for its character, and draxo.exe's "
              "own work.\n\n";
    }
}

void pyserialSection(std::ostringstream& md, const Run& run) {
    // The section appears only when pyserial has a row at the first rate of kRates.
    if (find(run.rows, "pyserial", "read", kRates[0]) == nullptr) {
        return;
    }
    md << "## The pyserial poller\n\n"
       << "It reaches "
       << span(run.rows, "pyserial", "read", [](const Row& r) { return r.ratio(); })
       << " of the wire limit against the Linux driver's "
       << span(run.rows, "linux", "read", [](const Row& r) { return r.ratio(); })
       << ": it drives no RTS and makes no pauses, so on a two-wire RS-485 line switched by "
          "RTS it would talk into the controller's reply. The driver's pauses are the price "
          "of that line, and beside the pause limit the driver reaches "
       << span(run.rows, "linux", "read", [](const Row& r) { return r.pauseRatio(); })
       << ". The poller reads byte by byte too (pyserial's read_until reads one byte per "
          "call); its CPU per read is that of the interpreter.\n\n";
}

// Opens the document with a table of ranges over the rates, then the shortfalls below 0.95 of the
// pause limit, then how busy the machine was, then the wire-limit check.
void summary(std::ostringstream& md, const Run& run) {
    auto wire = [](const Row& r) { return r.ratio(); };
    auto pauses = [](const Row& r) { return r.pauseRatio(); };
    md << "In short, from 9600 to 57600 baud, each figure over the wire limit and over the "
          "limit the driver's pauses allow (both below):\n\n"
       << "| | reads, of the wire limit | reads, of the pause limit | writes, of the limit "
          "|\n|---|---|---|---|\n"
       << "| libdraxo.so on Linux | " << span(run.rows, "linux", "read", wire) << " | "
       << span(run.rows, "linux", "read", pauses) << " | " << span(run.rows, "linux", "write", wire)
       << " |\n";
    if (!run.wine.empty()) {
        md << "| DRAXO.dll under wine | " << span(run.rows, "wine", "read", wire) << " | "
           << span(run.rows, "wine", "read", pauses) << " | "
           << span(run.rows, "wine", "write", wire) << " |\n";
    }
    md << "| pyserial poller | " << span(run.rows, "pyserial", "read", wire) << " | – | – |\n\n";
    // The driver is expected within 5 % of what its pauses allow; where it
    // is not, say so here rather than leave it to the tables.
    std::string shortOf;
    for (const Row& r : run.rows) {
        // Only single-line rows that have a pause limit are checked, so the several-lines rows
        // never appear here. Each shortfall reads like "libdraxo.so reads at 57600 (0.912)".
        if (r.set == "rates" && r.pauseLimit > 0 && r.pauseRatio() < 0.95) {
            shortOf += std::string(shortOf.empty() ? "" : "; ") +
                       (r.host == "wine" ? "the DLL under wine" : "libdraxo.so") + " " + r.op +
                       "s at " + std::to_string(r.baud) + " (" + fixed(r.pauseRatio(), 3) + ")";
        }
    }
    if (shortOf.empty()) {
        md << "The driver reaches 0.95 or more of the limit its pauses allow at every rate, on "
              "Linux and under wine.\n\n";
    } else {
        md << "Below 0.95 of the limit its pauses allow: " << shortOf
           << ". Where that time goes is under \"Where the time of one read goes\".\n\n";
    }
    // Low bounds start at 2 and high ones at -1, beyond any share between 0 and 1. Rows with a
    // negative share, meaning not measured, are skipped, so a negative high bound afterwards means
    // none was measured.
    double busyLo = 2, busyHi = -1, stealLo = 2, stealHi = -1;
    for (const Row& r : run.rows) {
        if (r.busy >= 0) {
            busyLo = std::min(busyLo, r.busy);
            busyHi = std::max(busyHi, r.busy);
        }
        if (r.steal >= 0) {
            stealLo = std::min(stealLo, r.steal);
            stealHi = std::max(stealHi, r.steal);
        }
    }
    if (busyHi >= 0) {
        md << "While the runs measured, the machine's CPUs were " << fixed(100 * busyLo, 0)
           << " to " << fixed(100 * busyHi, 0)
           << " % busy, the benchmark's own processes included (`machine_busy` in the CSV)";
        // Steal is reported only when at least one row had it measured.
        if (stealHi >= 0) {
            md << ", and the virtual machine's host gave " << fixed(100 * stealLo, 0) << " to "
               << fixed(100 * stealHi, 0)
               << " % of their time to other work (steal, `machine_steal`): time in which no "
                  "process of the benchmark could run, whatever its priority";
        }
        md << ".\n\n";
    }
    // The same check that measure applies; since measure then refuses to write the files, the list
    // below appears only in the document printed to standard output.
    const std::vector<std::string> beyond = aboveWireLimit(run.rows);
    if (beyond.empty()) {
        md << "No figure, and no window of any run, lies above the wire limit.\n\n";
    } else {
        md << "**Above the wire limit, so the line model or the measurement is wrong:**\n\n";
        for (const std::string& b : beyond) {
            md << "- " << b << "\n";
        }
        md << "\n";
    }
}

} // namespace

// Writes the header with the date, window count, run length, machine, load and scheduling, then
// appends the sections; summary comes first so the ranges lead the document.
std::string document(const Run& run) {
    std::ostringstream md;
    md << "# Benchmark\n\n"
       << "Written by `draxo_bench` (bench/, run with `scripts/bench.sh`) in one run on "
       << run.date
       << "; regenerate rather than edit. A figure is transactions per second "
          "of back-to-back calls of one gate: the median of "
       << run.windows << " consecutive windows of a " << fixed(run.seconds, 0)
       << " s run (the slowest and fastest window are in [benchmark.csv](benchmark.csv)). Each "
          "run waited for the machine's CPUs to be 80 % idle first; `machine_busy` in the CSV "
          "is how busy they were during the run, the benchmark's own processes included. "
          "Plotted in [benchmark.png](benchmark.png).\n\n"
       << "Machine: " << run.machine << ". Load average " << run.load << ". " << run.scheduling
       << "\n\n";
    summary(md, run);
    limitsSection(md);
    oneLineSection(md, run);
    linesSection(md, run);
    timeSection(md, run);
    pyserialSection(md, run);
    return md.str();
}

} // namespace bench
