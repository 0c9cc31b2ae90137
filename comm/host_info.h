// Host and network information shared by the server and the console: IPv4 addresses between
// dotted text and host-order numbers (first number in the high byte; 0 doubles as "no address").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace comm {

// Strict dotted-quad parser. Leading blanks are skipped; after them only four decimal numbers of
// at most 255, joined by single dots and without leading zeros, are accepted. Anything else, a
// trailing blank included, yields 0, and so does 0.0.0.0 itself.
uint32_t IpTextToAddress(std::string_view text);
uint32_t IpTextToAddress(std::u16string_view text);

// "a.b.c.d", high byte first.
std::string IpAddressToText(uint32_t address);

}  // namespace comm
