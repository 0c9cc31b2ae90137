// What the shared-memory socket system and its clients agree on: the names of the named objects,
// the 36-byte control message exchanged on channels, the command codes, the status codes a channel
// endpoint reports, and the size limits. Both sides of every channel use only this header to
// interpret each other's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace comm::mem {

// Object kinds; each shared object's name carries one of them and an index.
inline constexpr uint32_t kKindSystem = 0x00030000;      // system area, its mutex and event
inline constexpr uint32_t kKindChannel = 0x00030003;     // ring mapping, ring mutex, close event
inline constexpr uint32_t kKindDataEvent = 0x00030004;   // data available in a channel
inline constexpr uint32_t kKindSpaceEvent = 0x00030005;  // space available in a channel
inline constexpr uint32_t kKindAliveMutex = 0x00030009;  // held by the system while it runs

// Last status of a channel endpoint.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusClosed = 0xF0000001;  // channel closed or invalid
inline constexpr uint32_t kStatusGone = 0xF0000002;    // peer or system gone
inline constexpr uint32_t kStatusTimeout = 0xF0000003;
inline constexpr uint32_t kStatusCannotCreate = 0xF0000004;
inline constexpr uint32_t kStatusTooSmall = 0xF0000005;  // the message cannot fit the ring

// Command codes (low byte of a message's command) and the flags of the system's messages.
inline constexpr uint32_t kRegister = 1;
inline constexpr uint32_t kBind = 2;
inline constexpr uint32_t kListen = 3;
inline constexpr uint32_t kAccept = 4;
inline constexpr uint32_t kConnect = 5;
inline constexpr uint32_t kClose = 6;
inline constexpr uint32_t kStreamData = 7;
inline constexpr uint32_t kDatagram = 8;
inline constexpr uint32_t kFromSystem = 0x800000;  // an answer or an event
inline constexpr uint32_t kFailed = 0x400000;      // with kFromSystem: the request failed

inline constexpr uint32_t Answer(uint32_t code) { return kFromSystem | code; }
inline constexpr uint32_t ErrorAnswer(uint32_t code) { return kFromSystem | kFailed | code; }
inline constexpr uint32_t CodeOf(uint32_t command) { return command & 0xFF; }

inline constexpr uint32_t kMessageSize = 36;
inline constexpr uint32_t kRequestRingSize = 36800;  // channel 0
inline constexpr uint32_t kDefaultBufferSize = 36800;
inline constexpr uint32_t kMinBufferSize = 8040;
inline constexpr uint32_t kMaxBufferSize = 1048500;
inline constexpr uint32_t kSystemAreaSize = 44012;
inline constexpr uint32_t kMaxDatagramSize = 1564;
inline constexpr size_t kMaxSystemNameLength = 31;
inline constexpr uint32_t kAnswerTimeoutMs = 20000;

// Which system a socket or channel belongs to.
struct SystemId {
    std::string name;
    bool localNames = false;  // the "TESSIL_" prefix instead of the global one
};

// "<prefix>_<system>_<kind>_<index>" (kind and index as 8 hex digits); mutexes, events and
// semaphores add "_MUTEX", "_EVENT" or "_SEMAPHORE", a mapping uses the base name itself.
std::string BaseName(const SystemId& system, uint32_t kind, uint32_t index);
inline std::string MutexName(const SystemId& system, uint32_t kind, uint32_t index) {
    return BaseName(system, kind, index) + "_MUTEX";
}
inline std::string EventName(const SystemId& system, uint32_t kind, uint32_t index) {
    return BaseName(system, kind, index) + "_EVENT";
}

// The control message. Field meanings vary a little per command (register carries the owner's
// process id in `address` and the socket type in `port`).
struct Message {
    uint32_t command = 0;
    uint32_t socketId = 0;
    uint32_t peerId = 0;
    uint32_t token = 0;  // tick count at which the socket registered
    uint32_t address = 0;
    uint32_t port = 0;  // 16 significant bits
    uint32_t bufferSize = 0;
    uint32_t threadId = 0;
    uint32_t length = 0;  // bytes of data following the message

    uint16_t Port() const { return static_cast<uint16_t>(port & 0xFFFF); }
};

// Little-endian, field by field, whatever the host order.
void EncodeMessage(const Message& message, uint8_t* out);
Message DecodeMessage(const uint8_t* in);

// The system area (user area of the system's mapping): "MS30", the result of the last
// registration (socket id, 0 = failure), a zero word, and then the token and process id of the
// registration that result answers, so that a client never takes a result meant for another.
struct Registration {
    uint32_t socketId = 0;
    uint32_t token = 0;
    uint32_t processId = 0;
};
inline constexpr size_t kSystemAreaUsed = 20;
void InitSystemArea(uint8_t* area);
bool IsSystemArea(const uint8_t* area);
void PutRegistration(uint8_t* area, const Registration& registration);
Registration GetRegistration(const uint8_t* area);

// Requested channel size → used size: 0 means the default, the rest is held to the limits.
uint32_t ClampBufferSize(uint32_t requested);

// Addresses exist only inside a system. Text is a decimal number; dotted text (what the generic
// 32-bit socket calls produce) is accepted too, and empty text means 0. Loopback and the limited
// broadcast address stand for "this system" and become 0. Nothing else parses.
std::optional<uint32_t> ParseAddress(const std::string& text);
std::string FormatAddress(uint32_t address);

}  // namespace comm::mem
