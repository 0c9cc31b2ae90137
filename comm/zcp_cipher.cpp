// The body cipher routine and the header encipherment, over OpenSSL's EVP interface. Ciphers are
// fetched once per process and cipher contexts are kept per thread: fetching by name and building a
// context cost more than enciphering a typical body, and every frame needs both.
#include "comm/zcp_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "comm/zcp_frame.h"

namespace comm {

namespace {

enum Algorithm : size_t { kDes3Cbc, kAes128Cbc, kDesCbc, kAes256Cbc, kAes256Gcm, kDesEcb, kCount };
constexpr std::array<const char*, kCount> kAlgorithmNames = {
    "DES-EDE3-CBC", "AES-128-CBC", "DES-CBC", "AES-256-CBC", "AES-256-GCM", "DES-ECB"};

struct BodyCipher {
    int type;
    Algorithm algorithm;
};
constexpr BodyCipher kBodyCiphers[] = {{kCipher3DesCbc, kDes3Cbc},
                                       {kCipherAes128Cbc, kAes128Cbc},
                                       {kCipherDesCbc, kDesCbc},
                                       {kCipherAes256Cbc, kAes256Cbc},
                                       {kCipherAes256Gcm, kAes256Gcm}};

constexpr size_t kKeyBufferSize = 64;
constexpr size_t kRandomBlockSize = 16;
constexpr size_t kGcmTagSize = 16;
constexpr int kGcmIvSize = 16;
constexpr uint8_t kZeroIv[kGcmIvSize] = {};
// EVP counts in int; leave room for the random block, padding and tag.
constexpr size_t kMaxCipherInput = INT_MAX - 64;

[[noreturn]] void CannotCipher(const char* what) {
    std::fprintf(stderr,
                 "ZCP: %s. Frame headers are DES-enciphered, so no frame can be read or written "
                 "without it; check that OpenSSL's legacy provider (ossl-modules/legacy.so) is "
                 "installed and that OPENSSL_MODULES, if set, points to it.\n",
                 what);
    std::abort();
}

// OpenSSL 3 keeps single DES and DES-CBC in its legacy provider. Loading a provider explicitly
// stops the default one from loading on its own, so both are loaded.
void LoadProviders() {
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) {
        CannotCipher("OpenSSL's legacy provider (single DES) cannot be loaded");
    }
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
        CannotCipher("OpenSSL's default provider cannot be loaded");
    }
}

std::array<EVP_CIPHER*, kCount> FetchCiphers() {
    LoadProviders();
    std::array<EVP_CIPHER*, kCount> ciphers{};
    for (size_t i = 0; i < kCount; ++i) {
        ciphers[i] = EVP_CIPHER_fetch(nullptr, kAlgorithmNames[i], nullptr);
        if (ciphers[i] == nullptr) CannotCipher(kAlgorithmNames[i]);
    }
    return ciphers;
}

// Providers are loaded and ciphers fetched by the first caller on any thread, exactly once.
const EVP_CIPHER* Cipher(Algorithm algorithm) {
    static const std::array<EVP_CIPHER*, kCount> ciphers = FetchCiphers();
    return ciphers[algorithm];
}

// One context per body cipher, bound to its cipher but not keyed, and the two header contexts,
// keyed once with the header key.
class ThreadContexts {
public:
    ThreadContexts() = default;
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() {
        for (EVP_CIPHER_CTX* context : body_)
            EVP_CIPHER_CTX_free(context);
        for (EVP_CIPHER_CTX* context : header_)
            EVP_CIPHER_CTX_free(context);
    }

    EVP_CIPHER_CTX* Body(Algorithm algorithm) {
        EVP_CIPHER_CTX*& context = body_[algorithm];
        if (context == nullptr) context = NewContext(Cipher(algorithm), nullptr, 1);
        return context;
    }

    EVP_CIPHER_CTX* Header(bool encrypt) {
        EVP_CIPHER_CTX*& context = header_[encrypt ? 1 : 0];
        if (context == nullptr) {
            const auto* key = reinterpret_cast<const unsigned char*>(kHeaderKey);
            context = NewContext(Cipher(kDesEcb), key, encrypt ? 1 : 0);
            if (context != nullptr) EVP_CIPHER_CTX_set_padding(context, 0);
        }
        return context;
    }

private:
    static EVP_CIPHER_CTX* NewContext(const EVP_CIPHER* cipher, const uint8_t* key, int encrypt) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        if (context != nullptr &&
            EVP_CipherInit_ex2(context, cipher, key, nullptr, encrypt, nullptr) != 1) {
            EVP_CIPHER_CTX_free(context);
            return nullptr;
        }
        return context;
    }

    std::array<EVP_CIPHER_CTX*, kCount - 1> body_{};
    std::array<EVP_CIPHER_CTX*, 2> header_{};
};

thread_local ThreadContexts contexts;

std::optional<Algorithm> AlgorithmFor(int type) {
    // A program that switched GCM off must refuse it rather than speak it.
    if (type == kCipherAes256Gcm && !GcmEnabled()) return std::nullopt;
    for (const BodyCipher& body : kBodyCiphers) {
        if (body.type == type) return body.algorithm;
    }
    return std::nullopt;
}

