// draxo: a command-line host of the DRAXO driver, for commissioning a line
// of R.K.C. REX-P200 controllers.
#include <CLI/CLI.hpp>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "draxo_version.h"
#include "errors.h"
#include "platform_util.h"
#if defined(DRAXO_WITH_SERVE)
#include "serve/serve.h"
#endif

using namespace draxo::tool;

namespace {

void addLineOptions(CLI::App* app, CommonOptions& o, bool port) {
    if (port) {
        app->add_option("--port", o.line.port,
                        "serial port: COM3, COM12, ttyUSB0, /dev/ttyUSB0, a /dev/serial/by-id "
                        "link, pts/4");
    }
    app->add_option("--baud", o.line.baud, "bits per second (1..65535)")->capture_default_str();
    app->add_option("--data-bits", o.line.dataBits, "data bits (5..8)")->capture_default_str();
    app->add_option("--parity", o.line.parity, "none, odd, even, mark or space")
        ->capture_default_str();
    app->add_option("--stop-bits", o.line.stopBits, "1 or 2")->capture_default_str();
    app->add_option("--timeout", o.line.timeoutMs,
                    "reply time-out in ms, per character (1..60000, rounded up to 10 ms)")
        ->capture_default_str();
    app->add_option("--ifg", o.ifg, "pause before every request, ms (0..60000)");
    auto* trace = app->add_flag_callback(
        "--trace", [&o] { o.trace = std::string(); },
        "every byte on the line with its time, in hex and decoded, on standard error (Linux)");
    app->add_option_function<std::string>(
           "--trace-file", [&o](const std::string& file) { o.trace = file; },
           "the same, appended to a file")
        ->excludes(trace);
}

void addStationOptions(CLI::App* app, CommonOptions& o) {
    auto* init = app->add_option("--init", o.initFile,
                                 "init file to use: IFG = 20 and 1 = P200 lines, # comments");
    app->add_option("--stations", o.stations,
                    "declare these controller addresses, e.g. 1,2 or 0-15 (default: those the "
                    "gates name)")
        ->excludes(init);
}

void addCommon(CLI::App* app, CommonOptions& o) {
    app->add_option("--driver", o.driver, "driver library to load (default: the one beside draxo)");
    app->add_option("--format", o.format, "table, csv or jsonl")->capture_default_str();
    app->add_flag("-v,--verbose", o.verbose,
                  "show the driver's log on standard error (-v class 32, -vv also class 8)");
    app->add_flag("-q,--quiet", o.quiet, "no notes or summaries on standard error, only errors");
}

void addSelects(CLI::App* app, CommonOptions& o) {
    app->add_option("--select", o.selects,
                    "segment gate to set before the gates, e.g. --select 0125=1 --select 0130=2")
        ->allow_extra_args(false);
}

// "/?" is how Windows programs are asked for help.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) {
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
    app.set_version_flag("--version", "draxo " DRAXO_VERSION);
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "print every command and option, and exit");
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
               "  draxo demo --seconds 8\n\n"
               "Exit status: 0 every gate succeeded, 1 the line or a controller failed,\n"
               "2 a usage or input error (found before the port opens wherever it can be).");

    CommonOptions o;
    std::vector<std::string> gates;
    PollSettings poll;
    ScanOptions scan;
    std::string rexsim;
    double demoSeconds = 8;

    auto* info = app.add_subcommand("info", "identification of the driver (GetVpiInfo)");
    addCommon(info, o);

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
    pollCmd->add_option("--count", poll.count, "rounds to poll (0: until Ctrl-C)")
        ->capture_default_str();
    pollCmd->add_option("--seconds", poll.seconds, "stop after this many seconds (0: no limit)");
    pollCmd->footer("Example: draxo poll --port COM3 --stations 1,2 --interval 500 01M1 02M1\n"
                    "On a terminal the table is redrawn in place; otherwise one line per sample.\n"
                    "Stations that stop answering are tried less often; a failed port is\n"
                    "closed and reopened with back-off.");

    auto* scanCmd = app.add_subcommand("scan", "find which addresses 0..15 answer");
    addCommon(scanCmd, o);
    addLineOptions(scanCmd, o, true);
    scanCmd->add_option("--write-init", scan.writeInit,
                        "write an init file declaring the answering addresses");
    scanCmd->add_flag("--force", scan.force,
                      "replace an existing --write-init file (its IFG line is kept)");
    scanCmd->footer("Example: draxo scan --port ttyUSB0 --write-init DRAXO01.INT\n"
                    "The reply time-out is 50 ms here unless --timeout is given.");

    auto* demo = app.add_subcommand("demo", "a guided run against the simulator rexsim");
    addCommon(demo, o);
    addLineOptions(demo, o, false);
    demo->add_option("--seconds", demoSeconds, "how long to poll live")->capture_default_str();
    demo->add_option("--rexsim", rexsim, "the simulator (default: rexsim beside draxo)");
    demo->footer("Example: draxo demo --seconds 8");

#if defined(DRAXO_WITH_SERVE)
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

    try {
        app.parse(arguments(argc, argv));
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    for (auto* sub : {read, write, pollCmd, scanCmd, demo}) {
        if (sub->parsed() && sub->count("--timeout") > 0) {
            o.timeoutGiven = true;
        }
    }

    try {
        if (info->parsed()) {
            return cmdInfo(o);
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
    return 2;
}
