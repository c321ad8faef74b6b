/*
 * Parses and writes the CSV program file. readProgramFile reads line by line: comments and blank
 * lines aside, the first line must be the header. Each later row goes through splitFields, then
 * parseRow (which builds its ProgramItem with programItem), then a duplicate check. Every problem
 * is collected before refuseLines throws them together. formatRow writes rows in the same field
 * order, and requestText serves both as file text and as the duplicate key.
 */
#include "program_file.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "errors.h"
#include "values.h"

namespace draxo::host {

namespace {

constexpr std::size_t kFields = 7;
constexpr std::size_t kProblemsShown = 20;

std::string two(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

// The fields of one line; quoted fields may hold commas and "" for a
// quote. Rows are taken line by line, so that every bad row can be named
// with its line, not only the first. Nullopt for an unclosed quote.
std::optional<std::vector<std::string>> splitFields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::string field;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    // A doubled quote inside quotes is one literal quote: "a""b" gives a"b.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                field += line[i++];
            }
            if (!closed) {
                return std::nullopt;
            }
            // Only blanks may follow the closing quote up to the next comma: `"a,b" ,x` gives a,b
            // and x, but `"a"b,x` is refused.
            const auto comma = line.find(',', i);
            if (!trim(line.substr(i, comma == std::string_view::npos ? line.npos : comma - i))
                     .empty()) {
                return std::nullopt; // text after the closing quote
            }
            // npos means this was the last field. Otherwise the loop steps past the comma, so "a,"
            // gives two fields, the second empty, and an empty line gives one empty field.
            i = comma;
        } else {
            const auto comma = line.find(',', i);
            field = std::string(
                trim(line.substr(i, comma == std::string_view::npos ? line.npos : comma - i)));
            i = comma;
        }
        out.push_back(std::move(field));
        if (i == std::string_view::npos) {
            return out;
        }
        ++i;
    }
}

std::optional<double> number(std::string_view s) {
    double v = 0;
    // The whole text must parse, with no blanks or trailing characters, and the value must stay
    // finite as a float too. 1e300 parses as a double but turns infinite as a float, so it is
    // refused.
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v) ||
        !std::isfinite(static_cast<float>(v))) {
        return std::nullopt;
    }
    return v;
}

std::optional<unsigned> stationNumber(std::string_view s) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // At most two digits, no more than 15: "07" and "15" pass, "007" and "16" do not.
    if (s.empty() || s.size() > 2 || ec != std::errc{} || p != s.data() + s.size() || v > 15) {
        return std::nullopt;
    }
    return v;
}

// Why a row is bad, or "".
std::string parseRow(const std::vector<std::string>& f, ProgramRow& row) {
    if (f.size() != kFields) {
        return std::to_string(f.size()) + " fields; a row has 7: " + kProgramHeader;
    }
    const std::string &station = f[0], &identifier = f[1], &selectors = f[2], &value = f[3],
                      &time = f[4], &result = f[5];
    const auto s = stationNumber(station);
    if (!s) {
        return "station '" + station + "': want an address 0 to 15";
    }
    try {
        row.item = programItem(*s, identifier, selectors);
    } catch (const InputError& e) {
        return e.what();
    }
    row.cause = f[6];
    // A failed row's value and time columns are not checked; only its selectors and cause are
    // kept.
    if (result == "failed") {
        row.ok = false;
        return "";
    }
    if (result != "ok") {
        return "result '" + result + "': want ok or failed";
    }
    row.ok = true;
    const auto v = number(value);
    if (!v) {
        return "value '" + value + "': not a number";
    }
    row.value = static_cast<float>(*v);
    row.text = value;
    // An empty hms is taken as a value that is no time; it is an error only for time gates.
    const std::string hms = formatHms(row.value);
    if (row.item.gate.time) {
        if (hms.empty()) {
            return "value " + value + " of " + row.item.gate.identifier +
                   ": a time is the whole number hhmmss";
        }
        // The time column is optional for time gates, but when given it must equal the value's
        // hh:mm:ss form.
        if (!time.empty() && time != hms) {
            return "value " + value + " and time " + time + " differ (" + value + " is " + hms +
                   ")";
        }
    } else if (!time.empty()) {
        return "time '" + time + "' given for " + row.item.gate.identifier +
               ", whose values are no times";
    }
    return "";
}

} // namespace

std::size_t selectorIndex(unsigned selector) {
    // Selector bits are single bits, so the count of trailing zeros is the position: the lowest
    // bit gives 0, the next 1.
    return static_cast<std::size_t>(std::countr_zero(selector));
}

std::string selectorText(const ProgramItem& item) {
    std::string out;
    // Walks the bits lowest first, the order the driver expects: PN at 1 and SN at 2 give
    // "PN01SN02".
    for (unsigned bit = kSelectPn; bit <= kSelectAn; bit <<= 1) {
        if (item.gate.needs & bit) {
            out += selectorNames(bit) + two(item.selection[selectorIndex(bit)]);
        }
    }
    return out;
}

std::string requestText(const ProgramItem& item) {
    return selectorText(item) + item.gate.identifier;
}

