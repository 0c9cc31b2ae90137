// Frames and datagrams over real sockets on 127.0.0.1.
#include "comm/zcp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace {

using comm::Bytes;
using comm::CZCPSocket;
using comm::ZcpHeader;

constexpr uint32_t kLoopback = 0x7F000001;
// Receive timeout given to both ends of every loopback connection, so a frame that never comes
// fails the test instead of blocking it.
constexpr int kSafetyMs = 5000;

// The client end exists from the start; server stays null unless every step of ConnectLoopback
// succeeds, so tests check server to know the setup worked.
struct Connection {
    std::unique_ptr<CZCPSocket> client = std::make_unique<CZCPSocket>();
    std::unique_ptr<CZCPSocket> server;
};

// Binds a listener to port 0 so the system picks a free port, reads that port back, connects a
// client to it and accepts the one connection; the listener is a local and is gone on return,
// while the accepted socket lives on in the result.
Connection ConnectLoopback() {
    CZCPSocket listener;
    uint32_t address = 0;
    uint16_t port = 0;
    Connection connection;
    // The steps short-circuit: the first one that fails skips the rest, including the client's
    // connect, and leaves server null.
    if (listener.Create(CZCPSocket::kKindNetwork, comm::kSocketStream) &&
        listener.BindW(0, "127.0.0.1") && listener.Listen(1) &&
        listener.GetSockAddr(&address, &port) &&
        connection.client->Create(CZCPSocket::kKindNetwork, comm::kSocketStream) &&
        connection.client->ConnectW("127.0.0.1", port)) {
        // A backlog of 1 is enough because exactly one client connects before this Accept.
        connection.server = listener.Accept();
    }
    // Timeouts are set only when both ends exist, so a failed setup returns a connection with no
    // timeouts and a null server.
    if (connection.server) {
        connection.client->SetRecvTimeout(kSafetyMs);
        connection.server->SetRecvTimeout(kSafetyMs);
    }
    return connection;
}

