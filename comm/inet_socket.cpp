#include "comm/inet_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "comm/domain_ip_cache.h"
#include "comm/host_info.h"
#include "platform/text.h"

namespace comm {

namespace {

sockaddr* Raw(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }
const sockaddr* Raw(const sockaddr_in* address) {
    return reinterpret_cast<const sockaddr*>(address);
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

void Describe(const sockaddr_in& name, std::string* address, uint16_t* port) {
    if (address != nullptr) *address = IpAddressToText(ntohl(name.sin_addr.s_addr));
    if (port != nullptr) *port = ntohs(name.sin_port);
}

using NameQuery = int (*)(int, sockaddr*, socklen_t*);

bool QueryName(NameQuery query, int handle, std::string* address, uint16_t* port) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (query(handle, Raw(&name), &length) != 0 || name.sin_family != AF_INET) return false;
    Describe(name, address, port);
    return true;
}

// One system call moves at most what the int results can report.
size_t StepSize(size_t count) { return std::min<size_t>(count, INT_MAX); }

bool SetIntOption(int handle, int level, int option, int value) {
    return ::setsockopt(handle, level, option, &value, sizeof value) == 0;
}

// An IPv6 result that carries an IPv4 address in the IPv4-compatible (::a.b.c.d, but not :: or
// ::1) or IPv4-translated (::ffff:0:a.b.c.d) form; binding treats it as that IPv4 address.
bool EmbeddedIPv4(const sockaddr_in6& v6, sockaddr_in* v4) {
    static constexpr uint8_t kCompatible[12] = {};
    static constexpr uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    const uint8_t* bytes = v6.sin6_addr.s6_addr;
    uint32_t embedded = 0;
    std::memcpy(&embedded, bytes + 12, sizeof embedded);
    const bool compatible = std::memcmp(bytes, kCompatible, 12) == 0 && ntohl(embedded) > 1;
    if (!compatible && std::memcmp(bytes, kTranslated, 12) != 0) return false;
    *v4 = MakeAddress(ntohl(embedded), ntohs(v6.sin6_port));
    return true;
}

bool ToIPv4(const addrinfo& result, bool acceptEmbedded, sockaddr_in* v4) {
    if (result.ai_family == AF_INET && result.ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(v4, result.ai_addr, sizeof *v4);
        return true;
    }
    return result.ai_family == AF_INET6 && acceptEmbedded &&
           result.ai_addrlen >= sizeof(sockaddr_in6) &&
           EmbeddedIPv4(*reinterpret_cast<const sockaddr_in6*>(result.ai_addr), v4);
}

// The IPv4 results for a host (null = the wildcard address) and port, in the resolver's order.
// On failure errno says so: callers report errno, and the resolver's own codes are no errno.
std::vector<sockaddr_in> ResolveIPv4(const char* host, uint16_t port, int socketType,
                                     bool acceptEmbedded) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    addrinfo* results = nullptr;
    const int status = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &results);
    std::vector<sockaddr_in> addresses;
    if (status == 0) {
        for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
            sockaddr_in v4{};
            if (ToIPv4(*r, acceptEmbedded, &v4)) addresses.push_back(v4);
        }
        ::freeaddrinfo(results);
    }
    if (addresses.empty() && status != EAI_SYSTEM) errno = ENXIO;
    return addresses;
}

// Writes the time-out only when it changes. 0 is raised to 1 ms because a zero time-out means
// "wait forever" to the system; a negative value clears the time-out.
bool ApplyTimeout(int handle, int option, int milliseconds) {
    timeval wanted{};
    if (milliseconds >= 0) {
        const int effective = std::max(milliseconds, 1);
        wanted.tv_sec = effective / 1000;
        wanted.tv_usec = effective % 1000 * 1000;
    }
    timeval current{};
    socklen_t length = sizeof current;
    if (::getsockopt(handle, SOL_SOCKET, option, &current, &length) == 0 &&
        current.tv_sec == wanted.tv_sec && current.tv_usec == wanted.tv_usec)
        return true;
    return ::setsockopt(handle, SOL_SOCKET, option, &wanted, sizeof wanted) == 0;
}

