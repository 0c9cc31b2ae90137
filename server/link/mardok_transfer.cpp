#include "server/link/mardok_transfer.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "comm/host_info.h"
#include "comm/received_frame.h"
#include "comm/t_socket.h"
#include "comm/transfer_registry.h"
#include "comm/zcp_socket.h"
#include "platform/clock.h"
#include "server/host/debug_mgr.h"
#include "server/host/event_log.h"
#include "server/link/mardok_event.h"
#include "server/runtime/thread_pool.h"
#include "server/runtime/tick.h"
#include "server/runtime/timer_thread.h"

namespace {

using comm::ZcpHeader;

constexpr int kPrimaryLinkQueue = 1;
constexpr int kMaxLocalAddresses = 20;
constexpr size_t kAddressEntrySize = 516;
constexpr uint32_t kMessageSocketCreate = 1201;
constexpr uint32_t kMessageConnectException = 1200;
constexpr uint32_t kMessageAttach = 1202;
constexpr uint32_t kMessageRegister = 1203;

// Host names only: addresses outside ASCII cannot name a host the resolver knows.
bool ToAscii(const std::u16string& text, std::string* out) {
    out->clear();
    for (char16_t unit : text) {
        if (unit == 0 || unit > 0x7F) {
            return false;
        }
        out->push_back(static_cast<char>(unit));
    }
    return true;
}

// Leading blanks, then four decimal parts 0..255 without leading zeros, nothing after.
bool IsDottedIPv4(const std::string& text) {
    size_t at = text.find_first_not_of(' ');
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) {
            return false;
        }
        const size_t start = at;
        unsigned value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
               at - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        }
        const size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
    }
    return at == text.size();
}

std::string Dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

CMardokTransfer::PostFn PostToPool(CThreadPool& pool, CMardokDisposal& disposal) {
    return [&pool, &disposal](uint32_t transferId, std::string bytes) {
        pool.Post(kPrimaryLinkQueue, transferId, &CMardokDisposal::PoolWork, bytes, &disposal);
    };
}

CMardokTransfer::CMardokTransfer(Services services) : services_(std::move(services)) {
    if (!services_.tick) {
        services_.tick = [] { return GetTick64(); };
    }
}

CMardokTransfer::~CMardokTransfer() { transfer_.Detach(); }

bool CMardokTransfer::Startup() {
    std::lock_guard lock(stateLock_);
    state_ = LinkState{};
    return true;
}

void CMardokTransfer::Shutdown() {
    std::lock_guard lock(connectLock_);
    transfer_.Detach();
}

void CMardokTransfer::StampActivity() {
    activityTick_ = services_.tick();
    state_.changedAt = platform::OleDateNow();
}

void CMardokTransfer::SetState(uint32_t state, uint32_t subCode) {
    std::lock_guard lock(stateLock_);
    state_.state = state;
    state_.subCode = subCode;
    StampActivity();
}

// Runs on the receive thread. It takes the state lock rather than the connect lock: Connect holds
// that lock while it closes the link and waits for this very thread to end.
void CMardokTransfer::Touch() {
    std::lock_guard lock(stateLock_);
    StampActivity();
}

CMardokTransfer::LinkState CMardokTransfer::GetState() const {
    std::lock_guard lock(stateLock_);
    return state_;
}

void CMardokTransfer::OnVersionChecked(int handlerResult) {
    if (handlerResult != 0) {
        SetState(kStateVersionMismatch, 0);
        Close();
        return;
    }
    SetState(kStateVersionAccepted, 0);
}

uint32_t CMardokTransfer::GetLinkTransferId() const {
    return transfer_.IsAttached() ? transfer_.GetTransferId() : 0;
}

void CMardokTransfer::Close() {
    std::lock_guard lock(closeLock_);
    transfer_.Detach();
    services_.events->ResetAll();
    for (uint32_t task :
         {kTaskLoginServer, kTaskSyncTime, kTaskGetAgentInfo, kTaskGetAgentGroupInfo}) {
        services_.tasks->StopTask(task);
    }
}

void CMardokTransfer::Info(const std::string& text) const {
    if (services_.trace) {
        services_.trace(kTraceMardokInfo, text);
    }
}

bool CMardokTransfer::OpenSocket(const std::u16string& address) {
    try {
        auto socket = std::make_unique<comm::CZCPSocket>();
        if (!socket->Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream)) {
            LogEvent(kEventError, kMessageSocketCreate);
            SetState(kStateFailed, kSubCreate);
            return false;
        }
        std::string host;
        if (!ToAscii(address, &host) || !socket->ConnectW(host, services_.port)) {
            Info("Fail to connect " + host);
            SetState(kStateFailed, kSubConnect);
            return false;
        }
        uint32_t peer = 0;
        uint16_t peerPort = 0;
        if (!IsDottedIPv4(host) && socket->GetPeerAddr(&peer, &peerPort)) {
            Info("Connect(" + host + Dotted(peer) + ") is success");
        }
        if (!transfer_.Attach(std::move(socket))) {
            LogEvent(kEventError, kMessageAttach);
            SetState(kStateFailed, kSubAttach);
            return false;
        }
        return true;
    } catch (...) {
        LogEvent(kEventError, kMessageConnectException);
        SetState(kStateFailed, kSubException);
        return false;
    }
}

