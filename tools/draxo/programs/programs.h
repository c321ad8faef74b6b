// What backup, restore and diff share: the values a backup reads (its
// plan), the backup file's comment lines, and how many unanswered
// requests give up a station in the middle of the work.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instance.h"
#include "line_settings.h"
#include "program_file.h"

namespace draxo::tool {

// Which values a backup reads: every grouped identifier of `grouped` over
// the selector values of `ranges`, and the plain identifiers of `plain`,
// at every station.
struct BackupPlan {
    std::vector<unsigned> stations;
    std::array<std::vector<unsigned>, host::kSelectorCount> ranges; // PN, SN, TN, PO, AN
    std::vector<std::string> grouped;
    std::vector<std::string> plain;
};

// The options as typed: selector ranges ("1-16", "0,2-5"; empty: the
// default), identifier lists ("LE,TM" or "LE TM"; empty grouped: all of
// them). Throws InputError.
BackupPlan makePlan(const std::vector<unsigned>& stations,
                    const std::array<std::string, host::kSelectorCount>& ranges,
                    const std::string& grouped, const std::string& plain);

// The default range of every selector: 1..16. Patterns, segments, time
// signals and the PID and alarm sets of a program controller are counted
// from 1 (0 is "none" where a program refers to one), so 0 addresses
// nothing worth keeping.
inline constexpr unsigned kDefaultFirst = 1;

// The values of a plan in the order a backup reads and writes them:
// station by station; within one, the driver's identifier table in order,
// each over its selector values (the first selector outermost).
std::vector<host::ProgramItem> planItems(const BackupPlan& plan);

// The comment line that records a plan in the file, and back. The second
// throws InputError.
std::string planComment(const BackupPlan& plan);
BackupPlan parsePlanComment(std::string_view text);

// The first comment line of a backup: the tool and its version, the port,
// the line settings, the stations and the start time. Parsed back for
// --resume (nullopt when the line is no such line).
struct BackupHeader {
    std::string port;
    host::LineSettings line;
    unsigned ifgMs = 0;
    std::vector<unsigned> stations;
    std::string started;
};
// `started` empty: now.
std::string headerComment(const BackupHeader& header);
std::optional<BackupHeader> parseHeaderComment(std::string_view text);

// What a program file says of itself: the backup's first line and plan
// (when it has them) and its closing line, and whether it holds every
// value of `stations` (empty: of all its stations).
struct FileCompleteness {
    std::optional<BackupHeader> header;
    std::optional<BackupPlan> plan; // its stations are the header's
    std::string closing;            // "complete: 5056 values", "partial: ..."; empty: none
    bool complete = false;
    std::string why; // when not complete: why not, in a phrase
};
FileCompleteness fileCompleteness(const host::ProgramFile& file,
                                  const std::vector<unsigned>& stations = {});

// A station that answered nothing for this many reads in a row has gone
// (switched off, cable pulled): its remaining values are not tried, so
// that a dead station costs seconds, not the four attempts and reply
// time-outs of every one of its thousands of values.
inline constexpr unsigned kSilentReadsToGiveUp = 5;

// "2025-03-01T14:05:33Z".
std::string utcNow();

// Value as people read it: "530 (00:05:30)", "150".
std::string valueShown(const host::ProgramItem& item, float value);

} // namespace draxo::tool
