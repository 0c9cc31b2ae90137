// CZCPTransfer: binds one connected CZCPSocket to a send thread and a receive thread. It queues
// outgoing frames so that callers never wait for the network, matches replies to their requests by
// seq, and hands incoming frames to a callback, to a reply receiver, or to a caller blocked in
// RequestAndWait. While attached it is registered under a process-wide transfer id by which session
// code addresses it (see transfer_registry.h). Its owner deletes it, never one of its callbacks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comm/zcp_frame.h"
#include "comm/zcp_socket.h"
#include "platform/sync.h"

namespace comm {

class CZCPTransfer;
class CZCPRecvThread;
class CZCPSendThread;

// Where replies of delivery mode 1 go: an object that takes them over on its own thread (the
// console queues them to a dialog). It must stay valid as long as replies addressed to it can
// still arrive on the transfer; an object that may go away sooner posts through a longer-lived
// receiver that knows whether its target still exists.
class ZcpReplyReceiver {
public:
    virtual ~ZcpReplyReceiver();
    // False when the reply could not be posted; it is dropped then.
    virtual bool PostReply(uint32_t message, std::unique_ptr<ZcpHeader> header, Bytes body) = 0;
};

// The one shape of callbacks and hooks. They run on the transfer's threads and must not block
// for long. Whatever the callee moves out of header and body is its own; the rest is dropped after
// the call. A hook returning 1, or one that took the header, has taken the frame (or dropped it):
// nothing more happens to it. A send hook may change the frame it lets through.
// The receive callback owns what it is handed. The disconnect callback gets a null header, an
// empty body and the reason as extra.
using FrameCallback = std::function<int(CZCPTransfer& transfer, std::unique_ptr<ZcpHeader>& header,
                                        Bytes& body, int extra)>;

inline constexpr int kDeliverToCallback = 0;  // the reply goes to the receive callback
inline constexpr int kDeliverToReceiver = 1;  // the reply is posted to a ZcpReplyReceiver
inline constexpr int kDeliverToWaiter = 3;    // the sender waits (RequestAndWait only)

inline constexpr int kReplyMatched = 0;    // extra of a delivery: not a reply, or one expected
inline constexpr int kReplyUnmatched = 1;  // extra of a delivery: a reply nobody waits for

inline constexpr int kDisconnectDetached = 16;  // the owner detached the transfer
inline constexpr int kDisconnectLost = 32;      // the connection ended or carried a bad frame

class CZCPTransfer {
public:
    using TickSource = std::function<uint64_t()>;

    static constexpr uint64_t kPurgeIntervalMs = 600000;
    static constexpr uint64_t kReplyLifetimeMs = 3600000;

    CZCPTransfer();
    ~CZCPTransfer();
    CZCPTransfer(const CZCPTransfer&) = delete;
    CZCPTransfer& operator=(const CZCPTransfer&) = delete;

    void SetRecvCallback(FrameCallback callback);
    void SetSendHook(FrameCallback hook);
    void SetRecvHook(FrameCallback hook);
    void SetDisconnectCallback(FrameCallback callback);
    // The clock that ages pending replies (GetTick64 by default); replaceable so that an hour can
    // pass in a test.
    void SetTickSource(TickSource source);

    // Takes the socket over (detaching any previous one) and starts both threads. On failure the
    // socket is released as well.
    bool Attach(std::unique_ptr<CZCPSocket> socket);
    // Ends the connection, stops both threads and releases every queued frame and waiting caller.
    // Called on one of the transfer's own threads (from a callback) it only ends the connection;
    // the threads are reaped by the next Detach from elsewhere, Attach or the destructor.
    int Detach();
    // The receive thread is still running.
    bool IsAttached() const;
    // 0 while detached.
    uint32_t GetTransferId() const { return transferId_.load(); }
    // The socket in use; valid while attached, for the owner and the transfer's own callbacks.
    CZCPSocket* GetSocket() const { return socket_.get(); }
    // The first failure since Attach, unless a RequestAndWait succeeded first: its code (0 for
    // none) and text.
    int GetFirstOutcome(std::string* text) const;

