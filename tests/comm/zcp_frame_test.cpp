/*
 * Tests the frame layer: ZcpHeader's setters and error bit, PeerCaps' per-peer knowledge,
 * PackZCPSendData and ParseZCPRecvData with their compression, body ciphers and capability
 * negotiation, the datagram form, the legacy ZIP body and the size limits. Pack takes a PeerCaps
 * saying what the peer takes and picks the wire form from it and the caller's flags. Parse decodes
 * a frame and updates the receiver's PeerCaps from the offer and body bits it sees. The GCM
 * preference and the GCM switch are process-wide and outlive a test, so the fixture resets them
 * before and after each test, and loops that need a clean state reset them per case.
 */
#include "comm/zcp_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "tests/comm/zcp_test_support.h"
#include "tests/support/process_runner.h"

namespace {

using comm::Bytes;
using comm::PeerCaps;
using comm::ZcpHeader;
using Capability = PeerCaps::Capability;
using Knowledge = PeerCaps::Knowledge;
using testing::HasSubstr;
using zcp_test::FromHex;
using zcp_test::FromText;
using zcp_test::RawFrame;

// This is the value CipherPreference reports once a peer has offered GCM; before that it reports
// 0.
constexpr uint16_t kGcmPreferred = comm::ZCP_GCM;

// Distinct bytes in every field, so that a field landing in the wrong place shows.
ZcpHeader SampleHeader(uint16_t flags, uint32_t bodyLength = 0) {
    ZcpHeader header;
    // Code 0x6130 and status 0 are fixed. bodyLength defaults to 0, which makes a header-only
    // frame.
    header.SetAll(0x6130, 0, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304, 0x11223344, bodyLength,
                  flags);
    return header;
}

// Copies the header's raw memory, so comparisons cover every byte including magic and flags. The
// expected bytes in the setter test show the struct is the 32 wire bytes.
Bytes Fields(const ZcpHeader& header) {
    Bytes bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// Flags sit little-endian in bytes 2 and 3, which stay plain even when bytes 8 to 31 are sealed.
uint16_t WireFlags(const Bytes& frame) { return static_cast<uint16_t>(frame[2] | frame[3] << 8); }

// Sets bodyLength from the body so no case declares it by hand. An empty body passes null, which
// PackZCPSendData must accept when the length is 0.
Bytes Pack(PeerCaps& caps, ZcpHeader header, const Bytes& body) {
    header.bodyLength = static_cast<uint32_t>(body.size());
    return comm::PackZCPSendData(caps, header, body.empty() ? nullptr : body.data());
}

// result follows ParseZCPRecvData: the bytes consumed on success, 0 on refusal, and minus the
// number of missing bytes when the input is short.
struct Parsed {
    int result = 0;
    ZcpHeader header;
    Bytes body;
    uint16_t rawFlags = 0;
};

// Parses the first `count` bytes from an exact-size copy, so a sanitizer sees any over-read.
Parsed Parse(PeerCaps& caps, const Bytes& data, size_t count,
             const comm::FrameLimits& limits = {}) {
    const Bytes exact(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
    Parsed parsed;
    parsed.result = comm::ParseZCPRecvData(caps, exact.data(), exact.size(), &parsed.header,
                                           &parsed.body, &parsed.rawFlags, limits);
    return parsed;
}

Parsed Parse(PeerCaps& caps, const Bytes& data, const comm::FrameLimits& limits = {}) {
    return Parse(caps, data, data.size(), limits);
}

// A peer's reply that offers GCM: raises this process's preference and marks that peer.
// It also tells that this peer does not take zlib; set that afterwards where it matters.
void MeetGcmPeer(PeerCaps& caps) {
    ASSERT_EQ(
        Parse(caps, RawFrame(SampleHeader(comm::ZCP_REPLY | comm::ZCP_GCM_OK_REPLY), {})).result,
        32);
}

// The legacy ZIP body: an archive written by libzip, as an older peer's library would.
Bytes MakeArchive(const char* entryName, const std::string& content) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_source_keep keeps the memory source alive after zip_close releases the archive, so the
    // written bytes can be reopened, measured by seeking to the end, and read back whole.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_source_t* entry = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (archive == nullptr || entry == nullptr || zip_file_add(archive, entryName, entry, 0) < 0 ||
        zip_close(archive) != 0 || zip_source_open(buffer) != 0 ||
        zip_source_seek(buffer, 0, SEEK_END) != 0) {
        throw std::runtime_error("libzip could not write the test archive");
    }
    Bytes bytes(static_cast<size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

// Resets the process-wide frame state around each test and turns console debug output back off,
// since several tests switch it on to capture diagnostics from stderr.
class ZcpFrameTest : public testing::Test {
protected:
    void SetUp() override { comm::ResetFrameStateForTests(); }
    void TearDown() override {
        comm::ResetFrameStateForTests();
        platform::SetDebugOutputToConsole(false);
    }
};

TEST(ZcpHeader, SettersWriteTheirFieldsAndTheMagic) {
    ZcpHeader header;
    header.SetAll(0x6130, 2, 3, 4, 5, 6, 7, 8, 0x0004);
    // The expected bytes show the little-endian layout: magic, flags, code and status in the first
    // 8 bytes, the seventh argument at byte 8, the third to sixth arguments from byte 12, and
    // bodyLength last at byte 28.
    EXPECT_EQ(Fields(header), FromHex("4f4d0400306102000700000003000000040000000500000006000000"
                                      "08000000"));
    // 0xFFFF as flags, here to SetAll and then to SetFlags, leaves the flags alone, so the 0x0004
    // from the first SetAll survives both calls.
    header.SetAll(0x6130, 2, 3, 4, 5, 6, 7, 8, 0xFFFF);
    header.SetFlags(0xFFFF);
    EXPECT_EQ(header.flags, 0x0004) << "0xFFFF leaves the flags alone";
    // SetParam64 sets param1 and splits the 64-bit value: the low 32 bits go to param2 and the
    // high 32 bits to param3.
    header.SetParam64(9, 0x1122334455667788);
    EXPECT_EQ(header.param1, 9u);
    EXPECT_EQ(header.param2, 0x55667788u);
    EXPECT_EQ(header.param3, 0x11223344u);

    ZcpHeader bare;
    // Each single setter on a blank header also writes the magic, so a header built with just one
    // setter still starts like a frame.
    bare.SetSeq(1);
    EXPECT_EQ(bare.magic, comm::ZCP_MAGIC);
    bare = ZcpHeader();
    bare.SetErrorCodeField(1);
    EXPECT_EQ(bare.magic, comm::ZCP_MAGIC);
    bare = ZcpHeader();
    bare.SetBodyLength(1);
    EXPECT_EQ(bare.magic, comm::ZCP_MAGIC);
}

TEST(ZcpHeader, ErrorIsReportedOnlyWithTheErrorBit) {
    ZcpHeader header = SampleHeader(comm::ZCP_REPLY);
    uint32_t detail = 1;
    EXPECT_EQ(header.GetError(&detail), 0u) << "errorCode is a free parameter without the bit";
    EXPECT_EQ(detail, 0u);
    header.SetError(0xF002, 77);
    EXPECT_EQ(header.flags, comm::ZCP_REPLY | comm::ZCP_ERROR);
    EXPECT_EQ(header.GetError(&detail), 0xF002u);
    EXPECT_EQ(detail, 77u);
    // A zero code clears only the error bit. errorCode keeps its old value, yet GetError reports 0
    // because the bit alone decides.
    header.SetError(0, 5);
    EXPECT_EQ(header.flags, comm::ZCP_REPLY);
    EXPECT_EQ(header.errorCode, 0xF002u) << "clearing touches only the bit";
    EXPECT_EQ(header.GetError(&detail), 0u);
    EXPECT_TRUE(header.IsReply());
    header.MarkRequest();
    EXPECT_TRUE(header.IsRequest());
}

TEST_F(ZcpFrameTest, DefaultHeaderAsksForCompressionAndThePreferredCipher) {
    ZcpHeader expected;
    expected.magic = comm::ZCP_MAGIC;
    // With no GCM peer seen, Default asks for zlib and AES-128. After one reply has offered GCM
    // the same call asks for GCM, because the preference is process-wide.
    expected.flags = comm::ZCP_ZLIB | comm::ZCP_AES128;
    EXPECT_EQ(Fields(ZcpHeader::Default()), Fields(expected));
    PeerCaps caps;
    MeetGcmPeer(caps);
    EXPECT_EQ(ZcpHeader::Default().flags, comm::ZCP_ZLIB | comm::ZCP_GCM);
}

TEST(PeerCaps, TracksEachCapabilityInItsOwnTwoBits) {
    PeerCaps caps;
    EXPECT_EQ(caps.Get(Capability::Zlib), Knowledge::Unknown);
    EXPECT_EQ(caps.Get(Capability::Gcm), Knowledge::Unknown);
    caps.Set(Capability::Zlib, false);
    // Each capability has two bits, Zlib the low pair and Gcm the next. Zlib refused gives 0b10
    // and Gcm accepted gives 0b11, so the high bit of a pair means known and the low bit means
    // accepted.
    EXPECT_EQ(caps.Word(), 0b0010u);
    caps.Set(Capability::Gcm, true);
    EXPECT_EQ(caps.Word(), 0b1110u);
    caps.Set(Capability::Zlib, true);
    caps.Set(Capability::Gcm, false);
    EXPECT_EQ(caps.Word(), 0b1011u);
    EXPECT_EQ(caps.Get(Capability::Zlib), Knowledge::Yes);
    EXPECT_EQ(caps.Get(Capability::Gcm), Knowledge::No);
    caps.Reset();
    EXPECT_EQ(caps.Get(Capability::Zlib), Knowledge::Unknown);
    EXPECT_EQ(caps.Get(Capability::Gcm), Knowledge::Unknown);
}

// A connection's send and receive threads update the word at once. Each thread owns one
// capability here, so it must always read back what it just wrote: a stale copy written by the
// other thread would show as a lost update.
TEST(PeerCaps, ConcurrentUpdatesNeverLoseEachOther) {
    PeerCaps caps;
    std::atomic<int> lost{0};
    std::atomic<int> ready{0};
    auto toggle = [&](Capability mine) {
        // Both start together, so the updates really overlap.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (int i = 0; i < 1000000; ++i) {
            // Odd iterations accept and even ones refuse, so every write changes the value and a
            // lost write always shows on the read-back.
            const bool accepted = (i & 1) != 0;
            caps.Set(mine, accepted);
            if (caps.Get(mine) != (accepted ? Knowledge::Yes : Knowledge::No)) lost.fetch_add(1);
        }
    };
    std::thread zlib(toggle, Capability::Zlib);
    std::thread gcm(toggle, Capability::Gcm);
    zlib.join();
    gcm.join();
    EXPECT_EQ(lost.load(), 0);
}

struct RoundTripCase {
    bool compress;
    uint16_t cipher;
    bool reply;
    size_t size;
};

// Every combination of compression, body cipher, direction and body size must come back
// unchanged, with the transformations the negotiation promised visible on the wire.
TEST_F(ZcpFrameTest, RoundTripsEveryCompressionCipherDirectionAndSize) {
    // Two compression settings, three ciphers, two directions and four sizes give 48 cases. The 1
    // MiB body exercises compressing and ciphering a large body.
    std::vector<RoundTripCase> cases;
    for (bool compress : {false, true}) {
        for (uint16_t cipher : {uint16_t{0}, comm::ZCP_AES128, comm::ZCP_GCM}) {
            for (bool reply : {false, true}) {
                for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 20}) {
                    cases.push_back({compress, cipher, reply, size});
                }
            }
        }
    }
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "compress " << c.compress << " cipher " << std::hex << c.cipher << " reply "
                     << c.reply << std::dec << " size " << c.size);
        PeerCaps sender;
        PeerCaps receiver;
        // A GCM case needs the sender to have met a GCM peer, and a compression case needs the
        // sender to know the peer takes zlib; otherwise Pack would choose AES-128 or leave the
        // body uncompressed.
        if (c.cipher == comm::ZCP_GCM) MeetGcmPeer(sender);
        if (c.compress) sender.Set(Capability::Zlib, true);
        const uint16_t flags =
            c.cipher | (c.compress ? comm::ZCP_COMPRESS_WISH : 0) | (c.reply ? comm::ZCP_REPLY : 0);
        const ZcpHeader header = SampleHeader(flags);
        const Bytes body = zcp_test::TextBody(c.size);
        const Bytes frame = Pack(sender, header, body);
        ASSERT_FALSE(frame.empty());

        const uint16_t wire = WireFlags(frame);
        // The cipher bits on the wire equal the requested ones, so no fallback took place.
        EXPECT_EQ(wire & comm::ZCP_CIPHER_BITS, c.cipher);
        // One byte never shrinks; an empty body has nothing to compress but keeps the bit.
        EXPECT_EQ((wire & comm::ZCP_ZLIB) != 0, c.compress && c.size != 1);
        // ZCP_COMPRESS_WISH is a request to Pack and must not reach the wire.
        EXPECT_EQ(wire & comm::ZCP_COMPRESS_WISH, 0);

        const Parsed parsed = Parse(receiver, frame);
        ASSERT_EQ(parsed.result, static_cast<int>(frame.size()));
        EXPECT_EQ(parsed.rawFlags, wire);
        // Expected is the sent header without the wish and cipher bits and with the plain body
        // length. The parser also removes the zlib bit and the offers it finds on the wire.
        ZcpHeader expected = header;
        expected.flags &= ~comm::ZCP_COMPRESS_WISH;
        expected.flags &= ~comm::ZCP_CIPHER_BITS;
        expected.bodyLength = static_cast<uint32_t>(c.size);
        EXPECT_EQ(Fields(parsed.header), Fields(expected));
        EXPECT_TRUE(parsed.body == body);
        // The preference raised by MeetGcmPeer is process-wide, so it is cleared before the next
        // case.
        comm::ResetFrameStateForTests();
    }
}

