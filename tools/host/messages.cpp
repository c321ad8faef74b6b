/*
 * Hands each message from the driver's log to the CallCapture active on the calling thread.
 * tCurrent and each capture's previous_ form a per-thread stack. deliver appends the message to
 * the innermost capture and tells its listener. Without a capture, the message goes to the
 * process-wide stray listener.
 */
#include "messages.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

namespace draxo::host {

namespace {

thread_local CallCapture* tCurrent = nullptr;

std::mutex gMutex;
MessageListener gStray;
std::set<SetSinkFunction> gRouted;

void sink(std::int32_t messageClass, const char* text, void*) {
    deliver(messageClass, text);
}

} // namespace

void routeKorvan(SetSinkFunction setSink) {
    if (setSink == nullptr) {
        return;
    }
    std::lock_guard lock(gMutex);
    // insert reports false for a setSink already seen, so each sink is installed once.
    if (gRouted.insert(setSink).second) {
        setSink(sink, nullptr);
    }
}

CallCapture::CallCapture(std::vector<Message>& into, const MessageListener* listener)
    : into_(into), listener_(listener), previous_(tCurrent) {
    tCurrent = this;
}

CallCapture::~CallCapture() {
    tCurrent = previous_;
}

void setStrayListener(MessageListener listener) {
    std::lock_guard lock(gMutex);
    gStray = std::move(listener);
}

void deliver(std::int32_t messageClass, const char* text) {
    Message m{messageClass, text != nullptr ? text : "", std::chrono::system_clock::now()};
    if (CallCapture* c = tCurrent) {
        c->into_.push_back(m);
        if (c->listener_ != nullptr && *c->listener_) {
            (*c->listener_)(c->into_.back());
        }
        return;
    }
    // Copied under the lock and called outside it, so a listener that calls setStrayListener does
    // not block on gMutex.
    MessageListener stray;
    {
        std::lock_guard lock(gMutex);
        stray = gStray;
    }
    if (stray) {
        stray(m);
    }
}

} // namespace draxo::host
