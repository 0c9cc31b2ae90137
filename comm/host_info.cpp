#include "comm/host_info.h"

#include "platform/text.h"

namespace comm {

namespace {

// One parser for narrow and wide text, so that addresses typed in the console, stored in the
// configuration and carried in messages are accepted or refused alike.
template <typename Char>
uint32_t ParseDottedQuad(std::basic_string_view<Char> text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == Char(' ') || text[i] == Char('\t')))
        ++i;

    uint32_t address = 0;
    uint32_t value = 0;
    int digits = 0;
    int dots = 0;
    for (; i < text.size(); ++i) {
        const Char c = text[i];
        if (c >= Char('0') && c <= Char('9')) {
            if (digits == 1 && value == 0) return 0;  // "01": a leading zero before another digit
            value = value * 10 + static_cast<uint32_t>(c - Char('0'));
            if (value > 255) return 0;  // checked per digit, so the value never overflows
            ++digits;
        } else if (c == Char('.')) {
            if (digits == 0 || dots == 3) return 0;  // empty number or a fifth part
            address = address << 8 | value;
            value = 0;
            digits = 0;
            ++dots;
        } else {
            return 0;
        }
    }
    if (digits == 0 || dots != 3) return 0;
    return address << 8 | value;
}

}  // namespace

uint32_t IpTextToAddress(std::string_view text) { return ParseDottedQuad(text); }

uint32_t IpTextToAddress(std::u16string_view text) { return ParseDottedQuad(text); }

std::string IpAddressToText(uint32_t address) {
    return platform::Format("%u.%u.%u.%u", address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                            address & 0xFF);
}

}  // namespace comm
