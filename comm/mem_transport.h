// CMemTransport: one endpoint of a shared-memory channel. It holds the channel's ring mapping,
// the ring mutex, the close event, the data-available and space-available events, and the
// system's alive mutex, and it moves whole control messages (with their data) or raw stream bytes
// through the ring.
//
// Every wait also watches the channel's close event, and while it blocks it looks at the
// system's alive mutex twice a second, so nobody blocks on a channel whose system has died:
// acquiring the alive mutex means the system is gone. Any failure
// other than a time-out closes the endpoint for good; the reason stays in Status(). Several
// threads may use one endpoint at once; the ring itself is guarded by the channel mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "comm/file_mapping.h"
#include "comm/mem_protocol.h"
#include "comm/zcp_frame.h"
#include "platform/named/named_objects.h"

namespace comm {

class CMemTransport {
public:
    // UINT32_MAX waits without limit.
    static constexpr uint32_t kInfinite = UINT32_MAX;

    // Creates the channel's objects with a ring of `capacity` bytes. With reuseExisting a channel
    // left over from an earlier system is taken over and emptied; otherwise an existing channel
    // makes this fail. Null on failure with the reason in *status.
    static std::unique_ptr<CMemTransport> Create(const mem::SystemId& system, uint32_t channel,
                                                 uint32_t capacity, bool reuseExisting,
                                                 uint32_t* status);
    // Opens an existing channel. Null on failure: kStatusClosed when it does not exist,
    // kStatusGone when its system is not running.
    static std::unique_ptr<CMemTransport> Open(const mem::SystemId& system, uint32_t channel,
                                               uint32_t* status);
    // Whether the channel's objects still exist (some process holds them).
    static bool Exists(const mem::SystemId& system, uint32_t channel);
    // Sets a channel's close event from outside, so every process using it learns it was closed.
    static void SignalClose(const mem::SystemId& system, uint32_t channel);

    ~CMemTransport();
    CMemTransport(const CMemTransport&) = delete;
    CMemTransport& operator=(const CMemTransport&) = delete;

    // One message and message.length bytes of data, written whole. A message that cannot fit the
    // ring is refused with kStatusTooSmall.
    bool WriteMessage(const mem::Message& message, const uint8_t* data, uint32_t timeoutMs);
    // One message and its data. A message claiming more data than the ring holds cannot have
    // been written by a peer of ours: the ring's content is dropped and kStatusTooSmall reported.
    bool ReadMessage(mem::Message* message, Bytes* data, uint32_t timeoutMs);
    // As many bytes as fit / as are there, at least one: the count, or 0 on time-out and -1 on
    // another failure. A channel carries either messages or a stream: stream bytes that ReadRaw
    // has taken from the ring ahead of the caller are only handed out by ReadRaw.
    int WriteRaw(const void* data, size_t count, uint32_t timeoutMs);
    int ReadRaw(void* buffer, size_t size, uint32_t timeoutMs);
    // Waits for another object while watching this channel's close event and the system.
    bool Await(platform::NamedWaitable& object, uint32_t timeoutMs);

    // Closes this endpoint and sets the channel's close event: blocked readers and writers of
    // every process wake up. A reader elsewhere still gets the bytes already in the ring.
    void Close();

    uint32_t Status() const { return status_.load(); }
    uint32_t Capacity() const { return ring_->Capacity(); }

private:
    struct Objects;
    explicit CMemTransport(std::unique_ptr<Objects> objects);
    class Deadline;
    enum class Wake { Signalled, PeerClosed, Failed };

    Wake WaitFor(platform::NamedWaitable& object, const Deadline& deadline, bool watchClose);
    bool SystemGone();
    bool Lock(const Deadline& deadline, bool watchClose);
    void Unlock();
    bool Fail(uint32_t status);
    void SignalData();
    // After bytes were taken out of the ring: wakes writers, and stops waking readers once empty.
    void AfterRead();
    bool ReadMessageLocked(mem::Message* message, Bytes* data, uint32_t used);
    int ReadRawLocked(void* buffer, size_t size, uint32_t used);
    int WriteRawLocked(const void* data, size_t count, uint32_t used);
    int TakeReadAhead(void* buffer, size_t size);
    int TakeReadAheadLocked(void* buffer, size_t size);

    std::unique_ptr<Objects> objects_;
    CFileMapping* ring_;
    std::atomic<uint32_t> status_{mem::kStatusOk};
    std::atomic<bool> closed_{false};
    std::mutex readAheadMutex_;
    Bytes readAhead_;  // stream bytes taken from the ring, from readAheadUsed_ on not read yet
    size_t readAheadUsed_ = 0;
};

}  // namespace comm
