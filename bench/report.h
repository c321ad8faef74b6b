// The benchmark's figures: rates from the times transactions started,
// rows beside their limits, the CSV, the check that nothing beats the
// wire, and the parts of docs/benchmark.md that other programs write.
#pragma once

#include <string>
#include <vector>

#include "line_model.h"

namespace bench {

// What one measured run left: when each transaction started on each line
// (seconds on any clock), how many failed, and the CPU time spent per
// transaction.
struct Series {
    std::vector<std::vector<double>> lines;
    long failures = 0;
    double cpuUs = -1; // per transaction; negative: not measured

    // One line's starts.
    static Series of(std::vector<double> starts) {
        Series s;
        s.lines.push_back(std::move(starts));
        return s;
    }
    long count() const;
};

// Transactions per second in equal consecutive windows of a run: in each,
// the sum over the lines of the intervals between a line's starts that fall
// into it over the time they span, so that a window's edges never count part
// of a transaction, nor two lines' starts close together count as one
// line's. The figure of a run is the median window, so that a burst of other
// work on a shared machine moves it less than an average over the whole run
// would.
struct Rates {
    double median = 0;
    double min = 0;
    double max = 0;
    long count = 0; // transactions in the run
};
Rates windowRates(const Series& series, int windows);

struct Row {
    std::string set = "rates"; // "rates": one line at each rate; "lines": several lines at once
    std::string host;          // "linux", "wine" or "pyserial"
    std::string op;            // "read" or "write"
    unsigned baud = 0;
    unsigned lines = 1;
    Rates rate;
    long failures = 0;
    double wireLimit = 0;  // per second, all lines
    double pauseLimit = 0; // per second, all lines; 0: the host makes no pauses
    double cpuUs = -1;     // per transaction; negative: not measured
    double busy = -1;      // share of the machine's CPU time in use during the run, ours
                           // included; negative: not measured
    double steal = -1;     // share of it the virtual machine's host gave to others (steal);
                           // negative: not measured

    double ratio() const { return wireLimit > 0 ? rate.median / wireLimit : 0; }
    double pauseRatio() const { return pauseLimit > 0 ? rate.median / pauseLimit : 0; }
};

// A row for a run of `op` at `line`, on `lines` lines, with both limits.
Row makeRow(const std::string& host, const std::string& op, const Line& line, unsigned lines,
            const Series& series, int windows, bool pauses);

std::string csvText(const std::vector<Row>& rows);

// The rows whose figures (any window) lie above the wire limit, described.
// A line on which that happens models the wire wrongly, or the measurement
// counts wrongly.
std::vector<std::string> aboveWireLimit(const std::vector<Row>& rows);

// The sections that the gateway's benchmarks write into the document and
// draxo_bench keeps when it writes the rest anew.
inline constexpr const char* kGatewayBegin = "<!-- gateway:begin -->";
inline constexpr const char* kGatewayEnd = "<!-- gateway:end -->";
inline constexpr const char* kSparkplugBegin = "<!-- sparkplug:begin -->";
inline constexpr const char* kSparkplugEnd = "<!-- sparkplug:end -->";

// `fresh` with the section between `begin` and `end` (markers included)
// of `previous` appended to it exactly as it was, when `previous` has one.
std::string keepSection(const std::string& previous, const std::string& fresh,
                        const std::string& begin, const std::string& end);

// `fresh` with the gateway's and the Sparkplug sections of `previous`.
std::string keepGatewaySections(const std::string& previous, const std::string& fresh);

// `document` with `section` (its markers `begin` and `end` included, a
// newline after `end`) in place of the section it has between the same
// markers, or appended when it has none.
std::string placeSection(const std::string& document, const std::string& section,
                         const std::string& begin, const std::string& end);

// Where the time of one read goes, in ms: the parts add up to `total`.
struct ReadTime {
    double total = 0;      // one read as measured
    double wire = 0;       // the exchange's characters
    double controller = 0; // the controller's answer time
    double mandated = 0;   // the part of the 1 ms pauses the wire does not hide
    double overshoot = 0;  // what the platform's pauses last beyond 1 ms, where it shows
    double software = 0;   // the rest: system calls, wake-ups, the host, the simulator
};
ReadTime splitRead(double readsPerSecond, const Line& line, double pauseLastsMs);

std::string fixed(double value, int decimals);

// The seconds since the epoch of draxo's time column
// ("2026-01-31T12:00:00.123Z"); negative when it is no such time.
double isoSeconds(const std::string& text);

// The benchmark and everything it starts at a real-time priority when
// `priority` is "realtime", so that other work on a shared machine does not
// stretch the simulated line or the hosts' waits; children inherit it.
// Says in a sentence for the document how it ran; `started` names what it
// starts.
std::string schedule(const std::string& priority, const std::string& program,
                     const std::string& started);

} // namespace bench
