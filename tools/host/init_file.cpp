/*
 * Reads the station lists users type, writes them back as text, and builds or checks the init file
 * handed to the driver. parseNumberList splits the text at commas and reads each item as a number
 * or a lo-hi range, then sorts and deduplicates the result; parseStationList adds the 0 to 15
 * bound and an InputError. stationListText turns a sorted list back into runs. makeInitFile writes
 * an init file, while checkInitFile scans a user's file, gathers every problem before throwing
 * once, and keeps only the accepted lines. Both return their stations sorted and unique.
 */
#include "init_file.h"

#include <algorithm>
#include <charconv>

#include "errors.h"
#include "line_settings.h"

namespace draxo::host {

namespace {

// Addresses run from 0 to kStations - 1: parseStationList passes 15 as the largest number, and
// checkInitFile rejects any station of 16 or more.
constexpr unsigned kStations = 16;
// The driver reads its init file in pieces of this many characters.
constexpr std::size_t kLongestLine = 255;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view skipBlanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isBlank(s[i])) {
        ++i;
    }
    return s.substr(i);
}

// Leading digits as a number; nullopt when there are none or they
// overflow.
std::optional<unsigned long> takeNumber(std::string_view& s) {
    // Counts the digits first so that from_chars sees only them. It consumes them from s on
    // success and leaves s untouched on failure; "12-3" gives 12 and leaves "-3", while a number
    // too big for unsigned long gives nullopt.
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        ++n;
    }
    if (n == 0) {
        return std::nullopt;
    }
    unsigned long v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
    if (ec != std::errc{} || p != s.data() + n) {
        return std::nullopt;
    }
    s.remove_prefix(n);
    return v;
}

// An exact, case-sensitive prefix match that consumes the word; on a mismatch s is left as it was.
bool takeWord(std::string_view& s, std::string_view word) {
    if (s.substr(0, word.size()) != word) {
        return false;
    }
    s.remove_prefix(word.size());
    return true;
}

