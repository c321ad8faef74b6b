/*
 * Turns the host library's best-case line times into the sentences draxo prints before it works.
 * lineText names a setting, bestText attaches the assumptions behind a duration, and
 * pollRoundNotes adds up one polling round and checks it against --interval.
 */
#include "estimate.h"

#include <cmath>

#include "line_time.h"

namespace draxo::tool {

std::string lineText(const host::LineSettings& line) {
    return std::to_string(line.baud) + " baud " + host::frameText(line);
}

std::string bestText(double ms, const host::LineSettings& line, unsigned ifgMs,
                     std::optional<unsigned> intervalTimeMs) {
    return "at best " + host::durationText(ms) + " at " + lineText(line) +
           " (wire time, the driver's pauses, ifg " + std::to_string(ifgMs) + " ms, " +
           (intervalTimeMs ? "controller interval time " + std::to_string(*intervalTimeMs) + " ms"
                           : "controllers answering at once; give --interval-time MS to count "
                             "theirs") +
           ")";
}

std::vector<std::string> pollRoundNotes(const std::vector<GateEntry>& gates,
                                        const host::LineSettings& line, unsigned ifgMs,
                                        unsigned intervalMs,
                                        std::optional<unsigned> intervalTimeMs) {
    // With no --interval-time, the controllers are counted as answering with no wait, as bestText
    // then says.
    const host::LineTiming timing = host::lineTiming(line, ifgMs, intervalTimeMs.value_or(0));
    double ms = 0;
    std::size_t reads = 0;
    for (const GateEntry& g : gates) {
        ms += host::bestReadMs(g.address, timing);
        // Every gate's time is summed, but only gates of kind Parameter count toward the number of
        // reads in the note.
        reads += g.address.kind == host::GateKind::Parameter ? 1 : 0;
    }
    std::vector<std::string> notes{"one round of " + std::to_string(reads) +
                                   (reads == 1 ? " read" : " reads") + " takes " +
                                   bestText(ms, line, ifgMs, intervalTimeMs)};
    // Compares against the rounded-up time: for a round of 499.2 ms, --interval 500 gives no
    // warning and 499 does. An interval of 0 never warns.
    if (intervalMs > 0 && intervalMs < std::ceil(ms)) {
        notes.push_back("--interval " + std::to_string(intervalMs) +
                        " ms is shorter than that: every round will overrun it, and rounds "
                        "will follow each other without a pause");
    }
    return notes;
}

} // namespace draxo::tool
