/*
 * Turns typed backup options into a checked plan, expands a plan into the ordered list of reads,
 * and writes and parses the two comment lines a backup file carries: the header and the plan.
 * makePlan does every check. parsePlanComment feeds the fields it reads back into makePlan, so a
 * plan read from a file passes the same checks as one typed on the command line. fileCompleteness
 * uses both parsers on a file's head lines. It then compares the file's rows against planItems of
 * the recorded plan and its closing line, and gives a verdict with a reason.
 */
#include "programs.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>

#include "draxo/identifier_table.h"
#include "draxo_version.h"
#include "errors.h"
#include "init_file.h"
#include "line_time.h"
#include "text_time.h"
#include "values.h"

namespace draxo::tool {

using host::InputError;

namespace {

// Option names indexed by selector, in the same order as kSelectorNames. They are used only to
// name the offending option in error messages.
constexpr const char* kSelectorOptions[host::kSelectorCount] = {"--pn", "--sn", "--tn", "--po",
                                                                "--an"};
constexpr const char* kSelectorNames[host::kSelectorCount] = {"PN", "SN", "TN", "PO", "AN"};

// Upper-cases ASCII letters only; every other byte stays as it is.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// Splits on commas, spaces and tabs; runs of separators give no empty words, and each word is
// upper-cased, so "tm le" and "TM,,LE" both give {"TM", "LE"}.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!w.empty()) {
                out.push_back(upper(w));
            }
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) {
        out.push_back(upper(w));
    }
    return out;
}

// The identifier's address at station 0, or nullopt when it is none.
std::optional<host::GateAddress> identifier(const std::string& id) {
    // Only two-character words can be identifiers, and one whose station-0 address is of kind
    // Segment is turned away before parsing.
    if (id.size() != 2 || host::gateKindOf("00" + id) == host::GateKind::Segment) {
        return std::nullopt;
    }
    // A parse failure becomes nullopt so that the caller can name the option and the word in its
    // own message.
    try {
        return host::parseGateAddress("00" + id);
    } catch (const InputError&) {
        return std::nullopt;
    }
}

// The identifiers of `text` that take selectors (grouped) or none
// (plain), in the order of the driver's table.
std::vector<std::string> identifierList(const std::string& text, bool grouped, const char* option) {
    // Every typed word is checked before anything is built, so the first bad word throws and no
    // partial list comes back.
    std::vector<std::string> given = words(text);
    for (const std::string& id : given) {
        const auto a = identifier(id);
        if (!a) {
            throw InputError(std::string(option) + " " + id +
                             ": not an identifier of a REX-P200 (the README lists them)");
        }
        if (grouped && a->needs == 0) {
            throw InputError(std::string(option) + " " + id +
                             ": a plain identifier, read without selectors; add it with --plain");
        }
        if (!grouped && a->needs != 0) {
            throw InputError(std::string(option) + " " + id + ": read under " +
                             host::selectorNames(a->needs) +
                             ", so a backup reads it by default; narrow with --ids");
        }
    }
    // The output follows the driver's table, not the typed order, and each table entry is visited
    // once, so duplicates collapse and "tm le" yields LE before TM.
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < kIdentifierCount; ++i) {
        const std::string id = kIdentifiers[i].text;
        const auto a = identifier(id);
        if (!a || (a->needs != 0) != grouped) {
            continue;
        }
        // An empty list selects every grouped identifier, but no plain one.
        if ((grouped && given.empty()) ||
            std::find(given.begin(), given.end(), id) != given.end()) {
            out.push_back(id);
        }
    }
    return out;
}

// An empty list is written as "none", which makePlan reads back for grouped lists and
// parsePlanComment turns into "" for plain ones.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out.empty() ? "none" : out;
}

} // namespace

std::string utcNow() {
    return host::utcSeconds(std::chrono::system_clock::now());
}

