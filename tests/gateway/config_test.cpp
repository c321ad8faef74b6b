// The gateway's configuration: what a good file gives, and that every
// mistake is reported with its line and key, all of them at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config.h"

using namespace draxo::serve;

namespace {

// The smallest file that parses cleanly: one line with two stations, a plain measured gate, and a
// time-valued writable gate with selectors. Every case below edits exact substrings of this text,
// so rewording it breaks those edits.
const char* kBase = R"(prefix = "plant/hall1"
[broker]
client_id = "gw1"
[[line]]
name = "oven"
port = "ttyUSB0"
stations = [1, 2]
[[line.gate]]
name = "pv"
address = "01M1"
[[line.gate]]
name = "step"
address = "02TM"
select = { SN = 4, PN = 3 }
writable = true
)";

// Each edit replaces only the first occurrence, in the order given, so a later edit sees the text
// that earlier ones produced. A pattern that is missing fails the test, and the remaining edits
// still run.
std::string replaced(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& [from, to] : edits) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

int lineContaining(const std::string& text, const std::string& what) {
    auto at = text.find(what);
    if (at == std::string::npos) {
        return -1;
    }
    return 1 +
           static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

} // namespace

TEST(GatewayConfig, AGoodFileWithItsDefaults) {
    auto r = parseConfig(kBase, "plant.toml");
    // errors.front() is evaluated only when the assertion fails, and then there is at least one
    // error to show.
    ASSERT_TRUE(r.ok()) << r.errors.front().text();
    const Config& c = r.config;
    EXPECT_EQ(c.prefix, "plant/hall1");
    EXPECT_EQ(c.statusIntervalS, 5);
    EXPECT_EQ(c.broker.host, "127.0.0.1");
    EXPECT_EQ(c.broker.port, 1883u);
    EXPECT_EQ(c.broker.qos, 1);
    EXPECT_TRUE(c.broker.mqtt5);
    ASSERT_EQ(c.lines.size(), 1u);
    const LineConfig& l = c.lines[0];
    EXPECT_EQ(l.baud, 9600u);
    EXPECT_EQ(l.timeoutMs, 200u);
    EXPECT_EQ(l.skipAfter, 3u);
    EXPECT_EQ(l.retryAfterS, 10);
    EXPECT_FALSE(l.ifgMs.has_value());
    ASSERT_EQ(l.gates.size(), 2u);
    EXPECT_EQ(l.gates[0].address, "01M1");
    EXPECT_FALSE(l.gates[0].writable);
    EXPECT_FALSE(l.gates[0].timeValued);
    EXPECT_EQ(l.gates[0].intervalS, 1.0);
    const GateConfig& step = l.gates[1];
    // The station comes from the address's two leading digits, "02" in "02TM".
    EXPECT_EQ(step.station, 2u);
    EXPECT_TRUE(step.timeValued);
    EXPECT_TRUE(step.writable);
    // Selectors come out in the driver's order, whatever the file's.
    ASSERT_EQ(step.select.size(), 2u);
    // The file lists SN before PN, but the parsed selectors come out PN first.
    EXPECT_EQ(kSelectorNames[step.select[0].index], std::string("PN"));
    EXPECT_EQ(step.select[0].value, 3u);
    EXPECT_EQ(kSelectorNames[step.select[1].index], std::string("SN"));
    EXPECT_EQ(step.select[1].value, 4u);
}

TEST(GatewayConfig, StationsDefaultToThoseTheGatesName) {
    // Without a stations key, the line takes the stations its gate addresses name: 1 from "01M1"
    // and 2 from "02TM".
    auto r = parseConfig(replaced(kBase, {{"stations = [1, 2]\n", ""}}), "plant.toml");
    ASSERT_TRUE(r.ok()) << r.errors.front().text();
    EXPECT_EQ(r.config.lines[0].stations, (std::vector<unsigned>{1, 2}));
}

