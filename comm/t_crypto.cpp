// The step pipeline over OpenSSL: digests and HMAC through EVP, Base64 through the block encoder
// and decoder, ciphers through the body cipher routine shared with the frames.
#include "comm/t_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread_id.h"

namespace comm {

namespace {

constexpr int kFirstStep = TC_SHA1;
constexpr int kLastStep = TC_AES256_GCM;
// What a cipher step adds at most: the random block and a padding block or the GCM tag.
constexpr size_t kCipherOverhead = 48;
// OpenSSL's Base64 block functions count in int; 4 characters per 3 bytes must still fit.
constexpr size_t kMaxBase64Input = (INT_MAX / 4) * 3 - 3;
constexpr size_t kSeedBufferSize = 1024;

// Digest and HMAC functions want a valid pointer even for no data.
const uint8_t* DataOrEmpty(const Bytes& bytes) {
    static const uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

bool Digest(const EVP_MD* md, const Bytes& in, Bytes& out) {
    unsigned int size = 0;
    out.resize(EVP_MAX_MD_SIZE);
    if (EVP_Digest(DataOrEmpty(in), in.size(), out.data(), &size, md, nullptr) != 1) return false;
    out.resize(size);
    return true;
}

bool Hmac(const EVP_MD* md, const TC_CIPHER_KEY& step, const Bytes& in, Bytes& out) {
    unsigned int size = 0;
    out.resize(EVP_MAX_MD_SIZE);
    if (HMAC(md, step.key.data(), static_cast<int>(step.key.size()), DataOrEmpty(in), in.size(),
             out.data(), &size) == nullptr) {
        return false;
    }
    out.resize(size);
    return true;
}

bool Encipher(const TC_CIPHER_KEY& step, const Bytes& in, Bytes& out) {
    out.resize(in.size() + kCipherOverhead);
    const int written = CipherEncrypt(step.type, step.key.data(), step.key.size(), in.data(),
                                      in.size(), out.data());
    if (written < 0) return false;
    out.resize(static_cast<size_t>(written));
    return true;
}

bool Decipher(const TC_CIPHER_KEY& step, const Bytes& in, Bytes& out) {
    out.resize(std::max<size_t>(in.size(), 1));
    const int written = CipherDecrypt(step.type, step.key.data(), step.key.size(), in.data(),
                                      in.size(), out.data());
    if (written < 0) return false;
    out.resize(static_cast<size_t>(written));
    return true;
}

bool Base64Encode(const Bytes& in, Bytes& out) {
    if (in.size() > kMaxBase64Input) return false;
    out.resize((in.size() + 2) / 3 * 4 + 1);  // the encoder adds a terminator
    const int written = EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(written));
    return true;
}

bool IsBase64Letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The block decoder skips surrounding white space and takes "=" anywhere as zero bits, which
// would let damaged text decode to something. Only text the encoder could have produced passes.
size_t Base64Padding(const Bytes& in) {
    const size_t length = in.size();
    size_t padding = 0;
    while (padding < 2 && padding < length && in[length - 1 - padding] == '=')
        ++padding;
    return padding;
}

bool IsCanonicalBase64(const Bytes& in, size_t padding) {
    if (in.size() % 4 != 0 || in.size() > INT_MAX) return false;
    return std::all_of(in.begin(), in.end() - static_cast<std::ptrdiff_t>(padding), IsBase64Letter);
}

bool Base64Decode(const Bytes& in, Bytes& out) {
    const size_t padding = Base64Padding(in);
    if (!IsCanonicalBase64(in, padding)) return false;
    out.resize(in.size() / 4 * 3 + 1);
    const int written = EVP_DecodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
    if (written < 0) return false;
    // The decoder counts every group of four as three bytes, the padded last one included.
    out.resize(static_cast<size_t>(written) - padding);
    return true;
}

bool Forward(const TC_CIPHER_KEY& step, const Bytes& in, Bytes& out) {
    switch (step.type) {
        case TC_SHA1:
            return Digest(EVP_sha1(), in, out);
        case TC_MD5:
            return Digest(EVP_md5(), in, out);
        case TC_BASE64:
            return Base64Encode(in, out);
        case TC_HMAC_SHA1:
            return Hmac(EVP_sha1(), step, in, out);
        case TC_HMAC_MD5:
            return Hmac(EVP_md5(), step, in, out);
        default:
            return Encipher(step, in, out);
    }
}

bool Backward(const TC_CIPHER_KEY& step, const Bytes& in, Bytes& out) {
    switch (step.type) {
        case TC_BASE64:
            return Base64Decode(in, out);
        case TC_3DES_CBC:
        case TC_AES128_CBC:
        case TC_DES_CBC:
        case TC_AES256_CBC:
        case TC_AES256_GCM:
            return Decipher(step, in, out);
        default:  // digests and HMAC cannot be undone
            return false;
    }
}

void AppendHex(std::string& text, const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
}

std::string UuidText(const std::array<uint8_t, 16>& uuid) {
    std::string text;
    const size_t groups[] = {4, 2, 2, 2, 6};
    size_t offset = 0;
    for (size_t group : groups) {
        if (offset != 0) text += '-';
        AppendHex(text, uuid.data() + offset, group);
        offset += group;
    }
    return text;
}

// The values differ from process to process and from run to run; OpenSSL seeds itself from the
// operating system as well, so this only ever adds to what it has.
void SeedOnce() {
    auto buffer = std::make_unique<char[]>(kSeedBufferSize);
    std::memset(buffer.get(), 0, kSeedBufferSize);
    std::array<uint8_t, 16> uuid{};
    CreateUuid(uuid);
    std::snprintf(buffer.get(), kSeedBufferSize, "%d%d%d%d%d%s",
                  static_cast<int>(reinterpret_cast<uintptr_t>(buffer.get())),
                  static_cast<int>(std::time(nullptr)), static_cast<int>(platform::TickCount32()),
                  static_cast<int>(getpid()), static_cast<int>(platform::CurrentThreadId()),
                  UuidText(uuid).c_str());
    RAND_seed(buffer.get(), static_cast<int>(kSeedBufferSize));
}

}  // namespace

int CTCrypto::AddStep(int type, const uint8_t* key, size_t keyLength) {
    if (type < kFirstStep || type > kLastStep) return 0;
    TC_CIPHER_KEY step;
    step.type = type;
    if (key != nullptr) std::memcpy(step.key.data(), key, std::min(keyLength, step.key.size()));
    steps_.push_back(step);
    return 1;
}

int CTCrypto::Encrypt(const uint8_t* data, size_t length, Bytes& out) const {
    Bytes current(data, data + length);
    Bytes next;
    for (const TC_CIPHER_KEY& step : steps_) {
        if (!Forward(step, current, next)) return 0;
        current.swap(next);
    }
    out.insert(out.end(), current.begin(), current.end());
    return 1;
}

int CTCrypto::Decrypt(const uint8_t* data, size_t length, Bytes& out) const {
    Bytes current(data, data + length);
    Bytes next;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        if (!Backward(*step, current, next)) return 0;
        current.swap(next);
    }
    out.insert(out.end(), current.begin(), current.end());
    return 1;
}

void SeedRandom() {
    static std::once_flag once;
    std::call_once(once, SeedOnce);
}

bool CreateUuid(std::array<uint8_t, 16>& uuid) {
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) return false;
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4: random
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return true;
}

}  // namespace comm
