#include "server/agents/agent_check.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "comm/body_fields.h"
#include "comm/host_info.h"
#include "comm/received_frame.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "server/agents/agent_protocol.h"
#include "server/host/event_log.h"
#include "server/runtime/thread_pool.h"
#include "server/runtime/tick.h"
#include "server/store/agent_group_data.h"

namespace {

using comm::ReadU16;
using comm::ReadU32;
using comm::ZcpHeader;

constexpr int kAgentQueue = 0;
constexpr uint32_t kLinkedFirst = 25;
constexpr uint32_t kLinkedLast = 925;
constexpr uint32_t kMessageOverload = 1301;
constexpr uint32_t kMessageRequestPocket = 1302;
constexpr uint32_t kMessageUnknownCode = 1303;
constexpr char kTraceConnectionEnded[] = "Connection of the agent ended, close socket.";

uint32_t ReadMaxConnection() {
    const std::string ini = platform::JoinPath(platform::HomeFolder(), "RivaltServer3.ini");
    return static_cast<uint32_t>(platform::GetProfileInt(
        ini, "CONFIG", "MAX_CONNECTION", static_cast<int>(CAgentCheck::kDefaultSessionLimit)));
}

// The strings after the fixed part: each of its declared length and then a zero character, and
// nothing after the last. False when the body does not add up.
bool ReadStrings(const comm::Bytes& body, const std::vector<size_t>& lengths,
                 std::u16string* first) {
    size_t expected = agents::kBasicInfoFixedSize;
    for (const size_t length : lengths)
        expected += 2 * (length + 1);
    if (body.size() != expected) return false;
    size_t at = agents::kBasicInfoFixedSize;
    for (size_t index = 0; index < lengths.size(); ++index) {
        const size_t end = at + 2 * lengths[index];
        if (ReadU16(body.data() + end) != 0) return false;
        if (index == 0) {
            first->clear();
            for (size_t unit = at; unit < end; unit += 2)
                first->push_back(static_cast<char16_t>(ReadU16(body.data() + unit)));
        }
        at = end + 2;
    }
    return true;
}

ZcpHeader AgentRequest(uint16_t code) {
    ZcpHeader header = ZcpHeader::Default();
    header.MarkRequest();
    header.code = code;
    return header;
}

}  // namespace

// What a session's receive thread and the pool workers tell each other without the sessions lock,
// in one word so that each side sees the other's last step: the session is open (entered in the
// map, its first request on the way), one of its frames is in flight (queued or being handled),
// its connection has ended. Exactly one side removes a session whose connection ended: the opener
// when it ended before the session was open, the handler of the frame in flight, or else a worker
// to which the receive thread hands the end.
class CAgentCheck::SessionState {
public:
    // Receive thread, for each frame: false when the frame must not be queued, because nothing
    // was asked yet or the last frame is still in flight. An agent answers each request once, and
    // the next request leaves only after the answer has been handled, so at most one frame of a
    // session ever waits on the agent queue.
    bool QueueFrame() {
        uint32_t bits = bits_.load();
        do {
            if ((bits & kOpen) == 0 || (bits & kFrameInFlight) != 0) return false;
        } while (!bits_.compare_exchange_weak(bits, bits | kFrameInFlight));
        return true;
    }
    // Receive thread, once the connection has ended: true when the caller hands the removal to
    // a worker.
    bool EndConnection() {
        const uint32_t before = bits_.fetch_or(kEnded);
        return (before & kOpen) != 0 && (before & kFrameInFlight) == 0;
    }
    // Opener, under the sessions lock, once the session is entered: false when the connection
    // has ended already.
    bool Open() { return (bits_.fetch_or(kOpen) & kEnded) == 0; }
    // Handler, under the sessions lock, done with the frame in flight and about to ask the next
    // question: false when the connection ended meanwhile.
    bool FrameHandled() { return (bits_.fetch_and(~kFrameInFlight) & kEnded) == 0; }

private:
    static constexpr uint32_t kOpen = 1;
    static constexpr uint32_t kFrameInFlight = 2;
    static constexpr uint32_t kEnded = 4;
    std::atomic<uint32_t> bits_{0};
};

void CAgentCheck::CloseSession::operator()(comm::CZCPTransfer* transfer) const {
    delete transfer;
    if (pool != nullptr) pool->Cancel(kAgentQueue, transferId);
}

CAgentCheck::CAgentCheck(Services services)
    : services_(std::move(services)), connections_(services_.tick, services_.date) {
    if (!services_.tick) services_.tick = [] { return GetTick64(); };
    if (!services_.date) services_.date = platform::OleDateNow;
    if (!services_.sessionLimitSetting) services_.sessionLimitSetting = ReadMaxConnection;
}

