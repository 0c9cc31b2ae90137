#include "platform/named/named_objects.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/named/named_file.h"
#include "platform/thread_id.h"

namespace platform {

using named_detail::Creation;
using named_detail::ObjectFile;
using named_detail::ObjectHeader;
using named_detail::ObjectKind;

struct NamedWaitable::Shared : ObjectHeader {};

namespace {

constexpr size_t kMaxWaitObjects = 64;
// A waiter for a mutex looks at least this often whether the owner is still alive.
constexpr uint64_t kOwnerCheckMs = 1000;
constexpr uint64_t kManualReset = 0;
constexpr uint64_t kAutoReset = 1;
constexpr uint32_t kMaxSemaphoreCount = 0x7FFFFFFF;

// ---- Owner identity -------------------------------------------------------------------------

// The fields of /proc/<pid>[/task/<tid>]/stat that tell whether a thread still runs.
struct StatFields {
    char state = '\0';
    uint64_t startTime = 0;  // clock ticks since boot
};

bool ReadStat(const char* path, StatFields* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (length <= 0) return false;
    buffer[length] = '\0';
    // The command name (field 2) may itself hold blanks and parentheses; it ends at the last ')'.
    const char* field = std::strrchr(buffer, ')');
    if (field == nullptr || field[1] != ' ') return false;
    field += 2;
    out->state = *field;
    for (int number = 3; number < 22; ++number) {  // the start time is field 22
        field = std::strchr(field, ' ');
        if (field == nullptr) return false;
        ++field;
    }
    out->startTime = std::strtoull(field, nullptr, 10);
    return true;
}

// This process's start time, read once per process: a forked child has a pid of its own and
// reads its own.
uint64_t OwnStartTime(uint32_t pid) {
    static std::atomic<uint32_t> cachedPid{0};
    static std::atomic<uint64_t> cachedStart{0};
    if (cachedPid.load() == pid) return cachedStart.load();
    StatFields own;
    const uint64_t start = ReadStat("/proc/self/stat", &own) ? own.startTime : 0;
    cachedStart.store(start);
    cachedPid.store(pid);
    return start;
}

// Who acquires. The cached ids are renewed after a fork, so a forked child records its own.
struct Identity {
    uint32_t tid;
    uint32_t pid;
    uint64_t start;
};

Identity Self() {
    const uint32_t pid = CurrentProcessId();
    return {CurrentThreadId(), pid, OwnStartTime(pid)};
}

bool NoSuchThread(long signalResult) { return signalResult != 0 && errno == ESRCH; }

// Whether the recorded owner of a mutex has gone. Signal 0 asks the kernel without /proc, which
// another account's processes may be hidden in; /proc, where readable, adds what the signal
// cannot tell: an ended thread whose process is not reaped yet, and a pid now used by another
// process. Anything unreadable counts as alive: taking a live owner's mutex is the worse error.
bool OwnerGone(uint32_t tid, uint32_t pid, uint64_t start) {
    // The owner is between taking the word and recording its process: only the thread is known.
    if (pid == 0) return NoSuchThread(::syscall(SYS_tkill, tid, 0));
    if (NoSuchThread(::syscall(SYS_tgkill, pid, tid, 0))) return true;
    char path[64];
    StatFields fields;
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", pid, tid);
    if (ReadStat(path, &fields) && (fields.state == 'Z' || fields.state == 'X')) return true;
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    return start != 0 && ReadStat(path, &fields) && fields.startTime != start;
}

// ---- Acquisition ----------------------------------------------------------------------------

// Called with the word just taken: the process and start time go in after the word and leave
// before it, and the pid last in and first out, so pid != 0 means the start time belongs to it.
void RecordOwner(ObjectHeader& object, const Identity& self) {
    object.recursion.store(1);
    object.ownerStart.store(self.start);
    object.ownerPid.store(self.pid);
}

bool TryAcquireMutex(ObjectHeader& object, uint32_t* expected) {
    const Identity self = Self();
    uint32_t owner = 0;
    if (object.word.compare_exchange_strong(owner, self.tid)) {
        RecordOwner(object, self);
        return true;
    }
    if (owner == self.tid && object.ownerPid.load() == self.pid) {
        object.recursion.fetch_add(1);
        return true;
    }
    *expected = owner;
    return false;
}

// Takes an object that is signalled (consuming an auto-reset event or one count); otherwise
// leaves in *expected the word's value to sleep on.
bool TryAcquire(ObjectHeader& object, uint32_t* expected) {
    *expected = 0;
    if (object.fixed.kind == ObjectKind::Mutex) return TryAcquireMutex(object, expected);
    uint32_t value = object.word.load();
    if (object.fixed.kind == ObjectKind::Event && object.fixed.parameter == kManualReset) {
        return value != 0;
    }
    while (value != 0) {
        const uint32_t next = object.fixed.kind == ObjectKind::Event ? 0 : value - 1;
        if (object.word.compare_exchange_weak(value, next)) return true;
    }
    return false;
}

// Takes a mutex whose owner has gone. The owner is read between two reads of the word, so that
// the pid and start time belong to the owner the word names.
bool TakeAbandoned(ObjectHeader& object) {
    const uint32_t owner = object.word.load();
    if (owner == 0) return false;
    const uint32_t pid = object.ownerPid.load();
    const uint64_t start = object.ownerStart.load();
    if (object.word.load() != owner || !OwnerGone(owner, pid, start)) return false;
    const Identity self = Self();
    uint32_t expected = owner;
    if (!object.word.compare_exchange_strong(expected, self.tid)) return false;
    RecordOwner(object, self);
    return true;
}

// Whether a wake that reached a waiter which took something else may have been meant for another
// waiter of this object.
bool MayOweWake(const ObjectHeader& object) {
    switch (object.fixed.kind) {
        case ObjectKind::Mutex:
            return object.word.load() == 0;
        case ObjectKind::Event:
            return object.fixed.parameter == kAutoReset && object.word.load() != 0;
        default:
            return object.word.load() != 0;
    }
}

using Objects = std::span<ObjectHeader* const>;

// Pass on the wakes this waiter may have swallowed, so that another waiter looks again.
void ForwardWakes(Objects objects, size_t taken) {
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i != taken && MayOweWake(*objects[i])) FutexWake(&objects[i]->word, 1, true);
    }
}