// Produced once with the openssl command line:
//   printf '\x44\x33\x22\x11\x88\x77\x66\x55\xcc\xbb\xaa\x99\x00\xff\xee\xdd\x04\x03\x02\x01
//           \x00\x00\x00\x00' | openssl enc -des-ecb -K 74657373696c7633 -nopad
//           -provider legacy -provider default | xxd -p
// (74657373696c7633 is "tessilv3"), i.e. SampleHeader's bytes 8..31 with bodyLength 0.
TEST_F(ZcpFrameTest, HeaderOnlyFrameWithACipherBitStillSealsBytes8To31) {
    PeerCaps sender;
    const Bytes frame = Pack(sender, SampleHeader(comm::ZCP_AES128), {});
    ASSERT_EQ(frame.size(), 32u);
    // The first 8 bytes stay plain. Their flags read 0x4400: ZCP_AES128 plus the zlib offer that
    // Pack adds to a request.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), FromHex("4f4d004430610000"));
    // Even with no body to protect, the cipher bit makes Pack seal bytes 8 to 31. The receiver
    // must unseal them to read the body length at bytes 28 to 31.
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.end()),
              FromHex("063faeec9b706bff58f8b520205c7bc6a15c04f750f132e9"));
    PeerCaps receiver;
    const Parsed parsed = Parse(receiver, frame);
    ASSERT_EQ(parsed.result, 32);
    // The parsed header comes back with flags 0, because the cipher and offer bits are transport
    // details removed by the parser.
    EXPECT_EQ(Fields(parsed.header), Fields(SampleHeader(0)));
    EXPECT_TRUE(parsed.body.empty());
}

