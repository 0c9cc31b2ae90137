#include "platform/sync.h"

#include <vector>

#include "platform/clock.h"
#include "platform/futex.h"

namespace platform {

bool Waitable::TryAcquire() {
    uint32_t value = word_.load(std::memory_order_acquire);
    if (kind_ == Kind::ManualEvent) return value != 0;
    while (value != 0) {
        const uint32_t next = kind_ == Kind::AutoEvent ? 0 : value - 1;
        if (word_.compare_exchange_weak(value, next, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void Event::Set() {
    // Read everything needed before publishing: a waiter may free the event as soon as it sees it
    // set. The wake itself only passes the address to the kernel, which is harmless afterwards.
    const int waiters = kind_ == Kind::ManualEvent ? INT32_MAX : 1;
    word_.store(1, std::memory_order_release);
    FutexWake(&word_, waiters, false);
}

bool Event::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

bool Semaphore::Release(uint32_t count) {
    uint32_t value = word_.load(std::memory_order_relaxed);
    do {
        if (count > maximum_ || value > maximum_ - count) return false;
    } while (!word_.compare_exchange_weak(value, value + count, std::memory_order_acq_rel));
    FutexWake(&word_, static_cast<int>(count > INT32_MAX ? INT32_MAX : count), false);
    return true;
}

bool Semaphore::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

int WaitAny(std::span<Waitable* const> objects, uint32_t timeoutMs) {
    const uint64_t deadline = timeoutMs == kInfinite ? UINT64_MAX : MonotonicMs() + timeoutMs;
    std::vector<FutexWord> words;
    words.reserve(objects.size());
    for (Waitable* object : objects)
        words.push_back({&object->word_, 0});
    for (;;) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]->TryAcquire()) continue;
            // A wake meant for one of the other objects may have reached this waiter, which took
            // something else: pass it on so that another waiter of that object looks again.
            for (size_t j = 0; j < objects.size(); ++j) {
                Waitable* other = objects[j];
                if (j != i && other->kind_ != Waitable::Kind::ManualEvent &&
                    other->word_.load(std::memory_order_relaxed) != 0) {
                    FutexWake(&other->word_, 1, false);
                }
            }
            return static_cast<int>(i);
        }
        if (timeoutMs == 0 || FutexWaitAny(words, deadline, false) == FutexWaitResult::Timeout) {
            return kWaitTimeout;
        }
    }
}

}  // namespace platform