void CMardokTransfer::InstallHooks() {
    auto none = [](comm::CZCPTransfer&, std::unique_ptr<ZcpHeader>&, comm::Bytes&, int) {
        return 0;
    };
    transfer_.SetSendHook(none);
    transfer_.SetDisconnectCallback(none);
    transfer_.SetRecvHook([this](comm::CZCPTransfer& transfer, std::unique_ptr<ZcpHeader>& header,
                                 comm::Bytes& body, int) {
        Touch();
        const uint32_t id = transfer.GetTransferId();
        services_.post(id, comm::EncodeReceivedFrame({0, id, *header, body}));
        return 0;
    });
}

void CMardokTransfer::Connect(bool force) {
    std::lock_guard lock(connectLock_);
    if (transfer_.IsAttached()) {
        uint64_t activity = 0;
        {
            std::lock_guard stateLock(stateLock_);
            activity = activityTick_;
        }
        if (!force && services_.tick() - activity < kIdleLimitMs) {
            return;
        }
    }
    // A link whose peer went away is still closed, so its requests and tasks end with it.
    Close();
    SetState(kStateNotConnected, 0);
    const ConnectionSettings settings = services_.config->GetConnectionSettings();
    if (settings.serverAddress.empty() || settings.connectionPassword == Digest16{}) {
        return;
    }
    {
        std::lock_guard stateLock(stateLock_);
        state_.serverAddress = settings.serverAddress;
    }
    if (!OpenSocket(settings.serverAddress)) {
        return;
    }
    InstallHooks();
    services_.events->ResetAll();
    const uint32_t id = services_.events->Register(kMardokCheckVersion);
    if (id == 0) {
        LogEvent(kEventError, kMessageRegister, static_cast<int>(kMardokCheckVersion));
        Close();
        return;
    }
    {
        std::lock_guard stateLock(stateLock_);
        StampActivity();
    }
    ZcpHeader header = ZcpHeader::Default();
    header.MarkRequest();
    header.code = kMardokCheckVersion;
    header.seq = id;
    header.param1 = 1;
    transfer_.Send(header, nullptr, 0);
}

comm::Bytes CMardokTransfer::LoginBody() const {
    const ConnectionSettings settings = services_.config->GetConnectionSettings();
    const std::vector<uint32_t> addresses = comm::LocalIPv4Addresses(kMaxLocalAddresses);
    const uint32_t count = static_cast<uint32_t>(addresses.size());
    comm::Bytes body(settings.connectionPassword.size() + sizeof count + count * kAddressEntrySize,
                     0);
    std::memcpy(body.data(), settings.connectionPassword.data(),
                settings.connectionPassword.size());
    size_t at = settings.connectionPassword.size();
    std::memcpy(body.data() + at, &count, sizeof count);
    at += sizeof count;
    for (uint32_t address : addresses) {
        std::memcpy(body.data() + at, &address, sizeof address);
        at += kAddressEntrySize;
    }
    return body;
}

void CMardokTransfer::SendRequest(uint32_t taskId, uint32_t argument) {
    static const Request kRequests[] = {
        {kMardokLogin, 0},
        {kMardokSyncTime, 0},
        {kMardokObjectGuid, kKindComputers},
        {kMardokObjectGuid, kKindGroups},
    };
    const Request& request = kRequests[taskId - kTaskLoginServer];
    if (request.code == kMardokLogin &&
        services_.config->GetConnectionSettings().serverAddress.empty()) {
        return;
    }
    const uint32_t id = services_.events->Register(request.code);
    if (id == 0) {
        return;
    }
    const comm::Bytes body = request.code == kMardokLogin ? LoginBody() : comm::Bytes{};
    ZcpHeader header = ZcpHeader::Default();
    header.MarkRequest();
    header.code = request.code;
    header.seq = id;
    header.param1 = request.param1;
    header.SetBodyLength(static_cast<uint32_t>(body.size()));
    comm::TransferSend(argument, header, body);
}

void CMardokTransfer::RunTask(uint32_t taskId, uint32_t argument) {
    if (taskId == kTaskConnectServer) {
        Connect(false);
        return;
    }
    // A task started for an earlier connection must not speak on a later one.
    if (taskId < kTaskLoginServer || taskId > kTaskGetAgentGroupInfo || argument == 0 ||
        argument != GetLinkTransferId()) {
        return;
    }
    SendRequest(taskId, argument);
}
