/*
 * Turns the futex.h wait and wake into raw system calls: FutexWaitAny fills one futex_waitv entry
 * per word and sleeps until an absolute CLOCK_MONOTONIC deadline, while FutexWake uses the classic
 * futex call. Both use the private flag unless the words are shared.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace platform {

FutexWaitResult FutexWaitAny(std::span<const FutexWord> words, uint64_t deadlineMs, bool shared) {
    futex_waitv waiters[FUTEX_WAITV_MAX] = {};
    // Asking for more words than the kernel vector holds ends the process rather than dropping
    // words.
    if (words.size() > FUTEX_WAITV_MAX) std::abort();
    const uint32_t flags = FUTEX_32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    for (size_t i = 0; i < words.size(); ++i) {
        waiters[i].val = words[i].expected;
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i].word);
        waiters[i].flags = flags;
    }
    timespec deadline{};
    timespec* timeout = nullptr;
    if (deadlineMs != UINT64_MAX) {
        deadline.tv_sec = static_cast<time_t>(deadlineMs / 1000);
        // For example, a deadline of 2500 ms gives 2 s and 500000000 ns.
        deadline.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000;
        timeout = &deadline;
    }
    const long result = ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(words.size()), 0,
                                  timeout, CLOCK_MONOTONIC);
    if (result < 0 && errno == ETIMEDOUT) return FutexWaitResult::Timeout;
    // EAGAIN (a value changed before sleeping) and EINTR send the caller back to look again.
    return FutexWaitResult::Woken;
}

// At most count waiters on this word are woken.
void FutexWake(std::atomic<uint32_t>* word, int count, bool shared) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
              shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace platform
