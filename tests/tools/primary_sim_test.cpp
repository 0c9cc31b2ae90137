// The simulator is driven the way a standby server drives the primary server: a transfer over
// loopback TCP sends each request and reads the reply.
#include "tools/primary-sim/primary_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>

#include "comm/password_digest.h"
#include "comm/t_socket.h"

namespace primary_sim {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Bound in milliseconds for each request and for each wait on a notification. The silent-fault
// case passes 300 instead, so it fails sooner.
constexpr uint32_t kWaitMs = 5000;
// Cap on the data requests Fetch sends, so a server that never sends an end phase still ends the
// loop. The endless-pages case expects exactly this many pages.
constexpr int kMaxRequests = 200;

struct Reply {
    comm::ZcpHeader header;
    comm::Bytes body;
};

// Copies four bytes with memcpy, so offset needs no alignment, and reads them in host byte order.
// There is no bounds check: the caller must ensure that offset + 4 does not exceed b.size().
uint32_t U32(const comm::Bytes& b, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// Reads a zero-terminated UTF-16LE text of length characters; nullopt without the terminator.
std::optional<std::u16string> Text(const comm::Bytes& b, size_t offset, uint32_t length) {
    std::u16string text;
    // Each character is low byte then high byte, so the bytes 0x55 0x00 give u'U'.
    for (uint32_t i = 0; i < length; ++i)
        text.push_back(static_cast<char16_t>(b[offset + 2 * i] | b[offset + 2 * i + 1] << 8));
    size_t end = offset + 2 * length;
    // The terminator is two zero bytes right after the length characters. Reading it needs b to
    // hold offset + 2 * length + 2 bytes, which ParsePage checks before calling.
    if (b[end] != 0 || b[end + 1] != 0) return std::nullopt;
    return text;
}

// Parses a page the way the standby server must; false on a malformed page.
bool ParsePage(uint32_t kind, const comm::Bytes& b, ObjectLists* out, uint32_t* lastPosition) {
    size_t at = 0;
    // Each record starts with a fixed part. Groups have 16 bytes: a position at 0, two values at 4
    // and 8, and the name length at 12. Computers have 24 bytes, adding the alias length at 16 and
    // a value at 20.
    size_t fixed = kind == kKindComputers ? 24 : 16;
    // A tail shorter than the fixed part leaves the loop and is rejected by the final check.
    while (b.size() - at >= fixed) {
        *lastPosition = U32(b, at);
        uint32_t nameLen = U32(b, at + 12);
        uint32_t aliasLen = kind == kKindComputers ? U32(b, at + 16) : 0;
        // Text lengths exclude their terminators, hence the +1. For example, a computer with a
        // 3-character name and a 5-character alias takes 24 + 2*4 + 2*6 = 44 bytes.
        size_t length =
            fixed + 2 * (nameLen + 1) + (kind == kKindComputers ? 2 * (aliasLen + 1) : 0);
        // A record that runs past the end of the body makes the whole page malformed.
        if (b.size() - at < length) return false;
        auto name = Text(b, at + fixed, nameLen);
        if (!name) return false;
        if (kind == kKindGroups) {
            out->groups.push_back({U32(b, at + 4), U32(b, at + 8), *name});
        } else {
            auto alias = Text(b, at + fixed + 2 * (nameLen + 1), aliasLen);
            if (!alias) return false;
            out->computers.push_back(
                {U32(b, at + 4), U32(b, at + 8), *name, *alias, U32(b, at + 20)});
        }
        at += length;
    }
    // True only if the records end exactly at the end of the body. Leftover bytes, such as the
    // three of the trailing-bytes fault, make it false.
    return at == b.size();
}

// Builds a login body: the 16-byte digest, an address count at offset 16, then that many 516-byte
// entries, each with an address in its first four bytes. Two addresses give 20 + 2*516 = 1052
// bytes.
comm::Bytes LoginBody(const comm::PasswordDigest16& digest, uint32_t addresses) {
    comm::Bytes body(digest.begin(), digest.end());
    // Growing the body keeps the digest at the front and zero-fills the rest of every entry.
    body.resize(20 + addresses * 516, 0);
    std::memcpy(body.data() + 16, &addresses, 4);
    for (uint32_t i = 0; i < addresses; ++i) {
        uint32_t ip = kLoopback + i;
        std::memcpy(body.data() + 20 + i * 516, &ip, 4);
    }
    return body;
}

// Result of Fetch. A request that fails part way leaves the fields gathered so far, so pages stays
// 0 when the GUID request fails.
struct Download {
    ObjectLists records;
    // Counts data pages only. The reply carrying the end phase is not counted.
    int pages = 0;
    // param2 of the last reply received; it stays 0 if no data reply came.
    uint32_t finalPhase = 0;
    Guid guid{};
    // Copied from the ending reply only when its body is exactly 16 bytes.
    Guid endGuid{};
    // Sticky: one malformed page marks the whole download.
    bool malformed = false;
};

class PrimarySimTest : public ::testing::Test {
protected:
    void StartSim(SimConfig config) {
        // Port 0 lets the simulator pick the port, which is read back through Port() for the
        // connect.
        config.port = 0;
        // The simulator may log from its own threads, so log_ is guarded by mutex_, as it is in
        // Logged.
        config.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        };
        sim_ = std::make_unique<PrimarySim>(std::move(config));
        ASSERT_TRUE(sim_->Start());
        auto socket = std::make_unique<comm::CZCPSocket>();
        ASSERT_TRUE(socket->Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream));
        ASSERT_TRUE(socket->Connect(kLoopback, sim_->Port()));
        // Records the code of every header handed to the callback and wakes WaitNotification. It
        // is installed before Attach.
        client_.SetRecvCallback(
            [this](comm::CZCPTransfer&, std::unique_ptr<comm::ZcpHeader>& h, comm::Bytes&, int) {
                std::lock_guard lock(mutex_);
                if (h) notifications_.push_back(h->code);
                changed_.notify_all();
                return 0;
            });
        ASSERT_TRUE(client_.Attach(std::move(socket)));
    }

