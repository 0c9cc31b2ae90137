#include "server/app/main_thread.h"

#include <cstdio>
#include <cstdlib>

#include "comm/host_info.h"
#include "platform/debug_output.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"
#include "platform/version.h"
#include "server/agents/agent_accept_thread.h"
#include "server/agents/agent_check.h"
#include "server/agents/cycle_thread.h"
#include "server/app/pending_stage.h"
#include "server/app/service.h"
#include "server/app/service_identity.h"
#include "server/console/ascm_accept_thread.h"
#include "server/console/ascm_disposal.h"
#include "server/host/crash_handler.h"
#include "server/host/debug_mgr.h"
#include "server/host/event_log.h"
#include "server/link/link_services.h"
#include "server/link/primary_link.h"
#include "server/runtime/thread_pool.h"
#include "server/runtime/timer_thread.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"

namespace {

std::atomic<CQuenby3Thread*> theMainThread{nullptr};

// Held from the first step of start-up until the process ends.
std::unique_ptr<platform::NamedMutex> instanceMutex;

constexpr int kTimerQueue = 3;
// How often the waiting main thread collects a watchdog that has ended.
constexpr uint32_t kWatchdogCheckMs = 1000;

// Tests name a stage here to see how the server handles a stage whose start fails.
int ForcedFailureStage() {
    const char* stage = std::getenv("TESSIL3_TEST_FAIL_STAGE");
    return stage == nullptr ? 0 : std::atoi(stage);
}

// Real-process tests run several servers at once: each listens for agents on a loopback address
// of its own (port 8246 stays), instead of on every address.
uint32_t AgentListenAddress() {
    const char* address = std::getenv("TESSIL3_TEST_AGENT_ADDRESS");
    return address == nullptr ? 0 : comm::IpTextToAddress(std::string_view(address));
}

}  // namespace

CQuenby3Thread* GetMainThread() { return theMainThread.load(); }

void EndProcess(int exitCode) {
    std::fflush(stdout);
    std::_Exit(exitCode);
}

CQuenby3Thread::CQuenby3Thread() : wexlo_(kServiceName) { theMainThread = this; }

CQuenby3Thread::~CQuenby3Thread() {
    Stop();
    theMainThread = nullptr;
}

bool CQuenby3Thread::InitInstance() {
    exitCode_ = kExitUnset;
    debugMgr_ = std::make_unique<CDebugMgr>();
    systemCheck_ = std::make_unique<CPendingStage>();
    threadPool_ = std::make_unique<CThreadPool>();
    configData_ = std::make_unique<CConfigData>();
    agentAndGroupData_ = std::make_unique<CAgentAndGroupData>();
    // The directory files carry this installation's identity, which the configuration keeps.
    agentAndGroupData_->SetIdentitySource([this] { return configData_->GetInstallationId(); });
    WireTimerTasks();
    CreateLink();
    CreateAgentService();
    CreateConsoleService();
    return true;
}

// A firing task only posts a work item to the pool's timer queue; the dispatch table runs the
// handler on a pool worker. The timer dump is written by the timer thread when traces ask for it.
void CQuenby3Thread::WireTimerTasks() {
    auto post = [this](uint16_t code, uint32_t argument) {
        threadPool_->Post(kTimerQueue, 0, &CTimerDispatch::Execute,
                          CTimerDispatch::EncodeWork(code, argument), timerDispatch_.get());
    };
    auto trace = [this](TimerTraceKind kind, std::string_view taskName, std::string_view text) {
        if (kind == TimerTraceKind::Dump) {
            debugMgr_->TraceTimerDump(taskName, text);
        } else {
            debugMgr_->TraceTimer(0, taskName, text);
        }
    };
    timerThread_ = std::make_unique<CTimerThread>(post, trace);
    timerDispatch_ = std::make_unique<CTimerDispatch>();
    debugMgr_->SetTimerDumpHandler([this] { timerThread_->RequestDump(); });
    RegisterTimerWork();
}

// The link's transfer hands received frames to the protocol handlers through the pool; the
// handlers report the link's state back to the transfer.
void CQuenby3Thread::CreateLink() {
    linkTasks_ = std::make_unique<TimerThreadTasks>(*timerThread_);
    linkConfig_ = std::make_unique<ConfigDataLink>(*configData_);
    linkDirectory_ = std::make_unique<DirectoryLink>(*agentAndGroupData_);
    PrimaryLink::Parts parts;
    parts.tasks = linkTasks_.get();
    parts.config = linkConfig_.get();
    parts.directory = linkDirectory_.get();
    parts.pool = threadPool_.get();
    parts.trace = [this](int channel, std::string_view text) { debugMgr_->Trace(channel, text); };
    link_ = std::make_unique<PrimaryLink>(parts);
}

// Agents are served only while the link is not logged in, so both agent components read its state.
void CQuenby3Thread::CreateAgentService() {
    auto linkState = [this] { return link_->Transfer().GetState().state; };
    CAgentCheck::Services check;
    check.linkState = linkState;
    check.directory = agentAndGroupData_.get();
    check.pool = threadPool_.get();
    check.trace = [this](uint32_t ip, std::string_view text) { debugMgr_->TraceAgent(ip, text); };
    agentCheck_ = std::make_unique<CAgentCheck>(std::move(check));
    agentAcceptThread_ = std::make_unique<CAgentAcceptThread>(*agentCheck_, AgentListenAddress());
    CCycleThread::Services cycle;
    cycle.linkState = linkState;
    cycle.trace = [this](int channel, std::string_view text) { debugMgr_->Trace(channel, text); };
    cycleThread_ = std::make_unique<CCycleThread>(*configData_, std::move(cycle));
}

