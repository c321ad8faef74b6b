// draxo: a command-line host of the DRAXO driver, for commissioning a line
// of R.K.C. REX-P200 controllers.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "backup.h"
#include "commands.h"
#include "draxo_version.h"
#include "errors.h"
#include "line_settings.h"
#include "platform_util.h"
#include "restore.h"
#if defined(DRAXO_WITH_SERVE)
#include "serve.h"
#endif

using namespace draxo::tool;

namespace {

// The line options shared by the commands that use the port; with `port` false no --port is added.
void addLineOptions(CLI::App* app, CommonOptions& o, bool port) {
    if (port) {
        app->add_option("-p,--port", o.line.port,
                        "serial port: COM3, COM12, ttyUSB0, /dev/ttyUSB0, a /dev/serial/by-id "
                        "link, pts/4");
    }
    app->add_option("-b,--baud", o.line.baud, "bits per second (1..65535)")->capture_default_str();
    app->add_option("--data-bits", o.line.dataBits, "data bits (5..8)")->capture_default_str();
    app->add_option("--parity", o.line.parity, "none, odd, even, mark or space (or N O E M S)")
        ->capture_default_str();
    auto* stopBits = app->add_option("--stop-bits", o.line.stopBits, "1 or 2");
    stopBits->capture_default_str();
    // --frame excludes the three single options; their lookups work only because those options are
    // added above it.
    app->add_option("--frame", o.frame,
                    "data bits, parity and stop bits at once, as 8N1, 7E1 or 8N2 (parity N, O, E, "
                    "M or S)")
        ->excludes(stopBits)
        ->excludes(app->get_option("--data-bits"))
        ->excludes(app->get_option("--parity"));
    // Whether the time-out was given is found after parsing, from the option's count.
    app->add_option("-t,--timeout", o.line.timeoutMs,
                    "reply time-out in ms, per character (1..60000, rounded up to 10 ms)")
        ->capture_default_str();
    app->add_option("--ifg", o.ifg, "pause before every request, ms (0..60000)");
    app->add_option("--interval-time", o.intervalTimeMs,
                    "the controllers' interval time, ms (their wait before a reply; REX "
                    "controllers ship with 10): counted in the estimates")
        ->check(CLI::Range(0u, 60000u));
    // The flag stores an empty name, which Display::startTrace takes to mean standard error.
    // --trace-file stores the path. An unset o.trace means no trace, and the two options exclude
    // each other.
    auto* trace = app->add_flag_callback(
        "--trace", [&o] { o.trace = std::string(); },
        "every byte on the line with its time, in hex and decoded, on standard error (Linux)");
    app->add_option_function<std::string>(
           "--trace-file", [&o](const std::string& file) { o.trace = file; },
           "the same, appended to a file")
        ->excludes(trace);
}

void addStationOptions(CLI::App* app, CommonOptions& o) {
    // The addresses come either from --init or from --stations, never both.
    auto* init = app->add_option("--init", o.initFile,
                                 "init file to use: IFG = 20 and 1 = P200 lines, # comments");
    app->add_option("-s,--stations", o.stations,
                    "declare these controller addresses, e.g. 1,2 or 0-15 (default: those the "
                    "gates name)")
        ->excludes(init);
}

// The driver and what standard error shows.
void addDriverAndVerbosity(CLI::App* app, CommonOptions& o) {
    app->add_option("--driver", o.driver, "driver library to load (default: the one beside draxo)");
    app->add_flag("-v,--verbose", o.verbose,
                  "show the driver's log on standard error (-v class 32, -vv also class 8)");
    app->add_flag("-q,--quiet", o.quiet, "no notes or summaries on standard error, only errors");
}

// Backup uses addDriverAndVerbosity alone, so it has no --format.
void addCommon(CLI::App* app, CommonOptions& o) {
    addDriverAndVerbosity(app, o);
    app->add_option("-f,--format", o.format, "table, csv or jsonl")->capture_default_str();
}

void addSelects(CLI::App* app, CommonOptions& o) {
    // Repeatable; allow_extra_args(false) makes each --select take exactly one value, so the words
    // after it stay gates.
    app->add_option("--select", o.selects,
                    "segment gate to set before the gates, e.g. --select 0125=1 --select 0130=2")
        ->allow_extra_args(false);
}

// Edits between two words, for "did you mean".
std::size_t distance(const std::string& a, const std::string& b) {
    // Edit distance with a single row: `diagonal` carries the previous row's value at j-1. Letters
    // compare without case. For example, "--bauds" against "--baud" gives 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1,
                          diagonal + (std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                              std::tolower(static_cast<unsigned char>(b[j - 1]))
                                          ? 0u
                                          : 1u)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The nearest of `names` to `word`, or "" when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // A distance must be below max(2, length/3)+1: for "reed" (4 letters) the bound is 3, so
    // "read" at 1 is accepted. For a 12-letter word the bound is 5.
    std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& n : names) {
        const std::size_t d = distance(word, n);
        // The strict comparison keeps the earlier name on a tie.
        if (d < bestDistance) {
            best = n;
            bestDistance = d;
        }
    }
    return best;
}

