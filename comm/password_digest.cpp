/*
 * Computes the shared password digest: the empty password yields sixteen zero bytes, and any other
 * password yields HMAC-MD5 over its UTF-16LE bytes, keyed with the UTF-16LE bytes of
 * PasswordDigestKey. A failed HMAC or a digest of the wrong length throws instead of returning
 * anything.
 */
#include "comm/password_digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <vector>

namespace comm {
namespace {

std::vector<uint8_t> Utf16Le(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        // Low byte first, so the unit 0x0041 becomes 0x41 followed by 0x00.
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

}  // namespace

PasswordDigest16 PasswordDigest(std::u16string_view password) {
    PasswordDigest16 digest{};
    if (password.empty()) {
        return digest;
    }
    const std::vector<uint8_t> key = Utf16Le(PasswordDigestKey);
    const std::vector<uint8_t> text = Utf16Le(password);
    unsigned int length = 0;
    if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), text.data(), text.size(),
             digest.data(), &length) == nullptr ||
        length != digest.size()) {
        // A zero digest would read as "no password"; never hand that out for a real password.
        throw std::runtime_error("HMAC-MD5 failed");
    }
    return digest;
}

}  // namespace comm
