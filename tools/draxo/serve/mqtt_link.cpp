/*
 * Connects the gateway to an MQTT broker through libmosquitto and carries messages both ways: a
 * publisher thread takes queued states from a TopicStore in batches and publishes them, and write
 * requests arriving on the subscribed filters are handed to onSet. start() creates and configures
 * the client, registers four callbacks that run on libmosquitto's network thread, then starts that
 * thread and the publisher thread; stop() ends both. mutex_ guards connected_, inflight_ and
 * confirmedEarly_, which the callbacks and the publisher share, and inflight_ keeps at most
 * kWindow publishes unconfirmed. Each successful connect clears that bookkeeping, subscribes again
 * and asks the store to send every state again.
 */
#include "mqtt_link.h"

#include <cstdlib>
#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace draxo::serve {

namespace {

// The two payloads of the status topic: kOnline is set on each successful connect outside a stop,
// and kOffline is both the broker-held last will and what stop() sets itself.
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// libmosquitto's global set-up, once per process.
void libraryInit() {
    // A function-local static is initialised exactly once even with concurrent callers, so
    // mosquitto_lib_init runs a single time per process however many links start.
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

} // namespace

// Only stores the settings; nothing touches libmosquitto until start().
MqttLink::MqttLink(const BrokerConfig& broker, std::string statusTopic,
                   std::vector<std::string> setFilters, TopicStore& store, OnSet onSet, Log log)
    : broker_(broker), statusTopic_(std::move(statusTopic)), setFilters_(std::move(setFilters)),
      store_(store), onSet_(std::move(onSet)), log_(std::move(log)) {}

// mosq_ stays null when start() was never called or mosquitto_new failed; otherwise stop() with no
// grace ends both threads before the client is destroyed, because the callbacks reach this object
// through the userdata pointer.
MqttLink::~MqttLink() {
    if (mosq_ != nullptr) {
        stop(std::chrono::milliseconds(0));
        mosquitto_destroy(mosq_);
    }
}

// Returns false with the reason in why only for a set-up failure; a broker that cannot be reached
// yet is logged and left to the network thread. After a true return both threads run until stop().
bool MqttLink::start(std::string& why) {
    libraryInit();
    // A clean session: the gateway's state lives in its retained topics,
    // and its subscriptions are made again on every connect.
    mosq_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        why = "cannot create the MQTT client";
        return false;
    }
    // Correlation data in publish() is sent only under MQTT 5, since 3.1.1 has no properties.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         broker_.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttLink::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttLink::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &MqttLink::onMessage);
    // Reconnect attempts wait 1 s at first and back off exponentially up to 30 s between tries.
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);

    // Registered before connecting so the broker holds it from the start: retained and at the
    // configured qos; sizeof kOffline - 1 leaves out the terminating null.
    int rc = mosquitto_will_set_v5(mosq_, statusTopic_.c_str(), sizeof kOffline - 1, kOffline,
                                   broker_.qos, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = std::string("last will: ") + mosquitto_strerror(rc);
        return false;
    }
    // A password is only ever sent with a username, and an empty password goes out as null.
    if (!broker_.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, broker_.username.c_str(),
                                       broker_.password.empty() ? nullptr
                                                                : broker_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("username: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    // An empty cert or key file is passed as null, so the connection is encrypted without a client
    // certificate.
    if (broker_.tls) {
        const TlsConfig& t = *broker_.tls;
        rc = mosquitto_tls_set(mosq_, t.caFile.c_str(), nullptr,
                               t.certFile.empty() ? nullptr : t.certFile.c_str(),
                               t.keyFile.empty() ? nullptr : t.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }

    // A broker that is not there yet is tried again by the network thread.
    rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), static_cast<int>(broker_.port),
                                 static_cast<int>(broker_.keepaliveS));
    if (rc != MOSQ_ERR_SUCCESS) {
        log_("broker " + broker_.host + ":" + std::to_string(broker_.port) +
             " not reachable yet (" + mosquitto_strerror(rc) + "); trying again");
    }
    // The network thread delivers every callback below; the publisher only sends once onConnect
    // has set connected_.
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = std::string("network thread: ") + mosquitto_strerror(rc);
        return false;
    }
    // Tells stop() whether mosquitto_loop_stop is due; it stays false when start() returned early.
    loopStarted_ = true;
    publisher_ = std::thread([this] { publisherLoop(); });
    return true;
}