// Folds ASCII letters only, by subtracting 32 from 'a' to 'z'.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Empty text or an empty item such as "1,,2" fails, because takeNumber finds no digits. Blanks are
// trimmed around each item but not allowed around the hyphen: in "1 - 3" the blank stops takeWord,
// and the leftover text fails the check below.
std::optional<std::vector<unsigned>> parseNumberList(std::string_view text, unsigned max) {
    std::vector<unsigned> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        std::string_view item = skipBlanks(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        while (!item.empty() && isBlank(item.back())) {
            item.remove_suffix(1);
        }
        const auto lo = takeNumber(item);
        auto hi = lo;
        if (lo && takeWord(item, "-")) {
            hi = takeNumber(item);
        }
        // Rejects a missing bound, trailing characters, a reversed range such as "5-3", and any
        // number above max; since hi is at least lo, bounding hi bounds both.
        if (!lo || !hi || !item.empty() || *lo > *hi || *hi > max) {
            return std::nullopt;
        }
        for (unsigned long a = *lo; a <= *hi; ++a) {
            out.push_back(static_cast<unsigned>(a));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // Overlapping items merge here: "3-5, 1,4" yields 3,4,5,1,4, which becomes 1,3,4,5.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<unsigned> parseStationList(std::string_view text) {
    auto out = parseNumberList(text, kStations - 1);
    if (!out) {
        throw InputError("--stations '" + std::string(text) +
                         "': give addresses 0 to 15 as a list or ranges, e.g. 1,2 or 0-15 or "
                         "1,3-5");
    }
    return *out;
}

// Expects ascending input and writes each run of consecutive numbers. {1,2,5,6,7} gives "1,2,5-7",
// and an empty list gives an empty string.
std::string stationListText(const std::vector<unsigned>& stations) {
    std::string out;
    for (std::size_t i = 0; i < stations.size();) {
        std::size_t j = i;
        while (j + 1 < stations.size() && stations[j + 1] == stations[j] + 1) {
            ++j;
        }
        // Appended piece by piece: "," + a number trips GCC 12's -Wrestrict.
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(stations[i]);
        if (j > i) {
            // A run of exactly two is written with a comma and a longer one as a range, so {4,5}
            // gives "4,5" and {4,5,6} gives "4-6".
            out += j == i + 1 ? ',' : '-';
            out += std::to_string(stations[j]);
        }
        i = j + 1;
    }
    return out;
}

// The text lists the stations in the caller's order, duplicates included, after an optional
// leading IFG line. Only f.stations is sorted and deduplicated.
InitFile makeInitFile(const std::vector<unsigned>& stations, std::optional<unsigned> ifg) {
    InitFile f;
    f.ifg = ifg;
    if (ifg) {
        f.text += "IFG = " + std::to_string(*ifg) + "\n";
    }
    for (unsigned s : stations) {
        f.text += std::to_string(s) + " = P200\n";
        f.stations.push_back(s);
    }
    std::sort(f.stations.begin(), f.stations.end());
    f.stations.erase(std::unique(f.stations.begin(), f.stations.end()), f.stations.end());
    return f;
}

// Splits at '\n' and numbers lines from 1. A last line without a newline is still read, and a
// trailing newline adds no empty line. Each bad line adds one problem and is skipped. Accepted
// lines are copied unchanged, apart from a dropped '\r', each ending in '\n'.
InitFile checkInitFile(std::string_view content, std::string_view name) {
    InitFile f;
    std::string problems;
    auto problem = [&](unsigned line, const std::string& what) {
        problems.append("\n  ")
            .append(name)
            .append(":")
            .append(std::to_string(line))
            .append(": ")
            .append(what);
    };
    unsigned number = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        std::string_view line = content.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? content.size() : end + 1;
        ++number;
        // Dropping the '\r' lets files with CRLF endings pass the checks and the length count.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::string_view rest = skipBlanks(line);
        if (rest.empty() || rest.front() == '#') {
            continue; // blank or a comment: not for the driver
        }
        // Comments and blank lines were already skipped, so only lines sent to the driver are held
        // to the length limit, leading blanks included.
        if (line.size() > kLongestLine) {
            problem(number, "longer than " + std::to_string(kLongestLine) + " characters");
            continue;
        }
        // The prefix is matched without regard to case so that a lower-case "ifg" gets its own
        // message instead of the generic one.
        if (rest.size() >= 3 && equalsNoCase(rest.substr(0, 3), "IFG")) {
            const bool upper = takeWord(rest, "IFG");
            if (!upper) {
                rest.remove_prefix(3);
            }
            rest = skipBlanks(rest);
            const bool equals = takeWord(rest, "=");
            rest = skipBlanks(rest);
            const auto ms = takeNumber(rest);
            // Checks run in order: form, then the kMaxIfgMs limit, then case. A later accepted IFG
            // line overwrites f.ifg.
            if (!equals || !ms) {
                problem(number, "an IFG line reads IFG = milliseconds, e.g. IFG = 20");
            } else if (*ms > kMaxIfgMs) {
                problem(number, "IFG " + std::to_string(*ms) + " ms: at most " +
                                    std::to_string(kMaxIfgMs) + " ms");
            } else if (!upper) {
                problem(number, "write IFG in upper case: the driver takes no other");
            } else {
                f.ifg = static_cast<unsigned>(*ms);
                f.text += std::string(line) + "\n";
            }
            continue;
        }
        const auto station = takeNumber(rest);
        rest = skipBlanks(rest);
        // Without a leading number, equals is false, so a missing number and a missing '=' both
        // give the same message.
        const bool equals = station && takeWord(rest, "=");
        rest = skipBlanks(rest);
        if (!equals) {
            problem(number, "not an init-file line: use IFG = 20, 1 = P200, or # for a comment");
            continue;
        }
        if (!takeWord(rest, "P200")) {
            if (rest.size() >= 4 && equalsNoCase(rest.substr(0, 4), "P200")) {
                problem(number, "write P200 in upper case: the driver takes no other");
            } else {
                problem(number, "unknown controller type '" + std::string(rest) +
                                    "': the driver knows P200 only");
            }
            continue;
        }
        // The range is checked after the type, so a line wrong in both is reported for its type.
        if (*station >= kStations) {
            problem(number, "station " + std::to_string(*station) + ": addresses run from 0 to 15");
            continue;
        }
        f.stations.push_back(static_cast<unsigned>(*station));
        f.text += std::string(line) + "\n";
    }
    if (!problems.empty()) {
        throw InputError("init file " + std::string(name) +
                         " has lines the driver cannot use:" + problems);
    }
    // Two lines for the same station both stay in the text, but the station is listed once.
    std::sort(f.stations.begin(), f.stations.end());
    f.stations.erase(std::unique(f.stations.begin(), f.stations.end()), f.stations.end());
    return f;
}

} // namespace draxo::host
