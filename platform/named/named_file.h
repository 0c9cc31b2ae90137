// The file behind one named object and one process's hold on it: the header every object file
// starts with, and the open and close steps that make an object live exactly as long as some
// handle holds it. Internal to platform/named.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/named/named_objects.h"

namespace platform::named_detail {

enum class ObjectKind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3, Mapping = 4 };

// Written once by the creator and never changed while the object lives.
struct FixedHeader {
    uint32_t magic;
    ObjectKind kind;
    uint64_t parameter;  // event: reset kind; semaphore: maximum count; mapping: data size
};

// The start of every object file; a mapping's data follows at kHeaderSize.
struct ObjectHeader {
    FixedHeader fixed;
    std::atomic<uint32_t> word;        // futex word: mutex owner tid (0 free), event 0/1, count
    std::atomic<uint32_t> recursion;   // mutex: how often its owner holds it
    std::atomic<uint32_t> ownerPid;    // mutex: 0 while an owner is being recorded or cleared
    std::atomic<uint64_t> ownerStart;  // mutex: the owner process's start time, 0 when unknown
};

inline constexpr size_t kHeaderSize = 64;
static_assert(sizeof(ObjectHeader) <= kHeaderSize);
// Atomics in memory shared between processes must not fall back to a lock of one process.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// What a creator puts into a new object.
struct Creation {
    ObjectKind kind;
    uint64_t parameter;
    uint32_t initialWord;
};

class ObjectFile {
public:
    // Opens the object, creating it (zero-filled, then the creation parameters written) where the
    // mode allows; null with result->error set when that fails. An existing object keeps its own
    // parameter.
    static std::unique_ptr<ObjectFile> Open(std::string_view name, NamedOpenMode mode,
                                            const Creation& creation, NamedOpenResult* result);
    // Drops this hold; the last holder removes the file.
    ~ObjectFile();
    ObjectFile(const ObjectFile&) = delete;
    ObjectFile& operator=(const ObjectFile&) = delete;

    ObjectHeader* Header() const { return static_cast<ObjectHeader*>(base_); }
    uint8_t* Data() const { return static_cast<uint8_t*>(base_) + kHeaderSize; }
    // What was mapped after the header, whatever the shared header says later.
    size_t DataSize() const { return length_ - kHeaderSize; }

private:
    ObjectFile(std::string path, std::string guardPath, int fd, void* base, size_t length)
        : path_(std::move(path)),
          guardPath_(std::move(guardPath)),
          fd_(fd),
          base_(base),
          length_(length) {}

    // Both paths are fixed at open, so a later change of the namespace variable cannot send the
    // close to another file.
    std::string path_;
    std::string guardPath_;
    int fd_;  // holds the shared lock that keeps the object alive
    void* base_;
    size_t length_;
};

}  // namespace platform::named_detail
