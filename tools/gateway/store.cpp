/*
 * Holds what the line threads produce until the MQTT sender takes it. One mutex guards everything,
 * and every producer notifies a condition variable after releasing the lock. States keep one
 * payload per topic plus a dirty flag, counted in dirtyCount_ so that pending checks need no scan;
 * events and retained-clear topics wait in their own queues. take() hands out events, then clears,
 * then dirty states, and resendAll() marks every state dirty again after a reconnect.
 */
#include "store.h"

namespace draxo::serve {

void TopicStore::set(const std::string& topic, std::string payload) {
    {
        std::lock_guard lock(mutex_);
        State& s = states_[topic];
        s.payload = std::move(payload);
        // The count rises only on the change from clean to dirty, so repeated sets before a take
        // count once.
        if (!s.dirty) {
            s.dirty = true;
            ++dirtyCount_;
        }
    }
    cv_.notify_all();
}

void TopicStore::event(Message m) {
    {
        std::lock_guard lock(mutex_);
        // With a queue size of zero, every event is dropped and counted.
        if (maxEvents_ == 0) {
            ++dropped_;
            return;
        }
        if (events_.size() >= maxEvents_) {
            events_.pop_front();
            ++dropped_;
        }
        m.retain = false;
        events_.push_back(std::move(m));
    }
    cv_.notify_all();
}

void TopicStore::clearRetained(const std::string& topic) {
    {
        // Not among the events, whose queue drops the oldest when full: a
        // line taken out of the configuration may leave hundreds.
        std::lock_guard lock(mutex_);
        clears_.push_back(topic);
    }
    cv_.notify_all();
}

void TopicStore::answer(Message m, const std::string& responseTopic) {
    // The copy goes out first, and both pass through event(), so each counts against the queue
    // limit.
    if (!responseTopic.empty() && responseTopic != m.topic) {
        Message copy = m;
        copy.topic = responseTopic;
        event(std::move(copy));
    }
    event(std::move(m));
}

std::vector<Message> TopicStore::take(std::size_t max) {
    std::vector<Message> out;
    std::lock_guard lock(mutex_);
    // Answers first: somebody waits for them.
    while (out.size() < max && !events_.empty()) {
        out.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    while (out.size() < max && !clears_.empty()) {
        // A clear is a retained message with an empty payload.
        out.push_back(Message{std::move(clears_.front()), {}, true, {}, false});
        clears_.pop_front();
    }
    if (dirtyCount_ > 0) {
        // The map is walked in topic order; states still dirty when max is reached wait for the
        // next take.
        for (auto& [topic, s] : states_) {
            if (out.size() >= max) {
                break;
            }
            if (s.dirty) {
                s.dirty = false;
                --dirtyCount_;
                out.push_back(Message{topic, s.payload, true, {}, false});
            }
        }
    }
    return out;
}

void TopicStore::resendAll() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [topic, s] : states_) {
            if (!s.dirty) {
                s.dirty = true;
                ++dirtyCount_;
            }
        }
    }
    cv_.notify_all();
}

void TopicStore::waitFor(std::chrono::steady_clock::time_point until, bool forData) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, until, [&] { return (forData && pendingLocked()) || woken_; });
    // woken_ is reset after every wait, so one wake() ends one wait.
    woken_ = false;
}

void TopicStore::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool TopicStore::pending() const {
    std::lock_guard lock(mutex_);
    return pendingLocked();
}

std::optional<std::string> TopicStore::latest(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(topic);
    if (it == states_.end()) {
        return std::nullopt;
    }
    // The latest payload, whether it has been sent yet or not.
    return it->second.payload;
}

std::uint64_t TopicStore::droppedEvents() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace draxo::serve