// Produced once with the openssl command line, SampleHeader's fields with flags 0x4400
// (ZCP_AES128 | ZCP_ZLIB_OK_REQUEST) and a 32-byte wire body:
//   header bytes 8..31: printf '\x44\x33\x22\x11\x88\x77\x66\x55\xcc\xbb\xaa\x99\x00\xff\xee\xdd
//       \x04\x03\x02\x01\x20\x00\x00\x00' | openssl enc -des-ecb -K 74657373696c7633 -nopad ...
//   body: (printf '\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f';
//       printf 'hello, agent') | openssl enc -aes-128-cbc -K 4433221188776655ccbbaa9900ffeedd
//       -iv 00000000000000000000000000000000
const char kKnownFrameHex[] =
    "4f4d004430610000"
    "063faeec9b706bff58f8b520205c7bc60e7f24d150333c13"
    "ead2dfac941870719116f1c5de3916351800d9489ae8ed6e4cd8556597e1c806";

TEST_F(ZcpFrameTest, ParsesAFrameBuiltByAnIndependentImplementation) {
    PeerCaps caps;
    const Parsed parsed = Parse(caps, FromHex(kKnownFrameHex));
    // 32 header bytes plus a 32-byte wire body: 16 random bytes and 12 bytes of text, padded to a
    // whole 16-byte block.
    ASSERT_EQ(parsed.result, 64);
    ZcpHeader expected = SampleHeader(0, 12);
    EXPECT_EQ(Fields(parsed.header), Fields(expected));
    EXPECT_EQ(parsed.body, FromText("hello, agent"));
    // The request's zlib offer marks the peer as taking zlib. With no GCM offer and no GCM body,
    // the peer is marked as not taking GCM.
    EXPECT_EQ(parsed.rawFlags, comm::ZCP_AES128 | comm::ZCP_ZLIB_OK_REQUEST);
    EXPECT_EQ(caps.Get(Capability::Zlib), Knowledge::Yes);
    EXPECT_EQ(caps.Get(Capability::Gcm), Knowledge::No);
}

TEST_F(ZcpFrameTest, DefaultHeaderToAnUnknownPeerGoesUncompressedUnderAes128) {
    const Bytes body = zcp_test::TextBody(4096);
    for (bool reply : {false, true}) {
        PeerCaps caps;
        ZcpHeader header = ZcpHeader::Default();
        header.SetCodeStatus(0x6130, 0);
        if (reply) header.MarkReply();
        const Bytes frame = Pack(caps, header, body);
        const uint16_t offer = reply ? comm::ZCP_ZLIB_OK_REPLY : comm::ZCP_ZLIB_OK_REQUEST;
        // An unknown peer gets no compression although Default asks for it. The frame still offers
        // zlib, using the request or reply offer that matches its direction.
        EXPECT_EQ(WireFlags(frame), (header.flags & comm::ZCP_REPLY) | comm::ZCP_AES128 | offer);
        EXPECT_EQ(frame.size(), 32 + 16 + body.size() + 16) << "plain body, random and pad block";
    }
}

TEST_F(ZcpFrameTest, BodyThatZlibCannotShrinkGoesPlainWithZlibCleared) {
    for (uint16_t cipher : {uint16_t{0}, comm::ZCP_AES128}) {
        PeerCaps sender;
        sender.Set(Capability::Zlib, true);
        const Bytes noise = zcp_test::RandomBody(4096);
        const Bytes frame = Pack(sender, SampleHeader(comm::ZCP_ZLIB | cipher), noise);
        EXPECT_EQ(WireFlags(frame) & comm::ZCP_ZLIB, 0);
        // Random data does not shrink, so the zlib bit is cleared and the body goes as is. Under
        // AES-128, 16 random bytes plus 4096 padded to the next block add exactly 32.
        EXPECT_EQ(frame.size(), 32 + noise.size() + (cipher != 0 ? 32 : 0));
        PeerCaps receiver;
        EXPECT_EQ(Parse(receiver, frame).body, noise);

        const Bytes text = zcp_test::TextBody(4096);
        const Bytes shrunk = Pack(sender, SampleHeader(comm::ZCP_ZLIB | cipher), text);
        EXPECT_NE(WireFlags(shrunk) & comm::ZCP_ZLIB, 0);
        // Repetitive text does shrink, so the same sender compresses it and the frame is smaller
        // than header plus plain body.
        EXPECT_LT(shrunk.size(), 32 + text.size());
    }
}

// The caller's ZCP_ZIP is a wish to compress, like ZCP_COMPRESS_WISH; neither is ever sent.
TEST_F(ZcpFrameTest, CompressionWishesAreHonouredOnlyForAPeerTakingZlib) {
    const Bytes text = zcp_test::TextBody(4096);
    for (uint16_t wish : {comm::ZCP_ZIP, comm::ZCP_COMPRESS_WISH}) {
        for (bool peerTakesZlib : {false, true}) {
            PeerCaps sender;
            sender.Set(Capability::Zlib, peerTakesZlib);
            const Bytes frame = Pack(sender, SampleHeader(wish | comm::ZCP_AES128), text);
            const uint16_t wire = WireFlags(frame);
            EXPECT_EQ((wire & comm::ZCP_ZLIB) != 0, peerTakesZlib);
            EXPECT_EQ(wire & (comm::ZCP_ZIP | comm::ZCP_COMPRESS_WISH), 0);
            PeerCaps receiver;
            EXPECT_EQ(Parse(receiver, frame).body, text);
        }
    }
}

