// Two transfers (or a transfer and a raw peer) talk over real TCP connections on 127.0.0.1.
#include "comm/zcp_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/transfer_registry.h"
#include "comm/zcp_socket.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

namespace {

using comm::Bytes;
using comm::CZCPSocket;
using comm::CZCPTransfer;
using comm::FrameCallback;
using comm::ZcpHeader;

constexpr uint32_t kLoopback = 0x7F000001;
// Bounds every wait, so that a fault fails a test instead of hanging it.
constexpr uint32_t kSafetyMs = 5000;

// server stays null unless the whole connect sequence succeeds; tests assert on it before use.
struct SocketPair {
    std::unique_ptr<CZCPSocket> client;
    std::unique_ptr<CZCPSocket> server;
};

// Listens on a system-chosen loopback port, connects a client and accepts it. Unlike the socket
// tests, no receive timeout is set here; each later wait is bounded by kSafetyMs.
SocketPair ConnectLoopback() {
    CZCPSocket listener;
    uint32_t address = 0;
    uint16_t port = 0;
    // The client end exists before the attempt; a failed step leaves server null and skips the
    // rest of the chain.
    SocketPair pair{std::make_unique<CZCPSocket>(), nullptr};
    if (listener.Create(CZCPSocket::kKindNetwork, comm::kSocketStream) &&
        listener.Bind(0, kLoopback) && listener.Listen(1) &&
        listener.GetSockAddr(&address, &port) &&
        pair.client->Create(CZCPSocket::kKindNetwork, comm::kSocketStream) &&
        pair.client->Connect(kLoopback, port)) {
        // The listener only needs to live until this Accept; it is destroyed when the function
        // returns.
        pair.server = listener.Accept();
    }
    return pair;
}

ZcpHeader Request(uint16_t code) {
    ZcpHeader header = ZcpHeader::Default();  // compressed and enciphered where the peer allows
    header.code = code;
    return header;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// extra holds the callback's int argument, which the tests compare with kReplyMatched or
// kReplyUnmatched.
struct Received {
    ZcpHeader header;
    Bytes body;
    int extra = 0;
};

// Collects what a callback is handed, for the test thread to wait on.
class Inbox {
public:
    // The lambda captures this, so the Inbox must outlive every transfer it is given to. The
    // header is copied and the body moved out of the transfer's buffer, leaving that buffer
    // moved-from.
    FrameCallback Callback() {
        return [this](CZCPTransfer&, std::unique_ptr<ZcpHeader>& header, Bytes& body, int extra) {
            Push({*header, std::move(body), extra});
            return 0;
        };
    }
    // Notifies while holding the lock, so a waiter cannot miss an item pushed between its check
    // and its wait.
    void Push(Received item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    // The first count items, once that many have arrived within the safety time.
    std::vector<Received> WaitFor(size_t count) {
        // Returns every item collected so far, possibly fewer than count when the safety time runs
        // out or more when extra items arrived; callers assert on the size.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kSafetyMs),
                          [&] { return items_.size() >= count; });
        return items_;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> items_;
};

// Records what the disconnect callback was handed, for the test thread to read after waiting.
class DisconnectProbe {
public:
    FrameCallback Callback() {
        return [this](CZCPTransfer&, std::unique_ptr<ZcpHeader>& header, Bytes& body, int extra) {
            // True when the callback got any header or any body bytes along with the disconnect.
            sawFrame_ = header != nullptr || !body.empty();
            reason_ = extra;
            // A manual-reset event stays set, so every later WaitReason returns at once with the
            // same reason.
            ended_.Set();
            return 0;
        };
    }
    // The reason, or 0 when the callback did not come within the safety time.
    int WaitReason() { return ended_.Wait(kSafetyMs) ? reason_.load() : 0; }
    bool SawFrame() const { return sawFrame_; }

private:
    platform::Event ended_{platform::Event::Reset::Manual};
    // Atomic because the callback runs on a transfer thread while the test thread reads.
    std::atomic<int> reason_{0};
    std::atomic<bool> sawFrame_{false};
};

// Echoes each request with its own header and body and ignores replies, so two echoing peers
// cannot loop.
FrameCallback EchoResponder() {
    return [](CZCPTransfer& transfer, std::unique_ptr<ZcpHeader>& header, Bytes& body, int) {
        if (header->IsRequest()) transfer.SendReply(*header, body);
        return 0;
    };
}

// Transfer a is the client side of a loopback connection, b the server side.
class TransferTest : public ::testing::Test {
protected:
    void AttachBoth() {
        SocketPair pair = ConnectLoopback();
        ASSERT_TRUE(pair.server);
        ASSERT_TRUE(a.Attach(std::move(pair.client)));
        ASSERT_TRUE(b.Attach(std::move(pair.server)));
    }

    // Declared before the transfers, so the transfers (and their threads) go first.
    Inbox inboxA, inboxB;
    DisconnectProbe endA, endB;
    // Declared last, so the transfers and their threads are destroyed before the inboxes and
    // probes their callbacks point into.
    CZCPTransfer a, b;
};

TEST_F(TransferTest, RepliesAreMatchedToPendingRequestsOnce) {
    // Callbacks are set before Attach, so no frame can arrive while a side has no callback.
    a.SetRecvCallback(inboxA.Callback());
    b.SetRecvCallback(inboxB.Callback());
    AttachBoth();

    // Send returns the sequence number it put on the request, positive on success.
    const int64_t seq = a.Send(Request(0x10), Text("ping"));
    ASSERT_GT(seq, 0);
    const auto requests = inboxB.WaitFor(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.seq, seq);
    EXPECT_TRUE(requests[0].header.IsRequest());
    EXPECT_EQ(requests[0].body, Text("ping"));
    EXPECT_EQ(requests[0].extra, comm::kReplyMatched);

    // The same reply twice, then one nobody asked for: only the first finds its request.
    ZcpHeader reply = requests[0].header;
    ASSERT_GT(b.SendReply(reply, Text("pong")), 0);
    ASSERT_GT(b.SendReply(reply, Text("again")), 0);
    // A seq 1000 past the request has no pending entry on a.
    reply.seq = static_cast<uint32_t>(seq) + 1000;
    ASSERT_GT(b.SendReply(reply, Bytes()), 0);

    // One connection keeps the order, so the replies arrive as sent: only the first reply consumes
    // the pending entry, and both later ones report unmatched.
    const auto replies = inboxA.WaitFor(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_TRUE(replies[0].header.IsReply());
    EXPECT_EQ(replies[0].body, Text("pong"));
    EXPECT_EQ(replies[0].extra, comm::kReplyMatched);
    EXPECT_EQ(replies[1].body, Text("again"));
    EXPECT_EQ(replies[1].extra, comm::kReplyUnmatched);
    EXPECT_EQ(replies[2].header.seq, static_cast<uint32_t>(seq) + 1000);
    EXPECT_EQ(replies[2].extra, comm::kReplyUnmatched);
}

TEST_F(TransferTest, SendKeepsAGivenSeqAndNumbersTheOthers) {
    b.SetRecvCallback(inboxB.Callback());
    AttachBoth();
    ZcpHeader header = Request(0x11);
    // A nonzero seq set by the caller is kept as the request's number.
    header.seq = 77;
    header.bodyLength = 999;  // the explicit length wins
    header.MarkReply();       // Send always sends a request
    EXPECT_EQ(a.Send(header, Text("abc")), 77);
    // Requests without a seq are numbered automatically, each one higher than the last.
    const int64_t first = a.Send(Request(0x12), Bytes());
    const int64_t second = a.Send(Request(0x13), Bytes());
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(a.Send(Request(0x14), Bytes(), comm::kDeliverToWaiter), -1);  // only for waiters

    const auto frames = inboxB.WaitFor(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].header.seq, 77u);
    EXPECT_TRUE(frames[0].header.IsRequest());
    // bodyLength on the wire follows the three-byte body, not the 999 in the header.
    EXPECT_EQ(frames[0].header.bodyLength, 3u);
    EXPECT_EQ(frames[0].body, Text("abc"));
}

// Receives replies to requests sent with kDeliverToReceiver; PostReply runs on the transfer's
// receive thread.
class ReplyRecorder : public comm::ZcpReplyReceiver {
public:
    bool PostReply(uint32_t message, std::unique_ptr<ZcpHeader> header, Bytes body) override {
        message_ = message;
        inbox.Push({*header, std::move(body), 0});
        return true;
    }
    // Written on the receive thread before the inbox push; the test reads it only after WaitFor
    // returns the pushed item, and the inbox mutex orders the two.
    uint32_t message_ = 0;
    Inbox inbox;
};

TEST_F(TransferTest, ModeOneRepliesArePostedToTheReceiver) {
    ReplyRecorder receiver;
    a.SetRecvCallback(inboxA.Callback());
    b.SetRecvCallback(EchoResponder());
    AttachBoth();
    // The receiver and the message number travel with the request; the reply is posted with that
    // message instead of going to the receive callback.
    const int64_t seq =
        a.Send(Request(0x14), Text("page"), comm::kDeliverToReceiver, &receiver, 0x04CA);
    ASSERT_GT(seq, 0);
    const auto posted = receiver.inbox.WaitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(receiver.message_, 0x04CAu);
    EXPECT_EQ(posted[0].header.seq, seq);
    EXPECT_EQ(posted[0].body, Text("page"));
    // A reply posted to the receiver is not also handed to a's receive callback.
    EXPECT_EQ(inboxA.Count(), 0u);
    a.Detach();  // joins the receive thread before the receiver goes
}

TEST_F(TransferTest, RequestAndWaitReturnsTheReplyAndDisarmsTheFirstOutcome) {
    b.SetRecvCallback(EchoResponder());
    AttachBoth();
    ZcpHeader reply;
    Bytes body;
    // Sends the request and blocks until the matching reply arrives or kSafetyMs passes; no cancel
    // event is given.
    ASSERT_TRUE(a.RequestAndWait(Request(0x20), Text("hello"), &reply, &body, nullptr, kSafetyMs));
    EXPECT_TRUE(reply.IsReply());
    EXPECT_EQ(reply.code, 0x20);
    EXPECT_EQ(body, Text("hello"));

    // After a success, later failures are no longer recorded.
    b.SetRecvCallback(nullptr);
    EXPECT_FALSE(a.RequestAndWait(Request(0x21), Bytes(), &reply, &body, nullptr, 0));
    std::string text = "unchanged";
    // The first outcome was the earlier success, so the later failure is not recorded: the code is
    // 0 and the text comes back empty.
    EXPECT_EQ(a.GetFirstOutcome(&text), 0);
    EXPECT_EQ(text, "");
}

enum class Interrupt { None, PeerGone, OwnDetach, Cancel };

struct WaitFailureCase {
    const char* name;
    Interrupt interrupt;
    uint32_t timeoutMs;
    const char* text;
};

// Each RequestAndWait failure ends the wait with its own text, and leaves no pending entry: a
// reply that still comes is nobody's.
TEST_F(TransferTest, RequestAndWaitFailuresNameTheirCause) {
    // Each case interrupts one pending RequestAndWait in its own way and expects the exact text
    // shown as the first outcome.
    const WaitFailureCase cases[] = {
        {"time-out", Interrupt::None, 100, "RequestAndWait failed as timeout."},
        {"peer gone", Interrupt::PeerGone, kSafetyMs, "RequestAndWait failed as disconnected."},
        {"detach", Interrupt::OwnDetach, kSafetyMs,
         "RequestAndWait failed as no header,detach or timeout(10h)."},
        {"cancel", Interrupt::Cancel, kSafetyMs, "RequestAndWait failed as User Canceled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the transfers, so the transfers are destroyed first at the end of each
        // iteration.
        Inbox requests, lateReplies;
        platform::Event cancel{platform::Event::Reset::Manual};
        CZCPTransfer client, server;
        client.SetRecvCallback(lateReplies.Callback());
        server.SetRecvCallback(requests.Callback());
        SocketPair pair = ConnectLoopback();
        ASSERT_TRUE(pair.server);
        ASSERT_TRUE(client.Attach(std::move(pair.client)));
        ASSERT_TRUE(server.Attach(std::move(pair.server)));

        // Acts only after the server holds the request, so each interrupt lands while the request
        // is pending; if the request never arrives, it does nothing.
        std::thread interrupter([&] {
            if (requests.WaitFor(1).empty()) return;
            if (c.interrupt == Interrupt::PeerGone) server.Detach();
            if (c.interrupt == Interrupt::OwnDetach) client.Detach();
            if (c.interrupt == Interrupt::Cancel) cancel.Set();
        });
        ZcpHeader reply;
        EXPECT_FALSE(
            client.RequestAndWait(Request(0x30), Text("q"), &reply, nullptr, &cancel, c.timeoutMs));
        // Joined before the checks, so the interrupt has fully happened when the outcome is read.
        interrupter.join();
        std::string text;
        const int code = client.GetFirstOutcome(&text);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(text, c.text);

        const auto seen = requests.WaitFor(1);
        ASSERT_EQ(seen.size(), 1u);
        // Only the time-out and cancel cases leave both sides attached; there a late reply must
        // find no pending entry.
        if (server.IsAttached() && client.IsAttached()) {
            server.SendReply(seen[0].header, Text("late"));
            const auto late = lateReplies.WaitFor(1);
            ASSERT_EQ(late.size(), 1u);
            EXPECT_EQ(late[0].extra, comm::kReplyUnmatched);
        }
    }
}

// Holds every frame in the send hook until opened, so a test can keep requests queued.
class SendGate {
public:
    // Runs on the transfer's send thread and blocks each frame until Open is called or the safety
    // time passes.
    FrameCallback Hook() {
        return [this](CZCPTransfer&, std::unique_ptr<ZcpHeader>&, Bytes&, int) {
            entered_.Set();
            open_.Wait(kSafetyMs);
            return 0;
        };
    }
    bool WaitEntered() { return entered_.Wait(kSafetyMs); }
    // open_ is manual-reset, so once opened every later frame passes without waiting.
    void Open() { open_.Set(); }

private:
    platform::Event entered_{platform::Event::Reset::Manual};
    platform::Event open_{platform::Event::Reset::Manual};
};

TEST_F(TransferTest, ATimedOutRequestStillQueuedIsNeverSent) {
    SendGate gate;
    a.SetSendHook(gate.Hook());
    b.SetRecvCallback(inboxB.Callback());
    AttachBoth();
    // The first frame enters the hook and holds the send thread there, so the next request stays
    // queued.
    ASSERT_GT(a.Send(Request(0x40), Bytes()), 0);
    ASSERT_TRUE(gate.WaitEntered());  // the send thread is held on the first frame

    // A zero timeout fails at once while the request is still in the queue.
    EXPECT_FALSE(a.RequestAndWait(Request(0x41), Bytes(), nullptr, nullptr, nullptr, 0));
    std::string text;
    a.GetFirstOutcome(&text);
    EXPECT_EQ(text, "RequestAndWait failed as timeout.");

    gate.Open();
    ASSERT_GT(a.Send(Request(0x42), Bytes()), 0);
    // Once the gate opens, the peer receives 0x40 and 0x42 only: the timed-out 0x41 was taken out
    // of the queue unsent.
    const auto frames = inboxB.WaitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.code, 0x40);
    EXPECT_EQ(frames[1].header.code, 0x42);
}

TEST_F(TransferTest, HooksThatTakeAFrameEndItsWay) {
    // A hook that returns 1 takes the frame: on the send side 0x50 never reaches the wire, on b's
    // receive side 0x60 never reaches the callback.
    a.SetSendHook([](CZCPTransfer&, std::unique_ptr<ZcpHeader>& header, Bytes&, int) {
        return header->code == 0x50 ? 1 : 0;
    });
    a.SetRecvCallback(inboxA.Callback());
    b.SetRecvHook([&](CZCPTransfer&, std::unique_ptr<ZcpHeader>& header, Bytes&, int) {
        return header->code == 0x60 ? 1 : 0;
    });
    b.SetRecvCallback(inboxB.Callback());
    AttachBoth();

    // A suppressed request still gets a seq from Send.
    const int64_t suppressed = a.Send(Request(0x50), Text("never"));
    ASSERT_GT(suppressed, 0);
    ASSERT_GT(a.Send(Request(0x60), Text("consumed")), 0);
    ASSERT_GT(a.Send(Request(0x70), Text("delivered")), 0);
    // Frames arrive in send order, so once 0x70 is in, 0x60 has already been handled; waiting for
    // one item is enough.
    const auto frames = inboxB.WaitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.code, 0x70);

    // The suppressed request registered nothing: a reply carrying its seq is nobody's.
    ZcpHeader reply = Request(0x50);
    reply.seq = static_cast<uint32_t>(suppressed);
    ASSERT_GT(b.SendReply(reply, Bytes()), 0);
    const auto replies = inboxA.WaitFor(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].extra, comm::kReplyUnmatched);
    // Still one frame: the consumed 0x60 never reached b's inbox.
    EXPECT_EQ(inboxB.Count(), 1u);
}

TEST_F(TransferTest, DisconnectReasonTellsOwnDetachFromALostPeer) {
    a.SetDisconnectCallback(endA.Callback());
    b.SetDisconnectCallback(endB.Callback());
    AttachBoth();
    EXPECT_TRUE(a.IsAttached());
    // b detaches itself; its callback reports kDisconnectDetached, while a learns of it from the
    // lost connection and reports kDisconnectLost.
    b.Detach();
    EXPECT_EQ(endB.WaitReason(), comm::kDisconnectDetached);
    EXPECT_EQ(endA.WaitReason(), comm::kDisconnectLost);
    EXPECT_FALSE(endA.SawFrame());
    EXPECT_FALSE(b.IsAttached());
    // Polls for up to a second, 100 times 10 ms, until a's receive thread has seen the connection
    // end.
    for (int i = 0; i < 100 && a.IsAttached(); ++i)
        platform::SleepMs(10);
    EXPECT_FALSE(a.IsAttached());
    EXPECT_NE(a.GetTransferId(), 0u);  // registered until its owner detaches it
    EXPECT_EQ(b.GetTransferId(), 0u);
}

TEST_F(TransferTest, SendWithoutSocketFails) {
    // Without an attached socket, Send and SendReply return -1 and RequestAndWait returns false.
    EXPECT_EQ(a.Send(Request(0x80), Text("x")), -1);
    EXPECT_EQ(a.SendReply(Request(0x80), Bytes()), -1);
    EXPECT_FALSE(a.RequestAndWait(Request(0x80), Bytes(), nullptr, nullptr, nullptr, kSafetyMs));
    std::string text;
    // The first failure is kept as the outcome with its text.
    EXPECT_EQ(a.GetFirstOutcome(&text), -1);
    EXPECT_EQ(text, "Send failed as socket is null.");
    EXPECT_FALSE(a.IsAttached());
    EXPECT_EQ(a.GetTransferId(), 0u);

    // Attach re-arms the slot; after Detach sends fail again.
    AttachBoth();
    // Attach re-arms the outcome: code 0 and empty text again.
    EXPECT_EQ(a.GetFirstOutcome(&text), 0);
    EXPECT_EQ(text, "");
    a.Detach();
    EXPECT_EQ(a.Send(Request(0x80), Bytes()), -1);
    EXPECT_EQ(a.GetFirstOutcome(&text), -1);
}

TEST(TransferIds, StartAtOneAndSkipZeroAndIdsInUse) {
    // Seeding with 0 makes the next id 1.
    comm::SeedTransferIdsForTests(0);
    CZCPTransfer first, second, third;
    SocketPair one = ConnectLoopback(), two = ConnectLoopback();
    ASSERT_TRUE(one.server && two.server);
    ASSERT_TRUE(first.Attach(std::move(one.client)));
    EXPECT_EQ(first.GetTransferId(), 1u);

    // Seeding with UINT32_MAX - 1 makes the next id UINT32_MAX, so the one after wraps.
    comm::SeedTransferIdsForTests(UINT32_MAX - 1);
    ASSERT_TRUE(second.Attach(std::move(one.server)));
    EXPECT_EQ(second.GetTransferId(), UINT32_MAX);
    ASSERT_TRUE(third.Attach(std::move(two.client)));
    // After wrapping, 0 is skipped and 1 is still held by first, so third gets 2.
    EXPECT_EQ(third.GetTransferId(), 2u);  // 0 is never used and 1 is still taken

    // Attaching again means a new id.
    ASSERT_TRUE(first.Attach(std::move(two.server)));
    // Attaching an already attached transfer again gives it the next free id, 3.
    EXPECT_EQ(first.GetTransferId(), 3u);
    first.Detach();
    // Detach unregisters the transfer and its id reads 0.
    EXPECT_EQ(first.GetTransferId(), 0u);
}

TEST_F(TransferTest, FacadeReachesRegisteredTransfersOnly) {
    b.SetRecvCallback(inboxB.Callback());
    AttachBoth();
    const uint32_t id = a.GetTransferId();
    ASSERT_NE(id, 0u);
    // Every facade call reaches the transfer registered under that id.
    EXPECT_TRUE(comm::TransferSetRecvCallback(id, inboxA.Callback()));
    EXPECT_TRUE(comm::TransferIsAttached(id));
    const int64_t seq = comm::TransferSend(id, Request(0x90), Text("via id"));
    EXPECT_GT(seq, 0);
    const auto requests = inboxB.WaitFor(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, Text("via id"));
    ASSERT_GT(comm::TransferSendReply(b.GetTransferId(), requests[0].header, Text("back")), 0);
    const auto replies = inboxA.WaitFor(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].extra, comm::kReplyMatched);
    // A null text pointer is accepted; code 0 means no failure was recorded.
    EXPECT_EQ(comm::TransferGetFirstOutcome(id, nullptr), 0);

