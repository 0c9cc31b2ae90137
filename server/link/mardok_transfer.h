// CMardokTransfer (stage 3020): the one framed TCP connection to the primary server, its state as
// the console and the agent check-in see it, and the timer-task work that sends the link's
// requests (tasks 2 to 6). It gives up on a primary server that is gone or hangs within the
// bounds of LinkBounds, so that the agents are served again soon.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "comm/zcp_transfer.h"
#include "server/link/link_services.h"
#include "server/link/mardok_disposal.h"
#include "server/runtime/component.h"

class CMardokEvent;
class CThreadPool;

class CMardokTransfer : public CComponent, public ILinkState {
public:
    static constexpr uint32_t kStateNotConnected = 2;
    static constexpr uint32_t kStateVersionAccepted = 11;
    static constexpr uint32_t kStateLoggedIn = 100;
    static constexpr uint32_t kStateFailed = 1002;
    static constexpr uint32_t kStateVersionMismatch = 1003;
    static constexpr uint32_t kSubException = 0xF000;
    static constexpr uint32_t kSubCreate = 0xF001;
    static constexpr uint32_t kSubConnect = 0xF002;
    static constexpr uint32_t kSubAttach = 0xF003;
    static constexpr uint64_t kIdleLimitMs = 120000;
    static constexpr uint64_t kConnectIntervalMs = 30000;  // the period of "Connect server"
    static constexpr uint16_t kPrimaryPort = 8245;

    // How long the link waits for the primary server before it gives up on it. The answer
    // time-out runs on the link's tick; the others are the kernel's, in real time.
    struct LinkBounds {
        // One connect attempt to an address that drops the connection request, as long as
        // Windows' default (three tries); a refused one fails at once.
        int connectMs = 21000;
        // The connection fails when data or keepalive probes stay unacknowledged this long: the
        // primary server's machine or the network is gone.
        int unacknowledgedMs = 20000;
        // Keepalive probes after this much silence, then at this interval.
        int keepaliveIdleS = 10;
        int keepaliveIntervalS = 5;
        // A request of ours still unanswered after this long, with nothing received since it
        // was sent: the primary server's process hangs. Generous for a slow primary server; its
        // kernel still acknowledges, so only the protocol notices.
        uint64_t answerMs = 20000;
    };

    // Hands one received frame (as comm::EncodeReceivedFrame bytes) to the dispatcher, keyed by the
    // link's transfer id.
    using PostFn = std::function<void(uint32_t transferId, std::string bytes)>;
    struct Services {
        ILinkTasks* tasks = nullptr;
        ILinkConfig* config = nullptr;
        CMardokEvent* events = nullptr;
        PostFn post;
        LinkTraceFn trace;             // empty: no traces
        LinkTickFn tick;               // empty: the server's 64-bit tick
        uint16_t port = kPrimaryPort;  // tests use a loopback listener's port
        LinkBounds bounds;             // tests shorten them
    };
    struct LinkState {
        std::u16string serverAddress;
        uint32_t state = kStateNotConnected;
        uint32_t subCode = 0;
        double changedAt = 0;
    };

    explicit CMardokTransfer(Services services);
    ~CMardokTransfer() override;

    bool Startup() override;
    void Shutdown() override;

    void Connect(bool force);
    void Close();
    void SetState(uint32_t state, uint32_t subCode) override;
    void Touch();
    LinkState GetState() const;
    void OnVersionChecked(int handlerResult) override;
    uint32_t GetLinkTransferId() const override;

    // The work of timer tasks 2 ("Connect server") to 6 with the argument they were started with.
    void RunTask(uint32_t taskId, uint32_t argument);
    // Run every ten seconds: a link whose primary server has left a request unanswered for the
    // answer time-out gets the "Connect server" work at once, which replaces it.
    void CheckAnswers();

private:
    struct Request {
        uint16_t code;
        uint32_t param1;
    };
    bool OpenSocket(const std::u16string& address);
    bool ConnectBounded(comm::CZCPSocket& socket, const std::string& host);
    void WatchForSilentLoss(comm::CZCPSocket& socket);
    bool AttachSocket(std::unique_ptr<comm::CZCPSocket> socket);
    uint64_t BytesArrivedAfter();
    uint64_t LastActivity() const;
    bool IsHealthy();
    bool AnswerOverdue();
    void InstallHooks();
    void OnConnectionLost();
    void SendRequest(uint32_t taskId, uint32_t argument);
    comm::Bytes LoginBody() const;
    void Info(const std::string& text) const;
    void StampActivity();

    Services services_;
    comm::CZCPTransfer transfer_;
    std::mutex connectLock_;
    std::mutex closeLock_;  // also held by every attach and detach of the transfer
    // The kernel's count of bytes received on the link as last read, the tick of that reading,
    // and the tick after which bytes are known to have arrived; under closeLock_.
    struct ByteWatch {
        uint64_t count = 0;
        uint64_t checked = 0;
        uint64_t arrivedAfter = 0;
    };
    ByteWatch bytes_;
    // The socket Connect is connecting right now, so that Shutdown can end the attempt.
    std::mutex connectingLock_;
    comm::CZCPSocket* connecting_ = nullptr;
    std::atomic<bool> stopping_{false};
    // Set when the primary server ended the connection, until the next Connect replaces it: the
    // receive thread reports the loss just before it ends.
    std::atomic<bool> lost_{false};
    // When a lost connection last made "Connect server" run at once; a primary server that drops
    // every connection right away is tried again only at the task's own pace.
    std::atomic<uint64_t> lastLossReconnectTick_{0};
    mutable std::mutex stateLock_;
    LinkState state_;
    uint64_t activityTick_ = 0;
};

// The receive hook's post for the server: queue 1 of the pool, dispatched by CMardokDisposal.
CMardokTransfer::PostFn PostToPool(CThreadPool& pool, CMardokDisposal& disposal);
