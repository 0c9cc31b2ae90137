/*
 * Builds the basic-information reply body. It fills the fixed part with a pattern, writes the
 * computer id at its offset, and appends three or four UTF-16LE strings whose lengths are stored
 * in the fixed part. It can also damage a built body for the bad-lengths fault, and it expands the
 * per-agent text patterns.
 */
#include "tools/agent-sim/basic_info.h"

#include <array>
#include <cstring>

#include "server/agents/agent_protocol.h"

namespace agent_sim {
namespace {

constexpr size_t kMaxStringLength = 0xFFFE;  // leaves room for the bad-lengths fault's +1

constexpr std::array<size_t, 4> kLengthOffsets = {
    agents::kBasicInfoLength1Offset, agents::kBasicInfoLength2Offset,
    agents::kBasicInfoLength3Offset, agents::kBasicInfoLength4Offset};

void WriteU16(comm::Bytes* body, size_t offset, uint16_t value) {
    (*body)[offset] = static_cast<uint8_t>(value & 0xFF);
    (*body)[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t ReadU16(const comm::Bytes& body, size_t offset) {
    return static_cast<uint16_t>(body[offset] | body[offset + 1] << 8);
}

// The agent information the standby server does not read. A fixed, non-zero pattern: it makes
// the bytes deterministic, and a reader that wrongly takes offset 54 as a fourth length in a
// three-string reply sees a large value instead of a harmless zero.
void FillAgentInformation(comm::Bytes* body) {
    // Offsets 0, 63 and 64 get 0x40, 0x7F and 0x40. The id and the lengths are written over this
    // pattern afterwards.
    for (size_t offset = 0; offset < agents::kBasicInfoFixedSize; ++offset)
        (*body)[offset] = static_cast<uint8_t>(0x40 | (offset & 0x3F));
}

}  // namespace

comm::Bytes BuildBasicInfo(uint32_t status, uint32_t computerId,
                           const std::vector<std::u16string>& strings) {
    const size_t count = status == agents::kBasicInfoFourStrings ? 4 : 3;
    comm::Bytes body(agents::kBasicInfoFixedSize, 0);
    FillAgentInformation(&body);
    // Copied in the host's byte order.
    std::memcpy(body.data() + agents::kBasicInfoComputerIdOffset, &computerId, sizeof computerId);
    for (size_t i = 0; i < count; ++i) {
        // Lengths count UTF-16 units, not bytes; e.g. "ab" declares 2 and adds 6 bytes, terminator
        // included.
        std::u16string_view text = i < strings.size() ? strings[i] : std::u16string_view{};
        text = text.substr(0, kMaxStringLength);
        WriteU16(&body, kLengthOffsets[i], static_cast<uint16_t>(text.size()));
        for (char16_t c : text) {
            body.push_back(static_cast<uint8_t>(c & 0xFF));
            body.push_back(static_cast<uint8_t>(c >> 8));
        }
        body.push_back(0);
        body.push_back(0);
    }
    return body;
}

void BreakDeclaredLengths(comm::Bytes* body) {
    // A body shorter than the fixed part is left alone. Otherwise a declared length of 7, for
    // example, becomes 8.
    if (body->size() < agents::kBasicInfoFixedSize) return;
    const size_t at = agents::kBasicInfoLength1Offset;
    WriteU16(body, at, static_cast<uint16_t>(ReadU16(*body, at) + 1));
}

std::string ExpandPattern(std::string_view pattern, uint32_t computerId) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A "%" with no character after it is copied as is; e.g. "50%%-%u" with id 7 gives
        // "50%-7".
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'u') {
                out += std::to_string(computerId);
                ++i;
                continue;
            }
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace agent_sim