TEST(GatewayConfig, LineDefaultsAndGateSettings) {
    auto r = parseConfig(
        replaced(kBase,
                 {{"stations = [1, 2]\n", "stations = [1, 2]\ninterval = 0.25\nifg_ms = 20\n"
                                          "timeout_ms = 150\nskip_after = 5\nretry_after = 2.5\n"},
                  {"address = \"01M1\"\n", "address = \"01m1\"\npublish = \"on-change\"\n"
                                           "deadband = 0.5\n"}}),
        "plant.toml");
    ASSERT_TRUE(r.ok()) << r.errors.front().text();
    const LineConfig& l = r.config.lines[0];
    EXPECT_EQ(l.ifgMs, 20u);
    EXPECT_EQ(l.timeoutMs, 150u);
    EXPECT_EQ(l.skipAfter, 5u);
    EXPECT_EQ(l.retryAfterS, 2.5);
    // A lowercase identifier in the address comes out in upper case.
    EXPECT_EQ(l.gates[0].address, "01M1");
    EXPECT_TRUE(l.gates[0].onChange);
    EXPECT_EQ(l.gates[0].deadband, 0.5);
    // The line's interval of 0.25 becomes the default for every gate that sets none.
    EXPECT_EQ(l.gates[0].intervalS, 0.25); // the line's default
    EXPECT_EQ(l.gates[1].intervalS, 0.25);
}