CAgentCheck::~CAgentCheck() { Shutdown(); }

bool CAgentCheck::Startup() { return true; }

void CAgentCheck::Shutdown() {
    std::list<CHECKITEM> closing;
    {
        std::lock_guard lock(sessionsLock_);
        closing.swap(sessions_);
        byTransferId_.clear();
    }
    for (CHECKITEM& session : closing)
        session.transfer->Detach();
    connections_.Clear();
}

void CAgentCheck::Trace(uint32_t ip, std::string_view text) const {
    if (services_.trace) services_.trace(ip, text);
}

size_t CAgentCheck::SessionCount() const {
    std::lock_guard lock(sessionsLock_);
    return sessions_.size();
}

// Read once and kept; 0 (refuse everyone) is read again each time so that an administrator can
// open the door without a restart.
uint32_t CAgentCheck::SessionLimit() {
    if (!sessionLimitRead_ || sessionLimit_ == 0) {
        uint32_t limit = services_.sessionLimitSetting();
        if (limit > kMaxSessionLimit) limit = kDefaultSessionLimit;
        sessionLimit_ = limit;
        sessionLimitRead_ = true;
    }
    return sessionLimit_;
}

// The refusals are counted per window and reported once the window is over, so that a flood of
// agents costs one event-log record a minute.
bool CAgentCheck::IsOverloaded(uint64_t now) {
    if (overloadWindowStart_ == 0) overloadWindowStart_ = now;
    if (now - overloadWindowStart_ > kOverloadWindowMs) {
        if (overloadCount_ != 0) {
            LogEvent(kEventError, kMessageOverload, static_cast<int>(overloadCount_),
                     static_cast<int>((now - overloadWindowStart_) / 1000));
        }
        overloadWindowStart_ = now;
        overloadCount_ = 0;
    }
    return sessions_.size() >= SessionLimit();
}

// The address is read once when the connection is accepted; every record of the agent is keyed by
// it, so frames of a connection that has none are traced. Work items are keyed by the transfer id,
// so that a removed session's leftovers can be dropped.
void CAgentCheck::InstallHooks(comm::CZCPTransfer& transfer, uint32_t ip,
                               const std::shared_ptr<SessionState>& state) {
    transfer.SetRecvHook([this, ip, state](comm::CZCPTransfer& self,
                                           std::unique_ptr<ZcpHeader>& header, comm::Bytes& body,
                                           int) {
        if (ip == 0) {
            Trace(0, platform::Format("IP is invalid after recv protocol(0x%04X).", header->code));
        }
        if (!state->QueueFrame()) {
            // Unasked, or on top of an answer not yet handled: the connection ends as for a bad
            // frame, and the frame goes nowhere.
            Trace(ip, platform::Format("Unexpected protocol(0x%04X), close socket.", header->code));
            self.GetSocket()->Shutdown();
            return 1;
        }
        const uint32_t transferId = self.GetTransferId();
        services_.pool->Post(kAgentQueue, transferId, &CAgentCheck::PoolWork,
                             comm::EncodeReceivedFrame({ip, transferId, *header, body}), this);
        return 0;
    });
    // The receive thread cannot close its own transfer (closing joins it), so a worker removes
    // the session; a close of ours comes from a removal already under way.
    transfer.SetDisconnectCallback([this, state](comm::CZCPTransfer& self,
                                                 std::unique_ptr<ZcpHeader>&, comm::Bytes&,
                                                 int reason) {
        const uint32_t transferId = self.GetTransferId();
        if (reason == comm::kDisconnectLost && state->EndConnection() && transferId != 0) {
            services_.pool->Post(
                kAgentQueue, transferId, &CAgentCheck::PoolConnectionEnded,
                std::string_view(reinterpret_cast<const char*>(&transferId), sizeof transferId),
                this);
        }
        return 0;
    });
    transfer.SetSendHook([this, ip](comm::CZCPTransfer&, std::unique_ptr<ZcpHeader>& header,
                                    comm::Bytes&, int) {
        if (ip == 0) {
            Trace(0, platform::Format("IP is invalid before send protocol(0x%04X).", header->code));
        }
        return 0;
    });
}

