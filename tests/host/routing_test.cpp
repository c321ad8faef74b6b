// korvan's one sink for the process: every message reaches the call that
// produced it, on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"

namespace draxo::host {
namespace {

// Four threads each make 2000 calls at once. Every call must see exactly its own two messages, in
// order and with the class it gave, and its listener must fire twice, so any message routed to
// another thread's capture shows up as a count in wrong.
TEST(MessageRouting, EachThreadsCallGetsItsOwnMessages) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string mine = "thread " + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                std::vector<Message> got;
                int seen = 0;
                const MessageListener listener = [&seen](const Message&) { ++seen; };
                {
                    // The capture lives only in this block, so delivery into got has ended before
                    // the vector is checked.
                    CallCapture capture(got, &listener);
                    deliver(32, mine.c_str());
                    deliver(8, mine.c_str());
                }
                if (got.size() != 2 || got[0].text != mine || got[1].text != mine ||
                    got[0].messageClass != 32 || seen != 2) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// While the inner capture lives it alone takes messages, and the outer one gets them again once it
// ends; a message with no capture alive goes to the stray listener.
TEST(MessageRouting, NestedCapturesAndStrayMessages) {
    std::vector<Message> stray;
    setStrayListener([&stray](const Message& m) { stray.push_back(m); });
    std::vector<Message> outer, inner;
    {
        CallCapture a(outer, nullptr);
        deliver(32, "one");
        {
            CallCapture b(inner, nullptr);
            deliver(32, "two");
        }
        deliver(32, "three");
    }
    deliver(8, "nobody's");
    // Cleared here because the listener refers to the local stray vector.
    setStrayListener(nullptr);
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(outer[1].text, "three");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].text, "two");
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0].text, "nobody's");
}

} // namespace
} // namespace draxo::host
