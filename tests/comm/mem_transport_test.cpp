// The pieces under the shared-memory sockets, in one process: object names and the message
// layout both sides must agree on, the mapping's ring, and channel endpoints with their waits.
// Another thread stands in for the system by holding its alive mutex.
#include "comm/mem_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "comm/file_mapping.h"
#include "comm/mem_protocol.h"
#include "comm/mem_socket_table.h"
#include "platform/clock.h"
#include "platform/named/named_objects.h"
#include "platform/sync.h"
#include "tests/comm/mem_test_support.h"

namespace {

using comm::Bytes;
using comm::CFileMapping;
using comm::CMemTransport;
namespace mem = comm::mem;

// The waits in these tests are multiples of this: AliveHolder's thread lives for at most four
// times it, which is 20 seconds.
constexpr uint32_t kSafetyMs = 5000;

// Holds a system's alive mutex on its own thread, as a running system's main thread does. Its
// end without a release is the system dying.
class AliveHolder {
public:
    // The thread creates or opens the system's alive mutex and takes it with Wait(0). held_ is
    // true only if Wait(0) returned index 0. It then signals ready_ and waits on end_. When it
    // returns, the mutex has not been released. The constructor blocks on ready_, so Held() is
    // settled once construction ends.
    explicit AliveHolder(const mem::SystemId& system)
        : thread_([this, name = mem::MutexName(system, mem::kKindAliveMutex, 0)] {
              auto mutex = platform::NamedMutex::Open(name, platform::NamedOpenMode::CreateOrOpen);
              held_ = mutex && mutex->Wait(0).index == 0;
              ready_.Set();
              // Bounds the thread's life even if Die is never called.
              end_.Wait(kSafetyMs * 4);
          }) {
        ready_.Wait(kSafetyMs);
    }
    // Calling Die a second time is harmless because the join only happens while the thread is
    // joinable.
    ~AliveHolder() { Die(); }
    bool Held() const { return held_; }
    // Ends the holding thread; the mutex is left abandoned, as by a dead system.
    void Die() {
        // Wakes the thread, which then ends without releasing the mutex, and waits for it to
        // finish.
        end_.Set();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Manual-reset events stay set, so a Wait that starts after the Set still returns at once.
    platform::Event ready_{platform::Event::Reset::Manual};
    platform::Event end_{platform::Event::Reset::Manual};
    // Written on the holder thread and read on the test thread.
    std::atomic<bool> held_{false};
    // Declared last so that the thread starts only after the events and held_ it uses have been
    // constructed.
    std::thread thread_;
};

// Before each test, a fresh system name is chosen and an AliveHolder makes that system look alive.
// Create makes a channel endpoint with a given ring capacity, and Open attaches to a channel
// already made.
class MemTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mem_test::UseOwnNamespace(); }
    static void TearDownTestSuite() { mem_test::RemoveNamespaceFiles(mem_test::UseOwnNamespace()); }

    // A fatal failure in SetUp skips the test body, so no test runs without the alive mutex held.
    void SetUp() override {
        system_.name = mem_test::FreshSystemName();
        alive_ = std::make_unique<AliveHolder>(system_);
        ASSERT_TRUE(alive_->Held());
    }

    // The status is checked without stopping the test, and the transport is returned even when it
    // is null; callers assert on it.
    std::unique_ptr<CMemTransport> Create(uint32_t channel, uint32_t capacity) {
        uint32_t status = 0;
        auto transport = CMemTransport::Create(system_, channel, capacity, false, &status);
        EXPECT_EQ(status, mem::kStatusOk);
        return transport;
    }

    std::unique_ptr<CMemTransport> Open(uint32_t channel) {
        uint32_t status = 0;
        auto transport = CMemTransport::Open(system_, channel, &status);
        EXPECT_EQ(status, mem::kStatusOk);
        return transport;
    }

    // Only name is set; the other field keeps its default value.
    mem::SystemId system_;
    std::unique_ptr<AliveHolder> alive_;
};

Bytes Pattern(size_t size, uint64_t from) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = mem_test::PatternByte(from + i);
    return bytes;
}

