// The socket system's record of every registered socket and of who is bound, listening or
// connected, with the port numbers it hands out. Plain data under the caller's lock: the system's
// threads own the locking and all channel traffic.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace comm {

class CMemTransport;

namespace mem {

// A socket's state as the system sees it; the status rows are those listening, connected or
// receiving datagrams.
inline constexpr int kStateRegistered = 1;
inline constexpr int kStateListening = 2;
inline constexpr int kStateConnected = 4;
inline constexpr int kStateBoundDatagram = 5;

struct SocketInfo {
    uint32_t id = 0;
    uint32_t type = 0;  // 1 stream, 2 datagram
    uint32_t token = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    bool bound = false;
    uint32_t address = 0;
    uint16_t port = 0;
    // Connected sockets: each other's id. A server-side socket names its connecting socket
    // from the moment it is created, before the accept.
    uint32_t peerId = 0;
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    uint32_t bufferSize = 0;
    int state = kStateRegistered;
    uint32_t listenerId = 0;  // a server-side socket not accepted yet: the listener it waits in
};

// Tells whether a socket's owner process has ended. A pid alone could be reused by a new
// process; a pidfd keeps naming the process it was opened for.
class OwnerProcess {
public:
    explicit OwnerProcess(pid_t pid);
    ~OwnerProcess();
    OwnerProcess(const OwnerProcess&) = delete;
    OwnerProcess& operator=(const OwnerProcess&) = delete;
    bool Exited() const;

private:
    int pidfd_;
    bool goneAtStart_;
};

// Port numbers for binds to port 0: a counter that starts at a random point of 1,024 … 5,000 and
// moves past each port it hands out.
class PortCounter {
public:
    static constexpr uint32_t kFirst = 1024;
    static constexpr uint32_t kSpan = 3976;
    static constexpr uint32_t kLimit = 5000;

    explicit PortCounter(uint32_t seed);
    uint32_t Next() const { return next_; }
    // The first candidate from the counter on that isFree accepts, or none.
    std::optional<uint16_t> Take(const std::function<bool(uint16_t)>& isFree);

private:
    uint32_t next_;
};

class SocketTable {
public:
    struct Row {
        SocketInfo info;
        // The system's own endpoint of the socket's channel, held from registration until the
        // first bind or accept so the channel cannot vanish before its owner has opened it.
        std::shared_ptr<CMemTransport> systemEnd;
        std::shared_ptr<OwnerProcess> owner;
    };

    explicit SocketTable(uint32_t portSeed) : ports_(portSeed) {}

    // A socket id not in use, from a counter that never yields 0.
    uint32_t NextId();
    void Add(Row row);
    Row* Find(uint32_t id);
    // The socket, if the token matches the one it registered with.
    Row* Find(uint32_t id, uint32_t token);
    // Binds the socket to the address and port (0 = the next free one from the counter).
    // False when the port is held by a socket of the same type on the same address.
    bool Bind(Row& row, uint32_t address, uint16_t port);
    Row* FindListener(uint32_t address, uint16_t port);
    Row* FindDatagramReceiver(uint32_t address, uint16_t port);
    void Remove(uint32_t id) { rows_.erase(id); }
    // Removes the socket, every socket connected to it, and the connections waiting in it when it
    // is a listener.
    std::vector<Row> RemoveWithPeers(uint32_t id);
    std::vector<uint32_t> Ids() const;
    std::vector<SocketInfo> Snapshot() const;
    void Clear() { rows_.clear(); }

private:
    bool PortFree(uint32_t type, uint32_t address, uint16_t port) const;

    std::map<uint32_t, Row> rows_;
    uint32_t nextId_ = 1;
    PortCounter ports_;
};

}  // namespace mem
}  // namespace comm
