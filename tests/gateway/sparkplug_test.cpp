// Sparkplug B payloads byte for byte against encodings worked out by hand
// from the payload definition, the values a command may carry, the
// [sparkplug] section and the file that keeps bdSeq.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "config.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/spb_payload.h"

using namespace draxo::serve;
using namespace draxo::serve::spb;

namespace {

// Each int is cast to char, so values above 255 wrap; expected payloads are written as byte lists
// because bytes such as 0xE8 cannot be typed as plain characters.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) {
        s.push_back(static_cast<char>(x));
    }
    return s;
}

// Bytes are read as unsigned char so that 0xE8 prints as "E8" and is not sign-extended into a
// longer value that the 4-byte buffer would cut off. The trailing space keeps byte boundaries
// visible when EXPECT_EQ prints two strings that differ.
std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Only the name, the time flag and the writable flag are set; every other GateConfig member keeps
// its default.
GateConfig gateNamed(const std::string& name, bool timeValued, bool writable = false) {
    GateConfig g;
    g.name = name;
    g.timeValued = timeValued;
    g.writable = writable;
    return g;
}

} // namespace

// Each expected byte pair starts with a protobuf key, field number shifted left by three ORed with
// the wire type: 0x08 is field 1 varint, 0x12 is field 2 length-delimited.
TEST(SparkplugPayload, EncodesByteForByteAsWorkedOutByHand) {
    // NDEATH: timestamp 1, metric bdSeq Int64 3.
    Payload death;
    death.set_timestamp(1);
    Metric* m = death.add_metrics();
    m->set_name("bdSeq");
    // An Int64 lands in long_value, field 11 varint, which gives key 0x58 = 11 << 3 | 0.
    setInt64(*m, 3);
    EXPECT_EQ(hex(serialize(death)), hex(bytes({0x08, 0x01, // timestamp = 1
                                                0x12, 0x0B, // metrics, 11 bytes
                                                0x0A, 0x05, 'b', 'd', 'S', 'e', 'q', // name
                                                0x20, 0x04,     // datatype Int64
                                                0x58, 0x03}))); // long_value = 3

    // DDATA of a Float gate: alias 7, 25.5 read at 1000 ms, seq 2.
    Payload data;
    data.set_timestamp(1000);
    // The arguments are gate, alias 7, value 25.5, no cause, timestamp 1000 and false for the last
    // flag; with false the bytes carry no name. 1000 encodes as the varint E8 07: the low seven
    // bits 0x68 get the continuation bit to make 0xE8, and 1000 >> 7 = 7. 25.5f is 0x41CC0000,
    // written little-endian after key 0x65 (field 12, fixed32).
    gateMetric(*data.add_metrics(), gateNamed("pv", false), 7, 25.5f, {}, 1000, false);
    // seq is set after the metric but is serialized last, because it is field 3 and protobuf
    // writes fields in field-number order.
    data.set_seq(2);
    EXPECT_EQ(hex(serialize(data)), hex(bytes({0x08, 0xE8, 0x07,             // timestamp = 1000
                                               0x12, 0x0C,                   // metrics, 12 bytes
                                               0x10, 0x07,                   // alias = 7
                                               0x18, 0xE8, 0x07,             // timestamp = 1000
                                               0x20, 0x09,                   // datatype Float
                                               0x65, 0x00, 0x00, 0xCC, 0x41, // float_value = 25.5
                                               0x18, 0x02})));               // seq = 2

    // A time gate without a value: Int32 null, Quality bad and the cause.
    Payload null;
    // With no value, the metric carries is_null (field 7) and a properties set (field 9). Quality
    // is the Int32 0, and Cause is a String (type 0x0C) in string_value (key 0x42). Because the
    // gate is time-valued, the datatype is Int32 rather than Float.
    gateMetric(*null.add_metrics(), gateNamed("step", true), 3, std::nullopt, "no answer", 1,
               false);
    EXPECT_EQ(hex(serialize(null)),
              hex(bytes({0x12, 0x2F,                                        // metrics, 47 bytes
                         0x10, 0x03,                                        // alias = 3
                         0x18, 0x01,                                        // timestamp = 1
                         0x20, 0x03,                                        // datatype Int32
                         0x38, 0x01,                                        // is_null
                         0x4A, 0x25,                                        // properties, 37
                         0x0A, 0x07, 'Q',  'u',  'a',  'l',  'i', 't', 'y', // keys
                         0x0A, 0x05, 'C',  'a',  'u',  's',  'e',           //
                         0x12, 0x04, 0x08, 0x03, 0x18, 0x00,                // Int32 0
                         0x12, 0x0D, 0x08, 0x0C, 0x42, 0x09,                // String
                         'n',  'o',  ' ',  'a',  'n',  's',  'w', 'e', 'r'})));

    // Signed Int32 as its two's complement in the unsigned field.
    Metric neg;
    // int_value is unsigned 32-bit, so -2 is stored as 0xFFFFFFFE, which takes five varint bytes
    // ending in 0x0F. Sign-extending it to 64 bits would produce ten bytes.
    setInt32(neg, -2);
    std::string negBytes;
    neg.SerializeToString(&negBytes);
    EXPECT_EQ(hex(negBytes), hex(bytes({0x20, 0x03, 0x50, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F})));
}

