/*
 * A Sparkplug B edge node with its own libmosquitto client. Each configured station of each line
 * is a device, and line observers feed readings, station state, port state and read rates into
 * NBIRTH, DBIRTH, DDATA, DDEATH and NDATA messages. One mutex guards all session state and keeps
 * the publishes in order, since the observers, the network loop and the library callbacks all call
 * in. Before each connect, the network thread sets the NDEATH will with a bdSeq kept in a state
 * file; it reconnects with back-off, and it ends the session when a configured primary host goes
 * offline. NCMD asks for a rebirth, and DCMD metrics are checked and queued as writes.
 */
#include "edge_node.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <thread>

#include "spb_payload.h"

namespace draxo::serve {

namespace fs = std::filesystem;

// A missing or unreadable file, or a number above 255, gives 0.
unsigned loadBdSeq(const std::string& file) {
    std::ifstream f(file);
    unsigned long v = 0;
    if (!(f >> v) || v > 255) {
        return 0;
    }
    return static_cast<unsigned>(v);
}

// The number goes to file.tmp first and is then renamed over the file, so the file holds either
// the old number or the new one in full.
bool saveBdSeq(const std::string& file, unsigned next, std::string& why) {
    const std::string tmp = file + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!(f << next << '\n') || !f.flush()) {
            why = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        why = "cannot rename " + tmp + " to " + file + ": " + ec.message();
        return false;
    }
    return true;
}

