/*
 * Converts between the shared-memory protocol's values and their bytes and text. It builds object
 * names, packs the 36-byte control message little-endian, and lays out the registration words of
 * the system area. It also clamps channel sizes and parses in-system addresses. Writer and reader
 * share the same field lists and offsets, so the two sides stay byte-compatible.
 */
#include "comm/mem_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "comm/host_info.h"
#include "platform/text.h"

namespace comm::mem {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFF;

// Lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void Put32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* in) {
    uint32_t value = 0;
    // Walks from byte 3 down, so Get32 undoes Put32 exactly.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | in[i];
    return value;
}

std::optional<uint32_t> ParseDecimal(const std::string& text) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    // A sign, a value above 4294967295 or any trailing character all yield nullopt.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::string BaseName(const SystemId& system, uint32_t kind, uint32_t index) {
    // On Linux every object is machine-wide; the global prefix is the form other processes expect.
    const char* prefix = system.localNames ? "TESSIL_" : "Global\\TESSIL_";
    // Kind and index are zero-padded to eight hex digits, so 0x00030003 prints as 00030003.
    return platform::Format("%s_%s_%08x_%08x", prefix, system.name.c_str(), kind, index);
}

void EncodeMessage(const Message& message, uint8_t* out) {
    const uint32_t fields[] = {message.command,    message.socketId, message.peerId,
                               message.token,      message.address,  message.port,
                               message.bufferSize, message.threadId, message.length};
    // Nine fields of 4 bytes fill kMessageSize, so out needs 36 bytes; the order must match
    // DecodeMessage.
    for (uint32_t field : fields) {
        Put32(out, field);
        out += 4;
    }
}

Message DecodeMessage(const uint8_t* in) {
    Message message;
    uint32_t* fields[] = {&message.command,    &message.socketId, &message.peerId,
                          &message.token,      &message.address,  &message.port,
                          &message.bufferSize, &message.threadId, &message.length};
    for (uint32_t* field : fields) {
        *field = Get32(in);
        in += 4;
    }
    return message;
}

namespace {
constexpr uint8_t kAreaMagic[4] = {'M', 'S', '3', '0'};
}  // namespace

// Magic at 0, socket id at 4, zero word at 8, token at 12, process id at 16: 20 bytes,
// kSystemAreaUsed.
void InitSystemArea(uint8_t* area) {
    std::memcpy(area, kAreaMagic, sizeof kAreaMagic);
    PutRegistration(area, {});
    Put32(area + 8, 0);
}

bool IsSystemArea(const uint8_t* area) {
    return std::memcmp(area, kAreaMagic, sizeof kAreaMagic) == 0;
}

void PutRegistration(uint8_t* area, const Registration& registration) {
    Put32(area + 12, registration.token);
    Put32(area + 16, registration.processId);
    Put32(area + 4, registration.socketId);
}

Registration GetRegistration(const uint8_t* area) {
    return {Get32(area + 4), Get32(area + 12), Get32(area + 16)};
}

uint32_t ClampBufferSize(uint32_t requested) {
    // For example, 100 becomes 8040 and 2000000 becomes 1048500.
    if (requested == 0) return kDefaultBufferSize;
    return std::clamp(requested, kMinBufferSize, kMaxBufferSize);
}

std::optional<uint32_t> ParseAddress(const std::string& text) {
    std::optional<uint32_t> address;
    if (text.empty()) {
        address = 0;
    } else if (text.find('.') == std::string::npos) {
        address = ParseDecimal(text);
    } else if (text == "0.0.0.0") {
        address = 0;
    } else if (const uint32_t dotted = IpTextToAddress(text); dotted != 0) {
        address = dotted;
    }
    // A nullopt compares unequal to both values and passes through; decimal 2130706433 becomes 0
    // too.
    if (address == kLoopback || address == kLimitedBroadcast) address = 0;
    return address;
}

std::string FormatAddress(uint32_t address) { return std::to_string(address); }

}  // namespace comm::mem
