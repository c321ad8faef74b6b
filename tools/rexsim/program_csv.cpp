/*
 * Writes every present station's program values as rows of the backup CSV and loads such a file
 * back into the Model. Writing reads each value's text with Model::readText and turns it into the
 * number the driver holds: a float, or hhmmss for times. Loading checks every row with parseRow,
 * which reuses the poll grammar and Model::check, and refuses a second row for the same station
 * and value. Only when the whole file passes are the rows stored with force; any failure returns
 * "line N: why" with nothing stored.
 */
#include "program_csv.h"

#include "protocol.h"

// The parser copies file names into fixed buffers with strncpy, which GCC
// warns about inside the header.
#define CSV_IO_NO_THREAD
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#endif
#include <libfccp/csv.h>
#pragma GCC diagnostic pop

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace rexsim {

namespace {

using CsvReader = io::CSVReader<7, io::trim_chars<' ', '\t'>, io::double_quote_escape<',', '"'>,
                                io::throw_on_overflow, io::single_and_empty_line_comment<'#'>>;

// Index of the last selector a group uses: 1 for the two-selector groups, 0 for PN, PO and AN, -1
// for a plain identifier.
int lastSelector(Group g) {
    return g == Group::PNSN || g == Group::PNTN ? 1 : g == Group::Plain ? -1 : 0;
}

// hh.mm.ss as the driver stores it: the number hhmmss.
double hhmmss(double seconds) {
    // Rounded to whole seconds first; e.g. 3725 s gives 1*10000 + 2*100 + 5 = 10205.
    long long s = std::llround(seconds);
    return static_cast<double>(s / 3600 * 10000 + s / 60 % 60 * 100 + s % 60);
}

std::string shortest(float f) {
    char buf[64];
    // Fixed notation without a precision gives the fewest digits that read back as the same float,
    // e.g. 25.0f as "25" and 0.1f as "0.1"; any float in fixed notation fits in 64 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

void writeRow(const Model& model, int addr, const ValueRef& ref, std::ostream& out) {
    const IdDef& d = kIdentifiers[ref.id];
    std::string text = model.readText(addr, ref);
    std::string selectors = refText(ref);
    // refText ends with the two identifier characters; cutting them leaves the selector text,
    // empty for a plain identifier.
    selectors.resize(selectors.size() - 2);
    out << addr << ',' << d.id << ',' << selectors << ',';
    if (d.time) {
        // hh.mm.ss on the line: the driver holds hhmmss, the file shows hh:mm:ss too.
        auto seconds = parseTime(text);
        std::string clock = text;
        // Line text "00.01.00" gives value 100 and time "00:01:00".
        clock[2] = clock[5] = ':';
        out << shortest(static_cast<float>(hhmmss(seconds.value_or(0)))) << ',' << clock;
    } else {
        // What the driver's "%f" makes of the value text.
        out << shortest(std::strtof(text.c_str(), nullptr)) << ',';
    }
    // Result ok with an empty cause.
    out << ",ok,\n";
}

std::optional<double> number(const std::string& s) {
    double v = 0;
    // The whole cell must be one finite number: an empty cell, trailing text, a leading '+' or an
    // infinity fail.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// hh:mm:ss, two digits each, minutes and seconds below 60; in seconds.
std::optional<double> clockTime(const std::string& t) {
    if (t.size() != 8 || t[2] != ':' || t[5] != ':') {
        return std::nullopt;
    }
    std::string dotted = t;
    // Swapping the colons for points lets parseTime check the digits and the 0..59 limits.
    dotted[2] = dotted[5] = '.';
    return parseTime(dotted);
}

// The number hhmmss, in seconds.
std::optional<double> hhmmssTime(double v) {
    // Must be a whole number from 0 to 995959, the largest hhmmss with 99 hours.
    if (v < 0 || v != std::floor(v) || v > 995959) {
        return std::nullopt;
    }
    long long n = static_cast<long long>(v);
    // Minute or second digits above 59 are refused; e.g. 13000 is 1 h 30 min 0 s = 5400 s, while
    // 16000 fails on its 60 minutes.
    if (n / 100 % 100 > 59 || n % 100 > 59) {
        return std::nullopt;
    }
    return static_cast<double>(n / 10000 * 3600 + n / 100 % 100 * 60 + n % 100);
}

std::string rangeText(const IdDef& d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g..%g", d.min, d.max);
    return buf;
}

// A checked row waiting to be stored: station address, value reference and the value in numbers
// (seconds for times).
struct Row {
    int addr;
    ValueRef ref;
    double value;
};

// One data row into `out` (left empty for a row to leave out). Returns why
// it is bad, or "".
std::string parseRow(const Model& model, const std::string& station, const std::string& id,
                     const std::string& selectors, const std::string& value,
                     const std::string& time, const std::string& result, std::optional<Row>& out) {
    // Failed rows are skipped before any other check, so their other cells may hold anything.
    out.reset();
    if (result == "failed") {
        return "";
    }
    if (result != "ok") {
        return "result '" + result + "': want ok or failed";
    }
    if (station.empty() || station.size() > 2 ||
        station.find_first_not_of("0123456789") != std::string::npos) {
        return "station '" + station + "': want an address 0..15";
    }
    // Up to two digits pass here, so 16..99 reach the presence check and are reported as no
    // station.
    Row row{std::stoi(station), {}, 0};
    if (!model.present(row.addr)) {
        return "no station " + station + " here";
    }
    // Selectors and identifier are checked together as one poll text, which enforces the group's
    // selector chain and selector values 0..16. The size check on `id` keeps characters from
    // shifting between the cells: selectors "PN01SN" with id "02TM" would join into a valid
    // "PN01SN02TM".
    ParsedText p = parsePollText(selectors + id);
    if (id.size() != 2 || p.status != ParseStatus::Ok) {
        return "identifier '" + id + "' with selectors '" + selectors +
               "': not an identifier of these controllers, or not its selectors";
    }
    row.ref = p.ref;
    const IdDef& d = kIdentifiers[row.ref.id];
    auto v = number(value);
    if (!v) {
        return "value '" + value + "': not a number";
    }
    // For a time the value cell decides, and a time cell, when present, must give the same number
    // of seconds.
    if (d.time) {
        auto fromValue = hhmmssTime(*v);
        if (!fromValue) {
            return "value '" + value + "': want a time as the number hhmmss";
        }
        if (!time.empty()) {
            auto fromTime = clockTime(time);
            if (!fromTime) {
                return "time '" + time + "': want hh:mm:ss";
            }
            if (*fromTime != *fromValue) {
                return "value " + value + " and time " + time + " differ";
            }
        }
        row.value = *fromValue;
    } else {
        if (!time.empty()) {
            return "time '" + time + "' given for " + id + ", which is not a time";
        }
        row.value = *v;
    }
    double checked = row.value;
    // force skips the read-only check, since written files hold read-only grouped values too;
    // check works on a copy, so row.value keeps the number as read. Any status other than Ok is
    // reported as out of range.
    if (model.check(row.ref, checked, true) != WriteStatus::Ok) {
        return "value " + value + " out of range for " + id + " (" + rangeText(d) + ")";
    }
    out = row;
    return "";
}

} // namespace

std::size_t writeProgramCsv(const Model& model, std::ostream& out) {
    out << kProgramCsvHeader << '\n';
    std::size_t rows = 0;
    for (int addr = 0; addr < kStations; ++addr) {
        if (!model.present(addr)) {
            continue;
        }
        for (int id = 0; id < kIdentifierCount; ++id) {
            const IdDef& d = kIdentifiers[id];
            int last = lastSelector(d.group);
            // Plain identifiers get one row each, and only when writable; grouped ones are written
            // whatever readOnly says.
            if (last < 0) {
                if (!d.readOnly) {
                    writeRow(model, addr, ValueRef{id, -1, -1}, out);
                    ++rows;
                }
                continue;
            }
            // Every selector value 0..kMaxSelector: a two-selector identifier yields 17 × 17 = 289
            // rows, a one-selector identifier 17.
            for (int a = 0; a <= kMaxSelector; ++a) {
                for (int b = 0; b <= (last == 1 ? kMaxSelector : 0); ++b) {
                    writeRow(model, addr, ValueRef{id, a, last == 1 ? b : -1}, out);
                    ++rows;
                }
            }
        }
    }
    return rows;
}

ProgramLoad loadProgramCsv(Model& model, std::istream& in) {
    ProgramLoad result;
    std::vector<Row> rows;
    // Keyed by station and value reference; the mapped line number goes into the message for a
    // repeat.
    std::map<std::pair<int, ValueRef>, unsigned> seen; // and the line of each
    // "csv" is only the name the reader puts in its own errors.
    CsvReader csv("csv", in);
    try {
        // Columns are matched by their header names; io::ignore_no_column lets a column listed
        // here be absent from the file.
        csv.read_header(io::ignore_no_column, "station", "identifier", "selectors", "value", "time",
                        "result", "cause");
        std::string station, id, selectors, value, time, res, cause;
        while (csv.read_row(station, id, selectors, value, time, res, cause)) {
            std::optional<Row> row;
            std::string why = parseRow(model, station, id, selectors, value, time, res, row);
            if (!why.empty()) {
                // Stops at the first bad row; the rows collected so far are dropped unstored.
                result.error = "line " + std::to_string(csv.get_file_line()) + ": " + why;
                return result;
            }
            if (!row) {
                continue;
            }
            // A second row for the same station and value is refused, naming the line of the
            // first.
            auto [it, fresh] = seen.emplace(std::pair{row->addr, row->ref}, csv.get_file_line());
            if (!fresh) {
                result.error = "line " + std::to_string(csv.get_file_line()) + ": " + station +
                               " " + refText(row->ref) + " again (first on line " +
                               std::to_string(it->second) + ")";
                return result;
            }
            rows.push_back(*row);
        }
    } catch (const io::error::header_missing&) {
        result.error = "line 1: no header (want " + std::string(kProgramCsvHeader) + ")";
        return result;
    } catch (const io::error::with_column_name&) {
        result.error =
            "line " + std::to_string(csv.get_file_line()) + ": header must be " + kProgramCsvHeader;
        return result;
    } catch (const io::error::too_few_columns&) {
        result.error = "line " + std::to_string(csv.get_file_line()) + ": too few columns";
        return result;
    } catch (const io::error::too_many_columns&) {
        result.error = "line " + std::to_string(csv.get_file_line()) + ": too many columns";
        return result;
    } catch (const io::error::escaped_string_not_closed&) {
        result.error = "line " + std::to_string(csv.get_file_line()) + ": unclosed quote";
        return result;
    } catch (const io::error::base& e) {
        result.error = "line " + std::to_string(csv.get_file_line()) + ": " + e.what();
        return result;
    }
    // Reached only when every row passed; force lets read-only values be stored too, in file
    // order.
    for (const Row& r : rows) {
        model.store(r.addr, r.ref, r.value, true);
    }
    result.ok = true;
    result.rows = rows.size();
    return result;
}

} // namespace rexsim
