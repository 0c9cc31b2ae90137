// Polls a condition until it holds or the time-out passes, so that tests of threads wait for
// what they observe instead of sleeping for a guessed time.
#pragma once

#include <cstdint>

#include "platform/clock.h"

template <typename Condition>
bool WaitUntil(Condition condition, uint32_t timeoutMs = 5000) {
    const uint64_t deadline = platform::MonotonicMs() + timeoutMs;
    while (!condition()) {
        if (platform::MonotonicMs() > deadline) return false;
        platform::SleepMs(1);
    }
    return true;
}
