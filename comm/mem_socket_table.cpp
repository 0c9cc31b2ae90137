/*
 * The socket table's bookkeeping: watching owner processes through pidfds, handing out ports for
 * binds to port 0, issuing socket ids, and binding, finding and removing rows. All of it works on
 * plain maps and counters under the caller's lock. RemoveWithPeers collects a closing socket
 * together with every socket tied to it through peerId or listenerId.
 */
#include "comm/mem_socket_table.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

#include "comm/mem_transport.h"

namespace comm::mem {

OwnerProcess::OwnerProcess(pid_t pid)
    : pidfd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1),
      goneAtStart_(pidfd_ < 0 && errno == ESRCH) {}

OwnerProcess::~OwnerProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Without a pidfd (no such pid given, or a kernel without pidfds) only the channel's existence
// tells whether the owner is still there.
bool OwnerProcess::Exited() const {
    if (pidfd_ < 0) return goneAtStart_;
    pollfd entry{pidfd_, POLLIN, 0};
    // A pidfd polls readable once its process has exited, and a zero timeout makes this a check
    // that never blocks.
    return ::poll(&entry, 1, 0) > 0;
}

PortCounter::PortCounter(uint32_t seed) {
    std::minstd_rand generator(seed);
    const uint32_t r = static_cast<uint32_t>(generator() % 32768);
    // This scales r from 0…32767 onto kFirst…kLimit. For example, r = 16384 gives 1024 +
    // 16384·3976/32767 = 1024 + 1988 = 3012.
    next_ = kFirst + r * kSpan / 32767;
}

std::optional<uint16_t> PortCounter::Take(const std::function<bool(uint16_t)>& isFree) {
    // This tries at most kSpan + 1 candidates, each port of the span once, before giving up.
    for (uint32_t step = 0; step <= kSpan; ++step) {
        uint32_t candidate = next_ + step;
        if (candidate >= kLimit) candidate -= kSpan + 1;
        const auto port = static_cast<uint16_t>(candidate);
        if (!isFree(port)) continue;
        // The next search starts just past the port handed out, so ports freed a moment ago are
        // not reused at once.
        next_ = candidate + 1 > kLimit ? kFirst : candidate + 1;
        return port;
    }
    return std::nullopt;
}

uint32_t SocketTable::NextId() {
    for (;;) {
        const uint32_t id = nextId_++;
        // The counter wraps past 0xFFFFFFFF to 1 instead of 0, so 0 is never issued as an id.
        if (nextId_ == 0) nextId_ = 1;
        if (!rows_.contains(id)) return id;
    }
}

void SocketTable::Add(Row row) {
    const uint32_t id = row.info.id;
    // A row with the same id is replaced.
    rows_[id] = std::move(row);
}

SocketTable::Row* SocketTable::Find(uint32_t id) {
    const auto found = rows_.find(id);
    return found == rows_.end() ? nullptr : &found->second;
}

SocketTable::Row* SocketTable::Find(uint32_t id, uint32_t token) {
    Row* row = Find(id);
    return row != nullptr && row->info.token == token ? row : nullptr;
}

bool SocketTable::PortFree(uint32_t type, uint32_t address, uint16_t port) const {
    for (const auto& [id, row] : rows_) {
        const SocketInfo& info = row.info;
        // Only bound sockets of the same type and address conflict, so a stream and a datagram
        // socket can share a port.
        if (info.bound && info.type == type && info.address == address && info.port == port)
            return false;
    }
    return true;
}

bool SocketTable::Bind(Row& row, uint32_t address, uint16_t port) {
    const uint32_t type = row.info.type;
    std::optional<uint16_t> taken;
    if (port == 0) {
        taken = ports_.Take([&](uint16_t candidate) { return PortFree(type, address, candidate); });
    } else if (PortFree(type, address, port)) {
        taken = port;
    }
    if (!taken) return false;
    row.info.bound = true;
    row.info.address = address;
    row.info.port = *taken;
    // Only datagram sockets change state on bind. A stream socket stays registered until it
    // listens or connects.
    if (type == 2) row.info.state = kStateBoundDatagram;
    return true;
}

SocketTable::Row* SocketTable::FindListener(uint32_t address, uint16_t port) {
    for (auto& [id, row] : rows_) {
        const SocketInfo& info = row.info;
        if (info.state == kStateListening && info.type == 1 && info.address == address &&
            info.port == port)
            return &row;
    }
    return nullptr;
}

SocketTable::Row* SocketTable::FindDatagramReceiver(uint32_t address, uint16_t port) {
    for (auto& [id, row] : rows_) {
        const SocketInfo& info = row.info;
        if (info.state == kStateBoundDatagram && info.address == address && info.port == port)
            return &row;
    }
    return nullptr;
}

std::vector<SocketTable::Row> SocketTable::RemoveWithPeers(uint32_t id) {
    std::vector<Row> removed;
    const Row* row = Find(id);
    if (row == nullptr) return removed;
    // The std::set removes duplicate ids. Ids that are no longer in the table are skipped below.
    std::set<uint32_t> ids{id, row->info.peerId};
    for (const auto& [otherId, other] : rows_) {
        const SocketInfo& info = other.info;
        if (info.peerId == id) ids.insert(otherId);
        // A connection waiting in a closed listener ends, and so does its connecting socket.
        if (info.listenerId == id) ids.insert({otherId, info.peerId});
    }
    for (uint32_t removedId : ids) {
        const auto found = rows_.find(removedId);
        if (found == rows_.end()) continue;
        // Rows are moved out in ascending id order, so the caller can still signal their channels.
        removed.push_back(std::move(found->second));
        rows_.erase(found);
    }
    return removed;
}

std::vector<uint32_t> SocketTable::Ids() const {
    std::vector<uint32_t> ids;
    for (const auto& [id, row] : rows_)
        ids.push_back(id);
    return ids;
}

std::vector<SocketInfo> SocketTable::Snapshot() const {
    std::vector<SocketInfo> rows;
    for (const auto& [id, row] : rows_)
        rows.push_back(row.info);
    return rows;
}

}  // namespace comm::mem