TEST(SparkplugPayload, ATimeGateInItsBirthCarriesSecondsAndTheControllersText) {
    Metric m;
    // 13000.0 is read as HHMMSS 01:30:00. Passing true as the last flag adds the name and the
    // Text, Quality and Writable properties, in that order.
    gateMetric(m, gateNamed("step", true, true), 9, 13000.0f, {}, 5, true); // 01:30:00
    EXPECT_EQ(m.name(), "step");
    EXPECT_EQ(m.alias(), 9u);
    EXPECT_EQ(m.datatype(), static_cast<std::uint32_t>(kInt32));
    EXPECT_EQ(static_cast<std::int32_t>(m.int_value()), 5400);
    ASSERT_EQ(m.properties().keys_size(), 3);
    EXPECT_EQ(m.properties().keys(0), "Text");
    EXPECT_EQ(m.properties().values(0).string_value(), "01:30:00");
    EXPECT_EQ(m.properties().keys(1), "Quality");
    EXPECT_EQ(m.properties().values(1).int_value(), 192u);
    EXPECT_EQ(m.properties().keys(2), "Writable");
    EXPECT_TRUE(m.properties().values(2).boolean_value());

    // The float's digits are taken as hours, minutes and seconds: 13000 gives 1*3600 + 30*60 =
    // 5400, and 995959 gives 359999.
    EXPECT_EQ(hhmmssToSeconds(13000.0f), 5400);
    EXPECT_EQ(hhmmssToSeconds(995959.0f), 99 * 3600 + 59 * 60 + 59);
    EXPECT_EQ(secondsText(5400), "01:30:00");
    // Negative seconds have no text form, so the result is nullopt.
    EXPECT_EQ(secondsText(-1), std::nullopt);
}

// commandValue either produces the text to be set on the gate or a refusal. For time gates,
// seconds become HH:MM:SS, so 5400 gives 01:30:00 and 61 gives 00:01:01.
TEST(SparkplugPayload, CommandValuesBecomeTheTextsThatSetChecks) {
    struct Case {
        const char* what;
        bool timeGate;
        std::function<void(Metric&)> fill;
        const char* text;    // "" when refused
        const char* refusal; // part of it
    } cases[] = {
        {"Float", false, [](Metric& m) { setFloat(m, 150.5f); }, "150.5", ""},
        {"Float 0.1", false, [](Metric& m) { setFloat(m, 0.1f); }, "0.1", ""},
        {"Double", false, [](Metric& m) { setDouble(m, -3.25); }, "-3.25", ""},
        {"Int32 negative", false, [](Metric& m) { setInt32(m, -40); }, "-40", ""},
        {"Int64", false, [](Metric& m) { setInt64(m, 150); }, "150", ""},
        {"time Int32", true, [](Metric& m) { setInt32(m, 5400); }, "01:30:00", ""},
        {"time Int64", true, [](Metric& m) { setInt64(m, 61); }, "00:01:01", ""},
        {"time negative", true, [](Metric& m) { setInt32(m, -5); }, "", "negative"},
        {"time fraction", true, [](Metric& m) { setDouble(m, 1.5); }, "", "whole number"},
        {"time far too large", true, [](Metric& m) { setFloat(m, 3.3e24f); }, "", "out of range"},
        {"time far too small", true, [](Metric& m) { setDouble(m, -1e300); }, "", "out of range"},
        {"null", false, [](Metric& m) { setNull(m, kFloat); }, "", "null"},
        {"Boolean", false, [](Metric& m) { setBoolean(m, true); }, "", "must be a number"},
        {"NaN", false, [](Metric& m) { setDouble(m, std::nan("")); }, "", "finite"},
    };
    // The Float cases expect the shortest text: 0.1f must come back as "0.1", not the float's
    // longer exact decimal. Time gates refuse negative, fractional and out-of-range values, while
    // any gate refuses null, Boolean and NaN.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Metric m;
        c.fill(m);
        CommandValue v = commandValue(m, gateNamed("g", c.timeGate, true));
        EXPECT_EQ(v.text, c.text);
        // An empty refusal in the table means the call must return no refusal text at all, not
        // merely a text that contains "".
        if (*c.refusal != '\0') {
            EXPECT_NE(v.refusal.find(c.refusal), std::string::npos) << v.refusal;
        } else {
            EXPECT_EQ(v.refusal, "");
        }
    }
}