// The prefix ends in "_" and the format adds another, so names hold "TESSIL__".
TEST(MemProtocolTest, ObjectNamesCarryPrefixSystemKindAndIndex) {
    struct Case {
        mem::SystemId system;
        uint32_t kind;
        uint32_t index;
        const char* expected;
    };
    // The kind and index are written as eight lowercase hex digits each, so 0x1A becomes 0000001a.
    // The true flag leaves out the "Global\\" prefix, and an empty name leaves three underscores
    // in a row.
    const Case cases[] = {
        {{"QUENBY3", false}, mem::kKindChannel, 0x1A, "Global\\TESSIL__QUENBY3_00030003_0000001a"},
        {{"QUENBY3", true}, mem::kKindAliveMutex, 0, "TESSIL__QUENBY3_00030009_00000000"},
        {{"", false}, mem::kKindSystem, 0, "Global\\TESSIL___00030000_00000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mem::BaseName(c.system, c.kind, c.index), c.expected);
    // Mutex and event names are the base name with "_MUTEX" or "_EVENT" appended.
    EXPECT_EQ(mem::MutexName({"Q", false}, mem::kKindSystem, 0),
              "Global\\TESSIL__Q_00030000_00000000_MUTEX");
    EXPECT_EQ(mem::EventName({"Q", false}, mem::kKindDataEvent, 2),
              "Global\\TESSIL__Q_00030004_00000002_EVENT");
}

// command sits at offset 0, socketId at 4 and length at 32, each little-endian. For example,
// 0x00C00005 is encoded as 05 00 C0 00. Decoding the bytes returns all three values.
TEST(MemProtocolTest, MessagesAreLittleEndianFieldsInOrder) {
    mem::Message message;
    message.command = 0x00C00005;
    message.socketId = 0x01020304;
    message.length = 0xA0B0C0D0;
    uint8_t bytes[mem::kMessageSize] = {};
    mem::EncodeMessage(message, bytes);
    const uint8_t command[] = {0x05, 0x00, 0xC0, 0x00};
    const uint8_t socket[] = {0x04, 0x03, 0x02, 0x01};
    const uint8_t length[] = {0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(std::memcmp(bytes, command, 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 4, socket, 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 32, length, 4), 0);
    const mem::Message back = mem::DecodeMessage(bytes);
    EXPECT_EQ(back.command, message.command);
    EXPECT_EQ(back.socketId, message.socketId);
    EXPECT_EQ(back.length, message.length);
}

TEST(MemProtocolTest, AddressTextIsDecimalAndLocalAddressesMeanZero) {
    struct Case {
        const char* text;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"", 0u},
        {"5", 5u},
        {"127.0.0.1", 0u},
        {"255.255.255.255", 0u},
        {"2130706433", 0u},
        {"0.0.0.5", 5u},
        {"0.0.0.0", 0u},
        {"abc", std::nullopt},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"5 ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mem::ParseAddress(c.text), c.expected) << c.text;
    // Formatting writes the plain decimal number, not a dotted quad.
    EXPECT_EQ(mem::FormatAddress(3232235777u), "3232235777");
}

// Take offers candidates to the predicate starting at the counter, wraps around, and returns the
// first one accepted, moving the counter just past it. For example, if start is 3000, then below
// is 2950: the candidates run up to the limit, wrap, and 2950 is taken, after which Next gives
// 2951.
TEST(MemProtocolTest, PortCounterWrapsBelowItsStartAndMovesPastWhatItGave) {
    mem::PortCounter counter(12345);
    const uint32_t start = counter.Next();
    EXPECT_GE(start, mem::PortCounter::kFirst);
    EXPECT_LE(start, mem::PortCounter::kLimit);
    // Only a port below the counter is free: the candidates wrap around to it.
    const uint16_t below = static_cast<uint16_t>(start > 1100 ? start - 50 : 4900);
    EXPECT_EQ(counter.Take([&](uint16_t port) { return port == below; }), below);
    EXPECT_EQ(counter.Next(), below + 1u);
    EXPECT_EQ(counter.Take([](uint16_t) { return true; }), below + 1);
    // When every candidate is rejected, Take gives nullopt.
    EXPECT_EQ(counter.Take([](uint16_t) { return false; }), std::nullopt);
    // The counter never hands out 5,000 or more.
    for (int i = 0; i < 5000; ++i)
        ASSERT_LT(*counter.Take([](uint16_t) { return true; }), mem::PortCounter::kLimit);
}

// Every test here uses the channel name with index 77 of the fixture's system.
class FileMappingTest : public MemTransportTest {
protected:
    std::string Name() const { return mem::BaseName(system_, mem::kKindChannel, 77); }
};

// The ring has 16 bytes of user area and a capacity of 100. Writing 70 and reading 50 leaves
// positions 50 to 69, with the read offset at 50. The 60 more bytes fill offsets 70 to 99 and 0 to
// 29, so 80 bytes are used. Reading those 80 gives pattern positions 50 to 129 in order.
TEST_F(FileMappingTest, RingIsAFifoAcrossTheWrap) {
    auto mapping = CFileMapping::Create(Name(), 16, 100, false);
    ASSERT_TRUE(mapping);
    const Bytes first = Pattern(70, 0);
    const Bytes second = Pattern(60, 70);
    Bytes out(80);
    ASSERT_TRUE(mapping->Write(first.data(), 70));
    ASSERT_TRUE(mapping->Read(out.data(), 50));
    ASSERT_TRUE(mapping->Write(second.data(), 60));  // ends past the ring's end, wraps to 0
    EXPECT_FALSE(mapping->Write(first.data(), 21));  // 80 used: only 20 fit
    EXPECT_EQ(mapping->Used(), 80u);
    ASSERT_TRUE(mapping->Read(out.data(), 80));
    EXPECT_EQ(out, Pattern(80, 50));
    // Reading from an empty ring fails at once rather than waiting.
    EXPECT_FALSE(mapping->Read(out.data(), 1));
    EXPECT_EQ(mapping->Used(), 0u);
}

// Each case corrupts one header field through a raw view of the mapping: the magic at offset 0,
// the user size at 4 or the capacity at 8. Open must then refuse the mapping. The last check shows
// that an intact header reports the sizes it was created with.
TEST_F(FileMappingTest, OpenChecksWhatTheHeaderClaims) {
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {"magic", 0, 0x30334D47},  // "GM30"
        {"user size past the end", 4, 1000},
        {"capacity past the end", 8, 0xFFFFFFF0},
    };
    for (const Case& c : cases) {
        auto mapping = CFileMapping::Create(Name(), 16, 100, false);
        ASSERT_TRUE(mapping);
        auto raw = platform::NamedFileMapping::Open(Name(), platform::NamedOpenMode::OpenOnly, 0);
        ASSERT_TRUE(raw);
        std::memcpy(raw->Data() + c.offset, &c.value, 4);
        EXPECT_FALSE(CFileMapping::Open(Name())) << c.what;
    }
    auto mapping = CFileMapping::Create(Name(), 16, 100, false);
    auto opened = CFileMapping::Open(Name());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->UserSize(), 16u);
    EXPECT_EQ(opened->Capacity(), 100u);
}

// The used count at offset 12 and the read offset at 16 are overwritten with values outside the
// 100-byte ring. Used then gives nullopt, and both Read and Write fail without touching the data.
TEST_F(FileMappingTest, RingStateOutOfRangeTouchesNothing) {
    struct Case {
        const char* what;
        uint32_t used;
        uint32_t readOffset;
    };
    const Case cases[] = {
        {"more used than capacity", 101, 0},
        {"read offset at capacity", 10, 100},
        {"read offset far out", 10, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        auto mapping = CFileMapping::Create(Name(), 0, 100, false);
        ASSERT_TRUE(mapping);
        auto raw = platform::NamedFileMapping::Open(Name(), platform::NamedOpenMode::OpenOnly, 0);
        std::memcpy(raw->Data() + 12, &c.used, 4);
        std::memcpy(raw->Data() + 16, &c.readOffset, 4);
        uint8_t byte = 0;
        EXPECT_EQ(mapping->Used(), std::nullopt) << c.what;
        EXPECT_FALSE(mapping->Read(&byte, 1)) << c.what;
        EXPECT_FALSE(mapping->Write(&byte, 1)) << c.what;
    }
}

// A writer and a reader thread push messages of many sizes through a small ring: the writer has
// to wait for space over and over, and each message must come out whole and in order.
TEST_F(MemTransportTest, MessagesSurviveAFullRingInOrder) {
    // The reader creates channel 5 with the smallest ring, and the writer opens it. Message sizes
    // are i * 37 % 8000; for example, i = 300 gives 3,100. The pattern positions continue from one
    // message to the next.
    auto reader = Create(5, mem::kMinBufferSize);
    auto writer = Open(5);
    ASSERT_TRUE(reader && writer);
    constexpr int kMessages = 600;
    const auto sizeOf = [](int i) { return static_cast<uint32_t>(i * 37 % 8000); };
    std::thread producer([&] {
        uint64_t position = 0;
        for (int i = 0; i < kMessages; ++i) {
            mem::Message message;
            message.socketId = static_cast<uint32_t>(i);
            message.length = sizeOf(i);
            const Bytes data = Pattern(message.length, position);
            position += message.length;
            // A failed write ends the producer early; the reader's next ReadMessage then times out
            // and fails the test.
            if (!writer->WriteMessage(message, data.data(), kSafetyMs)) return;
        }
    });
    uint64_t position = 0;
    for (int i = 0; i < kMessages; ++i) {
        mem::Message message;
        Bytes data;
        ASSERT_TRUE(reader->ReadMessage(&message, &data, kSafetyMs)) << i;
        ASSERT_EQ(message.socketId, static_cast<uint32_t>(i));
        ASSERT_EQ(data, Pattern(sizeOf(i), position)) << i;
        position += data.size();
    }
    producer.join();
}

TEST_F(MemTransportTest, MessageThatCannotFitTheRingIsRefusedAtOnce) {
    auto channel = Create(6, mem::kMinBufferSize);
    ASSERT_TRUE(channel);
    // One byte more than the ring can hold after the message's own kMessageSize bytes, so the
    // message could never fit, however long the writer waited.
    const Bytes data(mem::kMinBufferSize - mem::kMessageSize + 1);
    mem::Message message;
    message.length = static_cast<uint32_t>(data.size());
    const uint64_t before = platform::MonotonicMs();
    EXPECT_FALSE(channel->WriteMessage(message, data.data(), kSafetyMs));
    EXPECT_EQ(channel->Status(), mem::kStatusTooSmall);
    // Refused at once with kStatusTooSmall, not after the kSafetyMs wait.
    EXPECT_LT(platform::MonotonicMs() - before, 1000u);
}

TEST_F(MemTransportTest, RawWritesArePartialAndTimeOutOnAFullRingWithoutClosing) {
    auto reader = Create(7, mem::kMinBufferSize);
    auto writer = Open(7);
    ASSERT_TRUE(reader && writer);
    const Bytes data = Pattern(10000, 0);
    // With a zero time-out, WriteRaw writes as much as fits: exactly kMinBufferSize of the 10,000
    // bytes.
    EXPECT_EQ(writer->WriteRaw(data.data(), data.size(), 0), static_cast<int>(mem::kMinBufferSize));
    // Once the ring is full, a write gives up after 50 ms, returns 0 and sets kStatusTimeout.
    EXPECT_EQ(writer->WriteRaw(data.data(), 1, 50), 0);
    EXPECT_EQ(writer->Status(), mem::kStatusTimeout);
    Bytes out(mem::kMinBufferSize);
    ASSERT_EQ(reader->ReadRaw(out.data(), out.size(), kSafetyMs), static_cast<int>(out.size()));
    EXPECT_EQ(out, Pattern(mem::kMinBufferSize, 0));
    EXPECT_EQ(writer->WriteRaw(data.data(), 3, 0), 3);  // the time-out left it usable
    EXPECT_EQ(reader->ReadRaw(out.data(), out.size(), 0), 3);
    // An empty ring with a zero time-out gives 0, not -1: a time-out is not a close.
    EXPECT_EQ(reader->ReadRaw(out.data(), out.size(), 0), 0);
    EXPECT_EQ(reader->Status(), mem::kStatusTimeout);
}

// Another process can write anything into a ring. A message whose length does not match what
// the ring holds is refused, the ring is emptied, and nothing past it is read.
TEST_F(MemTransportTest, ForgedMessageLengthsAreRefused) {
    struct Case {
        const char* what;
        uint32_t claimed;
        uint32_t present;  // data bytes really written after the 36-byte message
    };
    const Case cases[] = {
        {"more than the ring", 0xFFFFFFF0, 100},
        {"more than written", 500, 100},
        {"just one byte more", 101, 100},
    };
    // Each case uses its own channel (11, 12, 13) so that leftovers of one case cannot reach the
    // next.
    uint32_t channel = 10;
    for (const Case& c : cases) {
        auto reader = Create(++channel, mem::kMinBufferSize);
        auto forger = Open(channel);
        ASSERT_TRUE(reader && forger);
        // Filler data after the message; only the length field of the message is set.
        Bytes forged(mem::kMessageSize + c.present, 0xAB);
        mem::Message message;
        message.length = c.claimed;
        mem::EncodeMessage(message, forged.data());
        ASSERT_EQ(forger->WriteRaw(forged.data(), forged.size(), 0),
                  static_cast<int>(forged.size()));
        Bytes data;
        EXPECT_FALSE(reader->ReadMessage(&message, &data, kSafetyMs)) << c.what;
        EXPECT_EQ(reader->Status(), mem::kStatusTooSmall) << c.what;
        // The ring is empty again, and a fresh endpoint reads the next real message.
        mem::Message real;
        real.length = 4;
        const uint8_t bytes[4] = {1, 2, 3, 4};
        ASSERT_TRUE(forger->WriteMessage(real, bytes, kSafetyMs));
        auto fresh = Open(channel);
        ASSERT_TRUE(fresh->ReadMessage(&message, &data, kSafetyMs)) << c.what;
        EXPECT_EQ(data, Bytes(bytes, bytes + 4));
    }
}

// Ten bytes are fewer than one message, and ReadMessage refuses them with kStatusTooSmall.
TEST_F(MemTransportTest, TornMessageOfFewerThan36BytesIsRefused) {
    auto reader = Create(20, mem::kMinBufferSize);
    auto forger = Open(20);
    const uint8_t bytes[10] = {};
    ASSERT_EQ(forger->WriteRaw(bytes, sizeof bytes, 0), 10);
    mem::Message message;
    Bytes data;
    EXPECT_FALSE(reader->ReadMessage(&message, &data, kSafetyMs));
    EXPECT_EQ(reader->Status(), mem::kStatusTooSmall);
}

// Closing a channel wakes its users at once. What the peer wrote before is still read, then
// reads fail as closed; writers fail as closed right away.
TEST_F(MemTransportTest, CloseWakesUsersAfterTheLastBytesAreRead) {
    auto own = Create(30, mem::kMinBufferSize);
    auto peer = Open(30);
    ASSERT_TRUE(own && peer);
    // The peer's bytes are written before it closes, so they are already in the ring when the
    // close arrives.
    ASSERT_EQ(peer->WriteRaw("tail", 4, 0), 4);
    peer->Close();  // the writer's side ends the channel, as a closing peer does
    char out[8] = {};
    EXPECT_EQ(own->ReadRaw(out, sizeof out, kSafetyMs), 4);
    EXPECT_EQ(std::string(out, 4), "tail");
    const uint64_t before = platform::MonotonicMs();
    // After the remaining bytes, the read fails as closed at once instead of waiting out
    // kSafetyMs.
    EXPECT_EQ(own->ReadRaw(out, sizeof out, kSafetyMs), -1);
    EXPECT_EQ(own->Status(), mem::kStatusClosed);
    EXPECT_LT(platform::MonotonicMs() - before, 1000u);
    // Opening a closed channel still succeeds, but writing through it fails as closed.
    auto writer = Open(30);
    EXPECT_EQ(writer->WriteRaw("x", 1, kSafetyMs), -1);
    EXPECT_EQ(writer->Status(), mem::kStatusClosed);
}

TEST_F(MemTransportTest, OwnCloseEndsReadsOfThisProcessAtOnce) {
    auto own = Create(31, mem::kMinBufferSize);
    // The close comes from another thread while the main thread is blocked reading.
    std::thread closer([&] {
        platform::SleepMs(100);
        own->Close();
    });
    char out[8];
    const uint64_t before = platform::MonotonicMs();
    EXPECT_EQ(own->ReadRaw(out, sizeof out, kSafetyMs), -1);  // blocked on an empty ring
    EXPECT_LT(platform::MonotonicMs() - before, 1000u);
    closer.join();
    EXPECT_EQ(own->Status(), mem::kStatusClosed);
    // Still -1 even with a zero time-out; an open but empty ring would give 0 here.
    EXPECT_EQ(own->ReadRaw(out, sizeof out, 0), -1);  // closed for good
}

// Channel 40 is filled so that the writer must wait for space, and channel 41 stays empty so that
// the reader must wait for data. After Die, both waits, each allowed 20 seconds, must end with
// kStatusGone within kSafetyMs.
TEST_F(MemTransportTest, DeadSystemEndsEveryWaitAsGone) {
    auto own = Create(40, mem::kMinBufferSize);
    auto writer = Open(40);
    const Bytes fill = Pattern(mem::kMinBufferSize, 0);
    ASSERT_EQ(writer->WriteRaw(fill.data(), fill.size(), 0), static_cast<int>(fill.size()));
    auto reader = Create(41, mem::kMinBufferSize);
    alive_->Die();
    const uint64_t before = platform::MonotonicMs();
    mem::Message message;
    Bytes data;
    EXPECT_FALSE(reader->ReadMessage(&message, &data, kSafetyMs * 4));
    EXPECT_EQ(reader->Status(), mem::kStatusGone);
    EXPECT_EQ(writer->WriteRaw(fill.data(), 1, kSafetyMs * 4), -1);  // ring full: it waits
    EXPECT_EQ(writer->Status(), mem::kStatusGone);
    EXPECT_LT(platform::MonotonicMs() - before, kSafetyMs);
}

}  // namespace
