// The legacy ZIP body that older peers still send: a PKWARE archive whose entry "Memory" is the
// real body, optionally under traditional PKWARE encryption. Private to the frame parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/zcp_frame.h"

namespace comm {

// Extracts the entry "Memory" into *body. An archive without that entry yields an empty body.
// Fails on an unreadable archive, an unreadable entry (a wrong password included), and an entry
// larger than maxEntry. password may be null for an unencrypted archive.
bool ExtractZipBody(const uint8_t* archive, size_t length, const char* password, size_t maxEntry,
                    Bytes* body);

}  // namespace comm
