// CTSocket: the socket interface shared by the network sockets (TCP and UDP over IPv4) and the
// shared-memory sockets, so that framed messages travel over either the same way. Results follow
// the socket layer's rules: true/false, a count (<= 0 on failure), or null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace comm {

inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;

class CTSocket {
public:
    virtual ~CTSocket() = default;

    virtual std::unique_ptr<CTSocket> Accept() { return nullptr; }
    // 32-bit host-order address (0 = any), formatted as dotted text and passed to BindW.
    bool Bind(uint16_t port, uint32_t address);
    virtual bool BindW(uint16_t port, const std::string& address) = 0;
    virtual bool Create(int type) = 0;
    bool Connect(uint32_t address, uint16_t port);
    virtual bool ConnectW(const std::string& host, uint16_t port) = 0;
    virtual void Close() = 0;
    virtual bool Listen(int backlog) = 0;
    virtual bool GetPeerName(std::string* address, uint16_t* port) = 0;
    bool GetPeerAddr(uint32_t* address, uint16_t* port);
    virtual bool GetSockName(std::string* address, uint16_t* port) = 0;
    bool GetSockAddr(uint32_t* address, uint16_t* port);
    virtual int GetHandle() const = 0;
    virtual bool GetOption(int option, void* value, uint32_t* length, int level) = 0;
    virtual bool SetOption(int option, const void* value, uint32_t length, int level) = 0;
    // Stored here; a concrete socket also applies them. Negative = no time-out.
    virtual bool SetSendTimeout(int milliseconds);
    virtual bool SetRecvTimeout(int milliseconds);
    int GetSendTimeout() const { return sendTimeoutMs_; }
    int GetRecvTimeout() const { return recvTimeoutMs_; }
    // One send or receive: the count moved, or <= 0 on failure (0: closed or timed out).
    virtual int Send(const void* data, size_t count) = 0;
    virtual int Recv(void* buffer, size_t size) = 0;
    // Loop until every byte is moved; a step of 0 or fewer bytes fails the whole call.
    bool SendAll(const void* data, size_t count);
    bool RecvAll(void* buffer, size_t count);
    // Datagrams; the forms taking a 32-bit address convert it and call the text forms.
    virtual int SendTo(const void* data, size_t count, uint16_t port, const std::string& host) = 0;
    int SendToAddr(const void* data, size_t count, uint16_t port, uint32_t address);
    virtual int RecvFrom(void* buffer, size_t size, std::string* address, uint16_t* port) = 0;
    int RecvFromAddr(void* buffer, size_t size, uint32_t* address, uint16_t* port);

protected:
    int sendTimeoutMs_ = -1;
    int recvTimeoutMs_ = -1;
};

}  // namespace comm
