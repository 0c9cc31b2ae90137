// The fixed keys and constants every ZCP speaker shares, and the single-DES block encipherment
// that protects header fields and datagrams. Private to the frame code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace comm {

// DES key of the header encipherment. Both ends hold the same value, so it can never change.
inline constexpr char kHeaderKey[] = "tessilv3";
static_assert(sizeof(kHeaderKey) - 1 == 8, "a DES key is 8 bytes");

// Additional authenticated data of every AES-256-GCM body. Changing it breaks every peer.
inline constexpr char kGcmAdditionalData[] = "TESSIL3-ZCP";
static_assert(sizeof(kGcmAdditionalData) - 1 == 11, "the GCM additional data is 11 bytes");

inline constexpr size_t kDesBlockSize = 8;

// Enciphers (or deciphers) `blocks` 8-byte blocks in place with DES-ECB under kHeaderKey.
bool EncipherHeaderBlocks(uint8_t* data, size_t blocks);
bool DecipherHeaderBlocks(uint8_t* data, size_t blocks);

}  // namespace comm
