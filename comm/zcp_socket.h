// CZCPSocket: moves whole ZCP frames over one connection of either transport (TCP/UDP, or the
// shared-memory sockets). It owns the inner socket, what the connection has learned of its peer
// (PeerCaps), the lock that keeps frames of different threads from interleaving, and the counter
// that numbers requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "comm/t_socket.h"
#include "comm/zcp_frame.h"

namespace comm {

class CZCPSocket {
public:
    static constexpr int kKindNetwork = 1;
    static constexpr int kKindSharedMemory = 2;
    // The requested channel buffer size of a shared-memory socket (4 bytes).
    static constexpr int kMemoryOption = static_cast<int>(0x80000001u);

    // Makes the inner socket of a shared-memory CZCPSocket. The shared-memory transport registers
    // it when it is linked in; until then Create(kKindSharedMemory, …) fails.
    using SocketFactory = std::function<std::unique_ptr<CTSocket>()>;
    static void SetSharedMemoryFactory(SocketFactory factory);

    CZCPSocket();
    ~CZCPSocket();
    CZCPSocket(const CZCPSocket&) = delete;
    CZCPSocket& operator=(const CZCPSocket&) = delete;

    // A new CZCPSocket around the accepted connection, with its own PeerCaps and counter, and
    // this listening socket's frame limits.
    std::unique_ptr<CZCPSocket> Accept();
    bool Bind(uint16_t port, uint32_t address);
    bool BindW(uint16_t port, const std::string& address);
    // Replaces any previous inner socket; the peer is unknown again afterwards.
    bool Create(int kind, int type);
    bool Connect(uint32_t address, uint16_t port);
    bool ConnectW(const std::string& host, uint16_t port);
    int Close();
    // Wakes every thread blocked on this socket (read, write, accept) and makes the connection
    // end for the peer, but keeps the inner socket: another thread may still be inside a call on
    // it, and releasing the descriptor under it could hand that call someone else's connection.
    void Shutdown();
    bool Listen(int backlog);
    bool GetPeerName(std::string* address, uint16_t* port);
    bool GetPeerAddr(uint32_t* address, uint16_t* port);
    bool GetSockName(std::string* address, uint16_t* port);
    bool GetSockAddr(uint32_t* address, uint16_t* port);
    // Without an inner socket only kMemoryOption is known; it is kept for the next Create.
    bool GetOption(int option, void* value, uint32_t* length, int level);
    bool SetOption(int option, const void* value, uint32_t length, int level);
    bool SetSendTimeout(int milliseconds);
    bool SetRecvTimeout(int milliseconds);
    int GetSendTimeout() const;
    int GetRecvTimeout() const;

    // The largest bodies RecvFrame takes (FrameLimits{} unless set); kept across Create. Set it
    // before another thread receives on the socket.
    void SetFrameLimits(const FrameLimits& limits) { limits_ = limits; }
    const FrameLimits& GetFrameLimits() const { return limits_; }

    // body holds header.bodyLength bytes (null allowed only when that is 0).
    bool SendFrame(const ZcpHeader& header, const uint8_t* body);
    // One whole frame; false on a closed connection, a time-out or a frame that is not valid,
    // one beyond the frame limits included (after which the stream is unusable). The body's
    // buffer grows with the bytes that arrive, never ahead of them from the announced length.
    bool RecvFrame(ZcpHeader* header, Bytes* body);

    bool SendDatagram(const ZcpHeader& header, const uint8_t* body, uint16_t port,
                      uint32_t address);
    bool SendDatagram(const ZcpHeader& header, const uint8_t* body, uint16_t port,
                      const std::string& host);
    bool RecvDatagram(ZcpHeader* header, Bytes* body, std::string* address, uint16_t* port);
    bool RecvDatagram(ZcpHeader* header, Bytes* body, uint32_t* address, uint16_t* port);

    // Unframed bytes: the count moved, <= 0 on failure.
    int SendRaw(const void* data, size_t count);
    int RecvRaw(void* buffer, size_t size);
    // Discards whatever input is already waiting.
    bool Drain();

    // The next request number, never 0.
    uint32_t NextSeq();
    PeerCaps& Caps() { return peerCaps_; }

private:
    CZCPSocket(std::unique_ptr<CTSocket> inner, int kind, const FrameLimits& limits);
    // Reads into *frame until it holds total bytes, growing it as the bytes come.
    bool RecvGrowing(Bytes* frame, size_t total);

    std::unique_ptr<CTSocket> inner_;
    int kind_ = 0;
    PeerCaps peerCaps_;
    std::mutex sendMutex_;  // held for the whole write of one frame
    std::atomic<uint32_t> seq_;
    uint32_t memoryOption_ = 0;
    FrameLimits limits_;
};

}  // namespace comm
