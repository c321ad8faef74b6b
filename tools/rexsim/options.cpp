/*
 * Turns rexsim's command line into an Options with CLI11. Range and member checks run inside the
 * parse. The station list is parsed afterwards by parseStations into a presence mask. The per-kind
 * fault probabilities are read as optionals, so a value given singly overrides --faults and the
 * others fall back to it or to 0. The result is -1 to go on, else the status to exit with.
 */
#include "options.h"

#include "draxo_version.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace rexsim {

// Each comma-separated item is one address or a lo-hi range; repeated or overlapping items just
// set the same flag again. An empty text, an empty item (as in "1,,2" or a trailing comma) or any
// bad item rejects the whole list.
std::optional<std::array<bool, kStations>> parseStations(const std::string& text) {
    std::array<bool, kStations> out{};
    bool any = false;
    size_t pos = 0;
    // "<=" lets an empty last item be read and rejected; the loop ends through the break after the
    // item with no comma behind it.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int lo, hi;
        char extra;
        // The trailing %c catches anything after the numbers: "3-5" converts exactly two fields
        // and "3-5x" three, so only a clean range takes this branch. sscanf returns EOF for an
        // empty item, which falls through to the rejection below.
        if (std::sscanf(item.c_str(), "%d-%d%c", &lo, &hi, &extra) == 2) {
        } else if (std::sscanf(item.c_str(), "%d%c", &lo, &extra) == 1) {
            // A lone number becomes the range lo..lo; "-3" also lands here, because the range
            // pattern converts only one field, and is then refused by lo < 0.
            hi = lo;
        } else {
            return std::nullopt;
        }
        // %d skips leading blanks and takes a '+', so this character check refuses items such as "
        // 1" or "+1" that sscanf accepts; the range check keeps every address within
        // 0..kStations-1, e.g. "0-16" fails on hi.
        if (item.find_first_not_of("0123456789-") != std::string::npos || lo < 0 || hi < lo ||
            hi >= kStations) {
            return std::nullopt;
        }
        for (int a = lo; a <= hi; ++a) {
            out[a] = any = true;
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    if (!any) {
        return std::nullopt;
    }
    return out;
}

int parseOptions(int argc, char** argv, Options& o) {
    // Default list, shown in --help through capture_default_str.
    std::string stations = "1,2";
    // Left empty unless given, so setFault can tell an option not given from an explicit 0.
    std::optional<double> all, drop, corrupt, late, nak, junk, babble;
    // Read as unsigned and checked to 0..255 during the parse, before the narrowing cast near the
    // end.
    unsigned strayByte = 0;
    CLI::App app{"rexsim " DRAXO_VERSION ": simulates a line of up to sixteen REX-P200 program "
                 "controllers (an invented model) on a pseudo-terminal. The pty slave path is "
                 "printed as the first line of standard output."};
    app.set_version_flag("--version", std::string("rexsim ") + DRAXO_VERSION);
    app.add_option("--device", o.device,
                   "use this serial device instead of a pty (e.g. --device /dev/ttyUSB0)");
    app.add_option("--link", o.link,
                   "also create a symlink to the pty slave, removed on exit "
                   "(e.g. --link /tmp/rex0)");
    app.add_option("--stations", stations,
                   "simulated addresses 0..15, list or ranges (e.g. --stations 1,2 or 0-15)")
        ->capture_default_str();
    app.add_flag("--frozen", o.frozen,
                 "values change only by writes: no lag, noise or countdown (e.g. --frozen)");
    app.add_option("--delay", o.delayMs, "response delay in ms (e.g. --delay 2)")
        ->check(CLI::Range(0.0, 60000.0))
        ->capture_default_str();
    app.add_option("--interval-time", o.intervalMs,
                   "the controllers' interval time in ms, added to every answer to let the host "
                   "turn its RS-485 driver round; many controllers ship with 10 "
                   "(e.g. --interval-time 10)")
        ->check(CLI::Range(0.0, 250.0))
        ->capture_default_str();
    app.add_flag("--pace", o.pace,
                 "a half-duplex line at the line rate: every character either way takes its "
                 "character time (e.g. --pace --baud 9600)");
    app.add_option("--baud", o.line.baud, "line rate in bit/s (e.g. --baud 19200)")
        ->check(CLI::Range(50, 4000000))
        ->capture_default_str();
    app.add_option("--data-bits", o.line.dataBits, "7 or 8 (e.g. --data-bits 7)")
        ->check(CLI::IsMember({7, 8}))
        ->capture_default_str();
    app.add_option("--parity", o.line.parity, "none|odd|even|mark|space (e.g. --parity even)")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
        ->capture_default_str();
    app.add_option("--stop-bits", o.line.stopBits, "1 or 2 (e.g. --stop-bits 2)")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    app.add_flag("--ignore-host-line", o.ignoreHostLine,
                 "answer whatever baud rate and stop bits the host set on the pty "
                 "(e.g. --ignore-host-line)");
    app.add_option("--seed", o.seed, "seed of the fault injector and the noise (e.g. --seed 42)")
        ->capture_default_str();
    // One validator reused by every probability option: each must lie within 0..1.
    auto prob = CLI::Range(0.0, 1.0);
    app.add_option("--faults", all,
                   "probability of every fault kind below, unless given singly "
                   "(e.g. --faults 0.02)")
        ->check(prob);
    app.add_option("--drop", drop, "probability of ignoring a request (e.g. --drop 0.1)")
        ->check(prob);
    app.add_option("--corrupt", corrupt,
                   "probability of flipping one bit of a reply (e.g. --corrupt 0.1)")
        ->check(prob);
    app.add_option("--late", late, "probability of answering after --late-ms (e.g. --late 0.1)")
        ->check(prob);
    app.add_option("--late-ms", o.lateMs, "delay of a late answer in ms (e.g. --late-ms 1500)")
        ->check(CLI::Range(0.0, 600000.0))
        ->capture_default_str();
    app.add_option("--nak", nak, "probability of answering a lone NAK (e.g. --nak 0.1)")
        ->check(prob);
    app.add_option("--junk", junk, "probability of answering a few random bytes (e.g. --junk 0.1)")
        ->check(prob);
    app.add_option("--babble", babble,
                   "probability of answering hundreds of non-STX characters (e.g. --babble 0.01)")
        ->check(prob);
    // Stored straight into the fault config; setFault is never called for it, so --faults does not
    // reach it.
    app.add_option("--stray", o.faults.stray,
                   "probability of a stray character in front of an answer, as an RS-485 line "
                   "makes when a controller turns its driver on; not set by --faults "
                   "(e.g. --stray 0.1)")
        ->check(prob);
    app.add_option("--stray-byte", strayByte,
                   "the stray character, 0..255 (e.g. --stray-byte 0x15)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    app.add_flag("--trace", o.trace,
                 "decoded trace of both directions on standard error, with the time of day "
                 "(e.g. --trace)");
    app.add_option("--exit-after", o.exitAfter, "end after SEC seconds (e.g. --exit-after 30)")
        ->check(CLI::Range(0.0, 1e9));
    app.add_option("--control", o.control,
                   "UNIX socket for get/set/dump/stats/dump-csv/load-csv commands "
                   "(e.g. --control /tmp/rexsim.sock)");
    app.add_option("--journal", o.journal,
                   "append a JSON line per reply and per accepted write "
                   "(e.g. --journal /tmp/rexsim.jsonl)");
    app.footer(
        "Line settings: on a pty rexsim sees the baud rate and the stop bits that the host set, "
        "and a host whose settings differ from --baud and --stop-bits gets no answer, now and "
        "then a few junk bytes, as from a real controller. A pty forces 8 data bits and no "
        "parity, so --data-bits and --parity are not compared there; they set the character "
        "time. With --device the port's own settings decide.\n\n"
        "Example: rexsim --stations 1,2 --link /tmp/rex0 --trace --faults 0.05 --seed 7\n"
        "Control: echo 'get 1 PN03SN07TM' | socat - UNIX-CONNECT:/tmp/rexsim.sock\n"
        "More: docs/rexsim.md");
    // CLI11 reports --help and --version as a CLI::Success exception, and app.exit prints the text
    // and gives 0. Any ParseError is printed by app.exit and mapped to status 2, whatever code
    // app.exit returns.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    // Parsed after CLI11, so a bad list gets this message and the same status 2 as any other
    // mistake.
    auto present = parseStations(stations);
    if (!present) {
        std::fprintf(stderr, "rexsim: --stations: want addresses 0..15 like 1,2 or 0-15\n");
        return 2;
    }
    o.present = *present;
    // A value given singly wins, else --faults, else 0; e.g. --faults 0.05 --drop 0 gives Drop 0
    // and every other kind 0.05.
    auto setFault = [&](Fault f, const std::optional<double>& v) {
        o.faults.of(f) = v ? *v : all.value_or(0.0);
    };
    setFault(Fault::Drop, drop);
    setFault(Fault::Corrupt, corrupt);
    setFault(Fault::Late, late);
    setFault(Fault::Nak, nak);
    setFault(Fault::Junk, junk);
    setFault(Fault::Babble, babble);
    // The range check during the parse keeps the value within 0..255, so the cast keeps it whole.
    o.faults.strayByte = static_cast<unsigned char>(strayByte);
    // -1 tells the caller to go on running.
    return -1;
}

} // namespace rexsim
