#include "mqtt_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace draxo::serve {

namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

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
        rc = mosquitto_tls_set(mosq_, t.caFile.c_str(), nullptr,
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
                trouble(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                             : std::string(mosquitto_strerror(rc)));
                pause();
                continue;
            }
            socketUp = true;
        }
        int rc = mosquitto_loop(mosq_, 100, 1);
        if (connected_) {
            wait = first;
            lastTrouble.clear();
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            bool was;
            {
                std::lock_guard lock(mutex_);
                was = connected_;
                connected_ = false;
                inflight_.clear();
                confirmedEarly_.clear();
            }
            store_.wake();
            if (stopping_) {
                break; // the goodbye went out, or cannot
            }
            if (was) {
                log_("lost the broker (" + std::string(mosquitto_strerror(rc)) +
                     "); values are kept meanwhile");
                lastTrouble.clear();
            } else if (!refusal_.empty()) {
                trouble("refused the connection: " + refusal_);
            } else {
                trouble(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                             : std::string(mosquitto_strerror(rc)));
            }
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
        return;
    }
    self->refusal_.clear();
    // Retain as published (MQTT 5): a retained request is refused at once,
    // not only when it comes back from the broker's store after a reconnect.
    const int options = self->broker_.mqtt5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    for (const auto& f : self->setFilters_) {
        mosquitto_subscribe_v5(mosq, nullptr, f.c_str(), self->broker_.qos, options, nullptr);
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

void MqttLink::onDisconnect(mosquitto*, void* selfp, int, const mosquitto_property*) {
    auto* self = static_cast<MqttLink*>(selfp);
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
    self->onSet_(setRequestOf(*m, props));
}

} // namespace draxo::serve
