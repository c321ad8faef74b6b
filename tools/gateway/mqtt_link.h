// The gateway's connection to its broker (libmosquitto): a last will that
// says "offline", "online" once connected, everything in the topic store
// published (all of it again after a reconnect), at most a fixed number of
// messages handed to the library at once, and write requests passed on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "store.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace draxo::serve {

// A message on one of the set topics.
struct SetRequest {
    std::string topic;
    std::string payload;
    bool retained = false; // delivered from the broker's store, not sent just now
    std::string correlation;
    bool hasCorrelation = false;
    std::string responseTopic;
};

// The request a message on a set topic makes, with its MQTT 5 properties
// (`props` may be null).
SetRequest setRequestOf(const mosquitto_message& message, const mosquitto_property* props);

class MqttLink {
  public:
    // Messages handed to libmosquitto and not yet confirmed sent.
    static constexpr std::size_t kWindow = 64;

    using OnSet = std::function<void(SetRequest)>;
    using Log = std::function<void(const std::string&)>;

    MqttLink(const BrokerConfig& broker, std::string statusTopic,
             std::vector<std::string> setFilters, TopicStore& store, OnSet onSet, Log log);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // A topic whose messages go to `f` rather than to the set requests;
    // subscribed on every connect. Before start().
    using OnWatched = std::function<void(const std::string& payload, bool retained)>;
    void watch(std::string topic, OnWatched f) {
        watched_.emplace_back(std::move(topic), std::move(f));
    }

    // Sets the client up and starts connecting in the background (the
    // broker need not be there yet). False, with the reason, only when the
    // client cannot be set up at all.
    bool start(std::string& why);
    // Says "offline", sends what is pending for at most `grace`, and
    // disconnects.
    void stop(std::chrono::milliseconds grace);

    bool connected() const { return connected_; }

    // How the connection stands, for the gateway's status: "connected",
    // "connecting", "unreachable", "tls failed", "login refused",
    // "refused" or "session taken over"; with the reason of the last
    // trouble.
    struct State {
        std::string state;
        std::string reason;
    };
    State state() const;
    using OnState = std::function<void(const State&)>;
    // Called from the network thread whenever the state changes.
    void onStateChange(OnState f) { onState_ = std::move(f); }

  private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m,
                          const mosquitto_property* props);
    static void onLibraryLog(mosquitto*, void* self, int level, const char* text);
    void setState(const std::string& state, const std::string& reason);
    void publisherLoop();
    void networkLoop();
    // False when the connection is gone; a message that cannot be sent on
    // any connection is logged and passed over.
    bool publish(const Message& m);

    BrokerConfig broker_;
    std::string statusTopic_;
    std::vector<std::string> setFilters_;
    TopicStore& store_;
    OnSet onSet_;
    Log log_;
    std::vector<std::pair<std::string, OnWatched>> watched_;

    mosquitto* mosq_ = nullptr;
    std::thread publisher_;
    std::thread network_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::mutex netMutex_;
    std::condition_variable netCv_;
    std::atomic<bool> netStop_{false};
    std::mutex mutex_;
    std::set<int> inflight_;
    std::set<int> confirmedEarly_;
    std::string refusal_; // the broker's reason for the last refused connect
    bool loginRefused_ = false;
    int disconnectReason_ = 0; // MQTT 5 reason of the broker's DISCONNECT
    std::string tlsError_;     // the TLS library's last word
    mutable std::mutex stateMutex_;
    State state_{"connecting", {}};
    OnState onState_;
};

} // namespace draxo::serve
