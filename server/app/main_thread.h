// CQuenby3Thread: the server's main thread. It owns every component, brings them up in the fixed
// order of their stage codes, waits for the stop request and takes them down in exactly the
// reverse order. Components reach each other through GetMainThread().
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "server/app/wexlo.h"
#include "server/runtime/component.h"
#include "server/runtime/thread.h"

class CASCMAcceptThread;
class CASCMDisposal;
class CAgentAcceptThread;
class CAgentAndGroupData;
class CAgentCheck;
class CCycleThread;
class CConfigData;
class PrimaryLink;
class ConfigDataLink;
class DirectoryLink;
class TimerThreadTasks;
class CDebugMgr;
class CThreadPool;
class CTimerDispatch;
class CTimerThread;

class CQuenby3Thread : public CThread {
public:
    // Exit codes besides -(stage code) and the code of the last stage stopped.
    static constexpr int kExitUnset = -1;
    static constexpr int kExitSecondInstance = -2;
    static constexpr int kExitClean = 2;

    CQuenby3Thread();
    ~CQuenby3Thread() override;

    int ExitCode() const { return exitCode_.load(); }

    CDebugMgr* DebugMgr() const { return debugMgr_.get(); }
    CThreadPool* ThreadPool() const { return threadPool_.get(); }
    CConfigData* ConfigData() const { return configData_.get(); }
    CAgentAndGroupData* AgentAndGroupData() const { return agentAndGroupData_.get(); }
    CTimerDispatch* TimerDispatch() const { return timerDispatch_.get(); }
    CTimerThread* TimerThread() const { return timerThread_.get(); }

protected:
    bool InitInstance() override;
    int Run() override;
    void ExitInstance() override;

private:
    struct Stage {
        int code;
        CComponent* component;
    };
    static constexpr size_t kStageCount = 15;
    std::array<Stage, kStageCount> Stages() const;

    // Takes the single-instance mutex and starts every stage; 0 or the failure's exit code.
    int StartStages();
    void StopStages();
    void WireTimerTasks();
    void RegisterTimerWork();
    void CreateLink();
    void CreateAgentService();
    void CreateConsoleService();
    [[noreturn]] void FailStartup(int code);

    std::atomic<int> exitCode_{kExitUnset};
    CWexlo wexlo_;

    std::unique_ptr<CDebugMgr> debugMgr_;
    std::unique_ptr<CComponent> systemCheck_;
    std::unique_ptr<CThreadPool> threadPool_;
    std::unique_ptr<CConfigData> configData_;
    std::unique_ptr<CAgentAndGroupData> agentAndGroupData_;
    std::unique_ptr<CTimerThread> timerThread_;
    std::unique_ptr<CTimerDispatch> timerDispatch_;
    std::unique_ptr<PrimaryLink> link_;
    // How the primary-server link sees the timer and the stores.
    std::unique_ptr<TimerThreadTasks> linkTasks_;
    std::unique_ptr<ConfigDataLink> linkConfig_;
    std::unique_ptr<DirectoryLink> linkDirectory_;
    std::unique_ptr<CAgentAcceptThread> agentAcceptThread_;
    std::unique_ptr<CAgentCheck> agentCheck_;
    std::unique_ptr<CCycleThread> cycleThread_;
    std::unique_ptr<CASCMAcceptThread> ascmAcceptThread_;
    std::unique_ptr<CASCMDisposal> ascmDisposal_;
};

// The running main thread, from its creation until its deletion; null outside that time.
CQuenby3Thread* GetMainThread();

// Ends the process at once with an exit code, as the service host does when it cannot stop
// cleanly. Standard output is flushed first so that the shutdown lines are not lost.
[[noreturn]] void EndProcess(int exitCode);
