// Every datagram and connection here stays on 127.0.0.0/8.
#include "comm/inet_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/domain_ip_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
// Bounds every blocking call, so that a fault fails a test instead of hanging it.
constexpr int kSafetyMs = 5000;

int IntOption(const comm::CTSocket& socket, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(socket.GetHandle(), level, option, &value, &length) != 0) return -1;
    return value;
}

long TimeoutMs(const comm::CTSocket& socket, int option) {
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(socket.GetHandle(), SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value.tv_sec * 1000 + value.tv_usec / 1000;
}

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A stream socket listening on a loopback address, on the given port or one the system picks.
struct Listener {
    comm::CINetSocket socket;
    uint16_t port = 0;

    bool Open(const std::string& address = "127.0.0.1", uint16_t wanted = 0, int backlog = 5) {
        return socket.Create(comm::kSocketStream) && socket.SetRecvTimeout(kSafetyMs) &&
               socket.BindW(wanted, address) && socket.Listen(backlog) &&
               socket.GetSockName(nullptr, &port);
    }
};

// A client connected to a listener on 127.0.0.1, and the server side of that connection.
class InetConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener_.Open());
        ASSERT_TRUE(client_.Create(comm::kSocketStream));
        ASSERT_TRUE(client_.Connect(kLoopback, listener_.port));
        server_ = listener_.socket.Accept();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(client_.SetRecvTimeout(kSafetyMs));
        ASSERT_TRUE(server_->SetRecvTimeout(kSafetyMs));
    }

    Listener listener_;
    comm::CINetSocket client_;
    std::unique_ptr<comm::CTSocket> server_;
};

