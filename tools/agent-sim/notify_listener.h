// The agent's ear for active polling: a UDP socket on a loopback address that receives the
// standby server's datagrams, checks their code and marker, and reads the announced IPv4
// addresses from them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/zcp_frame.h"
#include "comm/zcp_socket.h"

namespace agent_sim {

struct NotifyDatagram {
    std::string from;  // sender as "a.b.c.d:port"
    bool valid = false;
    std::string problem;              // why it is not valid
    std::vector<uint32_t> addresses;  // first octet in the most significant byte
};

// Checks one decoded datagram frame: code, marker with its zero byte, whole addresses.
NotifyDatagram ParseNotify(const comm::ZcpHeader& header, const comm::Bytes& body);

// One readable line, for example
// "notify from 127.0.0.1:40000: 2 address(es): 10.0.0.5, 127.0.0.1".
std::string DescribeNotify(const NotifyDatagram& datagram);

std::string DottedAddress(uint32_t address);

class NotifyListener {
public:
    using Sink = std::function<void(const NotifyDatagram&)>;

    explicit NotifyListener(Sink sink) : sink_(std::move(sink)) {}

    // Binds the UDP socket; the address must be a loopback address. Port 0 picks a free one.
    bool Open(const std::string& address, uint16_t port, std::string* error);
    uint16_t Port() const { return port_; }
    // Receives until the deadline or until cancel is set; frames that do not decode are not seen.
    void Run(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);

    uint32_t Valid() const { return valid_.load(); }
    uint32_t Invalid() const { return invalid_.load(); }

private:
    Sink sink_;
    comm::CZCPSocket socket_;
    uint16_t port_ = 0;
    std::atomic<uint32_t> valid_{0};
    std::atomic<uint32_t> invalid_{0};
};

}  // namespace agent_sim
