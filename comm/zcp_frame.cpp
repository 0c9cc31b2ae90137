#include "comm/zcp_frame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "comm/growing_buffer.h"
#include "comm/zcp_cipher.h"
#include "comm/zip_body.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace comm {

static_assert(std::is_trivially_copyable_v<ZcpHeader> && std::is_standard_layout_v<ZcpHeader>,
              "headers are copied to and from the wire as they are");

namespace {

constexpr size_t kHeaderSize = sizeof(ZcpHeader);
// errorCode through bodyLength: three DES blocks that travel enciphered with a cipher bit.
constexpr size_t kSealedOffset = 8;
constexpr size_t kSealedBlocks = 3;
// The body key is errorCode, seq, param1 and param2 as they stand before the header is sealed.
constexpr size_t kBodyKeyOffset = 8;
constexpr size_t kBodyKeyLength = 16;
// The legacy ZIP password is the hexadecimal text of seq and param1.
constexpr size_t kZipPasswordOffset = 12;
constexpr size_t kZipPasswordBytes = 8;
// Random block, padding block or GCM tag: what a body cipher may add at most.
constexpr size_t kCipherOverhead = 48;
constexpr int kCompressionLevel = 1;
// Beyond deflate's own worst case: the cipher's random block and padding or tag, and the local
// and central headers, the encryption header and the data descriptor of a legacy archive's one
// entry.
constexpr uint32_t kWireAllowance = 1024;
constexpr size_t kMiB = size_t{1} << 20;

// Bits that describe this frame's transport; the parser hands headers out without them, so a
// reply built by copying a request starts plain.
constexpr uint16_t kTransportBits = ZCP_AES128 | ZCP_GCM | ZCP_GCM_OK_REQUEST | ZCP_GCM_OK_REPLY |
                                    ZCP_ZIP | ZCP_ZLIB | ZCP_ZLIB_OK_REQUEST | ZCP_ZLIB_OK_REPLY;

std::atomic<uint16_t> cipherPreference{0};
std::atomic<bool> gcmEnabled{true};

using Knowledge = PeerCaps::Knowledge;
using Capability = PeerCaps::Capability;

bool HasCipherBit(uint16_t flags) { return (flags & ZCP_CIPHER_BITS) != 0; }
bool IsReplyFlags(uint16_t flags) { return (flags & ZCP_REPLY) != 0; }
int BodyCipherType(uint16_t flags) {
    return (flags & ZCP_GCM) != 0 ? kCipherAes256Gcm : kCipherAes128Cbc;
}

ZcpHeader HeaderFromBytes(const uint8_t* bytes) {
    ZcpHeader header;
    std::memcpy(&header, bytes, kHeaderSize);
    return header;
}

uint16_t DecideCompression(Knowledge zlib, uint16_t flags) {
    if (zlib != Knowledge::Yes) return flags & ~ZCP_ZLIB;
    if ((flags & (ZCP_ZIP | ZCP_COMPRESS_WISH)) != 0) flags |= ZCP_ZLIB;
    return flags;
}

uint16_t DecideCipher(Knowledge gcm, uint16_t flags) {
    if (gcm != Knowledge::Yes || !GcmEnabled()) {
        if ((flags & ZCP_GCM) != 0) flags = (flags & ~ZCP_GCM) | ZCP_AES128;
        return flags;
    }
    // Both cipher bits may end up set; GCM wins.
    if ((flags & ZCP_AES128) != 0 && CipherPreference() == ZCP_GCM) flags |= ZCP_GCM;
    return flags;
}

uint16_t NegotiatedFlags(const PeerCaps& caps, uint16_t flags) {
    const bool reply = IsReplyFlags(flags);
    flags = DecideCompression(caps.Get(Capability::Zlib), flags);
    flags |= reply ? ZCP_ZLIB_OK_REPLY : ZCP_ZLIB_OK_REQUEST;
    flags &= ~(ZCP_ZIP | ZCP_COMPRESS_WISH);
    flags = DecideCipher(caps.Get(Capability::Gcm), flags);
    if (!GcmEnabled()) flags &= ~(ZCP_GCM_OK_REQUEST | ZCP_GCM_OK_REPLY);
    if (CipherPreference() == ZCP_GCM) flags |= reply ? ZCP_GCM_OK_REPLY : ZCP_GCM_OK_REQUEST;
    return flags;
}

// zlib's own bound for compress2, computed without overflow for any 32-bit body length.
size_t CompressBound(size_t n) { return n / 4096 + n + n / 16384 + n / 33554432 + 13; }

// A limit as the diagnostics show it: "100M" for whole mebibytes, else the byte count.
std::string LimitText(size_t limit) {
    return limit % kMiB == 0 ? platform::Format("%zuM", limit / kMiB)
                             : platform::Format("%zu", limit);
}

// "ParseZCPRecvData Error: >100M(%u)" and its kin for the other limits and stages.
void ReportOverLimit(size_t limit, const char* stage, size_t size) {
    platform::OutputDebug(platform::Format("ParseZCPRecvData Error: >%s(%s%zu)\n",
                                           LimitText(limit).c_str(), stage, size));
}

// Appends the wire body to frame: compressed when that was asked for and shrinks it, then
// enciphered when a cipher bit is set. Clears ZCP_ZLIB in *flags when compression is dropped.
bool AppendBody(uint16_t* flags, const uint8_t* key, const uint8_t* body, size_t n, Bytes* frame) {
    const uint8_t* chosen = body;
    size_t chosenLength = n;
    std::unique_ptr<uint8_t[]> compressed;
    if ((*flags & ZCP_ZLIB) != 0) {
        uLongf compressedLength = CompressBound(n);
        compressed = std::make_unique_for_overwrite<uint8_t[]>(compressedLength);
        if (compress2(compressed.get(), &compressedLength, body, n, kCompressionLevel) != Z_OK) {
            return false;
        }
        if (compressedLength < n) {
            chosen = compressed.get();
            chosenLength = compressedLength;
        } else {
            *flags &= ~ZCP_ZLIB;
        }
    }
    if (!HasCipherBit(*flags)) {
        frame->insert(frame->end(), chosen, chosen + chosenLength);
        return true;
    }
    frame->resize(kHeaderSize + chosenLength + kCipherOverhead);
    const int written = CipherEncrypt(BodyCipherType(*flags), key, kBodyKeyLength, chosen,
                                      chosenLength, frame->data() + kHeaderSize);
    if (written < 0) return false;
    frame->resize(kHeaderSize + static_cast<size_t>(written));
    return true;
}

bool Decipher(uint16_t flags, const uint8_t* header, const uint8_t* input, size_t length,
              Bytes* plain) {
    plain->resize(length);
    const int written = CipherDecrypt(BodyCipherType(flags), header + kBodyKeyOffset,
                                      kBodyKeyLength, input, length, plain->data());
    if (written < 0) return false;
    plain->resize(static_cast<size_t>(written));
    return true;
}

// Inflates into a buffer that starts at twice the wire length and doubles on demand, continuing
// where it stopped instead of starting over, up to the largest plain body the connection takes: a
// small body that would inflate beyond it is refused once one byte more has come out.
bool Inflate(const uint8_t* input, size_t length, size_t wireLength, size_t plainLimit,
             Bytes* plain) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(length);
    // One byte beyond the limit tells "exactly at the limit" from "over it".
    const size_t ceiling = plainLimit + 1;
    Bytes out;
    GrowTowards(&out, ceiling, 2 * wireLength);
    size_t produced = 0;
    bool ok = false;
    for (;;) {
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced = out.size() - stream.avail_out;
        if (produced == ceiling) {
            ReportOverLimit(plainLimit, "Unzip,", produced);
            break;
        }
        if (result == Z_STREAM_END) {
            ok = true;
            break;
        }
        // Room left but no end: the input ran out or is corrupt.
        if ((result != Z_OK && result != Z_BUF_ERROR) || stream.avail_out != 0) break;
        GrowTowards(&out, ceiling, 2 * wireLength);
    }
    inflateEnd(&stream);
    if (!ok) return false;
    out.resize(produced);
    *plain = std::move(out);
    return true;
}