// Seeding with the size makes the bytes deterministic: two calls with the same size return
// identical bodies, which tests compare against what arrives.
Bytes RandomBytes(size_t size) {
    std::mt19937 generator(static_cast<uint32_t>(size));
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Builds text that compresses well. The counter is the text length so far modulo 911, not a line
// number, so lines vary a little but repeat; resize then cuts the last line so the result is
// exactly size bytes.
Bytes RepetitiveText(size_t size) {
    std::string text;
    while (text.size() < size)
        text += "computer " + std::to_string(text.size() % 911) + " checked in\n";
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// Each body goes one way and straight back, so both directions run with what the peers have
// learned of each other (zlib and the body cipher switch on after the first frame).
TEST(ZcpSocket, FramesSurviveTheRoundTrip) {
    // One body per case; the cases run in order over a single connection, so later cases travel
    // after the peers have already exchanged frames.
    struct BodyCase {
        const char* name;
        Bytes body;
    };
    // The empty body covers a header-only frame sent with a null body pointer, the 64 KiB text
    // gives compression something to shrink, and the 300 KiB random body is large and barely
    // compressible.
    const BodyCase cases[] = {
        {"header only", Bytes()},
        {"one byte", Bytes{0x42}},
        {"compressible 64 KiB", RepetitiveText(64 * 1024)},
        {"random 300 KiB", RandomBytes(300 * 1024)},
    };
    Connection connection = ConnectLoopback();
    ASSERT_TRUE(connection.server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZcpHeader sent = ZcpHeader::Default();
        // The checks below read the first three arguments back as code, status and seq, the sixth
        // as param3 and the eighth as bodyLength, which must equal the body size.
        sent.SetAll(0x1234, 7, 99, 1, 2, 3, 0, static_cast<uint32_t>(c.body.size()), 0xFFFF);
        // A null pointer stands for no body; the refusal test shows a null pointer with a nonzero
        // bodyLength is rejected.
        ASSERT_TRUE(connection.client->SendFrame(sent, c.body.empty() ? nullptr : c.body.data()));
        ZcpHeader received;
        Bytes body;
        ASSERT_TRUE(connection.server->RecvFrame(&received, &body));
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(received.code, 0x1234);
        EXPECT_EQ(received.status, 7);
        EXPECT_EQ(received.seq, 99u);
        EXPECT_EQ(received.param3, 3u);
        EXPECT_EQ(received.bodyLength, c.body.size());
        // Whatever transforms were applied on the wire, the header handed out after reading
        // carries neither the zlib bit nor any cipher bit.
        EXPECT_EQ(received.flags & (comm::ZCP_ZLIB | comm::ZCP_CIPHER_BITS), 0);

        // Turns the received request header into a reply and asks for AES-128 and compression on
        // the way back, so the return direction uses what the server learned from the client's
        // frames.
        received.MarkReply();
        received.flags |= comm::ZCP_AES128 | comm::ZCP_COMPRESS_WISH;
        ASSERT_TRUE(connection.server->SendFrame(received, body.empty() ? nullptr : body.data()));
        ZcpHeader echoed;
        Bytes echoedBody;
        ASSERT_TRUE(connection.client->RecvFrame(&echoed, &echoedBody));
        EXPECT_TRUE(echoed.IsReply());
        EXPECT_EQ(echoedBody, c.body);
    }
    // After the exchanges the server records the client as zlib-capable.
    EXPECT_EQ(connection.server->Caps().Get(comm::PeerCaps::Capability::Zlib),
              comm::PeerCaps::Knowledge::Yes);
    // A new inner socket means a new peer.
    ASSERT_TRUE(connection.server->Create(CZCPSocket::kKindNetwork, comm::kSocketStream));
    // A capability word of 0 means nothing is known yet about the peer behind the fresh inner
    // socket.
    EXPECT_EQ(connection.server->Caps().Word(), 0u);
}

TEST(ZcpSocket, RefusesFramesItCannotSendOrRead) {
    // A socket that was never created can neither send nor receive a frame.
    CZCPSocket empty;
    ZcpHeader header = ZcpHeader::Default();
    EXPECT_FALSE(empty.SendFrame(header, nullptr));
    ZcpHeader received;
    Bytes body;
    EXPECT_FALSE(empty.RecvFrame(&received, &body));

    Connection connection = ConnectLoopback();
    ASSERT_TRUE(connection.server);
    // A nonzero bodyLength with no body pointer is refused.
    header.bodyLength = 4;
    EXPECT_FALSE(connection.client->SendFrame(header, nullptr));
    // A header whose magic is wrong is refused even when the body is there.
    header.magic = 0x1111;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(connection.client->SendFrame(header, bytes));

    // Nothing was written: the next valid frame is the first thing the peer reads.
    header = ZcpHeader::Default();
    // Had either refused frame left bytes on the stream, the server would read those first and
    // this code check would fail.
    header.code = 0x55;
    ASSERT_TRUE(connection.client->SendFrame(header, nullptr));
    ASSERT_TRUE(connection.server->RecvFrame(&received, &body));
    EXPECT_EQ(received.code, 0x55);

    // A closed peer ends the read.
    connection.client->Close();
    // Once the client closes, the server's read meets end of stream and RecvFrame returns false.
    EXPECT_FALSE(connection.server->RecvFrame(&received, &body));
}

// Plays the shared-memory socket: records what it is given.
class RecordingSocket : public comm::CTSocket {
public:
    // The log is optional and not owned; with no log every call is simply accepted or refused
    // without a record.
    explicit RecordingSocket(std::vector<std::string>* log = nullptr) : log_(log) {}
    bool BindW(uint16_t, const std::string&) override { return true; }
    bool Create(int type) override {
        if (log_ != nullptr) log_->push_back("create " + std::to_string(type));
        return true;
    }
    bool ConnectW(const std::string&, uint16_t) override { return true; }
    void Close() override {}
    bool Listen(int) override { return true; }
    bool GetPeerName(std::string*, uint16_t*) override { return false; }
    bool GetSockName(std::string*, uint16_t*) override { return false; }
    int GetHandle() const override { return -1; }
    bool GetOption(int, void*, uint32_t*, int) override { return false; }
    // Logs the option number as unsigned, the first four bytes of value read as a uint32, and the
    // given length; callers in this file pass the four-byte memory option.
    bool SetOption(int option, const void* value, uint32_t length, int) override {
        uint32_t size = 0;
        std::memcpy(&size, value, sizeof size);
        if (log_ != nullptr)
            log_->push_back("option " + std::to_string(static_cast<uint32_t>(option)) + " " +
                            std::to_string(size) + " (" + std::to_string(length) + ")");
        return true;
    }
    // Every data transfer call reports failure, so any I/O that reaches this socket fails.
    int Send(const void*, size_t) override { return -1; }
    int Recv(void*, size_t) override { return -1; }
    int SendTo(const void*, size_t, uint16_t, const std::string&) override { return -1; }
    int RecvFrom(void*, size_t, std::string*, uint16_t*) override { return -1; }

private:
    std::vector<std::string>* log_;
};

TEST(ZcpSocket, SharedMemoryKindGetsTheKeptMemoryOption) {
    CZCPSocket socket;
    // With no shared-memory factory installed, the shared-memory kind cannot be created.
    EXPECT_FALSE(socket.Create(CZCPSocket::kKindSharedMemory, comm::kSocketStream));
    // Only the known kinds are accepted; kind 3 is refused.
    EXPECT_FALSE(socket.Create(3, comm::kSocketStream));

    // Without an inner socket only the memory option exists, and only in 4 bytes or more.
    const uint32_t size = 65536;
    // length is in and out: it gives the room in value and comes back as the bytes written.
    uint32_t value = 0;
    uint32_t length = 2;
    // Without an inner socket, SetOption accepts only the memory option, and only when it is given
    // at least four bytes; option 1 is refused outright.
    EXPECT_FALSE(socket.SetOption(CZCPSocket::kMemoryOption, &size, 2, 0));
    EXPECT_FALSE(socket.SetOption(1, &size, sizeof size, 0));
    EXPECT_TRUE(socket.SetOption(CZCPSocket::kMemoryOption, &size, sizeof size, 0));
    // Two bytes of room are too few to return the kept value, so the read fails.
    EXPECT_FALSE(socket.GetOption(CZCPSocket::kMemoryOption, &value, &length, 0));
    length = 8;
    // With eight bytes of room the kept 65536 comes back and length is cut to the four bytes
    // actually written.
    EXPECT_TRUE(socket.GetOption(CZCPSocket::kMemoryOption, &value, &length, 0));
    EXPECT_EQ(value, size);
    EXPECT_EQ(length, 4u);

    std::vector<std::string> log;
    // The factory captures log by reference, so it is removed right after Create and before log
    // goes out of scope.
    CZCPSocket::SetSharedMemoryFactory([&log] { return std::make_unique<RecordingSocket>(&log); });
    const bool created = socket.Create(CZCPSocket::kKindSharedMemory, comm::kSocketStream);
    CZCPSocket::SetSharedMemoryFactory(nullptr);
    EXPECT_TRUE(created);
    // The kept memory option reaches the new inner socket before its Create: the option is logged
    // first with value 65536 and length 4, then the create call.
    EXPECT_EQ(log, (std::vector<std::string>{"option 2147483649 65536 (4)", "create 1"}));
}

// Plays a peer's stream: hands out the scripted bytes, then the end of the connection, and
// records how much room each read offered, which is how far the reader's buffer has grown.
class ScriptedSocket : public RecordingSocket {
public:
    // The stream is copied in; largestRead points at a counter owned by the test that outlives
    // this socket.
    ScriptedSocket(Bytes stream, size_t* largestRead)
        : stream_(std::move(stream)), largestRead_(largestRead) {}
    // Remembers the largest room any read offered, then copies as many scripted bytes as fit; once
    // the stream is used up it returns 0, which the reader sees as the end of the connection.
    int Recv(void* buffer, size_t size) override {
        *largestRead_ = std::max(*largestRead_, size);
        // at_ never passes the stream size, so the subtraction cannot wrap.
        const size_t count = std::min(size, stream_.size() - at_);
        std::memcpy(buffer, stream_.data() + at_, count);
        at_ += count;
        return static_cast<int>(count);
    }

private:
    Bytes stream_;
    size_t at_ = 0;
    size_t* largestRead_;
};

// A peer that announces a large body and sends only a little of it costs the reader what it
// sent, not what it announced; a whole body still arrives whole.
TEST(ZcpSocket, BodyBufferGrowsWithTheBytesThatArrive) {
    ZcpHeader header = ZcpHeader::Default();
    // The reply bit alone sets no cipher bit, so the header can go on the stream as its raw bytes.
    header.flags = comm::ZCP_REPLY;
    const struct {
        const char* what;
        uint32_t announced;
        size_t sent;
        bool received;
        // Upper bound on the room any single read offered: with 10 of 100,000,000 bytes sent it
        // stays at or below 4096, with 100,000 sent at or below 131072, and a whole 300,000-byte
        // body needs no read larger than the body.
        size_t largestRead;  // at most
    } cases[] = {
        {"100,000,000 announced, 10 sent", 100000000, 10, false, 4096},
        {"100,000,000 announced, 100,000 sent", 100000000, 100000, false, 131072},
        {"300,000 announced and sent", 300000, 300000, true, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The announced length is written into the header independently of how many body bytes
        // follow it.
        header.bodyLength = c.announced;
        Bytes stream(sizeof header);
        std::memcpy(stream.data(), &header, sizeof header);
        const Bytes body = RandomBytes(c.sent);
        stream.insert(stream.end(), body.begin(), body.end());
        size_t largestRead = 0;
        // The factory is installed only around Create; the scripted stream is copied into the new
        // socket when the lambda runs, so it is not needed afterwards.
        CZCPSocket::SetSharedMemoryFactory(
            [&] { return std::make_unique<ScriptedSocket>(stream, &largestRead); });
        CZCPSocket socket;
        ASSERT_TRUE(socket.Create(CZCPSocket::kKindSharedMemory, comm::kSocketStream));
        CZCPSocket::SetSharedMemoryFactory(nullptr);
        ZcpHeader received;
        Bytes receivedBody;
        // A short body runs into the end of the stream, so the frame is not received and RecvFrame
        // returns false.
        EXPECT_EQ(socket.RecvFrame(&received, &receivedBody), c.received);
        EXPECT_LE(largestRead, c.largestRead);
        if (c.received) {
            EXPECT_EQ(receivedBody, body);
        }
    }
}

// Limits set on a listening socket hold for every connection it accepts: a frame beyond them
// ends the read as a bad frame, one within them passes.
TEST(ZcpSocket, AcceptedConnectionsKeepTheListenersFrameLimits) {
    CZCPSocket listener;
    uint16_t port = 0;
    ASSERT_TRUE(listener.Create(CZCPSocket::kKindNetwork, comm::kSocketStream));
    // The first limit is the wireBody bound, checked as 1000 below. The cases show the second
    // bounding the body after decompression: 4000 bytes of 'z' pass and 4001 fail, although both
    // shrink to a few bytes on the wire.
    listener.SetFrameLimits({1000, 4000});
    ASSERT_TRUE(listener.Create(CZCPSocket::kKindNetwork, comm::kSocketStream))
        << "a new inner socket keeps the limits";
    ASSERT_TRUE(listener.BindW(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(4));
    // A null pointer skips the address text; only the chosen port is needed.
    ASSERT_TRUE(listener.GetSockName(nullptr, &port));
    const struct {
        const char* what;
        Bytes body;
        bool compress;
        bool received;
    } cases[] = {
        {"random 900 bytes", RandomBytes(900), false, true},
        {"random 1100 bytes", RandomBytes(1100), false, false},
        {"4000 bytes compressed to a few", Bytes(4000, 'z'), true, true},
        {"4001 bytes compressed to a few", Bytes(4001, 'z'), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own connection, because a frame beyond the limits ends that read.
        CZCPSocket client;
        ASSERT_TRUE(client.Create(CZCPSocket::kKindNetwork, comm::kSocketStream));
        ASSERT_TRUE(client.ConnectW("127.0.0.1", port));
        std::unique_ptr<CZCPSocket> accepted = listener.Accept();
        ASSERT_TRUE(accepted);
        // The accepted socket carries the listener's limits from the moment Accept returns.
        EXPECT_EQ(accepted->GetFrameLimits().wireBody, 1000u);
        accepted->SetRecvTimeout(kSafetyMs);
        // Marking the server as zlib-capable lets the very first frame be compressed, instead of
        // waiting for that to be learned from an exchange.
        if (c.compress) client.Caps().Set(comm::PeerCaps::Capability::Zlib, true);
        ZcpHeader header = ZcpHeader::Default();
        header.flags = c.compress ? comm::ZCP_COMPRESS_WISH : 0;
        header.bodyLength = static_cast<uint32_t>(c.body.size());
        ASSERT_TRUE(client.SendFrame(header, c.body.data()));
        ZcpHeader received;
        Bytes body;
        EXPECT_EQ(accepted->RecvFrame(&received, &body), c.received);
        if (c.received) {
            EXPECT_EQ(body, c.body);
        }
    }
}

TEST(ZcpSocket, DatagramsCarryOneFrameEach) {
    CZCPSocket receiver, sender;
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(receiver.Create(CZCPSocket::kKindNetwork, comm::kSocketDatagram));
    ASSERT_TRUE(receiver.Bind(0, kLoopback));
    ASSERT_TRUE(receiver.GetSockAddr(&address, &port));
    ASSERT_TRUE(receiver.SetRecvTimeout(kSafetyMs));
    ASSERT_TRUE(sender.Create(CZCPSocket::kKindNetwork, comm::kSocketDatagram));

    ZcpHeader header = ZcpHeader::Default();  // a cipher bit: the blocks after byte 8 travel DES
    header.code = 0x0301;
    const Bytes body = RepetitiveText(100);
    header.bodyLength = static_cast<uint32_t>(body.size());
    // The same frame goes twice, addressed once by number and once by text; each datagram carries
    // one whole frame.
    ASSERT_TRUE(sender.SendDatagram(header, body.data(), port, kLoopback));
    ASSERT_TRUE(sender.SendDatagram(header, body.data(), port, std::string("127.0.0.1")));

    ZcpHeader received;
    Bytes receivedBody;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    // The first datagram reports its sender as a number, the second as text; both are loopback.
    ASSERT_TRUE(receiver.RecvDatagram(&received, &receivedBody, &from, &fromPort));
    EXPECT_EQ(received.code, 0x0301);
    EXPECT_EQ(receivedBody, body);
    EXPECT_EQ(from, kLoopback);
    std::string fromText;
    ASSERT_TRUE(receiver.RecvDatagram(&received, &receivedBody, &fromText, &fromPort));
    EXPECT_EQ(fromText, "127.0.0.1");
    EXPECT_EQ(receivedBody, body);

    // One byte more body than fits beside a header in a datagram of kMaxDatagram bytes.
    const Bytes tooLong(comm::kMaxDatagram - sizeof(ZcpHeader) + 1, 0x11);
    header.bodyLength = static_cast<uint32_t>(tooLong.size());
    // A frame too large for one datagram is refused rather than split.
    EXPECT_FALSE(sender.SendDatagram(header, tooLong.data(), port, kLoopback));
}

TEST(ZcpSocket, DrainDiscardsWaitingInputAndKeepsTheTimeout) {
    Connection connection = ConnectLoopback();
    ASSERT_TRUE(connection.server);
    const Bytes junk = RandomBytes(5000);
    // SendRaw writes the bytes with no framing, so they cannot be read as a frame.
    ASSERT_EQ(connection.client->SendRaw(junk.data(), junk.size()), 5000);
    // Loopback delivery is immediate, but give the bytes a moment to be there.
    platform::SleepMs(50);
    // Drain discards everything waiting on the server's input, and the receive timeout is
    // kSafetyMs again afterwards.
    ASSERT_TRUE(connection.server->Drain());
    EXPECT_EQ(connection.server->GetRecvTimeout(), kSafetyMs);

    ZcpHeader header = ZcpHeader::Default();
    header.code = 0x77;
    ASSERT_TRUE(connection.client->SendFrame(header, nullptr));
    ZcpHeader received;
    Bytes body;
    // Reading this frame cleanly shows that none of the junk bytes were left ahead of it.
    ASSERT_TRUE(connection.server->RecvFrame(&received, &body));
    EXPECT_EQ(received.code, 0x77);
}

}  // namespace