    // Tests with several cases call this themselves between cases, so client_ can attach to the
    // next simulator that StartSim creates.
    void TearDown() override {
        client_.Detach();
        if (sim_) sim_->Stop();
    }

    // Sends one request with the code and three parameters and waits for its reply. Returns
    // nullopt when no reply arrives within waitMs.
    std::optional<Reply> Request(uint16_t code, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0,
                                 const comm::Bytes& body = {}, uint32_t waitMs = kWaitMs) {
        comm::ZcpHeader header = comm::ZcpHeader::Default();
        header.MarkRequest();
        header.code = code;
        header.param1 = p1;
        header.param2 = p2;
        header.param3 = p3;
        Reply reply;
        if (!client_.RequestAndWait(header, body, &reply.header, &reply.body, nullptr, waitMs))
            return std::nullopt;
        return reply;
    }

    // GUID request, then pages until a phase other than 0 or 1, as the standby server does.
    Download Fetch(uint32_t kind) {
        Download d;
        auto guid = Request(kCodeObjectGuid, kind);
        // Without a 16-byte GUID no page is requested, and the Download comes back empty.
        if (!guid || guid->body.size() != 16) return d;
        std::copy(guid->body.begin(), guid->body.end(), d.guid.begin());
        uint32_t phase = kPhaseFirst;
        uint32_t position = 0;
        for (int i = 0; i < kMaxRequests; ++i) {
            // The kind goes in param1, the phase in param2 and the position of the last received
            // record in param3. The body carries the GUID the download started with.
            auto page = Request(kCodeObjectData, kind, phase, position, guid->body);
            if (!page) return d;
            d.finalPhase = page->header.param2;
            if (d.finalPhase != kPhaseFirst && d.finalPhase != kPhaseNext) {
                if (page->body.size() == 16)
                    std::copy(page->body.begin(), page->body.end(), d.endGuid.begin());
                return d;
            }
            ++d.pages;
            d.malformed |= !ParsePage(kind, page->body, &d.records, &position);
            // Only the first request uses the first phase; every later one asks for the next page.
            phase = kPhaseNext;
        }
        return d;
    }

