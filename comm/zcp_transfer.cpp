#include "comm/zcp_transfer.h"

#include <cerrno>
#include <new>
#include <utility>

#include "comm/transfer_registry.h"
#include "platform/debug_output.h"
#include "platform/text.h"
#include "platform/thread_id.h"
#include "server/runtime/thread.h"
#include "server/runtime/tick.h"

namespace comm {

namespace {

constexpr char kTextNoSocket[] = "Send failed as socket is null.";
constexpr char kTextNoEvent[] = "RequestAndWait failed as createEvent failed.";
constexpr char kTextNoHeader[] = "RequestAndWait failed as no header,detach or timeout(10h).";
constexpr char kTextTimeout[] = "RequestAndWait failed as timeout.";
constexpr char kTextDisconnected[] = "RequestAndWait failed as disconnected.";
constexpr char kTextCanceled[] = "RequestAndWait failed as User Canceled.";

// Indexes of the objects a RequestAndWait caller waits for.
constexpr int kWokeByReply = 0;
constexpr int kWokeByDisconnect = 1;

const char* WaitFailureText(int woke) {
    if (woke == platform::kWaitTimeout) return kTextTimeout;
    if (woke == kWokeByDisconnect) return kTextDisconnected;
    return kTextCanceled;
}

}  // namespace

ZcpReplyReceiver::~ZcpReplyReceiver() = default;

class CZCPRecvThread final : public CThread {
public:
    explicit CZCPRecvThread(CZCPTransfer& transfer) : transfer_(transfer) {}
    ~CZCPRecvThread() override { Stop(); }

protected:
    int Run() override { return transfer_.RecvLoop(StopEvent()); }

private:
    CZCPTransfer& transfer_;
};

class CZCPSendThread final : public CThread {
public:
    explicit CZCPSendThread(CZCPTransfer& transfer) : transfer_(transfer) {}
    ~CZCPSendThread() override { Stop(); }

protected:
    int Run() override { return transfer_.SendLoop(StopEvent()); }

private:
    CZCPTransfer& transfer_;
};

CZCPTransfer::CZCPTransfer() : tick_([] { return GetTick64(); }) {}

CZCPTransfer::~CZCPTransfer() {
    Detach();
    TransferRegistry::WaitUntilUnpinned(*this);
}

void CZCPTransfer::SetRecvCallback(FrameCallback callback) {
    SetHandler(&recvCallback_, std::move(callback));
}

void CZCPTransfer::SetSendHook(FrameCallback hook) { SetHandler(&sendHook_, std::move(hook)); }

void CZCPTransfer::SetRecvHook(FrameCallback hook) { SetHandler(&recvHook_, std::move(hook)); }

void CZCPTransfer::SetDisconnectCallback(FrameCallback callback) {
    SetHandler(&disconnectCallback_, std::move(callback));
}

void CZCPTransfer::SetTickSource(TickSource source) {
    std::lock_guard lock(pendingMutex_);
    tick_ = source ? std::move(source) : TickSource([] { return GetTick64(); });
}

// Handlers may be replaced while the threads run; a thread calls the one it loaded, which stays
// alive until that call returns.
void CZCPTransfer::SetHandler(Handler* slot, FrameCallback callback) {
    Handler handler =
        callback ? std::make_shared<const FrameCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(handlerMutex_);
    slot->swap(handler);
}

CZCPTransfer::Handler CZCPTransfer::LoadHandler(const Handler& slot) const {
    std::lock_guard lock(handlerMutex_);
    return slot;
}

bool CZCPTransfer::Attach(std::unique_ptr<CZCPSocket> socket) {
    // Replacing the threads from one of them would join the caller itself.
    if (!socket || OnOwnThread()) return false;
    std::lock_guard lock(lifecycleMutex_);
    DetachLocked();
    stopping_ = false;
    recvEnded_.ResetEvent();
    {
        std::lock_guard outcome(outcomeMutex_);
        outcomeArmed_ = true;
        outcomeCode_ = 0;
        outcomeText_.clear();
    }
    {
        std::lock_guard queue(queueMutex_);
        socket_ = std::move(socket);
    }
    // Only now can the facade find the transfer: everything a send needs is in place.
    TransferRegistry::Register(*this);
    recvThread_ = std::make_unique<CZCPRecvThread>(*this);
    sendThread_ = std::make_unique<CZCPSendThread>(*this);
    if (!recvThread_->Start() || !sendThread_->Start()) {
        DetachLocked();
        return false;
    }
    attached_.Set();
    return true;
}

int CZCPTransfer::Detach() {
    if (OnOwnThread()) {
        EndConnection();
        return 0;
    }
    std::lock_guard lock(lifecycleMutex_);
    DetachLocked();
    return 0;
}

void CZCPTransfer::DetachLocked() {
    EndConnection();
    // The receive thread goes first: it is the one that may still hand frames to the send side.
    recvThread_.reset();
    sendThread_.reset();
    // Unsent frames and the socket are freed on leaving, outside the queue lock.
    std::list<std::unique_ptr<RequestInfo>> unsent;
    std::unique_ptr<CZCPSocket> socket;
    {
        std::lock_guard queue(queueMutex_);
        unsent.swap(queue_);
        socket = std::move(socket_);
    }
    ReleasePending();  // entries registered by the send thread before it stopped
    attached_.ResetEvent();
    recvEnded_.Set();
}

// Ends the connection without waiting for anything: safe on the transfer's own threads.
void CZCPTransfer::EndConnection() {
    TransferRegistry::Unregister(*this);
    stopping_ = true;
    // Waiting callers learn of the detach before the receive thread can report the connection
    // as lost.
    ReleasePending();
    if (socket_) socket_->Shutdown();
}

bool CZCPTransfer::OnOwnThread() const {
    const uint32_t self = platform::CurrentThreadId();
    return self == recvThreadId_.load() || self == sendThreadId_.load();
}

bool CZCPTransfer::IsAttached() const { return !recvEnded_.IsSet(); }

int CZCPTransfer::GetFirstOutcome(std::string* text) const {
    std::lock_guard lock(outcomeMutex_);
    if (text != nullptr) *text = outcomeText_;
    return outcomeCode_;
}

void CZCPTransfer::RecordOutcome(int code, const std::string& text) {
    std::lock_guard lock(outcomeMutex_);
    if (!outcomeArmed_) return;
    outcomeArmed_ = false;
    outcomeCode_ = code;
    outcomeText_ = text;
}

void CZCPTransfer::DisarmOutcome() {
    std::lock_guard lock(outcomeMutex_);
    outcomeArmed_ = false;
}

int64_t CZCPTransfer::Send(const ZcpHeader& header, const uint8_t* body, size_t length, int mode,
                           ZcpReplyReceiver* receiver, uint32_t message) {
    // Waiting for a reply is RequestAndWait's business; a frame sent with that mode here would
    // register no reply at all.
    if (mode != kDeliverToCallback && mode != kDeliverToReceiver) return -1;
    return Queue(header, body, length, false, mode, receiver, message, nullptr);
}

int64_t CZCPTransfer::SendReply(const ZcpHeader& header, const uint8_t* body, size_t length) {
    return Queue(header, body, length, true, kDeliverToCallback, nullptr, 0, nullptr);
}

bool CZCPTransfer::AssignSeq(ZcpHeader* header) {
    std::lock_guard lock(queueMutex_);
    if (!socket_) return false;
    if (header->seq == 0) header->SetSeq(socket_->NextSeq());
    return true;
}

int64_t CZCPTransfer::Queue(const ZcpHeader& header, const uint8_t* body, size_t length,
                            bool isReply, int mode, ZcpReplyReceiver* receiver, uint32_t message,
                            const std::shared_ptr<Waiter>& waiter) {
    if ((body == nullptr && length > 0) || length > UINT32_MAX) return -1;
    auto copy = std::make_unique<ZcpHeader>(header);
    if (!AssignSeq(copy.get())) {
        RecordOutcome(-1, kTextNoSocket);
        return -1;
    }
    if (isReply) {
        copy->MarkReply();
    } else {
        copy->MarkRequest();
    }
    copy->bodyLength = static_cast<uint32_t>(length);
    const uint32_t seq = copy->seq;
    auto entry = std::make_unique<RequestInfo>();
    entry->seq = seq;
    entry->isReply = isReply;
    entry->header = std::move(copy);
    if (length > 0) entry->body.assign(body, body + length);
    entry->mode = mode;
    entry->receiver = receiver;
    entry->message = message;
    entry->waiter = waiter.get();
    if (waiter) {
        // Registered before the frame can leave, so that no reply can overtake it.
        std::lock_guard lock(pendingMutex_);
        pending_.emplace(seq, ReplyInfo{mode, nullptr, 0, waiter, tick_()});
    }
    bool queued = false;
    {
        std::lock_guard lock(queueMutex_);
        // Detach may have taken the socket since the seq was assigned; its queue is gone then.
        if (socket_) {
            queue_.push_back(std::move(entry));
            queued = true;
        }
    }
    if (!queued) {
        if (waiter) Withdraw(waiter.get(), seq);
        RecordOutcome(-1, kTextNoSocket);
        return -1;
    }
    queued_.Release();
    return seq;
}

bool CZCPTransfer::RequestAndWait(const ZcpHeader& header, const uint8_t* body, size_t length,
                                  ZcpHeader* replyHeader, Bytes* replyBody, platform::Event* cancel,
                                  uint32_t timeoutMs) {
    std::shared_ptr<Waiter> waiter;
    try {
        waiter = std::make_shared<Waiter>();
    } catch (const std::bad_alloc&) {
        RecordOutcome(ENOMEM, kTextNoEvent);
        return false;
    }
    const int64_t seq = Queue(header, body, length, false, kDeliverToWaiter, nullptr, 0, waiter);
    if (seq < 0) return false;
    const int woke = cancel != nullptr
                         ? platform::WaitAny({&waiter->event, &recvEnded_, cancel}, timeoutMs)
                         : platform::WaitAny({&waiter->event, &recvEnded_}, timeoutMs);
    // A reply that arrived while the wait was ending still counts: withdrawing finds the entry
    // already resolved then.
    if (woke != kWokeByReply && Withdraw(waiter.get(), static_cast<uint32_t>(seq))) {
        RecordOutcome(-1, WaitFailureText(woke));
        return false;
    }
    if (!waiter->header) {
        Withdraw(waiter.get(), static_cast<uint32_t>(seq));
        RecordOutcome(-1, kTextNoHeader);
        return false;
    }
    DisarmOutcome();
    if (replyHeader != nullptr) *replyHeader = *waiter->header;
    if (replyBody != nullptr) *replyBody = std::move(waiter->body);
    return true;
}

// Removes a waiting caller's request from the send queue (if still there) and its pending entry.
// True when the pending entry was still there, i.e. nobody had resolved it yet.
bool CZCPTransfer::Withdraw(Waiter* waiter, uint32_t seq) {
    {
        std::lock_guard lock(queueMutex_);
        std::erase_if(queue_, [waiter](const auto& entry) { return entry->waiter == waiter; });
    }
    std::lock_guard lock(pendingMutex_);
    auto [first, last] = pending_.equal_range(seq);
    for (auto it = first; it != last; ++it) {
        if (it->second.waiter.get() == waiter) {
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

void CZCPTransfer::Release(ReplyInfo& info) {
    if (!info.waiter) return;
    info.waiter->header.reset();
    info.waiter->event.Set();
}

void CZCPTransfer::ReleasePending() {
    std::lock_guard lock(pendingMutex_);
    for (auto& [seq, info] : pending_)
        Release(info);
    pending_.clear();
}

int CZCPTransfer::SendLoop(platform::Event& stop) {
    sendThreadId_ = platform::CurrentThreadId();
    if (platform::WaitAny({&attached_, &stop}, platform::kInfinite) == 0) {
        while (platform::WaitAny({&queued_, &stop}, platform::kInfinite) == 0) {
            // A withdrawn request leaves its count behind: the queue may be empty.
            if (std::unique_ptr<RequestInfo> entry = TakeQueued()) SendQueued(std::move(entry));
        }
    }
    sendThreadId_ = 0;
    return 0;
}

std::unique_ptr<CZCPTransfer::RequestInfo> CZCPTransfer::TakeQueued() {
    std::lock_guard lock(queueMutex_);
    if (queue_.empty()) return nullptr;
    std::unique_ptr<RequestInfo> entry = std::move(queue_.front());
    queue_.pop_front();
    return entry;
}

void CZCPTransfer::SendQueued(std::unique_ptr<RequestInfo> entry) {
    if (Handler hook = LoadHandler(sendHook_)) {
        if ((*hook)(*this, entry->header, entry->body, 0) == 1 || !entry->header) return;
    }
    if (!entry->isReply) RegisterPending(*entry);
    // A hook may have replaced the body; the frame carries what is there now.
    entry->header->bodyLength = static_cast<uint32_t>(entry->body.size());
    errno = 0;
    if (!socket_->SendFrame(*entry->header, entry->body.empty() ? nullptr : entry->body.data())) {
        const int error = errno != 0 ? errno : -1;
        RecordOutcome(error, platform::Format("[TID:%u]ZCPSend Data Failed.", GetTransferId()));
    }
}

void CZCPTransfer::RegisterPending(const RequestInfo& entry) {
    std::lock_guard lock(pendingMutex_);
    const uint64_t now = tick_();
    if (now - lastPurgeMs_ > kPurgeIntervalMs) {
        PurgeStaleReplies(now);
        lastPurgeMs_ = now;
    }
    // A waiting caller registered its entry when it queued the request.
    if (entry.mode != kDeliverToWaiter) {
        pending_.emplace(entry.seq,
                         ReplyInfo{entry.mode, entry.receiver, entry.message, nullptr, now});
    }
}

void CZCPTransfer::PurgeStaleReplies(uint64_t now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second.registeredMs <= kReplyLifetimeMs) {
            ++it;
            continue;
        }
        Release(it->second);
        it = pending_.erase(it);
        platform::OutputDebug("Transfer reply info timeout(1h).\n");
    }
}

int CZCPTransfer::RecvLoop(platform::Event& stop) {
    recvThreadId_ = platform::CurrentThreadId();
    if (platform::WaitAny({&attached_, &stop}, platform::kInfinite) == 0) {
        for (;;) {
            auto header = std::make_unique<ZcpHeader>();
            Bytes body;
            if (!socket_->RecvFrame(header.get(), &body)) break;
            Dispatch(std::move(header), std::move(body));
        }
        OnConnectionEnded();
    }
    recvThreadId_ = 0;
    recvEnded_.Set();
    return 0;
}

void CZCPTransfer::Dispatch(std::unique_ptr<ZcpHeader> header, Bytes body) {
    if (Handler hook = LoadHandler(recvHook_)) {
        if ((*hook)(*this, header, body, 0) == 1 || !header) return;
    }
    if (header->IsRequest()) {
        Deliver(std::move(header), std::move(body), kReplyMatched);
        return;
    }
    std::optional<ReplyInfo> info = TakePending(header, body);
    if (!info) {
        Deliver(std::move(header), std::move(body), kReplyUnmatched);
    } else if (info->waiter) {
        info->waiter->event.Set();  // it holds the reply already
    } else if (info->mode == kDeliverToReceiver) {
        if (info->receiver != nullptr) {
            info->receiver->PostReply(info->message, std::move(header), std::move(body));
        }
    } else if (info->mode == kDeliverToCallback) {
        Deliver(std::move(header), std::move(body), kReplyMatched);
    }
}

// Removes the pending entry of a reply. A waiting caller gets the reply right here, under the
// lock, so that it never sees a half-filled answer nor one written after it gave up; its event is
// set after the lock is released, so that it does not wake only to wait for the lock.
std::optional<CZCPTransfer::ReplyInfo> CZCPTransfer::TakePending(std::unique_ptr<ZcpHeader>& header,
                                                                 Bytes& body) {
    std::lock_guard lock(pendingMutex_);
    const auto found = pending_.find(header->seq);
    if (found == pending_.end()) return std::nullopt;
    ReplyInfo info = std::move(found->second);
    pending_.erase(found);
    if (info.waiter) {
        info.waiter->header = std::move(header);
        info.waiter->body = std::move(body);
    }
    return info;
}

void CZCPTransfer::Deliver(std::unique_ptr<ZcpHeader> header, Bytes body, int extra) {
    if (Handler callback = LoadHandler(recvCallback_)) (*callback)(*this, header, body, extra);
}

void CZCPTransfer::OnConnectionEnded() {
    const int reason = stopping_ ? kDisconnectDetached : kDisconnectLost;
    // Shut down rather than closed: the send thread may still be inside a write on it.
    socket_->Shutdown();
    sendThread_->StopEvent().Set();
    if (Handler callback = LoadHandler(disconnectCallback_)) {
        std::unique_ptr<ZcpHeader> noHeader;
        Bytes noBody;
        (*callback)(*this, noHeader, noBody, reason);
    }
}

}  // namespace comm