    EXPECT_TRUE(comm::TransferDetach(id));
    EXPECT_FALSE(a.IsAttached());
    // The detached id, 0 and an id never issued are all unknown to the facade.
    const uint32_t unknownIds[] = {id, 0, 0xDEADBEEF};
    for (uint32_t unknown : unknownIds) {
        SCOPED_TRACE(unknown);
        std::string text = "unchanged";
        EXPECT_EQ(comm::TransferSend(unknown, Request(1), Bytes()), -1);
        EXPECT_EQ(comm::TransferSendReply(unknown, Request(1), Bytes()), -1);
        EXPECT_FALSE(comm::TransferSetRecvCallback(unknown, nullptr));
        EXPECT_FALSE(comm::TransferSetSendHook(unknown, nullptr));
        EXPECT_FALSE(comm::TransferSetRecvHook(unknown, nullptr));
        EXPECT_FALSE(comm::TransferSetDisconnectCallback(unknown, nullptr));
        EXPECT_FALSE(comm::TransferIsAttached(unknown));
        EXPECT_FALSE(comm::TransferDetach(unknown));
        // For an unknown id the outcome is 0 and the text is left untouched.
        EXPECT_EQ(comm::TransferGetFirstOutcome(unknown, &text), 0);
        EXPECT_EQ(text, "unchanged");
    }
}

