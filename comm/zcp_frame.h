// ZCP frames: the 32-byte little-endian header every message of the system starts with, the
// per-connection capability word, and the frame builder and parser with their compression (zlib)
// and body encipherment (AES-128-CBC or AES-256-GCM under a key taken from the header itself,
// whose bytes 8..31 travel DES-enciphered). Datagram frames (UDP) are one frame per datagram.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace comm {

static_assert(std::endian::native == std::endian::little,
              "ZCP headers are little-endian in memory");

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t ZCP_MAGIC = 0x4D4F;

// Flag bits of ZcpHeader::flags.
inline constexpr uint16_t ZCP_REPLY = 0x0001;
inline constexpr uint16_t ZCP_ERROR = 0x0002;
inline constexpr uint16_t ZCP_GCM_OK_REPLY = 0x0020;
inline constexpr uint16_t ZCP_GCM = 0x0100;
inline constexpr uint16_t ZCP_GCM_OK_REQUEST = 0x0200;
inline constexpr uint16_t ZCP_ZLIB_OK_REQUEST = 0x0400;
inline constexpr uint16_t ZCP_ZLIB_OK_REPLY = 0x0800;
inline constexpr uint16_t ZCP_ZIP = 0x1000;
inline constexpr uint16_t ZCP_COMPRESS_WISH = 0x2000;
inline constexpr uint16_t ZCP_AES128 = 0x4000;
inline constexpr uint16_t ZCP_ZLIB = 0x8000;
inline constexpr uint16_t ZCP_CIPHER_BITS = ZCP_AES128 | ZCP_GCM;

// Bodies and decompressed bodies above these sizes are refused on every connection.
inline constexpr uint32_t kMaxBodyLength = 104857600;
inline constexpr uint32_t kMaxUnzipBuffer = 209715200;
inline constexpr size_t kMaxDatagram = 1600;

// The largest bodies one connection takes: as they travel (compressed and enciphered) and once
// decoded (inflated or extracted). A frame beyond either is not a valid frame, which ends the
// connection. The defaults are the largest any peer may send; a listener whose peers never send
// that much sets the limits of its channel.
struct FrameLimits {
    uint32_t wireBody = kMaxBodyLength;
    uint32_t plainBody = kMaxUnzipBuffer;

    // The limits of a channel whose largest valid message body has plainBody bytes: on the wire
    // that body may have grown by what deflate adds at worst, the cipher's random block and
    // padding, and a legacy archive's headers.
    static FrameLimits ForPlainBody(uint32_t plainBody);
};

struct ZcpHeader {
    uint16_t magic = 0;
    uint16_t flags = 0;
    uint16_t code = 0;
    uint16_t status = 0;
    uint32_t errorCode = 0;
    uint32_t seq = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    uint32_t param3 = 0;
    uint32_t bodyLength = 0;

    // The default header: magic set, asking for compression and the preferred body cipher.
    static ZcpHeader Default();

    void SetCodeStatus(uint16_t newCode, uint16_t newStatus);
    // Every field; flags only when not 0xFFFF.
    void SetAll(uint16_t newCode, uint16_t newStatus, uint32_t newSeq, uint32_t newParam1,
                uint32_t newParam2, uint32_t newParam3, uint32_t newErrorCode,
                uint32_t newBodyLength, uint16_t newFlags);
    void SetSeq(uint32_t value);
    void SetErrorCodeField(uint32_t value);
    void SetBodyLength(uint32_t value);
    // param1, and the 64-bit value into param2 (low half) and param3 (high half).
    void SetParam64(uint32_t newParam1, uint64_t value);
    void SetFlags(uint16_t value);  // 0xFFFF leaves the flags as they are

    bool IsRequest() const { return (flags & ZCP_REPLY) == 0; }
    bool IsReply() const { return (flags & ZCP_REPLY) != 0; }
    void MarkRequest() { flags &= ~ZCP_REPLY; }
    void MarkReply() { flags |= ZCP_REPLY; }
    // The sender reports a failure: ZCP_ERROR is set, whatever errorCode holds.
    bool HasError() const { return (flags & ZCP_ERROR) != 0; }
    // code != 0 sets ZCP_ERROR with errorCode = code and param3 = detail; 0 clears ZCP_ERROR only.
    void SetError(uint32_t code, uint32_t detail);
    // The error code (0 without ZCP_ERROR) and its detail.
    uint32_t GetError(uint32_t* detail) const;
};
static_assert(sizeof(ZcpHeader) == 32, "the wire header is exactly 32 bytes");

// What one connection has learned of its peer: whether it accepts zlib bodies and AES-256-GCM
// bodies, each unknown until the peer's frames tell. Read and written atomically, because a
// connection's send and receive threads use it at the same time.
class PeerCaps {
public:
    enum class Capability { Zlib = 0, Gcm = 1 };
    enum class Knowledge { Unknown, No, Yes };

    Knowledge Get(Capability capability) const;
    void Set(Capability capability, bool accepted);
    void Reset() { word_.store(0); }
    uint32_t Word() const { return word_.load(); }

private:
    std::atomic<uint32_t> word_{0};
};

// Process-wide: 0 until a GCM-capable peer has been met, then ZCP_GCM for the rest of the process.
uint16_t CipherPreference();
// A program that must not speak AES-256-GCM (the console) switches it off once at start: its
// frames then never advertise or use GCM and it records every peer as not accepting it.
void DisableGcm();
bool GcmEnabled();
// Back to a fresh process's state (preference 0, GCM allowed); for tests only.
void ResetFrameStateForTests();

// The complete frame (header + body), or an empty buffer when it cannot be built (wrong magic,
// compression error). body holds header.bodyLength bytes (may be null when that is 0).
Bytes PackZCPSendData(PeerCaps& caps, const ZcpHeader& header, const uint8_t* body);

// > 0: bytes consumed (one whole frame; *header and *body hold the plain frame); < 0: that many
// more bytes are needed; 0: not a valid frame, which includes a body beyond limits (the wire
// length is judged from the header alone, before any body byte is needed). rawFlags, when given,
// receives the wire flags.
int ParseZCPRecvData(PeerCaps& caps, const uint8_t* data, size_t count, ZcpHeader* header,
                     Bytes* body, uint16_t* rawFlags = nullptr,
                     const FrameLimits& limits = FrameLimits{});

// Body cipher types.
inline constexpr int kCipher3DesCbc = 2;
inline constexpr int kCipherAes128Cbc = 3;
inline constexpr int kCipherDesCbc = 4;
inline constexpr int kCipherAes256Cbc = 8;
inline constexpr int kCipherAes256Gcm = 9;

// out must hold length + 48 bytes (GCM: length + 32). Result: bytes written, or -1.
int CipherEncrypt(int type, const uint8_t* key, size_t keyLength, const uint8_t* data,
                  size_t length, uint8_t* out);
// out must hold length bytes. Result: plain bytes written (the leading random block removed), or
// -1.
int CipherDecrypt(int type, const uint8_t* key, size_t keyLength, const uint8_t* input,
                  size_t length, uint8_t* out);

// Datagram frames: header and body in one datagram of at most kMaxDatagram bytes, no
// compression or body cipher; with a cipher bit the whole 8-byte blocks from byte 8 are
// DES-enciphered. Encode fails (false) when the frame would be too long.
bool EncodeDatagram(const ZcpHeader& header, const uint8_t* body, Bytes* datagram);
// Fails on fewer than 32 bytes or a wrong magic. body receives the bytes after the header.
bool DecodeDatagram(const uint8_t* data, size_t length, ZcpHeader* header, Bytes* body);

}  // namespace comm
