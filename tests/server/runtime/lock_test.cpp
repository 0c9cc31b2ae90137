/*
 * Tests CLock, a reader/writer lock that keeps one ordered record per thread id, each marked as
 * holding or waiting, shared or exclusive. The tests use the raw LockShared/LockExclusive/Unlock
 * calls and the CLockGuard scope guard. Queue flattens Holders() into (thread id, state) pairs so
 * a test can compare the whole queue at once. Locker threads really block in the lock, and
 * EventLog records the order in which they get in and out. Each test builds a queue, releases
 * holds one at a time and checks who is admitted next.
 */
#include "server/runtime/lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "platform/thread_id.h"
#include "tests/server/runtime/wait_until.h"

namespace {

using Records = std::vector<std::pair<uint32_t, int>>;

// The tests compare the result with exact lists, so the order of Holders() matters here: holders
// come first, then waiters in the order they arrived.
Records Queue(const CLock& lock) {
    Records records;
    for (const LockHolder& holder : lock.Holders())
        records.emplace_back(holder.threadId, holder.state);
    return records;
}

// The order in which the threads of a test got in and out.
class EventLog {
public:
    void Add(std::string event) {
        // Locker threads and the test thread add and read at the same time, so every access takes
        // the mutex.
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Events() const {
        // Returns a copy made under the lock, so the caller can inspect it while the threads go on
        // logging.
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    bool Has(const std::string& event) const {
        // Works on a snapshot; WaitUntil calls it repeatedly while the lockers run.
        const auto events = Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }

private:
    // Mutable so that the const readers Events and Has can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A thread that takes the lock, logs "<name> in", waits for its release signal, logs
// "<name> out" and releases. Its kernel thread id is known once it has started.
class Locker {
public:
    // The name is moved into the lambda, so the thread owns its copy. The lock and the log are
    // captured by reference and must outlive the Locker.
    Locker(CLock& lock, EventLog& log, std::string name, CLockGuard::Kind kind)
        : thread_([this, &lock, &log, name = std::move(name), kind] {
              // Set before the guard, so Id() is known even while the thread stays blocked in the
              // lock.
              id_ = platform::CurrentThreadId();
              // May block here until the lock admits this thread; it is only then that "<name> in"
              // is logged.
              CLockGuard guard(lock, kind, __FILE__, __LINE__);
              log.Add(name + " in");
              // A manual-reset event stays set, so Release() works whether it comes before or
              // after this wait. The 10 s bound lets the thread finish even if the test never
              // releases it.
              release_.Wait(10000);
              log.Add(name + " out");
              // Tells the destructor that the thread got through the lock and will return, so join
              // cannot hang.
              done_.Set();
          }) {
        // Returns once the thread has started. It may not yet be queued in the lock, so the tests
        // then wait for the queue to grow.
        WaitUntil([this] { return id_.load() != 0; });
    }
    ~Locker() {
        // Releases a thread that the test never let go, so every Locker can be destroyed.
        release_.Set();
        // A thread still blocked in the lock would never be joined: end the run rather than hang.
        if (!done_.Wait(10000)) {
            ADD_FAILURE() << "a locker thread is still blocked";
            std::abort();
        }
        thread_.join();
    }
    // Valid as soon as the constructor has returned.
    uint32_t Id() const { return id_; }
    void Release() { release_.Set(); }

private:
    // 0 means the thread has not run yet; the constructor waits until it is not 0.
    std::atomic<uint32_t> id_{0};
    platform::Event release_{platform::Event::Reset::Manual};
    platform::Event done_{platform::Event::Reset::Manual};
    std::thread thread_;
};

// Records of threads that never block (they are admitted at once) may use made-up ids.
constexpr uint32_t kReader1 = 0x70000001;
constexpr uint32_t kReader2 = 0x70000002;
// Used only where its exclusive request is granted at once, or where it holds nothing at all.
constexpr uint32_t kWriter = 0x70000003;

}  // namespace

TEST(CLock, ReadersShareWhileAWaitingWriterHoldsBackLaterReaders) {
    CLock lock;
    EventLog log;
    // A result of 1 means the hold was newly taken.
    EXPECT_EQ(lock.LockShared(kReader1, __FILE__, __LINE__), 1);
    EXPECT_EQ(lock.LockShared(kReader2, __FILE__, __LINE__), 1);

    Locker writer(lock, log, "writer", CLockGuard::kExclusive);
    // Waits for the writer's record first, so the late reader is sure to queue behind it and not
    // before it.
    EXPECT_TRUE(WaitUntil([&] { return Queue(lock).size() == 3; }));
    Locker lateReader(lock, log, "reader", CLockGuard::kShared);
    EXPECT_TRUE(WaitUntil([&] { return Queue(lock).size() == 4; }));
    // Only readers hold, yet the late reader waits: a waiting writer keeps new readers out.
    EXPECT_EQ(Queue(lock), (Records{{kReader1, CLock::kHoldsShared},
                                    {kReader2, CLock::kHoldsShared},
                                    {writer.Id(), CLock::kWaitsExclusive},
                                    {lateReader.Id(), CLock::kWaitsShared}}));

    // The writer still waits, because kReader2 holds shared.
    lock.UnlockShared(kReader1);
    EXPECT_EQ(Queue(lock), (Records{{kReader2, CLock::kHoldsShared},
                                    {writer.Id(), CLock::kWaitsExclusive},
                                    {lateReader.Id(), CLock::kWaitsShared}}));
    // The last reader out admits the writer, and its record changes from waiting to holding.
    lock.UnlockShared(kReader2);
    EXPECT_TRUE(WaitUntil([&] { return log.Has("writer in"); }));
    EXPECT_EQ(Queue(lock), (Records{{writer.Id(), CLock::kHoldsExclusive},
                                    {lateReader.Id(), CLock::kWaitsShared}}));

    writer.Release();
    EXPECT_TRUE(WaitUntil([&] { return log.Has("reader in"); }));
    // The late reader got in only after the writer was out.
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"writer in", "writer out", "reader in"}));
}