    // Queue a request (mode kDeliverToCallback or kDeliverToReceiver; any other fails). The header
    // and length body bytes are copied; length overrides header.bodyLength. A seq of 0 gets the
    // next number. Result: the seq, or -1 (wide enough that no seq can look like a failure).
    int64_t Send(const ZcpHeader& header, const uint8_t* body, size_t length,
                 int mode = kDeliverToCallback, ZcpReplyReceiver* receiver = nullptr,
                 uint32_t message = 0);
    int64_t Send(const ZcpHeader& header, const Bytes& body, int mode = kDeliverToCallback,
                 ZcpReplyReceiver* receiver = nullptr, uint32_t message = 0) {
        return Send(header, body.data(), body.size(), mode, receiver, message);
    }
    // Queue a reply (the header's seq should be that of the request).
    int64_t SendReply(const ZcpHeader& header, const uint8_t* body, size_t length);
    int64_t SendReply(const ZcpHeader& header, const Bytes& body) {
        return SendReply(header, body.data(), body.size());
    }
    // Send a request and wait for its reply, the connection's end, the cancel event (optional) or
    // the time-out. replyHeader and replyBody (either may be null) are filled only on success.
    bool RequestAndWait(const ZcpHeader& header, const uint8_t* body, size_t length,
                        ZcpHeader* replyHeader, Bytes* replyBody, platform::Event* cancel,
                        uint32_t timeoutMs);
    bool RequestAndWait(const ZcpHeader& header, const Bytes& body, ZcpHeader* replyHeader,
                        Bytes* replyBody, platform::Event* cancel, uint32_t timeoutMs) {
        return RequestAndWait(header, body.data(), body.size(), replyHeader, replyBody, cancel,
                              timeoutMs);
    }

private:
    friend class CZCPRecvThread;
    friend class CZCPSendThread;
    friend class TransferPin;
    friend class TransferRegistry;

    // Where a RequestAndWait caller gets its reply. Filled only under pendingMutex_, so a caller
    // that has withdrawn its entry sees either the whole reply or none; shared with the pending
    // entry, so it lives until whoever signals it is done with it.
    struct Waiter {
        platform::Event event{platform::Event::Reset::Manual};
        std::unique_ptr<ZcpHeader> header;
        Bytes body;
    };
    struct RequestInfo {  // one frame waiting for the send thread
        uint32_t seq = 0;
        bool isReply = false;
        std::unique_ptr<ZcpHeader> header;
        Bytes body;
        int mode = kDeliverToCallback;
        ZcpReplyReceiver* receiver = nullptr;
        uint32_t message = 0;
        Waiter* waiter = nullptr;  // mode 3: identifies the caller's entry for withdrawal
    };
    struct ReplyInfo {  // one request whose reply has not come yet
        int mode = kDeliverToCallback;
        ZcpReplyReceiver* receiver = nullptr;
        uint32_t message = 0;
        std::shared_ptr<Waiter> waiter;
        uint64_t registeredMs = 0;
    };
    using Handler = std::shared_ptr<const FrameCallback>;

    int64_t Queue(const ZcpHeader& header, const uint8_t* body, size_t length, bool isReply,
                  int mode, ZcpReplyReceiver* receiver, uint32_t message,
                  const std::shared_ptr<Waiter>& waiter);
    bool AssignSeq(ZcpHeader* header);
    void RecordOutcome(int code, const std::string& text);
    void DisarmOutcome();
    void SetHandler(Handler* slot, FrameCallback callback);
    Handler LoadHandler(const Handler& slot) const;
    bool OnOwnThread() const;
    void EndConnection();
    void DetachLocked();

    // Send thread.
    int SendLoop(platform::Event& stop);
    std::unique_ptr<RequestInfo> TakeQueued();
    void SendQueued(std::unique_ptr<RequestInfo> entry);
    void RegisterPending(const RequestInfo& entry);
    void PurgeStaleReplies(uint64_t now);

    // Receive thread.
    int RecvLoop(platform::Event& stop);
    void Dispatch(std::unique_ptr<ZcpHeader> header, Bytes body);
    std::optional<ReplyInfo> TakePending(std::unique_ptr<ZcpHeader>& header, Bytes& body);
    void Deliver(std::unique_ptr<ZcpHeader> header, Bytes body, int extra);
    void OnConnectionEnded();

    // Pending replies.
    static void Release(ReplyInfo& info);
    void ReleasePending();
    bool Withdraw(Waiter* waiter, uint32_t seq);

    std::mutex lifecycleMutex_;  // serialises Attach and Detach
    std::unique_ptr<CZCPRecvThread> recvThread_;
    std::unique_ptr<CZCPSendThread> sendThread_;
    std::unique_ptr<CZCPSocket> socket_;  // set and cleared under queueMutex_
    std::atomic<uint32_t> transferId_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> recvThreadId_{0};  // kernel ids of the threads while they run
    std::atomic<uint32_t> sendThreadId_{0};
    platform::Event attached_{platform::Event::Reset::Manual};
    platform::Event recvEnded_{platform::Event::Reset::Manual, true};

    mutable std::mutex handlerMutex_;
    Handler recvCallback_, sendHook_, recvHook_, disconnectCallback_;

    std::mutex queueMutex_;
    std::list<std::unique_ptr<RequestInfo>> queue_;
    platform::Semaphore queued_{0, 0x7FFFFFFF};

    std::mutex pendingMutex_;
    std::multimap<uint32_t, ReplyInfo> pending_;  // equal seqs keep their order of registration
    uint64_t lastPurgeMs_ = 0;
    TickSource tick_;

    mutable std::mutex outcomeMutex_;
    bool outcomeArmed_ = true;
    int outcomeCode_ = 0;
    std::string outcomeText_;

    // Facade calls in progress on this object, counted under the registry lock; the destructor
    // waits for them to finish.
    int pins_ = 0;
};

}  // namespace comm