// Long names get "--" and short names "-", matching the form the user typed.
std::vector<std::string> optionNames(const CLI::App* app) {
    std::vector<std::string> out;
    for (const CLI::Option* o : app->get_options()) {
        for (const std::string& l : o->get_lnames()) {
            out.push_back("--" + l);
        }
        for (const std::string& s : o->get_snames()) {
            out.push_back("-" + s);
        }
    }
    return out;
}

// A parser's refusal in draxo's voice: what was wrong, the option that
// caused it, and the likeliest meant word.
std::string parseMessage(CLI::App& app, const CLI::Error& e) {
    const CLI::App* sub = nullptr;
    // Ends on the parsed command, if any, so suggestions and the help hint name that command.
    for (const CLI::App* s : app.get_subcommands()) {
        sub = s;
    }
    const CLI::App* at = sub != nullptr ? sub : &app;
    std::string text = e.what();
    if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e)) {
        (void)extras;
        // "The following argument was not expected: --bauds"
        const auto colon = text.rfind(": ");
        std::string first;
        // The unexpected words follow the last ": " of the library's message. The first one
        // starting with '-' is the one suggested for.
        std::istringstream words(colon == std::string::npos ? "" : text.substr(colon + 2));
        for (std::string w; words >> w;) {
            if (first.empty() && w[0] == '-') {
                first = w;
            }
        }
        if (!first.empty()) {
            // A value joined by '=' is cut off first: "--bauds=9600" is looked up as "--bauds".
            const std::string meant = nearest(first.substr(0, first.find('=')), optionNames(at));
            text = "unknown option " + first +
                   (sub != nullptr ? " for draxo " + sub->get_name() : std::string()) +
                   (meant.empty() ? "" : "; did you mean " + meant + "?");
        }
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        // The library's exact message for each required positional is replaced by a hint with an
        // example.
        static const std::pair<const char*, const char*> missing[] = {
            {"gates is required", "no gates: give the gates, e.g. 01M1 oven=02S1"},
            {"items is required", "nothing to write: give GATE=VALUE items, e.g. 01S1=150"},
            {"file is required", "give the backup file, e.g. oven.csv"},
        };
        for (const auto& [said, meant] : missing) {
            if (text == said) {
                text = meant;
            }
        }
    }
    return "draxo: " + text + "\nRun draxo " + (sub != nullptr ? sub->get_name() + " " : "") +
           "--help for the options.";
}

// --frame 8N1 into the line settings; parity of any case, as a letter or
// a word, kept as the word.
void applyFrame(CommonOptions& o) {
    if (!o.frame.empty()) {
        const std::string& f = o.frame;
        // Checks the length and the two digits here. The parity letter is left to parityCode
        // below, which throws for anything other than the five letters.
        if (f.size() != 3 || f[0] < '5' || f[0] > '8' || (f[2] != '1' && f[2] != '2')) {
            throw draxo::host::InputError("--frame " + f +
                                          ": give data bits 5 to 8, the parity letter N, O, E, "
                                          "M or S and stop bits 1 or 2, e.g. 8N1 or 7E1");
        }
        // A digit character minus '0' gives its value: '7' becomes 7.
        o.line.dataBits = static_cast<unsigned>(f[0] - '0');
        o.line.parity = std::string(1, f[1]);
        o.line.stopBits = static_cast<unsigned>(f[2] - '0');
        try {
            draxo::host::parityCode(o.line.parity);
        } catch (const draxo::host::InputError&) {
            throw draxo::host::InputError("--frame " + f + ": parity '" + f.substr(1, 1) +
                                          "': use N, O, E, M or S");
        }
    }
    // Runs with or without --frame, so a parity given as a letter or a word always ends up as the
    // word. Detection's frame comparison relies on this.
    o.line.parity = std::string(draxo::host::parityName(draxo::host::parityCode(o.line.parity)));
}

