// `draxo serve` as a Sparkplug B edge node, against a real mosquitto and
// rexsim lines, seen by a Sparkplug host written for the tests: it decodes
// every message with the gateway's own payload definition and checks the
// order of births, seq, deaths and commands.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sstream>

#include "gateway_rig.h"
#include "sparkplug_b.pb.h"

using namespace gwtest;
using Payload = draxo::spb::Payload;
using Metric = draxo::spb::Payload::Metric;

namespace {

// Sparkplug topics start with the namespace and the group. hall matches group_id in configText, so
// node topics read spBv1.0/hall/NBIRTH/gw.
constexpr char kRoot[] = "spBv1.0/hall/";

// Builds one [[line]] table with a 100 ms reply time-out. A station is skipped after three
// failures and tried again after 2, so a silenced station dies and comes back within the tests'
// waits. Gates are appended as [[line.gate]] tables.
std::string lineSection(const std::string& name, const std::string& port,
                        const std::string& stations, const std::string& gates) {
    return "[[line]]\nname = \"" + name + "\"\nport = \"" + port +
           "\"\ntimeout_ms = 100\nstations = " + stations + "\nskip_after = 3\nretry_after = 2\n" +
           gates;
}

// Each gate is read every 0.2. The extra lines come after the gate's header, so they set options
// of this gate.
std::string gate(const std::string& name, const std::string& address,
                 const std::string& extra = {}) {
    return "[[line.gate]]\nname = \"" + name + "\"\naddress = \"" + address +
           "\"\ninterval = 0.2\n" + extra;
}

std::string configText(unsigned port, const std::string& clientId, const std::string& lines,
                       const std::string& sparkplugExtra, const std::string& stateFile) {
    std::ostringstream s;
    s << "prefix = \"plant\"\nstatus_interval = 1\n[broker]\nhost = \"127.0.0.1\"\nport = " << port
      << "\nclient_id = \"" << clientId << "\"\n"
      << lines << "[sparkplug]\ngroup_id = \"hall\"\nedge_node_id = \"gw\"\nstate_file = \""
      << stateFile << "\"\n"
      << sparkplugExtra;
    return s.str();
}

// A payload that fails to parse fails the test, naming its topic, and the partly filled payload is
// still returned.
Payload decode(const Received& r) {
    Payload p;
    EXPECT_TRUE(p.ParseFromString(r.payload)) << r.topic;
    return p;
}

// Returns the first metric with that name, or null. The pointer refers into p, which must outlive
// it.
const Metric* metric(const Payload& p, const std::string& name) {
    for (const auto& m : p.metrics()) {
        if (m.name() == name) {
            return &m;
        }
    }
    return nullptr;
}

// Reads a metric property as text. Strings come as they are, and booleans as true or false. Ints
// are read as signed 32-bit, so a negative value stored in the unsigned field reads back negative.
// An absent key, or another type, gives ?.
std::string property(const Metric& m, const std::string& key) {
    for (int i = 0; i < m.properties().keys_size(); ++i) {
        if (m.properties().keys(i) == key) {
            const auto& v = m.properties().values(i);
            if (v.has_string_value()) {
                return v.string_value();
            }
            if (v.has_int_value()) {
                return std::to_string(static_cast<std::int32_t>(v.int_value()));
            }
            if (v.has_boolean_value()) {
                return v.boolean_value() ? "true" : "false";
            }
        }
    }
    return "?";
}

// A missing bdSeq fails the test and gives 999, a value that no (n + 1) % 256 comparison can
// equal.
std::uint64_t bdSeqOf(const Payload& p) {
    const Metric* m = metric(p, "bdSeq");
    EXPECT_TRUE(m != nullptr);
    return m != nullptr ? m->long_value() : 999;
}

// The messages of the node (everything but STATE and commands), in order,
// from the last NBIRTH on; their seq must run on by one.
void expectSeqRuns(const Probe& host) {
    // STATE topics lie outside kRoot, and commands and NDEATH are left out by their names; what
    // remains is the node's own traffic.
    std::vector<Received> mine;
    for (const auto& r : host.all()) {
        if (r.topic.rfind(kRoot, 0) == 0 && r.topic.find("CMD") == std::string::npos &&
            r.topic.find("NDEATH") == std::string::npos) {
            mine.push_back(r);
        }
    }
    std::optional<std::uint64_t> last;
    for (const auto& r : mine) {
        Payload p = decode(r);
        ASSERT_TRUE(p.has_seq()) << r.topic;
        // Every NBIRTH starts seq at 0. Every other message must follow the one before it by one,
        // wrapping from 255 to 0.
        if (r.topic.find("/NBIRTH/") != std::string::npos) {
            EXPECT_EQ(p.seq(), 0u);
        } else if (last) {
            EXPECT_EQ(p.seq(), (*last + 1) % 256) << r.topic;
        }
        last = p.seq();
    }
}

// Prefixes kRoot, so NBIRTH/gw becomes spBv1.0/hall/NBIRTH/gw.
auto onTopic(const std::string& suffix) {
    return std::string(kRoot) + suffix;
}

// Accepts the first message on the topic.
auto any = [](const Received&) { return true; };

// A missing message fails the test with the given context, usually the gateway log. An empty
// Received lets the test go on and report more.
Received must(std::optional<Received> r, const std::string& what) {
    EXPECT_TRUE(r) << what;
    return r ? *r : Received{};
}

// A command as a host sends it.
std::string command(const std::string& name, const std::function<void(Metric&)>& fill) {
    // The timestamp is a fixed 1. One metric, named and filled by the caller, is serialized.
    Payload p;
    p.set_timestamp(1);
    Metric* m = p.add_metrics();
    m->set_name(name);
    fill(*m);
    std::string out;
    p.SerializeToString(&out);
    return out;
}

} // namespace