ProgramItem programItem(unsigned station, std::string_view identifier, std::string_view selectors) {
    const std::string shown(identifier);
    if (identifier.size() != 2) {
        throw InputError("identifier '" + shown + "': want two characters, e.g. TM");
    }
    if (gateKindOf(two(station) + shown) == GateKind::Segment) {
        throw InputError("identifier '" + shown +
                         "': a segment code selects, it is no value of a controller");
    }
    ProgramItem item;
    try {
        item.gate = parseGateAddress(two(station) + shown);
    } catch (const InputError&) {
        // Any parse failure is reported as an unknown identifier, whatever its own cause.
        throw InputError("identifier '" + shown + "': not an identifier of a REX-P200");
    }
    std::string want;
    for (unsigned bit = kSelectPn; bit <= kSelectAn; bit <<= 1) {
        if (item.gate.needs & bit) {
            want += selectorNames(bit) + "nn";
        }
    }
    std::string_view rest = selectors;
    bool good = true;
    for (unsigned bit = kSelectPn; bit <= kSelectAn; bit <<= 1) {
        if ((item.gate.needs & bit) == 0) {
            continue;
        }
        const std::string name = selectorNames(bit);
        unsigned v = 0;
        // Each needed selector must come next, as its two-letter name and two digits no larger
        // than kSelectorMax. v is assigned only after the digit checks pass. "SN02PN01" is refused
        // because the order is fixed.
        if (rest.size() < 4 || rest.substr(0, 2) != name || rest[2] < '0' || rest[2] > '9' ||
            rest[3] < '0' || rest[3] > '9' ||
            (v = static_cast<unsigned>((rest[2] - '0') * 10 + (rest[3] - '0'))) > kSelectorMax) {
            good = false;
            break;
        }
        item.selection[selectorIndex(bit)] = v;
        rest.remove_prefix(4);
    }
    // Leftover text is refused too, so a selector the gate does not need, or one given twice,
    // fails.
    if (!good || !rest.empty()) {
        throw InputError(
            "selectors '" + std::string(selectors) + "' for " + item.gate.identifier +
            (want.empty() ? ": it takes none" : ": want " + want + ", each nn from 00 to 16"));
    }
    return item;
}

std::string formatRow(const ProgramRow& row) {
    std::string out = std::to_string(row.item.gate.station) + "," + row.item.gate.identifier + "," +
                      selectorText(row.item) + ",";
    if (row.ok) {
        // The time column is filled only for time gates; failed rows leave value and time empty.
        out += formatNumber(row.value) + "," +
               (row.item.gate.time ? formatHms(row.value) : std::string()) + ",ok," +
               csvField(row.cause);
    } else {
        out += ",,failed," + csvField(row.cause);
    }
    return out;
}

void refuseLines(std::string_view what, const std::vector<std::string>& problems) {
    std::string text(what);
    // With 25 problems, 20 are listed and the text ends "... and 5 more".
    for (std::size_t i = 0; i < problems.size() && i < kProblemsShown; ++i) {
        text += "\n  " + problems[i];
    }
    if (problems.size() > kProblemsShown) {
        text += "\n  ... and " + std::to_string(problems.size() - kProblemsShown) + " more";
    }
    throw InputError(text);
}

ProgramFile readProgramFile(std::istream& in, std::string_view name) {
    ProgramFile file;
    std::vector<std::string> problems;
    auto bad = [&](std::size_t line, const std::string& why) {
        problems.push_back(std::string(name) + ":" + std::to_string(line) + ": " + why);
    };
    std::map<std::pair<unsigned, std::string>, std::size_t> seen; // and the line of each
    bool header = false;
    std::string text;
    std::size_t line = 0;
    while (std::getline(in, text)) {
        ++line;
        // A byte-order mark is removed only on the first line.
        if (line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            text.erase(0, 3);
        }
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Only a '#' in the very first column makes a comment; blanks then '#' are parsed as a
        // row. Comments before the header go to head, the rest to tail.
        if (!text.empty() && text[0] == '#') {
            const std::string_view c = trim(std::string_view(text).substr(1));
            (header ? file.tail : file.head).emplace_back(c);
            continue;
        }
        if (trim(text).empty()) {
            continue;
        }
        if (!header) {
            if (text != kProgramHeader) {
                bad(line, "the header must be " + std::string(kProgramHeader));
                // Without a correct header the rest is not read, so this is the only problem
                // reported.
                break; // without it no row means anything
            }
            header = true;
            continue;
        }
        // Comments between rows are no closing lines.
        file.tail.clear();
        const auto fields = splitFields(text);
        if (!fields) {
            bad(line, "a quote that is not closed, or text after a closing quote");
            continue;
        }
        ProgramRow row;
        row.line = line;
        if (const std::string why = parseRow(*fields, row); !why.empty()) {
            bad(line, why);
            continue;
        }
        // Keys on station and request text, so the same identifier under other selectors is a
        // separate value. The map keeps the first line for the message.
        const auto [it, fresh] =
            seen.emplace(std::pair{row.item.gate.station, requestText(row.item)}, line);
        if (!fresh) {
            bad(line, "station " + std::to_string(row.item.gate.station) + " " +
                          requestText(row.item) + " again (first on line " +
                          std::to_string(it->second) + ")");
            continue;
        }
        file.rows.push_back(std::move(row));
    }
    if (!header && problems.empty()) {
        bad(line + 1, "no header: a program file starts with " + std::string(kProgramHeader));
    }
    if (!problems.empty()) {
        refuseLines(std::string(name) + ": " + std::to_string(problems.size()) +
                        (problems.size() == 1 ? " bad line" : " bad lines"),
                    problems);
    }
    return file;
}

} // namespace draxo::host
