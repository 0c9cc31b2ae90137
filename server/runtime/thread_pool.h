// CThreadPool: the worker threads on which the server processes every received message and all
// timer work. Socket and timer threads only copy their bytes into a work item and post it to one
// of four queues (0 agents, 1 primary link, 2 console, 3 timer). Forty shared workers serve every
// queue, preferring their home queue; each queue also has five private workers of its own, so a
// flood on one queue cannot take every thread from the others.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "server/runtime/component.h"

class CThreadPool : public CComponent {
public:
    using WorkCallback = void (*)(std::string_view bytes, void* context);

    static constexpr int kQueueCount = 4;
    static constexpr int kSharedWorkerCount = 40;
    static constexpr int kPrivateWorkersPerQueue = 5;

    struct QueueStats {
        size_t queued = 0;
        uint64_t executed = 0;
        int runningShared = 0;
        int runningPrivate = 0;
    };

    CThreadPool();
    ~CThreadPool() override;
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Starts the shared workers, then the private ones; false when any worker cannot be started
    // (the workers already running are stopped again).
    bool Startup() override;
    // Stops every shared worker, then every private one, each waiting for its current callback;
    // items still queued are discarded.
    void Shutdown() override;

    // Queues a copy of the bytes; the context is passed through and not owned. A queue outside
    // 0..3 or a missing callback is a programming error and throws.
    void Post(int queue, uint32_t key, WorkCallback callback, std::string_view bytes,
              void* context);
    // Removes every queued item of the queue with this key; items already running go on.
    void Cancel(int queue, uint32_t key);

    QueueStats Stats(int queue) const;
    size_t SharedWorkerCount() const;
    size_t PrivateWorkerCount() const;
    // Shared workers whose home is the given queue.
    size_t SharedWorkersWithHome(int queue) const;
    // Workers whose thread is still alive.
    size_t LiveWorkerCount() const;

private:
    class Worker;
    struct Item {
        uint32_t key;
        WorkCallback callback;
        std::string bytes;
        void* context;
    };
    struct Queue {
        std::deque<Item> items;  // in posting order
        uint64_t executed = 0;
        int runningShared = 0;
        int runningPrivate = 0;
    };

    static void CheckQueue(int queue);
    // Runs the first queued item of the queue, if any is left (a cancelled item leaves its
    // semaphore count behind).
    void ExecuteOne(int queue, bool shared);

    mutable std::mutex mutex_;
    std::array<Queue, kQueueCount> queues_;
    // One count per queued item; the workers wait on these.
    std::array<platform::Semaphore, kQueueCount> semaphores_;
    // Only the thread that starts and stops the pool touches the worker lists.
    std::vector<std::unique_ptr<Worker>> shared_;
    std::vector<std::unique_ptr<Worker>> private_;
};