namespace {

using namespace spb;

// Milliseconds since the Unix epoch, for payload timestamps and the gate states' ts.
std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void libraryInit() {
    // The initializer of a function-local static runs once, even with concurrent calls, so
    // mosquitto_lib_init runs only on the first start().
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

class Node final : public EdgeNode {
  public:
    Node(const Config& config, ValueCheck check, QueueWrite queue, Log log);
    ~Node() override;
    LineObserver& observer(std::size_t line) override { return *observers_[line]; }
    bool start(std::string& why) override;
    void stop(std::chrono::milliseconds grace) override;
    // A message taken in elsewhere goes through the same checks as one from this node's own
    // subscriptions, retained and malformed ones included.
    void command(const mosquitto_message& message) override { onCommand(&message); }

    // From the lines.
    void gateRead(std::size_t line, std::size_t gate, std::optional<float> value,
                  const std::string& cause);
    void stationState(std::size_t line, unsigned station, bool answering);
    void portState(std::size_t line, bool open, const std::string& cause);
    void readRate(std::size_t line, double perSecond);
    void writeDone(std::size_t line, const WriteRequest& r, const std::string& outcome,
                   const std::string& cause);

  private:
    // Carries its line's index, so each line's observer calls the Node's methods with it.
    class LineHook final : public LineObserver {
      public:
        LineHook(Node& node, std::size_t line) : node_(node), line_(line) {}
        void gateRead(std::size_t gate, std::optional<float> value,
                      const std::string& cause) override {
            node_.gateRead(line_, gate, value, cause);
        }
        void stationState(unsigned station, bool answering) override {
            node_.stationState(line_, station, answering);
        }
        void portState(bool open, const std::string& cause) override {
            node_.portState(line_, open, cause);
        }
        void readRate(double perSecond) override { node_.readRate(line_, perSecond); }
        void writeDone(const WriteRequest& r, const std::string& outcome,
                       const std::string& cause) override {
            node_.writeDone(line_, r, outcome, cause);
        }

      private:
        Node& node_;
        std::size_t line_;
    };
    // value, cause and ts are the last reading; the sent fields hold what was last published, and
    // ddataLocked compares against them for the deadband and for max_age.
    struct GateState {
        std::uint64_t alias = 0;
        std::optional<float> value;
        std::string cause = "not read yet";
        std::uint64_t ts = 0;
        bool sent = false; // in this device's life
        std::optional<float> sentValue;
        std::uint64_t sentTs = 0; // ts of the value last sent
    };
    // One per configured station. alive follows the readings and the station state, born follows
    // what this session has published, and a device can be alive and not yet born.
    struct Device {
        std::string id;
        std::size_t line = 0;
        unsigned station = 0;
        std::vector<std::size_t> gates; // indices into the line's gates
        bool alive = false;             // the station answers
        bool born = false;              // DBIRTH sent in this session
    };
    // Port state and read rate for the line's NDATA, with the aliases given in the constructor and
    // the state of each gate in config order.
    struct LineState {
        bool open = false;
        std::string cause = "not opened yet";
        double rate = 0;
        std::uint64_t aliasOpen = 0, aliasCause = 0, aliasRate = 0;
        std::vector<GateState> gates;
    };

    std::string topic(std::string_view type, std::string_view device = {}) const;
    void publishLocked(const std::string& topic, Payload& p, bool withSeq, int qos = 0,
                       int* mid = nullptr);
    void birthLocked();
    void dbirthLocked(Device& d);
    void ddeathLocked(Device& d);
    void ddataLocked(Device& d, std::size_t gate);
    void lineMetric(Metric& m, const LineState& l, int which, bool birth,
                    const std::string& lineName) const;
    Device* deviceOf(std::size_t line, unsigned station);
    void ndeathPayload(Payload& p) const;
    void prepareSession();
    void networkLoop();
    void goodbye(std::chrono::milliseconds grace);
    void onCommand(const mosquitto_message* m);
    void onState(const mosquitto_message* m);

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m);

    Config config_;
    SparkplugConfig spb_;
    ValueCheck check_;
    QueueWrite queue_;
    Log log_;
    std::string clientId_;
    std::vector<std::unique_ptr<LineHook>> observers_;

    std::mutex mutex_; // everything below, and the order of the publishes
    std::vector<LineState> lines_;
    std::vector<Device> devices_;
    // bdSeq_ is the number for this session's will and NBIRTH. seq_ counts 0 to 255 over the
    // publishes that carry a sequence number.
    unsigned bdSeq_ = 0;
    unsigned seq_ = 0;
    bool connected_ = false;
    bool hostOnline_ = false;
    // -1 lets the first STATE with any non-negative timestamp through.
    std::int64_t hostTimestamp_ = -1;
    bool born_ = false;
    bool endSession_ = false; // the primary host went: NDEATH, reconnect
    // The mid of the final NDEATH sent by goodbye(); onPublish sets goodbyeSent_ when that mid is
    // confirmed.
    int goodbyeMid_ = -1;
    bool goodbyeSent_ = false;

    mosquitto* mosq_ = nullptr;
    std::thread network_;
    std::atomic<bool> stopping_{false};
    std::mutex netMutex_;
    std::condition_variable netCv_;
    std::chrono::milliseconds grace_{0};
};

// Needs config.sparkplug to be set, because *config.sparkplug is copied.
Node::Node(const Config& config, ValueCheck check, QueueWrite queue, Log log)
    : config_(config), spb_(*config.sparkplug), check_(std::move(check)), queue_(std::move(queue)),
      log_(std::move(log)) {
    // With the JSON topics beside, the JSON connection keeps the client id.
    clientId_ = spb_.json ? config.broker.clientId + "-spb" : config.broker.clientId;
    std::uint64_t alias = 1;
    for (std::size_t li = 0; li < config_.lines.size(); ++li) {
        const LineConfig& l = config_.lines[li];
        observers_.push_back(std::make_unique<LineHook>(*this, li));
        LineState ls;
        ls.aliasOpen = alias++;
        ls.aliasCause = alias++;
        ls.aliasRate = alias++;
        ls.gates.resize(l.gates.size());
        for (auto& g : ls.gates) {
            g.alias = alias++;
        }
        lines_.push_back(std::move(ls));
        // A device holds the indices of the gates whose station is its own; a gate whose station
        // is not among the line's stations belongs to no device.
        for (unsigned st : l.stations) {
            Device d;
            d.id = sparkplugDeviceId(l.name, st);
            d.line = li;
            d.station = st;
            for (std::size_t gi = 0; gi < l.gates.size(); ++gi) {
                if (l.gates[gi].station == st) {
                    d.gates.push_back(gi);
                }
            }
            devices_.push_back(std::move(d));
        }
    }
}

Node::~Node() {
    // stop(0) joins the network thread first, so the client is destroyed only when nothing uses it
    // any more.
    stop(std::chrono::milliseconds(0));
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

std::string Node::topic(std::string_view type, std::string_view device) const {
    // For example namespace/group/DDATA/edgeNode/device; without a device, the node's own topic.
    std::string t = std::string(kNamespace) + "/" + spb_.groupId + "/" + std::string(type) + "/" +
                    spb_.edgeNodeId;
    if (!device.empty()) {
        t += "/" + std::string(device);
    }
    return t;
}

void Node::publishLocked(const std::string& t, Payload& p, bool withSeq, int qos, int* mid) {
    // The caller holds mutex_. While disconnected, the message is dropped, and seq_ does not
    // advance.
    if (!connected_) {
        return;
    }
    p.set_timestamp(nowMs());
    if (withSeq) {
        p.set_seq(seq_);
        // The sequence number wraps after 255 to 0, and birthLocked resets it to 0 for each
        // NBIRTH.
        seq_ = (seq_ + 1) % 256;
    }
    const std::string bytes = serialize(p);
    // Messages are not retained; the QoS is 0 unless the caller asks for more, as goodbye() does.
    int rc = mosquitto_publish(mosq_, mid, t.c_str(), static_cast<int>(bytes.size()), bytes.data(),
                               qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The session is ending; the next one births everything anew.
        log_("sparkplug: not published on " + t + ": " + mosquitto_strerror(rc));
    }
}

void Node::ndeathPayload(Payload& p) const {
    // Only the bdSeq metric. NBIRTH begins with the same metric, so a host can pair a death with
    // the birth it ends.
    Metric* m = p.add_metrics();
    m->set_name(std::string(kBdSeq));
    setInt64(*m, bdSeq_);
}

// which: 0 port open, 1 down cause, 2 reads per second.
void Node::lineMetric(Metric& m, const LineState& l, int which, bool birth,
                      const std::string& lineName) const {
    static constexpr const char* names[] = {"Port open", "Port cause", "Reads per second"};
    // Only births carry the metric's name; NDATA sends the alias alone, and the host maps it
    // through the NBIRTH.
    if (birth) {
        m.set_name("Lines/" + lineName + "/" + names[which]);
    }
    m.set_alias(which == 0 ? l.aliasOpen : which == 1 ? l.aliasCause : l.aliasRate);
    if (which == 0) {
        setBoolean(m, l.open);
    } else if (which == 1) {
        // While the port is open, the cause is sent as an empty string.
        setString(m, l.open ? std::string() : l.cause);
    } else {
        setDouble(m, l.rate);
    }
}

void Node::birthLocked() {
    // With a primary host configured, nothing is born until its STATE says online; onState then
    // calls this again.
    if (!connected_ || (!spb_.primaryHostId.empty() && !hostOnline_)) {
        return;
    }
    // Every device must be born again after a new NBIRTH, so all born flags are reset first.
    for (auto& d : devices_) {
        d.born = false;
    }
    seq_ = 0;
    Payload p;
    ndeathPayload(p);
    // Node Control/Rebirth is announced as false in the birth, which lets hosts send it back as
    // true in an NCMD.
    Metric* r = p.add_metrics();
    r->set_name(std::string(kRebirth));
    setBoolean(*r, false);
    for (std::size_t li = 0; li < lines_.size(); ++li) {
        for (int w = 0; w < 3; ++w) {
            lineMetric(*p.add_metrics(), lines_[li], w, true, config_.lines[li].name);
        }
    }
    publishLocked(topic("NBIRTH"), p, true);
    born_ = true;
    // Only stations that have answered get a DBIRTH now; the others get theirs from their first
    // value.
    for (auto& d : devices_) {
        if (d.alive) {
            dbirthLocked(d);
        }
    }
}

void Node::dbirthLocked(Device& d) {
    // A DBIRTH before the NBIRTH would be out of order, so nothing is sent until born_ is set.
    if (!born_) {
        return;
    }
    const LineConfig& l = config_.lines[d.line];
    LineState& ls = lines_[d.line];
    Payload p;
    for (std::size_t gi : d.gates) {
        GateState& s = ls.gates[gi];
        gateMetric(*p.add_metrics(), l.gates[gi], s.alias, s.value, s.cause,
                   s.ts != 0 ? s.ts : nowMs(), true);
        // Recording what the birth carried keeps the next DDATA from repeating an unchanged value.
        s.sent = true;
        s.sentValue = s.value;
        s.sentTs = s.ts;
    }
    publishLocked(topic("DBIRTH", d.id), p, true);
    d.born = true;
}

void Node::ddeathLocked(Device& d) {
    // Only a device with a DBIRTH in this session gets a DDEATH; its payload is empty apart from
    // the timestamp and sequence number.
    if (!d.born) {
        return;
    }
    Payload p;
    publishLocked(topic("DDEATH", d.id), p, true);
    d.born = false;
}

void Node::ddataLocked(Device& d, std::size_t gi) {
    const GateConfig& g = config_.lines[d.line].gates[gi];
    GateState& s = lines_[d.line].gates[gi];
    // An unchanged value goes out again once it is max_age old, so that a
    // host sees it is still current.
    const bool old = s.sent && g.maxAgeS > 0 &&
                     s.ts >= s.sentTs + static_cast<std::uint64_t>(g.maxAgeS * 1000.0);
    // A value that appears or disappears is always sent; the deadband is weighed only when both
    // the new and the last sent reading have a value.
    if (s.sent && !old && s.value.has_value() == s.sentValue.has_value()) {
        if (!s.value) {
            return; // still without a value
        }
        const float diff = std::fabs(*s.value - *s.sentValue);
        // The comparison is with the last sent value, not the last read one: with deadband 0.5,
        // 20.0 then 20.3 sends nothing, and 20.6 goes out. With no deadband, any change goes out.
        if (g.deadband > 0 ? diff <= g.deadband : diff == 0.0f) {
            return;
        }
    }
    Payload p;
    gateMetric(*p.add_metrics(), g, s.alias, s.value, s.cause, s.ts, false);
    publishLocked(topic("DDATA", d.id), p, true);
    s.sent = true;
    s.sentValue = s.value;
    s.sentTs = s.ts;
}

// A linear search; null for a station that is not configured on that line.
Node::Device* Node::deviceOf(std::size_t line, unsigned station) {
    for (auto& d : devices_) {
        if (d.line == line && d.station == station) {
            return &d;
        }
    }
    return nullptr;
}

void Node::gateRead(std::size_t line, std::size_t gate, std::optional<float> value,
                    const std::string& cause) {
    std::lock_guard lock(mutex_);
    GateState& s = lines_[line].gates[gate];
    s.value = value;
    // The cause is kept only for a failed read, so a good reading clears any earlier cause.
    s.cause = value ? std::string() : cause;
    s.ts = nowMs();
    Device* d = deviceOf(line, config_.lines[line].gates[gate].station);
    if (d == nullptr) {
        return;
    }
    // A failed read never makes a station alive; only a value does, and then the DBIRTH carries
    // that first value.
    if (!d->alive) {
        if (!value) {
            return;
        }
        // A station that answers is a device, from its first value on.
        d->alive = true;
        dbirthLocked(*d);
        return;
    }
    // An alive device without a birth (born after an NBIRTH that came later) is born now, with all
    // its gates, instead of sending a single DDATA.
    if (d->born) {
        ddataLocked(*d, gate);
    } else if (born_) {
        dbirthLocked(*d);
    }
}

void Node::stationState(std::size_t line, unsigned station, bool answering) {
    std::lock_guard lock(mutex_);
    Device* d = deviceOf(line, station);
    // Only a change is acted on, so repeated reports of the same state publish nothing.
    if (d == nullptr || d->alive == answering) {
        return;
    }
    d->alive = answering;
    if (answering) {
        dbirthLocked(*d);
    } else {
        ddeathLocked(*d);
    }
}

void Node::portState(std::size_t line, bool open, const std::string& cause) {
    std::lock_guard lock(mutex_);
    LineState& l = lines_[line];
    // A closed port that reports a different cause counts as a change too, so hosts see the latest
    // cause.
    const bool changed = l.open != open || (!open && l.cause != cause);
    l.open = open;
    l.cause = open ? std::string() : cause;
    // Closing a port marks every alive device on the line dead; DDEATH goes out only for those
    // that were born.
    if (!open) {
        // Nothing on a line without its port answers.
        for (auto& d : devices_) {
            if (d.line == line && d.alive) {
                d.alive = false;
                ddeathLocked(d);
            }
        }
    }
    if (changed && born_) {
        Payload p;
        // Port state NDATA carries open and cause; the rate goes out on its own from readRate.
        lineMetric(*p.add_metrics(), l, 0, false, {});
        lineMetric(*p.add_metrics(), l, 1, false, {});
        publishLocked(topic("NDATA"), p, true);
    }
}

void Node::readRate(std::size_t line, double perSecond) {
    std::lock_guard lock(mutex_);
    LineState& l = lines_[line];
    // An exact comparison: any change of the rate, however small, goes out as NDATA once the node
    // is born.
    if (l.rate == perSecond) {
        return;
    }
    l.rate = perSecond;
    if (born_) {
        Payload p;
        lineMetric(*p.add_metrics(), l, 2, false, {});
        publishLocked(topic("NDATA"), p, true);
    }
}

void Node::writeDone(std::size_t line, const WriteRequest& r, const std::string& outcome,
                     const std::string& cause) {
    // Only writes that came from a DCMD (id kDcmdWriteId) and did not end verified are logged
    // here; other writes and successes leave no line.
    if (!r.id.is_string() || r.id.get<std::string>() != kDcmdWriteId || outcome == "verified") {
        return;
    }
    log_("sparkplug: DCMD " + config_.lines[line].name + "/" +
         config_.lines[line].gates[r.gate].name + " = " + r.requested + " " + outcome + ": " +
         cause);
}

void Node::prepareSession() {
    // Called by the network thread with no session up.
    std::string why;
    std::lock_guard lock(mutex_);
    // Each connect attempt uses up a bdSeq: the stored number is read, and the next one is stored,
    // so 255 is followed by 0. The will and the following NBIRTH carry the same bdSeq_.
    bdSeq_ = loadBdSeq(spb_.stateFile);
    if (!saveBdSeq(spb_.stateFile, (bdSeq_ + 1) % 256, why)) {
        log_("sparkplug: bdSeq is not kept across restarts: " + why);
    }
    Payload p;
    ndeathPayload(p);
    p.set_timestamp(nowMs());
    const std::string bytes = serialize(p);
    const std::string t = topic("NDEATH");
    // The will must be in place before the connect; it goes at QoS 1 and is not retained.
    mosquitto_will_set(mosq_, t.c_str(), static_cast<int>(bytes.size()), bytes.data(), 1, false);
}

bool Node::start(std::string& why) {
    libraryInit();
    // A clean session, with this Node as the userdata that the static callbacks cast back.
    mosq_ = mosquitto_new(clientId_.c_str(), true, this);
    if (mosq_ == nullptr) {
        why = "sparkplug: cannot create the MQTT client";
        return false;
    }
    // A clean session, in the broker connection's MQTT version: with MQTT 5
    // a retained command shows as such and is refused.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         config_.broker.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &Node::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &Node::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &Node::onPublish);
    mosquitto_message_callback_set(mosq_, &Node::onMessage);
    const BrokerConfig& b = config_.broker;
    int rc = MOSQ_ERR_SUCCESS;
    if (!b.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, b.username.c_str(),
                                       b.password.empty() ? nullptr : b.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("sparkplug: username: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (b.tls) {
        const TlsConfig& t = *b.tls;
        // The CA file is always given; the client certificate and key are passed only when both
        // are configured, and each one falls back to null when empty.
        rc = mosquitto_tls_set(mosq_, t.caFile.c_str(), nullptr,
                               t.certFile.empty() ? nullptr : t.certFile.c_str(),
                               t.keyFile.empty() ? nullptr : t.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("sparkplug: TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    // Tells the library that it is used from more than one thread: publishes come from the callers
    // of the observer methods while the network thread runs the loop.
    mosquitto_threaded_set(mosq_, true);
    // start() returns before any connection is made; connecting, and every retry, happens on this
    // thread.
    network_ = std::thread([this] { networkLoop(); });
    return true;
}

void Node::networkLoop() {
    using namespace std::chrono;
    // The pause doubles after each failure, up to a limit: 1, 2, 4, 8, 16, then 30 s. It is reset
    // to 1 s once a loop pass finds the connection up.
    const milliseconds first(1000), max(30000);
    milliseconds wait = first;
    bool tried = false;
    bool socketUp = false;
    std::string lastTrouble;
    auto trouble = [&](const std::string& what) {
        // A trouble is logged only when its text differs from the last one, so a lasting outage
        // gives one line, not one per retry.
        if (what != lastTrouble) {
            log_("sparkplug: broker " + config_.broker.host + ":" +
                 std::to_string(config_.broker.port) + ": " + what +
                 "; trying again with back-off up to 30 s");
            lastTrouble = what;
        }
    };
    auto pause = [&] {
        std::unique_lock lock(netMutex_);
        // The wait ends early when stop() sets stopping_ and notifies netCv_.
        netCv_.wait_for(lock, wait, [&] { return stopping_.load(); });
        wait = std::min(wait * 2, max);
    };
    while (!stopping_) {
        if (!socketUp) {
            prepareSession();
            // The first attempt gives the host, port and keepalive; later ones reconnect with what
            // the library kept from it.
            int rc = tried ? mosquitto_reconnect_async(mosq_)
                           : mosquitto_connect_async(mosq_, config_.broker.host.c_str(),
                                                     static_cast<int>(config_.broker.port),
                                                     static_cast<int>(config_.broker.keepaliveS));
            tried = true;
            if (rc != MOSQ_ERR_SUCCESS) {
                trouble(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                             : std::string(mosquitto_strerror(rc)));
                pause();
                continue;
            }
            socketUp = true;
        }
        bool endSession = false;
        {
            std::lock_guard lock(mutex_);
            // onState only sets endSession_; the NDEATH and the disconnect are done here, on the
            // network thread, outside the library's callbacks.
            if (endSession_ && connected_) {
                // The primary host is gone: say so, and begin a new
                // session that waits for it.
                endSession_ = false;
                endSession = true;
                Payload p;
                ndeathPayload(p);
                publishLocked(topic("NDEATH"), p, false);
                born_ = false;
            }
        }
        if (endSession) {
            // One loop pass, so that the NDEATH is written before the DISCONNECT.
            mosquitto_loop(mosq_, 100, 1); // the NDEATH out first
            mosquitto_disconnect(mosq_);
        }
        // Runs the library for up to 100 ms; the callbacks run inside this call, on this thread.
        int rc = mosquitto_loop(mosq_, 100, 1);
        bool up;
        {
            std::lock_guard lock(mutex_);
            up = connected_;
        }
        if (up) {
            wait = first;
            lastTrouble.clear();
        }
        // A failed loop means the socket is gone; the flags are cleared under the mutex so that no
        // publish goes out until onConnect sets them again.
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            {
                std::lock_guard lock(mutex_);
                connected_ = false;
                born_ = false;
            }
            if (stopping_) {
                break;
            }
            if (endSession) {
                // After a disconnect on purpose, the next session starts at once, without a pause.
                continue; // at once: a new session that waits for the host
            }
            trouble(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                         : std::string(mosquitto_strerror(rc)));
            pause();
        }
    }
    // The goodbye is only tried while a socket is up; goodbye() itself also returns when no
    // CONNACK has been seen.
    if (socketUp) {
        goodbye(grace_);
    }
}

// A clean stop: NDEATH (the broker drops the will at a clean disconnect),
// confirmed or `grace` gone, then DISCONNECT.
void Node::goodbye(std::chrono::milliseconds grace) {
    // With grace 0, the deadline has already passed at the first check, so the NDEATH gets only
    // the single loop pass after the DISCONNECT.
    const auto until = std::chrono::steady_clock::now() + grace;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) {
            return;
        }
        Payload p;
        ndeathPayload(p);
        int mid = -1;
        // QoS 1, so that onPublish can confirm the NDEATH through its mid before the connection
        // closes.
        publishLocked(topic("NDEATH"), p, false, 1, &mid);
        goodbyeMid_ = mid;
        born_ = false;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // The loop ends when the NDEATH is confirmed or the connection drops, and otherwise
            // when the grace runs out or a loop pass fails.
            if (goodbyeSent_ || !connected_) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= until ||
            mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 50, 1);
}

void Node::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(netMutex_);
        // Only the first call counts; a later call, such as the one from the destructor, returns
        // at once.
        if (stopping_) {
            return;
        }
        // grace_ is set before stopping_, under netMutex_, so the network thread finds the right
        // grace when its loop ends.
        grace_ = grace;
        stopping_ = true;
    }
    netCv_.notify_all();
    if (network_.joinable()) {
        network_.join();
    }
}

void Node::onConnect(mosquitto* mosq, void* selfp, int rc) {
    auto* self = static_cast<Node*>(selfp);
    // A refusal is only logged; the network loop goes on with its retries.
    if (rc != 0) {
        self->log_(std::string("sparkplug: the broker refused the connection: ") +
                   mosquitto_connack_string(rc));
        return;
    }
    const std::string ncmd = self->topic("NCMD");
    const std::string dcmd = self->topic("DCMD") + "/+";
    // Retain as published (MQTT 5): a retained command is seen as one.
    const int options = self->config_.broker.mqtt5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    mosquitto_subscribe_v5(mosq, nullptr, ncmd.c_str(), 1, options, nullptr);
    mosquitto_subscribe_v5(mosq, nullptr, dcmd.c_str(), 1, options, nullptr);
    if (!self->spb_.primaryHostId.empty()) {
        const std::string state = std::string(kNamespace) + "/STATE/" + self->spb_.primaryHostId;
        // STATE is subscribed without that option, since a retained STATE is taken like any other.
        mosquitto_subscribe_v5(mosq, nullptr, state.c_str(), 1, 0, nullptr);
    }
    std::lock_guard lock(self->mutex_);
    self->connected_ = true;
    // The host counts as offline on each new connection until a STATE says otherwise.
    self->hostOnline_ = false;
    self->goodbyeSent_ = false;
    self->log_("sparkplug: connected as edge node " + self->spb_.groupId + "/" +
               self->spb_.edgeNodeId + " (bdSeq " + std::to_string(self->bdSeq_) + ")" +
               (self->spb_.primaryHostId.empty()
                    ? std::string()
                    : "; waiting for primary host " + self->spb_.primaryHostId));
    // With a primary host configured, this returns at once, and the birth waits for its STATE.
    self->birthLocked();
}

void Node::onDisconnect(mosquitto*, void* selfp, int) {
    auto* self = static_cast<Node*>(selfp);
    std::lock_guard lock(self->mutex_);
    self->connected_ = false;
    self->born_ = false;
    // Every device is unborn after a disconnect, so the next session gives each one a DBIRTH
    // again.
    for (auto& d : self->devices_) {
        d.born = false;
    }
}

void Node::onPublish(mosquitto*, void* selfp, int mid) {
    auto* self = static_cast<Node*>(selfp);
    std::lock_guard lock(self->mutex_);
    // Only the mid of the goodbye NDEATH is followed; all other confirmations are ignored.
    if (mid == self->goodbyeMid_) {
        self->goodbyeSent_ = true;
    }
}

void Node::onMessage(mosquitto*, void* selfp, const mosquitto_message* m) {
    auto* self = static_cast<Node*>(selfp);
    const std::string t = m->topic != nullptr ? m->topic : "";
    // Messages on namespace/STATE/... go to onState; all others are treated as commands.
    if (t.rfind(std::string(kNamespace) + "/STATE/", 0) == 0) {
        self->onState(m);
    } else {
        self->onCommand(m);
    }
}

void Node::onState(const mosquitto_message* m) {
    // An empty payload is what clearing a retained STATE delivers, and it leaves the host's state
    // as it was.
    if (m->payload == nullptr || m->payloadlen <= 0) {
        return; // a retained STATE cleared
    }
    const std::string text(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
    // {"online": true, "timestamp": 1700000000000}; a STATE older than the
    // last one seen is stale and passed over. Hosts of the older form say
    // ONLINE or OFFLINE, without a time.
    std::optional<bool> online;
    std::optional<std::int64_t> ts;
    if (text == "ONLINE" || text == "OFFLINE") {
        online = text == "ONLINE";
    } else {
        // Parsing without exceptions: text that is not JSON gives a discarded value, which is not
        // an object, and ends as "not understood".
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.contains("online") && j["online"].is_boolean()) {
            online = j["online"].get<bool>();
            if (j.contains("timestamp") && j["timestamp"].is_number_integer()) {
                ts = j["timestamp"].get<std::int64_t>();
            }
        }
    }
    if (!online) {
        log_("sparkplug: STATE of the primary host not understood: " + text.substr(0, 80));
        return;
    }
    std::lock_guard lock(mutex_);
    // A STATE without a timestamp is always taken, and so is the older ONLINE/OFFLINE form; one
    // with a timestamp older than the last seen is stale.
    if (ts && *ts < hostTimestamp_) {
        return;
    }
    if (ts) {
        hostTimestamp_ = *ts;
    }
    if (*online && !hostOnline_) {
        hostOnline_ = true;
        log_("sparkplug: primary host " + spb_.primaryHostId + " online");
        // The birth waits for the host, so its first online STATE brings the NBIRTH, with all
        // alive devices.
        if (!born_) {
            birthLocked();
        }
    } else if (!*online && hostOnline_) {
        hostOnline_ = false;
        log_("sparkplug: primary host " + spb_.primaryHostId +
             " offline; NDEATH, and a new session that waits for it");
        // Only the flag is set here; the network loop sends the NDEATH, disconnects and starts a
        // new session that waits for the host again.
        endSession_ = true;
    }
}

void Node::onCommand(const mosquitto_message* m) {
    const std::string t = m->topic != nullptr ? m->topic : "";
    if (m->payloadlen <= 0) {
        return; // a retained command cleared
    }
    Payload p;
    // The payload must parse as a Sparkplug B protobuf before its retain flag is even looked at.
    if (!p.ParseFromArray(m->payload, m->payloadlen)) {
        log_("sparkplug: " + t + ": not a Sparkplug B payload; passed over");
        return;
    }
    if (m->retain) {
        // A retained command would be carried out again at every connect.
        log_("sparkplug: " + t + ": a retained command is not taken");
        return;
    }
    const std::string ncmd = topic("NCMD");
    if (t == ncmd) {
        // The first Rebirth metric with the boolean true gives a full NBIRTH and DBIRTHs; Rebirth
        // = false, or any other metric, is logged and ignored.
        for (const auto& metric : p.metrics()) {
            if (metric.name() == kRebirth && metric.value_case() == Metric::kBooleanValue &&
                metric.boolean_value()) {
                log_("sparkplug: rebirth asked for");
                std::lock_guard lock(mutex_);
                birthLocked();
                return;
            }
        }
        log_("sparkplug: NCMD without a known command (Node Control/Rebirth = true); "
             "passed over");
        return;
    }
    const std::string prefix = topic("DCMD") + "/";
    if (t.rfind(prefix, 0) != 0) {
        return;
    }
    const std::string device = t.substr(prefix.size());
    const Device* d = nullptr;
    for (const auto& x : devices_) {
        if (x.id == device) {
            d = &x;
        }
    }
    if (d == nullptr) {
        log_("sparkplug: DCMD for unknown device " + device + "; refused");
        return;
    }
    const LineConfig& line = config_.lines[d->line];
    std::vector<WriteRequest> writes;
    for (const auto& metric : p.metrics()) {
        std::optional<std::size_t> gi;
        // A metric is matched to one of the device's gates by name, or by alias when it has no
        // name.
        for (std::size_t x : d->gates) {
            if ((metric.has_name() && metric.name() == line.gates[x].name) ||
                (!metric.has_name() && metric.has_alias() &&
                 metric.alias() == lines_[d->line].gates[x].alias)) {
                gi = x;
            }
        }
        const std::string label =
            metric.has_name() ? metric.name() : "alias " + std::to_string(metric.alias());
        auto refuse = [&](const std::string& why) {
            log_("sparkplug: DCMD " + device + " " + label + " refused: " + why);
        };
        if (!gi) {
            refuse("device " + device + " has no such metric");
            continue;
        }
        const GateConfig& g = line.gates[*gi];
        if (!g.writable) {
            refuse("the gate is not writable (writable = true in the configuration allows it)");
            continue;
        }
        // commandValue gives the text of the metric's value for this gate, or a reason for
        // refusing it; check_ then turns that text into the value to write.
        CommandValue v = commandValue(metric, g);
        if (!v.refusal.empty()) {
            refuse(v.refusal);
            continue;
        }
        CheckedValue c = check_(g, v.text);
        if (!c.value) {
            refuse(c.refusal);
            continue;
        }
        WriteRequest w;
        w.gate = *gi;
        w.requested = v.text;
        w.value = *c.value;
        // This id marks the write as coming from a DCMD, which is how writeDone tells these writes
        // from the rest.
        w.id = kDcmdWriteId;
        writes.push_back(std::move(w));
    }
    // Writes are queued only after every metric has been checked; a refused metric is logged and
    // does not stop the others.
    for (auto& w : writes) {
        queue_(d->line, std::move(w));
    }
}

} // namespace

// The Node is created unconnected; it connects only when start() is called.
std::unique_ptr<EdgeNode> makeEdgeNode(const Config& config, ValueCheck check, QueueWrite queue,
                                       Log log) {
    return std::make_unique<Node>(config, std::move(check), std::move(queue), std::move(log));
}

} // namespace draxo::serve
