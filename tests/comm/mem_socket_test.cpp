// Shared-memory sockets between real processes: this test process and the mem_peer program host
// the system, listen, connect, echo and get killed, in the roles each test needs.
#include "comm/mem_socket.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "comm/mem_protocol.h"
#include "comm/mem_socket_system.h"
#include "comm/mem_transport.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "platform/clock.h"
#include "tests/comm/mem_test_support.h"
#include "tests/support/process_runner.h"

namespace {

using comm::Bytes;
using comm::CMemSocket;
using comm::CZCPSocket;
using comm::CZCPTransfer;
using comm::ZcpHeader;
using testing_support::ProcessRunner;
using testing_support::WaitUntil;
namespace mem = comm::mem;

// Upper bound, in milliseconds, on every wait in these tests, so a failure ends the test instead
// of hanging it.
constexpr int kSafetyMs = 10000;
// Handed to the host, echo and client peers as their lifetime in seconds; their own alarm ends
// them after this at the latest, even if the test never kills them.
constexpr int kPeerSeconds = 30;

// Each test gets its own system name. It may host that system in this process through system_, and
// it may start mem_peer processes whose output goes to numbered files in folder_. Says reads those
// files to learn when a peer is ready.
class MemSocketTest : public ::testing::Test {
protected:
    // The namespace is fixed before the first named object is made, so that this process and every
    // peer it starts use the same private suffix.
    static void SetUpTestSuite() {
        mem_test::UseOwnNamespace();
        comm::EnableSharedMemorySockets();
    }
    // Deletes the /dev/shm files of this process's namespace that are still there after all tests
    // have run, including those left by killed peers.
    static void TearDownTestSuite() { mem_test::RemoveNamespaceFiles(mem_test::UseOwnNamespace()); }

    // A fresh name per test keeps a system left behind by an earlier test, such as one whose host
    // was killed, from clashing with this test's system.
    void SetUp() override { name_ = mem_test::FreshSystemName(); }

    void HostHere() { ASSERT_TRUE(system_.Start(name_, false)); }

