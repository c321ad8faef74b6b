// What the gateway has to say, held between the line threads that produce
// it and the MQTT connection that sends it. States (gate values, line and
// station status) keep only their latest payload per topic, so an outage
// of the broker costs no memory however long it lasts, and everything is
// sent again after a reconnect. Events (answers to writes) wait in a
// queue of fixed size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace draxo::serve {

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    // MQTT 5 request/response: echoed to the requester.
    std::string correlation;
    bool hasCorrelation = false;
};

class TopicStore {
  public:
    explicit TopicStore(std::size_t maxEvents = 256) : maxEvents_(maxEvents) {}

    // A retained state: replaces whatever the topic held, sent or not.
    void set(const std::string& topic, std::string payload);
    // A message sent once, not retained. When the queue is full, the
    // oldest event is dropped (and counted).
    void event(Message m);
    // Removes a retained message from the broker (an empty retained
    // message), sent once, after the events and before the states.
    void clearRetained(const std::string& topic);
    // The answer to a request: on its result topic, and also on the
    // response topic the request named (MQTT 5), if any.
    void answer(Message m, const std::string& responseTopic);

    // For the sender: up to `max` messages, events first, then the states
    // whose latest payload has not been handed out yet.
    std::vector<Message> take(std::size_t max);
    // After a reconnect: every state goes out again.
    void resendAll();
    // Waits until wake() is called or `until` passes, and, with
    // `forData`, until there is something to take.
    void waitFor(std::chrono::steady_clock::time_point until, bool forData = true);
    void wake();

    bool pending() const;
    std::optional<std::string> latest(const std::string& topic) const;
    std::uint64_t droppedEvents() const;

  private:
    struct State {
        std::string payload;
        bool dirty = false;
    };
    bool pendingLocked() const { return dirtyCount_ > 0 || !events_.empty() || !clears_.empty(); }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, State> states_;
    std::size_t dirtyCount_ = 0;
    std::deque<Message> events_;
    std::deque<std::string> clears_;
    std::size_t maxEvents_;
    std::uint64_t dropped_ = 0;
    bool woken_ = false;
};

} // namespace draxo::serve
