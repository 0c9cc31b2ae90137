#include "server/runtime/lock.h"

#include "platform/thread_id.h"

int CLock::LockShared(uint32_t threadId, const char* file, int line) {
    platform::Event event(platform::Event::Reset::Auto);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        bool mustWait = false;
        for (const LOCKINFO& info : queue_) {
            if (info.threadId == threadId) return 0;
            if (info.state != kHoldsShared) {
                mustWait = true;
                break;
            }
        }
        if (!mustWait) {
            queue_.push_back({threadId, kHoldsShared, nullptr, line, file});
            return 1;
        }
        queue_.push_back({threadId, kWaitsShared, &event, line, file});
    }
    WaitForHandOver(event);
    return 1;
}

void CLock::UnlockShared(uint32_t threadId) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->threadId == threadId && it->state == kHoldsShared) {
            queue_.erase(it);
            // Only a writer can be waiting at the front once the readers before it are gone.
            if (!queue_.empty() && queue_.front().state == kWaitsExclusive) {
                Admit(queue_.front(), kHoldsExclusive);
            }
            return;
        }
    }
}

int CLock::LockExclusive(uint32_t threadId, const char* file, int line) {
    UnlockShared(threadId);
    platform::Event event(platform::Event::Reset::Auto);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (queue_.empty()) {
            queue_.push_back({threadId, kHoldsExclusive, nullptr, line, file});
            return 1;
        }
        if (queue_.front().threadId == threadId) return 0;
        queue_.push_back({threadId, kWaitsExclusive, &event, line, file});
    }
    WaitForHandOver(event);
    return 1;
}

void CLock::UnlockExclusive(uint32_t threadId) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Releasing a hold this thread does not have would drop another thread's record (or a waiter's,
    // which would then never wake): ignore it.
    if (queue_.empty() || queue_.front().threadId != threadId ||
        queue_.front().state != kHoldsExclusive) {
        return;
    }
    queue_.pop_front();
    AdmitFront();
}

void CLock::AdmitFront() {
    if (queue_.empty()) return;
    LOCKINFO& first = queue_.front();
    if (first.state == kWaitsExclusive) {
        Admit(first, kHoldsExclusive);
        return;
    }
    for (LOCKINFO& info : queue_) {
        if (info.state != kWaitsShared) break;
        Admit(info, kHoldsShared);
    }
}

void CLock::Admit(LOCKINFO& info, int state) {
    info.state = state;
    info.event->Set();
    info.event = nullptr;  // the waiter is about to leave and take its event with it
}

void CLock::WaitForHandOver(platform::Event& event) {
    event.Wait(platform::kInfinite);
    // The releasing thread signals under the mutex and may still be inside Set() when this thread
    // wakes; taking the mutex once makes sure it is done before the event leaves this stack.
    std::lock_guard<std::mutex> hold(mutex_);
}

std::vector<LockHolder> CLock::Holders() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<LockHolder> holders;
    holders.reserve(queue_.size());
    for (const LOCKINFO& info : queue_) {
        holders.push_back({info.threadId, info.state, info.file ? info.file : "", info.line});
    }
    return holders;
}

CLockGuard::CLockGuard(CLock& lock, Kind kind, const char* file, int line)
    : threadId_(platform::CurrentThreadId()), lock_(lock), kind_(kind) {
    acquired_ = (kind_ == kShared ? lock_.LockShared(threadId_, file, line)
                                  : lock_.LockExclusive(threadId_, file, line)) == 1;
}

CLockGuard::~CLockGuard() {
    if (!acquired_) return;
    if (kind_ == kShared) {
        lock_.UnlockShared(threadId_);
    } else {
        lock_.UnlockExclusive(threadId_);
    }
}
