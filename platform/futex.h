// Kernel wait on 32-bit words: the one blocking primitive beneath the events, semaphores and
// named objects. Words may live in private memory or in a shared mapping (shared = true), where a
// wake reaches waiters in every process.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace platform {

struct FutexWord {
    std::atomic<uint32_t>* word;
    uint32_t expected;  // the wait blocks only while *word still holds this value
};

enum class FutexWaitResult { Woken, Timeout };

// Waits until one of the words is woken or no longer holds its expected value, or until the
// absolute CLOCK_MONOTONIC deadline in milliseconds passes (UINT64_MAX = no deadline).
// At most 128 words.
FutexWaitResult FutexWaitAny(std::span<const FutexWord> words, uint64_t deadlineMs, bool shared);
void FutexWake(std::atomic<uint32_t>* word, int count, bool shared);

}  // namespace platform
