/*
 * Turns the command line's gate, write and --select texts into checked read and write plans,
 * throwing InputError at the first mistake. Gate texts go through parseGateEntry, write texts
 * through parseWriteEntry and --select texts through parseSelects. planRead and planWrite then
 * check that every segment gate and selector is set and used, and fill each entry's request with
 * fullAddress from the selector values in effect. lineInit is a separate step that builds the
 * line's init file and checks that every gate's station is declared in it.
 */
#include "plan.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "line_settings.h"
#include "text_time.h"
#include "writability.h"

namespace draxo::tool {

using host::GateAddress;
using host::GateKind;
using host::InputError;

using host::trim;

namespace {

// True when the trimmed text parses as a gate address; only InputError means no, and any other
// exception passes through.
bool isGate(std::string_view text) {
    try {
        host::parseGateAddress(trim(text));
        return true;
    } catch (const InputError&) {
        return false;
    }
}

std::string two(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

// The request a grouped identifier goes out as, with the selectors set
// before it; `unset` collects those the command leaves at 0.
std::string requestText(const GateAddress& a, const std::vector<WriteEntry>& selects,
                        unsigned& unset) {
    std::string out;
    unset = 0;
    // Walks the selector bits from PN up to AN, one left shift at a time, so the selectors come
    // out in that fixed order whatever order the selects were given in.
    for (unsigned bit = host::kSelectPn; bit <= host::kSelectAn; bit <<= 1) {
        if ((a.needs & bit) == 0) {
            continue;
        }
        unsigned value = 0;
        bool set = false;
        // Every select of this station for this bit is looked at, and the last one wins; a
        // selector the command does not set is written as 00 and reported in unset.
        for (const WriteEntry& s : selects) {
            if (s.gate.address.station == a.station && s.gate.address.sets == bit) {
                value = static_cast<unsigned>(s.value.sent);
                set = true;
            }
        }
        unset |= set ? 0 : bit;
        out += host::selectorNames(bit) + two(value);
    }
    return out + a.identifier;
}

// The value of every selector (PN .. AN) at the gate's station, as the
// selects set them; `unset` collects those the gate needs and no select sets.
void selection(const GateAddress& a, const std::vector<WriteEntry>& selects, unsigned (&out)[5],
               unsigned& unset) {
    unset = 0;
    unsigned i = 0;
    // Unlike requestText, every slot of out is filled, one per selector bit in order, whether the
    // gate needs it or not; only needed bits count towards unset. A later matching select
    // overwrites an earlier one, which planWrite relies on when a segment item sets a selector
    // again.
    for (unsigned bit = host::kSelectPn; bit <= host::kSelectAn; bit <<= 1, ++i) {
        out[i] = 0;
        bool set = false;
        for (const WriteEntry& s : selects) {
            if (s.gate.address.station == a.station && s.gate.address.sets == bit) {
                out[i] = static_cast<unsigned>(s.value.sent);
                set = true;
            }
        }
        unset |= (a.needs & bit) != 0 && !set ? bit : 0;
    }
}

// The selection's unset result is dropped: a read goes out with missing selectors at 0, and
// noteUnselected tells the user about them.
std::string requestOf(const GateAddress& a, const std::vector<WriteEntry>& selects) {
    unsigned values[5];
    unsigned unset = 0;
    selection(a, selects, values, unset);
    return fullAddress(a, values);
}

// One command sets each selector of a station once: a second value would
// leave in doubt which one an item goes out under.
void refuseSetTwice(const std::vector<WriteEntry>& selects, const WriteEntry& next,
                    const char* how) {
    // Two entries are the same selector when their address texts match; the message quotes both
    // the earlier and the new value.
    for (const WriteEntry& s : selects) {
        if (s.gate.address.text == next.gate.address.text) {
            throw InputError(std::string(how) + next.gate.address.text + "=" + next.text +
                             ": the selector " + host::selectorNames(next.gate.address.sets) +
                             " of station " + two(next.gate.address.station) +
                             " is already set in this command (" + s.gate.address.text + "=" +
                             s.text +
                             "); a command sets each selector once, so give one "
                             "command per value. Nothing was sent");
        }
    }
}

// The first two characters of the segment gate's text become the prefix of every example item, and
// the example chain depends on which selector the gate sets; any selector other than TN, PO and AN
// gets the default example.
std::string selectorHint(const GateAddress& segment) {
    const std::string s = segment.text.substr(0, 2);
    std::string example;
    switch (segment.sets) {
    case host::kSelectTn:
        example = s + "25=2 " + s + "35=4 " + s + "TO=00:10:00";
        break;
    case host::kSelectPo:
        example = s + "41=2 " + s + "P1=45";
        break;
    case host::kSelectAn:
        example = s + "49=1 " + s + "A1=300";
        break;
    default:
        example = s + "25=2 " + s + "30=3 " + s + "TM=00:30:00";
        break;
    }
    return "put it before the items it selects for, e.g. draxo write ... " + example +
           ", or give it as --select " + segment.text + "=N";
}

// Each --select must contain '=' and name a segment gate; its value is encoded like any write
// value, with the same truncate flag. A second --select of the same segment gate is refused.
std::vector<WriteEntry> parseSelects(const std::vector<std::string>& texts, bool truncate) {
    std::vector<WriteEntry> out;
    for (const std::string& t : texts) {
        if (t.find('=') == std::string::npos) {
            throw InputError("--select " + t +
                             ": expected SEGMENT-GATE=VALUE, e.g. --select 0125=2");
        }
        WriteEntry w = parseWriteEntry(t, truncate);
        if (w.gate.address.kind != GateKind::Segment) {
            throw InputError("--select " + t + ": " + w.gate.address.text +
                             " is no segment gate (those end in 25, 30, 35, 41 or 49)");
        }
        refuseSetTwice(out, w, "--select ");
        out.push_back(std::move(w));
    }
    return out;
}

// A --select that no gate of the command reads under (or reads).
void checkSelectsUsed(const std::vector<WriteEntry>& selects,
                      const std::vector<GateAddress>& addresses) {
    // A select counts as used when some address of its station needs its selector bit, or when the
    // command reads that segment gate itself; one unused select fails the whole command.
    for (const WriteEntry& s : selects) {
        const GateAddress& sel = s.gate.address;
        const bool used =
            std::any_of(addresses.begin(), addresses.end(), [&](const GateAddress& a) {
                return a.station == sel.station &&
                       ((a.needs & sel.sets) != 0 || a.text == sel.text);
            });
        if (!used) {
            throw InputError("--select " + sel.text + "=" + s.text + " sets the selector " +
                             host::selectorNames(sel.sets) + " of station " + two(sel.station) +
                             ", but no gate of this command is addressed with it (the gates "
                             "that take " +
                             host::selectorNames(sel.sets) + " are listed in the README)");
        }
    }
}

void noteUnselected(const std::vector<GateAddress>& addresses,
                    const std::vector<WriteEntry>& selects, std::vector<std::string>& notes) {
    // Gives notes, not errors: the gate is still read, and the note shows the request it goes out
    // as, with its missing selectors at 00.
    for (const GateAddress& a : addresses) {
        unsigned unset = 0;
        const std::string request = requestText(a, selects, unset);
        if (unset != 0) {
            notes.push_back(a.text + " is addressed as " + request + ": " +
                            host::selectorNames(unset) +
                            " not set by this command (selectors start at 0 in every command)");
        }
    }
}

} // namespace

std::string fullAddress(const GateAddress& a, const unsigned (&values)[5]) {
    if (a.kind == GateKind::Segment) {
        return "";
    }
    std::string out = two(a.station) + ":";
    unsigned i = 0;
    // Station as two digits and ':', then each needed selector's name and two-digit value in
    // PN-to-AN order, then the identifier. values[i] belongs to the i-th bit, so callers must fill
    // the slots in that order, as selection does.
    for (unsigned bit = host::kSelectPn; bit <= host::kSelectAn; bit <<= 1, ++i) {
        if (a.needs & bit) {
            out += host::selectorNames(bit) + two(values[i]);
        }
    }
    return out + a.identifier;
}

GateEntry parseGateEntry(std::string_view text) {
    const std::string shown(text);
    // The first '=' separates an optional name from the address; text without '=' is a bare
    // address with an empty name.
    const auto eq = text.find('=');
    GateEntry g;
    std::string address;
    if (eq == std::string_view::npos) {
        address = trim(text);
    } else {
        g.name = trim(text.substr(0, eq));
        address = trim(text.substr(eq + 1));
        // Two shapes are taken for a write item and refused: "oven=01S1=150", whose address part
        // holds another '=', and "01S1=150", where only the left side parses as a gate. When both
        // sides parse as gates, the left one becomes the name.
        if (address.find('=') != std::string::npos || (!isGate(address) && isGate(g.name))) {
            throw InputError("'" + shown + "' is a write item: writes are draxo write ... " +
                             shown + " (a read takes gates such as 01S1 or oven=01S1)");
        }
        if (g.name.empty()) {
            throw InputError("gate '" + shown + "': empty name before '='");
        }
    }
    g.address = host::parseGateAddress(address);
    return g;
}

WriteEntry parseWriteEntry(std::string_view text, bool truncate) {
    // The last '=' splits off the value, so the left part may still be "name=gate":
    // "oven=01S1=150" gives the gate entry "oven=01S1" and the value text "150".
    const auto eq = text.rfind('=');
    if (eq == std::string_view::npos) {
        throw InputError("write '" + std::string(text) +
                         "': expected GATE=VALUE, e.g. 01S1=150 or 01TM=00:30:00");
    }
    WriteEntry w;
    w.gate = parseGateEntry(text.substr(0, eq));
    w.text = trim(text.substr(eq + 1));
    w.value = host::encodeWriteValue(w.gate.address, w.text, {truncate});
    return w;
}

ReadPlan planRead(const std::vector<std::string>& selects, const std::vector<std::string>& gates,
                  bool truncate) {
    ReadPlan p;
    p.selects = parseSelects(selects, truncate);
    std::vector<GateAddress> addresses;
    for (const std::string& t : gates) {
        p.gates.push_back(parseGateEntry(t));
        const GateAddress& a = p.gates.back().address;
        addresses.push_back(a);
        // A segment gate may be read only if a --select of the same text sets it, because it holds
        // only what this command sets.
        if (a.kind != GateKind::Segment) {
            continue;
        }
        const bool set = std::any_of(p.selects.begin(), p.selects.end(), [&](const WriteEntry& s) {
            return s.gate.address.text == a.text;
        });
        if (!set) {
            throw InputError(a.text +
                             " is a selector of the driver, not a value of the controller: it "
                             "starts at 0 in every draxo command and holds only what the command "
                             "sets. To address grouped identifiers, give --select " +
                             a.text + "=N with the gates they select for");
        }
    }
    checkSelectsUsed(p.selects, addresses);
    noteUnselected(addresses, p.selects, p.notes);
    // Requests are filled last, after every check has passed, from the --select values alone.
    for (GateEntry& g : p.gates) {
        g.request = requestOf(g.address, p.selects);
    }
    return p;
}

WritePlan planWrite(const std::vector<std::string>& selects, const std::vector<std::string>& items,
                    bool truncate) {
    WritePlan p;
    p.selects = parseSelects(selects, truncate);
    for (const std::string& t : items) {
        p.items.push_back(parseWriteEntry(t, truncate));
    }
    std::vector<GateAddress> addresses;
    // Each segment item needs a later item of the same station that needs its selector bit;
    // earlier items do not count, because a segment item only selects for what follows it.
    for (std::size_t i = 0; i < p.items.size(); ++i) {
        const GateAddress& a = p.items[i].gate.address;
        addresses.push_back(a);
        if (a.kind != GateKind::Segment) {
            continue;
        }
        const bool used = std::any_of(p.items.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      p.items.end(), [&](const WriteEntry& later) {
                                          const GateAddress& b = later.gate.address;
                                          return b.station == a.station && (b.needs & a.sets);
                                      });
        if (!used) {
            throw InputError(a.text + "=" + p.items[i].text + " sets the selector " +
                             host::selectorNames(a.sets) + " of station " + two(a.station) +
                             " in the driver, and no item after it is addressed with " +
                             host::selectorNames(a.sets) +
                             ": nothing would reach the controller. A segment gate selects "
                             "for the items that follow it in the same command: " +
                             selectorHint(a));
        }
    }
    checkSelectsUsed(p.selects, addresses);
    // Selectors in effect for each item: the --selects, then the segment
    // items before it. A write goes out under exactly the selectors the
    // command names, or not at all.
    // A segment item may set a selector again once an item has gone out
    // under its first value (0125=4 01RR=7 0125=5 01RR=8); set again before
    // that, or over a --select, the first value would be lost unseen.
    std::vector<WriteEntry> inEffect = p.selects;
    // usedSince[k] turns true once a non-segment item goes out under entry k; fromSelect[k] marks
    // --select entries, which no item may set again.
    std::vector<bool> usedSince(inEffect.size(), false);
    std::vector<bool> fromSelect(inEffect.size(), true);
    for (WriteEntry& w : p.items) {
        const GateAddress& a = w.gate.address;
        if (a.kind == GateKind::Segment) {
            for (std::size_t k = 0; k < inEffect.size(); ++k) {
                // An earlier entry for the same segment gate that came from --select, or that
                // nothing has used yet, makes refuseSetTwice throw, since the texts match. A used
                // entry stays in the list and is shadowed, because selection takes the last match.
                // E.g. "0125=4 0125=5" followed by items is refused at the second 0125, since
                // nothing went out under 4.
                if (inEffect[k].gate.address.text == a.text && (fromSelect[k] || !usedSince[k])) {
                    refuseSetTwice({inEffect[k]}, w, "");
                }
            }
            inEffect.push_back(w);
            usedSince.push_back(false);
            fromSelect.push_back(false);
            continue;
        }
        for (std::size_t k = 0; k < inEffect.size(); ++k) {
            const GateAddress& sel = inEffect[k].gate.address;
            usedSince[k] = usedSince[k] || (sel.station == a.station && (a.needs & sel.sets));
        }
        if (!host::identifierWritable(a.identifier)) {
            throw InputError(a.text + "=" + w.text + ": " + a.identifier + " is read-only (" +
                             std::string(host::readOnlyReason(a.identifier)) +
                             "): the controller takes no write for it. Nothing was sent "
                             "(draxo ids lists what can be written)");
        }
        // The values come from the whole inEffect list, --selects first and then segment items in
        // command order, so the latest value for each selector wins.
        unsigned values[5];
        unsigned unset = 0;
        selection(a, inEffect, values, unset);
        if (unset != 0) {
            std::string gates;
            // Builds one suggestion per missing selector (the station's two digits, the bit's
            // segment code and "=N"), separated by spaces; the --select alternative shows only the
            // first one.
            for (unsigned bit = host::kSelectPn; bit <= host::kSelectAn; bit <<= 1) {
                if (unset & bit) {
                    gates += std::string(gates.empty() ? "" : " ") + two(a.station) +
                             host::segmentCodeOf(bit) + "=N";
                }
            }
            throw InputError(a.text + "=" + w.text + ": " + a.identifier + " is addressed under " +
                             host::selectorNames(a.needs) + ", and this command does not set " +
                             host::selectorNames(unset) + " of station " + two(a.station) +
                             ": give " + gates + " before it (or --select " +
                             gates.substr(0, gates.find(' ')) + "). Nothing was sent");
        }
        w.gate.request = fullAddress(a, values);
    }
    return p;
}

// The result is sorted and has no duplicates, the form that binary_search needs.
std::vector<unsigned> stationsOf(const std::vector<GateAddress>& addresses) {
    std::vector<unsigned> out;
    for (const GateAddress& a : addresses) {
        out.push_back(a.station);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

host::InitFile lineInit(const CommonOptions& o, const std::vector<GateAddress>& addresses) {
    if (o.ifg) {
        host::checkIfg(*o.ifg);
    }
    host::InitFile init;
    std::string source;
    if (!o.initFile.empty()) {
        if (!o.stations.empty()) {
            throw InputError("give either --init or --stations, not both");
        }
        // Read in binary mode, so checkInitFile gets the bytes with no newline translation.
        std::ifstream f(o.initFile, std::ios::binary);
        if (!f) {
            throw InputError("cannot read the init file '" + o.initFile + "'");
        }
        std::ostringstream content;
        content << f.rdbuf();
        init = host::checkInitFile(content.str(), o.initFile);
        if (o.ifg) {
            // The last IFG line wins.
            init.text += "IFG = " + std::to_string(*o.ifg) + "\n";
            init.ifg = *o.ifg;
        }
        source = "the init file " + o.initFile;
    } else if (!o.stations.empty()) {
        init = host::makeInitFile(host::parseStationList(o.stations), o.ifg);
        source = "--stations " + o.stations;
    } else {
        // With neither --init nor --stations, the stations are those the gates name, and source
        // stays empty.
        init = host::makeInitFile(stationsOf(addresses), o.ifg);
    }
    for (const GateAddress& a : addresses) {
        // binary_search assumes init.stations is in ascending order; a gate whose station is
        // missing fails the command.
        if (!std::binary_search(init.stations.begin(), init.stations.end(), a.station)) {
            throw InputError("gate " + a.text + ": station " + two(a.station) +
                             " is not declared by " + source);
        }
    }
    return init;
}

} // namespace draxo::tool