// The console's commands read and change nearly everything; a changed connection makes the link
// connect again at once.
void CQuenby3Thread::CreateConsoleService() {
    CASCMDisposal::Services console;
    console.config = configData_.get();
    console.directory = agentAndGroupData_.get();
    console.agents = agentCheck_.get();
    console.polling = cycleThread_.get();
    console.linkState = [this] { return link_->Transfer().GetState(); };
    console.reconnect = [this] {
        link_->Transfer().Close();
        timerThread_->StartTask(kTaskConnectServer, 0);
    };
    console.trace = [this](int channel, std::string_view text) { debugMgr_->Trace(channel, text); };
    ascmDisposal_ = std::make_unique<CASCMDisposal>(std::move(console));
    ascmAcceptThread_ = std::make_unique<CASCMAcceptThread>(*ascmDisposal_, *threadPool_);
}

// The work behind each timer task, run on a pool worker. Results are not looked at: each store
// reports its own failures and simply tries again at the next firing.
void CQuenby3Thread::RegisterTimerWork() {
    timerDispatch_->Register(kTaskSaveConfig, [this](uint32_t) { configData_->Save(false); });
    for (const uint16_t task : {kTaskConnectServer, kTaskLoginServer, kTaskSyncTime,
                                kTaskGetAgentInfo, kTaskGetAgentGroupInfo}) {
        timerDispatch_->Register(
            task, [this, task](uint32_t argument) { link_->Transfer().RunTask(task, argument); });
    }
    // The ten-second beat is the one fine enough to give up on a hung primary server soon.
    timerDispatch_->Register(kTaskTenSecond,
                             [this](uint32_t) { link_->Transfer().CheckAnswers(); });
    timerDispatch_->Register(kTaskUpdateAgentGroupData,
                             [this](uint32_t) { agentAndGroupData_->SaveDirty(); });
    timerDispatch_->Register(kTaskOneMinute, [this](uint32_t) {
        agentCheck_->CloseOvertimeSessions();
        agentCheck_->PurgeConnectionRecords();
        agentAndGroupData_->PurgeTombstones();
    });
    // A library may have put a handler of its own in place since the last minute.
    timerDispatch_->Register(kWorkReinstallCrashHandler, [](uint32_t) {
        crash_handler::Reinstall();
        crash_handler::TryToCrashOnceIfAsked();
    });
    timerDispatch_->Register(kTaskFiveMinute, [this](uint32_t) {
        configData_->Backup();
        agentAndGroupData_->BackUp();
    });
}

std::array<CQuenby3Thread::Stage, CQuenby3Thread::kStageCount> CQuenby3Thread::Stages() const {
    return {{{1000, debugMgr_.get()},
             {1100, systemCheck_.get()},
             {1200, threadPool_.get()},
             {1300, configData_.get()},
             {1400, agentAndGroupData_.get()},
             {2000, timerDispatch_.get()},
             {2010, timerThread_.get()},
             {3000, &link_->Event()},
             {3010, &link_->Disposal()},
             {3020, &link_->Transfer()},
             {3100, agentCheck_.get()},
             {3110, agentAcceptThread_.get()},
             {3120, cycleThread_.get()},
             {3200, ascmDisposal_.get()},
             {3210, ascmAcceptThread_.get()}}};
}

int CQuenby3Thread::Run() {
    if (const int failure = StartStages(); failure != 0) FailStartup(failure);
    wexlo_.Start();
    LogEvent(kEventInformation, 1001);
    while (!WaitForStop(kWatchdogCheckMs))
        wexlo_.ReapIfEnded();
    wexlo_.Exit();
    StopStages();
    return exitCode_;
}

int CQuenby3Thread::StartStages() {
    bool alreadyExisted = false;
    instanceMutex = platform::NamedMutex::Create(kInstanceMutexName, &alreadyExisted);
    if (alreadyExisted) return kExitSecondInstance;

    const auto& version = platform::kProductVersion;
    LogEvent(kEventInformation, 1000, version.major, version.minor, version.patch, version.build);

    const int forcedFailure = ForcedFailureStage();
    for (const Stage& stage : Stages()) {
        if (stage.code == forcedFailure) {
            platform::OutputDebug(
                platform::Format("stage %d forced to fail for a test\n", stage.code));
            return -stage.code;
        }
        if (!stage.component->Startup()) return -stage.code;
    }
    return 0;
}

void CQuenby3Thread::StopStages() {
    const auto stages = Stages();
    for (auto stage = stages.rbegin(); stage != stages.rend(); ++stage) {
        std::printf("%d finalizing...\n", stage->code);
        std::fflush(stdout);
        stage->component->Shutdown();
        std::printf("%d finalized\n", stage->code);
        std::fflush(stdout);
        exitCode_ = stage->code == 1000 ? kExitClean : stage->code;
    }
}

// Components already started are left as they are: the process ends at once.
void CQuenby3Thread::FailStartup(int code) {
    exitCode_ = code;
    LogEvent(kEventError, 1002, code);
    EndProcess(code);
}

// Users go before what they use: the polling thread, for one, runs until its object is deleted
// and traces through the debug manager.
void CQuenby3Thread::ExitInstance() {
    ascmAcceptThread_.reset();
    ascmDisposal_.reset();
    cycleThread_.reset();
    agentAcceptThread_.reset();
    agentCheck_.reset();
    link_.reset();
    timerThread_.reset();
    timerDispatch_.reset();
    agentAndGroupData_.reset();
    configData_.reset();
    threadPool_.reset();
    systemCheck_.reset();
    debugMgr_.reset();
    // In console mode this is what lets the service body go on to its stop.
    if (CService* service = CService::Instance()) service->StopEvent().Set();
}