// Only the first call does the work; later calls, including the destructor's, return at once.
// grace bounds how long queued and unconfirmed messages may still drain; zero skips the wait.
void MqttLink::stop(std::chrono::milliseconds grace) {
    if (stopping_.exchange(true)) {
        return;
    }
    // The will is for a gateway that vanished; one that stops says so itself.
    store_.set(statusTopic_, kOffline);
    const auto until = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until the store has nothing pending and every sent message is confirmed,
    // until the connection drops, or until grace runs out.
    while (connected_ && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex_);
            if (inflight_.empty() && !store_.pending()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Wakes the publisher out of waitFor so it sees stopping_ and leaves its loop before the join.
    store_.wake();
    if (publisher_.joinable()) {
        publisher_.join();
    }
    if (loopStarted_) {
        // Read before the disconnect, since onDisconnect clears connected_ on the network thread.
        const bool wasConnected = connected_;
        mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // Without a connection the network thread may be waiting to
        // reconnect; it is not asked, it is ended.
        mosquitto_loop_stop(mosq_, !wasConnected);
        loopStarted_ = false;
    }
    connected_ = false;
}

// Body of the publisher thread. room keeps the unconfirmed count at kWindow at most: with 3 in
// flight it takes up to kWindow - 3 messages from the store.
void MqttLink::publisherLoop() {
    while (!stopping_) {
        bool ready;
        std::size_t room = 0;
        {
            std::lock_guard lock(mutex_);
            ready = connected_ && inflight_.size() < kWindow;
            room = ready ? kWindow - inflight_.size() : 0;
        }
        // Not connected or the window is full: wait up to a second for a callback's wake, then
        // look again.
        if (!ready) {
            store_.waitFor(std::chrono::steady_clock::now() + std::chrono::seconds(1), false);
            continue;
        }
        auto batch = store_.take(room);
        // Nothing queued: wait for the store to be woken by a new value or a callback.
        if (batch.empty()) {
            store_.waitFor(std::chrono::steady_clock::now() + std::chrono::seconds(1), true);
            continue;
        }
        for (const auto& m : batch) {
            if (!publish(m)) {
                // The connection went; a reconnect sends every state again.
                break;
            }
        }
    }
    // Whatever is left after a stop: the last of it, while the
    // connection lasts.
    for (const auto& m : store_.take(kWindow)) {
        // The final drain takes at most kWindow messages and stops at the first failure or once
        // the connection is gone.
        if (!connected_ || !publish(m)) {
            break;
        }
    }
}

// Returns false only when libmosquitto refuses the publish; on success mid is counted in inflight_
// unless onPublish has confirmed it already.
bool MqttLink::publish(const Message& m) {
    mosquitto_property* props = nullptr;
    if (broker_.mqtt5 && m.hasCorrelation) {
        // Echoes the request's correlation data as a property, which lets the requester match the
        // answer.
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.data(),
                                      static_cast<std::uint16_t>(m.correlation.size()));
    }
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                  m.payload.data(), broker_.qos, m.retain, props);
    // Freed on every path, whether or not the publish succeeded.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The network thread may have confirmed it already.
    std::lock_guard lock(mutex_);
    // onPublish can run on the network thread before this lock is taken; then mid sits in
    // confirmedEarly_ and is dropped there instead of being counted as in flight.
    if (confirmedEarly_.erase(mid) == 0) {
        inflight_.insert(mid);
    }
    return true;
}

