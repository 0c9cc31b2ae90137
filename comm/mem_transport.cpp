#include "comm/mem_transport.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "platform/clock.h"

namespace comm {

using platform::NamedEvent;
using platform::NamedMutex;
using platform::NamedOpenMode;
using platform::NamedOpenResult;
using platform::NamedWaitable;

namespace {

// A writer that keeps finding too little space gives the reader a moment every third try.
constexpr int kTriesBeforeBackOff = 3;
constexpr uint32_t kBackOffMs = 5;
// How long a wait goes without looking whether the system is still alive.
constexpr uint32_t kAliveSliceMs = 500;
// Bytes a small stream read takes from the ring beyond what it was asked for: the body of most
// frames, whose header is read first.
constexpr uint32_t kReadAheadBytes = 65536;
// Reads below this size take bytes ahead; larger ones go straight to the caller's buffer.
constexpr uint32_t kSmallReadBytes = 4096;

}  // namespace

struct CMemTransport::Objects {
    std::unique_ptr<CFileMapping> ring;
    std::unique_ptr<NamedMutex> mutex;
    std::unique_ptr<NamedEvent> closeEvent;
    std::unique_ptr<NamedEvent> dataEvent;
    std::unique_ptr<NamedEvent> spaceEvent;
    std::unique_ptr<NamedMutex> alive;

    // Opens (or creates) the objects that every endpoint holds besides the mapping.
    bool OpenSignals(const mem::SystemId& system, uint32_t channel, NamedOpenMode mode) {
        using Reset = NamedEvent::Reset;
        mutex = NamedMutex::Open(mem::MutexName(system, mem::kKindChannel, channel), mode);
        closeEvent = NamedEvent::Open(mem::EventName(system, mem::kKindChannel, channel), mode,
                                      Reset::Manual, false);
        dataEvent = NamedEvent::Open(mem::EventName(system, mem::kKindDataEvent, channel), mode,
                                     Reset::Manual, false);
        spaceEvent = NamedEvent::Open(mem::EventName(system, mem::kKindSpaceEvent, channel), mode,
                                      Reset::Manual, true);
        return mutex && closeEvent && dataEvent && spaceEvent;
    }

    bool OpenAlive(const mem::SystemId& system) {
        alive = NamedMutex::Open(mem::MutexName(system, mem::kKindAliveMutex, 0),
                                 NamedOpenMode::OpenOnly);
        return alive != nullptr;
    }
};

class CMemTransport::Deadline {
public:
    explicit Deadline(uint32_t timeoutMs)
        : infinite_(timeoutMs == kInfinite), end_(platform::MonotonicMs() + timeoutMs) {}

