// Text helpers: the one place where UTF-8 and UTF-16 meet, plus trimming, case folding and
// printf-style formatting. Wire and file texts are UTF-16; logs and traces are UTF-8 in memory.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace platform {

// Invalid sequences become U+FFFD rather than failing: these texts come from files and peers.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Appends the UTF-16 little-endian bytes of a text (no terminator, no byte-order mark).
void AppendUtf16Le(std::string& out, std::u16string_view text);
// Decodes little-endian UTF-16 bytes; an odd trailing byte is dropped.
std::u16string FromUtf16Le(std::string_view bytes);

// Trims blanks, tabs, carriage returns and line feeds at both ends.
std::string_view Trim(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace platform
