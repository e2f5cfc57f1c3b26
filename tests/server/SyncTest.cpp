// SPDX-License-Identifier: MIT
// Tests of the event, the awaitable thread and CThread's start, signal and waits.
#include "platform/sync/Event.h"
#include "platform/sync/WaitableThread.h"
#include "server/Thread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(EventTest, TimesOutUnsetThenStaysSetUntilReset) {
    platform::Event event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(100));
    EXPECT_GE(Clock::now() - start, 100ms);

    event.Set();
    // Manual reset: every wait sees it until it is reset.
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, SetWakesEveryWaiter) {
    platform::Event event;
    std::atomic<int> woken{0};
    std::thread a([&] { woken += event.Wait(30000) ? 1 : 0; });
    std::thread b([&] { woken += event.Wait(30000) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ThreadTest, WaitTimesOutWhileRunningAndSucceedsOnceEnded) {
    platform::Event release;
    auto thread = platform::Thread::Start(
        [](void* argument) { static_cast<platform::Event*>(argument)->Wait(30000); }, &release);
    ASSERT_TRUE(thread);
    EXPECT_NE(thread->Id(), 0u);
    EXPECT_EQ(thread->Wait(50), platform::kWaitTimeout);
    release.Set();
    EXPECT_EQ(thread->Wait(30000), platform::kWaitObject0);
    // An ended thread stays ended for every later wait.
    EXPECT_EQ(thread->Wait(0), platform::kWaitObject0);
}

// Counts its runs and ends when told to stop, as the accept loop does.
class StopLoop : public CThread {
public:
    ~StopLoop() override { Join(); }
    std::atomic<int> rounds{0};

protected:
    int Run() override {
        while (!IsSignaled(20)) {
            ++rounds;
        }
        return 0;
    }
};

TEST(CThreadTest, WithoutStartEverythingFailsAtOnce) {
    StopLoop never;
    EXPECT_EQ(never.Signal(), 0);
    EXPECT_EQ(never.IsSignaled(0), 0);
    const auto start = Clock::now();
    EXPECT_NE(never.Wait(30000), 0u);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(CThreadTest, SignalEndsTheBodyAndWaitReportsIt) {
    StopLoop loop;
    ASSERT_EQ(loop.Start(0), 1);
    while (loop.rounds < 2) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(loop.Wait(0), 0u);
    EXPECT_NE(loop.Signal(), 0);
    EXPECT_EQ(loop.IsSignaled(0), 1);
    EXPECT_EQ(loop.Wait(30000), 0u);
}

} // namespace