    // Runs mem_peer with the given role arguments. The namespace is passed in the child's
    // environment, and output goes to peer1.out, peer2.out and so on, so each peer of a test has
    // its own log.
    std::unique_ptr<ProcessRunner> Peer(const std::vector<std::string>& args) {
        std::vector<std::string> argv{MEM_PEER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string output = folder_.File("peer" + std::to_string(++peers_) + ".out");
        return std::make_unique<ProcessRunner>(
            argv,
            std::map<std::string, std::string>{{"TESSIL3_NAMESPACE", mem_test::UseOwnNamespace()}},
            output);
    }

    // Polls the peer's output until the line shows up, for at most kSafetyMs. The peers print
    // "listening", "connected", "started" or "refused" when they are ready.
    static bool Says(const ProcessRunner& peer, const std::string& line) {
        return WaitUntil([&] { return peer.Output().find(line) != std::string::npos; }, kSafetyMs);
    }

    // The buffer option is set before Create so that Create requests that channel size. A buffer
    // of 0 gives the default 36,800 bytes (see ChannelBufferSizesAreClamped). Returns null when
    // Create fails.
    static std::unique_ptr<CMemSocket> Socket(int type, uint32_t buffer = 0) {
        auto socket = std::make_unique<CMemSocket>();
        socket->SetOption(CMemSocket::kBufferOption, &buffer, sizeof buffer, 0);
        return socket->Create(type) ? std::move(socket) : nullptr;
    }

    std::unique_ptr<CMemSocket> Listener(uint16_t port) {
        auto listener = Socket(comm::kSocketStream);
        if (!listener || !listener->BindW(port, "") || !listener->Listen(5)) return nullptr;
        return listener;
    }

    // Accept, bounded: closing the listener is what ends a wait nobody answers.
    static std::unique_ptr<comm::CTSocket> AcceptWithin(CMemSocket& listener) {
        // Accept runs on its own thread so the wait can be bounded. get() then waits for that
        // thread, whether Accept returned by itself or because of the Close.
        auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
        if (accepted.wait_for(std::chrono::milliseconds(kSafetyMs)) != std::future_status::ready)
            listener.Close();
        return accepted.get();
    }

    // Number of sockets the system hosted by this process has registered; this is only meaningful
    // after HostHere.
    size_t SocketCount() const { return system_.Sockets().size(); }

    std::string name_;
    // Runs the system in this process only once HostHere starts it; tests whose host is a peer
    // leave it stopped.
    comm::CMemSocketSystem system_;
    testing_support::TempFolder folder_;
    // Numbers the peer output files within one test.
    int peers_ = 0;
};

// The echo peer replies to any header whose IsRequest holds, sending the same body back.
ZcpHeader PlainRequest() {
    ZcpHeader header;  // no transport bits: the body travels as it is
    header.magic = comm::ZCP_MAGIC;
    header.code = 0x0100;
    return header;
}

// Bytes of PatternByte from position from onward. For example, Pattern(3, 5) holds the bytes for
// positions 5, 6 and 7, so bodies that start at different positions differ.
Bytes Pattern(size_t size, uint64_t from) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = mem_test::PatternByte(from + i);
    return bytes;
}

// This process hosts the system, a peer process echoes, and a framed transfer here sends requests
// of growing size and checks that each reply body equals the request body.
TEST_F(MemSocketTest, TransfersExchangeFramesBetweenProcesses) {
    HostHere();
    auto echo = Peer({"echo", name_, "8247", std::to_string(kPeerSeconds)});
    ASSERT_TRUE(Says(*echo, "listening")) << echo->Output();
    auto socket = std::make_unique<CZCPSocket>();
    ASSERT_TRUE(socket->Create(CZCPSocket::kKindSharedMemory, comm::kSocketStream));
    ASSERT_TRUE(socket->Connect(0x7F000001, 8247));  // loopback stands for "this system"
    CZCPTransfer transfer;
    ASSERT_TRUE(transfer.Attach(std::move(socket)));
    // Bodies up to many times the 36,800-byte ring: the writer waits for the reader again and
    // again, in both processes.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{4096}, size_t{36800}, size_t{100000}, size_t{1} << 20}) {
        // Starting each body at its own size makes every size's body a different byte sequence, so
        // a reply to an earlier request cannot pass for the current one.
        const Bytes body = Pattern(size, size);
        ZcpHeader reply;
        Bytes replyBody;
        ASSERT_TRUE(
            transfer.RequestAndWait(PlainRequest(), body, &reply, &replyBody, nullptr, kSafetyMs))
            << size;
        EXPECT_TRUE(reply.IsReply());
        EXPECT_EQ(replyBody, body) << size;
    }
    transfer.Detach();
}

TEST_F(MemSocketTest, KilledClientIsReapedWithinAboutFiveSeconds) {
    HostHere();
    auto listener = Listener(9000);
    ASSERT_TRUE(listener);
    auto client = Peer({"client", name_, "9000", std::to_string(kPeerSeconds)});
    std::unique_ptr<comm::CTSocket> accepted = AcceptWithin(*listener);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(Says(*client, "connected"));
    ASSERT_EQ(SocketCount(), 3u);  // listener, client, server side
    // SIGKILL gives the client no chance to close its socket, so only the system's own check can
    // notice that it is gone.
    client->Signal(SIGKILL);
    ASSERT_NE(client->WaitForExit(kSafetyMs), -1);
    // The clock starts only once the exit is confirmed. The poll allows 7 seconds, but the check
    // below demands 6, which is the slack around the five-second reap.
    const uint64_t killed = platform::MonotonicMs();
    EXPECT_TRUE(WaitUntil([&] { return SocketCount() == 1; }, 7000));
    EXPECT_LE(platform::MonotonicMs() - killed, 6000u);
    // The server side learns that its connection is gone.
    accepted->SetRecvTimeout(kSafetyMs);
    char byte = 0;
    // -1 reports the end of the connection; the receive time-out set above keeps this call from
    // blocking the test if the end is never reported.
    EXPECT_EQ(accepted->Recv(&byte, 1), -1);
}