// "/?" is how Windows programs are asked for help.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) {
        // "/?" becomes --help wherever it appears, not only as the first word.
        args.push_back(std::strcmp(argv[i], "/?") == 0 ? "--help" : argv[i]);
    }
    return args; // CLI11 takes them in reverse order
}

} // namespace

int main(int argc, char** argv) {
    prepareConsole();
    CLI::App app{"draxo " DRAXO_VERSION
                 ": command-line host of the DRAXO driver for R.K.C. REX-P200 program "
                 "controllers.\nLoads the driver (DRAXO.dll / libdraxo.so) beside it and talks "
                 "to a serial line through it.",
                 "draxo"};
    // The default help flag is removed and -h,--help made the help-all flag, so help lists every
    // command and option.
    app.set_version_flag("--version", "draxo " DRAXO_VERSION);
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "print every command and option, and exit");
    // Exactly one command must be given.
    app.require_subcommand(1);
    app.footer("Gates are two digits of station address and an identifier: 01M1, 02S1, 01TM\n"
               "(the README lists all 68). A gate may carry a name: oven=01M1.\n"
               "Segment gates 0125 (program, PN), 0130 (step, SN), 0135 (TN), 0141 (PO) and 0149\n"
               "(AN) are selectors held by the driver for one command: they choose which program,\n"
               "step or set the grouped identifiers (LE, TM, P1, A1 ...) of that station address.\n"
               "Values: whole numbers (a fraction is refused unless --truncate); times (TR TM TO\n"
               "TF ET) as hh:mm:ss or the number hhmmss.\n\n"
               "Examples:\n"
               "  draxo info\n"
               "  draxo read --port ttyUSB0 --stations 1,2 01M1 02M1 oven=01S1\n"
               "  draxo read --port COM3 --select 0125=1 --select 0130=2 01LE 01TM\n"
               "  draxo write --port COM3 01S1=150 01TR=01:30:00\n"
               "  draxo write --port COM3 0125=2 0130=3 01TM=00:30:00\n"
               "  draxo poll --port COM12 --init plant.int --interval 500 01M1 02M1\n"
               "  draxo poll --port pts/4 --count 10 --format csv 01M1 > samples.csv\n"
               "  draxo scan --port ttyUSB0 --write-init DRAXO01.INT\n"
               "  draxo scan --port ttyUSB0 --detect\n"
               "  draxo backup --port ttyUSB0 --stations 1,2 -o oven.csv\n"
               "  draxo diff --port ttyUSB0 oven.csv\n"
               "  draxo restore --port ttyUSB0 --dry-run oven.csv\n"
               "  draxo demo --seconds 8\n\n"
               "Exit status: 0 every gate succeeded, 1 the line or a controller failed,\n"
               "2 a usage or input error (found before the port opens wherever it can be).\n\n"
               "RESULT in the output: ok; 'failed 1' the driver's result 1, something came back\n"
               "but not as it should (NAK, BCC error, junk, a reply to another request, a bad\n"
               "value, refused by the controller); 'failed 2' the driver's result 2, nothing\n"
               "came back in time or the port failed (no answer, port trouble); 'not read'\n"
               "draxo did not ask (a station given up, the port down). The CAUSE column says\n"
               "which; the same cause can come with 1 or 2, as the driver decides.");

    // Each command binds its options to these shared objects. Since exactly one command is parsed,
    // they hold that command's values.
    CommonOptions o;
    std::vector<std::string> gates;
    PollSettings poll;
    ScanOptions scan;
    BackupOptions backup;
    std::string programFile;
    RestoreOptions restoreOptions;
    std::string rexsim;
    double demoSeconds = 8;

    auto* info = app.add_subcommand("info", "identification of the driver (GetVpiInfo)");
    addCommon(info, o);

    auto* ids = app.add_subcommand(
        "ids", "the identifiers: their group (selectors), times, and which can be written");
    addCommon(ids, o);

    auto* read = app.add_subcommand("read", "read gates once");
    addCommon(read, o);
    addLineOptions(read, o, true);
    addStationOptions(read, o);
    addSelects(read, o);
    read->add_option("gates", gates, "gates, e.g. 01M1 oven=02M1")->required();
    read->footer("Example: draxo read --port ttyUSB0 --stations 1 01M1 01S1 01TM");

    auto* write = app.add_subcommand("write", "write gates once");
    addCommon(write, o);
    addLineOptions(write, o, true);
    addStationOptions(write, o);
    addSelects(write, o);
    write->add_flag("--truncate", o.truncate,
                    "send the whole part of a value with a fraction (the controller takes "
                    "whole numbers); without it such a value is refused");
    // Write's items fill the same vector as the gates of read and poll.
    write->add_option("items", gates, "GATE=VALUE, e.g. 01S1=150 01TR=01:30:00")->required();
    write->footer(
        "Examples:\n"
        "  draxo write --port COM3 --stations 1 01S1=150\n"
        "  draxo write --port COM3 0125=2 0130=3 01TM=00:30:00\n"
        "Items go out in order; a segment gate item selects for the items after it.\n"
        "Values go out as whole numbers; times as hh:mm:ss or hhmmss (e.g. 01:30:00, 13000).");

    auto* pollCmd = app.add_subcommand("poll", "read gates again and again, with counters");
    addCommon(pollCmd, o);
    addLineOptions(pollCmd, o, true);
    addStationOptions(pollCmd, o);
    addSelects(pollCmd, o);
    pollCmd->add_option("gates", gates, "gates to poll")->required();
    pollCmd->add_option("--interval", poll.intervalMs, "ms from the start of one round to the next")
        ->capture_default_str();
    auto* count = pollCmd->add_option("--count", poll.count, "rounds to poll (0: until Ctrl-C)");
    count->capture_default_str();
    // --once stores a count of 1 and cannot be combined with --count.
    pollCmd
        ->add_flag_callback(
            "--once", [&poll] { poll.count = 1; }, "one round, then stop (as --count 1)")
        ->excludes(count);
    pollCmd->add_option("--seconds", poll.seconds, "stop after this many seconds (0: no limit)");
    pollCmd
        ->add_option("--skip-after", poll.skipAfter,
                     "unanswered requests in a row before a station is skipped")
        ->check(CLI::Range(1u, 1000u))
        ->capture_default_str();
    pollCmd
        ->add_option("--retry-after", poll.retryAfterS,
                     "seconds between tries of a skipped station")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    pollCmd->footer("Example: draxo poll --port COM3 --stations 1,2 --interval 500 01M1 02M1\n"
                    "On a terminal the table is redrawn in place; otherwise one line per sample.\n"
                    "A station that leaves --skip-after requests in a row unanswered is\n"
                    "skipped and tried every --retry-after seconds (as draxo serve does);\n"
                    "a failed port, or one on which no station answers, is closed and\n"
                    "reopened with back-off.");

    auto* scanCmd = app.add_subcommand("scan", "find which addresses 0..15 answer");
    addCommon(scanCmd, o);
    addLineOptions(scanCmd, o, true);
    scanCmd->add_option("--write-init", scan.writeInit,
                        "write an init file declaring the answering addresses");
    scanCmd->add_flag("--force", scan.force,
                      "replace an existing --write-init file (its IFG line is kept)");
    scanCmd->add_flag("--detect", scan.detect,
                      "find the line settings: try baud rates 1200 to 57600, data bits, parity "
                      "and stop bits, most common first, until stations answer for sure; "
                      "settings given (--baud ...) are kept");
    scanCmd->add_flag("--all", scan.all, "with --detect: try every setting, do not stop early");
    // Scan adds its own --stations instead of addStationOptions, so it has no --init option.
    scanCmd->add_option("-s,--stations", o.stations,
                        "with --detect: the addresses to try (default 0-15)");
    scanCmd->footer("Examples:\n"
                    "  draxo scan --port ttyUSB0 --write-init DRAXO01.INT\n"
                    "  draxo scan --port ttyUSB0 --detect\n"
                    "  draxo scan --port ttyUSB0 --detect --baud 19200 --stations 1,2\n"
                    "The reply time-out is 50 ms here unless --timeout is given. --detect says\n"
                    "how long it takes at worst before it starts.");

    auto* backupCmd = app.add_subcommand("backup", "read the controllers' programs into a file");
    addDriverAndVerbosity(backupCmd, o);
    addLineOptions(backupCmd, o, true);
    addStationOptions(backupCmd, o);
    backupCmd->add_option("-o,--output", backup.output,
                          "the file to write (default: standard output)");
    backupCmd->add_flag("--force", backup.force, "replace an existing -o file");
    backupCmd->add_option("--resume", backup.resume,
                          "complete a partial backup file: read what it lacks or what failed");
    const char* selectorHelp[] = {
        "pattern numbers (PN) to read, e.g. 1-4 (default 1-16)",
        "segment numbers (SN) of each pattern (default 1-16)",
        "time signal numbers (TN) of each pattern (default 1-16)",
        "PID set numbers (PO) (default 1-16)",
        "alarm set numbers (AN) (default 1-16)",
    };
    const char* selectorOptions[] = {"--pn", "--sn", "--tn", "--po", "--an"};
    // The option names, help texts and backup.ranges are paired by index: --pn fills ranges[0],
    // and so on.
    for (std::size_t i = 0; i < backup.ranges.size(); ++i) {
        backupCmd->add_option(selectorOptions[i], backup.ranges[i], selectorHelp[i]);
    }
    backupCmd->add_option("--ids", backup.ids,
                          "grouped identifiers to read, e.g. LE,TM (default: all 23; none: only "
                          "--plain)");
    backupCmd->add_option("--plain", backup.plain,
                          "plain identifiers to add, e.g. S1,PB (set values; not measured values)");
    backupCmd->footer(
        "Example: draxo backup --port ttyUSB0 --stations 1,2 -o oven.csv\n"
        "Reads RR ZW LP PE per pattern; LE TM PO AN per pattern and segment; RE SO SF TO TF\n"
        "per pattern and time signal; P1 I1 D1 V1 MH OH OL per PID set; A1 A2 A3 per alarm\n"
        "set: 2528 values a station, about 1 min 34 s at 9600 baud. Says how long before it\n"
        "starts; on a terminal shows its progress. Ctrl-C leaves a file that says it is\n"
        "partial; --resume FILE completes it. Exit status 0 complete, 1 partial.");

    auto* restoreCmd =
        app.add_subcommand("restore", "write a backup file's values back to the controllers");
    addCommon(restoreCmd, o);
    addLineOptions(restoreCmd, o, true);
    addStationOptions(restoreCmd, o);
    restoreCmd->add_option("file", programFile, "a file that draxo backup wrote")->required();
    restoreCmd->add_flag("--dry-run", restoreOptions.dryRun,
                         "read the controllers and show what would change");
    restoreCmd->add_flag("--partial", restoreOptions.partial,
                         "take a file that is partial or has no closing line, and restore the "
                         "values it holds");
    restoreCmd->footer(
        "Example: draxo restore --port ttyUSB0 oven.csv\n"
        "         draxo restore --port ttyUSB0 --stations 2 oven.csv   (one station of the file)\n"
        "Checks the whole file first and sends nothing if a row is bad, names a station the\n"
        "backup did not come from, or the file is not complete (--partial takes it). The line\n"
        "settings are the file's unless given. Read-only values (M1 ...) are not written.\n"
        "Writes only the values that differ, reads each back and compares. Exit status 0\n"
        "every value holds, 1 some failed, 2 a bad file or option.");

    auto* diffCmd = app.add_subcommand("diff", "compare the controllers with a backup file");
    addCommon(diffCmd, o);
    addLineOptions(diffCmd, o, true);
    addStationOptions(diffCmd, o);
    diffCmd->add_option("file", programFile, "a file that draxo backup wrote")->required();
    diffCmd->footer("Example: draxo diff --port ttyUSB0 oven.csv\n"
                    "The line settings are the file's unless given.\n"
                    "Exit status 0 equal, 1 different (or values that could not be compared: not\n"
                    "read, failed in the backup, or a partial file), 2 a bad file or option.");

    auto* demo = app.add_subcommand("demo", "a guided run against the simulator rexsim");
    addCommon(demo, o);
    addLineOptions(demo, o, false);
    demo->add_option("--seconds", demoSeconds, "how long to poll live")->capture_default_str();
    demo->add_option("--rexsim", rexsim, "the simulator (default: rexsim beside draxo)");
    demo->footer("Example: draxo demo --seconds 8");