    uint32_t Remaining() const {
        if (infinite_) return kInfinite;
        const uint64_t now = platform::MonotonicMs();
        return now >= end_ ? 0
                           : static_cast<uint32_t>(std::min<uint64_t>(end_ - now, kInfinite - 1));
    }

private:
    bool infinite_;
    uint64_t end_;
};

CMemTransport::CMemTransport(std::unique_ptr<Objects> objects)
    : objects_(std::move(objects)), ring_(objects_->ring.get()) {}

CMemTransport::~CMemTransport() = default;

std::unique_ptr<CMemTransport> CMemTransport::Create(const mem::SystemId& system, uint32_t channel,
                                                     uint32_t capacity, bool reuseExisting,
                                                     uint32_t* status) {
    auto objects = std::make_unique<Objects>();
    NamedOpenResult opened;
    objects->ring = CFileMapping::Create(mem::BaseName(system, mem::kKindChannel, channel), 0,
                                         capacity, reuseExisting, &opened);
    const auto mode = reuseExisting ? NamedOpenMode::CreateOrOpen : NamedOpenMode::CreateOnly;
    if (!objects->ring || objects->ring->Capacity() != capacity ||
        !objects->OpenSignals(system, channel, mode)) {
        *status = mem::kStatusCannotCreate;
        return nullptr;
    }
    if (!objects->OpenAlive(system)) {
        *status = mem::kStatusGone;
        return nullptr;
    }
    std::unique_ptr<CMemTransport> transport(new CMemTransport(std::move(objects)));
    if (opened.alreadyExisted) {
        // Left over from a system that died while others still held it: what it holds and
        // signals belongs to that system. The ring mutex is taken directly, since this system
        // does not hold its alive mutex yet and a wait that watches it would call it dead.
        if (transport->objects_->mutex->Wait(mem::kAnswerTimeoutMs).index != 0) {
            *status = mem::kStatusCannotCreate;
            return nullptr;
        }
        transport->ring_->Clear();
        transport->objects_->closeEvent->ResetEvent();
        transport->objects_->dataEvent->ResetEvent();
        transport->objects_->spaceEvent->Set();
        transport->Unlock();
    }
    *status = mem::kStatusOk;
    return transport;
}

std::unique_ptr<CMemTransport> CMemTransport::Open(const mem::SystemId& system, uint32_t channel,
                                                   uint32_t* status) {
    auto objects = std::make_unique<Objects>();
    if (!objects->OpenAlive(system)) {
        *status = mem::kStatusGone;
        return nullptr;
    }
    objects->ring = CFileMapping::Open(mem::BaseName(system, mem::kKindChannel, channel));
    if (!objects->ring || !objects->OpenSignals(system, channel, NamedOpenMode::OpenOnly)) {
        *status = mem::kStatusClosed;
        return nullptr;
    }
    *status = mem::kStatusOk;
    return std::unique_ptr<CMemTransport>(new CMemTransport(std::move(objects)));
}

bool CMemTransport::Exists(const mem::SystemId& system, uint32_t channel) {
    return NamedMutex::Open(mem::MutexName(system, mem::kKindChannel, channel),
                            NamedOpenMode::OpenOnly) != nullptr;
}

void CMemTransport::SignalClose(const mem::SystemId& system, uint32_t channel) {
    auto event = NamedEvent::Open(mem::EventName(system, mem::kKindChannel, channel),
                                  NamedOpenMode::OpenOnly, NamedEvent::Reset::Manual, false);
    if (event) event->Set();
}

bool CMemTransport::Fail(uint32_t status) {
    status_ = status;
    if (status != mem::kStatusTimeout) closed_ = true;
    return false;
}

// The alive mutex is looked at between slices of the wait rather than waited on together with
// the channel's objects: trying to take a mutex costs system calls on every pass of a wait, and
// a dead holder is only found by looking anyway. So a wait still ends within a slice when the
// system dies, and a message costs no calls for it.
CMemTransport::Wake CMemTransport::WaitFor(NamedWaitable& object, const Deadline& deadline,
                                           bool watchClose) {
    std::array<NamedWaitable*, 2> objects{};
    size_t count = 0;
    if (watchClose) objects[count++] = objects_->closeEvent.get();
    objects[count++] = &object;
    for (;;) {
        const uint32_t remaining = deadline.Remaining();
        const platform::NamedWaitOutcome outcome = platform::NamedWaitAny(
            std::span(objects.data(), count), std::min(remaining, kAliveSliceMs));
        if (outcome.index >= 0) {
            const bool closed =
                objects[static_cast<size_t>(outcome.index)] == objects_->closeEvent.get();
            return closed ? Wake::PeerClosed : Wake::Signalled;
        }
        if (outcome.index != platform::NamedWaitOutcome::kTimeout) {
            Fail(mem::kStatusClosed);
            return Wake::Failed;
        }
        if (SystemGone()) {
            Fail(mem::kStatusGone);
            return Wake::Failed;
        }
        if (remaining <= kAliveSliceMs) {
            Fail(mem::kStatusTimeout);
            return Wake::Failed;
        }
    }
}

// Only a dead system lets go of the alive mutex; taking it means that, and it is handed straight
// back for the next one to find.
bool CMemTransport::SystemGone() {
    if (objects_->alive->Wait(0).index != 0) return false;
    objects_->alive->Release();
    return true;
}

bool CMemTransport::Lock(const Deadline& deadline, bool watchClose) {
    switch (WaitFor(*objects_->mutex, deadline, watchClose)) {
        case Wake::Signalled:
            return true;
        case Wake::PeerClosed:
            return Fail(mem::kStatusClosed);
        case Wake::Failed:
            return false;
    }
    return false;
}

void CMemTransport::Unlock() { objects_->mutex->Release(); }

bool CMemTransport::Await(NamedWaitable& object, uint32_t timeoutMs) {
    if (closed_) return Fail(mem::kStatusClosed);
    switch (WaitFor(object, Deadline(timeoutMs), true)) {
        case Wake::Signalled:
            status_ = mem::kStatusOk;
            return true;
        case Wake::PeerClosed:
            return Fail(mem::kStatusClosed);
        case Wake::Failed:
            return false;
    }
    return false;
}

void CMemTransport::Close() {
    // Marked before the event is set, so that a reader of this process woken by it does not
    // mistake its own endpoint's close for the peer's and go on draining.
    closed_ = true;
    status_ = mem::kStatusClosed;
    objects_->closeEvent->Set();
}

// Set after the mutex is released, so that the woken reader does not go straight back to sleep
// on it. The bytes are in the ring before the signal, and a reader resets the event only when it
// finds the ring empty, so a set event stays set until they have been read: testing first loses
// no wake-up and saves the system call. At worst a reader wakes once for bytes already read.
void CMemTransport::SignalData() {
    if (!objects_->dataEvent->IsSet()) objects_->dataEvent->Set();
}

// Under the channel mutex: a writer resets the space event under it when the ring is too full
// for it, and a late signal would cost that writer a try (and every third, the back-off).
void CMemTransport::AfterRead() {
    if (!objects_->spaceEvent->IsSet()) objects_->spaceEvent->Set();
    if (ring_->Used().value_or(0) == 0) objects_->dataEvent->ResetEvent();
}

bool CMemTransport::WriteMessage(const mem::Message& message, const uint8_t* data,
                                 uint32_t timeoutMs) {
    if (closed_) return Fail(mem::kStatusClosed);
    const uint64_t needed = uint64_t{mem::kMessageSize} + message.length;
    if (Capacity() <= mem::kMessageSize || needed > Capacity()) return Fail(mem::kStatusTooSmall);
    uint8_t encoded[mem::kMessageSize];
    mem::EncodeMessage(message, encoded);
    const Deadline deadline(timeoutMs);
    for (int attempt = 1;; ++attempt) {
        const Wake wake = WaitFor(*objects_->spaceEvent, deadline, true);
        if (wake == Wake::PeerClosed) return Fail(mem::kStatusClosed);
        if (wake == Wake::Failed || !Lock(deadline, true)) return false;
        const std::optional<uint32_t> used = ring_->Used();
        if (!used) {
            Unlock();
            return Fail(mem::kStatusClosed);
        }
        if (Capacity() - *used >= needed) {
            ring_->Write(encoded, mem::kMessageSize);
            ring_->Write(data, message.length);
            if (*used + needed == Capacity()) objects_->spaceEvent->ResetEvent();
            Unlock();
            SignalData();
            status_ = mem::kStatusOk;
            return true;
        }
        // Sleep until a reader frees space rather than spin on an event that stays set while
        // the ring is merely too full for this message.
        objects_->spaceEvent->ResetEvent();
        Unlock();
        if (attempt % kTriesBeforeBackOff == 0) platform::SleepMs(kBackOffMs);
    }
}

bool CMemTransport::ReadMessage(mem::Message* message, Bytes* data, uint32_t timeoutMs) {
    if (closed_) return Fail(mem::kStatusClosed);
    const Deadline deadline(timeoutMs);
    for (;;) {
        const Wake wake = WaitFor(*objects_->dataEvent, deadline, true);
        if (wake == Wake::Failed) return false;
        // After the peer's close what it wrote before is still delivered, as a stream socket
        // delivers data sent before the connection ended.
        const bool draining = wake == Wake::PeerClosed;
        if (draining && closed_) return Fail(mem::kStatusClosed);
        if (!Lock(deadline, !draining)) return false;
        const std::optional<uint32_t> used = ring_->Used();
        if (!used || *used > 0) {
            const bool read = used && ReadMessageLocked(message, data, *used);
            Unlock();
            if (!used) return Fail(mem::kStatusClosed);
            if (read) status_ = mem::kStatusOk;
            return read;
        }
        objects_->dataEvent->ResetEvent();
        Unlock();
        if (draining) return Fail(mem::kStatusClosed);
    }
}

bool CMemTransport::ReadMessageLocked(mem::Message* message, Bytes* data, uint32_t used) {
    uint8_t encoded[mem::kMessageSize];
    bool valid = used >= mem::kMessageSize && ring_->Read(encoded, mem::kMessageSize);
    if (valid) {
        *message = mem::DecodeMessage(encoded);
        valid = message->length <= used - mem::kMessageSize;
    }
    if (!valid) {
        // Messages are written whole, so this one is forged or torn; where the next one would
        // start cannot be known.
        ring_->Clear();
        AfterRead();
        return Fail(mem::kStatusTooSmall);
    }
    data->resize(message->length);
    ring_->Read(data->data(), message->length);
    AfterRead();
    return true;
}

int CMemTransport::WriteRaw(const void* data, size_t count, uint32_t timeoutMs) {
    if (count == 0) return 0;
    if (closed_ || Capacity() <= mem::kMessageSize) {
        Fail(closed_ ? mem::kStatusClosed : mem::kStatusTooSmall);
        return -1;
    }
    const Deadline deadline(timeoutMs);
    for (int attempt = 1;; ++attempt) {
        const Wake wake = WaitFor(*objects_->spaceEvent, deadline, true);
        if (wake == Wake::PeerClosed) Fail(mem::kStatusClosed);
        if (wake != Wake::Signalled || !Lock(deadline, true)) break;
        const std::optional<uint32_t> used = ring_->Used();
        const int written = used ? WriteRawLocked(data, count, *used) : -1;
        Unlock();
        if (written > 0) {
            SignalData();
            status_ = mem::kStatusOk;
            return written;
        }
        if (written < 0) {
            Fail(mem::kStatusClosed);
            break;
        }
        if (attempt % kTriesBeforeBackOff == 0) platform::SleepMs(kBackOffMs);
    }
    return Status() == mem::kStatusTimeout ? 0 : -1;
}

int CMemTransport::WriteRawLocked(const void* data, size_t count, uint32_t used) {
    const uint32_t space = Capacity() - used;
    if (space == 0) {
        objects_->spaceEvent->ResetEvent();
        return 0;
    }
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>({count, space, INT_MAX}));
    ring_->Write(data, step);
    if (step == space) objects_->spaceEvent->ResetEvent();
    return static_cast<int>(step);
}

