/*
 * Accepts console connections over shared-memory sockets and hands each received frame to the
 * thread pool's console queue, where CASCMDisposal::PoolWork handles it. Each accepted socket gets
 * a transfer object, kept in connections_ under connectionsLock_. Transfers that have detached are
 * pruned on the next accept. Shutdown stops accepting before it detaches the rest and cancels
 * their queued work.
 */
#include "server/console/ascm_accept_thread.h"

#include <cerrno>
#include <system_error>

#include "comm/mem_socket.h"
#include "comm/received_frame.h"
#include "server/console/ascm_disposal.h"
#include "server/host/event_log.h"
#include "server/runtime/thread_pool.h"

namespace {

constexpr int kConsoleQueue = 2;
constexpr uint32_t kMessageListenFailed = 1600;

}  // namespace

CASCMAcceptThread::CASCMAcceptThread(CASCMDisposal& disposal, CThreadPool& pool)
    : disposal_(disposal), pool_(pool) {
    comm::EnableSharedMemorySockets();
}

CASCMAcceptThread::~CASCMAcceptThread() { Shutdown(); }

bool CASCMAcceptThread::Startup() {
    // errno is cleared so that the reason logged on failure comes from this attempt's calls.
    errno = 0;
    comm::CZCPSocket& listener = Listener();
    // Every accepted console connection keeps these: a frame beyond them ends it at once.
    listener.SetFrameLimits(comm::FrameLimits::ForPlainBody(kMaxRequestBody));
    // The chain stops at the first failing step; on any failure the listener is closed and system_
    // is stopped, whichever step it was.
    const bool listening =
        system_.Start(kSystemName, false) &&
        listener.Create(comm::CZCPSocket::kKindSharedMemory, comm::kSocketStream) &&
        listener.Bind(kConsolePort, 0) && listener.Listen(kBacklog) && Start();
    if (!listening) {
        // Captured before Close and Stop can change errno.
        const int reason = errno;
        const std::string text = std::system_category().message(reason);
        listener.Close();
        system_.Stop();
        LogEvent(kEventError, kMessageListenFailed, reason, text.c_str());
        return false;
    }
    return true;
}

void CASCMAcceptThread::Shutdown() {
    StopAccepting();
    // The list is swapped out under the lock and dropped outside it, so any accept after this
    // point sees an empty list.
    std::list<Connection> closing;
    {
        std::lock_guard lock(connectionsLock_);
        closing.swap(connections_);
    }
    for (Connection& connection : closing)
        Drop(connection);
    closing.clear();
    system_.Stop();
}

size_t CASCMAcceptThread::ConnectionCount() const {
    std::lock_guard lock(connectionsLock_);
    return connections_.size();
}

void CASCMAcceptThread::Drop(Connection& connection) {
    // Queued work for this transfer is cancelled under the same id that the receive callback posts
    // with, and only then is the transfer detached.
    pool_.Cancel(kConsoleQueue, connection.transferId);
    connection.transfer->Detach();
}

void CASCMAcceptThread::Prune() {
    // Called from OnAccepted with connectionsLock_ held; only transfers that have already detached
    // are removed and dropped.
    connections_.remove_if([this](Connection& connection) {
        if (connection.transfer->IsAttached()) return false;
        Drop(connection);
        return true;
    });
}

void CASCMAcceptThread::OnAccepted(std::unique_ptr<comm::CZCPSocket> socket) {
    std::lock_guard lock(connectionsLock_);
    Prune();
    // Pruning comes first, so closed connections free their slots before the limit is checked.
    if (connections_.size() >= kMaxConnections) {
        socket->Close();
        return;
    }
    auto transfer = std::make_unique<comm::CZCPTransfer>();
    transfer->SetRecvCallback([this](comm::CZCPTransfer& self, std::unique_ptr<comm::ZcpHeader>& h,
                                     comm::Bytes& body, int) {
        // Each frame is posted under its transfer's id, so Drop can cancel it by that id; the
        // header and body are encoded into one frame value for PoolWork, and the callback returns
        // 0 once the work is queued.
        const uint32_t id = self.GetTransferId();
        pool_.Post(kConsoleQueue, id, &CASCMDisposal::PoolWork,
                   comm::EncodeReceivedFrame({0, id, *h, body}), &disposal_);
        return 0;
    });
    // A transfer that fails to attach is not kept, so connections_ holds only transfers that
    // attached.
    if (transfer->Attach(std::move(socket)))
        connections_.push_back({transfer->GetTransferId(), std::move(transfer)});
}
