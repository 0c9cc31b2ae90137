// CLegacyContainer: the container of named entries that older directory files use. Opening checks
// the magic and deciphers the entry table with the caller's key; afterwards entries are looked up
// by name. Layout (little-endian):
//   offset 0  u32  magic (13398 for directory files)
//   offset 4  u32  layout version, 1
//   offset 8  rest the entry table, enciphered with cipher type 2 (3DES-EDE-CBC) of CipherEncrypt
// Entry table: u32 entry count, then per entry: u32 name length in bytes, the name (ASCII, no
// terminator), u32 data length, the data. Names may repeat; lookups report how many entries carry a
// name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CLegacyContainer {
public:
    static constexpr uint32_t kLayoutVersion = 1;

    // The first of the two error codes of a failed Open; the second is a detail named with each.
    enum Error : uint32_t {
        kNoError = 0,
        kTooShort = 1,        // detail: the container's length
        kWrongMagic = 2,      // detail: the magic found
        kWrongLayout = 3,     // detail: the layout version found
        kCannotDecipher = 4,  // detail: 0
        kBadEntryTable = 5,   // detail: index of the first entry that does not fit, or the
                              // count when bytes follow the last entry
    };

    // Reads the container from its bytes; false with Error() and ErrorDetail() set when it cannot.
    bool Open(std::string_view container, uint32_t magic, const uint8_t* key, size_t keyLength);
    uint32_t Error() const { return error_; }
    uint32_t ErrorDetail() const { return detail_; }

    // The number of entries named `name`; *data receives the first one's bytes, which stay valid as
    // long as the container.
    size_t Find(std::string_view name, std::string_view* data) const;

private:
    struct Entry {
        std::string_view name;
        std::string_view data;
    };

    bool Fail(uint32_t error, uint32_t detail);
    bool ReadEntries();

    std::string table_;
    std::vector<Entry> entries_;
    uint32_t error_ = kNoError;
    uint32_t detail_ = 0;
};