namespace {

// substr clamps to the text's length, so text shorter than head simply compares unequal.
bool startsWith(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// Splits on "; " exactly and always returns at least one part, so "a; b" gives {"a", "b"} and ""
// gives {""}.
std::vector<std::string_view> parts(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const auto semi = text.find("; ");
        out.push_back(text.substr(0, semi));
        if (semi == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(semi + 2);
    }
}

} // namespace

BackupPlan makePlan(const std::vector<unsigned>& stations,
                    const std::array<std::string, host::kSelectorCount>& ranges,
                    const std::string& grouped, const std::string& plain) {
    BackupPlan p;
    p.stations = stations;
    for (std::size_t i = 0; i < host::kSelectorCount; ++i) {
        if (ranges[i].empty()) {
            // An empty range means every value from kDefaultFirst up to kSelectorMax.
            for (unsigned v = kDefaultFirst; v <= host::kSelectorMax; ++v) {
                p.ranges[i].push_back(v);
            }
            continue;
        }
        const auto list = host::parseNumberList(ranges[i], host::kSelectorMax);
        if (!list) {
            throw InputError(std::string(kSelectorOptions[i]) + " '" + ranges[i] +
                             "': give values of " + kSelectorNames[i] +
                             " from 0 to 16 as a list or ranges, e.g. 1-16 or 1,3-5");
        }
        p.ranges[i] = *list;
    }
    // "none" in any case leaves grouped empty; an empty string selects them all.
    p.grouped = upper(grouped) == "NONE" ? std::vector<std::string>{}
                                         : identifierList(grouped, true, "--ids");
    p.plain = identifierList(plain, false, "--plain");
    // If both lists are empty there is nothing to read, so the plan is refused rather than
    // producing an empty backup.
    if (p.grouped.empty() && p.plain.empty()) {
        throw InputError("--ids none and no --plain: nothing to back up");
    }
    return p;
}

std::vector<host::ProgramItem> planItems(const BackupPlan& plan) {
    std::vector<host::ProgramItem> out;
    // Membership is tested against this merged list while the table is walked, so plain and
    // grouped identifiers interleave by table position: for example S1, then LE and TM, then PB.
    std::vector<std::string> ids = plan.grouped;
    ids.insert(ids.end(), plan.plain.begin(), plan.plain.end());
    for (unsigned station : plan.stations) {
        for (std::uint32_t i = 0; i < kIdentifierCount; ++i) {
            const std::string id = kIdentifiers[i].text;
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                continue;
            }
            // The station is written as two digits before the identifier, so station 3 with LE
            // gives "03LE".
            char text[8];
            std::snprintf(text, sizeof text, "%02u%s", station, id.c_str());
            host::ProgramItem item;
            item.gate = host::parseGateAddress(text);
            // Every value of each selector the identifier needs, the first
            // selector outermost.
            std::function<void(unsigned)> each = [&](unsigned bit) {
                while (bit <= host::kSelectAn && (item.gate.needs & bit) == 0) {
                    bit <<= 1;
                }
                if (bit > host::kSelectAn) {
                    out.push_back(item);
                    return;
                }
                const std::size_t s = host::selectorIndex(bit);
                for (unsigned v : plan.ranges[s]) {
                    item.selection[s] = v;
                    each(bit << 1);
                }
            };
            each(host::kSelectPn);
        }
    }
    return out;
}

// This produces, for example, "plan: PN 1-16; SN 1-16; TN 1-16; PO 1-16; AN 1-16; identifiers LE
// TM; plain none", which parsePlanComment reads back.
std::string planComment(const BackupPlan& plan) {
    std::string out = "plan:";
    for (std::size_t i = 0; i < host::kSelectorCount; ++i) {
        out += std::string(i == 0 ? " " : "; ") + kSelectorNames[i] + " " +
               host::stationListText(plan.ranges[i]);
    }
    return out + "; identifiers " + joined(plan.grouped) + "; plain " + joined(plan.plain);
}

