// CINetSocket: TCP and UDP over IPv4 behind the CTSocket interface. Host names resolve with the
// system resolver, trying a name's last good address first; datagrams to x.x.x.255 get broadcast
// permission on demand; binding to a multicast group joins it. Sockets are blocking, with the
// time-outs as their only bound, and never leak into child processes.
#pragma once

#include <atomic>
#include <vector>

#include "comm/t_socket.h"

namespace comm {

class CINetSocket : public CTSocket {
public:
    CINetSocket() = default;
    ~CINetSocket() override;
    CINetSocket(const CINetSocket&) = delete;
    CINetSocket& operator=(const CINetSocket&) = delete;

    // The accepted connection, with Nagle's delay off like every stream socket here.
    std::unique_ptr<CTSocket> Accept() override;
    // Empty text binds to every address. A multicast group (224.0.0.0 to 239.255.255.255) binds
    // to every address with the port and joins the group, which Close leaves again.
    bool BindW(uint16_t port, const std::string& address) override;
    bool Create(int type) override;
    bool ConnectW(const std::string& host, uint16_t port) override;
    // ConnectW after name resolution: tries the host-order addresses in order, the host's last
    // good address first, and remembers the one that answered for the next time.
    bool ConnectAny(const std::string& host, const std::vector<uint32_t>& addresses, uint16_t port);
    // Also ends a Recv, RecvFrom or Accept that another thread is blocked in on this socket.
    void Close() override;
    bool Listen(int backlog) override;
    bool GetPeerName(std::string* address, uint16_t* port) override;
    bool GetSockName(std::string* address, uint16_t* port) override;
    int GetHandle() const override { return handle_; }
    bool GetOption(int option, void* value, uint32_t* length, int level) override;
    bool SetOption(int option, const void* value, uint32_t length, int level) override;
    // 0 becomes 1 ms (0 would mean "wait forever" to the system); negative means no time-out.
    bool SetSendTimeout(int milliseconds) override;
    bool SetRecvTimeout(int milliseconds) override;
    int Send(const void* data, size_t count) override;
    int Recv(void* buffer, size_t size) override;
    // Sends to every IPv4 address the host resolves to; the result is that of the last send.
    int SendTo(const void* data, size_t count, uint16_t port, const std::string& host) override;
    int RecvFrom(void* buffer, size_t size, std::string* address, uint16_t* port) override;

    // Groups are joined on the interface the routing table picks for them unless an interface
    // address (host order) is given here, which keeps the membership on that interface.
    void SetMulticastInterface(uint32_t address) { multicastInterface_ = address; }

private:
    explicit CINetSocket(int handle) : handle_(handle) {}
    bool ConnectTo(uint32_t address, uint16_t port);
    bool JoinGroup(uint32_t group);
    void LeaveGroup(int handle);
    void EnableBroadcastOnce();
    template <typename Call>
    auto Blocking(Call call);

    // Atomic because Close may run on another thread than a blocked receive.
    std::atomic<int> handle_{-1};
    std::atomic<int> users_{0};  // threads inside a blocking call on handle_
    bool broadcastEnabled_ = false;
    uint32_t multicastGroup_ = 0;  // host order; 0 = none
    uint32_t multicastInterface_ = 0;
};

}  // namespace comm