std::string ZipPassword(const uint8_t* header) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string password;
    for (size_t i = kZipPasswordOffset; i < kZipPasswordOffset + kZipPasswordBytes; ++i) {
        password += kDigits[header[i] >> 4];
        password += kDigits[header[i] & 0x0F];
    }
    return password;
}

// Undoes the sender's transformations in reverse order. header holds the deciphered header bytes.
// Nothing that would come out larger than plainLimit is ever allocated in full.
bool DecodeBody(uint16_t flags, const uint8_t* header, const uint8_t* body, size_t length,
                size_t plainLimit, Bytes* plain) {
    if ((flags & ZCP_ZIP) != 0) {
        const std::string password = HasCipherBit(flags) ? ZipPassword(header) : std::string();
        return ExtractZipBody(body, length, password.empty() ? nullptr : password.c_str(),
                              plainLimit, plain);
    }
    if ((flags & ZCP_ZLIB) != 0) {
        if (!HasCipherBit(flags)) return Inflate(body, length, length, plainLimit, plain);
        Bytes compressed;
        return Decipher(flags, header, body, length, &compressed) &&
               Inflate(compressed.data(), compressed.size(), length, plainLimit, plain);
    }
    if (HasCipherBit(flags)) return Decipher(flags, header, body, length, plain);
    plain->assign(body, body + length);
    return true;
}

