// The process-wide registry of attached transfers by transfer id, and the facade through which
// session code that knows a connection only by its id sends on it and manages it. An id that names
// no transfer (any more) makes the send functions return -1 and the others 0 / false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/zcp_frame.h"
#include "comm/zcp_transfer.h"

namespace comm {

// Delivery mode 0: the reply reaches the transfer's receive callback.
int64_t TransferSend(uint32_t transferId, const ZcpHeader& header, const uint8_t* body,
                     size_t length);
int64_t TransferSend(uint32_t transferId, const ZcpHeader& header, const Bytes& body);
int64_t TransferSendReply(uint32_t transferId, const ZcpHeader& header, const uint8_t* body,
                          size_t length);
int64_t TransferSendReply(uint32_t transferId, const ZcpHeader& header, const Bytes& body);

bool TransferSetRecvCallback(uint32_t transferId, FrameCallback callback);
bool TransferSetSendHook(uint32_t transferId, FrameCallback hook);
bool TransferSetRecvHook(uint32_t transferId, FrameCallback hook);
bool TransferSetDisconnectCallback(uint32_t transferId, FrameCallback callback);
bool TransferIsAttached(uint32_t transferId);
// True when the id named a transfer, which is then detached.
bool TransferDetach(uint32_t transferId);
int TransferGetFirstOutcome(uint32_t transferId, std::string* text);

// Lets a test start the id counter near its wrap; the next id is last + 1 (skipping 0).
void SeedTransferIdsForTests(uint32_t last);

// Registration, used by CZCPTransfer itself.
class TransferRegistry {
public:
    // Gives the transfer a fresh id: never 0, never one still in use.
    static void Register(CZCPTransfer& transfer);
    // The transfer's id becomes 0 and no facade call can reach it any more.
    static void Unregister(CZCPTransfer& transfer);
    // Waits until facade calls that reached the transfer before Unregister have returned.
    static void WaitUntilUnpinned(CZCPTransfer& transfer);
};

}  // namespace comm