TEST_F(ZcpFrameTest, GcmFallsBackToAes128ForAPeerWithoutIt) {
    PeerCaps gcmPeer;
    MeetGcmPeer(gcmPeer);
    PeerCaps oldPeer;
    // A header-only frame with no offer or body bits marks the peer as taking neither capability.
    ASSERT_EQ(Parse(oldPeer, RawFrame(SampleHeader(0), {})).result, 32);
    ASSERT_EQ(oldPeer.Get(Capability::Gcm), Knowledge::No);

    const Bytes body = FromText("to an old agent");
    const Bytes old = Pack(oldPeer, ZcpHeader::Default(), body);
    // The old peer gets AES-128, but the request still offers GCM because gcmPeer raised this
    // process's preference.
    EXPECT_EQ(WireFlags(old) & (comm::ZCP_CIPHER_BITS | comm::ZCP_GCM_OK_REQUEST),
              comm::ZCP_AES128 | comm::ZCP_GCM_OK_REQUEST);
    // A caller asking for AES-128 gets GCM where the peer takes it; GCM wins over the other bit.
    const Bytes upgraded = Pack(gcmPeer, SampleHeader(comm::ZCP_AES128), body);
    // GCM's wire value fills all of ZCP_CIPHER_BITS, so a GCM frame shows every cipher bit set.
    EXPECT_EQ(WireFlags(upgraded) & comm::ZCP_CIPHER_BITS, comm::ZCP_CIPHER_BITS);
    EXPECT_EQ(upgraded.size(), 32 + 16 + body.size() + 16) << "GCM size: random block and tag";
    for (const Bytes* frame : {&old, &upgraded}) {
        PeerCaps receiver;
        EXPECT_EQ(Parse(receiver, *frame).body, body);
    }
}

TEST_F(ZcpFrameTest, AReplyOfferingGcmRaisesThePreferenceForEveryLaterFrame) {
    PeerCaps first;
    PeerCaps other;
    // Before any GCM peer is met, a request carries no GCM offer.
    EXPECT_EQ(WireFlags(Pack(other, SampleHeader(0), {})) & comm::ZCP_GCM_OK_REQUEST, 0);
    MeetGcmPeer(first);
    EXPECT_EQ(comm::CipherPreference(), kGcmPreferred);
    EXPECT_EQ(first.Get(Capability::Gcm), Knowledge::Yes);
    // After one GCM peer is met, every peer gets GCM offers in both directions, but the GCM cipher
    // itself goes only to a peer marked as taking it.
    EXPECT_NE(WireFlags(Pack(other, SampleHeader(0), {})) & comm::ZCP_GCM_OK_REQUEST, 0);
    EXPECT_NE(WireFlags(Pack(other, SampleHeader(comm::ZCP_REPLY), {})) & comm::ZCP_GCM_OK_REPLY,
              0);
    EXPECT_NE(WireFlags(Pack(first, ZcpHeader::Default(), FromText("x"))) & comm::ZCP_GCM, 0);
    EXPECT_EQ(WireFlags(Pack(other, ZcpHeader::Default(), FromText("x"))) & comm::ZCP_GCM, 0)
        << "a peer not yet known to take GCM still gets AES-128";
}

struct LearnCase {
    uint16_t flags;
    bool accepts;
};

// An offer counts only in the direction it belongs to; a body in the format counts always.
TEST_F(ZcpFrameTest, LearnsEachCapabilityFromTheOfferOfTheFramesDirection) {
    // A request offer counts only in a request and a reply offer only in a reply. A body ciphered
    // with GCM counts in either direction, and a frame with none of these marks the peer as
    // refusing.
    const LearnCase gcmCases[] = {{0, false},
                                  {comm::ZCP_GCM_OK_REQUEST, true},
                                  {comm::ZCP_GCM_OK_REPLY, false},
                                  {comm::ZCP_REPLY | comm::ZCP_GCM_OK_REPLY, true},
                                  {comm::ZCP_REPLY | comm::ZCP_GCM_OK_REQUEST, false},
                                  {comm::ZCP_GCM, true},
                                  {comm::ZCP_REPLY | comm::ZCP_GCM, true}};
    for (const LearnCase& c : gcmCases) {
        SCOPED_TRACE(testing::Message() << "GCM flags " << std::hex << c.flags);
        // The GCM preference is process-wide, so each case starts from a reset. The zlib cases
        // below need no reset, since their knowledge lives only in each fresh PeerCaps.
        comm::ResetFrameStateForTests();
        PeerCaps caps;
        ASSERT_EQ(Parse(caps, RawFrame(SampleHeader(c.flags), {})).result, 32);
        EXPECT_EQ(comm::CipherPreference(), c.accepts ? kGcmPreferred : 0);
        EXPECT_EQ(caps.Get(Capability::Gcm), c.accepts ? Knowledge::Yes : Knowledge::No);
    }
    const LearnCase zlibCases[] = {{0, false},
                                   {comm::ZCP_ZLIB_OK_REQUEST, true},
                                   {comm::ZCP_ZLIB_OK_REPLY, false},
                                   {comm::ZCP_REPLY | comm::ZCP_ZLIB_OK_REPLY, true},
                                   {comm::ZCP_REPLY | comm::ZCP_ZLIB_OK_REQUEST, false},
                                   {comm::ZCP_ZLIB, true},
                                   {comm::ZCP_REPLY | comm::ZCP_ZLIB, true}};
    for (const LearnCase& c : zlibCases) {
        SCOPED_TRACE(testing::Message() << "zlib flags " << std::hex << c.flags);
        PeerCaps caps;
        ASSERT_EQ(Parse(caps, RawFrame(SampleHeader(c.flags), {})).result, 32);
        EXPECT_EQ(caps.Get(Capability::Zlib), c.accepts ? Knowledge::Yes : Knowledge::No);
    }
}

// The parser hands out the header as the session sees it: transport bits gone, the plain body
// length, every other bit (the unassigned ones included) untouched; the wire flags come apart.
TEST_F(ZcpFrameTest, HandsOutThePlainHeaderAndTheWireFlagsApart) {
    PeerCaps sender;
    MeetGcmPeer(sender);
    sender.Set(Capability::Zlib, true);
    // carried holds the reply bit and bits with no transport role, all of which must come back
    // untouched.
    const uint16_t carried = comm::ZCP_REPLY | 0x0004 | 0x0008 | 0x0010 | 0x0040 | 0x0080;
    ZcpHeader header = SampleHeader(carried | comm::ZCP_ZLIB | comm::ZCP_AES128);
    header.SetError(0xF002, 9);
    const Bytes body = zcp_test::TextBody(4096);
    PeerCaps receiver;
    const Parsed parsed = Parse(receiver, Pack(sender, header, body));
    ASSERT_GT(parsed.result, 0);
    // The parsed flags keep carried and the error bit. They lose the zlib bit, the cipher bits and
    // the offers, while rawFlags keeps the wire bits for the caller.
    EXPECT_EQ(parsed.header.flags, carried | comm::ZCP_ERROR);
    EXPECT_EQ(parsed.header.bodyLength, 4096u);
    uint32_t detail = 0;
    EXPECT_EQ(parsed.header.GetError(&detail), 0xF002u);
    EXPECT_EQ(detail, 9u);
    // A reply from a sender that takes both capabilities carries both body bits and both reply
    // offers.
    EXPECT_EQ(parsed.rawFlags & (comm::ZCP_ZLIB | comm::ZCP_GCM | comm::ZCP_ZLIB_OK_REPLY |
                                 comm::ZCP_GCM_OK_REPLY),
              comm::ZCP_ZLIB | comm::ZCP_GCM | comm::ZCP_ZLIB_OK_REPLY | comm::ZCP_GCM_OK_REPLY);

    // A reply made by copying the received header goes out plain unless asked otherwise.
    ZcpHeader answer = parsed.header;
    answer.MarkRequest();
    const Bytes frame = Pack(receiver, answer, body);
    // The receiver has learned that the peer takes zlib and GCM, yet with no wish and no cipher
    // bit in answer nothing is compressed or ciphered.
    EXPECT_EQ(WireFlags(frame) & (comm::ZCP_CIPHER_BITS | comm::ZCP_ZLIB), 0);
}