void LearnGcm(PeerCaps& caps, uint16_t flags) {
    const uint16_t offer = ZCP_GCM | (IsReplyFlags(flags) ? ZCP_GCM_OK_REPLY : ZCP_GCM_OK_REQUEST);
    const bool accepts = (flags & offer) != 0;
    if (accepts && GcmEnabled()) {
        uint16_t unset = 0;
        cipherPreference.compare_exchange_strong(unset, ZCP_GCM);
    }
    caps.Set(Capability::Gcm, accepts && CipherPreference() == ZCP_GCM);
}

void LearnZlib(PeerCaps& caps, uint16_t flags) {
    const uint16_t offer =
        ZCP_ZLIB | (IsReplyFlags(flags) ? ZCP_ZLIB_OK_REPLY : ZCP_ZLIB_OK_REQUEST);
    caps.Set(Capability::Zlib, (flags & offer) != 0);
}

}  // namespace

FrameLimits FrameLimits::ForPlainBody(uint32_t plainBody) {
    const size_t wire = CompressBound(plainBody) + kWireAllowance;
    return {static_cast<uint32_t>(std::min<size_t>(wire, kMaxBodyLength)),
            std::min(plainBody, kMaxUnzipBuffer)};
}

ZcpHeader ZcpHeader::Default() {
    ZcpHeader header;
    header.magic = ZCP_MAGIC;
    const uint16_t preference = CipherPreference();
    header.flags = preference != 0 ? (preference | ZCP_ZLIB) : (ZCP_ZLIB | ZCP_AES128);
    return header;
}

void ZcpHeader::SetCodeStatus(uint16_t newCode, uint16_t newStatus) {
    magic = ZCP_MAGIC;
    code = newCode;
    status = newStatus;
}

void ZcpHeader::SetAll(uint16_t newCode, uint16_t newStatus, uint32_t newSeq, uint32_t newParam1,
                       uint32_t newParam2, uint32_t newParam3, uint32_t newErrorCode,
                       uint32_t newBodyLength, uint16_t newFlags) {
    SetCodeStatus(newCode, newStatus);
    seq = newSeq;
    param1 = newParam1;
    param2 = newParam2;
    param3 = newParam3;
    errorCode = newErrorCode;
    bodyLength = newBodyLength;
    SetFlags(newFlags);
}

void ZcpHeader::SetSeq(uint32_t value) {
    magic = ZCP_MAGIC;
    seq = value;
}

void ZcpHeader::SetErrorCodeField(uint32_t value) {
    magic = ZCP_MAGIC;
    errorCode = value;
}

void ZcpHeader::SetBodyLength(uint32_t value) {
    magic = ZCP_MAGIC;
    bodyLength = value;
}

void ZcpHeader::SetParam64(uint32_t newParam1, uint64_t value) {
    param1 = newParam1;
    param2 = static_cast<uint32_t>(value);
    param3 = static_cast<uint32_t>(value >> 32);
}

void ZcpHeader::SetFlags(uint16_t value) {
    if (value != 0xFFFF) flags = value;
}

void ZcpHeader::SetError(uint32_t newErrorCode, uint32_t detail) {
    if (newErrorCode == 0) {
        flags &= ~ZCP_ERROR;
        return;
    }
    flags |= ZCP_ERROR;
    errorCode = newErrorCode;
    param3 = detail;
}

uint32_t ZcpHeader::GetError(uint32_t* detail) const {
    const bool failed = (flags & ZCP_ERROR) != 0;
    if (detail != nullptr) *detail = failed ? param3 : 0;
    return failed ? errorCode : 0;
}

PeerCaps::Knowledge PeerCaps::Get(Capability capability) const {
    const unsigned shift = 2 * static_cast<unsigned>(capability);
    const uint32_t bits = (word_.load() >> shift) & 3u;
    if ((bits & 2u) == 0) return Knowledge::Unknown;
    return (bits & 1u) != 0 ? Knowledge::Yes : Knowledge::No;
}

void PeerCaps::Set(Capability capability, bool accepted) {
    const unsigned shift = 2 * static_cast<unsigned>(capability);
    const uint32_t mask = 3u << shift;
    const uint32_t value = (accepted ? 3u : 2u) << shift;
    uint32_t old = word_.load();
    while (!word_.compare_exchange_weak(old, (old & ~mask) | value)) {
    }
}

uint16_t CipherPreference() { return cipherPreference.load(); }

void DisableGcm() {
    gcmEnabled.store(false);
    cipherPreference.store(0);
}