// Keys the thread's context for one body. Short keys are zero-padded, so a 16-byte key drives
// AES-256 with 16 zero bytes behind it.
EVP_CIPHER_CTX* Begin(Algorithm algorithm, const uint8_t* key, size_t keyLength, int encrypt) {
    EVP_CIPHER_CTX* context = contexts.Body(algorithm);
    if (context == nullptr) return nullptr;
    uint8_t keyBuffer[kKeyBufferSize] = {};
    if (key != nullptr) std::memcpy(keyBuffer, key, std::min(keyLength, kKeyBufferSize));
    if (algorithm != kAes256Gcm) {
        return EVP_CipherInit_ex2(context, nullptr, keyBuffer, kZeroIv, encrypt, nullptr) == 1
                   ? context
                   : nullptr;
    }
    // GCM takes its IV together with the key, so the IV length has to be set first.
    int ignored = 0;
    const bool keyed =
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
        EVP_CipherInit_ex2(context, nullptr, keyBuffer, kZeroIv, encrypt, nullptr) == 1 &&
        EVP_CipherUpdate(context, nullptr, &ignored,
                         reinterpret_cast<const unsigned char*>(kGcmAdditionalData),
                         sizeof(kGcmAdditionalData) - 1) == 1;
    return keyed ? context : nullptr;
}

// Runs one update and advances *written by what it produced.
bool Update(EVP_CIPHER_CTX* context, uint8_t* out, int* written, const uint8_t* in, size_t length) {
    if (length == 0) return true;
    int produced = 0;
    if (EVP_CipherUpdate(context, out + *written, &produced, in, static_cast<int>(length)) != 1) {
        return false;
    }
    *written += produced;
    return true;
}

bool HeaderCipher(bool encrypt, uint8_t* data, size_t blocks) {
    EVP_CIPHER_CTX* context = contexts.Header(encrypt);
    if (context == nullptr) return false;
    const int length = static_cast<int>(blocks * kDesBlockSize);
    int produced = 0;
    // ECB without padding holds nothing back, so the context stays ready for the next call.
    return length == 0 ||
           (EVP_CipherUpdate(context, data, &produced, data, length) == 1 && produced == length);
}

}  // namespace

int CipherEncrypt(int type, const uint8_t* key, size_t keyLength, const uint8_t* data,
                  size_t length, uint8_t* out) {
    const std::optional<Algorithm> algorithm = AlgorithmFor(type);
    if (!algorithm || length > kMaxCipherInput || (length > 0 && data == nullptr)) return -1;
    EVP_CIPHER_CTX* context = Begin(*algorithm, key, keyLength, 1);
    if (context == nullptr) return -1;
    // A fresh random first block makes equal bodies under equal headers encipher differently.
    uint8_t randomBlock[kRandomBlockSize];
    if (RAND_bytes(randomBlock, sizeof(randomBlock)) != 1) return -1;
    int written = 0;
    int tail = 0;
    if (!Update(context, out, &written, randomBlock, sizeof(randomBlock)) ||
        !Update(context, out, &written, data, length) ||
        EVP_CipherFinal_ex(context, out + written, &tail) != 1) {
        return -1;
    }
    written += tail;
    if (*algorithm == kAes256Gcm) {
        if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, out + written) != 1) {
            return -1;
        }
        written += kGcmTagSize;
    }
    return written;
}

int CipherDecrypt(int type, const uint8_t* key, size_t keyLength, const uint8_t* input,
                  size_t length, uint8_t* out) {
    const std::optional<Algorithm> algorithm = AlgorithmFor(type);
    if (!algorithm || length > kMaxCipherInput) return -1;
    const bool gcm = *algorithm == kAes256Gcm;
    // GCM needs its tag and the random block; anything shorter cannot be genuine.
    if (gcm && length < kGcmTagSize + kRandomBlockSize) return -1;
    const size_t cipherLength = gcm ? length - kGcmTagSize : length;
    // CBC holds its last block back until the padding is checked, so the random block only
    // comes out once one more block has gone in. It goes to a scratch buffer, the rest lands
    // directly in out.
    const size_t blockSize = EVP_CIPHER_get_block_size(Cipher(*algorithm));
    const size_t head = kRandomBlockSize + (gcm ? 0 : blockSize);
    if (cipherLength < head) return -1;
    EVP_CIPHER_CTX* context = Begin(*algorithm, key, keyLength, 0);
    if (context == nullptr) return -1;
    uint8_t randomBlock[2 * kRandomBlockSize];
    int randomLength = 0;
    if (EVP_CipherUpdate(context, randomBlock, &randomLength, input, static_cast<int>(head)) != 1 ||
        randomLength != static_cast<int>(kRandomBlockSize)) {
        return -1;
    }
    int written = 0;
    if (!Update(context, out, &written, input + head, cipherLength - head)) return -1;
    if (gcm && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kGcmTagSize,
                                   const_cast<uint8_t*>(input + cipherLength)) != 1) {
        return -1;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(context, out + written, &tail) != 1) return -1;
    return written + tail;
}

bool EncipherHeaderBlocks(uint8_t* data, size_t blocks) { return HeaderCipher(true, data, blocks); }

bool DecipherHeaderBlocks(uint8_t* data, size_t blocks) {
    return HeaderCipher(false, data, blocks);
}

}  // namespace comm
