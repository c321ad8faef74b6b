#include "report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace bench {

Rates windowRates(std::vector<double> starts, int windows) {
    Rates r;
    r.count = static_cast<long>(starts.size());
    if (starts.size() < 2 || windows < 1) {
        return r;
    }
    std::sort(starts.begin(), starts.end());
    const double first = starts.front();
    const double span = (starts.back() - first) / windows;
    std::vector<double> rates;
    std::size_t i = 0;
    for (int w = 0; w < windows; ++w) {
        const double end = first + span * (w + 1);
        const std::size_t from = i;
        while (i < starts.size() && (starts[i] < end || w == windows - 1)) {
            ++i;
        }
        if (i - from >= 2 && starts[i - 1] > starts[from]) {
            rates.push_back(static_cast<double>(i - from - 1) / (starts[i - 1] - starts[from]));
        }
    }
    if (rates.empty()) {
        return r;
    }
    std::sort(rates.begin(), rates.end());
    r.min = rates.front();
    r.max = rates.back();
    r.median = rates.size() % 2 == 1 ? rates[rates.size() / 2]
                                     : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
    return r;
}

Row makeRow(const std::string& host, const std::string& op, const Line& line, unsigned lines,
            const Series& series, int windows, bool pauses) {
    const Exchange& x = op == "write" ? kWrite : kRead;
    Row row;
    row.host = host;
    row.op = op;
    row.baud = line.baud;
    row.lines = lines;
    row.rate = windowRates(series.starts, windows);
    row.failures = series.failures;
    row.cpuUs = series.cpuUs;
    row.wireLimit = lines * perSecond(wireMs(x, line));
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
         "pause_limit_per_second,pause_ratio,cpu_us_per_transaction,count,failures\n";
    for (const Row& r : rows) {
        s << r.set << ',' << r.host << ',' << r.op << ',' << r.baud << ',' << r.lines << ','
          << fixed(r.rate.median, 2) << ',' << fixed(r.rate.min, 2) << ',' << fixed(r.rate.max, 2)
          << ',' << fixed(r.wireLimit, 2) << ',' << fixed(r.ratio(), 3) << ','
          << (r.pauseLimit > 0 ? fixed(r.pauseLimit, 2) : "") << ','
          << (r.pauseLimit > 0 ? fixed(r.pauseRatio(), 3) : "") << ','
          << (r.cpuUs >= 0 ? fixed(r.cpuUs, 1) : "") << ',' << r.rate.count << ',' << r.failures
          << '\n';
    }
    return s.str();
}

std::vector<std::string> aboveWireLimit(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) {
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
    const auto e = b == std::string::npos ? std::string::npos : previous.find(end, b);
    if (e == std::string::npos) {
        return fresh;
    }
    std::size_t stop = e + end.size();
    if (stop < previous.size() && previous[stop] == '\n') {
        ++stop;
    }
    std::string out = fresh;
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    out += '\n';
    out += previous.substr(b, stop - b);
    return out;
}

ReadTime splitRead(double readsPerSecond, const Line& line, double pauseLastsMs) {
    ReadTime t;
    t.total = readsPerSecond > 0 ? perSecond(readsPerSecond) : 0;
    t.controller = line.controllerMs;
    t.wire = wireMs(kRead, line) - line.controllerMs;
    const double limit = pausedMs(kRead, line);
    t.mandated = limit - wireMs(kRead, line);
    t.overshoot = std::max(0.0, pausedMs(kRead, line, pauseLastsMs) - limit);
    t.software = t.total - t.wire - t.controller - t.mandated - t.overshoot;
    return t;
}

double isoSeconds(const std::string& text) {
    int y, mo, d, h, mi, s, ms;
    char z = 0;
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
    return static_cast<double>(::timegm(&tm)) + ms / 1000.0;
}

} // namespace bench
