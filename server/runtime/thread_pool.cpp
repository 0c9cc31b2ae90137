/*
 * Runs posted work items on two groups of worker threads. Post copies the bytes into a queue under
 * the single mutex and releases that queue's semaphore once. A worker woken by a semaphore calls
 * ExecuteOne, which pops the oldest item under the mutex, runs the callback without holding it,
 * then updates the counters. Startup creates the workers and Shutdown stops them before discarding
 * what is still queued. The worker lists are not locked, so both calls belong to the thread that
 * owns the pool.
 */
#include "server/runtime/thread_pool.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "platform/debug_output.h"
#include "platform/text.h"
#include "server/runtime/thread.h"

// A thread that waits on the stop event and on one or more queue semaphores, running one item per
// wake-up through its pool, which must outlive it.
class CThreadPool::Worker final : public CThread {
public:
    Worker(CThreadPool& pool, int home, bool shared)
        : pool_(pool), home_(home), isShared_(shared) {}
    // Stopping here, before pool_ and the other members go away, keeps Run from using them during
    // destruction.
    ~Worker() override {
        Stop();
        Close();
    }

    int Home() const { return home_; }

protected:
    int Run() override {
        // A shared worker looks at its home queue first and at the others in rotation after it, so
        // each queue is somebody's first choice; a private worker serves its own queue only.
        std::array<platform::Waitable*, 1 + kQueueCount> objects{&StopEvent()};
        // Maps a wait index back to a queue number; slot 0 is the stop event and is never used as
        // a queue. A shared worker with home 2 fills the slots with 2, 3, 0, 1.
        std::array<int, 1 + kQueueCount> queueAt{-1};
        const int queues = isShared_ ? kQueueCount : 1;
        for (int i = 0; i < queues; ++i) {
            queueAt[1 + i] = (home_ + i) % kQueueCount;
            objects[1 + i] = &pool_.semaphores_[queueAt[1 + i]];
        }
        // Only the filled slots are waited on: two for a private worker, five for a shared one.
        const std::span<platform::Waitable* const> waited(objects.data(), 1 + queues);
        for (;;) {
            // Index 0 is the stop event; a failed wait ends the worker as well.
            const int index = platform::WaitAny(waited, platform::kInfinite);
            if (index <= 0) break;
            // A cancelled item leaves its count behind, so ExecuteOne may find the queue empty and
            // return at once.
            pool_.ExecuteOne(queueAt[index], isShared_);
        }
        return 0;
    }

private:
    CThreadPool& pool_;
    const int home_;
    const bool isShared_;
};

CThreadPool::CThreadPool() = default;

CThreadPool::~CThreadPool() { Shutdown(); }

