// The password digest that stands in for every password the standby server, its console and the
// primary server exchange or store: HMAC-MD5 of the password's UTF-16LE text under one fixed key.
// All programs must share the key, so it lives here and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace comm {

using PasswordDigest16 = std::array<uint8_t, 16>;

// 17 characters; the HMAC key is their 34 UTF-16LE bytes.
inline constexpr std::u16string_view PasswordDigestKey = u"TESSIL3-STANDBY-K";
static_assert(PasswordDigestKey.size() == 17);

// 16 zero bytes for the empty password (the stores read all zeros as "no password set").
PasswordDigest16 PasswordDigest(std::u16string_view password);

}  // namespace comm
