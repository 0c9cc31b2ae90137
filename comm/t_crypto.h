// CTCrypto: an ordered pipeline of digest, cipher, Base64 and HMAC steps that turns bytes into
// other bytes and, for the reversible steps, back again; the stores encipher their files with it.
// Also the process-wide seeding of the random generator, and random UUIDs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/zcp_frame.h"

namespace comm {

// Step types. The cipher steps use the body cipher routine with the same type number.
enum TCStepType : int {
    TC_SHA1 = 0,
    TC_MD5 = 1,
    TC_3DES_CBC = kCipher3DesCbc,
    TC_AES128_CBC = kCipherAes128Cbc,
    TC_DES_CBC = kCipherDesCbc,
    TC_BASE64 = 5,
    TC_HMAC_SHA1 = 6,
    TC_HMAC_MD5 = 7,
    TC_AES256_CBC = kCipherAes256Cbc,
    TC_AES256_GCM = kCipherAes256Gcm,
};

inline constexpr size_t kTcKeyBufferSize = 64;

// One step: the key bytes sit at the front of the buffer and the rest is zero, so a cipher takes
// the leading bytes it needs and HMAC over the whole buffer equals HMAC over the given key.
struct TC_CIPHER_KEY {
    int type = 0;
    std::array<uint8_t, kTcKeyBufferSize> key{};
};

class CTCrypto {
public:
    // 1, or 0 for a type outside 0..9. Key bytes beyond the 64 of the buffer are ignored.
    int AddStep(int type, const uint8_t* key, size_t keyLength);

    // Runs the steps in the order they were added and appends the last output to out. 1 on
    // success; 0 when a step fails (out unchanged), which only a cipher refusing its input or the
    // random generator failing can cause.
    int Encrypt(const uint8_t* data, size_t length, Bytes& out) const;

    // Undoes the steps in reverse order and appends the result to out: 1 on success, 0 (out
    // unchanged) for a digest or HMAC step, a wrong key, damaged data or invalid Base64.
    int Decrypt(const uint8_t* data, size_t length, Bytes& out) const;

private:
    std::vector<TC_CIPHER_KEY> steps_;
};

// Mixes process-specific values into OpenSSL's generator. Only the first call in the process does
// anything; every later call returns at once.
void SeedRandom();

// A random (version 4) UUID, its 16 bytes in memory order. False when the generator fails.
bool CreateUuid(std::array<uint8_t, 16>& uuid);

}  // namespace comm