// A receive callback that uses the facade while another thread detaches its transfer through the
// facade: the detach waits for the receive thread, so the callback must never wait for the detach.
TEST_F(TransferTest, FacadeDetachDoesNotWaitForACallbackUsingTheFacade) {
    platform::Event entered{platform::Event::Reset::Manual};
    platform::Event proceed{platform::Event::Reset::Manual};
    AttachBoth();
    const uint32_t id = b.GetTransferId();
    // The callback parks until released, then calls the facade for its own transfer while a facade
    // detach is already waiting for this receive thread.
    b.SetRecvCallback([&](CZCPTransfer&, std::unique_ptr<ZcpHeader>&, Bytes&, int) {
        entered.Set();
        proceed.Wait(kSafetyMs);
        comm::TransferSend(id, Request(0xA1), Bytes());
        comm::TransferIsAttached(id);
        return 0;
    });
    ASSERT_GT(a.Send(Request(0xA0), Bytes()), 0);
    ASSERT_TRUE(entered.Wait(kSafetyMs));

    // Runs the detach on another thread, so the test can release the callback while the detach
    // waits for the join.
    auto detach = std::async(std::launch::async, [id] { return comm::TransferDetach(id); });
    platform::SleepMs(50);  // let the detach reach the join
    proceed.Set();
    // The detach must finish within the safety time; the callback's facade calls must not wait on
    // the detach.
    ASSERT_EQ(detach.wait_for(std::chrono::milliseconds(kSafetyMs)), std::future_status::ready);
    EXPECT_TRUE(detach.get());
    EXPECT_FALSE(b.IsAttached());
}