// Fewer than 32 bytes: the rest of the header is missing; after that, the rest of the frame.
// Surplus bytes belong to the next frame and are not consumed.
TEST_F(ZcpFrameTest, TruncatedInputAsksForExactlyTheMissingBytes) {
    PeerCaps sender;
    const Bytes frame = Pack(sender, SampleHeader(comm::ZCP_AES128), zcp_test::TextBody(40));
    // 32 header bytes, then 16 random bytes and 40 bytes of text padded with 8 bytes to a whole
    // block, make 96.
    ASSERT_EQ(frame.size(), 96u);
    const int total = static_cast<int>(frame.size());
    for (int count = 0; count < total; ++count) {
        PeerCaps caps;
        // Below 32 bytes the result is count minus 32. From there on it is count minus the whole
        // frame size, so 50 of 96 bytes gives -46.
        const int expected = count < 32 ? count - 32 : count - total;
        EXPECT_EQ(Parse(caps, frame, static_cast<size_t>(count)).result, expected)
            << "count " << count;
    }
    Bytes twoFrames = frame;
    twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
    PeerCaps caps;
    // With two frames back to back, only the first 96 bytes are consumed.
    EXPECT_EQ(Parse(caps, twoFrames).result, total);

    Bytes declared = zcp_test::HeaderBytes(SampleHeader(0, 10));
    declared.push_back(0);
    // A plain header declaring a 10-byte body, with 1 body byte present, gives -9, the number of
    // bytes still missing.
    EXPECT_EQ(Parse(caps, declared).result, -9) << "33 bytes declaring a 10-byte body";
}

TEST_F(ZcpFrameTest, RefusesWrongMagicOnBothSidesAndABodyThatIsNotThere) {
    PeerCaps caps;
    ZcpHeader wrong = SampleHeader(0);
    wrong.magic = 0x4D4E;
    EXPECT_TRUE(Pack(caps, wrong, FromText("body")).empty());
    // A wrong magic makes Pack return empty and Parse return 0, a refusal rather than a request
    // for more bytes.
    EXPECT_EQ(Parse(caps, RawFrame(wrong, {})).result, 0);
    EXPECT_EQ(caps.Word(), 0u) << "nothing learned from a non-frame";
    ZcpHeader missing = SampleHeader(0, 5);
    // A declared body length of 5 with a null body is refused too.
    EXPECT_TRUE(comm::PackZCPSendData(caps, missing, nullptr).empty());
}

// Sessions copy the body before any check of their own, so a bad one must never come out.
TEST_F(ZcpFrameTest, RefusesBodiesThatDoNotDecipherOrInflate) {
    PeerCaps gcmSender;
    MeetGcmPeer(gcmSender);
    const Bytes gcmFrame = Pack(gcmSender, SampleHeader(comm::ZCP_GCM), zcp_test::TextBody(64));
    Bytes gcmBodyFlipped = gcmFrame;
    // Offset 20 of the wire body is past the 16-byte random block, inside the ciphered data that
    // the tag covers.
    gcmBodyFlipped[32 + 20] ^= 0x01;
    Bytes gcmTagFlipped = gcmFrame;
    gcmTagFlipped.back() ^= 0x80;
    Bytes cbcFlipped = FromHex(kKnownFrameHex);
    cbcFlipped.back() ^= 0x01;  // checked once: the padding then fails for this fixed vector

    Bytes compressed(64);
    uLongf compressedLength = compressed.size();
    const Bytes text = FromText("some text some text some text");
    ASSERT_EQ(compress2(compressed.data(), &compressedLength, text.data(), text.size(), 1), Z_OK);
    // Dropping the last 6 bytes cuts off the end of the stream, including its checksum, so
    // inflation cannot complete.
    const Bytes truncatedStream(compressed.begin(), compressed.begin() + compressedLength - 6);
    // Garbage that deciphers correctly but does not inflate.
    const Bytes garbage = FromText("not a zlib stream at all");
    Bytes encipheredGarbage(garbage.size() + 48);
    // The AES-128 body key is the 16 header bytes from byte 8, so this garbage deciphers under
    // SampleHeader and then fails to inflate.
    const Bytes key = FromHex("4433221188776655ccbbaa9900ffeedd");  // SampleHeader's bytes 8..23
    encipheredGarbage.resize(static_cast<size_t>(
        comm::CipherEncrypt(comm::kCipherAes128Cbc, key.data(), key.size(), garbage.data(),
                            garbage.size(), encipheredGarbage.data())));

    const std::pair<const char*, Bytes> cases[] = {
        {"GCM body byte flipped", gcmBodyFlipped},
        {"GCM tag flipped", gcmTagFlipped},
        {"CBC padding broken", cbcFlipped},
        {"CBC body not whole blocks",
         RawFrame(SampleHeader(comm::ZCP_AES128), zcp_test::RandomBody(20))},
        {"zlib garbage", RawFrame(SampleHeader(comm::ZCP_ZLIB), garbage)},
        {"zlib stream cut short", RawFrame(SampleHeader(comm::ZCP_ZLIB), truncatedStream)},
        {"enciphered zlib garbage",
         RawFrame(SampleHeader(comm::ZCP_ZLIB | comm::ZCP_AES128), encipheredGarbage)},
    };
    for (const auto& [what, frame] : cases) {
        PeerCaps caps;
        EXPECT_EQ(Parse(caps, frame).result, 0) << what;
        // A refused frame must teach nothing either, so zlib knowledge stays Unknown.
        EXPECT_EQ(caps.Get(Capability::Zlib), Knowledge::Unknown) << what;
    }
}

