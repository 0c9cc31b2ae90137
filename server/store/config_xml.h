// The three XML documents of the configuration file, built from the stored values and read back
// under strict value rules. Any layout is read (declaration, line breaks, indentation); what counts
// is the elements and their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/store/config_types.h"

namespace config_xml {

// Load locations of the three documents, reported with event-log message 1103.
inline constexpr int kIdentifyRejected = 1251;
inline constexpr int kCfgRejected = 1256;
inline constexpr int kStatusRejected = 1261;

ConfigDocuments BuildDocuments(const StoredValues& values);

// Parses the documents in file order. Each document's values replace those in `values` only when
// the whole document is valid, so a failure leaves the earlier documents' values taken over and
// the later ones untouched. Returns 0, or the location of the rejected document after writing
// event-log message 1103 (a wrong VER also writes message 1104 first).
int ParseDocuments(const ConfigDocuments& documents, StoredValues& values);

// Optional leading white space, optional sign, decimal digits up to the first other character,
// accumulated in 32 bits with wrap-around: "-2147483647" and "2147483649" both give 0x80000001.
uint32_t ParseWrappedNumber(std::string_view text);

// Exactly 2 * size hexadecimal digits of either case into size bytes; false otherwise.
bool ParseHex(std::string_view text, uint8_t* bytes, size_t size);

}  // namespace config_xml
