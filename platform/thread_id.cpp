#include "platform/thread_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// The id is cached per thread, but a forked child's only thread carries the cache of the parent
// thread that forked: every fork starts a new generation, which makes the child look again.
std::atomic<uint32_t> forkGeneration{0};

struct CachedId {
    uint32_t generation = UINT32_MAX;
    uint32_t id = 0;
};
thread_local CachedId cached;
std::atomic<uint32_t> cachedPid{0};

void StartNewGeneration() {
    cachedPid.store(0, std::memory_order_relaxed);
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &StartNewGeneration);

}  // namespace

uint32_t CurrentThreadId() {
    const uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (cached.generation != generation) cached = {generation, static_cast<uint32_t>(::gettid())};
    return cached.id;
}

uint32_t CurrentProcessId() {
    uint32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<uint32_t>(::getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace platform
