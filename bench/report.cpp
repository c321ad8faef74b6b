/*
 * Turns the start times of measured transactions into rates, sets them beside the line model's
 * limits, and writes the CSV and parts of the markdown document. windowRates does the core work:
 * makeRow calls it and pairs its result with wireMs and pausedMs, and csvText and aboveWireLimit
 * read the rows that makeRow builds. keepSection and placeSection edit document text by marker
 * strings. splitRead breaks a measured read rate into the model's parts, isoSeconds parses draxo's
 * time column, and schedule sets this process's scheduling policy.
 */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sched.h>
#include <sstream>

namespace bench {

long Series::count() const {
    long n = 0;
    for (const auto& line : lines) {
        n += static_cast<long>(line.size());
    }
    return n;
}

Rates windowRates(const Series& series, int windows) {
    Rates r;
    r.count = series.count();
    double first = 0, last = 0;
    bool any = false;
    // The lines are copied so that each can be sorted without touching the caller's series, since
    // starts may arrive in any order.
    std::vector<std::vector<double>> lines = series.lines;
    for (auto& line : lines) {
        std::sort(line.begin(), line.end());
        if (!line.empty()) {
            // first and last are the earliest and latest starts over all lines, and the windows
            // divide the span between them.
            first = any ? std::min(first, line.front()) : line.front();
            last = any ? std::max(last, line.back()) : line.back();
            any = true;
        }
    }
    // With no starts, all starts at one instant, or no windows, every figure stays 0 except count.
    if (!any || last <= first || windows < 1) {
        return r;
    }
    const double span = (last - first) / windows;
    std::vector<double> rates;
    for (int w = 0; w < windows; ++w) {
        const double from = first + span * w;
        // The last window ends exactly at last rather than at first + span * windows, so rounding
        // cannot leave the final start outside it.
        const double to = w == windows - 1 ? last : first + span * (w + 1);
        double rate = 0;
        bool counted = false;
        for (const auto& line : lines) {
            // The starts in [from, to); the last window takes its end too.
            const auto b = std::lower_bound(line.begin(), line.end(), from);
            const auto e = w == windows - 1 ? std::upper_bound(line.begin(), line.end(), to)
                                            : std::lower_bound(line.begin(), line.end(), to);
            // A line adds its n-1 intervals over the time from its first to its last start in the
            // window: 101 starts 0.01 s apart give 100 / 1.0 = 100 per second. A line needs two
            // distinct starts in a window to count at all.
            if (e - b >= 2 && *(e - 1) > *b) {
                rate += static_cast<double>(e - b - 1) / (*(e - 1) - *b);
                counted = true;
            }
        }
        // A window in which no line had two starts is dropped rather than counted as 0.
        if (counted) {
            rates.push_back(rate);
        }
    }
    if (rates.empty()) {
        return r;
    }
    std::sort(rates.begin(), rates.end());
    r.min = rates.front();
    r.max = rates.back();
    // With an even number of windows, the median is the mean of the two middle rates.
    r.median = rates.size() % 2 == 1 ? rates[rates.size() / 2]
                                     : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
    return r;
}

Row makeRow(const std::string& host, const std::string& op, const Line& line, unsigned lines,
            const Series& series, int windows, bool pauses) {
    // Any op other than "write" is modelled as a read.
    const Exchange& x = op == "write" ? kWrite : kRead;
    Row row;
    row.host = host;
    row.op = op;
    row.baud = line.baud;
    row.lines = lines;
    row.rate = windowRates(series, windows);
    row.failures = series.failures;
    row.cpuUs = series.cpuUs;
    // Each line carries its own exchanges, so the limits scale with the number of lines: two lines
    // at 9600 baud give 2 × 9600/180 ≈ 106.7 reads per second.
    row.wireLimit = lines * perSecond(wireMs(x, line));
    // Zero marks a host without pauses, and csvText then leaves both pause columns empty.
    row.pauseLimit = pauses ? lines * perSecond(pausedMs(x, line)) : 0;
    return row;
}

std::string fixed(double value, int decimals) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << value;
    return s.str();
}

std::string csvText(const std::vector<Row>& rows) {
    std::ostringstream s;
    s << "set,host,op,baud,lines,per_second,window_min,window_max,limit_per_second,ratio,"
         "pause_limit_per_second,pause_ratio,cpu_us_per_transaction,count,failures,machine_busy,"
         "machine_steal\n";
    // A negative cpuUs, busy or steal, and a zero pauseLimit, each print as an empty field.
    for (const Row& r : rows) {
        s << r.set << ',' << r.host << ',' << r.op << ',' << r.baud << ',' << r.lines << ','
          << fixed(r.rate.median, 2) << ',' << fixed(r.rate.min, 2) << ',' << fixed(r.rate.max, 2)
          << ',' << fixed(r.wireLimit, 2) << ',' << fixed(r.ratio(), 3) << ','
          << (r.pauseLimit > 0 ? fixed(r.pauseLimit, 2) : "") << ','
          << (r.pauseLimit > 0 ? fixed(r.pauseRatio(), 3) : "") << ','
          << (r.cpuUs >= 0 ? fixed(r.cpuUs, 1) : "") << ',' << r.rate.count << ',' << r.failures
          << ',' << (r.busy >= 0 ? fixed(r.busy, 2) : "") << ','
          << (r.steal >= 0 ? fixed(r.steal, 2) : "") << '\n';
    }
    return s.str();
}

