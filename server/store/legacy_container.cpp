/*
 * Parses a container of named entries. It checks the 8-byte header against the expected magic and
 * layout version, deciphers the rest into table_, and splits that table into name and data views
 * that point into table_. Every failure goes through Fail, which drops the table and the entries
 * and records an error code with a detail, so a failed Open leaves nothing to look up.
 */
#include "server/store/legacy_container.h"

#include <cstring>

#include "comm/zcp_frame.h"

namespace {

constexpr size_t kHeaderSize = 8;

uint32_t ReadU32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    // memcpy lets the offset be unaligned.
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Takes a length-prefixed field off the front of *rest; false when it runs past the end.
bool TakeField(std::string_view* rest, std::string_view* field) {
    if (rest->size() < sizeof(uint32_t)) return false;
    const uint32_t length = ReadU32(*rest, 0);
    rest->remove_prefix(sizeof(uint32_t));
    // The length is compared with what remains, so a huge length word fails here instead of
    // running past the end.
    if (length > rest->size()) return false;
    *field = rest->substr(0, length);
    rest->remove_prefix(length);
    return true;
}

}  // namespace

bool CLegacyContainer::Open(std::string_view container, uint32_t magic, const uint8_t* key,
                            size_t keyLength) {
    // Clearing first ensures that a second Open never mixes in entries from an earlier container.
    table_.clear();
    entries_.clear();
    error_ = kNoError;
    detail_ = 0;
    if (container.size() < kHeaderSize) {
        return Fail(kTooShort, static_cast<uint32_t>(container.size()));
    }
    if (ReadU32(container, 0) != magic) return Fail(kWrongMagic, ReadU32(container, 0));
    if (ReadU32(container, 4) != kLayoutVersion) return Fail(kWrongLayout, ReadU32(container, 4));
    const std::string_view cipher = container.substr(kHeaderSize);
    // The output buffer gets the ciphertext's length and is then cut down to the plaintext length
    // that CipherDecrypt returns.
    table_.resize(cipher.size());
    const int plain = comm::CipherDecrypt(comm::kCipher3DesCbc, key, keyLength,
                                          reinterpret_cast<const uint8_t*>(cipher.data()),
                                          cipher.size(), reinterpret_cast<uint8_t*>(table_.data()));
    if (plain < 0) return Fail(kCannotDecipher, 0);
    table_.resize(static_cast<size_t>(plain));
    // The entries are views into table_, so table_ must not change while they are in use.
    return ReadEntries();
}

size_t CLegacyContainer::Find(std::string_view name, std::string_view* data) const {
    size_t count = 0;
    for (const Entry& entry : entries_) {
        if (entry.name != name) continue;
        // Only the first match fills *data. When nothing matches, *data is left untouched and 0 is
        // returned.
        if (count++ == 0 && data != nullptr) *data = entry.data;
    }
    return count;
}

bool CLegacyContainer::Fail(uint32_t error, uint32_t detail) {
    table_.clear();
    entries_.clear();
    error_ = error;
    detail_ = detail;
    return false;
}

// The count is checked against what the table can hold before anything is reserved for it: each
// entry needs at least its two length words.
bool CLegacyContainer::ReadEntries() {
    std::string_view rest = table_;
    if (rest.size() < sizeof(uint32_t)) return Fail(kBadEntryTable, 0);
    const uint32_t count = ReadU32(rest, 0);
    rest.remove_prefix(sizeof(uint32_t));
    // Example: 20 bytes after the count leave room for at most 2 entries, so a count of 3 fails
    // here.
    if (count > rest.size() / (2 * sizeof(uint32_t))) return Fail(kBadEntryTable, 0);
    entries_.reserve(count);
    for (uint32_t index = 0; index < count; ++index) {
        Entry entry;
        if (!TakeField(&rest, &entry.name) || !TakeField(&rest, &entry.data)) {
            return Fail(kBadEntryTable, index);
        }
        entries_.push_back(entry);
    }
    if (!rest.empty()) return Fail(kBadEntryTable, count);
    return true;
}
