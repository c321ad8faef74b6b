/*
 * Compares the controllers' values with a backup program file and, for a restore, writes each
 * value that differs and reads it back. run refuses the file before anything is sent when a row
 * cannot be encoded for writing, a row names a station outside the backup's, or the file is
 * partial and --partial was not given. It then takes any line settings the command line left out
 * from the file's first line. Rows with no value or with a read-only identifier are decided at
 * once; the rest go to runProgramItems, whose decide hook picks the write and whose done hook
 * builds each Report. Reports are emitted in row order, streamed as CSV or JSON lines or gathered
 * into a table, and counted into a summary and the exit status.
 */
#include "restore.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "errors.h"
#include "estimate.h"
#include "line.h"
#include "line_time.h"
#include "output.h"
#include "platform_util.h"
#include "program_access.h"
#include "program_run.h"
#include "programs.h"
#include "progress.h"
#include "values.h"
#include "writability.h"

namespace draxo::tool {

using host::InputError;

namespace {

// Restore writes and verifies; DryRun and Diff only read. They differ in wording, in whether a
// partial file needs --partial, and in which results make the exit status 1.
enum class Mode { Restore, DryRun, Diff };

// Counted by integer value into the seven-slot array near the end of run, so each enumerator needs
// its own slot there.
enum class Result {
    Unchanged,  // the controller holds the file's value
    Written,    // written, and read back as the file's value
    Failed,     // restore: the controller does not hold the file's value
    WouldWrite, // dry run: differs
    NotRead,    // dry run, diff: could not be read
    Skipped,    // the file holds no value for it (failed in the backup)
    ReadOnly,   // the controller takes no write for it
};

// Diff words the same outcomes as a comparison, so Unchanged reads "equal" and WouldWrite reads
// "different"; the other modes keep the restore wording.
std::string resultText(Result r, Mode mode) {
    switch (r) {
    case Result::Unchanged:
        return mode == Mode::Diff ? "equal" : "unchanged";
    case Result::Written:
        return "written and verified";
    case Result::Failed:
        return "failed";
    case Result::WouldWrite:
        return mode == Mode::Diff ? "different" : "would write";
    case Result::NotRead:
        return "not read";
    case Result::Skipped:
        return "skipped";
    case Result::ReadOnly:
        return "read-only";
    }
    return "?";
}

// One per worked row. row points into the ProgramFile that run holds for the whole run, so it
// stays valid as long as the reports do.
struct Report {
    const host::ProgramRow* row = nullptr;
    Result result = Result::Skipped;
    std::optional<float> controller; // as read before anything was written
    std::string cause;
};

// Zero-pads to two digits, so station 3 prints as "03".
std::string two(unsigned n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

host::ProgramFile readFile(const std::string& name) {
    // Binary mode lets the parser see the bytes as stored; a file that cannot be opened is an
    // InputError before the line is touched.
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        throw InputError("cannot read the file '" + name + "'");
    }
    return host::readProgramFile(in, name);
}

// A value of the file as the file writes it, with its time.
std::string fileValue(const host::ProgramRow& row) {
    // Without the file's own text, the number is shown through valueShown. Otherwise the text is
    // kept as the backup wrote it, with the formatted time in parentheses when the gate is a time
    // and formatHms gives text.
    if (row.text.empty()) {
        return valueShown(row.item, row.value);
    }
    const std::string hms = row.item.gate.time ? host::formatHms(row.value) : "";
    return hms.empty() ? row.text : row.text + " (" + hms + ")";
}

// A dash stands for anything absent: no selectors, no value in the file, or no controller value
// read.
std::vector<std::string> cells(const Report& r, Mode mode) {
    const host::ProgramRow& row = *r.row;
    return {two(row.item.gate.station),
            row.item.gate.identifier,
            host::selectorText(row.item).empty() ? "-" : host::selectorText(row.item),
            row.ok ? fileValue(row) : "-",
            r.controller ? valueShown(row.item, *r.controller) : "-",
            resultText(r.result, mode),
            r.cause};
}

// Only rows that differ or were not compared are listed. When every row is Unchanged, even the
// heading is left out and only the summary follows.
void printTable(std::ostream& os, const std::vector<Report>& reports, Mode mode) {
    std::vector<std::vector<std::string>> table{{"STATION", "ID", "SELECTORS", "FILE",
                                                 mode == Mode::Restore ? "BEFORE" : "CONTROLLER",
                                                 "RESULT", "CAUSE"}};
    for (const Report& r : reports) {
        if (r.result != Result::Unchanged) {
            table.push_back(cells(r, mode));
        }
    }
    if (table.size() > 1) {
        printAligned(os, table);
    }
}

// header belongs to the caller and persists across calls, so the CSV heading is written once,
// before the first row.
void printRow(std::ostream& os, const Report& r, Mode mode, Format format, bool& header) {
    const host::ProgramRow& row = *r.row;
    if (format == Format::Csv) {
        if (!header) {
            os << "station,identifier,selectors,file,controller,result,cause\n";
            header = true;
        }
        // Absent numbers are left empty. Only cause goes through csvField, since it is the one
        // free text.
        os << row.item.gate.station << ',' << row.item.gate.identifier << ','
           << host::selectorText(row.item) << ',' << (row.ok ? host::formatNumber(row.value) : "")
           << ',' << (r.controller ? host::formatNumber(*r.controller) : "") << ','
           << resultText(r.result, mode) << ',' << host::csvField(r.cause) << '\n';
        return;
    }
    nlohmann::ordered_json j;
    j["station"] = row.item.gate.station;
    j["identifier"] = row.item.gate.identifier;
    j["selectors"] = host::selectorText(row.item);
    // Each number is formatted and parsed back as a double, so JSON shows the digits that CSV and
    // the table show rather than the float widened to double; an absent value becomes null.
    auto number = [&](std::optional<float> v) -> nlohmann::ordered_json {
        if (!v) {
            return nullptr;
        }
        return std::stod(host::formatNumber(*v));
    };
    j["file"] = number(row.ok ? std::optional<float>(row.value) : std::nullopt);
    j["controller"] = number(r.controller);
    j["result"] = resultText(r.result, mode);
    // The cause key appears only when there is one.
    if (!r.cause.empty()) {
        j["cause"] = r.cause;
    }
    // One object per line. The replace handler swaps invalid UTF-8 for a replacement character
    // instead of throwing.
    os << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// The file's distinct stations, ascending, for the message on what the file does hold; for
// example, rows of stations 2, 1, 2 give 1, 2.
std::vector<unsigned> stationsOfRows(const host::ProgramFile& file) {
    std::vector<unsigned> out;
    for (const host::ProgramRow& r : file.rows) {
        if (std::find(out.begin(), out.end(), r.item.gate.station) == out.end()) {
            out.push_back(r.item.gate.station);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The rows of the stations to work on, refused (status 2, nothing sent)
// when a row names a station the backup did not come from, or --stations
// names one the file does not hold.
std::vector<const host::ProgramRow*> rowsToWork(const host::ProgramFile& file,
                                                const FileCompleteness& state,
                                                const std::string& name,
                                                const std::vector<unsigned>& chosen) {
    if (state.header) {
        const std::vector<unsigned>& named = state.header->stations;
        std::vector<std::string> strangers;
        for (const host::ProgramRow& r : file.rows) {
            // binary_search relies on the header's station list being in ascending order.
            if (!std::binary_search(named.begin(), named.end(), r.item.gate.station)) {
                strangers.push_back(name + ":" + std::to_string(r.line) + ": station " +
                                    std::to_string(r.item.gate.station) +
                                    ": not among the stations the backup came from (" +
                                    host::stationListText(named) + ")");
            }
        }
        // All stray rows are collected first, so one refusal lists every one of them.
        if (!strangers.empty()) {
            host::refuseLines(name + ": " + std::to_string(strangers.size()) +
                                  (strangers.size() == 1 ? " row" : " rows") +
                                  " of stations its first line does not name; nothing was sent",
                              strangers);
        }
    }
    // Each --stations number must match at least one row; otherwise the command stops with a
    // message listing the stations the file holds.
    for (unsigned s : chosen) {
        const bool held = std::any_of(file.rows.begin(), file.rows.end(),
                                      [&](const auto& r) { return r.item.gate.station == s; });
        if (!held) {
            throw InputError("--stations: " + name + " holds no values of station " +
                             std::to_string(s) + " (it holds stations " +
                             host::stationListText(stationsOfRows(file)) + ")");
        }
    }
    // Station by station, each in the file's order: a late answer then
    // never meets a request for the same value at another station.
    std::vector<const host::ProgramRow*> rows;
    for (const host::ProgramRow& r : file.rows) {
        // An empty chosen list means every station.
        if (chosen.empty() ||
            std::find(chosen.begin(), chosen.end(), r.item.gate.station) != chosen.end()) {
            rows.push_back(&r);
        }
    }
    // stable_sort only groups rows by station and keeps file order within each. For example, rows
    // of stations 2, 1, 2 come out as 1, 2, 2, and the two station-2 rows keep their order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        return a->item.gate.station < b->item.gate.station;
    });
    return rows;
}

// The line settings of the file's first line, where the command line
// gives none; said when any is taken.
void lineFromFile(CommonOptions& o, const FileCompleteness& state, const std::string& name,
                  const std::set<std::string>& given, Display& display) {
    // A file with no first-line header leaves the options as given.
    if (!state.header) {
        return;
    }
    const BackupHeader& h = *state.header;
    // taken is true when the option was absent from the command line, so the file's value applies.
    const auto taken = [&](const char* option) { return given.count(option) == 0; };
    std::vector<std::string> from;
    if (taken("--baud")) {
        o.line.baud = h.line.baud;
        from.push_back("--baud");
    }
    if (taken("--data-bits")) {
        o.line.dataBits = h.line.dataBits;
        from.push_back("--data-bits");
    }
    if (taken("--parity")) {
        o.line.parity = h.line.parity;
        from.push_back("--parity");
    }
    if (taken("--stop-bits")) {
        o.line.stopBits = h.line.stopBits;
        from.push_back("--stop-bits");
    }
    // The time-out follows the file whenever none was given, but it is not recorded in from, so on
    // its own it does not trigger the message.
    if (!o.timeoutGiven) {
        o.line.timeoutMs = h.line.timeoutMs;
    }
    // A gap of zero in the file is not taken, and o.ifg stays unset.
    if (!o.ifg && h.ifgMs != 0) {
        o.ifg = h.ifgMs;
    }
    if (!from.empty()) {
        display.info("line " + std::to_string(o.line.baud) + " " + host::frameText(o.line) +
                     ", reply time-out " + std::to_string(o.line.timeoutMs) +
                     " ms, as the backup in " + name +
                     " had it (give --baud, --data-bits, "
                     "--parity or --stop-bits for others)");
    }
}

// Problems with the file end the run by exception before the line is opened; after that the result
// is 0 or 1.
int run(const CommonOptions& options, const std::string& name, Mode mode,
        const RestoreOptions& ro) {
    const Format format = parseFormat(options.format);
    const host::ProgramFile file = readFile(name);
    // Only a restore needs every value encodable, because dry run and diff never write.
    if (mode == Mode::Restore) {
        checkWritable(file, name);
    }
    std::vector<unsigned> chosen;
    if (!options.stations.empty()) {
        chosen = host::parseStationList(options.stations);
    }
    const FileCompleteness state = fileCompleteness(file, chosen);
    const std::vector<const host::ProgramRow*> rows = rowsToWork(file, state, name, chosen);
    // A file whose rows were all filtered out by --stations, or that holds none, has nothing to
    // compare.
    if (rows.empty()) {
        throw InputError(name + ": no rows: nothing to compare");
    }
    // Diff accepts a partial file without --partial, but then it cannot return 0, as the exit test
    // at the end shows.
    if (!state.complete && mode != Mode::Diff && !ro.partial) {
        throw InputError(name + " is not a complete backup: " + state.why +
                         ". Nothing was sent; give --partial to " +
                         (mode == Mode::Restore ? "restore" : "compare") +
                         " the values it holds, or complete it with draxo backup --resume " + name);
    }
    std::vector<host::GateAddress> addresses;
    for (const host::ProgramRow* r : rows) {
        addresses.push_back(r->item.gate);
    }
    CommonOptions o = options;
    Display display(o.verbose, o.quiet);
    lineFromFile(o, state, name, ro.given, display);
    // lineInit is given the address of every row, including those that will be decided without the
    // line.
    const host::InitFile init = lineInit(o, addresses);
    const unsigned ifg = init.ifg.value_or(0);
    const host::LineTiming timing = host::lineTiming(o.line, ifg, o.intervalTimeMs.value_or(0));
    std::size_t values = 0;
    double bestMs = 0;
    // values and bestMs count only the rows that go on the line, matching the split below that
    // decides rows with no value or a read-only identifier without it.
    for (const host::ProgramRow* r : rows) {
        if (r->ok && host::identifierWritable(r->item.gate.identifier)) {
            ++values;
            bestMs += host::bestReadMs(r->item.gate, timing);
        }
    }
    if (!state.complete) {
        display.note(name + " is partial: " + state.why);
    }

    const bool terminal = stderrIsTerminal() && !o.quiet;
    {
        display.info(std::to_string(values) + " values of " + name + " on stations " +
                     host::stationListText(init.stations) + ": " + std::to_string(values) +
                     " reads, " + bestText(bestMs, o.line, ifg, o.intervalTimeMs) +
                     (mode == Mode::Restore ? "; each value that differs costs a write and a "
                                              "read more"
                                            : ""));
    }
    Line line(o, init, display);
    installInterruptHandler();
    // A trace going to the terminal (an empty trace target) would interleave with the progress
    // line, so it turns the progress line off, as any verbosity does.
    const bool traceOnTerminal = o.trace && o.trace->empty();
    Progress progress(terminal && o.verbose == 0 && !traceOnTerminal, "values", values, bestMs);
    std::vector<Report> reports;
    std::size_t done = 0, failed = 0;
    bool header = false;
    // done counts only rows that went on the line, matching the total given to Progress. Skipped
    // and ReadOnly rows still enter reports and the summary.
    auto emit = [&](const Report& r) {
        reports.push_back(r);
        if (r.result != Result::Skipped && r.result != Result::ReadOnly) {
            ++done;
        }
        failed += r.result == Result::Failed || r.result == Result::NotRead ? 1 : 0;
        // Table output waits for the end. CSV and JSON are printed and flushed row by row, so a
        // pipe sees each result as it comes.
        if (format != Format::Table) {
            printRow(std::cout, r, mode, format, header);
            std::cout.flush();
        }
        progress.update(done, failed, "station " + two(r.row->item.gate.station));
    };

    // Rows that need no line are decided first; the others are compared on
    // the line, and for a restore written and read back.
    std::vector<std::optional<Report>> decided(rows.size());
    std::vector<host::ProgramItem> items;
    std::vector<std::size_t> indexOf; // of each item in `rows`
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const host::ProgramRow& row = *rows[k];
        Report rep;
        rep.row = &row;
        // A row with no value keeps the default result, Skipped.
        if (!row.ok) {
            rep.cause = "no value in the file" + (row.cause.empty() ? "" : " (" + row.cause + ")");
            decided[k] = rep;
        } else if (!host::identifierWritable(row.item.gate.identifier)) {
            rep.result = Result::ReadOnly;
            rep.cause = "not written: " + row.item.gate.identifier + " is read-only (" +
                        std::string(host::readOnlyReason(row.item.gate.identifier)) + ")";
            decided[k] = rep;
        } else {
            items.push_back(row.item);
            indexOf.push_back(k);
        }
    }
    // emitted is the index in rows of the next report to emit. Decided rows are emitted once the
    // line reaches past them, so output keeps the order of rows.
    std::size_t emitted = 0;
    auto decidedUpTo = [&](std::size_t end) {
        for (; emitted < end; ++emitted) {
            if (decided[emitted]) {
                emit(*decided[emitted]);
            }
        }
    };
    bool stopped = false;
    ProgramRunHooks hooks;
    hooks.stop = [&] { return stopped || interrupted(); };
    // A value that could not be read is written all the same: the read
    // back says whether the controller holds it now.
    hooks.decide = [&](std::size_t k, const ItemResult& res) -> std::optional<float> {
        const host::ProgramRow& row = *rows[indexOf[k]];
        // No write in dry run or diff, nor when the read matched exactly. For example, with the
        // file at 12.5, a controller at 12.5 gives nullopt, and a controller at 12 returns 12.5 to
        // write.
        if (mode != Mode::Restore || (res.read.ok() && res.value == row.value)) {
            return std::nullopt;
        }
        return row.value;
    };
    hooks.done = [&](std::size_t k, const ItemResult& res) {
        // Once stopped, every later result is dropped, so the reports end where the interruption
        // began.
        if (stopped || (!res.written && res.tried && !res.read.ok() && interrupted())) {
            stopped = true; // cut short by Ctrl-C, not by the line
            return;
        }
        // Emits the decided rows that come before this one, then steps past this row, which is
        // emitted below.
        decidedUpTo(indexOf[k]);
        emitted = indexOf[k] + 1;
        const host::ProgramRow& row = *rows[indexOf[k]];
        Report rep;
        rep.row = &row;
        // An item never tried counts as a failure in a restore and as not read otherwise.
        if (!res.tried) {
            rep.result = mode == Mode::Restore ? Result::Failed : Result::NotRead;
            rep.cause = res.notTried;
        } else if (res.read.ok() && res.value == row.value) {
            rep.controller = res.value;
            rep.result = Result::Unchanged;
        } else if (mode != Mode::Restore) {
            if (res.read.ok()) {
                rep.controller = res.value;
            }
            rep.result = res.read.ok() ? Result::WouldWrite : Result::NotRead;
            rep.cause = res.read.ok() ? "" : std::string(host::causeText(res.read.cause));
        } else {
            // controller keeps the value read before the write, which the table shows under
            // BEFORE.
            if (res.read.ok()) {
                rep.controller = res.value;
            }
            switch (res.write.kind) {
            case host::WriteAnswer::Kind::Verified:
                rep.result = Result::Written;
                rep.cause = res.write.cause;
                break;
            case host::WriteAnswer::Kind::Differs:
                rep.result = Result::Failed;
                rep.cause = "written, but read back " + valueShown(row.item, *res.write.readBack);
                break;
            case host::WriteAnswer::Kind::Failed:
                rep.result = Result::Failed;
                // A failure after the write was sent names the read-back cause when there is one.
                rep.cause = res.write.readBackCause.empty()
                                ? res.write.cause
                                : "written; reading it back: " + res.write.readBackCause;
                break;
            }
        }
        emit(rep);
    };
    // Items go in the order of rows, without the decided rows; indexOf maps each item back to its
    // row.
    runProgramItems(line.instance(), line.port(), items, hooks);
    // After an interruption the trailing decided rows are left out, so they count among the rows
    // not reached.
    if (!stopped && !interrupted()) {
        decidedUpTo(rows.size());
    }
    progress.finish(interrupted() ? "interrupted" : "");
    line.end();

    // Indexed by each Result's integer value, with one slot per enumerator.
    std::size_t count[7] = {};
    for (const Report& r : reports) {
        ++count[static_cast<int>(r.result)];
    }
    auto n = [&](Result r) { return count[static_cast<int>(r)]; };
    std::string summary;
    switch (mode) {
    case Mode::Restore:
        summary = "restore: " + std::to_string(n(Result::Unchanged)) + " unchanged, " +
                  std::to_string(n(Result::Written)) + " written and verified, " +
                  std::to_string(n(Result::Failed)) + " failed";
        break;
    case Mode::DryRun:
        summary = "dry run, nothing written: " + std::to_string(n(Result::Unchanged)) +
                  " unchanged, " + std::to_string(n(Result::WouldWrite)) + " would be written, " +
                  std::to_string(n(Result::NotRead)) + " not read";
        break;
    case Mode::Diff:
        summary = "diff: " + std::to_string(n(Result::Unchanged)) + " equal, " +
                  std::to_string(n(Result::WouldWrite)) + " different, " +
                  std::to_string(n(Result::NotRead)) + " not read";
        break;
    }
    if (n(Result::Skipped) > 0) {
        summary += ", " + std::to_string(n(Result::Skipped)) + " skipped (no value in the file)";
    }
    if (n(Result::ReadOnly) > 0) {
        summary += ", " + std::to_string(n(Result::ReadOnly)) + " read-only (not " +
                   (mode == Mode::Restore ? "written" : "compared") + ")";
    }
    if (!state.complete) {
        summary += "; the file is partial: " + state.why;
    }
    // Fewer reports than rows means the run stopped early; those rows never got a report.
    const bool cut = reports.size() < rows.size();
    if (cut) {
        summary +=
            "; interrupted: " + std::to_string(rows.size() - reports.size()) + " rows not reached";
    }
    if (format == Format::Table) {
        printTable(std::cout, reports, mode);
        std::cout << summary << '\n' << std::flush;
    } else {
        display.info(summary);
    }
    // A diff is equal only when every value of the backup was compared.
    const bool bad = cut || n(Result::Failed) > 0 || n(Result::NotRead) > 0 ||
                     (mode == Mode::Diff &&
                      (n(Result::WouldWrite) > 0 || n(Result::Skipped) > 0 || !state.complete));
    return bad ? 1 : 0;
}

} // namespace

void checkWritable(const host::ProgramFile& file, std::string_view name) {
    std::vector<std::string> problems;
    for (const host::ProgramRow& row : file.rows) {
        // Rows with no value or a read-only identifier are skipped, just as run never writes them.
        if (!row.ok || !host::identifierWritable(row.item.gate.identifier)) {
            continue;
        }
        host::WriteOptions options;
        options.offerTruncate = false;
        // Each value is encoded only to see whether it throws; the result is discarded.
        try {
            // The file's own text, so that a refusal quotes what it says.
            if (row.text.empty()) {
                host::encodeWriteValue(row.item.gate, static_cast<double>(row.value), options);
            } else {
                host::encodeWriteValue(row.item.gate, row.text, options);
            }
        } catch (const InputError& e) {
            const std::string sel = host::selectorText(row.item);
            problems.push_back(std::string(name) + ":" + std::to_string(row.line) + ": " +
                               (sel.empty() ? "" : sel + " ") + e.what());
        }
    }
    // Problems in every row are gathered first, so one refusal names them all.
    if (!problems.empty()) {
        host::refuseLines(std::string(name) + ": " + std::to_string(problems.size()) +
                              (problems.size() == 1 ? " row" : " rows") +
                              " the driver cannot write as they are; nothing was sent",
                          problems);
    }
}

int cmdRestore(const CommonOptions& options, const std::string& file,
               const RestoreOptions& restore) {
    // --dry-run turns the restore into a read-only comparison that uses the restore wording.
    return run(options, file, restore.dryRun ? Mode::DryRun : Mode::Restore, restore);
}

int cmdDiff(const CommonOptions& options, const std::string& file, const RestoreOptions& diff) {
    return run(options, file, Mode::Diff, diff);
}

} // namespace draxo::tool
