// CLock: the fair reader/writer lock that guards shared server state. Every acquisition names the
// calling thread and the source file and line, so a hang can be diagnosed from the holder records.
// CLockGuard takes and releases it on the stack; LOCK_SHARED / LOCK_EXCLUSIVE fill in file and
// line.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"

// One record of a lock's queue, copied out for diagnosis.
struct LockHolder {
    uint32_t threadId = 0;
    int state = 0;  // one of CLock::State
    std::string file;
    int line = 0;
};

class CLock {
public:
    enum State : int {
        kHoldsShared = 1,
        kWaitsShared = 2,
        kHoldsExclusive = 3,  // always the first record
        kWaitsExclusive = 4,
    };

    CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    // 1 when this call acquired a shared hold (waiting behind any writer queued earlier), 0 when
    // the thread already has a record in the queue: then nothing changes and the caller must not
    // unlock.
    int LockShared(uint32_t threadId, const char* file, int line);
    void UnlockShared(uint32_t threadId);

    // 1 when this call acquired the lock exclusively, 0 when the thread already holds it so. A
    // shared hold of the same thread is given up first: the upgrade is not atomic, another writer
    // may come in between.
    int LockExclusive(uint32_t threadId, const char* file, int line);
    // Releases the exclusive hold of this thread; ignored when the thread does not hold it.
    void UnlockExclusive(uint32_t threadId);

    // Holders and waiters in arrival order.
    std::vector<LockHolder> Holders() const;

private:
    struct LOCKINFO {
        uint32_t threadId;
        int state;
        platform::Event* event;  // lives on the waiting thread's stack; only for waiting records
        int line;
        const char* file;
    };

    // Blocks on a waiter's event until a release hands the lock over.
    void WaitForHandOver(platform::Event& event);
    // Turns a waiting record into a holding one and wakes its thread.
    static void Admit(LOCKINFO& info, int state);
    // After the first record went away: hands the lock to the next writer, or to every reader
    // queued together at the front.
    void AdmitFront();

    mutable std::mutex mutex_;
    std::deque<LOCKINFO> queue_;
};

class CLockGuard {
public:
    enum Kind : int { kShared = 1, kExclusive = 2 };

    CLockGuard(CLock& lock, Kind kind, const char* file, int line);
    ~CLockGuard();
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

    // False for a nested acquisition: the outer guard keeps the hold and releases it.
    bool Acquired() const { return acquired_; }

private:
    uint32_t threadId_;
    CLock& lock_;
    Kind kind_;
    bool acquired_;
};

#define TESSIL3_LOCK_GUARD_JOIN2(a, b) a##b
#define TESSIL3_LOCK_GUARD_JOIN(a, b) TESSIL3_LOCK_GUARD_JOIN2(a, b)
#define TESSIL3_LOCK_GUARD_NAME TESSIL3_LOCK_GUARD_JOIN(lockGuard_, __LINE__)

// Holds `lock` until the end of the enclosing scope, recording this source location.
#define LOCK_SHARED(lock) \
    CLockGuard TESSIL3_LOCK_GUARD_NAME((lock), CLockGuard::kShared, __FILE__, __LINE__)
#define LOCK_EXCLUSIVE(lock) \
    CLockGuard TESSIL3_LOCK_GUARD_NAME((lock), CLockGuard::kExclusive, __FILE__, __LINE__)
