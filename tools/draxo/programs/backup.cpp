/*
 * Runs the backup command: reads every value a plan names from the stations and writes them as
 * program rows, either to standard output or to a file written under a ".draxo-part" name and
 * renamed at the end. A Job comes from newJob, which builds a plan from the command line, or from
 * resumeJob, which rebuilds the plan, the line settings and the ok rows from a partial file.
 * cmdBackup then reads only the values not already kept, through runProgramItems, and its done
 * hook writes each row in plan order with the kept rows slotted in between. A closing comment says
 * whether the file is complete or partial, and a partial file is what the next --resume takes.
 */
#include "backup.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "errors.h"
#include "estimate.h"
#include "line.h"
#include "line_time.h"
#include "platform_util.h"
#include "program_access.h"
#include "program_run.h"
#include "programs.h"
#include "progress.h"
#include "writability.h"

namespace draxo::tool {

namespace fs = std::filesystem;
using host::InputError;

namespace {

using Key = std::pair<unsigned, std::string>;

// Identifies a value by station and request text; plan items and file rows are matched on this
// pair, so two items with the same pair count as one.
Key keyOf(const host::ProgramItem& item) {
    return {item.gate.station, host::requestText(item)};
}

// Zero-pads to at least two digits for the progress label: 7 gives "07", 12 stays "12".
std::string two(unsigned n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

// A text shorter than head compares unequal, so the result is false rather than an out-of-range
// error.
bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// What a backup is to do: its plan, its first line, the rows a partial
// file already holds, and the comment lines kept from it.
struct Job {
    BackupPlan plan;
    BackupHeader header;
    // The only thing that spares a value from being read; on duplicate keys emplace keeps the
    // first row of the file.
    std::map<Key, host::ProgramRow> kept; // ok rows of the file resumed
    std::vector<std::string> head;        // the comment lines of the file resumed, as they were
    std::string target;                   // empty: standard output
    // cmdBackup leaves a resumed file untouched only when nothing is left to read and this starts
    // with "complete:".
    std::string closing;                  // the closing line of the file resumed
};

// A file given to --resume, read whole and checked before anything else.
Job resumeJob(CommonOptions& o, const BackupOptions& b) {
    // The resumed file fixes the stations, the plan and the output, so any option that would
    // change them is refused before the file is even opened.
    if (!b.output.empty() || b.force || !o.stations.empty() || !o.initFile.empty() ||
        !b.ids.empty() || !b.plain.empty() ||
        std::any_of(b.ranges.begin(), b.ranges.end(), [](const auto& r) { return !r.empty(); })) {
        throw InputError("--resume " + b.resume +
                         " completes that file with the stations, ranges and identifiers it "
                         "names: leave out -o, --force, --stations, --init, --pn ... --an, "
                         "--ids and --plain");
    }
    std::ifstream in(b.resume, std::ios::binary);
    if (!in) {
        throw InputError("--resume " + b.resume + ": cannot read the file");
    }
    const host::ProgramFile file = host::readProgramFile(in, b.resume);
    Job job;
    job.target = b.resume;
    std::optional<BackupHeader> header;
    std::optional<std::string> planLine;
    // The first comment that parses as a header is taken; every "plan: " comment overwrites
    // planLine, so the last one wins.
    for (const std::string& c : file.head) {
        if (!header) {
            header = parseHeaderComment(c);
        }
        if (startsWith(c, "plan: ")) {
            planLine = c;
        }
    }
    if (!header || !planLine) {
        throw InputError("--resume " + b.resume +
                         ": the file lacks the first lines a backup writes ('# draxo ... "
                         "backup; port ...' and '# plan: ...'), so what it should hold is "
                         "unknown");
    }
    job.header = *header;
    job.head = file.head;
    job.closing = fileCompleteness(file).closing;
    job.plan = parsePlanComment(*planLine);
    job.plan.stations = header->stations;
    // The line as the backup had it, unless the command line says otherwise.
    const auto given = [&](const char* name) { return b.given.count(name) > 0; };
    if (!given("--port")) {
        o.line.port = header->port;
    }
    if (!given("--baud")) {
        o.line.baud = header->line.baud;
    }
    if (!given("--data-bits")) {
        o.line.dataBits = header->line.dataBits;
    }
    if (!given("--parity")) {
        o.line.parity = header->line.parity;
    }
    if (!given("--stop-bits")) {
        o.line.stopBits = header->line.stopBits;
    }
    // The timeout and ifg follow their own flags in CommonOptions rather than b.given; ifg comes
    // from the header only when none is set and the header's is not 0.
    if (!o.timeoutGiven) {
        o.line.timeoutMs = header->line.timeoutMs;
    }
    if (!o.ifg && header->ifgMs != 0) {
        o.ifg = header->ifgMs;
    }
    // Written back as text so that the lineInit call in cmdBackup sees the header's stations.
    o.stations = host::stationListText(header->stations);
    std::map<Key, bool> planned;
    for (const host::ProgramItem& item : planItems(job.plan)) {
        planned[keyOf(item)] = true;
    }
    // Any row outside the plan refuses the whole resume, each listed with its file line; in-plan
    // rows that failed are dropped here so they are read again.
    std::vector<std::string> strangers;
    for (const host::ProgramRow& row : file.rows) {
        const Key k = keyOf(row.item);
        if (planned.count(k) == 0) {
            strangers.push_back(b.resume + ":" + std::to_string(row.line) + ": station " +
                                std::to_string(k.first) + " " + k.second +
                                " is not among the values its plan line names");
        } else if (row.ok) {
            job.kept.emplace(k, row);
        }
    }
    if (!strangers.empty()) {
        host::refuseLines("--resume " + b.resume +
                              ": rows that the backup would not have "
                              "written; nothing was changed",
                          strangers);
    }
    return job;
}

Job newJob(const CommonOptions& o, const BackupOptions& b) {
    std::vector<unsigned> stations;
    // Stations come from --stations or the --init file through lineInit; with neither, the list
    // stays empty and the command is refused.
    if (!o.initFile.empty() || !o.stations.empty()) {
        stations = lineInit(o, {}).stations;
    }
    if (stations.empty()) {
        throw InputError("give the stations to back up: --stations 1,2 (or --init FILE)");
    }
    Job job;
    job.plan = makePlan(stations, b.ranges, b.ids, b.plain);
    job.target = b.output;
    if (!b.output.empty()) {
        std::error_code ec;
        // An existing -o file is refused unless --force; when exists reports an error through ec
        // it returns false, so the backup goes on.
        if (fs::exists(b.output, ec) && !b.force) {
            throw InputError("-o " + b.output +
                             ": the file exists; give --force to replace it (or --resume " +
                             b.output + " to complete a partial backup)");
        }
    }
    return job;
}

} // namespace

int cmdBackup(const CommonOptions& options, const BackupOptions& b) {
    // A copy, because resumeJob fills in the port, line settings, ifg and stations from the file.
    CommonOptions o = options;
    Job job = b.resume.empty() ? newJob(o, b) : resumeJob(o, b);
    if (o.line.port.empty()) {
        throw InputError("no port: give --port NAME (e.g. COM3, ttyUSB0, pts/4)");
    }
    // Called after the job is made, so with --resume the init sees the stations and ifg that
    // resumeJob put into o.
    const host::InitFile init = lineInit(o, {});
    const unsigned ifg = init.ifg.value_or(0);
    const host::LineTiming timing = host::lineTiming(o.line, ifg, o.intervalTimeMs.value_or(0));
    // A new backup records the line it actually uses; a resumed one keeps the header it read.
    if (b.resume.empty()) {
        job.header.port = o.line.port;
        job.header.line = o.line;
        job.header.ifgMs = ifg;
        job.header.stations = job.plan.stations;
    }

    const std::vector<host::ProgramItem> items = planItems(job.plan);
    // Only values with no kept row are read and estimated: with 10 planned values and 3 kept,
    // toRead is 7 and bestMs sums the best-case time of those 7.
    std::size_t toRead = 0;
    double bestMs = 0;
    for (const host::ProgramItem& item : items) {
        if (job.kept.count(keyOf(item)) == 0) {
            ++toRead;
            bestMs += host::bestReadMs(item.gate, timing);
        }
    }
    // A resumed file that needs no read but lacks a "complete:" closing goes on, and is rewritten
    // with a fresh closing.
    if (!b.resume.empty() && toRead == 0 && job.closing.rfind("complete:", 0) == 0) {
        Display(o.verbose, o.quiet)
            .info("--resume " + b.resume + ": the backup is complete (" +
                  std::to_string(items.size()) +
                  " values): nothing to read, the file is left "
                  "as it is");
        return 0;
    }
    const std::string estimate = std::to_string(toRead) + (toRead == 1 ? " read, " : " reads, ") +
                                 bestText(bestMs, o.line, ifg, o.intervalTimeMs);

    // The file is written beside its name and renamed when the backup
    // ends, however it ends; one killed outright leaves the part file,
    // which --resume takes.
    const bool toFile = !job.target.empty();
    // With --resume the target is the resumed file itself, so its rows and comments are rewritten
    // into the part file and renamed over it.
    const std::string part = job.target + ".draxo-part";
    if (toFile) {
        std::error_code ec;
        // A leftover part file stops the backup rather than being truncated, since it is what a
        // killed backup leaves for --resume.
        if (fs::exists(part, ec)) {
            throw InputError(part +
                             " exists: a backup was cut off there. Complete it with "
                             "draxo backup --resume " +
                             part + ", or remove it");
        }
    }

    Display display(o.verbose, o.quiet);
    const bool terminal = stderrIsTerminal() && !o.quiet;
    // An empty trace path counts as tracing to the terminal; the progress bar is then turned off
    // so the two do not interleave.
    const bool traceOnTerminal = o.trace && o.trace->empty();
    display.info("backup of stations " + host::stationListText(job.plan.stations) + ": " +
                 estimate);
    // A file that cannot be written is found before the port opens; a
    // port that does not open leaves no file behind.
    std::ofstream file;
    if (toFile) {
        file.open(part, std::ios::binary | std::ios::trunc);
        if (!file) {
            throw InputError("-o " + job.target + ": cannot write " + part);
        }
    }
    std::unique_ptr<Line> line;
    // With nothing to read no port is opened; the kept rows are still written out below.
    if (toRead > 0) {
        try {
            line = std::make_unique<Line>(o, init, display);
        } catch (...) {
            if (toFile) {
                file.close();
                std::error_code ec;
                fs::remove(part, ec);
            }
            throw;
        }
    }
    std::ostream& out = toFile ? static_cast<std::ostream&>(file) : std::cout;
    if (b.resume.empty()) {
        out << "# " << headerComment(job.header) << '\n'
            << "# " << planComment(job.plan) << '\n'
            << "# " << estimate << '\n';
    } else {
        // The resumed file's comments go back first, followed by a "resumed" line with this run's
        // port, line and estimate.
        for (const std::string& c : job.head) {
            out << "# " << c << '\n';
        }
        out << "# resumed " << utcNow() << " on " << o.line.port << " at " << lineText(o.line)
            << ": " << estimate << '\n';
    }
    out << host::kProgramHeader << '\n' << std::flush;

    installInterruptHandler();
    Progress progress(terminal && o.verbose == 0 && !traceOnTerminal, "reads", toRead, bestMs);
    std::size_t done = 0, failed = 0;
    const auto started = std::chrono::steady_clock::now();
    // reads holds the items to read and indexOf the plan position of each, so the done hook's
    // index k maps back into plan order.
    std::vector<host::ProgramItem> reads;
    std::vector<std::size_t> indexOf; // of each read in `items`
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (job.kept.find(keyOf(items[i])) == job.kept.end()) {
            reads.push_back(items[i]);
            indexOf.push_back(i);
        }
    }
    // Rows in the plan's order: the kept ones of a resumed file between
    // those read now.
    std::size_t printed = 0;
    // Writes kept rows at plan positions from printed up to end, skipping positions read now;
    // printed is shared with the done hook and the final loop so no row is written twice.
    auto keptUpTo = [&](std::size_t end) {
        for (; printed < end; ++printed) {
            if (const auto it = job.kept.find(keyOf(items[printed])); it != job.kept.end()) {
                out << host::formatRow(it->second) << '\n';
            }
        }
    };
    bool cut = false;
    ProgramRunHooks hooks;
    // Once cut, stop also tells runProgramItems to end, so its loop exits at the next check.
    hooks.stop = [&] { return cut || interrupted(); };
    hooks.done = [&](std::size_t k, const ItemResult& res) {
        // A failed read during Ctrl-C counts as cut off, not as a failure: it and every later
        // result go unwritten and uncounted, so done stays below toRead and the closing says
        // interrupted.
        if (cut || (res.tried && !res.read.ok() && interrupted())) {
            cut = true; // cut short by Ctrl-C, not by the line: left for --resume
            return;
        }
        const host::ProgramItem& item = reads[k];
        // Example: kept rows at plan positions 0 and 1, the first read at position 2: keptUpTo(2)
        // writes rows 0 and 1, then printed becomes 3.
        keptUpTo(indexOf[k]);
        printed = indexOf[k] + 1;
        host::ProgramRow row;
        row.item = item;
        // A value the engine never tried is written with the engine's reason and ok left at the
        // row's default.
        if (!res.tried) {
            row.cause = res.notTried;
        } else {
            row.value = res.value;
            row.ok = res.read.ok();
            row.cause = std::string(host::causeText(res.read.cause));
            // Kept for the record; a restore does not write it back.
            if (row.ok && !host::identifierWritable(item.gate.identifier)) {
                row.cause = "read-only: " + std::string(host::readOnlyReason(item.gate.identifier));
            }
        }
        out << host::formatRow(row) << '\n' << std::flush;
        ++done;
        failed += row.ok ? 0 : 1;
        progress.update(done, failed, "station " + two(item.gate.station));
    };
    // Without a line or reads the hooks never run and only kept rows are written.
    if (line && !reads.empty()) {
        runProgramItems(line->instance(), line->port(), reads, hooks);
    }
    // What was kept is written back whatever happened to the reads.
    for (; printed < items.size(); ++printed) {
        if (const auto it = job.kept.find(keyOf(items[printed])); it != job.kept.end()) {
            out << host::formatRow(it->second) << '\n';
        }
    }
    progress.finish(interrupted() ? "interrupted" : "");
    if (line) {
        line->end();
    }
    const std::string again =
        toFile ? "draxo backup --resume " + job.target : "draxo backup --resume on the saved file";
    std::string closing;
    // The first case wins: with 7 reads, 4 done and 1 failed, the closing says interrupted after 4
    // of 7. The failure count is given against all planned values, kept ones included.
    const bool complete = done == toRead && failed == 0;
    if (done < toRead) {
        closing = "partial: interrupted after " + std::to_string(done) + " of " +
                  std::to_string(toRead) + " reads; " + again + " reads the rest";
    } else if (failed > 0) {
        closing = "partial: " + std::to_string(failed) + " of " + std::to_string(items.size()) +
                  " values failed; " + again + " reads them again";
    } else {
        closing = "complete: " + std::to_string(items.size()) + " values";
    }
    out << "# " << closing << '\n' << std::flush;
    if (toFile) {
        file.close();
        // Checked after close so that a failed final write is caught; the rename is then skipped
        // and the part file stays for --resume.
        if (!file) {
            throw std::runtime_error("cannot write " + part + " (what was read is in it)");
        }
        fs::rename(part, job.target);
    }
    if (terminal) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        display.info(std::to_string(done) + " values read in " + host::durationText(s * 1000) +
                     (toFile ? " into " + job.target : std::string()) + "; " + closing);
    }
    return complete ? 0 : 1;
}

} // namespace draxo::tool
