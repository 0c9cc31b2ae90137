/*
 * Builds the active-polling datagram body: the 32-character marker, a zero byte, then each address
 * as four bytes, low byte first.
 */
#include "server/agents/agent_protocol.h"

namespace agents {

comm::Bytes BuildNotifyBody(const std::vector<uint32_t>& addresses) {
    comm::Bytes body(kNotifyMarker.begin(), kNotifyMarker.end());
    body.push_back(0);
    for (const uint32_t address : addresses) {
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(static_cast<uint8_t>(address >> shift));
    }
    return body;
}

}  // namespace agents