// Here the host is a peer and this process is only a client, so killing the peer kills the system
// under a live socket.
TEST_F(MemSocketTest, ClientOfAKilledSystemFailsFastAsGoneAndANewHostTakesOver) {
    auto host = Peer({"host", name_, std::to_string(kPeerSeconds)});
    ASSERT_TRUE(Says(*host, "started")) << host->Output();
    // Without this, Create would address the default system name rather than the system the peer
    // hosts.
    comm::SetDefaultSystemName(name_);
    auto socket = Socket(comm::kSocketStream);
    ASSERT_TRUE(socket);
    // The bind happens while the host is alive, so the socket is registered before the kill.
    ASSERT_TRUE(socket->BindW(0, ""));
    host->Signal(SIGKILL);
    ASSERT_NE(host->WaitForExit(kSafetyMs), -1);
    const uint64_t killed = platform::MonotonicMs();
    // The first request after the kill must fail with kStatusGone, which is detected from the dead
    // system rather than by waiting for an answer.
    EXPECT_FALSE(socket->Listen(5));
    EXPECT_EQ(socket->LastStatus(), mem::kStatusGone);
    EXPECT_LT(platform::MonotonicMs() - killed, 3000u);  // not the 20-second answer time-out
    // The name is free again, and the leftovers of the dead system do not get in the way.
    HostHere();
    auto fresh = Socket(comm::kSocketStream);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->BindW(0, ""));
}

TEST_F(MemSocketTest, SecondHostOfTheSameNameIsRefused) {
    HostHere();
    auto other = Peer({"host", name_, "1"});
    EXPECT_TRUE(Says(*other, "refused")) << other->Output();
    // 3 is what Host returns when Start refuses the name.
    EXPECT_EQ(other->WaitForExit(kSafetyMs), 3);
    comm::CMemSocketSystem sameProcess;
    EXPECT_FALSE(sameProcess.Start(name_, false));
    // The refused starts left the running system alone.
    comm::SetDefaultSystemName(name_);
    auto socket = Socket(comm::kSocketStream);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->BindW(0, ""));
}

// Each side may send the moment its call returns: no control answer can end up behind data.
TEST_F(MemSocketTest, BothSidesMaySendAtOnceAfterConnecting) {
    HostHere();
    auto listener = Listener(8100);
    ASSERT_TRUE(listener);
    // Twenty rounds give a race between the two sides' first sends many chances to show.
    for (int round = 0; round < 20; ++round) {
        auto client = Socket(comm::kSocketStream);
        ASSERT_TRUE(client);
        // The client sends "ping" as soon as ConnectW returns, while the accepting side sends
        // "pong" as soon as Accept returns, so both sides write at once.
        auto connected = std::async(std::launch::async, [&] {
            char greeting[5] = {};
            return client->ConnectW("", 8100) && client->SendAll("ping", 4) &&
                   client->RecvAll(greeting, 4) && std::string(greeting) == "pong";
        });
        std::unique_ptr<comm::CTSocket> accepted = AcceptWithin(*listener);
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(accepted->SendAll("pong", 4));
        char greeting[5] = {};
        // Bounds the RecvAll that follows, so a lost "ping" fails the test instead of hanging it.
        accepted->SetRecvTimeout(kSafetyMs);
        EXPECT_TRUE(accepted->RecvAll(greeting, 4));
        EXPECT_EQ(std::string(greeting), "ping");
        EXPECT_TRUE(connected.get()) << round;
    }
}