TEST(CLock, ReadersQueuedBehindAWriterAreAdmittedTogether) {
    CLock lock;
    EventLog log;
    // The made-up writer holds exclusively, so every Locker below queues behind it in arrival
    // order.
    ASSERT_EQ(lock.LockExclusive(kWriter, __FILE__, __LINE__), 1);
    Locker readerA(lock, log, "a", CLockGuard::kShared);
    EXPECT_TRUE(WaitUntil([&] { return Queue(lock).size() == 2; }));
    Locker readerB(lock, log, "b", CLockGuard::kShared);
    EXPECT_TRUE(WaitUntil([&] { return Queue(lock).size() == 3; }));
    Locker writer(lock, log, "writer", CLockGuard::kExclusive);
    EXPECT_TRUE(WaitUntil([&] { return Queue(lock).size() == 4; }));

    // Releasing the writer admits both queued readers at once, but not the writer that arrived
    // after them.
    lock.UnlockExclusive(kWriter);
    EXPECT_TRUE(WaitUntil([&] { return log.Has("a in") && log.Has("b in"); }));
    EXPECT_EQ(Queue(lock), (Records{{readerA.Id(), CLock::kHoldsShared},
                                    {readerB.Id(), CLock::kHoldsShared},
                                    {writer.Id(), CLock::kWaitsExclusive}}));

    readerA.Release();
    readerB.Release();
    EXPECT_TRUE(WaitUntil([&] { return log.Has("writer in"); }));
    // The second writer got in last, after both readers were out.
    EXPECT_EQ(log.Events().back(), "writer in");
}

