// What the standby server and the endpoint agents agree on: the ports, the message codes of a
// check-in, the layouts of the basic-information reply, and the active-polling datagram. The agent
// side (tools/agent-sim) reads the same constants, so they live here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "comm/zcp_frame.h"

namespace agents {

inline constexpr uint16_t kAgentPort = 8246;   // TCP: agents check in here
inline constexpr uint16_t kNotifyPort = 8235;  // UDP: agents listen for active polling here

// Check-in messages: the standby server sends the requests, the agent answers with replies of the
// same code.
inline constexpr uint16_t ZT_S_A_GET_BASIC_INFO = 0x6130;
inline constexpr uint16_t ZT_S_A_COMPLETE_CHECK = 0x6003;

// Basic-information reply: a 72-byte fixed part, then zero-terminated UTF-16LE strings. The reply's
// status selects three strings (0) or four (1); string 1 is the computer name.
inline constexpr size_t kBasicInfoFixedSize = 72;
inline constexpr size_t kBasicInfoComputerIdOffset = 0;
inline constexpr size_t kBasicInfoLength1Offset = 4;
inline constexpr size_t kBasicInfoLength2Offset = 44;
inline constexpr size_t kBasicInfoLength3Offset = 52;
inline constexpr size_t kBasicInfoLength4Offset = 54;  // status 1 only
inline constexpr uint32_t kBasicInfoThreeStrings = 0;
inline constexpr uint32_t kBasicInfoFourStrings = 1;
// The largest valid basic-information reply: four strings of the most a u16 length declares
// (524,360 bytes). No agent message is larger (the completion reply's body is never read), so it
// bounds every frame the agent listener takes.
inline constexpr uint32_t kMaxBasicInfoSize = kBasicInfoFixedSize + 4 * 2 * (0xFFFF + 1);

// Active polling: a datagram frame with this code whose body is the marker (32 characters and a
// zero byte) followed by the server's IPv4 addresses (u32 little-endian, first octet most
// significant).
inline constexpr uint16_t kNotifyCode = 0x7000;
inline constexpr std::string_view kNotifyMarker = "5E1A7C03B94D2F68A0C7E41D93B6F25A";
static_assert(kNotifyMarker.size() == 32);
inline constexpr size_t kNotifyMarkerSize = 33;

// The body of the active-polling datagram for these addresses.
comm::Bytes BuildNotifyBody(const std::vector<uint32_t>& addresses);

}  // namespace agents