    // Substring search over every line logged so far.
    bool Logged(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const std::string& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    bool WaitNotification(uint16_t code) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under mutex_ before sleeping, so a notification that arrived
        // before the call still counts.
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            return std::find(notifications_.begin(), notifications_.end(), code) !=
                   notifications_.end();
        });
    }

    std::unique_ptr<PrimarySim> sim_;
    comm::CZCPTransfer client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    std::vector<uint16_t> notifications_;
};

TEST_F(PrimarySimTest, VersionCheckAcceptsUnlessRefused) {
    // Each pass runs a fresh simulator. The reply status is 0 either way; the verdict is in
    // param1, which is 1 when accepted and 0 when refused.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        SimConfig config;
        config.refuseVersion = refuse;
        StartSim(std::move(config));
        auto reply = Request(kCodeCheckVersion, 1);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->header.IsReply());
        EXPECT_EQ(reply->header.status, 0);
        EXPECT_EQ(reply->header.param1, refuse ? 0u : 1u);
        EXPECT_TRUE(Logged(refuse ? "refused" : "accepted"));
        TearDown();
    }
}

TEST_F(PrimarySimTest, LoginChecksDigestAndLayout) {
    // The two passwords differ only in the letter case of their last character.
    const auto right = comm::PasswordDigest(u"s3cret");
    const auto wrong = comm::PasswordDigest(u"s3creT");
    struct Case {
        const char* what;
        bool refuseLogin;
        comm::Bytes body;
        uint32_t status;
    } cases[] = {
        {"right digest", false, LoginBody(right, 2), kLoginAccepted},
        {"right digest, no addresses", false, LoginBody(right, 0), kLoginAccepted},
        {"wrong digest", false, LoginBody(wrong, 2), kLoginWrongPassword},
        {"empty password digest", false, LoginBody(comm::PasswordDigest(u""), 1),
         kLoginWrongPassword},
        {"refused by option", true, LoginBody(right, 1), kLoginRefused},
        {"count larger than body", false,
         [&] {
             auto b = LoginBody(right, 1);
             // Claims three addresses while the body holds room for one.
             b[16] = 3;
             return b;
         }(),
         kLoginMalformed},
        {"trailing byte", false,
         [&] {
             auto b = LoginBody(right, 1);
             // One byte beyond the last address entry.
             b.push_back(0);
             return b;
         }(),
         kLoginMalformed},
        {"digest only", false, comm::Bytes(right.begin(), right.end()), kLoginMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimConfig config;
        config.passwordDigest = right;
        config.refuseLogin = c.refuseLogin;
        StartSim(std::move(config));
        auto reply = Request(kCodeLogin, 0, 0, 0, c.body);
        ASSERT_TRUE(reply);
        // Whatever the verdict, the reply body must hold at least kLoginReplyLength bytes, with
        // the login status in its first four bytes.
        ASSERT_GE(reply->body.size(), kLoginReplyLength);
        EXPECT_EQ(U32(reply->body, 0), c.status);
        EXPECT_EQ(reply->header.status, 0);
        if (c.status == kLoginAccepted) {
            EXPECT_TRUE(Logged("login from 127.0.0.1:"));
        }
        TearDown();
    }
}

TEST_F(PrimarySimTest, TimeSyncCarriesTimeAndZoneRecord) {
    StartSim({});
    auto reply = Request(kCodeSyncTime);
    ASSERT_TRUE(reply);
    // param1 carries the time and must be non-zero. The body is a zone record whose name starts at
    // byte 4.
    EXPECT_NE(reply->header.param1, 0u);
    ASSERT_EQ(reply->body.size(), kTimeZoneLength);
    EXPECT_EQ(Text(reply->body, 4, 3), u"UTC");
}

TEST_F(PrimarySimTest, GuidsPerKindChangeOnCommand) {
    StartSim({});
    auto groups = Request(kCodeObjectGuid, kKindGroups);
    auto computers = Request(kCodeObjectGuid, kKindComputers);
    ASSERT_TRUE(groups && computers);
    ASSERT_EQ(groups->body.size(), 16u);
    EXPECT_EQ(groups->header.param1, kKindGroups);
    EXPECT_EQ(computers->header.param1, kKindComputers);
    EXPECT_NE(groups->body, computers->body);
    // Repeating the request for the same kind gives the same GUID until RenewGuids is called.
    EXPECT_EQ(Request(kCodeObjectGuid, kKindComputers)->body, computers->body);
    sim_->RenewGuids();
    EXPECT_NE(Request(kCodeObjectGuid, kKindComputers)->body, computers->body);
    // Kind 3 is neither groups nor computers and must come back with an error in the header.
    auto unknown = Request(kCodeObjectGuid, 3);
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->header.GetError(nullptr), 0u);
}

