/*
 * Tests the waiting objects: Event, Semaphore and WaitAny, which waits on several at once, and
 * CurrentThreadId. WaitAny returns the index of the first signalled object in the order given, and
 * takes one count from a semaphore it returns. The tests check that order, the time-out, how many
 * waiters an auto-reset event wakes, the semaphore's upper limit, and that no count is lost with
 * overlapping waiters.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_id.h"

using platform::Event;
using platform::Semaphore;
using platform::WaitAny;

// Trace: a holds 1 and b holds 2. The first call returns a (index 1) and empties it. The second
// skips a and takes one from b, leaving 1. Once stop is set it returns 0 every time and leaves b
// at 1.
TEST(WaitAny, ReturnsFirstSignalledObjectInGivenOrder) {
    Event stop(Event::Reset::Manual);
    Semaphore a, b;
    b.Release(2);
    a.Release(1);
    EXPECT_EQ(WaitAny({&stop, &a, &b}, 0), 1);
    EXPECT_EQ(WaitAny({&stop, &a, &b}, 0), 2);
    stop.Set();
    EXPECT_EQ(WaitAny({&stop, &a, &b}, 0), 0);  // a manual event stays set
    EXPECT_EQ(WaitAny({&stop, &a, &b}, 0), 0);
    EXPECT_EQ(b.Count(), 1u);
}

// With nothing signalled, the call returns kWaitTimeout no earlier than 80 ms. The 1000 ms limit
// only catches a wait that ignores the time-out.
TEST(WaitAny, TimesOutAfterRoughlyTheTimeOut) {
    Event event(Event::Reset::Auto);
    const uint64_t begin = platform::MonotonicMs();
    EXPECT_EQ(WaitAny({&event}, 80), platform::kWaitTimeout);
    const uint64_t elapsed = platform::MonotonicMs() - begin;
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 1000u);
}

// Four threads wait. The first Set wakes exactly one, and the 200 ms pause gives any extra wake
// time to show. The next three Sets, 50 ms apart, wake the other three well within their 2000 ms
// wait.
TEST(Event, AutoResetWakesExactlyOneWaiterPerSet) {
    Event event(Event::Reset::Auto);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(2000)) ++woken;
        });
    }
    platform::SleepMs(50);
    event.Set();
    platform::SleepMs(200);
    EXPECT_EQ(woken.load(), 1);
    for (int i = 0; i < 3; ++i) {
        event.Set();
        platform::SleepMs(50);
    }
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 4);
}

// The semaphore starts at 0 with a maximum of 3. A release that would pass the maximum is refused
// whole, and the count stays at 3.
TEST(Semaphore, ReleaseBeyondMaximumIsRefused) {
    Semaphore semaphore(0, 3);
    EXPECT_TRUE(semaphore.Release(3));
    EXPECT_FALSE(semaphore.Release(1));
    EXPECT_EQ(semaphore.Count(), 3u);
}

// Many consumers each waiting on two semaphores: every count released must be taken, even when a
// wake for one semaphore lands on a waiter that takes the other.
TEST(WaitAny, NoCountIsLostAcrossOverlappingWaiters) {
    Event stop(Event::Reset::Manual);
    Semaphore first, second;
    constexpr int kItems = 20000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 6; ++i) {
        // Odd-numbered consumers list first before second and even ones the reverse. The loop ends
        // on stop (index 0) or any result that is not positive, and counts only semaphore wakes.
        // The items are two-thirds on first, one-third on second.
        consumers.emplace_back([&, i] {
            platform::Waitable* order[] = {
                &stop, i % 2 ? static_cast<platform::Waitable*>(&first) : &second,
                i % 2 ? static_cast<platform::Waitable*>(&second) : &first};
            while (WaitAny(order, 5000) > 0)
                ++taken;
        });
    }
    for (int i = 0; i < kItems; ++i)
        (i % 3 ? first : second).Release();
    const uint64_t deadline = platform::MonotonicMs() + 5000;
    while (taken.load() < kItems && platform::MonotonicMs() < deadline)
        platform::SleepMs(5);
    stop.Set();
    for (auto& consumer : consumers)
        consumer.join();
    EXPECT_EQ(taken.load(), kItems);
}

// The child exits with _exit so it runs no exit handlers or test-framework teardown. It must see
// its own kernel thread id, not the id its parent had before fork.
TEST(CurrentThreadId, IsTheKernelsIdAlsoInAForkedChild) {
    EXPECT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(gettid()));
    const pid_t child = fork();
    if (child == 0) _exit(platform::CurrentThreadId() == static_cast<uint32_t>(gettid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's id";
}
