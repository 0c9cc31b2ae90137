// CMemSocket: a stream or datagram socket inside a shared-memory socket system (hosted by a
// CMemSocketSystem in some process on this machine), behind the CTSocket interface. Every control
// step is a request on the system's channel 0; register, bind, listen and connect are answered
// within 20 s (on the socket's own channel, registration through the system area). Stream data
// goes straight from the sender into the peer's channel.
//
// Addresses and ports exist only inside the system. Address text is a decimal number (dotted
// text is accepted as well); 127.0.0.1 and 255.255.255.255 stand for 0.
//
// Close may run on another thread while one thread is blocked in Recv, Accept or an answer wait
// and another in Send: it wakes them, and the channels they use stay valid until they return.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comm/mem_protocol.h"
#include "comm/t_socket.h"
#include "comm/zcp_frame.h"

namespace comm {

class CMemTransport;

// The system that sockets created from now on in this process join (the console sets
// "QUENBY3" at start). CMemSocketSystem::Start also sets it.
void SetDefaultSystemName(const std::string& name, bool localNames = false);
mem::SystemId DefaultSystem();

// Makes CZCPSocket::Create(kKindSharedMemory, …) build CMemSockets. Called once by each program
// that uses the transport (an explicit call rather than a static initialiser, which a static
// library may silently drop).
void EnableSharedMemorySockets();

class CMemSocket : public CTSocket {
public:
    static constexpr int kStateClosed = 0;
    static constexpr int kStateRegistered = 1;
    static constexpr int kStateListening = 2;
    static constexpr int kStateConnecting = 3;
    static constexpr int kStateConnected = 4;
    static constexpr int kStateBoundDatagram = 5;
    // The one option: the requested channel buffer size (4 bytes; 0 = the default).
    static constexpr int kBufferOption = static_cast<int>(0x80000001u);

    CMemSocket() = default;
    ~CMemSocket() override;
    CMemSocket(const CMemSocket&) = delete;
    CMemSocket& operator=(const CMemSocket&) = delete;

    // Waits (without time-out) until a connection arrives or the socket is closed.
    std::unique_ptr<CTSocket> Accept() override;
    bool BindW(uint16_t port, const std::string& address) override;
    // Registers in the process's default system.
    bool Create(int type) override;
    bool ConnectW(const std::string& host, uint16_t port) override;
    void Close() override;
    bool Listen(int backlog) override;
    bool GetPeerName(std::string* address, uint16_t* port) override;
    bool GetSockName(std::string* address, uint16_t* port) override;
    // The socket id, -1 when closed.
    int GetHandle() const override;
    bool GetOption(int option, void* value, uint32_t* length, int level) override;
    bool SetOption(int option, const void* value, uint32_t length, int level) override;
    // Connected only (else -1); the count moved, 0 on time-out, -1 on failure.
    int Send(const void* data, size_t count) override;
    int Recv(void* buffer, size_t size) override;
    // Bound datagram sockets only; at most 1,564 bytes (more returns 0 and sends nothing).
    int SendTo(const void* data, size_t count, uint16_t port, const std::string& host) override;
    // One datagram, cut to `size` bytes; 0 on time-out or when something else arrived.
    int RecvFrom(void* buffer, size_t size, std::string* address, uint16_t* port) override;

    int State() const;
    // The last channel status (mem::kStatus…); kept across Close so callers can see why.
    uint32_t LastStatus() const { return status_.load(); }

private:
    struct Channels {
        std::shared_ptr<CMemTransport> requests;  // channel 0
        std::shared_ptr<CMemTransport> own;
        std::shared_ptr<CMemTransport> peer;  // connected stream sockets
    };
    Channels CurrentChannels() const;
    bool Register(int type);
    // Sends a request and reads the answer (expected command `answer`) from the own channel.
    bool Exchange(const mem::Message& request, uint32_t answer, mem::Message* reply);
    mem::Message Request(uint32_t code) const;
    bool BindTo(uint32_t address, uint16_t port);
    // Sets up a socket for a connection the listener was told of; false if it went away.
    bool AdoptAccepted(const CMemSocket& listener, const mem::Message& event);
    bool Record(const CMemTransport* transport, bool succeeded);

    mutable std::mutex mutex_;  // guards every field below against a Close from another thread
    mem::SystemId system_;
    int type_ = 0;
    int state_ = kStateClosed;
    uint32_t id_ = 0;
    uint32_t token_ = 0;
    bool bound_ = false;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
    uint32_t peerId_ = 0;
    uint32_t peerAddress_ = 0;
    uint16_t peerPort_ = 0;
    uint32_t bufferOption_ = 0;
    Channels channels_;
    std::atomic<uint32_t> status_{mem::kStatusOk};
};

}  // namespace comm