// Station 1 of the simulator holds 123 at S1 and 01.30.00 at the TM reached through PN01 SN02,
// which gate step selects with PN = 1, SN = 2. Gate b on station 2 is sent only when it moves
// beyond its deadband of 5.
TEST(Sparkplug, BirthsInOrderWithSeqValuesAndRebirthOnCommand) {
    Broker broker;
    TempDir dir;
    Sim sim(shortLink(), {"--stations", "1,2", "--frozen"});
    ASSERT_EQ(sim.control("set 1 S1 123"), "OK");
    ASSERT_EQ(sim.control("set 1 PN01SN02TM 01.30.00"), "OK");
    Probe host(broker.port(), {"spBv1.0/#", "plant/#"});
    ASSERT_TRUE(host.waitConnected());
    Gateway gw(
        configText(broker.port(), "gw-birth",
                   lineSection("oven", sim.link(), "[1, 2]",
                               gate("sp", "01S1", "writable = true\n") +
                                   gate("step", "01TM", "select = { PN = 1, SN = 2 }\n") +
                                   gate("b", "02S1", "publish = \"on-change\"\ndeadband = 5\n")),
                   "json = false\n", (dir / "bdseq").string()));

    // Births come as one NBIRTH for the node, then one DBIRTH per station, named line_station:
    // oven_01 and oven_02.
    Received nbirth = must(host.waitFor(onTopic("NBIRTH/gw"), any), gw.log());
    Received d1 = must(host.waitFor(onTopic("DBIRTH/gw/oven_01"), any), gw.log());
    Received d2 = must(host.waitFor(onTopic("DBIRTH/gw/oven_02"), any), gw.log());
    Payload nb = decode(nbirth);
    EXPECT_EQ(nb.seq(), 0u);
    EXPECT_EQ(bdSeqOf(nb), 0u); // the first session of this state file
    ASSERT_TRUE(metric(nb, "Node Control/Rebirth"));
    // These are Sparkplug B datatype codes: 11 is Boolean for the rebirth control, and 10 is
    // Double for the read rate.
    EXPECT_EQ(metric(nb, "Node Control/Rebirth")->datatype(), 11u);
    ASSERT_TRUE(metric(nb, "Lines/oven/Port open"));
    ASSERT_TRUE(metric(nb, "Lines/oven/Reads per second"));
    EXPECT_EQ(metric(nb, "Lines/oven/Reads per second")->datatype(), 10u);

    Payload db = decode(d1);
    const Metric* sp = metric(db, "sp");
    ASSERT_TRUE(sp);
    // 9 is Float for a plain gate. A time gate like step is 3, Int32 seconds, with its text in a
    // property.
    EXPECT_EQ(sp->datatype(), 9u);
    EXPECT_TRUE(sp->has_alias());
    const Metric* step = metric(db, "step");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->datatype(), 3u);
    EXPECT_EQ(property(*step, "Writable"), "false");
    EXPECT_EQ(property(*sp, "Writable"), "true");

    // The values follow in DDATA by alias where the birth had none yet.
    auto value = [&](std::uint64_t alias, const std::function<bool(const Metric&)>& pred) {
        return host.waitFor(onTopic("DDATA/gw/oven_01"), [&](const Received& r) {
            Payload p = decode(r);
            for (const auto& m : p.metrics()) {
                if (m.alias() == alias && pred(m)) {
                    return true;
                }
            }
            return false;
        });
    };
    // If the birth already carries a value that satisfies pred, nothing more is awaited. Otherwise
    // the value must arrive by alias in DDATA.
    auto holds = [&](const Metric* birth, const std::function<bool(const Metric&)>& pred) {
        return (birth->has_float_value() || birth->has_int_value()) && pred(*birth)
                   ? true
                   : value(birth->alias(), pred).has_value();
    };
    EXPECT_TRUE(holds(sp, [](const Metric& m) { return m.float_value() == 123.0f; }));
    EXPECT_TRUE(holds(step, [](const Metric& m) {
        // 01:30:00 is 3600 + 1800 = 5400 seconds, and the Text property gives the time with
        // colons.
        return static_cast<std::int32_t>(m.int_value()) == 5400 &&
               property(m, "Text") == "01:30:00";
    }));

    // A change goes out in DDATA; one within the deadband does not.
    ASSERT_EQ(sim.control("set 1 S1 50"), "OK");
    auto ddata = value(sp->alias(), [](const Metric& m) { return m.float_value() == 50.0f; });
    ASSERT_TRUE(ddata) << gw.log();
    const std::uint64_t bAlias = metric(decode(d2), "b")->alias();
    ASSERT_EQ(sim.control("set 2 S1 27"), "OK"); // 25 -> 27: within 5
    // 40 is 15 away from the last value sent, beyond the deadband, so it goes out.
    ASSERT_EQ(sim.control("set 2 S1 40"), "OK");
    auto bData = host.waitFor(onTopic("DDATA/gw/oven_02"), [&](const Received& r) {
        return decode(r).metrics(0).alias() == bAlias;
    });
    ASSERT_TRUE(bData);
    EXPECT_EQ(decode(*bData).metrics(0).float_value(), 40.0f);
    // Exactly one DDATA on oven_02, the 40: the 27 was never sent.
    EXPECT_EQ(host.on(onTopic("DDATA/gw/oven_02")).size(), 1u);

    // For the closing note: what the host saw.
    std::cout << "NBIRTH " << nbirth.topic << "\n"
              << nb.DebugString() << "DBIRTH " << d1.topic << "\n"
              << db.DebugString() << "DDATA " << ddata->topic << "\n"
              << decode(*ddata).DebugString();

    // Rebirth on command: NBIRTH with the same bdSeq and seq 0, then every DBIRTH.
    const auto before = Clock::now();
    // A Node Control/Rebirth command with Boolean true, as a host sends it.
    host.publish(onTopic("NCMD/gw"), command("Node Control/Rebirth", [](Metric& m) {
                     m.set_datatype(11);
                     m.set_boolean_value(true);
                 }));
    auto again =
        host.waitFor(onTopic("NBIRTH/gw"), [&](const Received& r) { return r.at > before; });
    ASSERT_TRUE(again) << gw.log();
    // A rebirth keeps the session's bdSeq; only a new session moves it on.
    EXPECT_EQ(bdSeqOf(decode(*again)), 0u);
    EXPECT_TRUE(host.waitFor(onTopic("DBIRTH/gw/oven_01"),
                             [&](const Received& r) { return r.at > again->at; }));
    EXPECT_TRUE(host.waitFor(onTopic("DBIRTH/gw/oven_02"),
                             [&](const Received& r) { return r.at > again->at; }));
    // Gives the messages after the rebirth time to arrive before seq is checked.
    std::this_thread::sleep_for(500ms);
    expectSeqRuns(host);

    // json = false: nothing on the JSON topics.
    for (const auto& r : host.all()) {
        // rfind from 0 tests for a plant/ prefix, and no topic may have one.
        EXPECT_NE(r.topic.rfind("plant/", 0), 0u) << r.topic;
    }

    // A clean stop says NDEATH with the session's bdSeq.
    EXPECT_EQ(gw.stop(SIGTERM), 0) << gw.log();
    // After SIGTERM, NDEATH must arrive within 5 s, carrying the same bdSeq as the births.
    auto death = host.waitFor(onTopic("NDEATH/gw"), any, 5s);
    ASSERT_TRUE(death) << gw.log();
    EXPECT_EQ(bdSeqOf(decode(*death)), 0u);
}