bool IsBroadcastLooking(const sockaddr_in& target) {
    return (ntohl(target.sin_addr.s_addr) & 0xFF) == 0xFF;
}

}  // namespace

// Close waits for the callers counted here before it releases the descriptor: a number released
// while another thread is about to pass it to the system may by then name some other file or
// connection, whose data that thread would take.
template <typename Call>
auto CINetSocket::Blocking(Call call) {
    users_.fetch_add(1);
    const int handle = handle_;
    decltype(call(handle)) result = -1;
    if (handle < 0) {
        errno = EBADF;
    } else {
        do {
            result = call(handle);
        } while (result < 0 && errno == EINTR);
    }
    const int reason = errno;
    if (users_.fetch_sub(1) == 1) users_.notify_all();
    errno = reason;
    return result;
}

CINetSocket::~CINetSocket() { Close(); }

bool CINetSocket::Create(int type) {
    Close();
    if (type == kSocketStream) {
        const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (handle < 0) return false;
        SetIntOption(handle, SOL_SOCKET, SO_REUSEADDR, 1);
        SetIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
        handle_ = handle;
        return true;
    }
    if (type == kSocketDatagram) {
        // Unconnected UDP sockets here do not fail later reads after an ICMP port-unreachable,
        // so nothing has to be switched off for that.
        handle_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return handle_ >= 0;
    }
    errno = EINVAL;
    return false;
}

bool CINetSocket::BindW(uint16_t port, const std::string& address) {
    if (handle_ < 0) {
        errno = EBADF;
        return false;
    }
    const auto results =
        ResolveIPv4(address.empty() ? nullptr : address.c_str(), port, SOCK_STREAM, true);
    if (results.empty()) return false;
    sockaddr_in local = results.front();
    const uint32_t group = ntohl(local.sin_addr.s_addr);
    if (IN_MULTICAST(group)) local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(handle_, Raw(&local), sizeof local) != 0) return false;
    // A socket bound for a group but not in it would wait for datagrams that never come.
    return !IN_MULTICAST(group) || JoinGroup(group);
}

bool CINetSocket::JoinGroup(uint32_t group) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(group);
    membership.imr_interface.s_addr = htonl(multicastInterface_);
    if (::setsockopt(handle_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return false;
    multicastGroup_ = group;
    return true;
}

void CINetSocket::LeaveGroup(int handle) {
    if (multicastGroup_ == 0) return;
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(multicastGroup_);
    membership.imr_interface.s_addr = htonl(multicastInterface_);
    ::setsockopt(handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership);
    multicastGroup_ = 0;
}

bool CINetSocket::ConnectW(const std::string& host, uint16_t port) {
    std::vector<uint32_t> addresses;
    for (const sockaddr_in& result : ResolveIPv4(host.c_str(), port, SOCK_STREAM, false))
        addresses.push_back(ntohl(result.sin_addr.s_addr));
    return !addresses.empty() && ConnectAny(host, addresses, port);
}

bool CINetSocket::ConnectAny(const std::string& host, const std::vector<uint32_t>& addresses,
                             uint16_t port) {
    DomainIpCache& cache = DomainIpCache::Process();
    const std::string cached = cache.Lookup(host);
    std::vector<uint32_t> order = addresses;
    std::stable_partition(order.begin(), order.end(), [&cached](uint32_t address) {
        return platform::EqualsNoCase(IpAddressToText(address), cached);
    });
    for (const uint32_t address : order) {
        if (!ConnectTo(address, port)) continue;
        cache.Remember(host, IpAddressToText(address));
        return true;
    }
    return false;
}

bool CINetSocket::ConnectTo(uint32_t address, uint16_t port) {
    const sockaddr_in target = MakeAddress(address, port);
    const auto attempt = [&target](int handle) {
        return ::connect(handle, Raw(&target), sizeof target);
    };
    if (Blocking(attempt) == 0) return true;
    // A send time-out or a signal leaves the attempt running on in the background, and every
    // later attempt on this socket would be refused; dissolve it so the next one can start.
    if (errno == EINPROGRESS || errno == EALREADY) {
        const int reason = errno;
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        ::connect(handle_, &none, sizeof none);
        errno = reason;
    }
    return false;
}

bool CINetSocket::Listen(int backlog) { return ::listen(handle_, backlog) == 0; }

std::unique_ptr<CTSocket> CINetSocket::Accept() {
    const int handle = Blocking(
        [](int listening) { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); });
    if (handle < 0) return nullptr;
    std::unique_ptr<CINetSocket> accepted(new CINetSocket(handle));
    if (!SetIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1)) return nullptr;
    return accepted;
}