TEST_F(TransferTest, DetachFromOwnCallbackEndsTheSession) {
    a.SetDisconnectCallback(endA.Callback());
    b.SetDisconnectCallback(endB.Callback());
    b.SetRecvCallback([](CZCPTransfer& transfer, std::unique_ptr<ZcpHeader>&, Bytes&, int) {
        // The callback returns Detach's result, ending b's session from its own receive thread.
        return transfer.Detach();
    });
    AttachBoth();
    ASSERT_GT(a.Send(Request(0xB0), Bytes()), 0);
    EXPECT_EQ(endB.WaitReason(), comm::kDisconnectDetached);
    EXPECT_EQ(endA.WaitReason(), comm::kDisconnectLost);
    // The id is cleared at once, before the threads are reaped.
    EXPECT_EQ(b.GetTransferId(), 0u);
    b.Detach();  // reaps the threads
    EXPECT_FALSE(b.IsAttached());
}

// A transfer whose peer is not a ZCP speaker (or vanishes mid-frame) ends the session cleanly.
TEST(TransferBadPeer, EndsTheSessionWithReasonLost) {
    struct BadPeerCase {
        const char* name;
        Bytes bytes;
    };
    // Wrong magic, with every other field left as a valid request has it.
    ZcpHeader wrongMagic = Request(1);
    wrongMagic.magic = 0x1234;
    // Zero-initialised apart from magic and length, so no cipher bit is set and the header is read
    // as raw bytes; the body is announced as 200 MiB but only 100 bytes follow.
    ZcpHeader huge{};
    huge.magic = comm::ZCP_MAGIC;
    huge.bodyLength = 200u * 1024 * 1024;
    // Announces 1000 body bytes but only 100 follow before the peer closes.
    ZcpHeader partialBody{};
    partialBody.magic = comm::ZCP_MAGIC;
    partialBody.bodyLength = 1000;
    // The header's raw bytes followed by extra filler bytes of 0x5A.
    auto bytesOf = [](const ZcpHeader& header, size_t extra) {
        Bytes bytes(sizeof header + extra, 0x5A);
        std::memcpy(bytes.data(), &header, sizeof header);
        return bytes;
    };
    // Each case sends bytes no valid frame can be built from, or an incomplete frame; the 20-byte
    // case ends before a full header.
    const BadPeerCase cases[] = {
        {"garbage", Bytes(64, 0xAB)},
        {"wrong magic", bytesOf(wrongMagic, 0)},
        {"200 MiB body", bytesOf(huge, 100)},
        {"header cut short", Bytes(20, 0x4F)},
        {"body cut short", bytesOf(partialBody, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox;
        DisconnectProbe ended;
        CZCPTransfer transfer;
        transfer.SetRecvCallback(inbox.Callback());
        transfer.SetDisconnectCallback(ended.Callback());
        SocketPair pair = ConnectLoopback();
        ASSERT_TRUE(pair.server);
        // Only the server end is attached; the client stays a plain socket that writes raw bytes.
        ASSERT_TRUE(transfer.Attach(std::move(pair.server)));
        ASSERT_EQ(pair.client->SendRaw(c.bytes.data(), c.bytes.size()),
                  static_cast<int>(c.bytes.size()));
        pair.client->Close();  // a peer that gives up mid-frame
        EXPECT_EQ(ended.WaitReason(), comm::kDisconnectLost);
        // Not one of these streams produces a frame for the callback.
        EXPECT_EQ(inbox.Count(), 0u);
    }
}

// A bad frame ends the session even while the peer keeps its end open.
TEST(TransferBadPeer, BadHeaderEndsTheSessionWhileThePeerStaysConnected) {
    DisconnectProbe ended;
    CZCPTransfer transfer;
    transfer.SetDisconnectCallback(ended.Callback());
    SocketPair pair = ConnectLoopback();
    ASSERT_TRUE(pair.server);
    ASSERT_TRUE(transfer.Attach(std::move(pair.server)));
    // As many bytes as one header, all 0xAB, with the peer staying connected afterwards.
    const Bytes garbage(32, 0xAB);
    ASSERT_EQ(pair.client->SendRaw(garbage.data(), garbage.size()), 32);
    EXPECT_EQ(ended.WaitReason(), comm::kDisconnectLost);
    // The peer sees the connection end as well.
    ASSERT_TRUE(pair.client->SetRecvTimeout(static_cast<int>(kSafetyMs)));
    uint8_t byte = 0;
    // A read of 0 bytes shows the transfer closed its end after the bad header.
    EXPECT_EQ(pair.client->RecvRaw(&byte, 1), 0);
}

TEST_F(TransferTest, ConcurrentWaitersEachGetTheirOwnReply) {
    b.SetRecvCallback(EchoResponder());
    AttachBoth();
    // 8 threads with 25 requests each make 200 waits sharing one transfer.
    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 25;
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kRequestsEach; ++i) {
                // Every body differs in text and length, up to 960 extra dots, so a reply handed
                // to the wrong waiter shows up as a mismatch.
                const Bytes mine = Text("caller " + std::to_string(t) + " request " +
                                        std::to_string(i) + std::string(i * 40, '.'));
                ZcpHeader reply;
                Bytes body;
                if (!a.RequestAndWait(Request(0xC0), mine, &reply, &body, nullptr, kSafetyMs)) {
                    ++failures;
                } else if (body != mine) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
}

// Pending replies older than an hour are dropped at the next send after the purge interval.
TEST_F(TransferTest, StaleRepliesArePurgedOnTheSendPath) {
    // A fake clock starting at tick 1000, read by a instead of the real time.
    std::atomic<uint64_t> now{1000};
    a.SetTickSource([&now] { return now.load(); });
    a.SetRecvCallback(inboxA.Callback());
    b.SetRecvCallback(inboxB.Callback());
    AttachBoth();

    const int64_t stale = a.Send(Request(0xD0), Bytes());
    ASSERT_GT(stale, 0);
    // A waiter registers its pending entry at tick 1000 and blocks in another thread.
    auto waiting = std::async(std::launch::async, [&] {
        return a.RequestAndWait(Request(0xD1), Bytes(), nullptr, nullptr, nullptr, kSafetyMs);
    });
    ASSERT_EQ(inboxB.WaitFor(2).size(), 2u);  // both registered at tick 1000

    // Debug output goes to the console and stderr is captured, so the purge messages can be
    // counted.
    platform::SetDebugOutputToConsole(true);
    testing::internal::CaptureStderr();
    // Moves the clock one tick past the reply lifetime, so both pending entries are stale.
    now = 1000 + CZCPTransfer::kReplyLifetimeMs + 1;
    // This send runs the purge on the send path.
    ASSERT_GT(a.Send(Request(0xD2), Bytes()), 0);
    const bool succeeded = waiting.get();
    ASSERT_EQ(inboxB.WaitFor(3).size(), 3u);
    const std::string debug = testing::internal::GetCapturedStderr();
    platform::SetDebugOutputToConsole(false);

    // The purged waiter ends with false instead of its reply.
    EXPECT_FALSE(succeeded);
    std::string text;
    a.GetFirstOutcome(&text);
    EXPECT_EQ(text, "RequestAndWait failed as no header,detach or timeout(10h).");
    size_t purged = 0;
    for (size_t at = debug.find("Transfer reply info timeout(1h)."); at != std::string::npos;
         at = debug.find("Transfer reply info timeout(1h).", at + 1)) {
        ++purged;
    }
    // Two messages: one for the plain Send and one for the waiter.
    EXPECT_EQ(purged, 2u);

    // A reply for the purged seq finds no pending entry and arrives unmatched.
    ZcpHeader reply = Request(0xD0);
    reply.seq = static_cast<uint32_t>(stale);
    ASSERT_GT(b.SendReply(reply, Bytes()), 0);
    const auto replies = inboxA.WaitFor(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].extra, comm::kReplyUnmatched);
}

}  // namespace
