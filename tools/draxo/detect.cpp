/*
 * Sweeps line settings to find the ones at which controllers answer. detectOrder builds the list
 * from the baud and frame tables, keeping any setting the user fixed. cmdDetect opens one Line at
 * the first setting, cold-starts the same instance again at each later one, reads M1 at every
 * address, and confirms a setting with a second read from the first address that answered. Each
 * setting's result is printed as csv or jsonl as soon as it is known, and is also kept for the
 * table and the findings printed at the end. The sweep stops at the first confirmed setting unless
 * --all is given, and it also stops on interrupt.
 */
#include "detect.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "estimate.h"
#include "init_file.h"
#include "line.h"
#include "line_time.h"
#include "output.h"
#include "platform_util.h"
#include "port_diagnosis.h"
#include "progress.h"

namespace draxo::tool {

using host::InputError;

namespace {

// The rates the driver's 16-bit line record carries, outward from the
// factory setting.
constexpr unsigned kBauds[] = {9600, 19200, 4800, 38400, 2400, 57600, 1200};

// One data bits, parity and stop bits combination. Parity is the word, compared by content with
// LineSettings::parity, which main has already turned into the word.
struct Frame {
    unsigned dataBits;
    const char* parity;
    unsigned stopBits;
};
// 8N1 is the factory frame; 7E1 the classic one of character protocols
// like this; 8N2 and 8E1 next. Mark and space parity are left out: the
// controllers of this family offer none, odd and even.
constexpr Frame kFrames[] = {
    {8, "none", 1}, {7, "even", 1}, {8, "none", 2}, {8, "even", 1}, {7, "even", 2}, {7, "odd", 1},
    {8, "odd", 1},  {8, "even", 2}, {7, "odd", 2},  {8, "odd", 2},  {7, "none", 2}, {7, "none", 1},
};

// The reply time-out of a detection unless --timeout says otherwise, as
// for scan: a controller that answers at all answers within it.
constexpr unsigned kDetectTimeoutMs = 50;

// Zero-pads a station address to the two digits a gate address starts with: 3 gives "03", so the
// gate becomes "03M1".
std::string two(unsigned n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

// What came back from the addresses at one setting.
struct Tried {
    // The setting tried; it is also the source of the options text in the findings.
    host::LineSettings line;
    // Filled in address order, so answered[0] is the lowest address that answered and is the one
    // re-read to confirm.
    std::vector<unsigned> answered; // whole replies
    std::vector<unsigned> other;    // something, but no reply: junk, a broken frame
    bool confirmed = false;         // a second reply from the first that answered
    // Empty when there is nothing to say; jsonl then leaves the key out, and csv writes an empty
    // last field.
    std::string note;
};

// A table cell shows "-" rather than staying blank when no address is in the list.
std::string listOrNone(const std::vector<unsigned>& v) {
    return v.empty() ? "-" : host::stationListText(v);
}

// Only csv and jsonl write a row per setting here; the table format writes nothing and gets its
// whole table from printTable at the end. The caller owns `header`, so the csv header is written
// once across every call. The flush lets each row appear while the sweep is still running.
void printTried(std::ostream& os, const Tried& t, Format format, bool& header) {
    if (format == Format::Csv) {
        if (!header) {
            os << "baud,dataBits,parity,stopBits,answered,other,confirmed,note\n";
            header = true;
        }
        os << t.line.baud << ',' << t.line.dataBits << ',' << t.line.parity << ','
           << t.line.stopBits << ",\"" << host::stationListText(t.answered) << "\",\""
           << host::stationListText(t.other) << "\"," << (t.confirmed ? "yes" : "no") << ','
           << t.note << '\n';
    } else if (format == Format::Jsonl) {
        nlohmann::ordered_json j;
        j["baud"] = t.line.baud;
        j["dataBits"] = t.line.dataBits;
        j["parity"] = t.line.parity;
        j["stopBits"] = t.line.stopBits;
        j["answered"] = t.answered;
        j["other"] = t.other;
        j["confirmed"] = t.confirmed;
        if (!t.note.empty()) {
            j["note"] = t.note;
        }
        os << j.dump() << '\n';
    }
    os.flush();
}

void printTable(std::ostream& os, const std::vector<Tried>& tried) {
    // The first row is the header; printAligned lines the columns up under it.
    std::vector<std::vector<std::string>> rows{{"BAUD", "FRAME", "ANSWERED", "OTHER", "NOTE"}};
    for (const Tried& t : tried) {
        rows.push_back({std::to_string(t.line.baud), host::frameText(t.line),
                        listOrNone(t.answered), listOrNone(t.other), t.note});
    }
    printAligned(os, rows);
}

// The options that repeat a setting, for pasting into the next command, e.g. "--baud 19200
// --data-bits 7 --parity even --stop-bits 1".
std::string optionsText(const host::LineSettings& l) {
    return "--baud " + std::to_string(l.baud) + " --data-bits " + std::to_string(l.dataBits) +
           " --parity " + l.parity + " --stop-bits " + std::to_string(l.stopBits);
}

} // namespace

// Frames are the outer loop and bauds the inner one, so all seven rates of 8N1 come before any
// 7E1. With --baud 19200 fixed there are 12 settings, one per frame. With --frame 8N1 there are 7,
// one per rate. Each setting is copied from `base`, so the port and the time-out carry through.
std::vector<host::LineSettings> detectOrder(const host::LineSettings& base,
                                            const DetectFixed& fixed) {
    std::vector<host::LineSettings> out;
    for (const Frame& f : kFrames) {
        if ((fixed.dataBits && f.dataBits != base.dataBits) ||
            (fixed.parity && f.parity != base.parity) ||
            (fixed.stopBits && f.stopBits != base.stopBits)) {
            continue;
        }
        for (unsigned baud : kBauds) {
            if (fixed.baud && baud != base.baud) {
                continue;
            }
            host::LineSettings l = base;
            l.baud = baud;
            l.dataBits = f.dataBits;
            l.parity = f.parity;
            l.stopBits = f.stopBits;
            out.push_back(l);
        }
    }
    // For example, --baud 14400 fixed matches no kBauds entry, and a fixed mark parity matches no
    // frame; either way the loop leaves `out` empty.
    if (out.empty()) {
        // Settings given that no sweep holds (a baud rate of its own, mark
        // parity): those alone.
        out.push_back(base);
    }
    return out;
}

int cmdDetect(const CommonOptions& options, const ScanOptions& scan) {
    // Works on a copy, so the shorter default time-out stays out of the caller's options.
    CommonOptions o = options;
    if (!o.timeoutGiven) {
        o.line.timeoutMs = kDetectTimeoutMs;
    }
    const Format format = parseFormat(o.format);
    // The init file is built below from the addresses, so a given one is refused before the port
    // opens.
    if (!o.initFile.empty()) {
        throw InputError("scan --detect declares the addresses itself; give --stations to "
                         "narrow them, not --init");
    }
    if (!scan.writeInit.empty()) {
        throw InputError("--write-init goes with a plain scan: once --detect has found the "
                         "settings, run draxo scan with them and --write-init FILE");
    }
    // Without --stations, every address from 0 to 15 is tried.
    const std::vector<unsigned> addresses =
        o.stations.empty() ? host::parseStationList("0-15") : host::parseStationList(o.stations);
    const std::vector<host::LineSettings> order = detectOrder(o.line, scan.fixed);
    // Used only for the time estimate; makeInitFile takes the optional itself.
    const unsigned ifg = o.ifg.value_or(0);
    const host::GateAddress m1 = host::parseGateAddress("00M1");
    // Each setting adds its address count times the time of an unanswered M1 read at that
    // setting's own timing, so slow baud rates weigh most. This is the duration when nothing
    // answers at all.
    double worstMs = 0;
    for (const host::LineSettings& l : order) {
        worstMs += addresses.size() * host::silentReadMs(m1, host::lineTiming(l, ifg));
    }
    // One init file declaring every address to try, used for the first start and for each cold
    // start after it.
    const host::InitFile init = host::makeInitFile(addresses, o.ifg);

    Display display(o.verbose, o.quiet);
    display.info(
        "detecting the line settings on " + o.line.port + ": " + std::to_string(order.size()) +
        (order.size() == 1 ? " setting" : " settings") + " x " + std::to_string(addresses.size()) +
        (addresses.size() == 1 ? " address" : " addresses") + ", a read of M1 at each; at worst " +
        host::durationText(worstMs) + " (when nothing answers; reply time-out " +
        std::to_string(o.line.timeoutMs) + " ms)");
    // The Line opens directly at the first setting, which is why the loop cold-starts only for k >
    // 0.
    CommonOptions first = o;
    first.line = order.front();
    Line line(first, init, display);
    // The name as the driver took it (driverPort may have changed it); every later cold start
    // reuses it.
    const std::string& port = line.port();
    // The device behind the name, also through a link (ln -s /dev/pts/3 /tmp/rex0).
    std::error_code ec;
    // Resolves links without throwing; on failure `device` may be empty, and the two name checks
    // still apply.
    const std::string device =
        std::filesystem::weakly_canonical(host::devicePathOf(port, host::kThisPlatform), ec)
            .string();
    if (port.rfind("pts/", 0) == 0 || port.rfind("/dev/pts/", 0) == 0 ||
        device.rfind("/dev/pts/", 0) == 0) {
        display.note("a pseudo-terminal keeps only the baud rate and the stop bits: the data "
                     "bits and parity found here are the first of the order with them, which "
                     "a real line would tell apart");
    }
    installInterruptHandler();
    // Tracing to standard error (an empty trace name) would interleave with the progress bar, so
    // the bar shows only on a terminal, without -q, without -v and without such a trace.
    const bool terminal = stderrIsTerminal() && !o.quiet;
    const bool traceOnTerminal = o.trace && o.trace->empty();
    // A read nobody answers is what most settings give: no failure count.
    Progress progress(terminal && o.verbose == 0 && !traceOnTerminal, "reads",
                      order.size() * addresses.size(), worstMs, false);

    std::vector<Tried> tried;
    bool header = false, sure = false;
    std::size_t done = 0;
    // The interrupt is checked before each setting and before each address, so an interrupt stops
    // the sweep within one read.
    for (std::size_t k = 0; k < order.size() && !interrupted(); ++k) {
        Tried t;
        t.line = order[k];
        // The first setting was started by the Line constructor.
        if (k > 0) {
            host::LineSettings l = order[k];
            l.port = port;
            host::Outcome started = line.instance().coldStart(host::coldStartParams(l), init.text);
            if (!started.ok()) {
                // From a closed port, so that the verdict on a setting does
                // not hang on the one tried before it.
                line.instance().closeCom();
                started = line.instance().coldStart(host::coldStartParams(l), init.text);
            }
            if (!started.ok()) {
                t.note = "the port refused these settings: " + started.detail;
                // Counts the setting's reads as done, so the progress total stays reachable even
                // though the setting was skipped.
                done += addresses.size();
                tried.push_back(t);
                printTried(std::cout, t, format, header);
                continue;
            }
        }
        const std::string setting = std::to_string(t.line.baud) + " " + host::frameText(t.line);
        // A whole reply counts as answered. Any failure other than no answer or a failed send
        // means bytes came back without a valid reply, and the address goes in `other`.
        for (unsigned a : addresses) {
            if (interrupted()) {
                break;
            }
            host::Gate g = line.gate(GateEntry{{}, host::parseGateAddress(two(a) + "M1"), {}});
            const host::Outcome r = line.instance().read(g);
            if (r.ok()) {
                t.answered.push_back(a);
            } else if (r.cause != host::Cause::NoAnswer && r.cause != host::Cause::SendFailed) {
                t.other.push_back(a);
            }
            ++done;
            // The 0 is the failure count, which this progress bar does not keep.
            progress.update(done, 0, setting + ", address " + two(a));
        }
        // One whole reply at wrong settings would be chance; a second one
        // from the same controller is not.
        if (!t.answered.empty() && !interrupted()) {
            host::Gate g =
                line.gate(GateEntry{{}, host::parseGateAddress(two(t.answered[0]) + "M1"), {}});
            t.confirmed = line.instance().read(g).ok();
            t.note = t.confirmed ? "confirmed" : "not confirmed: a second read failed";
        } else if (!t.other.empty()) {
            t.note = "something answers, but not at these settings";
        }
        tried.push_back(t);
        printTried(std::cout, t, format, header);
        // Without --all, the first confirmed setting ends the sweep. With --all, every setting is
        // tried and `sure` only records that one was confirmed.
        if (t.confirmed) {
            sure = true;
            if (!scan.all) {
                break;
            }
        }
    }
    progress.finish(interrupted() ? "interrupted" : sure ? "stopped: sure" : "");
    // Closes the port and drains the trace before the findings are printed.
    line.end();
    // The findings: below the table on standard output, or beside csv and
    // jsonl rows on standard error.
    std::vector<std::string> findings;
    if (interrupted()) {
        findings.push_back("interrupted after " + std::to_string(tried.size()) + " of " +
                           std::to_string(order.size()) + " settings");
    }
    bool any = false;
    // Every setting with any whole reply gets a finding, confirmed or not, together with the
    // options that select it.
    for (const Tried& t : tried) {
        if (!t.answered.empty()) {
            any = true;
            findings.push_back("stations " + host::stationListText(t.answered) + " answer at " +
                               lineText(t.line) + (t.confirmed ? "" : " (not confirmed)") + ": " +
                               optionsText(t.line));
        }
    }
    if (!any) {
        findings.push_back("no station answered at any of the " + std::to_string(tried.size()) +
                           " settings tried; check the wiring, the addresses and the RS-485 "
                           "direction");
    } else if (!sure) {
        findings.push_back("not sure: no setting answered twice in a row");
    }
    // In table format, the findings follow the table on standard output. Otherwise they go to
    // standard error through display.info, so -q hides them.
    if (format == Format::Table) {
        printTable(std::cout, tried);
        for (const std::string& f : findings) {
            std::cout << f << '\n';
        }
        std::cout.flush();
    } else {
        for (const std::string& f : findings) {
            display.info(f);
        }
    }
    // Returns 1 only when nothing answered at any setting tried. An unconfirmed answer, or an
    // interrupted sweep that had answers, still returns 0.
    if (!any) {
        return 1;
    }
    return 0;
}

} // namespace draxo::tool