int CMemTransport::ReadRaw(void* buffer, size_t size, uint32_t timeoutMs) {
    if (size == 0) return 0;
    if (closed_) {
        Fail(mem::kStatusClosed);
        return -1;
    }
    if (const int taken = TakeReadAhead(buffer, size); taken > 0) return taken;
    const Deadline deadline(timeoutMs);
    for (;;) {
        const Wake wake = WaitFor(*objects_->dataEvent, deadline, true);
        if (wake == Wake::Failed) break;
        const bool draining = wake == Wake::PeerClosed;
        if (draining && closed_) {
            Fail(mem::kStatusClosed);
            break;
        }
        if (!Lock(deadline, !draining)) break;
        const std::optional<uint32_t> used = ring_->Used();
        const int read = used ? ReadRawLocked(buffer, size, *used) : -1;
        Unlock();
        if (read > 0) {
            status_ = mem::kStatusOk;
            return read;
        }
        if (read < 0 || draining) {
            Fail(mem::kStatusClosed);
            break;
        }
    }
    return Status() == mem::kStatusTimeout ? 0 : -1;
}

int CMemTransport::ReadRawLocked(void* buffer, size_t size, uint32_t used) {
    if (used == 0) {
        objects_->dataEvent->ResetEvent();
        return 0;
    }
    if (size < used && size < kSmallReadBytes) {
        // A frame is read as its header and then its body: a small read takes what follows
        // along, so the body needs no second pass through the channel mutex.
        std::lock_guard lock(readAheadMutex_);
        readAhead_.resize(std::min(used, kReadAheadBytes));
        readAheadUsed_ = 0;
        ring_->Read(readAhead_.data(), static_cast<uint32_t>(readAhead_.size()));
        AfterRead();
        return TakeReadAheadLocked(buffer, size);
    }
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>({size, used, INT_MAX}));
    ring_->Read(buffer, step);
    AfterRead();
    return static_cast<int>(step);
}

int CMemTransport::TakeReadAhead(void* buffer, size_t size) {
    std::lock_guard lock(readAheadMutex_);
    return TakeReadAheadLocked(buffer, size);
}

int CMemTransport::TakeReadAheadLocked(void* buffer, size_t size) {
    const size_t step = std::min(size, readAhead_.size() - readAheadUsed_);
    if (step == 0) return 0;
    std::memcpy(buffer, readAhead_.data() + readAheadUsed_, step);
    readAheadUsed_ += step;
    status_ = mem::kStatusOk;
    return static_cast<int>(step);
}

}  // namespace comm
