#include "mqtt_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "payload.h"

namespace draxo::serve {

namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
constexpr char kSystemCaPath[] = "/etc/ssl/certs";

bool loginRefusal(int rc, bool mqtt5) {
    if (mqtt5) {
        return rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
               rc == MQTT_RC_BANNED || rc == MQTT_RC_BAD_AUTHENTICATION_METHOD;
    }
    return rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED;
}

// libmosquitto's global set-up, once per process.
void libraryInit() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

} // namespace

MqttLink::MqttLink(const BrokerConfig& broker, std::string statusTopic,
                   std::vector<std::string> setFilters, TopicStore& store, OnSet onSet, Log log)
    : broker_(broker), statusTopic_(std::move(statusTopic)), setFilters_(std::move(setFilters)),
      store_(store), onSet_(std::move(onSet)), log_(std::move(log)) {}

MqttLink::~MqttLink() {
    if (mosq_ != nullptr) {
        stop(std::chrono::milliseconds(0));
        mosquitto_destroy(mosq_);
    }
}

bool MqttLink::start(std::string& why) {
    libraryInit();
    // A clean session: the gateway's state lives in its retained topics,
    // and its subscriptions are made again on every connect.
    mosq_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        why = "cannot create the MQTT client";
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         broker_.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttLink::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttLink::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &MqttLink::onMessage);
    mosquitto_log_callback_set(mosq_, &MqttLink::onLibraryLog);

    int rc = mosquitto_will_set_v5(mosq_, statusTopic_.c_str(), sizeof kOffline - 1, kOffline,
                                   broker_.qos, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = std::string("last will: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!broker_.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, broker_.username.c_str(),
                                       broker_.password.empty() ? nullptr
                                                                : broker_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("username: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (broker_.tls) {
        const TlsConfig& t = *broker_.tls;
        // Without a CA file of its own, the system's trusted CAs.
        rc = mosquitto_tls_set(mosq_, t.caFile.empty() ? nullptr : t.caFile.c_str(),
                               t.caFile.empty() ? kSystemCaPath : nullptr,
                               t.certFile.empty() ? nullptr : t.certFile.c_str(),
                               t.keyFile.empty() ? nullptr : t.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }

    // Our own network thread: libmosquitto's would give up for good after
    // some errors (a refused login, a name that does not resolve), and a
    // gateway must keep trying as long as it runs.
    mosquitto_threaded_set(mosq_, true);
    network_ = std::thread([this] { networkLoop(); });
    publisher_ = std::thread([this] { publisherLoop(); });
    return true;
}

void MqttLink::networkLoop() {
    using namespace std::chrono;
    const milliseconds first(1000), max(30000);
    milliseconds wait = first;
    bool tried = false;
    bool socketUp = false;
    bool hadSession = false;
    std::string lastTrouble;
    auto trouble = [&](const std::string& what) {
        if (what != lastTrouble) {
            log_("broker " + broker_.host + ":" + std::to_string(broker_.port) + ": " + what +
                 "; trying again with back-off up to 30 s");
            lastTrouble = what;
        }
    };
    auto pause = [&] {
        std::unique_lock lock(netMutex_);
        netCv_.wait_for(lock, wait, [&] { return netStop_.load(); });
        wait = std::min(wait * 2, max);
    };
    while (!netStop_) {
        if (!socketUp) {
            if (stopping_) {
                break; // nothing to say goodbye on
            }
            int rc = tried ? mosquitto_reconnect_async(mosq_)
                           : mosquitto_connect_async(mosq_, broker_.host.c_str(),
                                                     static_cast<int>(broker_.port),
                                                     static_cast<int>(broker_.keepaliveS));
            tried = true;
            if (rc != MOSQ_ERR_SUCCESS) {
                const std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                             : std::string(mosquitto_strerror(rc));
                setState("unreachable", why);
                trouble("cannot reach the broker: " + why);
                pause();
                continue;
            }
            socketUp = true;
        }
        int rc = mosquitto_loop(mosq_, 100, 1);
        if (connected_) {
            wait = first;
            lastTrouble.clear();
            hadSession = true;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            // The disconnect callback may have run already: what counts
            // is whether this connection got as far as a session.
            const bool was = hadSession || connected_;
            hadSession = false;
            {
                std::lock_guard lock(mutex_);
                connected_ = false;
                inflight_.clear();
                confirmedEarly_.clear();
            }
            store_.wake();
            if (stopping_) {
                break; // the goodbye went out, or cannot
            }
            std::string tls;
            {
                std::lock_guard lock(stateMutex_);
                tls.swap(tlsError_);
            }
            if (was && disconnectReason_ == MQTT_RC_SESSION_TAKEN_OVER) {
                const std::string why = "another client connected with client id " +
                                        broker_.clientId +
                                        " and took the session over (MQTT reason 0x8E); two "
                                        "gateways must not share a client_id";
                setState("session taken over", why);
                log_("lost the broker: " + why);
                lastTrouble.clear();
            } else if (was) {
                const std::string why =
                    disconnectReason_ != 0 ? std::string(mosquitto_reason_string(disconnectReason_))
                                           : std::string(mosquitto_strerror(rc));
                setState("unreachable", why);
                log_("lost the broker (" + why + "); values are kept meanwhile");
                lastTrouble.clear();
            } else if (!refusal_.empty() && loginRefused_) {
                setState("login refused", refusal_);
                trouble("login refused: the broker refused the connection: " + refusal_ +
                        " (check username and password_file)");
            } else if (!refusal_.empty()) {
                setState("refused", refusal_);
                trouble("refused the connection: " + refusal_);
            } else if (rc == MOSQ_ERR_TLS || !tls.empty()) {
                const std::string why = tls.empty() ? std::string(mosquitto_strerror(rc)) : tls;
                setState("tls failed", why);
                trouble("TLS failed: " + why);
            } else {
                const std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                             : std::string(mosquitto_strerror(rc));
                setState("unreachable", why);
                trouble("cannot reach the broker: " + why);
            }
            // Each failure is told by its own reasons, not the last one's.
            disconnectReason_ = 0;
            refusal_.clear();
            loginRefused_ = false;
            pause();
        }
    }
}

void MqttLink::stop(std::chrono::milliseconds grace) {
    if (stopping_.exchange(true)) {
        return;
    }
    // From here on this thread alone publishes: once nothing waits in the
    // store and nothing is unconfirmed, everything has reached the broker.
    store_.wake();
    if (publisher_.joinable()) {
        publisher_.join();
    }
    if (network_.joinable()) {
        if (connected_) {
            // The will is for a gateway that vanished; one that stops says
            // so itself, after the lines' last words.
            store_.set(statusTopic_, kOffline);
            const auto until = std::chrono::steady_clock::now() + grace;
            while (connected_ && std::chrono::steady_clock::now() < until) {
                std::size_t room;
                {
                    std::lock_guard lock(mutex_);
                    room = kWindow - std::min(kWindow, inflight_.size());
                    if (inflight_.empty() && !store_.pending()) {
                        break;
                    }
                }
                for (const auto& m : store_.take(room)) {
                    if (!publish(m)) {
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A clean DISCONNECT: the broker then keeps the will to itself.
            mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (connected_ && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        {
            std::lock_guard lock(netMutex_);
            netStop_ = true;
        }
        netCv_.notify_all();
        network_.join();
    }
    connected_ = false;
}

void MqttLink::publisherLoop() {
    while (!stopping_) {
        bool ready;
        std::size_t room = 0;
        {
            std::lock_guard lock(mutex_);
            ready = connected_ && inflight_.size() < kWindow;
            room = ready ? kWindow - inflight_.size() : 0;
        }
        if (!ready) {
            store_.waitFor(std::chrono::steady_clock::now() + std::chrono::seconds(1), false);
            continue;
        }
        auto batch = store_.take(room);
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
}

bool MqttLink::publish(const Message& m) {
    // What the gateway publishes never comes back to it as a request.
    for (const auto& f : setFilters_) {
        if (topicMatches(f, m.topic)) {
            log_("not published on " + m.topic + ": the gateway takes requests there (" + f + ")");
            return true;
        }
    }
    mosquitto_property* props = nullptr;
    if (broker_.mqtt5 && m.hasCorrelation) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.data(),
                                      static_cast<std::uint16_t>(m.correlation.size()));
    }
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                  m.payload.data(), broker_.qos, m.retain, props);
    mosquitto_property_free_all(&props);
    switch (rc) {
    case MOSQ_ERR_SUCCESS:
        break;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
        // This message cannot go, but the connection is fine: the messages
        // after it, already taken from the store, must still go.
        log_("not published on " + m.topic + ": " + mosquitto_strerror(rc));
        return true;
    default:
        return false;
    }
    // The network thread may have confirmed it already.
    std::lock_guard lock(mutex_);
    if (confirmedEarly_.erase(mid) == 0) {
        inflight_.insert(mid);
    }
    return true;
}

void MqttLink::onConnect(mosquitto* mosq, void* selfp, int rc, int, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
    if (rc != 0) {
        self->refusal_ =
            self->broker_.mqtt5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
        self->loginRefused_ = loginRefusal(rc, self->broker_.mqtt5);
        return;
    }
    self->refusal_.clear();
    self->loginRefused_ = false;
    self->disconnectReason_ = 0;
    self->setState("connected", {});
    // Retain as published (MQTT 5): a retained request is refused at once,
    // not only when it comes back from the broker's store after a reconnect.
    const int options = self->broker_.mqtt5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    for (const auto& f : self->setFilters_) {
        mosquitto_subscribe_v5(mosq, nullptr, f.c_str(), self->broker_.qos, options, nullptr);
    }
    for (const auto& w : self->watched_) {
        mosquitto_subscribe_v5(mosq, nullptr, w.first.c_str(), self->broker_.qos, 0, nullptr);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->inflight_.clear();
        self->confirmedEarly_.clear();
        self->connected_ = true;
    }
    self->log_("connected to broker " + self->broker_.host + ":" +
               std::to_string(self->broker_.port));
    if (!self->stopping_) {
        self->store_.set(self->statusTopic_, kOnline);
    }
    self->store_.resendAll();
    self->store_.wake();
}

void MqttLink::onDisconnect(mosquitto*, void* selfp, int rc, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
    // With MQTT 5 a DISCONNECT from the broker says why (libmosquitto
    // passes its reason code here); otherwise rc is the library's error.
    if (self->broker_.mqtt5 && rc >= 0x80) {
        self->disconnectReason_ = rc;
    }
    {
        std::lock_guard lock(self->mutex_);
        self->connected_ = false;
        self->inflight_.clear();
        self->confirmedEarly_.clear();
    }
    self->store_.wake();
}

void MqttLink::onPublish(mosquitto*, void* selfp, int mid, int, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
    {
        std::lock_guard lock(self->mutex_);
        // A confirmation of a message not counted yet, or of one that
        // libmosquitto sent again from an earlier connection: kept a while,
        // never without bound.
        if (self->inflight_.erase(mid) == 0 && self->connected_) {
            if (self->confirmedEarly_.size() >= 4 * kWindow) {
                self->confirmedEarly_.clear();
            }
            self->confirmedEarly_.insert(mid);
        }
    }
    self->store_.wake();
}

SetRequest setRequestOf(const mosquitto_message& message, const mosquitto_property* props) {
    const mosquitto_message* m = &message;
    SetRequest r;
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
        // Brokers pass on response topics that nothing can be published to
        // (wildcards, broken UTF-8); such a request is answered on its
        // result topic only.
        const std::size_t length = std::strlen(response);
        if (mosquitto_pub_topic_check2(response, length) == MOSQ_ERR_SUCCESS &&
            mosquitto_validate_utf8(response, static_cast<int>(length)) == MOSQ_ERR_SUCCESS) {
            r.responseTopic = response;
        }
        std::free(response);
    }
    return r;
}

void MqttLink::onMessage(mosquitto*, void* selfp, const mosquitto_message* m,
                         const mosquitto_property* props) {
    auto* self = static_cast<MqttLink*>(selfp);
    const std::string topic = m->topic != nullptr ? m->topic : "";
    for (const auto& w : self->watched_) {
        if (w.first == topic) {
            std::string payload;
            if (m->payload != nullptr && m->payloadlen > 0) {
                payload.assign(static_cast<const char*>(m->payload),
                               static_cast<std::size_t>(m->payloadlen));
            }
            w.second(payload, m->retain);
            return;
        }
    }
    self->onSet_(setRequestOf(*m, props));
}

} // namespace draxo::serve

namespace draxo::serve {

void MqttLink::onLibraryLog(mosquitto*, void* selfp, int level, const char* text) {
    auto* self = static_cast<MqttLink*>(selfp);
    if (text == nullptr) {
        return;
    }
    std::string_view t(text);
    // The reason of a DISCONNECT from the broker (MQTT 5): libmosquitto
    // tells it here, while its callback has only "connection lost".
    constexpr std::string_view kDisconnect = "Received DISCONNECT (";
    if (auto at = t.find(kDisconnect); at != std::string_view::npos) {
        self->disconnectReason_ = std::atoi(std::string(t.substr(at + kDisconnect.size())).c_str());
        return;
    }
    // The TLS library's reason ("certificate verify failed") comes only
    // this way; the call that fails says just "A TLS error occurred.".
    if ((level & MOSQ_LOG_ERR) == 0) {
        return;
    }
    if (t.rfind("OpenSSL Error", 0) != 0) {
        return;
    }
    if (auto colon = t.find("]: "); colon != std::string_view::npos) {
        t.remove_prefix(colon + 3);
    }
    std::lock_guard lock(self->stateMutex_);
    if (self->tlsError_.empty()) {
        self->tlsError_ = std::string(t.substr(0, 200));
    }
}

void MqttLink::setState(const std::string& state, const std::string& reason) {
    State now{state, reason};
    {
        std::lock_guard lock(stateMutex_);
        if (state_.state == state && state_.reason == reason) {
            return;
        }
        state_ = now;
    }
    if (onState_) {
        onState_(now);
    }
}

MqttLink::State MqttLink::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

} // namespace draxo::serve