// SIGKILL gives the gateway no chance to publish, so the NDEATH seen comes from the will set at
// connect, with that session's bdSeq. A second gateway on the same state file then births with the
// next bdSeq, (first + 1) % 256.
TEST(Sparkplug, TheWillSaysNdeathAfterSigkillAndBdSeqGoesOnAfterARestart) {
    Broker broker;
    TempDir dir;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe host(broker.port(), {"spBv1.0/#", "plant/#"});
    ASSERT_TRUE(host.waitConnected());
    const std::string config = configText(
        broker.port(), "gw-will", lineSection("oven", sim.link(), "[1]", gate("sp", "01S1")), "",
        (dir / "bdseq").string());
    std::uint64_t first = 0;
    {
        // This gateway lives only in this block, so it is gone before the second one starts with
        // the same client id and state file.
        Gateway gw(config);
        Received nb = must(host.waitFor(onTopic("NBIRTH/gw"), any), gw.log());
        first = bdSeqOf(decode(nb));
        // JSON beside: the values are on their topics too.
        EXPECT_TRUE(host.waitFor("plant/oven/sp", any));
        gw.process().signal(SIGKILL);
        auto will = host.waitFor(onTopic("NDEATH/gw"), any, 10s);
        ASSERT_TRUE(will);
        EXPECT_EQ(bdSeqOf(decode(*will)), first);
        // Reaps the killed process; its exit status is not checked.
        gw.stop();
    }
    // Forgets what the host has seen, so the wait below can only find the new NBIRTH.
    host.clear();
    Gateway gw(config);
    Received nb = must(host.waitFor(onTopic("NBIRTH/gw"), any), gw.log());
    EXPECT_EQ(bdSeqOf(decode(nb)), (first + 1) % 256);
    EXPECT_EQ(gw.stop(SIGTERM), 0);
}

