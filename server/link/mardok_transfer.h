// CMardokTransfer (stage 3020): the one framed TCP connection to the primary server, its state as
// the console and the agent check-in see it, and the timer-task work that sends the link's
// requests (tasks 2 to 6).
#pragma once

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
    static constexpr uint16_t kPrimaryPort = 8245;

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
    uint32_t GetLinkTransferId() const;

    // The work of timer tasks 2 ("Connect server") to 6 with the argument they were started with.
    void RunTask(uint32_t taskId, uint32_t argument);

private:
    struct Request {
        uint16_t code;
        uint32_t param1;
    };
    bool OpenSocket(const std::u16string& address);
    void InstallHooks();
    void SendRequest(uint32_t taskId, uint32_t argument);
    comm::Bytes LoginBody() const;
    void Info(const std::string& text) const;
    void StampActivity();

    Services services_;
    comm::CZCPTransfer transfer_;
    std::mutex connectLock_;
    std::mutex closeLock_;
    mutable std::mutex stateLock_;
    LinkState state_;
    uint64_t activityTick_ = 0;
};

// The receive hook's post for the server: queue 1 of the pool, dispatched by CMardokDisposal.
CMardokTransfer::PostFn PostToPool(CThreadPool& pool, CMardokDisposal& disposal);
