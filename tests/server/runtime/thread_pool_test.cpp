/*
 * Tests CThreadPool, which runs posted items on four queues numbered 0 to 3. Each item carries a
 * callback, a key, bytes and a context pointer. Shared workers each have a home queue, and every
 * queue also has private workers of its own. Each item gets the fixture's Context: Record appends
 * the item's bytes, and Blocking first waits on the gate. A test can therefore keep chosen workers
 * busy so that later items stay queued, then read Stats(queue) for queued, running and executed
 * counts. The fixture starts the pool in SetUp and opens the gate in TearDown before Shutdown.
 */
#include "server/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "tests/server/runtime/wait_until.h"

namespace {

// Shared by the items of one test: a gate that holds blocking items on their workers, and the
// bytes of every item that ran.
struct Context {
    // A manual-reset event, so one Set frees every blocked item, and later blocking items pass
    // straight through.
    platform::Event gate{platform::Event::Reset::Manual};
    std::mutex mutex;
    std::vector<std::string> ran;

    std::vector<std::string> Ran() {
        std::lock_guard<std::mutex> hold(mutex);
        // Workers finish in any order, so the copy is sorted to make comparisons independent of
        // timing.
        std::vector<std::string> sorted = ran;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

void Record(std::string_view bytes, void* context) {
    auto* shared = static_cast<Context*>(context);
    std::lock_guard<std::mutex> hold(shared->mutex);
    // emplace_back copies the bytes into an owned string, so the record does not depend on the
    // view after the call.
    shared->ran.emplace_back(bytes);
}

void Blocking(std::string_view bytes, void* context) {
    // Waits at most 10 s, then records "blocked" like any other item, which is why tests erase
    // that entry.
    static_cast<Context*>(context)->gate.Wait(10000);
    Record(bytes, context);
}

// One callback throws a standard exception and the other a plain int, so both kinds of failure are
// exercised.
void ThrowsStdException(std::string_view, void*) { throw std::runtime_error("handler failed"); }
void ThrowsOther(std::string_view, void*) { throw 42; }

int Running(const CThreadPool::QueueStats& stats) {
    // Counts the items of the queue that are running on shared and on private workers together.
    return stats.runningShared + stats.runningPrivate;
}

class ThreadPoolTest : public testing::Test {
protected:
    // Each fixture test begins with a running pool. ShutdownDiscardsQueuedItems builds its own
    // pool instead.
    void SetUp() override { ASSERT_TRUE(pool.Startup()); }
    // Blocked items must be let go before the workers are stopped.
    void TearDown() override {
        // Without this, Shutdown would have to wait on workers held at the gate for up to 10 s.
        context.gate.Set();
        pool.Shutdown();
    }

    void PostBlocking(int queue, uint32_t key, int count) {
        for (int i = 0; i < count; ++i)
            pool.Post(queue, key, &Blocking, "blocked", &context);
    }

    Context context;
    CThreadPool pool;
};

}  // namespace

// 40 shared workers split 16/12/8/4 over home queues 0 to 3, plus 5 private ones for each of the
// four queues (20), make 60 live workers.
TEST_F(ThreadPoolTest, StartsFortySharedWorkersSpreadOverHomeQueuesAndFivePrivatePerQueue) {
    EXPECT_EQ(pool.SharedWorkerCount(), 40u);
    EXPECT_EQ(pool.PrivateWorkerCount(), 20u);
    EXPECT_EQ(pool.SharedWorkersWithHome(0), 16u);
    EXPECT_EQ(pool.SharedWorkersWithHome(1), 12u);
    EXPECT_EQ(pool.SharedWorkersWithHome(2), 8u);
    EXPECT_EQ(pool.SharedWorkersWithHome(3), 4u);
    EXPECT_EQ(pool.LiveWorkerCount(), 60u);
    EXPECT_FALSE(pool.Startup());  // already running

    pool.Shutdown();
    EXPECT_EQ(pool.SharedWorkerCount() + pool.PrivateWorkerCount(), 0u);
}

TEST_F(ThreadPoolTest, CancelRemovesOnlyTheQueuedItemsOfThatQueueAndKey) {
    // Every worker that serves queue 2 (all shared ones and its five private ones) is held, and
    // so are the private workers of queue 1, so the items below stay queued.
    PostBlocking(2, 1000, 45);
    EXPECT_TRUE(WaitUntil([&] { return Running(pool.Stats(2)) == 45; }));
    PostBlocking(1, 1000, 5);
    EXPECT_TRUE(WaitUntil([&] { return Running(pool.Stats(1)) == 5; }));
    EXPECT_EQ(pool.Stats(2).runningShared, 40);
    EXPECT_EQ(pool.Stats(2).runningPrivate, 5);

    for (const char* bytes : {"7a", "8", "7b", "9"}) {
        // The key is the first character as a digit, so "7a" and "7b" both have key 7, and "8" and
        // "9" have keys 8 and 9.
        pool.Post(2, bytes[0] - '0', &Record, bytes, &context);
    }
    pool.Post(1, 7, &Record, "queue 1 key 7", &context);
    ASSERT_EQ(pool.Stats(2).queued, 4u);

    // Removes only "7a" and "7b". The key-7 item on queue 1 stays queued, and so do "8" and "9".
    pool.Cancel(2, 7);
    EXPECT_EQ(pool.Stats(2).queued, 2u);
    EXPECT_EQ(pool.Stats(1).queued, 1u);

    context.gate.Set();
    EXPECT_TRUE(
        WaitUntil([&] { return pool.Stats(2).executed == 47 && pool.Stats(1).executed == 6; }));
    std::vector<std::string> ran = context.Ran();
    // std::erase (C++20) removes every "blocked" entry, leaving only the items that were queued
    // behind them.
    std::erase(ran, "blocked");
    EXPECT_EQ(ran, (std::vector<std::string>{"8", "9", "queue 1 key 7"}));
    EXPECT_EQ(pool.Stats(2).queued, 0u);
}

TEST_F(ThreadPoolTest, IdleSharedWorkersHelpWithABurstOnTheTimerQueue) {
    // Only 4 shared workers have queue 3 as their home. 20 running items with at most 5 on private
    // workers means at least 15 shared workers from other home queues joined in.
    PostBlocking(3, 0, 20);
    EXPECT_TRUE(WaitUntil([&] { return Running(pool.Stats(3)) == 20; }));
    const CThreadPool::QueueStats stats = pool.Stats(3);
    EXPECT_EQ(stats.queued, 0u);
    EXPECT_LE(stats.runningPrivate, 5);
    context.gate.Set();
    EXPECT_TRUE(WaitUntil([&] { return pool.Stats(3).executed == 20; }));
    EXPECT_EQ(Running(pool.Stats(3)), 0);
}

TEST_F(ThreadPoolTest, AFloodOnOneQueueLeavesTheOtherQueuesTheirPrivateWorkers) {
    PostBlocking(3, 0, 60);
    // 60 items on queue 3: 40 run on shared workers and 5 on its private ones, and 15 wait.
    EXPECT_TRUE(WaitUntil([&] { return Running(pool.Stats(3)) == 45; }));
    CThreadPool::QueueStats stats = pool.Stats(3);
    EXPECT_EQ(stats.runningShared, 40);
    EXPECT_EQ(stats.runningPrivate, 5);
    EXPECT_EQ(stats.queued, 15u);

    // Every shared worker is held, yet queue 1's item still runs at once on a private worker of
    // queue 1.
    pool.Post(1, 0, &Record, "link message", &context);
    EXPECT_TRUE(WaitUntil([&] { return pool.Stats(1).executed == 1; }));
    EXPECT_EQ(Running(pool.Stats(3)), 45);  // the flood is still held

    context.gate.Set();
    EXPECT_TRUE(WaitUntil([&] { return pool.Stats(3).executed == 60; }));
    stats = pool.Stats(3);
    EXPECT_EQ(stats.queued, 0u);
    EXPECT_EQ(Running(stats), 0);
}

TEST_F(ThreadPoolTest, AThrowingCallbackIsCountedAndItsWorkerGoesOn) {
    for (int i = 0; i < 10; ++i) {
        pool.Post(0, 0, i % 2 ? &ThrowsOther : &ThrowsStdException, "", &context);
    }
    pool.Post(0, 0, &Record, "after", &context);
    // All 11 items count as executed, including the 10 that threw.
    EXPECT_TRUE(WaitUntil([&] { return pool.Stats(0).executed == 11; }));
    EXPECT_EQ(context.Ran(), (std::vector<std::string>{"after"}));
    EXPECT_EQ(Running(pool.Stats(0)), 0);
    // No worker was lost to an exception: all 60 are still alive.
    EXPECT_EQ(pool.LiveWorkerCount(), 60u);
}

TEST_F(ThreadPoolTest, RejectsQueuesOutsideZeroToThreeAndMissingCallbacks) {
    for (int queue : {-1, 4, 100}) {
        SCOPED_TRACE(queue);
        // Queue numbers outside 0 to 3 throw std::out_of_range in Post, Cancel and Stats alike.
        EXPECT_THROW(pool.Post(queue, 0, &Record, "x", &context), std::out_of_range);
        EXPECT_THROW(pool.Cancel(queue, 0), std::out_of_range);
        EXPECT_THROW(pool.Stats(queue), std::out_of_range);
    }
    // A null callback throws std::invalid_argument.
    EXPECT_THROW(pool.Post(0, 0, nullptr, "x", &context), std::invalid_argument);
    for (int queue = 0; queue < CThreadPool::kQueueCount; ++queue) {
        // None of the rejected posts left an item behind on any queue.
        EXPECT_EQ(pool.Stats(queue).queued, 0u);
    }
}

TEST(ThreadPool, ShutdownDiscardsQueuedItems) {
    Context context;
    CThreadPool pool;
    // Posted before Startup, the item is only queued, because no worker runs yet.
    pool.Post(1, 0, &Record, "never", &context);
    EXPECT_EQ(pool.Stats(1).queued, 1u);
    pool.Shutdown();
    // Shutdown drops the queued item, so "never" is never run, even after the restart below.
    EXPECT_EQ(pool.Stats(1).queued, 0u);
    ASSERT_TRUE(pool.Startup());
    pool.Post(1, 0, &Record, "runs", &context);
    EXPECT_TRUE(WaitUntil([&] { return pool.Stats(1).executed == 1; }));
    pool.Shutdown();
    EXPECT_EQ(context.Ran(), (std::vector<std::string>{"runs"}));
}
