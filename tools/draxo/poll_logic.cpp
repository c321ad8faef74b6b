/*
 * Keeps per-gate poll statistics and lays out the live poll screen. GateStats::add folds each
 * Sample into counters, the last good value and a bounded ring of response times that percentile
 * reads. renderLive fits a LiveFrame to the terminal by dropping and narrowing columns and by
 * cutting the gate list and the log pane to the height.
 */
#include "poller.h"

#include <algorithm>
#include <cmath>

namespace draxo::tool {

namespace {
// At most this many response times are kept per gate, so percentiles cover only the latest read
// attempts.
constexpr std::size_t kTimesKept = 512;
}

void GateStats::add(const Sample& s) {
    // last always takes the sample, but a gate that was not read adds no time and leaves lastRead
    // unchanged, so its age keeps growing.
    last = s;
    switch (s.status) {
    case Sample::Status::NotRead:
        ++notRead;
        return;
    case Sample::Status::Ok:
        lastRead = s.when;
        ++good;
        lastGood = s.when;
        lastGoodValue = valueCell(s);
        break;
    case Sample::Status::Failed:
        lastRead = s.when;
        // Result 2 counts as no answer; any other failing result counts as a bad answer.
        ++(s.result == 2 ? noAnswer : badAnswer);
        break;
    }
    // The buffer fills up to the limit, then next_ walks the full ring and overwrites the oldest
    // time.
    if (times_.size() < kTimesKept) {
        times_.push_back(s.ms);
    } else {
        times_[next_] = s.ms;
        next_ = (next_ + 1) % kTimesKept;
    }
}

std::optional<double> GateStats::percentile(double p) const {
    if (times_.empty()) {
        return std::nullopt;
    }
    std::vector<double> sorted = times_;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    // E.g. ten times: p50 gives rank ceil(5.0) = 5, the fifth smallest, and p99 gives ceil(9.9) =
    // 10, the largest; p 0 is clamped to rank 1.
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

} // namespace draxo::tool

namespace draxo::tool {

namespace {

using Cells = std::vector<std::string>;

Cells cellsOf(const LiveRow& r) {
    return {r.gate,     r.name, r.value, r.status, r.good,    r.bad,
            r.noAnswer, r.p50,  r.p99,   r.age,    r.lastGood};
}

const Cells kLiveHeader = {"GATE",  "NAME",  "VALUE", "STATUS", "GOOD",     "BAD",
                           "NOANS", "P50ms", "P99ms", "AGE",    "LAST GOOD"};

// Columns given up first when the terminal is narrow, by index.
constexpr std::size_t kDropOrder[] = {10, 8, 9, 7, 1};
constexpr std::size_t kStatus = 3;
constexpr std::size_t kName = 1;
constexpr std::size_t kValue = 2;
constexpr std::size_t kGap = 2;

} // namespace

std::vector<std::string> renderLive(const LiveFrame& frame, std::size_t columns, std::size_t rows) {
    // One column and one row are kept spare, and a terminal of 0 or 1 still gets a width and
    // height of 1.
    const std::size_t width = columns > 1 ? columns - 1 : 1;
    const std::size_t height = rows > 1 ? rows - 1 : 1;

    std::vector<Cells> table{kLiveHeader};
    for (const LiveRow& r : frame.rows) {
        table.push_back(cellsOf(r));
    }
    std::vector<std::size_t> w(kLiveHeader.size(), 0);
    for (const Cells& r : table) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            w[i] = std::max(w[i], displayWidth(r[i]));
        }
    }
    std::vector<bool> shown(w.size(), true);
    // The sum of the shown widths with a gap between columns, so there is no gap after the last
    // one.
    auto total = [&] {
        std::size_t t = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            t += shown[i] ? w[i] + kGap : 0;
        }
        return t - kGap;
    };
    auto shrink = [&](std::size_t i, std::size_t floor) {
        if (total() > width && w[i] > floor) {
            w[i] = std::max(floor, w[i] - std::min(w[i], total() - width));
        }
    };
    // Narrow terminals lose the timing columns first, then the end of a
    // long cause, then the names; the cause and the value give up their
    // ends last.
    for (std::size_t i : kDropOrder) {
        if (total() <= width) {
            break;
        }
        if (i == kName) {
            // Before the name column is dropped, the status column gives up its end down to 24.
            shrink(kStatus, 24);
            if (total() <= width) {
                break;
            }
        }
        shown[i] = false;
    }
    // Status and value are narrowed last, to no less than 6; if the table is still too wide, each
    // line is cut to the width below.
    shrink(kStatus, 6);
    shrink(kValue, 6);

    std::vector<std::string> tableLines;
    for (const Cells& r : table) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (shown[i]) {
                line += pad(cut(r[i], w[i]), w[i] + kGap);
            }
        }
        tableLines.push_back(line);
    }

    // Heading, blank, the table, blank, stations, port; what is left below
    // goes to the log.
    std::vector<std::string> out;
    const std::size_t fixed = 2 + 3; // heading, blank; blank, stations, port
    std::size_t gateRows = tableLines.size() - 1;
    // room keeps space for the header and the "more gates" line. E.g. height 20 and 30 gates: 5 +
    // 1 + 30 > 20, so room is 13, and 13 rows plus "(17 more gates ...)" fill the 20 lines.
    if (fixed + 1 + gateRows > height) {
        const std::size_t room = height > fixed + 2 ? height - fixed - 2 : 0;
        gateRows = std::min(gateRows, room);
    }
    out.push_back(frame.heading);
    out.push_back("");
    out.push_back(tableLines[0]);
    for (std::size_t i = 0; i < gateRows; ++i) {
        out.push_back(tableLines[i + 1]);
    }
    if (gateRows + 1 < tableLines.size()) {
        out.push_back(std::string("(") + std::to_string(tableLines.size() - 1 - gateRows) +
                      " more gates: make the terminal taller)");
    }
    out.push_back("");
    out.push_back(frame.stations);
    out.push_back(frame.port);
    // The log pane is shown only if a blank line, its title and at least one log line fit; it
    // takes the newest lines from the end of frame.log.
    if (out.size() + 3 <= height) {
        out.push_back("");
        out.push_back(frame.logTitle);
        const std::size_t room = height - out.size();
        const std::size_t from = frame.log.size() > room ? frame.log.size() - room : 0;
        for (std::size_t i = from; i < frame.log.size(); ++i) {
            out.push_back(frame.log[i]);
        }
    }
    if (out.size() > height) {
        out.resize(height);
    }
    // Trailing blanks from padding are stripped before cutting, so no line ends in spaces.
    for (std::string& line : out) {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        line = cut(line, width);
    }
    return out;
}

} // namespace draxo::tool