TEST(GatewayConfig, EveryMistakeWithLineAndKey) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> edits;
        // The expected error line is found in the edited text, so inserted lines move it as they
        // should.
        const char* at;      // text on the line the error must name
        const char* key;     // the key it must name
        const char* message; // part of the message
    } cases[] = {
        {"no client id",
         {{"client_id = \"gw1\"\n", ""}},
         "[broker]",
         "broker.client_id",
         "needs a client id"},
        {"a misspelt key",
         {{"writable = true", "writeable = true"}},
         "writeable",
         "line[1].gate[2].writeable",
         "unknown key"},
        {"unknown identifier",
         {{"\"01M1\"", "\"01XX\""}},
         "01XX",
         "line[1].gate[1].address",
         "XX is no identifier"},
        {"a segment gate as a gate",
         {{"\"01M1\"", "\"0125\""}},
         "0125",
         "line[1].gate[1].address",
         "segment gate"},
        {"station 16", {{"\"01M1\"", "\"16M1\""}}, "16M1", "line[1].gate[1].address", "beyond 15"},
        {"the placeholder",
         {{"\"01M1\"", "\"01@@\""}},
         "01@@",
         "line[1].gate[1].address",
         "placeholder"},
        {"loose address text",
         {{"\"01M1\"", "\" 1M1\""}},
         " 1M1",
         "line[1].gate[1].address",
         "two digits"},
        {"selectors missing",
         {{"select = { SN = 4, PN = 3 }\n", ""}},
         "[[line.gate]]\nname = \"step\"",
         "line[1].gate[2].select",
         "02TM is read under PN and SN"},
        {"one selector missing",
         {{"SN = 4, ", ""}},
         "select =",
         "line[1].gate[2].select",
         "missing SN"},
        {"a selector the identifier lacks",
         {{"address = \"01M1\"", "address = \"01M1\"\nselect = { PN = 1 }"}},
         "select = { PN = 1 }",
         "line[1].gate[1].select.PN",
         "read under no selector"},
        {"a selector beyond 16",
         {{"PN = 3", "PN = 17"}},
         "PN = 17",
         "line[1].gate[2].select.PN",
         "0..16"},
        {"no such selector",
         {{"PN = 3", "PN = 3, XX = 1"}},
         "XX = 1",
         "line[1].gate[2].select.XX",
         "no such selector"},
        {"two gates of one name",
         {{"name = \"step\"", "name = \"pv\""}},
         "name = \"pv\"\naddress = \"02TM\"",
         "line[1].gate[2].name",
         "names another gate"},
        {"the same read twice",
         {{"address = \"02TM\"\nselect = { SN = 4, PN = 3 }\nwritable = true",
           "address = \"01M1\" # again"}},
         "# again",
         "line[1].gate[2].address",
         "already another gate"},
        {"a gate named status",
         {{"name = \"pv\"", "name = \"status\""}},
         "\"status\"",
         "line[1].gate[1].name",
         "status topic"},
        {"a wildcard in a gate name",
         {{"name = \"pv\"", "name = \"p+v\""}},
         "p+v",
         "line[1].gate[1].name",
         "topic level"},
        {"a line named gateway",
         {{"name = \"oven\"", "name = \"gateway\""}},
         "\"gateway\"",
         "line[1].name",
         "gateways' own status"},
        {"an empty port name",
         {{"\"ttyUSB0\"", "\"\""}},
         "port",
         "line[1].port",
         "must not be empty"},
        {"a station not declared",
         {{"stations = [1, 2]", "stations = [1]"}},
         "02TM",
         "line[1].gate[2].address",
         "station 2 is not in the line's stations"},
        {"a station twice",
         {{"stations = [1, 2]", "stations = [1, 2, 1]"}},
         "stations",
         "line[1].stations",
         "listed twice"},
        {"a wildcard in the prefix",
         {{"\"plant/hall1\"", "\"plant/#\""}},
         "prefix",
         "prefix",
         "without + or #"},
        {"a prefix with a leading slash",
         {{"\"plant/hall1\"", "\"/plant\""}},
         "prefix",
         "prefix",
         "not starting with"},
        {"qos 3",
         {{"client_id = \"gw1\"", "client_id = \"gw1\"\nqos = 3"}},
         "qos",
         "broker.qos",
         "out of range 0..2"},
        {"an unknown protocol",
         {{"client_id = \"gw1\"", "client_id = \"gw1\"\nprotocol = \"4\""}},
         "protocol",
         "broker.protocol",
         "\"5\" or \"3.1.1\""},
        {"a password file that is not there",
         {{"client_id = \"gw1\"",
           "client_id = \"gw1\"\nusername = \"u\"\npassword_file = \"/nonexistent/pw\""}},
         "password_file",
         "broker.password_file",
         "cannot read"},
        {"a password file that never ends",
         {{"client_id = \"gw1\"",
           "client_id = \"gw1\"\nusername = \"u\"\npassword_file = \"/dev/zero\""}},
         "password_file",
         "broker.password_file",
         "longer than 4096 characters"},
        {"a deadband without on-change",
         {{"address = \"01M1\"", "address = \"01M1\"\ndeadband = 1"}},
         "deadband",
         "line[1].gate[1].deadband",
         "publish = \"on-change\""},
        {"a negative interval",
         {{"address = \"01M1\"", "address = \"01M1\"\ninterval = -1"}},
         "interval",
         "line[1].gate[1].interval",
         "out of range"},
        {"a text where a number goes",
         {{"stations = [1, 2]", "stations = [1, 2]\nbaud = \"9600\""}},
         "baud",
         "line[1].baud",
         "whole number"},
        {"a reply time-out of 0",
         {{"stations = [1, 2]", "stations = [1, 2]\ntimeout_ms = 0"}},
         "timeout_ms",
         "line[1].timeout_ms",
         "out of range 10..60000"},
        {"an unknown parity",
         {{"stations = [1, 2]", "stations = [1, 2]\nparity = \"even7\""}},
         "parity",
         "line[1].parity",
         "none, odd, even"},
        {"a line without gates",
         {{kBase + std::string(kBase).find("[[line.gate]]"), ""}},
         "[[line]]",
         "line[1].gate",
         "at least one"},
        {"no line at all",
         {{kBase + std::string(kBase).find("[[line]]"), ""}},
         "prefix",
         "line",
         "at least one [[line]]"},
        {"a TLS certificate without its key",
         {{"client_id = \"gw1\"\n",
           "client_id = \"gw1\"\n[broker.tls]\ncert_file = \"/etc/hostname\"\n"}},
         "[broker.tls]",
         "broker.tls",
         "both cert_file and key_file"},
        {"a response topic filter that is no filter",
         {{"client_id = \"gw1\"\n", "client_id = \"gw1\"\nresponse_topic_filter = \"a/#/b\"\n"}},
         "response_topic_filter",
         "broker.response_topic_filter",
         "no MQTT topic filter"},
        {"response topics over the gateway's own requests",
         {{"client_id = \"gw1\"\n",
           "client_id = \"gw1\"\nresponse_topic_filter = \"plant/hall1/+/#\"\n"}},
         "response_topic_filter",
         "broker.response_topic_filter",
         "would take in the write requests of line oven"},
        {"a line named as the default response topics",
         {{"name = \"oven\"", "name = \"reply\""}},
         "[[line]]",
         "line[1].name",
         "answers must never land on a /set topic"},
        {"a write to a read-only identifier",
         {{"address = \"01M1\"\n", "address = \"01M1\"\nwritable = true\n"}},
         "writable = true\n[[line.gate]]",
         "line[1].gate[1].writable",
         "M1 is read-only (measured value): the controller refuses every write"},
        {"a broker host with its port",
         {{"client_id = \"gw1\"\n", "client_id = \"gw1\"\nhost = \"10.0.0.5:1883\"\n"}},
         "host =",
         "broker.host",
         "is no host name or address"},
        {"broken TOML", {{"name = \"oven\"", "name = oven"}}, "name = oven", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = replaced(kBase, c.edits);
        auto r = parseConfig(text, "plant.toml");
        // The failure message shows "no error" when nothing was reported, and otherwise the second
        // error, since this assertion fails only when there are none or more than one.
        ASSERT_EQ(r.errors.size(), 1u) << (r.errors.empty() ? "no error" : r.errors[1].text());
        const ConfigError& e = r.errors[0];
        EXPECT_EQ(e.file, "plant.toml");
        EXPECT_EQ(e.line, lineContaining(text, c.at)) << e.text();
        EXPECT_EQ(e.key, c.key) << e.text();
        EXPECT_NE(e.message.find(c.message), std::string::npos) << e.text();
        // rfind at position 0 tests for a prefix: the text must begin with the file name, the same
        // line number and ": ".
        EXPECT_EQ(e.text().rfind("plant.toml:" + std::to_string(e.line) + ": ", 0), 0u) << e.text();
    }
}