NamedWaitOutcome TryAcquireFirst(Objects objects, std::span<FutexWord> words) {
    for (size_t i = 0; i < objects.size(); ++i) {
        words[i].word = &objects[i]->word;
        if (TryAcquire(*objects[i], &words[i].expected)) return {static_cast<int>(i), false};
    }
    return {};
}

NamedWaitOutcome TakeFirstAbandoned(Objects objects) {
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->fixed.kind == ObjectKind::Mutex && TakeAbandoned(*objects[i])) {
            return {static_cast<int>(i), true};
        }
    }
    return {};
}

// Sleeps on all the words at once; a set with a mutex wakes at least every kOwnerCheckMs to look
// at the owners, and once more at the deadline, so that a mutex whose owner has gone is never
// reported as a time-out.
NamedWaitOutcome WaitForObjects(Objects objects, uint32_t timeoutMs) {
    const uint64_t begin = MonotonicMs();
    const uint64_t deadline = timeoutMs == UINT32_MAX ? UINT64_MAX : begin + timeoutMs;
    const bool hasMutex = std::any_of(objects.begin(), objects.end(), [](const ObjectHeader* o) {
        return o->fixed.kind == ObjectKind::Mutex;
    });
    uint64_t ownerCheck = begin + kOwnerCheckMs;
    std::array<FutexWord, kMaxWaitObjects> words{};
    const std::span<FutexWord> used(words.data(), objects.size());
    for (;;) {
        NamedWaitOutcome outcome = TryAcquireFirst(objects, used);
        const uint64_t now = MonotonicMs();
        if (outcome.index < 0 && hasMutex && (now >= ownerCheck || now >= deadline)) {
            outcome = TakeFirstAbandoned(objects);
            ownerCheck = now + kOwnerCheckMs;
        }
        if (outcome.index >= 0) {
            ForwardWakes(objects, static_cast<size_t>(outcome.index));
            return outcome;
        }
        if (now >= deadline) return {};
        FutexWaitAny(used, hasMutex ? std::min(deadline, ownerCheck) : deadline, true);
    }
}

std::unique_ptr<ObjectFile> OpenFile(std::string_view name, NamedOpenMode mode,
                                     const Creation& creation, NamedOpenResult* result) {
    NamedOpenResult local;
    return ObjectFile::Open(name, mode, creation, result != nullptr ? result : &local);
}

std::nullptr_t Reject(NamedOpenResult* result, uint32_t error) {
    if (result != nullptr) *result = {error, false};
    return nullptr;
}

}  // namespace

// ---- Waitables ------------------------------------------------------------------------------

NamedWaitOutcome NamedWaitAny(std::span<NamedWaitable* const> objects, uint32_t timeoutMs) {
    if (objects.empty() || objects.size() > kMaxWaitObjects) return {NamedWaitOutcome::kFailed};
    std::array<ObjectHeader*, kMaxWaitObjects> headers{};
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] == nullptr) return {NamedWaitOutcome::kFailed};
        headers[i] = objects[i]->shared_;
    }
    return WaitForObjects(Objects(headers.data(), objects.size()), timeoutMs);
}