// Line oven goes through a relay that can silence one station. Line kiln talks to a simulator of
// its own, which can be killed and started again.
TEST(Sparkplug, ASilentStationAndALostPortGiveDdeathAndANewDbirth) {
    Broker broker;
    TempDir dir;
    Sim sim(shortLink(), {"--stations", "1,2", "--frozen"});
    Relay relay(shortLink(), sim.link());
    Sim kiln(shortLink(), {"--stations", "1", "--frozen"});
    Probe host(broker.port(), {"spBv1.0/#"});
    ASSERT_TRUE(host.waitConnected());
    Gateway gw(configText(
        broker.port(), "gw-death",
        lineSection("oven", relay.link(), "[1, 2]", gate("a", "01S1") + gate("b", "02S1")) +
            lineSection("kiln", kiln.link(), "[1]", gate("sp", "01S1")),
        "json = false\n", (dir / "bdseq").string()));
    ASSERT_TRUE(host.waitFor(onTopic("DBIRTH/gw/oven_02"), any)) << gw.log();
    ASSERT_TRUE(host.waitFor(onTopic("DBIRTH/gw/kiln_01"), any)) << gw.log();

    // With station 2 silent, three failures skip it and a DDEATH for oven_02 follows, with seq.
    // Once it answers again, a try brings a new DBIRTH. Station 1 on the same line never dies.
    relay.silence(2, true);
    auto death = host.waitFor(onTopic("DDEATH/gw/oven_02"), any);
    ASSERT_TRUE(death) << gw.log();
    EXPECT_TRUE(decode(*death).has_seq());
    relay.silence(2, false);
    EXPECT_TRUE(host.waitFor(onTopic("DBIRTH/gw/oven_02"), [&](const Received& r) {
        return r.at > death->at;
    })) << gw.log();
    EXPECT_TRUE(host.on(onTopic("DDEATH/gw/oven_01")).empty());

    // Killing the kiln simulator loses its port. The result is a DDEATH for kiln_01 and an NDATA
    // with a false boolean, the port no longer open.
    kiln.kill();
    auto lost = host.waitFor(onTopic("DDEATH/gw/kiln_01"), any);
    ASSERT_TRUE(lost) << gw.log();
    // The line's port state goes out in NDATA.
    EXPECT_TRUE(host.waitFor(onTopic("NDATA/gw"), [](const Received& r) {
        Payload p = decode(r);
        for (const auto& m : p.metrics()) {
            if (m.has_boolean_value() && !m.boolean_value()) {
                return true;
            }
        }
        return false;
    }));
    kiln.start();
    // The 40 s wait allows for the back-off between reopen attempts.
    EXPECT_TRUE(host.waitFor(
        onTopic("DBIRTH/gw/kiln_01"), [&](const Received& r) { return r.at > lost->at; }, 40s))
        << gw.log();
    // seq must run on across the deaths and births too.
    expectSeqRuns(host);
    EXPECT_EQ(gw.stop(), 0);
}

