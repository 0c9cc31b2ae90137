#include "server/runtime/thread.h"

#include <sys/resource.h>

#include <algorithm>

#include "platform/debug_output.h"
#include "platform/text.h"
#include "platform/thread_id.h"

struct CThread::Shared {
    CThread* owner = nullptr;
    std::atomic<uint32_t> threadId{0};
    std::atomic<int> exitCode{kStillActive};
    std::atomic<bool> running{false};
    std::atomic<bool> leftBehind{false};  // Stop gave up waiting; the owner may be gone
    platform::Event started{platform::Event::Reset::Manual};
    platform::Event resumed{platform::Event::Reset::Manual};
    platform::Event finished{platform::Event::Reset::Manual};
};

namespace {

void ApplyPriority(uint32_t threadId, int priority) {
    if (priority == 0 || threadId == 0) return;
    // Windows priorities run from -15 (idle) through -2..2 to 15 (time-critical); nice runs the
    // other way, from 19 down to -20. Raising priority needs privileges, so failure is ignored.
    const int nice = std::clamp(-priority * 5, -20, 19);
    ::setpriority(PRIO_PROCESS, threadId, nice);
}

}  // namespace

CThread::CThread() = default;

CThread::~CThread() {
    Stop();
    Close();
}

void* CThread::Procedure(void* argument) {
    // The thread holds its own reference, so the shared state stays valid even when it is left
    // behind.
    std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(argument);
    delete static_cast<std::shared_ptr<Shared>*>(argument);
    shared->threadId = platform::CurrentThreadId();
    shared->started.Set();
    shared->resumed.Wait();

    CThread* self = shared->owner;
    int result = -1;
    if (self->InitInstance()) {
        result = self->Run();
        if (!shared->leftBehind) self->ExitInstance();
    }
    shared->running = false;
    if (!shared->leftBehind) shared->exitCode = result;
    shared->finished.Set();
    return nullptr;
}

bool CThread::Start() {
    if (hasHandle_) return false;
    shared_ = std::make_shared<Shared>();
    shared_->owner = this;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize_);
    auto* argument = new std::shared_ptr<Shared>(shared_);
    const int error = pthread_create(&handle_, &attributes, &CThread::Procedure, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete argument;
        shared_.reset();
        return false;
    }
    hasHandle_ = true;
    joinable_ = true;
    // Like a thread created suspended: priority is applied before the thread runs any code of ours.
    shared_->started.Wait();
    ApplyPriority(shared_->threadId, priority_);
    shared_->running = true;
    shared_->resumed.Set();
    return true;
}

bool CThread::Stop() {
    if (!hasHandle_) return false;
    stopEvent_.Set();
    if (shared_->finished.Wait(stopTimeoutMs_)) {
        if (joinable_) pthread_join(handle_, nullptr);
    } else {
        platform::OutputDebug(
            platform::Format("thread %u did not stop within %u ms and is left behind\n",
                             shared_->threadId.load(), stopTimeoutMs_));
        if (joinable_) pthread_detach(handle_);
        shared_->leftBehind = true;
        shared_->exitCode = 0;  // as a terminated thread reports
    }
    joinable_ = false;
    stopEvent_.ResetEvent();
    shared_->running = false;
    return true;
}

void CThread::Close() {
    if (!hasHandle_) return;
    if (joinable_) pthread_detach(handle_);
    joinable_ = false;
    hasHandle_ = false;
}

void CThread::SetPriority(int priority) {
    priority_ = priority;
    if (hasHandle_ && IsAlive()) ApplyPriority(shared_->threadId, priority_);
}

bool CThread::IsRunning() const { return hasHandle_ && shared_->running.load(); }

int CThread::GetExitCode() const { return hasHandle_ ? shared_->exitCode.load() : -1; }

uint32_t CThread::ThreadId() const { return hasHandle_ ? shared_->threadId.load() : 0; }
