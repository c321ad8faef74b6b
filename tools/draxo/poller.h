// Polling a line for hours on the host library's line engine: per-gate
// counters, stations that stop answering skipped and tried again, a port
// that is reopened with back-off when it fails, and a live table that fits
// the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "plan.h"

namespace draxo::tool {

class Line;

// Counters of one gate.
struct GateStats {
    std::uint64_t good = 0;
    std::uint64_t badAnswer = 0; // failed with 1
    std::uint64_t noAnswer = 0;  // failed with 2
    std::uint64_t notRead = 0;   // rounds left out: station offline, port down
    std::optional<std::chrono::system_clock::time_point> lastGood;
    std::optional<std::chrono::system_clock::time_point> lastRead; // rows not read left out
    std::optional<Sample> last;
    std::string lastGoodValue;

    void add(const Sample& s);
    // Response time percentile (0..100) over the recent reads, ms.
    std::optional<double> percentile(double p) const;

  private:
    std::vector<double> times_;
    std::size_t next_ = 0;
};

// The live table, as data, and drawn into at most `rows` - 1 lines of at
// most `columns` - 1 characters, so that it neither wraps nor scrolls.
struct LiveRow {
    std::string gate, name, value, status, good, bad, noAnswer, p50, p99, age, lastGood;
};
struct LiveFrame {
    std::string heading;
    std::vector<LiveRow> rows;
    std::string stations;
    std::string port;
    std::string logTitle;
    std::vector<std::string> log; // oldest first
};
std::vector<std::string> renderLive(const LiveFrame& frame, std::size_t columns, std::size_t rows);

struct PollOptions {
    unsigned intervalMs = 1000;
    unsigned skipAfter = 3;  // unanswered requests in a row before a station is skipped
    double retryAfterS = 10; // between tries of a skipped station
    unsigned long count = 0; // rounds; 0: until interrupted
    double seconds = 0;      // 0: no time limit
    bool live = false;       // redraw a table on the terminal
    std::string title = "draxo poll";
    // Said before the first round: in the live view's log, or on standard
    // error (a line printed above the live table would scroll it).
    std::vector<std::string> notes;
};

// Polls the gates; 0 when every read succeeded, 1 otherwise.
int runPoll(Line& line, const std::vector<GateEntry>& gates, const PollOptions& options,
            SampleWriter& writer, std::ostream& out);

} // namespace draxo::tool
