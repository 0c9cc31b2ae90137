#include "server/link/mardok_transfer.h"

#include <linux/tcp.h>  // the kernel's tcp_info, with the count of bytes received
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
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
    // Installed before the first attach: a connection may end before Connect is done with it.
    InstallHooks();
}

CMardokTransfer::~CMardokTransfer() { transfer_.Detach(); }

bool CMardokTransfer::Startup() {
    stopping_ = false;
    std::lock_guard lock(stateLock_);
    state_ = LinkState{};
    return true;
}

// A connect to an address that drops connection requests would hold the connect lock for its
// whole time-out, so the attempt in progress is ended first; no later one starts.
void CMardokTransfer::Shutdown() {
    {
        std::lock_guard lock(connectingLock_);
        stopping_ = true;
        if (connecting_ != nullptr) {
            connecting_->Close();
        }
    }
    std::lock_guard lock(connectLock_);
    std::lock_guard closing(closeLock_);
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

// Under the close lock, like every detach, so that the socket stays in place for
// BytesArrivedAfter.
bool CMardokTransfer::AttachSocket(std::unique_ptr<comm::CZCPSocket> socket) {
    std::lock_guard lock(closeLock_);
    bytes_ = ByteWatch{0, services_.tick(), 0};
    return transfer_.Attach(std::move(socket));
}

// The tick after which bytes are known to have arrived on the link (0: none seen yet). Bytes of
// a frame still arriving count as an answer in progress: a page of many megabytes on a slow line
// may take longer than the answer time-out to complete, and its sender is at work. The kernel's
// count is read at each check, so a count that grew tells of bytes after the previous check.
// The close lock keeps the transfer's socket in place while it is asked.
uint64_t CMardokTransfer::BytesArrivedAfter() {
    std::lock_guard lock(closeLock_);
    comm::CZCPSocket* socket = transfer_.GetSocket();
    tcp_info info{};
    uint32_t length = sizeof info;
    if (socket != nullptr && socket->GetOption(TCP_INFO, &info, &length, IPPROTO_TCP) &&
        length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
        info.tcpi_bytes_received != bytes_.count) {
        bytes_.count = info.tcpi_bytes_received;
        bytes_.arrivedAfter = bytes_.checked;
    }
    bytes_.checked = services_.tick();
    return bytes_.arrivedAfter;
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
        if (!ToAscii(address, &host) || !ConnectBounded(*socket, host)) {
            Info("Fail to connect " + host);
            SetState(kStateFailed, kSubConnect);
            return false;
        }
        uint32_t peer = 0;
        uint16_t peerPort = 0;
        if (!IsDottedIPv4(host) && socket->GetPeerAddr(&peer, &peerPort)) {
            Info("Connect(" + host + Dotted(peer) + ") is success");
        }
        WatchForSilentLoss(*socket);
        if (!AttachSocket(std::move(socket))) {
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

// The name is resolved by the system resolver within its own limits (resolv.conf: timeout and
// attempts per name server); each address it yields gets one attempt of at most connectMs, which
// Shutdown cuts short by closing the socket. The send time-out is what bounds a connect here.
bool CMardokTransfer::ConnectBounded(comm::CZCPSocket& socket, const std::string& host) {
    {
        std::lock_guard lock(connectingLock_);
        if (stopping_) {
            return false;
        }
        connecting_ = &socket;
    }
    bool connected =
        socket.SetSendTimeout(services_.bounds.connectMs) && socket.ConnectW(host, services_.port);
    {
        std::lock_guard lock(connectingLock_);
        connecting_ = nullptr;
        connected = connected && !stopping_;
    }
    // The bound was for the connect only: a frame half written when a send time-out struck
    // would leave the stream unusable.
    return connected && socket.SetSendTimeout(-1);
}

// The kernel notices a primary server whose machine or network is gone (nothing acknowledged any
// more) and ends the connection, which the disconnect callback then reports as lost.
void CMardokTransfer::WatchForSilentLoss(comm::CZCPSocket& socket) {
    const LinkBounds& bounds = services_.bounds;
    const int on = 1;
    const bool set =
        socket.SetOption(SO_KEEPALIVE, &on, sizeof on, SOL_SOCKET) &&
        socket.SetOption(TCP_KEEPIDLE, &bounds.keepaliveIdleS, sizeof(int), IPPROTO_TCP) &&
        socket.SetOption(TCP_KEEPINTVL, &bounds.keepaliveIntervalS, sizeof(int), IPPROTO_TCP) &&
        socket.SetOption(TCP_USER_TIMEOUT, &bounds.unacknowledgedMs, sizeof(int), IPPROTO_TCP);
    if (!set) {
        Info("Keepalive cannot be set; a silent loss is noticed by the idle rule only");
    }
}

void CMardokTransfer::InstallHooks() {
    auto none = [](comm::CZCPTransfer&, std::unique_ptr<ZcpHeader>&, comm::Bytes&, int) {
        return 0;
    };
    transfer_.SetSendHook(none);
    transfer_.SetDisconnectCallback(
        [this](comm::CZCPTransfer&, std::unique_ptr<ZcpHeader>&, comm::Bytes&, int reason) {
            if (reason == comm::kDisconnectLost) {
                OnConnectionLost();
            }
            return 0;
        });
    transfer_.SetRecvHook([this](comm::CZCPTransfer& transfer, std::unique_ptr<ZcpHeader>& header,
                                 comm::Bytes& body, int) {
        Touch();
        const uint32_t id = transfer.GetTransferId();
        services_.post(id, comm::EncodeReceivedFrame({0, id, *header, body}));
        return 0;
    });
}

// Runs on the receive thread as it ends, so it only records and asks: Connect, on a pool worker,
// closes the old connection (joining this thread) and connects again. The state leaves "logged
// in" here at once, so agents are served from now on whatever the pool is busy with.
void CMardokTransfer::OnConnectionLost() {
    lost_ = true;
    SetState(kStateNotConnected, 0);
    Info("Connection to the primary server lost");
    const uint64_t now = services_.tick();
    uint64_t last = lastLossReconnectTick_;
    if ((last == 0 || now - last >= kConnectIntervalMs) &&
        lastLossReconnectTick_.compare_exchange_strong(last, now)) {
        services_.tasks->StartTask(kTaskConnectServer, 0);
    }
}

uint64_t CMardokTransfer::LastActivity() const {
    std::lock_guard lock(stateLock_);
    return activityTick_;
}

// Only requests sent after the last thing received count: an answer that arrived since shows a
// primary server that works, however long an older request of a download stays open.
bool CMardokTransfer::AnswerOverdue() {
    const uint64_t since = std::max(LastActivity(), BytesArrivedAfter());
    const std::optional<uint64_t> oldest = services_.events->OldestOutstandingAfter(since);
    return oldest && services_.tick() - *oldest > services_.bounds.answerMs;
}

// Connected, not reported lost, something received within the idle limit and no request left
// unanswered beyond the answer time-out.
bool CMardokTransfer::IsHealthy() {
    return transfer_.IsAttached() && !lost_ && services_.tick() - LastActivity() < kIdleLimitMs &&
           !AnswerOverdue();
}

void CMardokTransfer::CheckAnswers() {
    if (GetLinkTransferId() != 0 && AnswerOverdue()) {
        Info("The primary server leaves our requests unanswered");
        services_.tasks->StartTask(kTaskConnectServer, 0);
    }
}

void CMardokTransfer::Connect(bool force) {
    std::lock_guard lock(connectLock_);
    if (stopping_ || (!force && IsHealthy())) {
        return;
    }
    // A link whose peer went away is still closed, so its requests and tasks end with it.
    Close();
    lost_ = false;  // the receive thread that could report a loss has ended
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