TEST_F(PrimarySimTest, PagedDownloadReassemblesBothLists) {
    SimConfig config;
    // 2500 computers at 1000 per page give pages of 1000, 1000 and 500, hence three pages and the
    // "(500 records)" log line. The 40 groups fit in one page.
    config.lists = GenerateLists(2500, 40, 7);
    config.pageSize = 1000;
    ObjectLists expected = config.lists;
    StartSim(std::move(config));
    Download computers = Fetch(kKindComputers);
    EXPECT_FALSE(computers.malformed);
    EXPECT_EQ(computers.pages, 3);
    EXPECT_EQ(computers.finalPhase, kPhaseEnd);
    // The reply that ends the download carries the same GUID the download started with.
    EXPECT_EQ(computers.endGuid, computers.guid);
    EXPECT_EQ(computers.records.computers, expected.computers);
    Download groups = Fetch(kKindGroups);
    EXPECT_FALSE(groups.malformed);
    EXPECT_EQ(groups.pages, 1);
    EXPECT_EQ(groups.finalPhase, kPhaseEnd);
    EXPECT_EQ(groups.records.groups, expected.groups);
    EXPECT_TRUE(Logged("page 3/3 of computers sent"));
    EXPECT_TRUE(Logged("(500 records)"));
}

TEST_F(PrimarySimTest, EmptyListEndsAfterOneEmptyPage) {
    // Default lists are empty, so one empty data page comes first, then the end phase.
    StartSim({});
    Download d = Fetch(kKindComputers);
    EXPECT_EQ(d.pages, 1);
    EXPECT_TRUE(d.records.computers.empty());
    EXPECT_EQ(d.finalPhase, kPhaseEnd);
}

TEST_F(PrimarySimTest, PageOfAReplacedListIsAborted) {
    SimConfig config;
    config.lists = GenerateLists(30, 3, 1);
    config.pageSize = 10;
    StartSim(std::move(config));
    auto guid = Request(kCodeObjectGuid, kKindComputers);
    ASSERT_TRUE(guid);
    ASSERT_EQ(Request(kCodeObjectData, kKindComputers, kPhaseFirst, 0, guid->body)->header.param2,
              kPhaseFirst);
    // Replaces the lists after the first page, so a next page requested with the old GUID is
    // aborted.
    sim_->Regenerate(30, 3);
    EXPECT_EQ(Request(kCodeObjectData, kKindComputers, kPhaseNext, 10, guid->body)->header.param2,
              kPhaseAbort);
    // Even with the new GUID, position 31 lies beyond the 30 records and is aborted.
    EXPECT_EQ(Request(kCodeObjectData, kKindComputers, kPhaseNext, 31,
                      Request(kCodeObjectGuid, kKindComputers)->body)
                  ->header.param2,
              kPhaseAbort);
}

