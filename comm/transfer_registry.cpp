#include "comm/transfer_registry.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace comm {

namespace {

// The registry lock is held only to look a transfer up and pin it, never during the call itself:
// a facade Detach joins the transfer's threads, and one of them may at that moment be making a
// facade call of its own from a callback, which would then wait for the lock forever.
struct Registry {
    std::mutex mutex;
    std::condition_variable unpinned;
    std::unordered_map<uint32_t, CZCPTransfer*> transfers;
    uint32_t lastId = 0;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

// Keeps a looked-up transfer alive for the length of one facade call: its destructor waits until
// every pin is gone.
class TransferPin {
public:
    explicit TransferPin(uint32_t transferId) {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        const auto found = registry.transfers.find(transferId);
        if (found == registry.transfers.end()) return;
        transfer_ = found->second;
        ++transfer_->pins_;
    }
    ~TransferPin() {
        if (transfer_ == nullptr) return;
        Registry& registry = TheRegistry();
        // Notified under the lock, so the waiting destructor cannot free the transfer before
        // this pin has stopped touching it.
        std::lock_guard lock(registry.mutex);
        if (--transfer_->pins_ == 0) registry.unpinned.notify_all();
    }
    TransferPin(const TransferPin&) = delete;
    TransferPin& operator=(const TransferPin&) = delete;

    CZCPTransfer* get() const { return transfer_; }

private:
    CZCPTransfer* transfer_ = nullptr;
};

namespace {

template <typename Call, typename Result>
Result WithTransfer(uint32_t transferId, Result unknown, Call call) {
    TransferPin pin(transferId);
    return pin.get() != nullptr ? call(*pin.get()) : unknown;
}

}  // namespace

void TransferRegistry::Register(CZCPTransfer& transfer) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    // After a wrap a long-lived connection may still hold a low id; skip it rather than
    // stealing its messages.
    do {
        ++registry.lastId;
    } while (registry.lastId == 0 || registry.transfers.contains(registry.lastId));
    registry.transfers.emplace(registry.lastId, &transfer);
    transfer.transferId_ = registry.lastId;
}

void TransferRegistry::Unregister(CZCPTransfer& transfer) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const uint32_t id = transfer.transferId_.exchange(0);
    if (id != 0) registry.transfers.erase(id);
}

void TransferRegistry::WaitUntilUnpinned(CZCPTransfer& transfer) {
    Registry& registry = TheRegistry();
    std::unique_lock lock(registry.mutex);
    registry.unpinned.wait(lock, [&transfer] { return transfer.pins_ == 0; });
}

void SeedTransferIdsForTests(uint32_t last) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.lastId = last;
}

int64_t TransferSend(uint32_t transferId, const ZcpHeader& header, const uint8_t* body,
                     size_t length) {
    return WithTransfer(transferId, int64_t{-1}, [&](CZCPTransfer& transfer) {
        return transfer.Send(header, body, length, kDeliverToCallback);
    });
}

int64_t TransferSend(uint32_t transferId, const ZcpHeader& header, const Bytes& body) {
    return TransferSend(transferId, header, body.data(), body.size());
}

int64_t TransferSendReply(uint32_t transferId, const ZcpHeader& header, const uint8_t* body,
                          size_t length) {
    return WithTransfer(transferId, int64_t{-1}, [&](CZCPTransfer& transfer) {
        return transfer.SendReply(header, body, length);
    });
}

int64_t TransferSendReply(uint32_t transferId, const ZcpHeader& header, const Bytes& body) {
    return TransferSendReply(transferId, header, body.data(), body.size());
}

bool TransferSetRecvCallback(uint32_t transferId, FrameCallback callback) {
    return WithTransfer(transferId, false, [&](CZCPTransfer& transfer) {
        transfer.SetRecvCallback(std::move(callback));
        return true;
    });
}

bool TransferSetSendHook(uint32_t transferId, FrameCallback hook) {
    return WithTransfer(transferId, false, [&](CZCPTransfer& transfer) {
        transfer.SetSendHook(std::move(hook));
        return true;
    });
}

bool TransferSetRecvHook(uint32_t transferId, FrameCallback hook) {
    return WithTransfer(transferId, false, [&](CZCPTransfer& transfer) {
        transfer.SetRecvHook(std::move(hook));
        return true;
    });
}

bool TransferSetDisconnectCallback(uint32_t transferId, FrameCallback callback) {
    return WithTransfer(transferId, false, [&](CZCPTransfer& transfer) {
        transfer.SetDisconnectCallback(std::move(callback));
        return true;
    });
}

bool TransferIsAttached(uint32_t transferId) {
    return WithTransfer(transferId, false,
                        [](CZCPTransfer& transfer) { return transfer.IsAttached(); });
}

bool TransferDetach(uint32_t transferId) {
    return WithTransfer(transferId, false, [](CZCPTransfer& transfer) {
        transfer.Detach();
        return true;
    });
}

int TransferGetFirstOutcome(uint32_t transferId, std::string* text) {
    return WithTransfer(transferId, 0,
                        [text](CZCPTransfer& transfer) { return transfer.GetFirstOutcome(text); });
}

}  // namespace comm
