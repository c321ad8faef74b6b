/*
 * The commands of the draxo tool, each taking parsed options and returning the process exit code.
 * A read, write or poll first checks the format and line settings, then plans its entries, builds
 * the init file from every address it will touch, and opens a Line. It then sets the --selects,
 * reads or writes each entry through the line's instance, hands each Sample to a SampleWriter, and
 * ends the line before flushing. The helpers in the unnamed namespace are shared by these paths,
 * by scan and by the demo. info and ids only load the driver or walk the identifier table, and
 * open no port.
 */
#include "commands.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "detect.h"
#include "draxo/identifier_table.h"
#include "draxo_version.h"
#include "errors.h"
#include "estimate.h"
#include "init_file.h"
#include "line.h"
#include "line_settings.h"
#include "platform_util.h"
#include "poller.h"
#include "sim_process.h"
#include "writability.h"

namespace draxo::tool {

namespace fs = std::filesystem;
using host::InputError;

namespace {

// Only the low byte of the code counts: 0 gives "1", 2 gives "2" and any other value "1.5", so
// 0x0102 gives "2". cmdInfo passes the text through std::stod for jsonl, so 1.5 stays a number
// there.
std::string stopBitsText(std::uint16_t code) {
    return (code & 0xFF) == 0 ? "1" : (code & 0xFF) == 2 ? "2" : "1.5";
}

// These two overloads let prepare take read entries and write entries alike; a write's address is
// the address of its gate.
const host::GateAddress& addressOf(const GateEntry& e) {
    return e.address;
}

const host::GateAddress& addressOf(const WriteEntry& e) {
    return e.gate.address;
}

// The init file for a command's items and --selects, and the notes of
// its plan shown.
template <typename Item>
host::InitFile prepare(const CommonOptions& o, const std::vector<Item>& items,
                       const std::vector<WriteEntry>& selects,
                       const std::vector<std::string>& notes, Display& display) {
    // Items come first and --selects after, and both go to lineInit, so the init file covers every
    // station the command addresses. The notes are shown only once lineInit has returned.
    std::vector<host::GateAddress> addresses;
    for (const Item& i : items) {
        addresses.push_back(addressOf(i));
    }
    for (const WriteEntry& s : selects) {
        addresses.push_back(addressOf(s));
    }
    host::InitFile init = lineInit(o, addresses);
    for (const std::string& n : notes) {
        display.note(n);
    }
    return init;
}

// The settings are checked on a copy with the port name "check", so the real port plays no part.
// The result of coldStartParams is thrown away: only whether it throws matters. The IFG is checked
// only when one was given.
void checkFormatAndLine(const CommonOptions& o) {
    parseFormat(o.format);
    host::LineSettings line = o.line;
    line.port = "check";
    host::coldStartParams(line);
    if (o.ifg) {
        host::checkIfg(*o.ifg);
    }
}

// The gate built by the line goes to readSample together with the outcome, whereas writeSample
// below gets only the entry and the outcome.
Sample readOne(Line& line, const GateEntry& entry) {
    host::Gate g = line.gate(entry);
    const host::Outcome o = line.instance().read(g);
    return readSample(entry, g, o);
}

Sample writeOne(Line& line, const WriteEntry& entry) {
    host::Gate g = line.gate(entry.gate);
    const host::Outcome o = line.instance().write(g, entry.value);
    return writeSample(entry, o);
}

// Any status other than Ok counts as a failure. The commands turn any failure into exit code 1,
// but only after every entry has still been tried.
bool failed(const Sample& s) {
    return s.status != Sample::Status::Ok;
}

} // namespace

// Loads the driver and reports its identification in one of three formats, without opening a port.
// The data bits are masked to their low byte, as stop bits are in stopBitsText.
int cmdInfo(const CommonOptions& options) {
    const Format f = parseFormat(options.format);
    Display display(options.verbose, options.quiet);
    const auto driver = loadDriver(options);
    const host::DriverInfo& info = driver->info();
    const LineParams& l = info.raw.defaultLine;
    const std::string parity(host::parityName(l.parity));
    if (f == Format::Jsonl) {
        nlohmann::ordered_json j;
        j["driver"] = driver->path().string();
        j["build"] = info.build;
        j["vendor"] = info.vendor;
        j["product"] = info.product;
        j["banner"] = info.banner;
        j["instanceSize"] = info.raw.instanceSize;
        j["defaultLine"] = {{"baud", l.baud},
                            {"dataBits", l.dataBits & 0xFF},
                            {"parity", parity},
                            {"stopBits", std::stod(stopBitsText(l.stopBits))}};
        j["hostWords"] = {info.raw.word0, info.raw.word4, info.raw.word7};
        j["draxo"] = DRAXO_VERSION;
        // The replace error handler makes dump substitute bytes that are not valid UTF-8 in the
        // driver's strings instead of throwing.
        std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return 0;
    }
    if (f == Format::Csv) {
        std::cout << "driver,build,vendor,product,instanceSize,baud,dataBits,parity,stopBits,"
                     "draxo\n"
                  << '"' << driver->path().string() << "\",\"" << info.build << "\",\""
                  << info.vendor << "\",\"" << info.product << "\"," << info.raw.instanceSize << ","
                  << l.baud << "," << (l.dataBits & 0xFF) << "," << parity << ","
                  << stopBitsText(l.stopBits) << "," << DRAXO_VERSION << '\n';
        return 0;
    }
    // "stop bit" takes an "s" for every text but "1", so the output reads "2 stop bits" and "1.5
    // stop bits".
    std::cout << info.banner << "\n(the driver's own banner; loaded: " << info.build << ")\n\n"
              << "driver:         " << driver->path().string() << '\n'
              << "name:           " << info.vendor << '\n'
              << "                " << info.product << '\n'
              << "instance block: " << info.raw.instanceSize << " bytes\n"
              << "default line:   " << l.baud << " baud, " << (l.dataBits & 0xFF)
              << " data bits, parity " << parity << ", " << stopBitsText(l.stopBits) << " stop bit"
              << (stopBitsText(l.stopBits) == "1" ? "" : "s") << '\n'
              << "host words:     " << info.raw.word0 << ", " << info.raw.word4 << ", "
              << info.raw.word7 << '\n'
              << "draxo:          " << DRAXO_VERSION << '\n';
    return 0;
}

// Lists every identifier in the driver's table with the selectors it needs, whether it carries a
// time, and whether it may be written. jsonl prints one line per identifier as it goes; the table
// and csv first collect rows under a header row.
int cmdIds(const CommonOptions& options) {
    const Format f = parseFormat(options.format);
    std::vector<std::vector<std::string>> table{
        {"INDEX", "ID", "SELECTORS", "TIME", "WRITABLE", "NOTE"}};
    for (std::uint32_t i = 0; i < kIdentifierCount; ++i) {
        const std::string id = kIdentifiers[i].text;
        // Placeholder entries are skipped, so the printed index keeps the table position and can
        // have gaps.
        if (id == "@@") {
            continue; // a placeholder, no parameter
        }
        // The station "00" is prepended so that the bare identifier parses as a gate address, for
        // example "M1" becomes "00M1".
        const host::GateAddress a = host::parseGateAddress("00" + id);
        const bool writable = host::identifierWritable(i);
        const std::string selectors = a.needs == 0 ? "" : host::selectorNames(a.needs);
        const std::string note =
            writable ? "" : "read-only: " + std::string(host::readOnlyReason(id));
        if (f == Format::Jsonl) {
            nlohmann::ordered_json j;
            j["index"] = i;
            j["identifier"] = id;
            j["selectors"] = nlohmann::json::array();
            // Walks the selector bits one at a time from PN up to AN, giving one name per bit set
            // in the needs mask.
            for (unsigned bit = host::kSelectPn; bit <= host::kSelectAn; bit <<= 1) {
                if (a.needs & bit) {
                    j["selectors"].push_back(host::selectorNames(bit));
                }
            }
            j["time"] = a.time;
            j["writable"] = writable;
            if (!note.empty()) {
                j["note"] = note;
            }
            std::cout << j.dump() << '\n';
        } else {
            table.push_back({std::to_string(i), id, selectors.empty() ? "-" : selectors,
                             a.time ? "yes" : "no", writable ? "yes" : "no", note});
        }
    }
    if (f == Format::Csv) {
        std::cout << "index,identifier,selectors,time,writable,note\n";
        // Row 0 is the header used for the table, so csv starts at row 1 and prints its own
        // header. The "-" meaning no selectors is turned back into an empty field.
        for (std::size_t r = 1; r < table.size(); ++r) {
            const auto& c = table[r];
            std::cout << c[0] << ',' << c[1] << ",\"" << (c[2] == "-" ? "" : c[2]) << "\"," << c[3]
                      << ',' << c[4] << ',' << c[5] << '\n';
        }
    } else if (f == Format::Table) {
        printAligned(std::cout, table);
        std::cout << "Grouped identifiers go out under the selectors of their station: set them "
                     "with the segment\ngates 0125 (PN), 0130 (SN), 0135 (TN), 0141 (PO) and "
                     "0149 (AN) in the same command.\n";
    }
    return 0;
}

// Every gate is read even after a failure. The line is ended before the writer flushes its
// samples.
int cmdRead(const CommonOptions& options, const std::vector<std::string>& gateTexts) {
    checkFormatAndLine(options);
    const ReadPlan plan = planRead(options.selects, gateTexts, options.truncate);
    Display display(options.verbose, options.quiet);
    const host::InitFile init = prepare(options, plan.gates, plan.selects, plan.notes, display);
    SampleWriter writer(std::cout, parseFormat(options.format));
    Line line(options, init, display);
    line.applySelects(plan.selects);
    bool anyFailed = false;
    for (const GateEntry& entry : plan.gates) {
        const Sample s = readOne(line, entry);
        anyFailed = anyFailed || failed(s);
        writer.add(s);
    }
    line.end();
    writer.flush();
    return anyFailed ? 1 : 0;
}

int cmdWrite(const CommonOptions& options, const std::vector<std::string>& items) {
    checkFormatAndLine(options);
    const WritePlan plan = planWrite(options.selects, items, options.truncate);
    Display display(options.verbose, options.quiet);
    const host::InitFile init = prepare(options, plan.items, plan.selects, plan.notes, display);
    SampleWriter writer(std::cout, parseFormat(options.format));
    Line line(options, init, display);
    line.applySelects(plan.selects);
    bool anyFailed = false;
    for (const WriteEntry& entry : plan.items) {
        const Sample s = writeOne(line, entry);
        anyFailed = anyFailed || failed(s);
        writer.add(s);
    }
    line.end();
    writer.flush();
    return anyFailed ? 1 : 0;
}

// Unlike read, prepare gets no notes here, so the live-table warning about the trace is shown
// before the plan's notes. The round estimate is computed before any port opens, with an IFG of 0
// when the init file gives none.
int cmdPoll(const CommonOptions& options, const std::vector<std::string>& gateTexts,
            const PollSettings& settings) {
    checkFormatAndLine(options);
    const ReadPlan plan = planRead(options.selects, gateTexts, options.truncate);
    const Format format = parseFormat(options.format);
    Display display(options.verbose, options.quiet);
    const host::InitFile init = prepare(options, plan.gates, plan.selects, {}, display);
    SampleWriter writer(std::cout, format);
    PollOptions po;
    po.intervalMs = settings.intervalMs;
    po.count = settings.count;
    po.seconds = settings.seconds;
    po.skipAfter = settings.skipAfter;
    po.retryAfterS = settings.retryAfterS;
    // The live table needs the table format, a terminal on standard output and ANSI sequences that
    // could be switched on.
    po.live = format == Format::Table && stdoutIsTerminal() && enableAnsi();
    po.notes = pollRoundNotes(plan.gates, options.line, init.ifg.value_or(0), settings.intervalMs,
                              options.intervalTimeMs);
    // A trace that is present but empty is the case the note treats as a trace to the terminal.
    if (po.live && options.trace && options.trace->empty()) {
        display.note("the live table leaves no room for the trace on the terminal: give "
                     "--trace-file FILE, or send the table elsewhere");
    }
    for (const std::string& n : plan.notes) {
        display.note(n);
    }
    Line line(options, init, display);
    line.applySelects(plan.selects);
    installInterruptHandler();
    const int rc = runPoll(line, plan.gates, po, writer, std::cout);
    line.end();
    return rc;
}

// With --detect the work is handed to cmdDetect. Otherwise all sixteen addresses are declared and
// read at M1 one by one. With --write-init, an init file listing the stations that answered is
// written.
int cmdScan(const CommonOptions& options, const ScanOptions& scan) {
    if (scan.detect) {
        return cmdDetect(options, scan);
    }
    if (scan.all) {
        throw InputError("--all goes with --detect");
    }
    CommonOptions o = options;
    // A scan waits 50 ms for each reply unless a time-out was given, so sixteen silent addresses
    // cost about 0.8 s. The change is made on a copy, and the caller's options stay as they were.
    if (!o.timeoutGiven) {
        o.line.timeoutMs = 50;
    }
    checkFormatAndLine(o);
    if (!o.initFile.empty() || !o.stations.empty()) {
        throw InputError("scan declares all sixteen addresses itself; leave out --init/--stations");
    }
    // The init file to write is checked before anything is sent.
    std::optional<unsigned> keptIfg = o.ifg;
    if (!scan.writeInit.empty()) {
        std::error_code ec;
        if (fs::exists(scan.writeInit, ec)) {
            if (!scan.force) {
                throw InputError("--write-init " + scan.writeInit +
                                 ": the file exists; give --force to replace it (its IFG line "
                                 "is kept)");
            }
            std::ifstream f(scan.writeInit, std::ios::binary);
            std::ostringstream content;
            content << f.rdbuf();
            try {
                // A file that passes checkInitFile gives its IFG directly. One that fails is
                // searched line by line instead, and the first line matching " IFG = %u", such as
                // "IFG = 20", gives 20.
                const host::InitFile old = host::checkInitFile(content.str(), scan.writeInit);
                if (!keptIfg) {
                    keptIfg = old.ifg;
                }
            } catch (const InputError&) {
                // A file the driver could not use: only its IFG is worth keeping.
                std::istringstream lines(content.str());
                std::string l;
                while (std::getline(lines, l)) {
                    unsigned ms = 0;
                    if (!keptIfg && std::sscanf(l.c_str(), " IFG = %u", &ms) == 1) {
                        keptIfg = ms;
                    }
                }
            }
        }
    }
    std::vector<unsigned> all;
    for (unsigned a = 0; a < 16; ++a) {
        all.push_back(a);
    }
    const Format format = parseFormat(o.format);
    Display display(o.verbose, o.quiet);
    SampleWriter writer(std::cout, format);
    // The scan itself runs with o.ifg, not with keptIfg: the kept value only goes into the file
    // that is written.
    Line line(o, host::makeInitFile(all, o.ifg), display);
    installInterruptHandler();
    display.info("scanning addresses 0..15 on " + o.line.port + " (M1, reply time-out " +
                 std::to_string(o.line.timeoutMs) + " ms)");
    std::vector<unsigned> answering;
    for (unsigned a = 0; a < 16 && !interrupted(); ++a) {
        // Eight bytes hold the longest text, "15M1", with room to spare for its NUL.
        char text[8];
        std::snprintf(text, sizeof text, "%02uM1", a);
        Sample s = readOne(line, GateEntry{{}, host::parseGateAddress(text), {}});
        if (s.status == Sample::Status::Ok) {
            answering.push_back(a);
        } else if (s.result == 1) {
            s.cause = "something answered, but not well: " + s.cause;
        }
        // The table shows who answered (and what answered badly); csv and
        // jsonl keep a row for every address.
        if (format != Format::Table || s.status == Sample::Status::Ok || s.result == 1) {
            writer.add(s);
        }
    }
    line.end();
    writer.flush();
    display.info("answering: " + (answering.empty() ? "none" : host::stationListText(answering)));
    if (answering.empty()) {
        std::cerr << "draxo: no station answered at " << lineText(o.line)
                  << ": the line settings may differ from the controllers'. draxo scan --port "
                  << o.line.port << " --detect tries them all\n";
    }
    if (!scan.writeInit.empty()) {
        if (answering.empty()) {
            display.info("no station answered: " + scan.writeInit + " is not written");
        } else {
            // The file is first written beside the target under a temporary name and then renamed
            // over it. A failed write therefore throws before the target is touched.
            const fs::path target(scan.writeInit);
            fs::path tmp = target;
            tmp += ".draxo-tmp";
            {
                std::ofstream f(tmp, std::ios::binary);
                f << host::makeInitFile(answering, keptIfg).text;
                if (!f) {
                    throw InputError("cannot write " + tmp.string());
                }
            }
            fs::rename(tmp, target);
            display.info("wrote " + target.string());
        }
    }
    // Exit code 1 when no station answered, even though every read was written out.
    return answering.empty() ? 1 : 0;
}

// The script runs the rexsim simulator with stations 1 and 2 on a pseudo-terminal. It drives it
// through the real driver: writes, reads with segment gates, then a timed poll. Steps 3 and 4
// decide the exit code.
int cmdDemo(const CommonOptions& options, double seconds, const std::string& rexsimOption) {
    const Format format = parseFormat(options.format);
    const fs::path rexsim =
        rexsimOption.empty() ? host::programDir() / "rexsim" : fs::path(rexsimOption);
    if (!fs::exists(rexsim)) {
        throw InputError("the demo needs the simulator rexsim beside draxo (" + rexsim.string() +
                         "); build it, or give --rexsim PATH");
    }
    // The story goes to standard output with a table, and to standard
    // error when standard output carries csv or jsonl.
    std::ostream& story = format == Format::Table ? std::cout : std::cerr;
    // With the table format the story is always told. With csv or jsonl it goes to standard error
    // and --quiet silences it.
    auto say = [&](const std::string& text) {
        if (format == Format::Table || !options.quiet) {
            story << text;
        }
    };
    say("draxo demo: a simulated serial line with two REX-P200 controllers\n"
        "(stations 1 and 2), driven through the real driver the way a SCADA\n"
        "host drives it.\n\n");
    say("1. Starting the simulator: " + rexsim.string() + " --stations 1,2\n");
    // The simulated controllers are set to the line the driver will use:
    // like real ones, they do not understand a host at other settings.
    host::SimProcess sim(rexsim,
                         {"--stations", "1,2", "--baud", std::to_string(options.line.baud),
                          "--stop-bits", std::to_string(options.line.stopBits), "--exit-after",
                          std::to_string(static_cast<long>(seconds) + 120)},
                         options.verbose > 0);
    const std::string path = sim.firstLine();
    // The copy drops any --init and --selects the user gave and declares stations 1 and 2 on the
    // simulator's path, so the script's own gates are the only ones in play.
    CommonOptions o = options;
    o.line.port = path;
    o.stations = "1,2";
    o.initFile.clear();
    o.selects.clear();
    const std::string port = driverPort(path).driverName;
    say("   It serves the pseudo-terminal " + path + "; the driver opens it as '" + port +
        "'.\n\n");
    say("2. Starting the driver: init file '1 = P200', '2 = P200'; line " +
        std::to_string(o.line.baud) + " baud, reply time-out " + std::to_string(o.line.timeoutMs) +
        " ms\n");
    Display display(o.verbose, o.quiet);
    Line line(o, host::makeInitFile({1, 2}, o.ifg), display);
    say("   " + line.driver().info().vendor + ", " + line.driver().info().product +
        "; port open (" + line.driver().info().build + ").\n\n");

    bool anyFailed = false;
    // Each call makes its own SampleWriter and flushes it, so every step's output appears before
    // the next step's text.
    auto writes = [&](const std::vector<std::string>& items) {
        SampleWriter w(std::cout, format);
        for (const WriteEntry& e : planWrite({}, items, false).items) {
            const Sample s = writeOne(line, e);
            anyFailed = anyFailed || failed(s);
            w.add(s);
        }
        w.flush();
    };
    auto reads = [&](const std::vector<std::string>& selects,
                     const std::vector<std::string>& gates) {
        SampleWriter w(std::cout, format);
        for (const GateEntry& e : planRead(selects, gates, false).gates) {
            const Sample s = readOne(line, e);
            anyFailed = anyFailed || failed(s);
            w.add(s);
        }
        w.flush();
    };

    say("3. Writing set values (S1) to both controllers, and reading them back:\n");
    writes({"01S1=150", "02S1=80"});
    reads({}, {"01S1", "02S1"});
    say("\n4. Segment gates choose which program and step the grouped identifiers\n"
        "   address. They live in the driver, not in the controller: 0125 is station 1's\n"
        "   program number (PN), 0130 its step number (SN). Written in the same command\n"
        "   before 01LE and 01TM, they make the driver request PN01SN02LE and PN01SN02TM.\n"
        "   TM is a time: the driver holds it as the number hhmmss, shown also as hh:mm:ss.\n");
    writes({"0125=1", "0130=2", "01LE=200", "01TM=00:30:00"});
    // The segment gates are given again as selects, so the read of 01LE and 01TM goes out under
    // program 1, step 2.
    reads({"0125=1", "0130=2"}, {"0125", "0130", "01LE", "01TM"});

    say("\n5. Polling a few gates live for " + std::to_string(static_cast<long>(seconds)) +
        " s (Ctrl-C stops early). M1 is the measured value,\n"
        "   S1 the set value; the counters show good and failed reads per gate.\n\n");
    std::vector<GateEntry> gates;
    for (const char* t : {"oven1=01M1", "set1=01S1", "oven2=02M1", "set2=02S1"}) {
        gates.push_back(parseGateEntry(t));
    }
    PollOptions po;
    po.intervalMs = 500;
    po.seconds = seconds;
    po.title = "draxo demo";
    po.live = format == Format::Table && stdoutIsTerminal() && enableAnsi();
    installInterruptHandler();
    SampleWriter pw(std::cout, format);
    if (!po.live && format == Format::Table) {
        say("   (not a terminal: one line per sample)\n");
    }
    // The poll's return code is ignored. Only steps 3 and 4 can make the demo end with 1.
    runPoll(line, gates, po, pw, std::cout);

    // The line is ended before the simulator is stopped, so the driver closes the pseudo-terminal
    // while its other end is still served.
    line.end();
    say("\n6. Stopping the simulator.\n");
    sim.stop();
    say(anyFailed ? "Done, but some steps failed (see above).\n"
                  : "Done. Against a real line: draxo read --port ttyUSB0 --stations 1 01M1\n");
    return anyFailed ? 1 : 0;
}

} // namespace draxo::tool
