// Reading the fields of a message body: little-endian integers and UTF-16LE text, the layout every
// peer of the system writes. Callers check the bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace comm {

inline uint16_t ReadU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

inline uint32_t ReadU32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// count UTF-16LE characters at `at`, up to the first zero among them.
inline std::u16string ReadText(const uint8_t* at, size_t count) {
    std::u16string text;
    for (size_t index = 0; index < count; ++index) {
        const char16_t unit = ReadU16(at + 2 * index);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

}  // namespace comm