BackupPlan parsePlanComment(std::string_view text) {
    auto refuse = [&] {
        return InputError("the plan line '# " + std::string(text) +
                          "' of the backup cannot be read");
    };
    if (!startsWith(text, "plan: ")) {
        throw refuse();
    }
    // This drops the "plan: " prefix that was checked just above.
    text.remove_prefix(6);
    std::array<std::string, host::kSelectorCount> ranges;
    std::string grouped, plain;
    std::size_t seen = 0;
    for (std::string_view p : parts(text)) {
        // Key and value are split at the first blank only, so an identifier list such as "LE TM"
        // stays whole as the value.
        const auto blank = p.find(' ');
        if (blank == std::string_view::npos) {
            throw refuse();
        }
        const std::string key(p.substr(0, blank)), value(p.substr(blank + 1));
        bool known = false;
        for (std::size_t i = 0; i < host::kSelectorCount; ++i) {
            if (key == kSelectorNames[i]) {
                ranges[i] = value;
                known = true;
            }
        }
        if (key == "identifiers") {
            grouped = value;
            known = true;
        } else if (key == "plain") {
            plain = value == "none" ? "" : value;
            known = true;
        }
        if (!known) {
            throw refuse();
        }
        ++seen;
    }
    // All five selectors plus "identifiers" and "plain" must be present: seven parts.
    if (seen != host::kSelectorCount + 2) {
        throw refuse();
    }
    // The plan comes back with no stations; fileCompleteness takes them from the header. Errors
    // from makePlan, such as AN 1-99, are rethrown with the plan line named.
    try {
        return makePlan({}, ranges, grouped, plain);
    } catch (const InputError& e) {
        throw InputError("the plan line of the backup: " + std::string(e.what()));
    }
}

// An empty `started` is filled with the current UTC time.
std::string headerComment(const BackupHeader& h) {
    return std::string("draxo ") + DRAXO_VERSION + " backup; port " + h.port + "; line " +
           std::to_string(h.line.baud) + " " + host::frameText(h.line) + "; reply time-out " +
           std::to_string(h.line.timeoutMs) + " ms; ifg " + std::to_string(h.ifgMs) +
           " ms; stations " + host::stationListText(h.stations) + "; started " +
           (h.started.empty() ? utcNow() : h.started);
}

// The first part must start with "draxo " and end with " backup"; whatever stands between is not
// checked.
std::optional<BackupHeader> parseHeaderComment(std::string_view text) {
    const std::vector<std::string_view> ps = parts(text);
    if (ps.empty() || !startsWith(ps[0], "draxo ") || ps[0].size() < 7 ||
        ps[0].substr(ps[0].size() - 7) != " backup") {
        return std::nullopt;
    }
    BackupHeader h;
    unsigned found = 0;
    for (std::string_view p : ps) {
        const std::string s(p);
        unsigned a = 0, b = 0;
        char parity = 0;
        char rest[2];
        if (startsWith(s, "port ")) {
            h.port = s.substr(5);
            found |= 1;
        } else if (std::sscanf(s.c_str(), "line %u %1u%c%1u%1s", &a, &h.line.dataBits, &parity, &b,
                               rest) == 4) {
            h.line.baud = a;
            h.line.stopBits = b;
            switch (parity) {
            case 'N':
                h.line.parity = "none";
                break;
            case 'O':
                h.line.parity = "odd";
                break;
            case 'E':
                h.line.parity = "even";
                break;
            case 'M':
                h.line.parity = "mark";
                break;
            case 'S':
                h.line.parity = "space";
                break;
            // An unknown parity letter rejects the whole header.
            default:
                return std::nullopt;
            }
            found |= 2;
        } else if (std::sscanf(s.c_str(), "reply time-out %u ms%1s", &a, rest) == 1) {
            h.line.timeoutMs = a;
            found |= 4;
        } else if (std::sscanf(s.c_str(), "ifg %u ms%1s", &a, rest) == 1) {
            h.ifgMs = a;
        } else if (startsWith(s, "stations ")) {
            try {
                h.stations = host::parseStationList(s.substr(9));
            } catch (const InputError&) {
                return std::nullopt;
            }
            found |= 8;
        } else if (startsWith(s, "started ")) {
            h.started = s.substr(8);
        }
    }
    if (found != 15) {
        return std::nullopt;
    }
    return h;
}