TEST_F(InetConnection, CarriesBytesBothWaysAndNamesBothEnds) {
    std::string address;
    uint16_t port = 0;
    ASSERT_TRUE(listener_.socket.GetSockName(&address, &port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_NE(port, 0);

    ASSERT_TRUE(client_.SendAll("hello", 5));
    char request[5];
    ASSERT_TRUE(server_->RecvAll(request, sizeof request));
    EXPECT_EQ(std::string(request, 5), "hello");
    ASSERT_TRUE(server_->SendAll("world!", 6));
    char reply[6];
    ASSERT_TRUE(client_.RecvAll(reply, sizeof reply));
    EXPECT_EQ(std::string(reply, 6), "world!");

    uint32_t clientAddress = 0, peerAddress = 0;
    uint16_t clientPort = 0, peerPort = 0;
    ASSERT_TRUE(client_.GetSockAddr(&clientAddress, &clientPort));
    ASSERT_TRUE(server_->GetPeerAddr(&peerAddress, &peerPort));
    EXPECT_EQ(peerAddress, kLoopback);
    EXPECT_EQ(peerAddress, clientAddress);
    EXPECT_EQ(peerPort, clientPort);
    ASSERT_TRUE(client_.GetPeerName(&address, &port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, listener_.port);
}

// Frames are small and latency matters; no socket may survive into a program we start.
TEST_F(InetConnection, StreamSocketsHaveNoDelayReuseAndCloseOnExec) {
    EXPECT_EQ(IntOption(listener_.socket, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(IntOption(client_, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOption(*server_, IPPROTO_TCP, TCP_NODELAY), 1);
    for (const comm::CTSocket* socket : {static_cast<const comm::CTSocket*>(&listener_.socket),
                                         static_cast<const comm::CTSocket*>(&client_),
                                         static_cast<const comm::CTSocket*>(server_.get())}) {
        EXPECT_TRUE(::fcntl(socket->GetHandle(), F_GETFD) & FD_CLOEXEC);
    }
    comm::CINetSocket datagram;
    ASSERT_TRUE(datagram.Create(comm::kSocketDatagram));
    EXPECT_TRUE(::fcntl(datagram.GetHandle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(InetConnection, RecvAllGathersSeveralPartialWrites) {
    std::string sent(30000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 % 251);
    std::thread writer([&] {
        for (size_t offset = 0; offset < sent.size(); offset += 10000) {
            server_->SendAll(sent.data() + offset, 10000);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::string received(sent.size(), '\0');
    EXPECT_TRUE(client_.RecvAll(received.data(), received.size()));
    writer.join();
    EXPECT_EQ(received, sent);
}

TEST_F(InetConnection, RecvAllFailsWhenThePeerClosesMidway) {
    ASSERT_TRUE(server_->SendAll("12345", 5));
    server_->Close();
    char buffer[10];
    EXPECT_FALSE(client_.RecvAll(buffer, sizeof buffer));
}

// Writing to a vanished peer must fail the call, not raise SIGPIPE and end the process.
TEST_F(InetConnection, SendingToAVanishedPeerFailsWithoutEndingTheProcess) {
    server_.reset();
    const std::string chunk(65536, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !client_.SendAll(chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
}

// A transfer ends its receive thread by closing the socket from another thread.
TEST_F(InetConnection, CloseEndsAReceiveBlockedInAnotherThread) {
    const Clock::time_point start = Clock::now();
    int result = 1;
    std::thread reader([&] {
        char byte;
        result = client_.Recv(&byte, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client_.Close();
    reader.join();
    EXPECT_LE(result, 0);
    EXPECT_LT(MillisecondsSince(start), kSafetyMs / 2);
    EXPECT_EQ(client_.GetHandle(), -1);
}

TEST(CINetSocket, CloseEndsAnAcceptBlockedInAnotherThread) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    const Clock::time_point start = Clock::now();
    std::unique_ptr<comm::CTSocket> accepted;
    std::thread acceptor([&] { accepted = listener.socket.Accept(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.socket.Close();
    acceptor.join();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_LT(MillisecondsSince(start), kSafetyMs / 2);
}

struct TimeoutCase {
    int milliseconds;
    long expectedAtLeastMs;
    long expectedAtMostMs;  // the system may round up to its clock tick
};

TEST_F(InetConnection, TimeoutsOfZeroBecomeOneMillisecondAndNegativeMeansNone) {
    const TimeoutCase cases[] = {{0, 1, 20}, {250, 250, 270}, {-1, 0, 0}, {1500, 1500, 1520}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        ASSERT_TRUE(client_.SetRecvTimeout(c.milliseconds));
        ASSERT_TRUE(client_.SetSendTimeout(c.milliseconds));
        EXPECT_EQ(client_.GetRecvTimeout(), c.milliseconds);
        EXPECT_EQ(client_.GetSendTimeout(), c.milliseconds);
        for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            EXPECT_GE(TimeoutMs(client_, option), c.expectedAtLeastMs);
            EXPECT_LE(TimeoutMs(client_, option), c.expectedAtMostMs);
        }
    }
}

TEST_F(InetConnection, RecvWithAZeroTimeoutReturnsPromptlyOnAnIdleSocket) {
    ASSERT_TRUE(client_.SetRecvTimeout(0));
    const Clock::time_point start = Clock::now();
    char byte;
    EXPECT_LE(client_.Recv(&byte, 1), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_LT(MillisecondsSince(start), 1000);
}

// The stored values are what callers read back, even before there is a socket to apply them to.
TEST(CINetSocket, TimeoutsAreStoredWithoutASocket) {
    comm::CINetSocket socket;
    EXPECT_EQ(socket.GetRecvTimeout(), -1);
    EXPECT_EQ(socket.GetSendTimeout(), -1);
    EXPECT_FALSE(socket.SetRecvTimeout(300));
    EXPECT_EQ(socket.GetRecvTimeout(), 300);
}

struct BindCase {
    const char* text;
    const char* bound;  // null: the bind fails
};

// The IPv6 forms that carry an IPv4 address bind to that address; other IPv6 results are skipped.
TEST(CINetSocket, BindResolvesItsAddressTextAndEmptyMeansEveryAddress) {
    const BindCase cases[] = {
        {"", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"::127.0.0.2", "127.0.0.2"},
        {"::ffff:0:127.0.0.3", "127.0.0.3"},
        {"::1", nullptr},
        {"::", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        comm::CINetSocket socket;
        ASSERT_TRUE(socket.Create(comm::kSocketStream));
        const bool bound = socket.BindW(0, c.text);
        EXPECT_EQ(bound, c.bound != nullptr);
        if (!bound) {
            ASSERT_TRUE(socket.Bind(0, kLoopback));  // the socket stays usable
        }
        std::string address;
        uint16_t port = 0;
        ASSERT_TRUE(socket.GetSockName(&address, &port));
        EXPECT_EQ(address, c.bound != nullptr ? c.bound : "127.0.0.1");
        EXPECT_NE(port, 0);
    }

    comm::CINetSocket any;
    ASSERT_TRUE(any.Create(comm::kSocketDatagram));
    ASSERT_TRUE(any.Bind(0, 0));
    uint32_t address = 1;
    ASSERT_TRUE(any.GetSockAddr(&address, nullptr));
    EXPECT_EQ(address, 0u);
}

TEST(CINetSocket, ABindConflictLeavesTheSocketUsable) {
    Listener taken;
    ASSERT_TRUE(taken.Open());
    comm::CINetSocket socket;
    ASSERT_TRUE(socket.Create(comm::kSocketStream));
    EXPECT_FALSE(socket.BindW(taken.port, "127.0.0.1"));
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_TRUE(socket.BindW(0, "127.0.0.1"));
    EXPECT_TRUE(socket.Listen(5));
}

// Failed attempts of every kind leave the socket able to connect afterwards.
TEST(CINetSocket, FailedConnectsLeaveTheSocketUsable) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    comm::CINetSocket reserved;  // holds a port that nobody listens on
    ASSERT_TRUE(reserved.Create(comm::kSocketStream));
    ASSERT_TRUE(reserved.BindW(0, "127.0.0.1"));
    uint16_t refusedPort = 0;
    ASSERT_TRUE(reserved.GetSockName(nullptr, &refusedPort));

    comm::CINetSocket client;
    ASSERT_TRUE(client.Create(comm::kSocketStream));
    EXPECT_FALSE(client.ConnectW("127.0.0.1", refusedPort));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(client.ConnectW("", listener.port));  // no address to resolve
    EXPECT_FALSE(client.Connect(0, listener.port));
    EXPECT_FALSE(client.ConnectW("::1", listener.port));  // IPv6 only: nothing to try
    EXPECT_TRUE(client.ConnectW("127.0.0.1", listener.port));
    EXPECT_NE(listener.socket.Accept(), nullptr);
}

// A connect that times out is still running in the background; it must not block the next one.
TEST(CINetSocket, AConnectThatTimesOutLeavesTheSocketUsable) {
    Listener full;
    ASSERT_TRUE(full.Open("127.0.0.1", 0, 0));
    // With a backlog of 0 the queue holds one connection; further handshakes go unanswered.
    std::vector<std::unique_ptr<comm::CINetSocket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(std::make_unique<comm::CINetSocket>());
        ASSERT_TRUE(fillers.back()->Create(comm::kSocketStream));
        ASSERT_TRUE(fillers.back()->SetSendTimeout(200));
        fillers.back()->Connect(kLoopback, full.port);
    }
    comm::CINetSocket client;
    ASSERT_TRUE(client.Create(comm::kSocketStream));
    ASSERT_TRUE(client.SetSendTimeout(200));
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.Connect(kLoopback, full.port));
    EXPECT_LT(MillisecondsSince(start), kSafetyMs / 2);

    Listener open;
    ASSERT_TRUE(open.Open());
    EXPECT_TRUE(client.Connect(kLoopback, open.port));
    EXPECT_NE(open.socket.Accept(), nullptr);
}

std::string PeerOf(comm::CTSocket& socket) {
    std::string address;
    socket.GetPeerName(&address, nullptr);
    return address;
}

std::string CachedAddress(const std::string& host) {
    for (const auto& item : comm::DomainIpCache::Process().Entries())
        if (item.host == host) return item.address;
    return "";
}

// Two listeners on one port at different loopback addresses stand for a host name with two
// addresses, so the order of the attempts shows in which of them accepts.
class InetHostAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first_.Open("127.0.0.3"));
        for (int attempt = 0; attempt < 10 && !second_.Open("127.0.0.2", first_.port); ++attempt) {
            first_.socket.Close();
            ASSERT_TRUE(first_.Open("127.0.0.3"));
        }
        ASSERT_EQ(second_.port, first_.port);
    }

    bool ConnectTo(comm::CINetSocket& client, const std::string& host) {
        return client.Create(comm::kSocketStream) &&
               client.ConnectAny(host, {0x7F000003, 0x7F000002}, first_.port);
    }

    Listener first_;   // 127.0.0.3, first in the resolver's order
    Listener second_;  // 127.0.0.2
};

TEST_F(InetHostAddresses, TriesTheLastGoodAddressBeforeAnyOther) {
    comm::CINetSocket client;
    comm::DomainIpCache::Process().Remember("cached-first.test", "127.0.0.2");
    ASSERT_TRUE(ConnectTo(client, "cached-first.test"));
    EXPECT_EQ(PeerOf(client), "127.0.0.2");

    ASSERT_TRUE(ConnectTo(client, "uncached.test"));
    EXPECT_EQ(PeerOf(client), "127.0.0.3");
    EXPECT_EQ(CachedAddress("uncached.test"), "127.0.0.3");
    EXPECT_EQ(comm::DomainIpCache::Process().Entries().front().host, "uncached.test");
}

TEST_F(InetHostAddresses, AStaleCachedAddressGivesWayAndIsReplaced) {
    comm::CINetSocket client;
    comm::DomainIpCache::Process().Remember("moved.test", "127.0.0.2");
    second_.socket.Close();
    ASSERT_TRUE(ConnectTo(client, "moved.test"));
    EXPECT_EQ(PeerOf(client), "127.0.0.3");
    EXPECT_EQ(CachedAddress("moved.test"), "127.0.0.3");
}

TEST(CINetSocket, RemembersNamesButNeverLiteralAddresses) {
    Listener listener;
    ASSERT_TRUE(listener.Open());
    comm::CINetSocket literal;
    ASSERT_TRUE(literal.Create(comm::kSocketStream));
    ASSERT_TRUE(literal.ConnectW("127.0.0.1", listener.port));
    EXPECT_EQ(CachedAddress("127.0.0.1"), "");

    comm::CINetSocket named;
    ASSERT_TRUE(named.Create(comm::kSocketStream));
    ASSERT_TRUE(named.ConnectW("localhost", listener.port));
    EXPECT_EQ(CachedAddress("localhost"), "127.0.0.1");
}

TEST(CINetSocket, DatagramsRoundTripWithTheSenderNamed) {
    uint16_t port = 0;
    comm::CINetSocket receiver;
    ASSERT_TRUE(receiver.Create(comm::kSocketDatagram));
    ASSERT_TRUE(receiver.SetRecvTimeout(kSafetyMs));
    ASSERT_TRUE(receiver.Bind(0, kLoopback));
    ASSERT_TRUE(receiver.GetSockName(nullptr, &port));
    comm::CINetSocket sender;
    ASSERT_TRUE(sender.Create(comm::kSocketDatagram));
    ASSERT_TRUE(sender.Bind(0, kLoopback));
    uint16_t senderPort = 0;
    ASSERT_TRUE(sender.GetSockName(nullptr, &senderPort));

    EXPECT_EQ(sender.SendTo("ping", 4, port, "127.0.0.1"), 4);
    char buffer[16];
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(receiver.RecvFrom(buffer, sizeof buffer, &from, &fromPort), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, senderPort);

    EXPECT_EQ(sender.SendToAddr("pong!", 5, port, kLoopback), 5);
    uint32_t fromAddress = 0;
    ASSERT_EQ(receiver.RecvFromAddr(buffer, sizeof buffer, &fromAddress, &fromPort), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");
    EXPECT_EQ(fromAddress, kLoopback);

    EXPECT_EQ(sender.SendTo("by name", 7, port, "localhost"), 7);
    ASSERT_EQ(receiver.RecvFrom(buffer, sizeof buffer, nullptr, nullptr), 7);

    EXPECT_LE(sender.SendToAddr("nowhere", 7, port, 0), 0);  // 0 is no address
    ASSERT_TRUE(receiver.SetRecvTimeout(0));
    EXPECT_EQ(receiver.RecvFrom(buffer, sizeof buffer, &from, &fromPort), 0);
}

// A refusal of an earlier datagram (the peer's port was closed then) must not end a later read.
TEST(CINetSocket, RecvFromSkipsTheRefusalOfAnEarlierDatagram) {
    comm::CINetSocket peer;
    uint16_t peerPort = 0;
    ASSERT_TRUE(peer.Create(comm::kSocketDatagram));
    ASSERT_TRUE(peer.Bind(0, kLoopback));
    ASSERT_TRUE(peer.GetSockName(nullptr, &peerPort));
    peer.Close();

    comm::CINetSocket socket;  // connected, so the system reports the refusal to it
    ASSERT_TRUE(socket.Create(comm::kSocketDatagram));
    ASSERT_TRUE(socket.SetRecvTimeout(kSafetyMs));
    ASSERT_TRUE(socket.Bind(0, kLoopback));
    ASSERT_TRUE(socket.Connect(kLoopback, peerPort));
    uint16_t port = 0;
    ASSERT_TRUE(socket.GetSockName(nullptr, &port));
    ASSERT_EQ(socket.Send("x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the refusal arrive

    ASSERT_TRUE(peer.Create(comm::kSocketDatagram));
    ASSERT_TRUE(peer.Bind(peerPort, kLoopback));
    ASSERT_EQ(peer.SendToAddr("late", 4, port, kLoopback), 4);
    char buffer[8];
    EXPECT_EQ(socket.RecvFrom(buffer, sizeof buffer, nullptr, nullptr), 4);
}

// 127.0.0.255 ends in .255 like a subnet broadcast address but is an ordinary loopback address,
// so the datagrams never leave the machine.
TEST(CINetSocket, SwitchesBroadcastOnOnceBeforeTheFirstDatagramToDotTwoFiftyFive) {
    uint16_t port = 0;
    comm::CINetSocket receiver;
    ASSERT_TRUE(receiver.Create(comm::kSocketDatagram));
    ASSERT_TRUE(receiver.SetRecvTimeout(kSafetyMs));
    ASSERT_TRUE(receiver.BindW(0, "127.0.0.255"));
    ASSERT_TRUE(receiver.GetSockName(nullptr, &port));
    char buffer[8];

    comm::CINetSocket sender;
    ASSERT_TRUE(sender.Create(comm::kSocketDatagram));
    EXPECT_EQ(sender.SendTo("a", 1, port, "127.0.0.1"), 1);
    EXPECT_EQ(IntOption(sender, SOL_SOCKET, SO_BROADCAST), 0);

    EXPECT_EQ(sender.SendTo("b", 1, port, "127.0.0.255"), 1);
    EXPECT_EQ(IntOption(sender, SOL_SOCKET, SO_BROADCAST), 1);
    ASSERT_EQ(receiver.Recv(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'b');

    // Switched off behind the socket's back: a second send must not set it again.
    const int off = 0;
    ASSERT_TRUE(sender.SetOption(SO_BROADCAST, &off, sizeof off, SOL_SOCKET));
    EXPECT_EQ(sender.SendTo("c", 1, port, "127.0.0.255"), 1);
    EXPECT_EQ(IntOption(sender, SOL_SOCKET, SO_BROADCAST), 0);
    ASSERT_EQ(receiver.Recv(buffer, sizeof buffer), 1);

    // A new socket starts over.
    ASSERT_TRUE(sender.Create(comm::kSocketDatagram));
    EXPECT_EQ(IntOption(sender, SOL_SOCKET, SO_BROADCAST), 0);
    EXPECT_EQ(sender.SendToAddr("d", 1, port, 0x7F0000FF), 1);
    EXPECT_EQ(IntOption(sender, SOL_SOCKET, SO_BROADCAST), 1);
    ASSERT_EQ(receiver.Recv(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'd');
}

constexpr uint32_t kGroup = 0xEF010101;  // 239.1.1.1

enum class Membership { kMember, kNotMember, kUnavailable };

// Joining again is refused while the socket is a member; a probe join that succeeds is undone.
Membership GroupMembership(int handle) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(kGroup);
    membership.imr_interface.s_addr = htonl(kLoopback);
    if (::setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) {
        ::setsockopt(handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership);
        return Membership::kNotMember;
    }
    return errno == EADDRINUSE ? Membership::kMember : Membership::kUnavailable;
}

// Membership is kept on loopback so that no report about it goes out on a real network.
TEST(CINetSocket, BindingToAGroupJoinsItOnTheWildcardAddressAndCloseLeavesIt) {
    comm::CINetSocket socket;
    socket.SetMulticastInterface(kLoopback);
    ASSERT_TRUE(socket.Create(comm::kSocketDatagram));
    const int handle = socket.GetHandle();
    const bool bound = socket.BindW(0, "239.1.1.1");

    comm::CINetSocket probe;
    ASSERT_TRUE(probe.Create(comm::kSocketDatagram));
    if (GroupMembership(probe.GetHandle()) == Membership::kUnavailable) {
        // No multicast on loopback here: the failure is reported, and the socket stays open.
        EXPECT_FALSE(bound);
        EXPECT_EQ(socket.GetHandle(), handle);
        GTEST_SKIP() << "this machine cannot join groups on loopback";
    }
    ASSERT_TRUE(bound);
    std::string address;
    uint16_t port = 0;
    ASSERT_TRUE(socket.GetSockName(&address, &port));
    EXPECT_EQ(address, "0.0.0.0");
    EXPECT_NE(port, 0);
    EXPECT_EQ(GroupMembership(handle), Membership::kMember);

    // A duplicate keeps the socket itself alive past Close, so its membership can be read.
    const int survivor = ::dup(handle);
    ASSERT_GE(survivor, 0);
    socket.Close();
    EXPECT_EQ(GroupMembership(survivor), Membership::kNotMember);
    ::close(survivor);
}

}  // namespace