bool CThreadPool::Startup() {
    if (!shared_.empty() || !private_.empty()) return false;
    // Batches of ten with this home pattern until there are at least 32: 16, 12, 8 and 4 workers
    // with homes 0 to 3, matching how busy each queue usually is.
    static constexpr std::array<int, 10> kBatchHomes{0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
    // The worker is pushed before Start, so one that fails to start is still in the list and
    // Shutdown stops and closes it.
    auto startWorker = [this](std::vector<std::unique_ptr<Worker>>& list, int home, bool shared) {
        list.push_back(std::make_unique<Worker>(*this, home, shared));
        if (list.back()->Start()) return true;
        platform::OutputDebug(
            platform::Format("thread pool: a %s worker of queue %d did not start\n",
                             shared ? "shared" : "private", home));
        return false;
    };
    bool started = true;
    // Whole batches of ten are started, so the 40 of kSharedWorkerCount take exactly four batches.
    while (started && shared_.size() < kSharedWorkerCount) {
        for (size_t i = 0; started && i < kBatchHomes.size(); ++i) {
            started = startWorker(shared_, kBatchHomes[i], true);
        }
    }
    // Five private workers per queue add 20, so a full pool has 60 threads.
    for (int queue = 0; started && queue < kQueueCount; ++queue) {
        for (int i = 0; started && i < kPrivateWorkersPerQueue; ++i) {
            started = startWorker(private_, queue, false);
        }
    }
    // A partial start is undone and both lists are left empty, so Startup may be called again.
    if (!started) Shutdown();
    return started;
}

void CThreadPool::Shutdown() {
    // The workers are stopped before the queues are cleared, so none is still popping items while
    // they are discarded.
    for (auto* list : {&shared_, &private_}) {
        for (auto& worker : *list) {
            worker->Stop();
            worker->Close();
        }
        list->clear();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    for (int queue = 0; queue < kQueueCount; ++queue) {
        queues_[queue].items.clear();
        // Take back the counts of the discarded items, so a later start does not wake for them.
        while (semaphores_[queue].Wait(0)) {
        }
    }
}

void CThreadPool::CheckQueue(int queue) {
    if (queue < 0 || queue >= kQueueCount) {
        throw std::out_of_range(platform::Format("thread pool queue %d does not exist", queue));
    }
}

void CThreadPool::Post(int queue, uint32_t key, WorkCallback callback, std::string_view bytes,
                       void* context) {
    CheckQueue(queue);
    // Both checks come before the lock, so a throw leaves the queue and its semaphore unchanged.
    if (callback == nullptr) throw std::invalid_argument("thread pool item without a callback");
    std::lock_guard<std::mutex> hold(mutex_);
    queues_[queue].items.push_back({key, callback, std::string(bytes), context});
    // The release happens after the push and under the mutex, so a worker woken by this count
    // finds the item queued.
    semaphores_[queue].Release(1);
}

void CThreadPool::Cancel(int queue, uint32_t key) {
    CheckQueue(queue);
    std::lock_guard<std::mutex> hold(mutex_);
    // The semaphore counts of the erased items stay behind; the workers they wake find the queue
    // empty or take a later item.
    std::erase_if(queues_[queue].items, [key](const Item& item) { return item.key == key; });
}

void CThreadPool::ExecuteOne(int queue, bool shared) {
    Queue& q = queues_[queue];
    Item item{};
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (q.items.empty()) return;
        item = std::move(q.items.front());
        q.items.pop_front();
        // The item is counted as running before the mutex is released, so Stats never sees it as
        // neither queued nor running.
        ++(shared ? q.runningShared : q.runningPrivate);
    }
    // A handler's exception must not end the worker (an exception leaving a thread ends the whole
    // process) nor go unnoticed.
    try {
        item.callback(item.bytes, item.context);
    } catch (const std::exception& error) {
        platform::OutputDebug(platform::Format(
            "thread pool: a work item of queue %d threw an exception: %s\n", queue, error.what()));
    } catch (...) {
        platform::OutputDebug(
            platform::Format("thread pool: a work item of queue %d threw an exception\n", queue));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // This also counts items whose callback threw.
    ++q.executed;
    --(shared ? q.runningShared : q.runningPrivate);
}

CThreadPool::QueueStats CThreadPool::Stats(int queue) const {
    CheckQueue(queue);
    std::lock_guard<std::mutex> hold(mutex_);
    const Queue& q = queues_[queue];
    return {q.items.size(), q.executed, q.runningShared, q.runningPrivate};
}

size_t CThreadPool::SharedWorkerCount() const { return shared_.size(); }

size_t CThreadPool::PrivateWorkerCount() const { return private_.size(); }

size_t CThreadPool::SharedWorkersWithHome(int queue) const {
    return std::count_if(shared_.begin(), shared_.end(),
                         [queue](const auto& worker) { return worker->Home() == queue; });
}

// A worker whose Run has returned, for example after a failed wait, drops out of this count but
// stays in its list until Shutdown.
size_t CThreadPool::LiveWorkerCount() const {
    size_t alive = 0;
    for (const auto* list : {&shared_, &private_}) {
        alive += std::count_if(list->begin(), list->end(),
                               [](const auto& worker) { return worker->IsAlive(); });
    }
    return alive;
}