namespace {

const char* kPlant = R"(prefix = "plant"
[broker]
client_id = "gw1"
[[line]]
name = "oven1"
port = "ttyUSB0"
stations = [1, 2]
[[line.gate]]
name = "pv"
address = "01M1"
)";

} // namespace

TEST(SparkplugConfig, TheSectionAndItsDefaults) {
    // Without a [sparkplug] section, config.sparkplug stays empty.
    auto none = parseConfig(kPlant, "plant.toml");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.config.sparkplug);

    // The third argument is the directory that the expected default stateFile,
    // <dir>/<group_id>-<edge_node_id>.bdseq, is built from.
    auto r = parseConfig(std::string(kPlant) + "[sparkplug]\ngroup_id = \"hall1\"\n"
                                               "edge_node_id = \"draxo-gw1\"\njson = false\n",
                         "plant.toml", "/etc/draxo");
    ASSERT_TRUE(r.ok()) << r.errors.front().text();
    ASSERT_TRUE(r.config.sparkplug);
    const SparkplugConfig& s = *r.config.sparkplug;
    EXPECT_EQ(s.groupId, "hall1");
    EXPECT_EQ(s.edgeNodeId, "draxo-gw1");
    EXPECT_FALSE(s.json);
    EXPECT_EQ(s.primaryHostId, "");
    // The state file path is checked only when STATE_DIRECTORY is unset.
    if (std::getenv("STATE_DIRECTORY") == nullptr) {
        EXPECT_EQ(s.stateFile, "/etc/draxo/hall1-draxo-gw1.bdseq");
    }
    // The station number is zero-padded to two digits: 1 gives "oven1_01".
    EXPECT_EQ(sparkplugDeviceId("oven1", 1), "oven1_01");
    EXPECT_EQ(sparkplugDeviceId("oven1", 12), "oven1_12");
}

// Each case appends one faulty section and must produce exactly one error, naming the dotted key
// and a line at or below [sparkplug]. Ids may not contain / + or #, edge_node_id must be present
// and non-empty, and group_id "STATE" is refused with a message about the primary host.
TEST(SparkplugConfig, IdsThatSparkplugForbidsAreRefusedWithTheirPlace) {
    struct Case {
        const char* section;
        const char* key;
        const char* message; // part of it
    } cases[] = {
        {"group_id = \"hall/1\"\nedge_node_id = \"gw\"\n", "sparkplug.group_id", "/ + #"},
        {"group_id = \"hall\"\nedge_node_id = \"gw+1\"\n", "sparkplug.edge_node_id", "/ + #"},
        {"group_id = \"hall\"\nedge_node_id = \"gw\"\nprimary_host_id = \"#\"\n",
         "sparkplug.primary_host_id", "/ + #"},
        {"group_id = \"hall\"\nedge_node_id = \"\"\n", "sparkplug.edge_node_id", "not empty"},
        {"group_id = \"hall\"\n", "sparkplug.edge_node_id", "missing"},
        {"group_id = \"STATE\"\nedge_node_id = \"gw\"\n", "sparkplug.group_id", "primary host"},
        {"group_id = \"hall\"\nedge_node_id = \"gw\"\njson = \"no\"\n", "sparkplug.json",
         "true or false"},
        {"group_id = \"hall\"\nedge_node_id = \"gw\"\ngroup = 1\n", "sparkplug.group", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        auto r = parseConfig(std::string(kPlant) + "[sparkplug]\n" + c.section, "plant.toml");
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].key, c.key);
        EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << r.errors[0].message;
        EXPECT_GE(r.errors[0].line, 11); // [sparkplug] or below
    }
}

TEST(SparkplugState, BdSeqIsKeptInItsFile) {
    // The process id in the directory name keeps concurrent test runs apart; the directory is
    // removed at the end.
    const auto dir =
        std::filesystem::temp_directory_path() / ("spb-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "node.bdseq").string();
    // A missing file loads as 0. So do unparsable text and the out-of-range 300, as the later
    // checks show.
    EXPECT_EQ(loadBdSeq(file), 0u); // none yet
    std::string why;
    ASSERT_TRUE(saveBdSeq(file, 7, why)) << why;
    EXPECT_EQ(loadBdSeq(file), 7u);
    // The temporary ofstream truncates the file and closes at the end of the statement, so the
    // text is on disk before loadBdSeq reads it.
    std::ofstream(file) << "garbage\n";
    EXPECT_EQ(loadBdSeq(file), 0u);
    std::ofstream(file) << "300\n";
    EXPECT_EQ(loadBdSeq(file), 0u);
    // Saving into a directory that does not exist fails and leaves a reason in why.
    EXPECT_FALSE(saveBdSeq((dir / "no" / "such" / "x").string(), 1, why));
    EXPECT_NE(why, "");
    std::filesystem::remove_all(dir);
}
