// The driver's log, routed per call. korvan has one sink for the whole
// process; the library installs it once and hands every message to the
// driver call that produced it. Messages arrive synchronously on the
// thread that called VpiMain, so a call marks itself on its own thread
// and several instances driven from several threads never mix their
// messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "text_time.h"

namespace draxo::host {

struct Message {
    std::int32_t messageClass = 0;
    std::string text;
    std::chrono::system_clock::time_point when;
};

using MessageListener = std::function<void(const Message&)>;

// korvan's sink function type.
using SinkFunction = void (*)(std::int32_t messageClass, const char* text, void* context);
using SetSinkFunction = void (*)(SinkFunction sink, void* context);

// Points a korvan's sink at the router. Idempotent per korvan.
void routeKorvan(SetSinkFunction setSink);

// While alive, the messages of this thread go into `into` and, as each
// arrives, to `listener` (which may be empty). Nests: the previous
// capture of the thread is restored at the end.
class CallCapture {
  public:
    CallCapture(std::vector<Message>& into, const MessageListener* listener);
    ~CallCapture();
    CallCapture(const CallCapture&) = delete;
    CallCapture& operator=(const CallCapture&) = delete;

  private:
    std::vector<Message>& into_;
    const MessageListener* listener_;
    CallCapture* previous_;

    friend void deliver(std::int32_t, const char*);
};

// Messages that arrive on a thread outside any capture (a program that
// calls the driver past the library): given to this listener, or dropped.
void setStrayListener(MessageListener listener);

// The router's entry, as korvan calls it; public for tests.
void deliver(std::int32_t messageClass, const char* text);

} // namespace draxo::host
