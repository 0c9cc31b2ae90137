// A received frame as a thread-pool work item. Receive threads only copy the frame into bytes and
// queue them; a pool worker decodes them and runs the handler, so a slow handler never holds up a
// connection's reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comm/zcp_frame.h"

namespace comm {

struct ReceivedFrame {
    uint32_t peer = 0;  // the sender's IPv4 address, 0 when the receiver does not need it
    uint32_t transferId = 0;
    ZcpHeader header;
    Bytes body;
};

// peer, transfer id, the 32-byte header, the body length and the body, in host byte order.
std::string EncodeReceivedFrame(const ReceivedFrame& frame);
// Nothing when the bytes are not one whole encoded frame.
std::optional<ReceivedFrame> DecodeReceivedFrame(std::string_view bytes);

}  // namespace comm