// Whatever a peer sends, the parser answers with a count or 0 and never reads past the input;
// the exact-size copies let a sanitizer build catch any over-read.
TEST_F(ZcpFrameTest, SurvivesRandomlyDamagedFrames) {
    PeerCaps sender;
    MeetGcmPeer(sender);
    sender.Set(Capability::Zlib, true);
    const Bytes text = zcp_test::TextBody(3000);
    const std::vector<Bytes> frames = {
        Pack(sender, SampleHeader(comm::ZCP_AES128), text),
        Pack(sender, SampleHeader(comm::ZCP_GCM | comm::ZCP_COMPRESS_WISH), text),
        Pack(sender, SampleHeader(comm::ZCP_AES128 | comm::ZCP_COMPRESS_WISH), text),
        RawFrame(SampleHeader(comm::ZCP_ZIP), MakeArchive("Memory", "legacy body")),
    };
    // A fixed seed makes any failing round repeatable.
    std::mt19937 random(2024);
    for (int round = 0; round < 4000; ++round) {
        Bytes damaged = frames[static_cast<size_t>(round) % frames.size()];
        // One to four single-bit flips at random positions; then up to 7 bytes are cut from the
        // end.
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        const size_t count = damaged.size() - random() % 8;
        PeerCaps caps;
        const int result = Parse(caps, damaged, count).result;
        // The only requirement is that the result never claims more bytes than were given.
        // Refusals, requests for more bytes and successes all pass.
        EXPECT_LE(result, static_cast<int>(count)) << "round " << round;
    }
}

TEST_F(ZcpFrameTest, RefusesDeclaredBodiesOver100MiBWithoutWaitingForThem) {
    platform::SetDebugOutputToConsole(true);
    for (uint16_t cipher : {uint16_t{0}, comm::ZCP_AES128}) {
        PeerCaps caps;
        testing::internal::CaptureStderr();
        // kMaxBodyLength is the 100 MiB wire limit. The header alone is enough to refuse, so no
        // body bytes are given.
        const int over =
            Parse(caps, zcp_test::HeaderBytes(SampleHeader(cipher, comm::kMaxBodyLength + 1)))
                .result;
        const int huge =
            Parse(caps, zcp_test::HeaderBytes(SampleHeader(cipher, 0xFFFFFFFF))).result;
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(over, 0);
        EXPECT_EQ(huge, 0);
        EXPECT_THAT(diagnostics, HasSubstr("ParseZCPRecvData Error: >100M(104857601)"));
        EXPECT_THAT(diagnostics, HasSubstr("ParseZCPRecvData Error: >100M(4294967295)"));
        const Bytes atLimit = zcp_test::HeaderBytes(SampleHeader(cipher, comm::kMaxBodyLength));
        // At exactly the limit the header is accepted, and the parser asks for the whole body as
        // minus kMaxBodyLength.
        EXPECT_EQ(Parse(caps, atLimit).result, -static_cast<int>(comm::kMaxBodyLength));
    }
}

