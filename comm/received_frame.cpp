/*
 * Flattens a ReceivedFrame into one byte string and back. The layout is a fixed part holding the
 * peer, the transfer id, the header and the body length, followed by the body. Decoding rejects
 * any input that is not exactly one such record.
 */
#include "comm/received_frame.h"

#include <cstring>

namespace comm {

namespace {

// Three 4-byte fields plus the header; with the 32-byte header that is 44 bytes before the body.
constexpr size_t kFixedSize = 3 * sizeof(uint32_t) + sizeof(ZcpHeader);

}  // namespace

std::string EncodeReceivedFrame(const ReceivedFrame& frame) {
    const uint32_t length = static_cast<uint32_t>(frame.body.size());
    std::string bytes(kFixedSize + frame.body.size(), '\0');
    char* at = bytes.data();
    std::memcpy(at, &frame.peer, 4);
    std::memcpy(at + 4, &frame.transferId, 4);
    std::memcpy(at + 8, &frame.header, sizeof(ZcpHeader));
    std::memcpy(at + 8 + sizeof(ZcpHeader), &length, 4);
    if (!frame.body.empty()) std::memcpy(at + kFixedSize, frame.body.data(), frame.body.size());
    return bytes;
}

std::optional<ReceivedFrame> DecodeReceivedFrame(std::string_view bytes) {
    if (bytes.size() < kFixedSize) return std::nullopt;
    ReceivedFrame frame;
    uint32_t length = 0;
    std::memcpy(&frame.peer, bytes.data(), 4);
    std::memcpy(&frame.transferId, bytes.data() + 4, 4);
    std::memcpy(&frame.header, bytes.data() + 8, sizeof(ZcpHeader));
    std::memcpy(&length, bytes.data() + 8 + sizeof(ZcpHeader), 4);
    // Truncated or trailing bytes both fail: a 44-byte fixed part that claims 10 body bytes needs
    // exactly 54 bytes.
    if (bytes.size() - kFixedSize != length) return std::nullopt;
    const auto* body = reinterpret_cast<const uint8_t*>(bytes.data() + kFixedSize);
    frame.body.assign(body, body + length);
    return frame;
}

}  // namespace comm