FileCompleteness fileCompleteness(const host::ProgramFile& file,
                                  const std::vector<unsigned>& stations) {
    FileCompleteness c;
    // The first head line that parses as a header wins; the first readable plan line wins too, and
    // unreadable ones are skipped.
    for (const std::string& line : file.head) {
        if (!c.header) {
            c.header = parseHeaderComment(line);
        }
        if (!c.plan && startsWith(line, "plan: ")) {
            try {
                c.plan = parsePlanComment(line);
            } catch (const InputError&) {
                // A plan that cannot be read says nothing of the rows.
            }
        }
    }
    // A plan is kept only together with a header, because its stations come from the header.
    if (c.plan) {
        if (c.header) {
            c.plan->stations = c.header->stations;
        } else {
            c.plan.reset();
        }
    }
    // This searches from the end, so the last closing line in the tail counts.
    for (auto it = file.tail.rbegin(); it != file.tail.rend(); ++it) {
        if (startsWith(*it, "complete:") || startsWith(*it, "partial:")) {
            c.closing = *it;
            break;
        }
    }
    const auto wanted = [&](unsigned station) {
        return stations.empty() ||
               std::find(stations.begin(), stations.end(), station) != stations.end();
    };
    // This returns early with header and plan already filled, so callers can still use them.
    if (c.closing.empty()) {
        c.why = "it has no closing line ('# complete: N values'), so it may have been cut short";
        return c;
    }
    std::size_t failed = 0, rows = 0;
    std::vector<std::pair<unsigned, std::string>> held;
    // Rows are kept as sorted (station, request) pairs so each planned item can be looked up with
    // binary_search.
    for (const host::ProgramRow& r : file.rows) {
        if (wanted(r.item.gate.station)) {
            ++rows;
            failed += r.ok ? 0 : 1;
            held.emplace_back(r.item.gate.station, host::requestText(r.item));
        }
    }
    std::sort(held.begin(), held.end());
    std::size_t planned = 0, missing = 0;
    // Without a plan nothing can be missing, so only failed rows count.
    if (c.plan) {
        for (const host::ProgramItem& item : planItems(*c.plan)) {
            if (wanted(item.gate.station)) {
                ++planned;
                missing += std::binary_search(held.begin(), held.end(),
                                              std::pair{item.gate.station, host::requestText(item)})
                               ? 0
                               : 1;
            }
        }
    }
    unsigned said = 0;
    char rest[2];
    // The count in the closing line covers all rows, so it is compared only when no station filter
    // narrows the rows.
    if (std::sscanf(c.closing.c_str(), "complete: %u values%1s", &said, rest) == 1 &&
        stations.empty() && said != file.rows.size()) {
        c.why = "its closing line says '" + c.closing + "' but it holds " +
                std::to_string(file.rows.size()) + " rows";
        return c;
    }
    // The total is the planned count when a plan exists, otherwise the rows held. For example, 2
    // missing and 1 failed out of 5056 gives "3 of 5056 values missing or failed".
    if (missing > 0 || failed > 0) {
        c.why = std::to_string(missing + failed) + " of " +
                std::to_string(c.plan ? planned : rows) + " values " +
                (missing > 0 && failed > 0 ? "missing or failed"
                 : missing > 0             ? "missing"
                                           : "failed in the backup") +
                " (its closing line: '" + c.closing + "')";
        return c;
    }
    // With no plan and no filter, a "partial:" closing line is the only sign that values are
    // missing.
    if (!c.plan && stations.empty() && startsWith(c.closing, "partial:")) {
        c.why = "its closing line says '" + c.closing + "'";
        return c;
    }
    c.complete = true;
    return c;
}

std::string valueShown(const host::ProgramItem& item, float value) {
    const host::ValueText t = host::valueText(item.gate, value);
    // When the identifier has no hours-minutes-seconds form, hms is empty and only the number is
    // shown.
    return t.hms.empty() ? t.number : t.number + " (" + t.hms + ")";
}

} // namespace draxo::tool