// A zlib stream of `count` zero bytes, made in pieces so the test never holds the input.
Bytes DeflateZeros(size_t count) {
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
    Bytes zeros(1 << 20, 0);
    Bytes out;
    uint8_t chunk[1 << 16];
    size_t left = count;
    int flush = Z_NO_FLUSH;
    // Feeds the zeros one megabyte at a time from one reused buffer and finishes the stream with
    // the last piece. A count of 0 gives a single empty Z_FINISH call.
    while (flush != Z_FINISH) {
        const size_t take = std::min(left, zeros.size());
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(take);
        // Drains deflate's output in 64 KiB chunks until a call leaves space free, which means it
        // had nothing more to give for this input.
        do {
            stream.next_out = chunk;
            stream.avail_out = sizeof(chunk);
            deflate(&stream, flush);
            out.insert(out.end(), chunk, chunk + sizeof(chunk) - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// A tiny frame may inflate to at most 200 MiB; the buffer grows only as the data needs it.
TEST_F(ZcpFrameTest, InflatesUpTo200MiBAndRefusesMore) {
    platform::SetDebugOutputToConsole(true);
    PeerCaps caps;
    const Parsed atLimit =
        Parse(caps, RawFrame(SampleHeader(comm::ZCP_ZLIB), DeflateZeros(comm::kMaxUnzipBuffer)));
    // kMaxUnzipBuffer zero bytes inflate and are accepted, and the header's bodyLength becomes the
    // inflated size.
    EXPECT_GT(atLimit.result, 0);
    EXPECT_EQ(atLimit.body.size(), comm::kMaxUnzipBuffer);
    EXPECT_EQ(atLimit.header.bodyLength, comm::kMaxUnzipBuffer);

    testing::internal::CaptureStderr();
    // One byte more stops inflation, with a diagnostic naming the 200 MiB limit.
    const Parsed over = Parse(
        caps, RawFrame(SampleHeader(comm::ZCP_ZLIB), DeflateZeros(comm::kMaxUnzipBuffer + 1)));
    EXPECT_EQ(over.result, 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("ParseZCPRecvData Error: >200M(Unzip,"));
}

// Produced once with the openssl command line: SampleHeader's bytes 8..31 with bodyLength 20
// (0x14) followed by the body's first 16 bytes "datagram body 20",
//   | openssl enc -des-ecb -K 74657373696c7633 -nopad -provider legacy -provider default
TEST_F(ZcpFrameTest, DatagramSealsWholeBlocksFromByte8AndLeavesTheTailPlain) {
    const Bytes body = FromText("datagram body 20 byt");
    const ZcpHeader header = SampleHeader(comm::ZCP_AES128 | comm::ZCP_ZLIB, 20);
    Bytes datagram;
    ASSERT_TRUE(comm::EncodeDatagram(header, body.data(), &datagram));
    // 32 header bytes and the 20-byte body. Sealing covers whole 8-byte blocks from byte 8: 40
    // bytes, 24 of header and 16 of body, are sealed, and the last 4 body bytes stay plain.
    ASSERT_EQ(datagram.size(), 52u);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 8), FromHex("4f4d00c030610000"))
        << "no capability bits are added";
    EXPECT_EQ(Bytes(datagram.begin() + 8, datagram.begin() + 48),
              FromHex("063faeec9b706bff58f8b520205c7bc69519cdc694841477d6bea165974defce"
                      "f24c86cd429d74fa"));
    EXPECT_EQ(Bytes(datagram.begin() + 48, datagram.end()), FromText(" byt"));

    ZcpHeader decoded;
    Bytes decodedBody;
    ASSERT_TRUE(comm::DecodeDatagram(datagram.data(), datagram.size(), &decoded, &decodedBody));
    // The decoded header matches the sent one bit for bit, flags included, unlike the stream
    // parser.
    EXPECT_EQ(Fields(decoded), Fields(header));
    EXPECT_EQ(decodedBody, body);
}

TEST_F(ZcpFrameTest, DatagramsKeepTo1600BytesAndRefuseNonFrames) {
    for (uint16_t cipher : {uint16_t{0}, comm::ZCP_AES128}) {
        const Bytes body = zcp_test::RandomBody(1600 - 32);
        Bytes datagram;
        // 1568 body bytes and the 32-byte header reach the 1600-byte maximum exactly; 1569 is
        // refused.
        ASSERT_TRUE(comm::EncodeDatagram(SampleHeader(cipher, 1568), body.data(), &datagram));
        ZcpHeader header;
        Bytes decoded;
        ASSERT_TRUE(comm::DecodeDatagram(datagram.data(), datagram.size(), &header, &decoded));
        EXPECT_EQ(decoded, body);
        // Without a cipher bit the body goes plain. With AES-128 its front is sealed, so the wire
        // bytes differ from it.
        EXPECT_EQ(cipher == 0, Bytes(datagram.begin() + 32, datagram.end()) == body);
        EXPECT_FALSE(comm::EncodeDatagram(SampleHeader(cipher, 1569), body.data(), &datagram));

        const Bytes tooLong(1601, 0x4F);
        const Bytes headerOnly = Fields(SampleHeader(cipher));
        Bytes wrongMagic = headerOnly;
        wrongMagic[0] = 0;
        // Shorter than a header, a broken magic, or longer than 1600 bytes: each is refused.
        EXPECT_FALSE(comm::DecodeDatagram(headerOnly.data(), 31, &header, &decoded));
        EXPECT_FALSE(comm::DecodeDatagram(wrongMagic.data(), 32, &header, &decoded));
        EXPECT_FALSE(comm::DecodeDatagram(tooLong.data(), tooLong.size(), &header, &decoded));
    }
}

TEST_F(ZcpFrameTest, DisabledGcmNeverAdvertisesLearnsOrSpeaksIt) {
    PeerCaps gcmSender;
    MeetGcmPeer(gcmSender);
    const Bytes gcmFrame = Pack(gcmSender, SampleHeader(comm::ZCP_GCM), FromText("gcm body"));
    ASSERT_NE(WireFlags(gcmFrame) & comm::ZCP_GCM, 0);

    comm::DisableGcm();
    EXPECT_FALSE(comm::GcmEnabled());
    EXPECT_EQ(comm::CipherPreference(), 0);
    EXPECT_EQ(ZcpHeader::Default().flags, comm::ZCP_ZLIB | comm::ZCP_AES128);
    PeerCaps peer;
    // After DisableGcm the GCM body cannot be read, the peer is marked as not taking GCM, and the
    // preference stays 0.
    EXPECT_EQ(Parse(peer, gcmFrame).result, 0) << "a GCM body cannot be read";
    EXPECT_EQ(peer.Get(Capability::Gcm), Knowledge::No);
    EXPECT_EQ(comm::CipherPreference(), 0);

    // Even a peer once marked as taking GCM, and a caller asking for it, get AES-128.
    peer.Set(Capability::Gcm, true);
    const uint16_t asked = comm::ZCP_GCM | comm::ZCP_GCM_OK_REQUEST | comm::ZCP_GCM_OK_REPLY;
    const Bytes frame = Pack(peer, SampleHeader(asked), FromText("console body"));
    // Of the GCM bits and offers asked for, only AES-128 reaches the wire.
    EXPECT_EQ(WireFlags(frame) & (asked | comm::ZCP_AES128), comm::ZCP_AES128);
    PeerCaps receiver;
    EXPECT_EQ(Parse(receiver, frame).body, FromText("console body"));
}

// Cipher contexts are kept per thread; frames built and parsed on several threads at once must
// not disturb each other.
TEST_F(ZcpFrameTest, ThreadsBuildAndParseFramesAtOnce) {
    PeerCaps gcmPeer;
    MeetGcmPeer(gcmPeer);
    std::atomic<int> failures{0};
    // Each worker has its own sender, marked as taking both capabilities. The threads share only
    // the per-thread cipher state and the process-wide preference.
    auto work = [&](uint16_t cipher, size_t size) {
        PeerCaps sender;
        sender.Set(Capability::Gcm, true);
        sender.Set(Capability::Zlib, true);
        const Bytes body = zcp_test::TextBody(size);
        for (int i = 0; i < 300; ++i) {
            PeerCaps receiver;
            const Bytes frame =
                Pack(sender, SampleHeader(cipher | comm::ZCP_COMPRESS_WISH, 0), body);
            Parsed parsed = Parse(receiver, frame);
            if (parsed.result <= 0 || parsed.body != body) failures.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(work, comm::ZCP_AES128, 100);
    threads.emplace_back(work, comm::ZCP_GCM, 5000);
    threads.emplace_back(work, comm::ZCP_AES128, 5000);
    threads.emplace_back(work, comm::ZCP_GCM, 100);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Rewrites the entry's declared plain size in the local header and the central directory.
Bytes WithDeclaredSize(Bytes archive, uint32_t size) {
    // Offset 22 of the local file header holds the uncompressed size. The central directory entry,
    // found by its PK 1 2 signature, holds it at offset 24.
    std::memcpy(archive.data() + 22, &size, 4);
    const uint8_t central[] = {'P', 'K', 1, 2};
    const auto entry = std::search(archive.begin(), archive.end(), central, central + 4);
    if (entry == archive.end()) throw std::runtime_error("no central directory entry");
    std::memcpy(&*entry + 24, &size, 4);
    return archive;
}

Bytes ZipFrame(const Bytes& archive, uint16_t cipher, uint32_t seq = 0x55667788) {
    // The ZIP bit marks the legacy archive body, and the zlib offer is set as a request would
    // carry it.
    ZcpHeader header = SampleHeader(comm::ZCP_ZIP | comm::ZCP_ZLIB_OK_REQUEST | cipher);
    header.seq = seq;
    return RawFrame(header, archive);
}

struct ZipCase {
    const char* what;
    Bytes frame;
    int accepted;  // 1: the body below; 0: refused
    std::string body;
};

// Memory.zip in the fixtures was made once with Info-ZIP, whose -P uses traditional PKWARE
// encryption; the password is SampleHeader's bytes 12..19 (seq, then param1) as hex text:
//   zip -X -P 88776655CCBBAA99 memory_encrypted.zip Memory
TEST_F(ZcpFrameTest, LegacyZipBodyYieldsTheMemoryEntry) {
    const std::string legacy =
        "A legacy body sent by an older peer, line 1.\n"
        "A legacy body sent by an older peer, line 2.\n"
        "A legacy body sent by an older peer, line 3.\n"
        "A legacy body sent by an older peer, line 4.\n";
    const std::string encryptedText =
        testing_support::ReadFile(std::string(COMM_FIXTURES) + "/memory_encrypted.zip");
    const Bytes encrypted(encryptedText.begin(), encryptedText.end());
    ASSERT_FALSE(encrypted.empty());
    const std::string longText(300000, 'z');
    const Bytes plain = MakeArchive("Memory", legacy + longText);
    const Bytes half(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain.size() / 2));

    // An encrypted archive opens only under a cipher bit, of either kind, with its password taken
    // from the header, so a seq one off gives a wrong password. An archive without a Memory entry
    // is accepted with an empty body.
    const ZipCase cases[] = {
        {"plain archive", ZipFrame(plain, 0), 1, legacy + longText},
        {"encrypted, AES-128 bit", ZipFrame(encrypted, comm::ZCP_AES128), 1, legacy},
        {"encrypted, GCM bit", ZipFrame(encrypted, comm::ZCP_GCM), 1, legacy},
        {"no Memory entry", ZipFrame(MakeArchive("Other", legacy), 0), 1, ""},
        {"encrypted without a cipher bit", ZipFrame(encrypted, 0), 0, ""},
        {"wrong password", ZipFrame(encrypted, comm::ZCP_AES128, 0x55667789), 0, ""},
        {"not an archive", ZipFrame(FromText("PK garbage, not an archive"), 0), 0, ""},
        {"archive cut in half", ZipFrame(half, 0), 0, ""},
        {"entry declares more than 200 MiB",
         ZipFrame(WithDeclaredSize(plain, comm::kMaxUnzipBuffer + 1), 0), 0, ""},
        {"entry holds more than it declares", ZipFrame(WithDeclaredSize(plain, 1000), 0), 0, ""},
    };
    for (const ZipCase& c : cases) {
        PeerCaps caps;
        const Parsed parsed = Parse(caps, c.frame);
        if (c.accepted == 0) {
            EXPECT_EQ(parsed.result, 0) << c.what;
            continue;
        }
        EXPECT_EQ(parsed.result, static_cast<int>(c.frame.size())) << c.what;
        EXPECT_EQ(std::string(parsed.body.begin(), parsed.body.end()), c.body) << c.what;
        EXPECT_EQ(parsed.header.bodyLength, c.body.size()) << c.what;
        // The parser clears the ZIP bit, and bodyLength becomes the size of the extracted entry.
        EXPECT_EQ(parsed.header.flags & comm::ZCP_ZIP, 0) << c.what;
    }
}

// A connection's own limits hold for the wire body (judged from the header, before any body byte)
// and for the plain body however it was made: inflated, extracted or only deciphered.
TEST_F(ZcpFrameTest, ConnectionLimitsBoundTheWireAndThePlainBody) {
    platform::SetDebugOutputToConsole(true);
    // 1000 bytes are allowed on the wire and 2000 once decoded, as the expected diagnostics
    // confirm.
    const comm::FrameLimits limits{1000, 2000};
    const Bytes zeros2000(2000, 0);
    const Bytes zeros2001(2001, 0);
    struct Case {
        const char* what;
        Bytes frame;
        size_t count;     // bytes handed to the parser
        int result;       // > 0: accepted
        const char* why;  // the diagnostic of a refusal
    };
    const Bytes overWire = zcp_test::HeaderBytes(SampleHeader(comm::ZCP_AES128, 1001));
    const Bytes atWire = RawFrame(SampleHeader(0), zcp_test::RandomBody(1000));
    const Bytes inflatesToLimit = RawFrame(SampleHeader(comm::ZCP_ZLIB), DeflateZeros(2000));
    const Bytes inflatesBeyond = RawFrame(SampleHeader(comm::ZCP_ZLIB), DeflateZeros(2001));
    const Bytes zipToLimit =
        ZipFrame(MakeArchive("Memory", std::string(zeros2000.begin(), zeros2000.end())), 0);
    const Bytes zipBeyond =
        ZipFrame(MakeArchive("Memory", std::string(zeros2001.begin(), zeros2001.end())), 0);
    const Case cases[] = {
        {"header announcing one byte too many", overWire, overWire.size(), 0,
         "ParseZCPRecvData Error: >1000(1001)"},
        {"wire body at its limit", atWire, atWire.size(), static_cast<int>(atWire.size()), ""},
        {"inflates to the plain limit", inflatesToLimit, inflatesToLimit.size(),
         static_cast<int>(inflatesToLimit.size()), ""},
        {"inflates one byte beyond", inflatesBeyond, inflatesBeyond.size(), 0,
         "ParseZCPRecvData Error: >2000(Unzip,2001)"},
        {"archive entry at the plain limit", zipToLimit, zipToLimit.size(),
         static_cast<int>(zipToLimit.size()), ""},
        {"archive entry one byte beyond", zipBeyond, zipBeyond.size(), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerCaps caps;
        testing::internal::CaptureStderr();
        const Parsed parsed = Parse(caps, c.frame, c.count, limits);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_THAT(diagnostics, HasSubstr(c.why));
    }

    // A deciphered body is as large as it was sent; with a plain limit below the wire limit the
    // parser still refuses it.
    PeerCaps sender;
    PeerCaps receiver;
    const Bytes sealed = Pack(sender, SampleHeader(comm::ZCP_AES128), zcp_test::RandomBody(901));
    // 16 random bytes plus 901 padded to a whole block make 928, within the 1000-byte wire limit,
    // so only the plain limit can refuse the body.
    ASSERT_LE(sealed.size() - 32, 1000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Parse(receiver, sealed, comm::FrameLimits{1000, 900}).result, 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("ParseZCPRecvData Error: >900(Plain,901)"));
}

// The limits made for a channel's largest message take that message however a peer may send it:
// incompressible under either cipher, compressed, or as a legacy archive.
TEST_F(ZcpFrameTest, LimitsForAPlainBodyTakeThatBodyInEveryForm) {
    // ForPlainBody must choose a wire limit wide enough for every wire form of a body this large,
    // including random data that grows under the cipher.
    constexpr uint32_t kLargest = 524360;
    const comm::FrameLimits limits = comm::FrameLimits::ForPlainBody(kLargest);
    EXPECT_EQ(limits.plainBody, kLargest);
    const Bytes random = zcp_test::RandomBody(kLargest);
    const Bytes text = zcp_test::TextBody(kLargest);
    PeerCaps gcmPeer;
    MeetGcmPeer(gcmPeer);
    gcmPeer.Set(Capability::Zlib, true);
    PeerCaps zlibPeer;
    zlibPeer.Set(Capability::Zlib, true);
    const Bytes frames[] = {
        Pack(zlibPeer, SampleHeader(comm::ZCP_AES128 | comm::ZCP_COMPRESS_WISH), random),
        Pack(gcmPeer, SampleHeader(comm::ZCP_GCM), random),
        Pack(zlibPeer, SampleHeader(comm::ZCP_AES128 | comm::ZCP_COMPRESS_WISH), text),
        RawFrame(SampleHeader(0), random),
        ZipFrame(MakeArchive("Memory", std::string(random.begin(), random.end())), 0),
    };
    for (const Bytes& frame : frames) {
        PeerCaps caps;
        const Parsed parsed = Parse(caps, frame, limits);
        // Each form must be accepted whole and give back exactly kLargest bytes.
        EXPECT_EQ(parsed.result, static_cast<int>(frame.size())) << "wire " << frame.size() - 32;
        EXPECT_EQ(parsed.body.size(), kLargest);
    }

    // Channels never take more than any connection does.
    const comm::FrameLimits widest = comm::FrameLimits::ForPlainBody(comm::kMaxUnzipBuffer);
    // Asking for kMaxUnzipBuffer caps the wire limit at kMaxBodyLength rather than letting it grow
    // past it.
    EXPECT_EQ(widest.wireBody, comm::kMaxBodyLength);
    EXPECT_EQ(widest.plainBody, comm::kMaxUnzipBuffer);
}

}  // namespace
