// sparkplug_bench: the same line through the gateway's JSON topics and
// through its Sparkplug B edge node: messages per second and bytes per
// value on the wire. One rexsim line paced at 9600 baud (not frozen: the
// measured values carry noise, the setpoints stay), four gates read as fast
// as the line goes, a mosquitto on 127.0.0.1. Prints the figures and writes
// them into docs/benchmark.md between <!-- sparkplug:begin --> and
// <!-- sparkplug:end -->.
//
//   sparkplug_bench [--seconds S] [--out DOCS_DIR]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "gateway_rig.h"
#include "report.h"
#include "sparkplug_b.pb.h"

using namespace gwtest;

namespace {

using bench::fixed;

// Each address becomes a gate named with a "g" in front, so "02S1" gives the topic suffix "g02S1"
// that run() waits for in JSON mode.
const std::vector<std::string> kGates = {"01M1", "01S1", "02M1", "02S1"};

// One line on `link` polling stations 1 and 2, and every gate at interval 0 so that it is read as
// often as the line allows. The [sparkplug] table, with json = false and the bdseq state file, is
// written only when `sparkplug` is set.
std::string config(unsigned port, const std::string& link, const std::string& publish,
                   bool sparkplug, const std::string& stateFile) {
    std::ostringstream s;
    s << "prefix = \"bench\"\nstatus_interval = 5\n[broker]\nport = " << port
      << "\nclient_id = \"gw-spb-bench\"\nqos = 1\n"
      << "[[line]]\nname = \"line0\"\nport = \"" << link
      << "\"\ntimeout_ms = 200\nstations = [1, 2]\n";
    for (const auto& g : kGates) {
        s << "[[line.gate]]\nname = \"g" << g << "\"\naddress = \"" << g << "\"\ninterval = 0\n"
          << "publish = \"" << publish << "\"\n";
    }
    if (sparkplug) {
        s << "[sparkplug]\ngroup_id = \"bench\"\nedge_node_id = \"gw\"\njson = false\n"
          << "state_file = \"" << stateFile << "\"\n";
    }
    return s.str();
}

struct Figures {
    double messagesPerSecond = 0;
    double valuesPerSecond = 0;
    double payloadBytesPerValue = 0;
    double wireBytesPerValue = 0; // topic and payload
};

// The probe subscribes before the gateway starts, so nothing it publishes early is missed. Only
// messages stamped in [t0, t1) count, and status topics are skipped.
Figures run(unsigned port, const std::string& publish, bool sparkplug,
            std::chrono::duration<double> window) {
    Sim sim(shortLink(), {"--stations", "1,2", "--pace", "--baud", "9600", "--delay", "2"});
    TempDir dir;
    const std::string filter = sparkplug ? "spBv1.0/bench/#" : "bench/line0/#";
    Probe probe(port, {filter});
    probe.waitConnected();
    Gateway gw(config(port, sim.link(), publish, sparkplug, (dir / "bdseq").string()));
    // The ready signal for Sparkplug is the DBIRTH of device line0_02. For JSON it is a good value
    // on gate g02S1.
    if (sparkplug) {
        probe.waitFor("spBv1.0/bench/DBIRTH/gw/line0_02", [](const Received&) { return true; });
    } else {
        probe.waitFor("bench/line0/g02S1", [](const Received& r) { return goodValue(r, 25); });
    }
    // A second's settling after the ready signal keeps the births and the first burst of values
    // out of the window.
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const auto t1 = Clock::now();
    // Stopping only after t1 leaves the window all steady traffic; the probe still holds what it
    // received.
    gw.stop();
    long messages = 0, values = 0, payload = 0, wire = 0;
    for (const auto& m : probe.all()) {
        if (m.at < t0 || m.at >= t1 || m.topic.find("/status") != std::string::npos) {
            continue;
        }
        // A message with n = 0 still adds to the message and byte counts. n is 0 when a Sparkplug
        // payload does not parse or a JSON payload has no "value".
        long n = 0;
        if (sparkplug) {
            draxo::spb::Payload p;
            if (p.ParseFromString(m.payload)) {
                n = p.metrics_size();
            }
        } else {
            n = m.json().is_object() && m.json().contains("value") ? 1 : 0;
        }
        ++messages;
        values += n;
        payload += static_cast<long>(m.payload.size());
        wire += static_cast<long>(m.payload.size() + m.topic.size());
    }
    // Example: 4800 values and 336000 payload bytes in 10 s give 480 values/s and 70 bytes per
    // value. With no values, both per-value figures stay 0 instead of dividing by zero.
    const double s = std::chrono::duration<double>(t1 - t0).count();
    Figures f;
    f.messagesPerSecond = static_cast<double>(messages) / s;
    f.valuesPerSecond = static_cast<double>(values) / s;
    f.payloadBytesPerValue =
        values > 0 ? static_cast<double>(payload) / static_cast<double>(values) : 0;
    f.wireBytesPerValue = values > 0 ? static_cast<double>(wire) / static_cast<double>(values) : 0;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string out = BENCH_DOCS_DIR;
    CLI::App app{"sparkplug_bench: JSON topics against Sparkplug B on the same line"};
    app.add_option("--seconds", seconds, "length of each measuring window")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--out", out, "the docs folder the figures go to");
    // gateway_bench's; scripts/bench-gateway.sh passes its options to both
    int samples = 0;
    // Declared only so that parsing accepts the shared command line; the value is never read.
    app.add_option("--samples", samples, "taken and left unused (gateway_bench's)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help text or the error and answers its code: --help ends with 0, any
        // other parse error with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    const std::chrono::duration<double> window(seconds);
    // One broker serves all three rows. Each run() builds its own simulator, gateway and probe,
    // and the rows run one after another in array order.
    Broker broker;
    struct Row {
        const char* what;
        Figures f;
    } rows[] = {
        {"JSON topics, every read published", run(broker.port(), "every-read", false, window)},
        {"JSON topics, on change", run(broker.port(), "on-change", false, window)},
        {"Sparkplug B (DDATA by exception, aliases)",
         run(broker.port(), "on-change", true, window)},
    };

    // The section carries its begin and end markers, so that the next run can find it in
    // benchmark.md and replace it.
    std::ostringstream md;
    md << "<!-- sparkplug:begin -->\n"
       << "## JSON topics and Sparkplug B on the same line\n\n"
       << "Written by `sparkplug_bench` (bench/, run with `scripts/bench-gateway.sh`): one "
          "rexsim line `--pace --baud 9600 --delay 2`, not frozen (the measured values M1 "
          "carry noise, the setpoints S1 stay), gates 01M1 01S1 02M1 02S1 read as fast as the "
          "line goes, a mosquitto on 127.0.0.1, "
       << fixed(seconds, 0)
       << " s per row. A value is one gate's value in a message; bytes on the wire are the "
          "topic and the payload (MQTT's own headers left out). Regenerate rather than edit.\n\n"
       << "| publisher | messages/s | values/s | payload bytes per value | topic + payload "
          "bytes per value |\n|---|---|---|---|---|\n";
    for (const auto& r : rows) {
        md << "| " << r.what << " | " << fixed(r.f.messagesPerSecond, 1) << " | "
           << fixed(r.f.valuesPerSecond, 1) << " | " << fixed(r.f.payloadBytesPerValue, 1) << " | "
           << fixed(r.f.wireBytesPerValue, 1) << " |\n";
    }
    md << "<!-- sparkplug:end -->\n";
    std::cout << md.str();

    const std::string file = out + "/benchmark.md";
    // Read before the stream opens: opening it empties the file.
    const std::string before = slurp(file);
    // The temporary stream truncates the file, writes the merged text and closes at the end of the
    // statement.
    std::ofstream(file) << bench::placeSection(before, md.str(), bench::kSparkplugBegin,
                                               bench::kSparkplugEnd);
    std::cerr << "sparkplug_bench: wrote " << file << '\n';
    return 0;
}
