/*
 * Builds CTSocket's non-virtual helpers on its virtual calls. The 32-bit address forms convert to
 * or from dotted text around the text forms, the time-out setters only record values, and
 * SendAll/RecvAll loop over Send/Recv until every byte has moved.
 */
#include "comm/t_socket.h"

#include <algorithm>
#include <climits>

#include "comm/host_info.h"

namespace comm {

namespace {

// 0 means "any" or "no address"; the text forms take that as the empty text.
std::string AddressText(uint32_t address) {
    // Address 0 is passed on as empty text, not formatted.
    return address == 0 ? std::string() : IpAddressToText(address);
}

// One step moves at most what its int result can report.
size_t StepSize(size_t remaining) { return std::min<size_t>(remaining, INT_MAX); }

}  // namespace

bool CTSocket::Bind(uint16_t port, uint32_t address) { return BindW(port, AddressText(address)); }

bool CTSocket::Connect(uint32_t address, uint16_t port) {
    return ConnectW(AddressText(address), port);
}

bool CTSocket::GetPeerAddr(uint32_t* address, uint16_t* port) {
    std::string text;
    if (!GetPeerName(&text, port)) return false;
    // The address is written only after GetPeerName succeeded; a null pointer skips only the
    // conversion.
    if (address != nullptr) *address = IpTextToAddress(text);
    return true;
}

bool CTSocket::GetSockAddr(uint32_t* address, uint16_t* port) {
    std::string text;
    if (!GetSockName(&text, port)) return false;
    if (address != nullptr) *address = IpTextToAddress(text);
    return true;
}

bool CTSocket::SetSendTimeout(int milliseconds) {
    sendTimeoutMs_ = milliseconds;
    return true;
}

bool CTSocket::SetRecvTimeout(int milliseconds) {
    recvTimeoutMs_ = milliseconds;
    return true;
}

bool CTSocket::SendAll(const void* data, size_t count) {
    const char* next = static_cast<const char*>(data);
    for (size_t remaining = count; remaining > 0;) {
        // Each step asks for at most INT_MAX bytes, so a 3 GB buffer takes at least two calls. A
        // result of 0 or less fails the whole call, and earlier steps may already have sent part
        // of the data.
        const int sent = Send(next, StepSize(remaining));
        if (sent <= 0) return false;
        next += sent;
        remaining -= static_cast<size_t>(sent);
    }
    return true;
}

bool CTSocket::RecvAll(void* buffer, size_t count) {
    char* next = static_cast<char*>(buffer);
    for (size_t remaining = count; remaining > 0;) {
        const int received = Recv(next, StepSize(remaining));
        // A failure partway through leaves the bytes read so far in the buffer.
        if (received <= 0) return false;
        next += received;
        remaining -= static_cast<size_t>(received);
    }
    return true;
}

int CTSocket::SendToAddr(const void* data, size_t count, uint16_t port, uint32_t address) {
    return SendTo(data, count, port, AddressText(address));
}

int CTSocket::RecvFromAddr(void* buffer, size_t size, uint32_t* address, uint16_t* port) {
    std::string text;
    const int received = RecvFrom(buffer, size, &text, port);
    // *address is set only when data arrived; on 0 or a failure it keeps its old value.
    if (received > 0 && address != nullptr) *address = IpTextToAddress(text);
    return received;
}

}  // namespace comm
