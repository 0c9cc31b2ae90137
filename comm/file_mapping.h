// CFileMapping: a named shared-memory block laid out as a 32-byte header ("FM30", user-area size,
// ring capacity, bytes in the ring, read offset), a user area, and a byte ring (FIFO with wrap).
// The ring has no lock of its own: callers hold the channel mutex around every ring call.
//
// Every process on the machine may write this memory, so nothing read from it is trusted: the
// sizes are checked against the real mapping once when it is opened (and then kept privately),
// and the fill and read offset are loaded once per call and checked against the capacity. A ring
// whose state is out of range reports failure instead of touching memory outside itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/named/named_objects.h"

namespace comm {

class CFileMapping {
public:
    static constexpr size_t kHeaderSize = 32;

    // A new mapping with a fresh header. With openExisting, an existing mapping of that name is
    // opened and checked instead (result->alreadyExisted tells which); its sizes may differ from
    // the requested ones. Null on failure, the reason in *result.
    static std::unique_ptr<CFileMapping> Create(std::string_view name, uint32_t userSize,
                                                uint32_t ringCapacity, bool openExisting,
                                                platform::NamedOpenResult* result = nullptr);
    // Null when it does not exist, lacks the magic, or announces more than it maps.
    static std::unique_ptr<CFileMapping> Open(std::string_view name,
                                              platform::NamedOpenResult* result = nullptr);

    uint8_t* UserArea() const;
    uint32_t UserSize() const { return userSize_; }
    uint32_t Capacity() const { return capacity_; }

    // Bytes in the ring; empty when the shared state is out of range.
    std::optional<uint32_t> Used() const;
    // Appends count bytes; false (nothing written) when they do not fit or the state is invalid.
    bool Write(const void* data, uint32_t count);
    // Takes count bytes from the front; false (nothing taken) when fewer are there.
    bool Read(void* out, uint32_t count);
    // Forgets everything in the ring.
    void Clear();

private:
    CFileMapping(std::unique_ptr<platform::NamedFileMapping> mapping, uint32_t userSize,
                 uint32_t capacity);
    static std::unique_ptr<CFileMapping> Checked(
        std::unique_ptr<platform::NamedFileMapping> mapping, platform::NamedOpenResult* result);
    struct RingState {
        uint32_t used;
        uint32_t readOffset;
    };
    std::optional<RingState> State() const;
    void StoreState(RingState state);
    uint8_t* Ring() const;

    std::unique_ptr<platform::NamedFileMapping> mapping_;
    uint32_t userSize_;
    uint32_t capacity_;
};

}  // namespace comm