#if defined(DRAXO_WITH_SERVE)
    // Serve keeps its own options, including its own --driver, apart from CommonOptions.
    draxo::serve::ServeOptions serveOptions;
    auto* serve = app.add_subcommand("serve", "the MQTT gateway: lines polled and published on a "
                                              "broker, writes taken from it");
    serve->add_option("--config", serveOptions.configFile, "the gateway's TOML file")->required();
    serve->add_flag("--check", serveOptions.check, "check the configuration and exit");
    serve->add_option("--driver", serveOptions.driver,
                      "driver library to load (default: the one beside draxo)");
    serve->footer("Example: draxo serve --config /etc/draxo/plant.toml\n"
                  "Topics: PREFIX/LINE/GATE (values), PREFIX/LINE/GATE/set and /result (writes),\n"
                  "PREFIX/LINE/status and PREFIX/LINE/status/NN (lines and stations),\n"
                  "PREFIX/gateway/CLIENT_ID (online/offline). SIGTERM or SIGINT stops it.");
#endif

    // A first word that names no command: say which one was meant.
    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "/?") != 0) {
        // An empty filter returns every registered command, not only parsed ones.
        std::vector<std::string> commands;
        for (const CLI::App* s : app.get_subcommands({})) {
            commands.push_back(s->get_name());
        }
        // An exact name goes on to parsing. Otherwise the nearest name and the full list are
        // printed, and status 2 is returned before the library's own message could appear.
        if (std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
            const std::string meant = nearest(argv[1], commands);
            std::cerr << "draxo: unknown command '" << argv[1] << "'"
                      << (meant.empty() ? "" : "; did you mean '" + meant + "'?") << "\nCommands: ";
            for (std::size_t i = 0; i < commands.size(); ++i) {
                std::cerr << (i == 0 ? "" : ", ") << commands[i];
            }
            std::cerr << ". Run draxo --help for all of them.\n";
            return 2;
        }
    }
    try {
        // Help and version requests arrive as exceptions; app.exit prints them and gives their
        // status.
        app.parse(arguments(argc, argv));
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << parseMessage(app, e) << '\n';
        return 2;
    }
    // Info and ids have no line options, so they are not asked.
    for (auto* sub : {read, write, pollCmd, scanCmd, demo, backupCmd, restoreCmd, diffCmd}) {
        if (sub->parsed() && sub->count("--timeout") > 0) {
            o.timeoutGiven = true;
        }
    }
    const bool frameGiven = !o.frame.empty();
    // --frame counts as fixing data bits, parity and stop bits, so detection sweeps only the baud
    // rate.
    scan.fixed = {scanCmd->count("--baud") > 0, scanCmd->count("--data-bits") > 0 || frameGiven,
                  scanCmd->count("--parity") > 0 || frameGiven,
                  scanCmd->count("--stop-bits") > 0 || frameGiven};
    // Records which line options were given, so backup, restore and diff can take the rest from
    // elsewhere; restore and diff share restoreOptions.
    for (const char* name : {"--port", "--baud", "--data-bits", "--parity", "--stop-bits"}) {
        if (backupCmd->count(name) > 0) {
            backup.given.insert(name);
        }
        if (restoreCmd->count(name) > 0 || diffCmd->count(name) > 0) {
            restoreOptions.given.insert(name);
        }
    }
    if (frameGiven) {
        for (const char* name : {"--data-bits", "--parity", "--stop-bits"}) {
            backup.given.insert(name);
            restoreOptions.given.insert(name);
        }
    }

    try {
        // Inside the try, so a bad --frame or parity exits with 2 before any command runs.
        applyFrame(o);
        if (info->parsed()) {
            return cmdInfo(o);
        }
        if (ids->parsed()) {
            return cmdIds(o);
        }
        if (read->parsed()) {
            return cmdRead(o, gates);
        }
        if (write->parsed()) {
            return cmdWrite(o, gates);
        }
        if (pollCmd->parsed()) {
            return cmdPoll(o, gates, poll);
        }
        if (scanCmd->parsed()) {
            return cmdScan(o, scan);
        }
        if (demo->parsed()) {
            return cmdDemo(o, demoSeconds, rexsim);
        }
        if (backupCmd->parsed()) {
            return cmdBackup(o, backup);
        }
        if (restoreCmd->parsed()) {
            return cmdRestore(o, programFile, restoreOptions);
        }
        if (diffCmd->parsed()) {
            return cmdDiff(o, programFile, restoreOptions);
        }
#if defined(DRAXO_WITH_SERVE)
        if (serve->parsed()) {
            return draxo::serve::runServe(serveOptions);
        }
#endif
    } catch (const draxo::host::InputError& e) {
        std::cerr << "draxo: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "draxo: " << e.what() << '\n';
        return 2;
    }
    // Reached only when none of the parsed checks above returns.
    return 2;
}