TEST(CLock, NestedAcquisitionsNeitherWaitNorReleaseTheOuterHold) {
    CLock lock;
    const uint32_t self = platform::CurrentThreadId();
    {
        // The first acquisition by this thread takes the lock, so Acquired() is true.
        CLockGuard outer(lock, CLockGuard::kExclusive, __FILE__, __LINE__);
        EXPECT_TRUE(outer.Acquired());
        {
            // Nested acquisitions by the holder return without waiting, which would otherwise
            // deadlock here. Leaving their scope does not release the outer hold, as the single
            // record below shows.
            LOCK_EXCLUSIVE(lock);
            LOCK_SHARED(lock);
        }
        CLockGuard inner(lock, CLockGuard::kExclusive, __FILE__, __LINE__);
        // False because the thread already held the lock, so this guard's destructor leaves the
        // hold to the outer one.
        EXPECT_FALSE(inner.Acquired());
        ASSERT_EQ(lock.Holders().size(), 1u);
        const LockHolder holder = lock.Holders()[0];
        EXPECT_EQ(holder.threadId, self);
        EXPECT_EQ(holder.state, CLock::kHoldsExclusive);
        EXPECT_EQ(holder.file, __FILE__);
    }
    // The outer guard's destructor releases the only hold.
    EXPECT_TRUE(lock.Holders().empty());

    // The raw calls: 1, then 0, and one release is enough.
    EXPECT_EQ(lock.LockExclusive(self, __FILE__, __LINE__), 1);
    // 0 means this thread already holds the lock; no second record is added, so a single unlock
    // frees it.
    EXPECT_EQ(lock.LockExclusive(self, __FILE__, __LINE__), 0);
    EXPECT_EQ(lock.LockShared(self, __FILE__, __LINE__), 0);
    lock.UnlockExclusive(self);
    EXPECT_TRUE(lock.Holders().empty());
}

TEST(CLock, ReleasingAnExclusiveHoldOfAnotherThreadChangesNothing) {
    CLock lock;
    ASSERT_EQ(lock.LockShared(kReader1, __FILE__, __LINE__), 1);
    // An exclusive release by a thread that holds shared, or holds nothing, is ignored.
    lock.UnlockExclusive(kReader1);  // holds it shared, not exclusively
    lock.UnlockExclusive(kWriter);   // holds nothing
    EXPECT_EQ(Queue(lock), (Records{{kReader1, CLock::kHoldsShared}}));
    lock.UnlockShared(kReader1);
    ASSERT_EQ(lock.LockExclusive(kWriter, __FILE__, __LINE__), 1);
    // kReader1 holds nothing now, and its release does not touch kWriter's exclusive hold.
    lock.UnlockExclusive(kReader1);
    EXPECT_EQ(Queue(lock), (Records{{kWriter, CLock::kHoldsExclusive}}));
}

TEST(CLock, AskingForExclusiveGivesUpTheThreadsSharedHoldFirst) {
    CLock lock;
    ASSERT_EQ(lock.LockShared(kReader1, __FILE__, __LINE__), 1);
    std::atomic<uint32_t> upgraderId{0};
    std::atomic<int> exclusiveResult{-1};
    std::thread upgrader([&] {
        upgraderId = platform::CurrentThreadId();
        // If the shared hold is not newly taken, the thread ends without asking for exclusive, and
        // exclusiveResult stays -1.
        if (lock.LockShared(upgraderId, __FILE__, __LINE__) != 1) return;
        exclusiveResult = lock.LockExclusive(upgraderId, __FILE__, __LINE__);
        lock.UnlockExclusive(upgraderId);
    });
    // Its shared record is gone and it waits behind the other reader, not behind itself.
    const bool waiting = WaitUntil([&] {
        const Records records = Queue(lock);
        // Two records, the second waiting exclusive, mean only kReader1's hold and the upgrader's
        // request are left.
        return records.size() == 2 && records[1].second == CLock::kWaitsExclusive;
    });
    EXPECT_TRUE(waiting);
    EXPECT_EQ(Queue(lock), (Records{{kReader1, CLock::kHoldsShared},
                                    {upgraderId.load(), CLock::kWaitsExclusive}}));
    // With the only other reader gone, the upgrader is admitted exclusively.
    lock.UnlockShared(kReader1);
    // Had it kept its shared record, it would wait behind itself for ever; let it go.
    if (!waiting) lock.UnlockShared(upgraderId);
    upgrader.join();
    // 1 means the exclusive hold was newly granted, not counted as nested.
    EXPECT_EQ(exclusiveResult.load(), 1);
    // No shared record of the upgrader is left behind after its exclusive release.
    EXPECT_TRUE(lock.Holders().empty());
}