// Only the accept thread opens sessions, so the count can only fall between the limit check and
// the insertion; the transfer's threads are started without the sessions lock, which the replies
// of every other agent need.
void CAgentCheck::OpenSession(std::unique_ptr<comm::CZCPSocket> socket) {
    uint32_t ip = 0;
    uint16_t port = 0;
    socket->GetPeerAddr(&ip, &port);
    Trace(ip, "Agent login...");
    const uint64_t now = services_.tick();
    {
        std::lock_guard lock(sessionsLock_);
        if (IsOverloaded(now)) {
            ++overloadCount_;
            Trace(ip,
                  platform::Format("Agent is overload(%d).", static_cast<int>(sessions_.size())));
            connections_.Record(ip, kCheckOverload);
            socket->Close();
            return;
        }
    }
    auto state = std::make_shared<SessionState>();
    auto transfer = std::make_unique<comm::CZCPTransfer>();
    InstallHooks(*transfer, ip, state);
    if (!transfer->Attach(std::move(socket))) {
        Trace(ip, "Attach socket error.");
        connections_.Record(ip, kCheckAttachFailed);
        return;
    }
    const uint32_t linkState = services_.linkState();
    if (linkState >= kLinkedFirst && linkState <= kLinkedLast) {
        Trace(ip,
              platform::Format("Server is connectting Mardok3(%d).", static_cast<int>(linkState)));
        connections_.Record(ip, kCheckLinked);
        return;  // the transfer closes as it goes
    }
    Trace(ip, "Agent is checking...");
    connections_.Record(ip, kCheckRunning);
    CHECKITEM item;
    item.transferId = transfer->GetTransferId();
    item.ip = ip;
    item.startTick = now;
    item.transfer = std::move(transfer);
    item.state = std::move(state);
    ClosingTransfer closing;
    std::lock_guard lock(sessionsLock_);
    const Session session = sessions_.insert(sessions_.end(), std::move(item));
    byTransferId_.emplace(session->transferId, session);
    if (!session->state->Open()) {
        Trace(ip, kTraceConnectionEnded);
        closing = Remove(session);
        return;
    }
    const ZcpHeader first = AgentRequest(agents::ZT_S_A_GET_BASIC_INFO);
    session->transfer->Send(first, nullptr, 0);
    Trace(ip, platform::Format("Send protocol ZT_S_A_GET_BASIC_INFO(0x%04x).", first.code));
}

CAgentCheck::ClosingTransfer CAgentCheck::Remove(Session session) {
    ClosingTransfer transfer(session->transfer.release(),
                             CloseSession{services_.pool, session->transferId});
    byTransferId_.erase(session->transferId);
    sessions_.erase(session);
    return transfer;
}

void CAgentCheck::PoolWork(std::string_view bytes, void* context) {
    if (const auto frame = comm::DecodeReceivedFrame(bytes)) {
        static_cast<CAgentCheck*>(context)->Dispatch(frame->peer, frame->transferId, frame->header,
                                                     frame->body);
    }
}

void CAgentCheck::PoolConnectionEnded(std::string_view bytes, void* context) {
    uint32_t transferId = 0;
    if (bytes.size() != sizeof transferId) return;
    std::memcpy(&transferId, bytes.data(), sizeof transferId);
    static_cast<CAgentCheck*>(context)->OnConnectionEnded(transferId);
}

// The connection-list record keeps the session's last outcome: an agent that goes away during its
// check-in has simply not completed it.
void CAgentCheck::OnConnectionEnded(uint32_t transferId) {
    ClosingTransfer closing;
    std::lock_guard lock(sessionsLock_);
    const auto found = byTransferId_.find(transferId);
    if (found == byTransferId_.end()) return;  // removed meanwhile
    Trace(found->second->ip, kTraceConnectionEnded);
    closing = Remove(found->second);
}