// Port 0 picks a free port in [1023, 5000). A taken port can be bound again only by a socket of
// the other type or with another address.
TEST_F(MemSocketTest, PortRulesOfBind) {
    HostHere();
    auto first = Socket(comm::kSocketStream);
    auto second = Socket(comm::kSocketStream);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->BindW(0, ""));
    ASSERT_TRUE(second->BindW(0, ""));
    std::string address;
    uint16_t firstPort = 0;
    uint16_t secondPort = 0;
    ASSERT_TRUE(first->GetSockName(&address, &firstPort));
    ASSERT_TRUE(second->GetSockName(&address, &secondPort));
    // A local bind address is reported as "0".
    EXPECT_EQ(address, "0");
    EXPECT_NE(firstPort, secondPort);
    for (uint16_t port : {firstPort, secondPort}) {
        EXPECT_GE(port, 1023);
        EXPECT_LT(port, 5000);
    }
    struct Case {
        const char* what;
        int type;
        const char* address;
        bool bound;
    };
    const Case cases[] = {
        {"same type, same address", comm::kSocketStream, "", false},
        {"same type, loopback is the same address", comm::kSocketStream, "127.0.0.1", false},
        {"other type", comm::kSocketDatagram, "", true},
        {"other address", comm::kSocketStream, "7", true},
    };
    for (const Case& c : cases) {
        auto socket = Socket(c.type);
        ASSERT_TRUE(socket) << c.what;
        EXPECT_EQ(socket->BindW(firstPort, c.address), c.bound) << c.what;
        // A refused bind leaves the socket registered. A successful datagram bind gives
        // kStateBoundDatagram, while the successful stream bind on "7" is still expected to read
        // kStateRegistered.
        EXPECT_EQ(socket->State(), c.bound && c.type == comm::kSocketDatagram
                                       ? CMemSocket::kStateBoundDatagram
                                       : CMemSocket::kStateRegistered)
            << c.what;
    }
}

// Connects to a port on which nothing listens; the system refuses at once, so the call returns
// well before any answer time-out.
TEST_F(MemSocketTest, ConnectWithoutListenerFailsQuicklyAndCloses) {
    HostHere();
    auto socket = Socket(comm::kSocketStream);
    ASSERT_TRUE(socket);
    const uint64_t before = platform::MonotonicMs();
    EXPECT_FALSE(socket->ConnectW("", 4444));
    EXPECT_LT(platform::MonotonicMs() - before, 2000u);
    EXPECT_EQ(socket->LastStatus(), mem::kStatusOk);  // refused by the system, not a channel fault
    // A refused connect closes the socket completely: its state is closed, its handle is -1, and
    // the system drops its registration.
    EXPECT_EQ(socket->State(), CMemSocket::kStateClosed);
    EXPECT_EQ(socket->GetHandle(), -1);
    EXPECT_TRUE(WaitUntil([&] { return SocketCount() == 0; }, kSafetyMs));
}

// The requested size travels from the framed socket's memory option to the system.
TEST_F(MemSocketTest, ChannelBufferSizesAreClamped) {
    HostHere();
    // Pairs of requested and used size. 0 gives 36,800; 100 is raised to 8,040; 2,000,000 is cut
    // to 1,048,500; sizes in between are kept.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 36800}, {100, 8040}, {8040, 8040}, {50000, 50000}, {2000000, 1048500}};
    for (const auto& [requested, used] : cases) {
        CZCPSocket socket;
        // The option value is the 4-byte uint32_t, which Create then passes on to the system.
        ASSERT_TRUE(socket.SetOption(CZCPSocket::kMemoryOption, &requested, 4, 0));
        ASSERT_TRUE(socket.Create(CZCPSocket::kKindSharedMemory, comm::kSocketStream));
        const std::vector<mem::SocketInfo> sockets = system_.Sockets();
        // Each round waits below until the system holds no socket, so the one socket seen here is
        // this round's socket.
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].bufferSize, used) << requested;
        socket.Close();
        ASSERT_TRUE(WaitUntil([&] { return SocketCount() == 0; }, kSafetyMs));
    }
}