TEST(GatewayConfig, AllMistakesAtOnceInFileOrder) {
    // The edits are applied out of file order, but the errors must come out in file order:
    // broker.qos first, then the first gate's address, then the second gate's PN.
    std::string text = replaced(kBase, {{"\"01M1\"", "\"01XX\""},
                                        {"client_id = \"gw1\"", "client_id = \"gw1\"\nqos = 9"},
                                        {"PN = 3", "PN = 30"}});
    auto r = parseConfig(text, "plant.toml");
    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_EQ(r.errors[0].key, "broker.qos");
    EXPECT_EQ(r.errors[1].key, "line[1].gate[1].address");
    EXPECT_EQ(r.errors[2].key, "line[1].gate[2].select.PN");
}

TEST(GatewayConfig, FilesAreReadFromTheConfigurationsFolder) {
    // The process id keeps concurrent test runs from sharing a folder.
    auto dir = std::filesystem::temp_directory_path() /
               ("draxo-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // Each stream is a temporary, so it is flushed and closed at the end of its statement,
        // before loadConfig reads the file.
        std::ofstream(dir / "broker.pass") << "s3cret\nignored\n";
        std::ofstream(dir / "empty.pass") << "\n";
    }
    // The password file is named relative to the configuration file, which lives in the temporary
    // folder.
    std::string text =
        replaced(kBase, {{"client_id = \"gw1\"", "client_id = \"gw1\"\nusername = \"draxo\"\n"
                                                 "password_file = \"broker.pass\""}});
    { std::ofstream(dir / "plant.toml") << text; }
    auto r = loadConfig(dir / "plant.toml");
    ASSERT_TRUE(r.ok()) << r.errors.front().text();
    // Only the first line of the password file is used, so "ignored" never reaches the password.
    EXPECT_EQ(r.config.broker.password, "s3cret");

    // Opening the stream truncates the old plant.toml, so the file holds only the edited text that
    // points at a file with just an empty line.
    std::ofstream(dir / "plant.toml") << replaced(text, {{"broker.pass", "empty.pass"}});
    r = loadConfig(dir / "plant.toml");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].message.find("no password"), std::string::npos);

    r = loadConfig(dir / "missing.toml");
    ASSERT_EQ(r.errors.size(), 1u);
    // A missing configuration file produces a single error, whose text starts with the path.
    EXPECT_NE(r.errors[0].text().find("missing.toml: cannot read"), std::string::npos);
    std::filesystem::remove_all(dir);
}