std::vector<std::string> aboveWireLimit(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) {
        // Since max is never below the median, a row is reported as soon as any single window
        // beats the wire, even when the median does not.
        if (r.wireLimit > 0 && std::max(r.rate.median, r.rate.max) > r.wireLimit) {
            out.push_back(r.host + " " + r.op + " at " + std::to_string(r.baud) + " baud on " +
                          std::to_string(r.lines) + " line(s): " + fixed(r.rate.max, 2) +
                          "/s in a window, the wire allows " + fixed(r.wireLimit, 2) + "/s");
        }
    }
    return out;
}

std::string keepSection(const std::string& previous, const std::string& fresh,
                        const std::string& begin, const std::string& end) {
    const auto b = previous.find(begin);
    // The end marker is searched only after the begin marker, so an end marker that comes earlier
    // is not taken.
    const auto e = b == std::string::npos ? std::string::npos : previous.find(end, b);
    // When either marker is missing, fresh comes back unchanged, so a half-written section is
    // dropped.
    if (e == std::string::npos) {
        return fresh;
    }
    std::size_t stop = e + end.size();
    // One newline right after the end marker goes with the section, so the section is kept as it
    // was.
    if (stop < previous.size() && previous[stop] == '\n') {
        ++stop;
    }
    std::string out = fresh;
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    // A blank line separates fresh from the kept section.
    out += '\n';
    out += previous.substr(b, stop - b);
    return out;
}

std::string keepGatewaySections(const std::string& previous, const std::string& fresh) {
    // The gateway section is appended first and the Sparkplug section after it, whatever their
    // order in previous.
    return keepSection(previous, keepSection(previous, fresh, kGatewayBegin, kGatewayEnd),
                       kSparkplugBegin, kSparkplugEnd);
}

std::string placeSection(const std::string& document, const std::string& section,
                         const std::string& begin, const std::string& end) {
    const std::string endLine = end + "\n";
    std::string doc = document;
    const auto b = doc.find(begin);
    // Unlike keepSection, the end marker must be followed by a newline and is searched from the
    // start of the document. When it is missing or comes before begin, the section is appended and
    // the old begin marker and its text stay.
    const auto e = doc.find(endLine);
    if (b != std::string::npos && e != std::string::npos && e > b) {
        doc.replace(b, e + endLine.size() - b, section);
        return doc;
    }
    if (!doc.empty() && doc.back() != '\n') {
        doc += '\n';
    }
    // An empty document gets a leading newline, so "" becomes "\n" followed by the section.
    doc += "\n" + section;
    return doc;
}

ReadTime splitRead(double readsPerSecond, const Line& line, double pauseLastsMs) {
    ReadTime t;
    t.total = readsPerSecond > 0 ? perSecond(readsPerSecond) : 0;
    t.controller = line.controllerMs;
    // wire is the 18 characters of a read at 18 × char: 3.125 ms at 57600 baud.
    t.wire = wireMs(kRead, line) - line.controllerMs;
    const double limit = pausedMs(kRead, line);
    // mandated uses the model's 1 ms pause. At 57600 baud only the closing pause outlasts its EOT,
    // which gives 1 − 0.174 ≈ 0.826 ms.
    t.mandated = limit - wireMs(kRead, line);
    // overshoot is what the measured pause adds over the 1 ms model where it shows; with 1.05 ms
    // at 57600 baud that is 0.05 ms. The clamp makes a measured pause below 1 ms add nothing.
    t.overshoot = std::max(0.0, pausedMs(kRead, line, pauseLastsMs) - limit);
    // software takes whatever the model does not account for, so the parts always sum to total.
    t.software = t.total - t.wire - t.controller - t.mandated - t.overshoot;
    return t;
}

double isoSeconds(const std::string& text) {
    int y, mo, d, h, mi, s, ms;
    char z = 0;
    // Exactly three millisecond digits are read, and the character after them must be Z. Without a
    // zone, %c has nothing left to read, so sscanf returns 7 and the text is rejected.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &z) !=
            8 ||
        z != 'Z') {
        return -1;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, so the local time zone does not shift the result: one day,
    // one second and 250 ms after the epoch gives 86401.25.
    return static_cast<double>(::timegm(&tm)) + ms / 1000.0;
}

std::string schedule(const std::string& priority, const std::string& program,
                     const std::string& started) {
    if (priority == "realtime") {
        sched_param p{};
        p.sched_priority = 50;
        // Pid 0 means the calling process. On failure, errno says why and the run goes on at
        // normal priority.
        if (::sched_setscheduler(0, SCHED_FIFO, &p) == 0) {
            return "The benchmark and every process it started (" + started +
                   ") ran at real-time priority (SCHED_FIFO 50), so that other work on the "
                   "machine could not stretch the simulated line or the hosts' waits.";
        }
        std::cerr << program << ": no real-time priority here (" << std::strerror(errno)
                  << "): measuring at normal priority\n";
    }
    return "The benchmark and its processes ran at normal priority, beside whatever else the "
           "machine was doing.";
}

} // namespace bench