void CINetSocket::Close() {
    const int reason = errno;  // a caller closing after a failure still reads that failure
    const int handle = handle_.exchange(-1);
    if (handle >= 0) {
        LeaveGroup(handle);
        // Shutting down both directions, not just sending, is what wakes another thread blocked
        // in a receive, a send or an accept on this socket; close alone would leave it waiting.
        ::shutdown(handle, SHUT_RDWR);
        for (int users = users_.load(); users != 0; users = users_.load())
            users_.wait(users);
        ::close(handle);
    }
    broadcastEnabled_ = false;
    errno = reason;
}

bool CINetSocket::GetPeerName(std::string* address, uint16_t* port) {
    return QueryName(::getpeername, handle_, address, port);
}

bool CINetSocket::GetSockName(std::string* address, uint16_t* port) {
    return QueryName(::getsockname, handle_, address, port);
}

bool CINetSocket::GetOption(int option, void* value, uint32_t* length, int level) {
    if (length == nullptr) return false;
    socklen_t size = *length;
    if (::getsockopt(handle_, level, option, value, &size) != 0) return false;
    *length = size;
    return true;
}

bool CINetSocket::SetOption(int option, const void* value, uint32_t length, int level) {
    return ::setsockopt(handle_, level, option, value, length) == 0;
}

bool CINetSocket::SetSendTimeout(int milliseconds) {
    CTSocket::SetSendTimeout(milliseconds);
    return ApplyTimeout(handle_, SO_SNDTIMEO, milliseconds);
}

bool CINetSocket::SetRecvTimeout(int milliseconds) {
    CTSocket::SetRecvTimeout(milliseconds);
    return ApplyTimeout(handle_, SO_RCVTIMEO, milliseconds);
}

// MSG_NOSIGNAL: a peer that has gone away fails the send instead of killing the process.
int CINetSocket::Send(const void* data, size_t count) {
    return static_cast<int>(
        Blocking([&](int handle) { return ::send(handle, data, StepSize(count), MSG_NOSIGNAL); }));
}

int CINetSocket::Recv(void* buffer, size_t size) {
    return static_cast<int>(
        Blocking([&](int handle) { return ::recv(handle, buffer, StepSize(size), 0); }));
}

int CINetSocket::SendTo(const void* data, size_t count, uint16_t port, const std::string& host) {
    int result = -1;
    for (const sockaddr_in& target : ResolveIPv4(host.c_str(), port, SOCK_DGRAM, false)) {
        if (IsBroadcastLooking(target)) EnableBroadcastOnce();
        result = static_cast<int>(Blocking([&](int handle) {
            return ::sendto(handle, data, StepSize(count), MSG_NOSIGNAL, Raw(&target),
                            sizeof target);
        }));
    }
    return result;
}

void CINetSocket::EnableBroadcastOnce() {
    if (broadcastEnabled_) return;
    broadcastEnabled_ = SetIntOption(handle_, SOL_SOCKET, SO_BROADCAST, 1);
}

int CINetSocket::RecvFrom(void* buffer, size_t size, std::string* address, uint16_t* port) {
    sockaddr_in sender{};
    ssize_t received;
    // A refusal reported here belongs to an earlier datagram of ours, not to this read.
    do {
        received = Blocking([&](int handle) {
            socklen_t length = sizeof sender;
            return ::recvfrom(handle, buffer, StepSize(size), 0, Raw(&sender), &length);
        });
    } while (received < 0 && errno == ECONNREFUSED);
    if (received <= 0) return 0;
    Describe(sender, address, port);
    return static_cast<int>(received);
}

}  // namespace comm