void CAgentCheck::Dispatch(uint32_t ip, uint32_t transferId, const ZcpHeader& header,
                           const comm::Bytes& body) {
    ClosingTransfer closing;
    std::unique_lock lock(sessionsLock_);
    const auto found = byTransferId_.find(transferId);
    if (found == byTransferId_.end()) {
        Trace(ip, "Can not find the transfer ID of this agent.");
        return;
    }
    const Session session = found->second;
    if (header.IsRequest()) {
        const std::string address = comm::IpAddressToText(ip);
        LogEvent(kEventWarning, kMessageRequestPocket, address.c_str(),
                 static_cast<int>(kLocationRequestInsteadOfReply));
        Trace(ip, "The pocket is not a receive pocket but a request pocket.");
        connections_.Record(ip, kCheckStepFailed, 0, kLocationRequestInsteadOfReply);
        closing = Remove(session);
        return;
    }
    if (header.code == agents::ZT_S_A_COMPLETE_CHECK) {
        if (header.HasError() || header.status != 0) {
            Trace(ip, platform::Format("Protocol error, ErrCode: 0x%04x, SubType: %d",
                                       header.errorCode, static_cast<int>(header.status)));
        }
        Trace(ip, "Complete check, close socket.");
        connections_.Record(ip, kCheckCompleted);
        closing = Remove(session);
        return;
    }
    if (header.code != agents::ZT_S_A_GET_BASIC_INFO) {
        const std::string address = comm::IpAddressToText(ip);
        LogEvent(kEventWarning, kMessageUnknownCode, address.c_str(),
                 static_cast<int>(header.code));
        Trace(ip, platform::Format("Unknown protocol: 0x%04x", header.code));
        connections_.Record(ip, kCheckUnknownCode);
        closing = Remove(session);
        return;
    }

    // The handler writes to the directory; other agents' replies go on meanwhile.
    lock.unlock();
    ZcpHeader next = AgentRequest(0);
    const uint32_t location = OnBasicInfo(ip, header, body, &next);
    lock.lock();
    const auto still = byTransferId_.find(transferId);
    if (location != 0) {
        connections_.Record(ip, kCheckStepFailed, 0, location);
        if (still != byTransferId_.end()) closing = Remove(still->second);
        return;
    }
    if (still == byTransferId_.end()) {
        Trace(ip, "Can not find the transfer ID of this agent, terminate communication.");
        connections_.Record(ip, kCheckNoNextMessage, 0, kLocationSessionVanished);
        return;
    }
    if (!still->second->state->FrameHandled()) {
        Trace(ip, kTraceConnectionEnded);
        closing = Remove(still->second);
        return;
    }
    still->second->transfer->Send(next, nullptr, 0);
}

uint32_t CAgentCheck::OnBasicInfo(uint32_t ip, const ZcpHeader& header, const comm::Bytes& body,
                                  ZcpHeader* next) {
    if (header.HasError() || (header.status != agents::kBasicInfoThreeStrings &&
                              header.status != agents::kBasicInfoFourStrings)) {
        Trace(ip, platform::Format("Protocol error, ErrCode: 0x%04x, SubType: %d", header.errorCode,
                                   static_cast<int>(header.status)));
        return kLocationReplyError;
    }
    const bool fourStrings = header.status == agents::kBasicInfoFourStrings;
    std::u16string name;
    bool wellFormed = body.size() >= agents::kBasicInfoFixedSize;
    if (wellFormed) {
        std::vector<size_t> lengths = {ReadU16(body.data() + agents::kBasicInfoLength1Offset),
                                       ReadU16(body.data() + agents::kBasicInfoLength2Offset),
                                       ReadU16(body.data() + agents::kBasicInfoLength3Offset)};
        if (fourStrings) lengths.push_back(ReadU16(body.data() + agents::kBasicInfoLength4Offset));
        wellFormed = ReadStrings(body, lengths, &name);
    }
    if (!wellFormed) {
        Trace(ip, fourStrings ? "Error arguments1." : "Error arguments.");
        return fourStrings ? kLocationFourStringLayout : kLocationThreeStringLayout;
    }
    const uint32_t id = ReadU32(body.data() + agents::kBasicInfoComputerIdOffset);
    CAgentAndGroupData::AgentUpdate update;
    update.name = std::move(name);
    update.ip = ip;
    update.lastLogin = services_.date();
    if (!services_.directory->UpdateAgent(id, update)) {
        Trace(ip, platform::Format("Fail in setting agent information, the agent(%d) isn't exist.",
                                   static_cast<int>(id)));
        return kLocationUnknownComputer;
    }
    next->code = agents::ZT_S_A_COMPLETE_CHECK;
    Trace(ip, platform::Format("Send protocol ZT_S_A_COMPLETE_CHECK(0x%04x).", next->code));
    return 0;
}

// A session whose connection has ended is normally removed at once; the walk still looks at every
// session (a few thousand at most, once a minute) instead of stopping at the first young one, so
// that none can be left behind it.
void CAgentCheck::CloseOvertimeSessions() {
    std::vector<ClosingTransfer> closing;
    std::lock_guard lock(sessionsLock_);
    const uint64_t now = services_.tick();
    for (Session next = sessions_.begin(); next != sessions_.end();) {
        const Session session = next++;
        if (session->transfer->IsAttached() && now - session->startTick <= kOvertimeMs) continue;
        Trace(session->ip, "Close the overtime agent.");
        closing.push_back(Remove(session));
    }
}
