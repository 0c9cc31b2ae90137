// The agent's answer to the basic-information request: the body builder (a 72-byte fixed part and
// zero-terminated UTF-16LE strings) and the text patterns that give every simulated agent its own
// name and strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comm/zcp_frame.h"

namespace agent_sim {

// The body for a reply with this status: 1 carries four strings, 0 three (missing strings are
// sent empty, extra ones are left out). Strings longer than a 16-bit length can declare are cut.
comm::Bytes BuildBasicInfo(uint32_t status, uint32_t computerId,
                           const std::vector<std::u16string>& strings);

// Declares string 1 one character longer than it is, so that the declared lengths no longer add
// up to the body's size.
void BreakDeclaredLengths(comm::Bytes* body);

// Replaces "%u" with the computer id and "%%" with "%"; every other character, a lone "%"
// included, stays as written. The pattern is never handed to printf.
std::string ExpandPattern(std::string_view pattern, uint32_t computerId);

}  // namespace agent_sim