TEST_F(PrimarySimTest, FaultsMisbehaveAsNamed) {
    SimConfig config;
    config.lists = GenerateLists(25, 2, 1);
    config.pageSize = 10;
    config.fault = Fault::kAbortPhase;
    // Each fault runs against the same lists on a fresh simulator, one after another.
    StartSim(config);
    Download aborted = Fetch(kKindComputers);
    EXPECT_EQ(aborted.pages, 1);
    EXPECT_EQ(aborted.finalPhase, kPhaseAbort);
    TearDown();

    config.fault = Fault::kTrailingBytes;
    StartSim(config);
    auto guid = Request(kCodeObjectGuid, kKindComputers);
    auto page = Request(kCodeObjectData, kKindComputers, kPhaseFirst, 0, guid->body);
    ObjectLists parsed;
    uint32_t position = 0;
    EXPECT_FALSE(ParsePage(kKindComputers, page->body, &parsed, &position));
    comm::Bytes clean;
    AppendRecords(config.lists, kKindComputers, 0, 10, &clean);
    // The faulty page equals the first 10 records as AppendRecords lays them out, plus three extra
    // bytes.
    EXPECT_EQ(page->body.size(), clean.size() + 3);
    TearDown();

    config.fault = Fault::kMalformedLogin;
    StartSim(config);
    auto login = Request(kCodeLogin, 0, 0, 0, LoginBody(config.passwordDigest, 1));
    ASSERT_TRUE(login);
    // Under this fault the login reply is shorter than a valid one.
    EXPECT_LT(login->body.size(), kLoginReplyLength);
    TearDown();

    config.fault = Fault::kSilent;
    StartSim(config);
    EXPECT_FALSE(Request(kCodeCheckVersion, 1, 0, 0, {}, 300));
    EXPECT_TRUE(Logged("ignored (silent)"));
    TearDown();

    // Pages of 10 out of 25 records: 10, 10, 5, then the list again from its first record.
    config.fault = Fault::kEndlessPages;
    StartSim(config);
    Download endless = Fetch(kKindComputers);
    EXPECT_FALSE(endless.malformed);
    // Pages never stop, so Fetch runs into its own cap of kMaxRequests.
    EXPECT_EQ(endless.pages, kMaxRequests) << "no end phase within the bound";
    EXPECT_EQ(endless.finalPhase, kPhaseNext);
    // The first 50 records must be the 25-record list twice over, in order, showing that each pass
    // restarts from the first record.
    ASSERT_GE(endless.records.computers.size(), 2 * config.lists.computers.size());
    for (size_t i = 0; i < 2 * config.lists.computers.size(); ++i)
        ASSERT_EQ(endless.records.computers[i],
                  config.lists.computers[i % config.lists.computers.size()])
            << i;
}

TEST_F(PrimarySimTest, NotificationsReachConnectedClients) {
    StartSim({});
    // The connection is registered by the accept thread; wait for it, bounded.
    for (int i = 0; i < 100 && !Logged("connection from"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns the number of clients reached, here the single test client.
    EXPECT_EQ(sim_->NotifyLoginDataChanged(), 1);
    EXPECT_TRUE(WaitNotification(kCodeLoginDataChanged));
    EXPECT_EQ(sim_->NotifyObjectDataChanged(), 1);
    EXPECT_TRUE(WaitNotification(kCodeObjectDataChanged));
}

TEST(ObjectListsCsv, ReadsRecordsAndNamesTheBadLine) {
    // The file is rewritten for every case. A failure message must contain ":line: " followed by
    // the failing field.
    const std::string path = ::testing::TempDir() + "primary_sim_lists.csv";
    struct Case {
        const char* text;
        bool ok;
        const char* errorPart;
    } cases[] = {
        {"# comment\ngroup,1,0,Root,,\n\ncomputer,7,1,pc7,alias7,10.1.2.3\r\n", true, ""},
        {"group,1,0,Root,,\ncomputer,7,1,pc7,alias7,10.1.2\n", false, ":2: ip"},
        {"printer,1,0,x,,\n", false, ":1: kind"},
        {"group,x,0,Root,,\n", false, ":1: id"},
        {"group,1,0,Root\n", false, ":1: expected 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << c.text;
        ObjectLists lists;
        std::string error;
        ASSERT_EQ(LoadListsCsv(path, &lists, &error), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(lists.groups.size(), 1u);
        ASSERT_EQ(lists.computers.size(), 1u);
        EXPECT_EQ(lists.groups[0].name, u"Root");
        EXPECT_EQ(lists.computers[0].ip, 0x0A010203u);
        EXPECT_EQ(lists.computers[0].alias, u"alias7");
    }
}

// Covers one- to four-byte UTF-8 sequences. The four-byte one becomes a UTF-16 surrogate pair.
TEST(Utf8ToUtf16, DecodesEveryLength) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"pc-1", u"pc-1"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         u"Gr\u00FC\u00DFe"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

}  // namespace
}  // namespace primary_sim