bool GcmEnabled() { return gcmEnabled.load(); }

void ResetFrameStateForTests() {
    cipherPreference.store(0);
    gcmEnabled.store(true);
}

Bytes PackZCPSendData(PeerCaps& caps, const ZcpHeader& header, const uint8_t* body) {
    const size_t n = header.bodyLength;
    if (header.magic != ZCP_MAGIC || (n > 0 && body == nullptr)) return {};
    ZcpHeader wire = header;
    wire.flags = NegotiatedFlags(caps, header.flags);
    Bytes frame(kHeaderSize);
    if (n > 0) {
        uint8_t key[kBodyKeyLength];
        std::memcpy(key, reinterpret_cast<const uint8_t*>(&wire) + kBodyKeyOffset, sizeof(key));
        if (!AppendBody(&wire.flags, key, body, n, &frame)) return {};
    }
    wire.bodyLength = static_cast<uint32_t>(frame.size() - kHeaderSize);
    std::memcpy(frame.data(), &wire, kHeaderSize);
    if (HasCipherBit(wire.flags) &&
        !EncipherHeaderBlocks(frame.data() + kSealedOffset, kSealedBlocks)) {
        return {};
    }
    return frame;
}

int ParseZCPRecvData(PeerCaps& caps, const uint8_t* data, size_t count, ZcpHeader* header,
                     Bytes* body, uint16_t* rawFlags, const FrameLimits& limits) {
    if (count < kHeaderSize) return static_cast<int>(count) - static_cast<int>(kHeaderSize);
    uint8_t raw[kHeaderSize];
    std::memcpy(raw, data, kHeaderSize);
    ZcpHeader wire = HeaderFromBytes(raw);
    if (wire.magic != ZCP_MAGIC) return 0;
    if (HasCipherBit(wire.flags)) {
        if (!DecipherHeaderBlocks(raw + kSealedOffset, kSealedBlocks)) return 0;
        wire = HeaderFromBytes(raw);
    }
    LearnGcm(caps, wire.flags);
    if (wire.bodyLength > limits.wireBody) {
        ReportOverLimit(limits.wireBody, "", wire.bodyLength);
        return 0;
    }
    const size_t frameLength = kHeaderSize + wire.bodyLength;
    if (count < frameLength) {
        return -static_cast<int>(frameLength - count);
    }
    Bytes plain;
    if (wire.bodyLength > 0 && !DecodeBody(wire.flags, raw, data + kHeaderSize, wire.bodyLength,
                                           limits.plainBody, &plain)) {
        return 0;
    }
    // A body that was only deciphered may still exceed the plain limit by the wire's allowance.
    if (plain.size() > limits.plainBody) {
        ReportOverLimit(limits.plainBody, "Plain,", plain.size());
        return 0;
    }
    LearnZlib(caps, wire.flags);
    if (rawFlags != nullptr) *rawFlags = wire.flags;
    *header = wire;
    header->flags &= ~kTransportBits;
    header->bodyLength = static_cast<uint32_t>(plain.size());
    *body = std::move(plain);
    return static_cast<int>(frameLength);
}

bool EncodeDatagram(const ZcpHeader& header, const uint8_t* body, Bytes* datagram) {
    const size_t length = kHeaderSize + header.bodyLength;
    if (length > kMaxDatagram || (header.bodyLength > 0 && body == nullptr)) return false;
    Bytes out(length);
    std::memcpy(out.data(), &header, kHeaderSize);
    if (header.bodyLength > 0) std::memcpy(out.data() + kHeaderSize, body, header.bodyLength);
    // Every whole block from byte 8 on is enciphered; a tail shorter than a block stays plain.
    if (HasCipherBit(header.flags) &&
        !EncipherHeaderBlocks(out.data() + kSealedOffset,
                              (length - kSealedOffset) / kDesBlockSize)) {
        return false;
    }
    *datagram = std::move(out);
    return true;
}

bool DecodeDatagram(const uint8_t* data, size_t length, ZcpHeader* header, Bytes* body) {
    // A longer datagram would not have fitted the receive buffer.
    if (length < kHeaderSize || length > kMaxDatagram) return false;
    // Magic and flags are never enciphered.
    const ZcpHeader outer = HeaderFromBytes(data);
    if (outer.magic != ZCP_MAGIC) return false;
    Bytes raw(data, data + length);
    if (HasCipherBit(outer.flags) &&
        !DecipherHeaderBlocks(raw.data() + kSealedOffset,
                              (length - kSealedOffset) / kDesBlockSize)) {
        return false;
    }
    *header = HeaderFromBytes(raw.data());
    body->assign(raw.begin() + kHeaderSize, raw.end());
    return true;
}

}  // namespace comm
