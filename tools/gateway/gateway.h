// The gateway as a whole: one line worker and one thread per configured
// line, the broker connection, and the write requests that come from it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "line_driver.h"
#include "line_worker.h"
#include "mqtt_link.h"
#include "payload.h"
#include "store.h"

namespace draxo::serve {

// A /set payload: a bare value ("150", "01:30:00") or a JSON object
// {"value": 150, "id": "r17"} whose id comes back in the answer.
inline constexpr std::size_t kMaxSetPayload = 1024;
struct SetPayload {
    std::string text;
    nlohmann::json id;
    std::string error; // why the payload cannot be taken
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

  private:
    void refuse(const SetRequest& r, std::string_view line, std::string_view gate,
                const nlohmann::json& id, bool timeValued, const std::string& text,
                const std::string& cause);

    Config config_;
    Topics topics_;
    DriverFactory makeDriver_;
    ValueCheck check_;
    Log log_;
    TopicStore store_;
    SystemClock clock_;
    std::vector<std::unique_ptr<LineDriver>> drivers_;
    std::vector<std::unique_ptr<LineWorker>> workers_;
    std::vector<std::thread> threads_;
    std::unique_ptr<MqttLink> mqtt_;
};

} // namespace draxo::serve
