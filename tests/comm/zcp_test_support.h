// Helpers shared by the frame and cipher tests: hex text, sample bodies, and reference
// cipher code written directly against OpenSSL, apart from the library, to play the peer.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "comm/zcp_frame.h"

namespace zcp_test {

using comm::Bytes;

inline Bytes FromHex(std::string_view hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

inline Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Log-like text that zlib shrinks well, as real bodies mostly are.
inline Bytes TextBody(size_t size) {
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line) {
        text += "agent " + std::to_string(line % 977) + " checked in from 127.0.0." +
                std::to_string(line % 250) + " status " + std::to_string(line % 7) + "\n";
    }
    return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

inline Bytes RandomBody(size_t size, uint32_t seed = 7) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Single DES lives in OpenSSL 3's legacy provider; loading it twice is harmless.
inline void LoadReferenceProviders() {
    static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                               OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    if (!loaded) throw std::runtime_error("OpenSSL providers for the reference code");
}

// One EVP pass in either direction. For AES-256-GCM the tag is appended on encryption and
// taken from the end of the input on decryption. Returns false when OpenSSL refuses.
inline bool ReferenceCipher(const char* name, const Bytes& key, size_t ivLength,
                            std::string_view aad, bool encrypt, bool padding, const Bytes& input,
                            Bytes* output) {
    LoadReferenceProviders();
    const bool gcm = std::string_view(name) == "AES-256-GCM";
    const size_t tagLength = gcm ? 16 : 0;
    if (!encrypt && input.size() < tagLength) return false;
    const size_t dataLength = encrypt ? input.size() : input.size() - tagLength;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    size_t ivSize = ivLength;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivSize),
                           OSSL_PARAM_END};
    const Bytes iv(ivLength, 0);
    Bytes out(input.size() + 64);
    int length = 0;
    int tail = 0;
    bool ok = cipher != nullptr && context != nullptr &&
              EVP_CipherInit_ex2(context, cipher, key.data(), iv.data(), encrypt ? 1 : 0,
                                 gcm ? params : nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1;
    if (ok && gcm) {
        int ignored = 0;
        ok = EVP_CipherUpdate(context, nullptr, &ignored,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
    }
    ok = ok && EVP_CipherUpdate(context, out.data(), &length, input.data(),
                                static_cast<int>(dataLength)) == 1;
    if (ok && gcm && !encrypt) {
        Bytes tag(input.end() - 16, input.end());
        ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
    }
    ok = ok && EVP_CipherFinal_ex(context, out.data() + length, &tail) == 1;
    length += tail;
    if (ok && gcm && encrypt) {
        ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + length) == 1;
        length += 16;
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    if (ok) output->assign(out.begin(), out.begin() + length);
    return ok;
}

// Enciphers header bytes 8..31 of a frame the way a peer does: DES-ECB under "tessilv3".
inline void SealHeader(Bytes* frame) {
    const Bytes key = FromText("tessilv3");
    const Bytes fields(frame->begin() + 8, frame->begin() + 32);
    Bytes sealed;
    if (!ReferenceCipher("DES-ECB", key, 0, {}, true, false, fields, &sealed)) {
        throw std::runtime_error("reference DES");
    }
    std::memcpy(frame->data() + 8, sealed.data(), 24);
}

// A header as another implementation puts it on the wire, with its own bodyLength.
inline Bytes HeaderBytes(const comm::ZcpHeader& header) {
    Bytes bytes(32);
    std::memcpy(bytes.data(), &header, 32);
    if ((header.flags & comm::ZCP_CIPHER_BITS) != 0) SealHeader(&bytes);
    return bytes;
}

// A whole frame as another implementation puts it on the wire.
inline Bytes RawFrame(comm::ZcpHeader header, const Bytes& wireBody) {
    header.bodyLength = static_cast<uint32_t>(wireBody.size());
    Bytes frame = HeaderBytes(header);
    frame.insert(frame.end(), wireBody.begin(), wireBody.end());
    return frame;
}

}  // namespace zcp_test
