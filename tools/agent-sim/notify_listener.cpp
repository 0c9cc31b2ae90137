/*
 * Receives UDP datagrams on a loopback address, checks each as a notification and hands the result
 * to a sink. Open must succeed before Run. Open binds the socket and sets a short receive timeout,
 * so Run's loop wakes every step to look at the deadline and the cancel flag. Each decoded frame
 * goes through ParseNotify, gets its sender filled in, raises the valid or invalid counter and
 * reaches the sink. DescribeNotify and DottedAddress turn the results into text.
 */
#include "tools/agent-sim/notify_listener.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "comm/t_socket.h"
#include "server/agents/agent_protocol.h"
#include "tools/agent-sim/agent_sim.h"

namespace agent_sim {
namespace {

// How long one receive waits before the time bound and the cancel flag are looked at again.
constexpr int kReceiveStepMs = 100;

}  // namespace

std::string DottedAddress(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

NotifyDatagram ParseNotify(const comm::ZcpHeader& header, const comm::Bytes& body) {
    NotifyDatagram datagram;
    char text[64];
    // The checks run in the order code, declared length, marker, address bytes, and only the first
    // failure is reported, with valid left false.
    if (header.code != agents::kNotifyCode) {
        std::snprintf(text, sizeof text, "code 0x%04X, not 0x%04X", header.code,
                      agents::kNotifyCode);
        datagram.problem = text;
        return datagram;
    }
    if (header.bodyLength != body.size()) {
        datagram.problem = "declared body length " + std::to_string(header.bodyLength) +
                           ", received " + std::to_string(body.size());
        return datagram;
    }
    const auto& marker = agents::kNotifyMarker;
    if (body.size() < agents::kNotifyMarkerSize ||
        !std::equal(marker.begin(), marker.end(), body.begin()) ||
        body[agents::kNotifyMarkerSize - 1] != 0) {
        datagram.problem = "no notification marker";
        return datagram;
    }
    // Everything after the marker must be whole four-byte addresses: a marker followed by 8 bytes
    // gives two addresses, while 6 bytes gives the problem "6 address bytes (not a positive
    // multiple of 4)".
    const size_t rest = body.size() - agents::kNotifyMarkerSize;
    if (rest == 0 || rest % 4 != 0) {
        datagram.problem = std::to_string(rest) + " address bytes (not a positive multiple of 4)";
        return datagram;
    }
    for (size_t at = agents::kNotifyMarkerSize; at < body.size(); at += 4) {
        uint32_t address = 0;
        std::memcpy(&address, body.data() + at, sizeof address);  // little-endian on the wire
        datagram.addresses.push_back(address);
    }
    datagram.valid = true;
    return datagram;
}

std::string DescribeNotify(const NotifyDatagram& datagram) {
    if (!datagram.valid) return "ignored datagram from " + datagram.from + ": " + datagram.problem;
    std::string line = "notify from " + datagram.from + ": " +
                       std::to_string(datagram.addresses.size()) + " address(es): ";
    for (size_t i = 0; i < datagram.addresses.size(); ++i)
        line += (i == 0 ? "" : ", ") + DottedAddress(datagram.addresses[i]);
    return line;
}

bool NotifyListener::Open(const std::string& address, uint16_t port, std::string* error) {
    // The loopback check comes before any socket is created, so a refused address leaves nothing
    // to close.
    if (!IsLoopbackAddress(address)) {
        *error = address + " is not a loopback address (127.0.0.0/8)";
        return false;
    }
    // GetSockName stores the port actually bound, so a request for port 0 learns the free port
    // that Port() reports. The receive timeout lets Run wake every kReceiveStepMs.
    if (!socket_.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketDatagram) ||
        !socket_.BindW(port, address) || !socket_.GetSockName(nullptr, &port_) ||
        !socket_.SetRecvTimeout(kReceiveStepMs)) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + " (UDP)";
        socket_.Close();
        return false;
    }
    return true;
}

void NotifyListener::Run(std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>* cancel) {
    // A null cancel pointer leaves only the deadline to end the loop. The deadline is noticed at
    // most one receive step late.
    while (std::chrono::steady_clock::now() < deadline && !(cancel != nullptr && cancel->load())) {
        comm::ZcpHeader header;
        comm::Bytes body;
        std::string address;
        uint16_t port = 0;
        // A false return, from a timeout or from a frame that does not decode, counts as neither
        // valid nor invalid.
        if (!socket_.RecvDatagram(&header, &body, &address, &port)) continue;
        NotifyDatagram datagram = ParseNotify(header, body);
        // The sender is filled in here because ParseNotify sees only the frame.
        datagram.from = address + ":" + std::to_string(port);
        // The counters are atomic so that Valid and Invalid can be read from another thread while
        // Run goes on; the sink is called on Run's thread.
        ++(datagram.valid ? valid_ : invalid_);
        if (sink_) sink_(datagram);
    }
}

}  // namespace agent_sim