// A non-zero rc is a refusal; its reason is logged only when it differs from the last one, so
// repeated retries with the same refusal log once until a connect succeeds.
void MqttLink::onConnect(mosquitto* mosq, void* selfp, int rc, int, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
    if (rc != 0) {
        std::string why =
            self->broker_.mqtt5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
        if (why != self->lastRefusal_) {
            self->log_("broker " + self->broker_.host + ":" + std::to_string(self->broker_.port) +
                       " refused the connection: " + why);
            self->lastRefusal_ = why;
        }
        return;
    }
    self->lastRefusal_.clear();
    // The session is clean, so every connect subscribes again; the results are not checked.
    for (const auto& f : self->setFilters_) {
        mosquitto_subscribe_v5(mosq, nullptr, f.c_str(), self->broker_.qos, 0, nullptr);
    }
    {
        // Ids of the earlier connection get no confirmation on this one, so both sets start empty.
        std::lock_guard lock(self->mutex_);
        self->inflight_.clear();
        self->confirmedEarly_.clear();
        self->connected_ = true;
    }
    self->log_("connected to broker " + self->broker_.host + ":" +
               std::to_string(self->broker_.port));
    // During a stop the store already holds offline, and online must not replace it.
    if (!self->stopping_) {
        self->store_.set(self->statusTopic_, kOnline);
    }
    // States published before the gap are sent again so the broker holds current values.
    self->store_.resendAll();
    self->store_.wake();
}

// Called for a lost connection and for the disconnect in stop() alike; only a loss outside a stop
// is logged.
void MqttLink::onDisconnect(mosquitto*, void* selfp, int rc, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
    bool was;
    {
        std::lock_guard lock(self->mutex_);
        was = self->connected_;
        self->connected_ = false;
        self->inflight_.clear();
        self->confirmedEarly_.clear();
    }
    if (was && !self->stopping_) {
        self->log_("lost the broker (" + std::string(mosquitto_strerror(rc)) +
                   "); reconnecting, values are kept meanwhile");
    }
    // Wakes the publisher so it stops waiting on a window that will never be confirmed.
    self->store_.wake();
}

// libmosquitto calls this once a publish is complete for its QoS: when sent for 0, on PUBACK for
// 1, on PUBCOMP for 2.
void MqttLink::onPublish(mosquitto*, void* selfp, int mid, int, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
    {
        std::lock_guard lock(self->mutex_);
        // A confirmation of a message not counted yet, or of one that
        // libmosquitto sent again from an earlier connection: kept a while,
        // never without bound.
        if (self->inflight_.erase(mid) == 0 && self->connected_) {
            // Clearing at 4 * kWindow bounds the set; ids of a disconnected session are not kept
            // at all.
            if (self->confirmedEarly_.size() >= 4 * kWindow) {
                self->confirmedEarly_.clear();
            }
            self->confirmedEarly_.insert(mid);
        }
    }
    self->store_.wake();
}

// Copies topic, payload, retain flag, correlation data and response topic into a SetRequest; the
// property reads hand back allocated copies, which are freed here.
void MqttLink::onMessage(mosquitto*, void* selfp, const mosquitto_message* m,
                         const mosquitto_property* props) {
    auto* self = static_cast<MqttLink*>(selfp);
    SetRequest r;
    // A null topic becomes an empty string, and an empty payload stays empty.
    r.topic = m->topic != nullptr ? m->topic : "";
    if (m->payload != nullptr && m->payloadlen > 0) {
        r.payload.assign(static_cast<const char*>(m->payload),
                         static_cast<std::size_t>(m->payloadlen));
    }
    r.retained = m->retain;
    void* data = nullptr;
    std::uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) !=
        nullptr) {
        r.correlation.assign(static_cast<const char*>(data), len);
        r.hasCorrelation = true;
        std::free(data);
    }
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) !=
        nullptr) {
        r.responseTopic = response;
        std::free(response);
    }
    // Runs on the network thread, so no other callback of this link is delivered while onSet_
    // runs.
    self->onSet_(std::move(r));
}

} // namespace draxo::serve
