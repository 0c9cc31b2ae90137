// Named kernel objects shared between processes: mutexes, manual- and auto-reset events,
// semaphores and file mappings, with Windows' semantics as the standby server, its watchdog and
// its console expect them. Each object lives in a file under the namespace root (see
// NamedObjectPath) holding its state words; waits are futex waits on those words in a shared
// mapping, so a signal in one process wakes waiters in every process without polling.
//
// Lifetime: every handle holds a shared lock on the object's file. The object exists while any
// process holds a handle, and is gone (its file removed) when the last handle closes, also when
// its holders were killed. Every local account may open every object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

namespace named_detail {
class ObjectFile;
}

enum class NamedOpenMode { CreateOnly, OpenOnly, CreateOrOpen };

// Why an Open failed, in the error codes the callers compare against.
namespace named_error {
inline constexpr uint32_t kNotFound = 2;           // open-only and no such object
inline constexpr uint32_t kAccessDenied = 5;       // namespace unusable
inline constexpr uint32_t kInvalidHandle = 6;      // the name belongs to an object of another kind
inline constexpr uint32_t kNotEnoughMemory = 8;    // no room in the namespace for a new object
inline constexpr uint32_t kInvalidParameter = 87;  // semaphore or mapping parameters out of range
inline constexpr uint32_t kAlreadyExists = 183;    // create-only and the object exists
}  // namespace named_error

struct NamedOpenResult {
    uint32_t error = 0;           // 0 on success
    bool alreadyExisted = false;  // an existing object was opened (create-or-open, open-only)
};

class NamedWaitable;

// What a wait ended with: the index of the object acquired, whether that was a mutex whose owner
// died while holding it (it is acquired all the same), or a time-out.
struct NamedWaitOutcome {
    static constexpr int kTimeout = -1;
    static constexpr int kFailed = -2;
    int index = kTimeout;
    bool abandoned = false;
};

// Waits until one of the objects is signalled and acquires the first signalled one in the given
// order (a mutex is then owned by the calling thread, an auto-reset event reset, a semaphore
// decremented). timeoutMs = UINT32_MAX waits without limit. At most 64 objects.
NamedWaitOutcome NamedWaitAny(std::span<NamedWaitable* const> objects, uint32_t timeoutMs);

class NamedWaitable {
public:
    virtual ~NamedWaitable();
    NamedWaitable(const NamedWaitable&) = delete;
    NamedWaitable& operator=(const NamedWaitable&) = delete;

    // A wait for this object alone.
    NamedWaitOutcome Wait(uint32_t timeoutMs);
    const std::string& Name() const;

protected:
    struct Shared;  // the object's mapped state, opaque to callers
    NamedWaitable(std::string name, std::unique_ptr<named_detail::ObjectFile> file);
    Shared* State() const { return shared_; }

private:
    friend NamedWaitOutcome NamedWaitAny(std::span<NamedWaitable* const>, uint32_t);
    std::string name_;
    std::unique_ptr<named_detail::ObjectFile> file_;  // this handle's hold on the object
    Shared* shared_;
};

// Recursive for its owning thread, like a Windows mutex. A waiter finds out within about a second
// when the owning thread or process has gone and then takes the mutex as abandoned.
class NamedMutex final : public NamedWaitable {
public:
    static std::unique_ptr<NamedMutex> Open(std::string_view name, NamedOpenMode mode,
                                            NamedOpenResult* result = nullptr);
    // The single-instance pattern: create or open; *alreadyExisted tells which. Null when the
    // namespace cannot be used.
    static std::unique_ptr<NamedMutex> Create(std::string_view name, bool* alreadyExisted);
    // False when the calling thread does not own it.
    bool Release();

private:
    using NamedWaitable::NamedWaitable;
};

class NamedEvent final : public NamedWaitable {
public:
    enum class Reset { Manual, Auto };
    // The reset kind and initial state count only when the event is created.
    static std::unique_ptr<NamedEvent> Open(std::string_view name, NamedOpenMode mode, Reset reset,
                                            bool initiallySet, NamedOpenResult* result = nullptr);
    void Set();
    void ResetEvent();
    bool IsSet() const;

private:
    using NamedWaitable::NamedWaitable;
};

class NamedSemaphore final : public NamedWaitable {
public:
    // The counts count only when the semaphore is created.
    static std::unique_ptr<NamedSemaphore> Open(std::string_view name, NamedOpenMode mode,
                                                uint32_t initial, uint32_t maximum,
                                                NamedOpenResult* result = nullptr);
    // False (nothing added) when the count would pass the maximum.
    bool Release(uint32_t count = 1, uint32_t* previous = nullptr);

private:
    using NamedWaitable::NamedWaitable;
};

// A named block of shared memory of a fixed size, zero-filled when created.
class NamedFileMapping {
public:
    // size counts only when the mapping is created; opening maps the size it was created with.
    static std::unique_ptr<NamedFileMapping> Open(std::string_view name, NamedOpenMode mode,
                                                  size_t size, NamedOpenResult* result = nullptr);
    ~NamedFileMapping();
    NamedFileMapping(const NamedFileMapping&) = delete;
    NamedFileMapping& operator=(const NamedFileMapping&) = delete;

    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    explicit NamedFileMapping(std::unique_ptr<named_detail::ObjectFile> file);
    std::unique_ptr<named_detail::ObjectFile> file_;  // this handle's hold on the object
    uint8_t* data_;
    size_t size_;
};

// The file behind an object name (also exposed for tests and diagnostics).
std::string NamedObjectPath(std::string_view name);

}  // namespace platform
