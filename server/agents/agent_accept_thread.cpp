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
    comm::CZCPSocket& listener = Listener();
    // Every accepted agent connection keeps these: a frame beyond them ends it at once.
    listener.SetFrameLimits(comm::FrameLimits::ForPlainBody(agents::kMaxBasicInfoSize));
    const bool listening = listener.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                           listener.Bind(port_, address_) && listener.Listen(kBacklog) &&
                           listener.GetSockAddr(&boundAddress, &listeningPort_) && Start();
    if (!listening) {
        listener.Close();
        LogEvent(kEventError, kMessageListenFailed);
        return false;
    }
    SetPriority(kHighestNormalPriority);
    return true;
}

void CAgentAcceptThread::Shutdown() { StopAccepting(); }

void CAgentAcceptThread::OnAccepted(std::unique_ptr<comm::CZCPSocket> socket) {
    check_.OpenSession(std::move(socket));
}
