// The gateway as a whole: one line worker and one thread per configured
// line, the broker connection, and the write requests that come from it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "discovery.h"
#include "line_driver.h"
#include "line_worker.h"
#include "mqtt_link.h"
#include "payload.h"
#include "store.h"

namespace draxo::serve {

// A /set payload: a bare value ("150", "01:30:00") or a JSON object
// {"value": 150, "id": "r17"} whose id comes back in the answer; a time
// also as {"seconds": 5400}. A JSON object that names a key twice is
// refused: which of the two was meant cannot be told.
inline constexpr std::size_t kMaxSetPayload = 1024;
struct SetPayload {
    std::string text;
    nlohmann::json id;
    bool seconds = false; // given as {"seconds": N}: a time, `text` its hh:mm:ss
    std::string error;    // why the payload cannot be taken
};
SetPayload parseSetPayload(std::string_view payload);

// Checks a value for a gate the way `draxo write` checks it, before
// anything is sent: the value the driver is to get, or the refusal.
struct CheckedValue {
    std::optional<float> value;
    std::string refusal;
};
using ValueCheck = std::function<CheckedValue(const GateConfig&, std::string_view text)>;
using DriverFactory = std::function<std::unique_ptr<LineDriver>(const LineConfig&)>;
using Log = std::function<void(const std::string&)>;

class Gateway {
  public:
    Gateway(const Config& config, DriverFactory drivers, ValueCheck check, Log log);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts a thread per line and the broker connection; false, with the
    // reason, when the gateway cannot run at all.
    bool start(std::string& why);
    // Each line finishes the request it is doing and closes its port;
    // then "offline" and the lines' last status go out, and the
    // connection is closed.
    void stop();

    // A message on PREFIX/LINE/GATE/set.
    void onSet(SetRequest request);

    // The lines alone, without their threads and without the broker: for
    // a caller that steps each line itself instead of calling start().
    void makeLines();
    LineWorker& line(std::size_t index) { return *workers_.at(index); }

    TopicStore& store() { return store_; }
    // Told every change of the broker connection (for the service manager).
    void onBrokerState(std::function<void(const MqttLink::State&)> f) { onState_ = std::move(f); }

    // Why an answer may not go to this response topic; empty when it may.
    std::string responseTopicRefusal(const std::string& topic) const;

    // Every retained topic this gateway publishes, sorted: what its
    // manifest lists.
    const std::vector<std::string>& ownedTopics() const { return owned_; }
    // An earlier manifest: the topics it names that are no longer owned,
    // and that are this gateway's to clear (under its prefix or the
    // discovery prefix), are removed from the broker.
    void clearStale(const std::string& manifest);

  private:
    void publishGatewayStatus(const MqttLink::State& s);
    // A status on this gateway's own status topic: another process's,
    // published since this one started, means a second gateway with the
    // same client id.
    void onOwnStatus(const std::string& payload);
    void refuse(const SetRequest& r, std::string_view line, std::string_view gate,
                const nlohmann::json& id, bool timeValued, const std::string& text,
                const std::string& cause);

    Config config_;
    Topics topics_;
    std::vector<std::string> subscriptions_;
    std::string statusTopic_;   // PREFIX/gateway/CLIENT_ID/status
    std::string manifestTopic_; // PREFIX/gateway/CLIENT_ID/manifest
    std::vector<std::string> owned_;
    std::vector<DiscoveryMessage> discovery_;
    std::mutex statusMutex_;
    nlohmann::json lastTrouble_;
    std::string instance_; // host:pid:start, in the status
    std::string startedAt_;
    std::string otherInstance_;
    std::atomic<bool> manifestSeen_{false};
    std::function<void(const MqttLink::State&)> onState_;
    DriverFactory makeDriver_;
    ValueCheck check_;
    Log log_;
    TopicStore store_;
    SystemClock clock_;
    std::vector<std::unique_ptr<LineDriver>> drivers_;
    std::vector<std::unique_ptr<LineWorker>> workers_;
    std::vector<std::thread> threads_;
    std::unique_ptr<MqttLink> mqtt_;
    std::unique_ptr<EdgeNode> edge_; // Sparkplug B hook
};

} // namespace draxo::serve