// Each refused command leaves its reason in the log and nothing on the line. The loop waits up to
// 5 s for that text before checking it.
TEST(Sparkplug, DcmdWritesAreCheckedLikeSetAndVerified) {
    Broker broker;
    TempDir dir;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe host(broker.port(), {"spBv1.0/#"});
    ASSERT_TRUE(host.waitConnected());
    Gateway gw(configText(broker.port(), "gw-dcmd",
                          lineSection("oven", sim.link(), "[1]",
                                      gate("sp", "01S1", "writable = true\n") + gate("pv", "01M1") +
                                          gate("time", "01TR", "writable = true\n")),
                          "json = false\n", (dir / "bdseq").string()));
    Received birth = must(host.waitFor(onTopic("DBIRTH/gw/oven_01"), any), gw.log());
    const std::uint64_t spAlias = metric(decode(birth), "sp")->alias();
    const std::string dcmd = onTopic("DCMD/gw/oven_01");

    // Refused: nothing goes to the line.
    const int writesBefore = writesInTrace(sim.trace());
    struct Case {
        const char* what;
        std::string payload;
        bool retain;
        const char* log; // part of the line logged
    } cases[] = {
        {"out of range",
         command("sp",
                 [](Metric& m) {
                     m.set_datatype(9);
                     m.set_float_value(99999999.0f);
                 }),
         false, "DCMD oven_01 sp refused"},
        {"not writable",
         command("pv",
                 [](Metric& m) {
                     m.set_datatype(9);
                     m.set_float_value(1.0f);
                 }),
         false, "not writable"},
        {"no such metric",
         command("nosuch",
                 [](Metric& m) {
                     m.set_datatype(9);
                     m.set_float_value(1.0f);
                 }),
         false, "has no such metric"},
        {"negative time",
         command("time",
                 [](Metric& m) {
                     m.set_datatype(3);
                     // Sparkplug carries Int32 in an unsigned field. The cast stores the
                     // two's-complement bits of -5, which the gateway reads as negative.
                     m.set_int_value(static_cast<std::uint32_t>(-5));
                 }),
         false, "cannot be negative"},
        {"text",
         command("sp",
                 [](Metric& m) {
                     m.set_datatype(11);
                     m.set_boolean_value(true);
                 }),
         false, "must be a number"},
        {"not protobuf", "{\"value\": 150}", false, "not a Sparkplug B payload"},
        {"retained",
         command("sp",
                 [](Metric& m) {
                     m.set_datatype(9);
                     m.set_float_value(150.0f);
                 }),
         true, "retained command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.publish(dcmd, c.payload, c.retain);
        const auto until = Clock::now() + 5s;
        while (gw.log().find(c.log) == std::string::npos && Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(gw.log().find(c.log), std::string::npos) << gw.log();
        if (c.retain) {
            // An empty retained publish removes the retained command from the broker, so it is not
            // delivered again.
            host.publish(dcmd, "", true);
        }
    }
    std::this_thread::sleep_for(300ms);
    // No write reached the simulator, and S1 still holds its start value, 25.
    EXPECT_EQ(writesInTrace(sim.trace()), writesBefore);
    EXPECT_EQ(sim.control("get 1 S1"), "0025.0");

    // Taken: written, and the read-back follows in DDATA; by name and by alias.
    host.publish(dcmd, command("sp", [](Metric& m) {
                     m.set_datatype(9);
                     m.set_float_value(150.0f);
                 }));
    // The write is followed by a read-back, sent as DDATA under sp's alias.
    auto back = host.waitFor(onTopic("DDATA/gw/oven_01"), [&](const Received& r) {
        const Payload p = decode(r);
        return p.metrics(0).alias() == spAlias && p.metrics(0).float_value() == 150.0f;
    });
    ASSERT_TRUE(back) << gw.log();
    EXPECT_EQ(sim.control("get 1 S1"), "0150.0");
    // A command by alias alone, with no name, carries an Int32 value for a Float gate; -40 is
    // written as -40.0.
    Payload byAlias;
    Metric* m = byAlias.add_metrics();
    m->set_alias(spAlias);
    m->set_datatype(3);
    m->set_int_value(static_cast<std::uint32_t>(-40));
    std::string bytes;
    byAlias.SerializeToString(&bytes);
    host.publish(dcmd, bytes);
    EXPECT_TRUE(host.waitFor(onTopic("DDATA/gw/oven_01"), [&](const Received& r) {
        const Payload p = decode(r);
        return p.metrics(0).alias() == spAlias && p.metrics(0).float_value() == -40.0f;
    })) << gw.log();
    EXPECT_EQ(sim.control("get 1 S1"), "-040.0");

    // A time gate takes Int32 seconds and reads back as seconds and text.
    const std::uint64_t timeAlias = metric(decode(birth), "time")->alias();
    // 5400 seconds becomes 01.30.00 on the controller. It reads back as 5400 with text 01:30:00.
    host.publish(dcmd, command("time", [](Metric& x) {
                     x.set_datatype(3);
                     x.set_int_value(5400);
                 }));
    auto time = host.waitFor(onTopic("DDATA/gw/oven_01"), [&](const Received& r) {
        const Payload p = decode(r);
        return p.metrics(0).alias() == timeAlias && p.metrics(0).int_value() == 5400u;
    });
    ASSERT_TRUE(time) << gw.log();
    EXPECT_EQ(property(decode(*time).metrics(0), "Text"), "01:30:00");
    EXPECT_EQ(sim.control("get 1 TR"), "01.30.00");
    EXPECT_EQ(gw.stop(), 0);
}

// With primary_host_id set, births wait until the host's STATE says online. Offline brings NDEATH,
// and online again brings a new session whose bdSeq is one more. A STATE with an older timestamp
// than the last one seen changes nothing.
TEST(Sparkplug, BirthsWaitForThePrimaryHostAndFollowItsComings) {
    Broker broker;
    TempDir dir;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe host(broker.port(), {"spBv1.0/hall/#"});
    ASSERT_TRUE(host.waitConnected());
    Gateway gw(configText(broker.port(), "gw-primary",
                          lineSection("oven", sim.link(), "[1]", gate("sp", "01S1")),
                          "json = false\nprimary_host_id = \"scada\"\n", (dir / "bdseq").string()));
    const auto until = Clock::now() + 10s;
    while (gw.log().find("waiting for primary host scada") == std::string::npos &&
           Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(gw.log().find("waiting for primary host scada"), std::string::npos) << gw.log();
    std::this_thread::sleep_for(1s); // values are read meanwhile, births wait
    EXPECT_TRUE(host.on(onTopic("NBIRTH/gw")).empty());

    host.publish("spBv1.0/STATE/scada", R"({"online": true, "timestamp": 1000})", true);
    Received nb = must(host.waitFor(onTopic("NBIRTH/gw"), any), gw.log());
    EXPECT_TRUE(host.waitFor(onTopic("DBIRTH/gw/oven_01"), any));
    const std::uint64_t first = bdSeqOf(decode(nb));

    host.publish("spBv1.0/STATE/scada", R"({"online": false, "timestamp": 2000})", true);
    auto death = host.waitFor(onTopic("NDEATH/gw"), any);
    ASSERT_TRUE(death) << gw.log();
    EXPECT_EQ(bdSeqOf(decode(*death)), first);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(host.on(onTopic("NBIRTH/gw")).size(), 1u);

    host.publish("spBv1.0/STATE/scada", R"({"online": true, "timestamp": 3000})", true);
    auto again =
        host.waitFor(onTopic("NBIRTH/gw"), [&](const Received& r) { return r.at > death->at; });
    ASSERT_TRUE(again) << gw.log();
    EXPECT_EQ(bdSeqOf(decode(*again)), (first + 1) % 256);
    // A STATE older than the last one seen is passed over.
    host.publish("spBv1.0/STATE/scada", R"({"online": false, "timestamp": 2500})", true);
    // Gives an NDEATH time to arrive if one were sent; there must still be only the one.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(host.on(onTopic("NDEATH/gw")).size(), 1u);
    EXPECT_EQ(gw.stop(), 0);
    // Removes the retained STATE from the broker.
    host.publish("spBv1.0/STATE/scada", "", true);
}

// Gate b is sent on change with a max_age of 0.5. The value never moves, so each DDATA for b after
// the birth is due to its age, and three are expected within 10 s.
TEST(Sparkplug, AnUnchangedValueGoesOutAgainOnceItIsMaxAgeOld) {
    Broker broker;
    TempDir dir;
    Sim sim(shortLink(), {"--stations", "1", "--frozen"});
    Probe host(broker.port(), {"spBv1.0/#"});
    ASSERT_TRUE(host.waitConnected());
    Gateway gw(
        configText(broker.port(), "gw-age",
                   lineSection("oven", sim.link(), "[1]",
                               gate("b", "01S1", "publish = \"on-change\"\nmax_age = 0.5\n")),
                   "json = false\n", (dir / "bdseq").string()));
    Received birth = must(host.waitFor(onTopic("DBIRTH/gw/oven_01"), any), gw.log());
    const Payload bornWith = decode(birth);
    const Metric* b = metric(bornWith, "b");
    ASSERT_TRUE(b);
    const std::uint64_t alias = b->alias();
    // The value never changes; still it is sent again and again.
    auto sends = [&] {
        // Counts every metric with b's alias across all the DDATA seen.
        std::size_t n = 0;
        for (const Received& r : host.on(onTopic("DDATA/gw/oven_01"))) {
            const Payload p = decode(r);
            for (const auto& m : p.metrics()) {
                n += m.alias() == alias ? 1 : 0;
            }
        }
        return n;
    };
    const auto deadline = Clock::now() + 10s;
    while (sends() < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(sends(), 3u) << gw.log();
}
