// CThread: the base of every long-running worker. A worker overrides Run (usually a loop that
// waits on the stop event with a time-out); Stop signals that event and waits for the thread.
// A derived class stops its thread in its own destructor, before its members go away.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "platform/sync.h"

class CThread {
public:
    static constexpr int kStillActive = 259;
    static constexpr uint32_t kDefaultStopTimeoutMs = 30000;
    static constexpr size_t kDefaultStackSize = 256 * 1024;

    CThread();
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // False when already started (and not closed) or when the thread cannot be created.
    bool Start();
    // Signals the stop event and waits up to the stop time-out. A thread that does not end in time
    // is reported and left running detached: POSIX cannot terminate one thread safely.
    bool Stop();
    void Close();

    // Windows-style priority (-2 lowest … 2 highest, 15 time-critical), applied as the thread's
    // nice value where the process may do so.
    void SetPriority(int priority);
    void SetStopTimeout(uint32_t milliseconds) { stopTimeoutMs_ = milliseconds; }
    void SetStackSize(size_t bytes) { stackSize_ = bytes; }

    // -1 without a thread, kStillActive while it runs, then the value its Run returned.
    int GetExitCode() const;
    bool IsAlive() const { return GetExitCode() == kStillActive; }
    bool IsRunning() const;
    uint32_t ThreadId() const;

    platform::Event& StopEvent() { return stopEvent_; }

protected:
    virtual bool InitInstance() { return true; }
    virtual void ExitInstance() {}
    virtual int Run() { return 0; }

    // True when the stop event is signalled within the time-out.
    bool WaitForStop(uint32_t timeoutMs) { return stopEvent_.Wait(timeoutMs); }

private:
    struct Shared;
    static void* Procedure(void* argument);

    std::shared_ptr<Shared>
        shared_;  // also held by the thread itself, so it outlives a detached thread
    pthread_t handle_{};
    bool hasHandle_ = false;  // from Start until Close, as a Windows thread handle
    bool joinable_ = false;   // the pthread still needs a join or a detach
    platform::Event stopEvent_{platform::Event::Reset::Manual};
    uint32_t stopTimeoutMs_ = kDefaultStopTimeoutMs;
    size_t stackSize_ = kDefaultStackSize;
    int priority_ = 0;
};
