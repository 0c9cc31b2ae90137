#include "server/agents/agent_accept_thread.h"

#include "platform/process.h"
#include "server/agents/agent_check.h"
#include "server/host/event_log.h"

namespace {

constexpr uint32_t kMessageListenFailed = 1300;
constexpr int kHighestNormalPriority = 2;
// One descriptor per agent session at the highest session limit, with room for everything else
// (the default soft limit of 1024 would stop accepting long before that limit).
constexpr uint64_t kWantedOpenFiles = 2 * CAgentCheck::kMaxSessionLimit + 1024;

}  // namespace

CAgentAcceptThread::CAgentAcceptThread(CAgentCheck& check, uint32_t address, uint16_t port)
    : check_(check), address_(address), port_(port) {}

CAgentAcceptThread::~CAgentAcceptThread() { Shutdown(); }

bool CAgentAcceptThread::Startup() {
    platform::RaiseOpenFileLimit(kWantedOpenFiles);
    uint32_t boundAddress = 0;
    const bool listening = listener_.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                           listener_.Bind(port_, address_) && listener_.Listen(kBacklog) &&
                           listener_.GetSockAddr(&boundAddress, &listeningPort_) && Start();
    if (!listening) {
        listener_.Close();
        LogEvent(kEventError, kMessageListenFailed);
        return false;
    }
    SetPriority(kHighestNormalPriority);
    return true;
}

// Shutting the socket down wakes the blocked accept; it is released only once the thread is gone.
void CAgentAcceptThread::Shutdown() {
    StopEvent().Set();
    listener_.Shutdown();
    Stop();
    Close();
    listener_.Close();
}

int CAgentAcceptThread::Run() {
    while (!WaitForStop(0)) {
        std::unique_ptr<comm::CZCPSocket> agent = listener_.Accept();
        if (agent) {
            check_.OpenSession(std::move(agent));
        } else if (WaitForStop(10)) {
            break;  // the socket was shut down for the stop
        }
    }
    return 0;
}