// A datagram one byte over kMaxDatagramSize is refused, and one of exactly that size arrives
// whole, together with its sender's address and port.
TEST_F(MemSocketTest, DatagramsUpToTheLimitAreDelivered) {
    HostHere();
    auto receiver = Socket(comm::kSocketDatagram);
    auto sender = Socket(comm::kSocketDatagram);
    ASSERT_TRUE(receiver && sender);
    ASSERT_TRUE(receiver->BindW(6000, ""));
    ASSERT_TRUE(sender->BindW(0, ""));
    std::string senderAddress;
    uint16_t senderPort = 0;
    ASSERT_TRUE(sender->GetSockName(&senderAddress, &senderPort));
    // The two datagrams start at different pattern positions, so the one received can only be the
    // longest one, never the refused one.
    const Bytes tooLong = Pattern(mem::kMaxDatagramSize + 1, 0);
    const Bytes longest = Pattern(mem::kMaxDatagramSize, 1);
    // A refused datagram sends nothing and returns 0 rather than -1.
    EXPECT_EQ(sender->SendTo(tooLong.data(), tooLong.size(), 6000, "127.0.0.1"), 0);
    EXPECT_EQ(sender->SendTo(longest.data(), longest.size(), 6000, "127.0.0.1"),
              static_cast<int>(longest.size()));
    receiver->SetRecvTimeout(kSafetyMs);
    Bytes buffer(2000);
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(receiver->RecvFrom(buffer.data(), buffer.size(), &from, &fromPort),
              static_cast<int>(longest.size()));
    buffer.resize(longest.size());
    EXPECT_EQ(buffer, longest);
    EXPECT_EQ(from, "0");
    EXPECT_EQ(fromPort, senderPort);
    receiver->SetRecvTimeout(300);  // the refused one never comes
    // A receive that times out returns 0 and sets kStatusTimeout.
    EXPECT_EQ(receiver->RecvFrom(buffer.data(), buffer.size(), &from, &fromPort), 0);
    EXPECT_EQ(receiver->LastStatus(), mem::kStatusTimeout);
}

// The source process writes 4 MiB into an 8,040-byte ring that nobody reads at first, so it
// must wait; then it closes at once. Everything arrives, in order, before the end is reported.
TEST_F(MemSocketTest, FullRingMakesTheWriterWaitAndEveryByteArrives) {
    HostHere();
    auto listener = Listener(7000);
    ASSERT_TRUE(listener);
    // 4 << 20 is 4,194,304 bytes.
    constexpr size_t kBytes = 4 << 20;
    auto source = Peer({"source", name_, "7000", std::to_string(kBytes), "8040"});
    std::unique_ptr<comm::CTSocket> accepted = AcceptWithin(*listener);
    ASSERT_TRUE(accepted) << source->Output();
    // Waiting here, with nothing read yet, lets the source fill the 8,040-byte ring and block.
    platform::SleepMs(300);
    accepted->SetRecvTimeout(kSafetyMs);
    // 7,777 divides neither the source's 50,000-byte chunks nor the 8,040-byte ring, so reads
    // straddle both boundaries.
    Bytes chunk(7777);
    size_t received = 0;
    size_t mismatches = 0;
    while (received < kBytes) {
        // The read never asks past kBytes, so the end of the stream is checked on its own
        // afterwards.
        const int count = accepted->Recv(chunk.data(), std::min(chunk.size(), kBytes - received));
        ASSERT_GT(count, 0) << "after " << received << " bytes";
        for (int i = 0; i < count; ++i)
            mismatches += chunk[static_cast<size_t>(i)] != mem_test::PatternByte(received + i);
        received += static_cast<size_t>(count);
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(accepted->Recv(chunk.data(), chunk.size()), -1);  // then the end
    // Source returns 0 only after every SendAll succeeded and it closed and printed "sent".
    EXPECT_EQ(source->WaitForExit(kSafetyMs), 0) << source->Output();
}

// Any process can write into channel 0. A request claiming more data than the ring holds is
// dropped, and the system goes on serving.
TEST_F(MemSocketTest, ForgedRequestDoesNotStopTheSystem) {
    HostHere();
    uint32_t status = 0;
    // Opens the system's request channel directly, without going through a socket, as any process
    // could.
    auto channel = comm::CMemTransport::Open({name_, false}, 0, &status);
    ASSERT_TRUE(channel);
    uint8_t forged[mem::kMessageSize];
    mem::Message message;
    message.command = mem::kRegister;
    // Far more data than the ring holds; no data follows the message.
    message.length = 0xFFFFFF00;
    mem::EncodeMessage(message, forged);
    ASSERT_EQ(channel->WriteRaw(forged, sizeof forged, kSafetyMs), static_cast<int>(sizeof forged));
    // Dropping the forged request empties the ring; a registration written before that would be
    // dropped with it.
    platform::SleepMs(300);
    auto socket = Socket(comm::kSocketStream);
    ASSERT_TRUE(socket);
    // A bind succeeding after the forged request proves that the system still reads and answers
    // channel 0.
    EXPECT_TRUE(socket->BindW(0, ""));
}

}  // namespace