NamedWaitable::NamedWaitable(std::string name, std::unique_ptr<ObjectFile> file)
    : name_(std::move(name)),
      file_(std::move(file)),
      shared_(static_cast<Shared*>(file_->Header())) {}

NamedWaitable::~NamedWaitable() = default;

NamedWaitOutcome NamedWaitable::Wait(uint32_t timeoutMs) {
    NamedWaitable* const self = this;
    return NamedWaitAny(std::span(&self, 1), timeoutMs);
}

const std::string& NamedWaitable::Name() const { return name_; }

// ---- Mutex ----------------------------------------------------------------------------------

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name, NamedOpenMode mode,
                                             NamedOpenResult* result) {
    auto file = OpenFile(name, mode, {ObjectKind::Mutex, 0, 0}, result);
    if (file == nullptr) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), std::move(file)));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool* alreadyExisted) {
    NamedOpenResult result;
    auto mutex = Open(name, NamedOpenMode::CreateOrOpen, &result);
    if (alreadyExisted != nullptr) *alreadyExisted = result.alreadyExisted;
    return mutex;
}

bool NamedMutex::Release() {
    Shared& state = *State();
    if (state.word.load() != CurrentThreadId() || state.ownerPid.load() != CurrentProcessId()) {
        return false;
    }
    if (state.recursion.load() > 1) {
        state.recursion.fetch_sub(1);
        return true;
    }
    state.ownerPid.store(0);
    state.ownerStart.store(0);
    state.recursion.store(0);
    state.word.store(0);
    FutexWake(&state.word, 1, true);
    return true;
}

// ---- Event ----------------------------------------------------------------------------------

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name, NamedOpenMode mode, Reset reset,
                                             bool initiallySet, NamedOpenResult* result) {
    const Creation creation{ObjectKind::Event, reset == Reset::Manual ? kManualReset : kAutoReset,
                            initiallySet ? 1u : 0u};
    auto file = OpenFile(name, mode, creation, result);
    if (file == nullptr) return nullptr;
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::string(name), std::move(file)));
}

void NamedEvent::Set() {
    Shared& state = *State();
    const int waiters = state.fixed.parameter == kManualReset ? INT32_MAX : 1;
    state.word.store(1);
    FutexWake(&state.word, waiters, true);
}

void NamedEvent::ResetEvent() { State()->word.store(0); }

bool NamedEvent::IsSet() const { return State()->word.load() != 0; }

// ---- Semaphore ------------------------------------------------------------------------------

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(std::string_view name, NamedOpenMode mode,
                                                     uint32_t initial, uint32_t maximum,
                                                     NamedOpenResult* result) {
    const bool countsApply = mode != NamedOpenMode::OpenOnly;
    if (countsApply && (maximum == 0 || maximum > kMaxSemaphoreCount || initial > maximum)) {
        return Reject(result, named_error::kInvalidParameter);
    }
    auto file = OpenFile(name, mode, {ObjectKind::Semaphore, maximum, initial}, result);
    if (file == nullptr) return nullptr;
    return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(std::string(name), std::move(file)));
}

bool NamedSemaphore::Release(uint32_t count, uint32_t* previous) {
    Shared& state = *State();
    const uint64_t maximum = state.fixed.parameter;
    uint32_t value = state.word.load();
    do {
        if (count == 0 || value + uint64_t{count} > maximum) return false;
    } while (!state.word.compare_exchange_weak(value, value + count));
    if (previous != nullptr) *previous = value;
    FutexWake(&state.word, static_cast<int>(std::min(count, kMaxSemaphoreCount)), true);
    return true;
}

// ---- File mapping ---------------------------------------------------------------------------

std::unique_ptr<NamedFileMapping> NamedFileMapping::Open(std::string_view name, NamedOpenMode mode,
                                                         size_t size, NamedOpenResult* result) {
    const bool sizeCounts = mode != NamedOpenMode::OpenOnly;
    if (sizeCounts &&
        (size == 0 || size > static_cast<size_t>(INT64_MAX) - named_detail::kHeaderSize)) {
        return Reject(result, named_error::kInvalidParameter);
    }
    auto file = OpenFile(name, mode, {ObjectKind::Mapping, size, 0}, result);
    if (file == nullptr) return nullptr;
    return std::unique_ptr<NamedFileMapping>(new NamedFileMapping(std::move(file)));
}

NamedFileMapping::NamedFileMapping(std::unique_ptr<ObjectFile> file)
    : file_(std::move(file)), data_(file_->Data()), size_(file_->DataSize()) {}

NamedFileMapping::~NamedFileMapping() = default;

}  // namespace platform
