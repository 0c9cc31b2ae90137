/*
 * Tests of CMardokDisposal, driven through Dispatch with recording fakes for tasks, configuration,
 * directory and link state, a real CMardokEvent, and callbacks that capture traces and sent
 * messages. A list download runs through these steps: a GUID reply is compared with the
 * directory's GUID; a different one leads to a request for the first page (phase 0). Each page
 * with records is answered with a request for the next (phase 1), and an end phase of 100 carrying
 * the same GUID replaces the directory. The download-cap tests add a temporary home so that
 * refusals land in an event log they can read back.
 */
#include "server/link/mardok_disposal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "comm/received_frame.h"
#include "platform/eventlog.h"
#include "server/host/event_log.h"
#include "server/link/mardok_event.h"
#include "server/runtime/timer_thread.h"
#include "server/store/agent_group_data.h"
#include "server/store/directory_document.h"
#include "tests/support/process_runner.h"

namespace {

using comm::ZcpHeader;

using comm::Bytes;

// Records every start and stop in call order and runs nothing, so a test can count the starts of
// one task under one argument or compare the stop sequence.
struct FakeTasks : ILinkTasks {
    std::vector<std::pair<uint32_t, uint32_t>> started;  // task, argument
    std::vector<uint32_t> stopped;
    void StartTask(uint32_t taskId, uint32_t argument) override {
        started.emplace_back(taskId, argument);
    }
    void StopTask(uint32_t taskId) override { stopped.push_back(taskId); }
};

// Keeps only the last SyncInfo written and counts the writes; an unchanged count is how a test
// tells a refused sync-time reply from a stored one.
struct FakeConfig : ILinkConfig {
    SyncInfo sync;
    int syncWrites = 0;
    ConnectionSettings GetConnectionSettings() const override { return {}; }
    void SetSyncInfo(const SyncInfo& value) override {
        sync = value;
        ++syncWrites;
    }
};

// Both GUIDs start zero-filled, so any GUID a test sends other than zeros differs from them. A
// replacement adopts the GUID and items and always succeeds, so the replacement count reflects
// only what the handler decided to replace.
struct FakeDirectory : ILinkDirectory {
    DirectoryGuid agentsGuid{};
    DirectoryGuid groupsGuid{};
    int confirms = 0;
    int replacements = 0;
    std::vector<AGENT_ITEM> agents;
    std::vector<AGROUP_ITEM> groups;
    DirectoryGuid GetGuid(DirectoryKind kind) const override {
        return kind == kDirectoryAgents ? agentsGuid : groupsGuid;
    }
    void Confirm(DirectoryKind, const DirectoryGuid&) override { ++confirms; }
    bool ReplaceAgents(const DirectoryGuid& guid, const std::vector<AGENT_ITEM>& items) override {
        agentsGuid = guid;
        agents = items;
        ++replacements;
        return true;
    }
    bool ReplaceGroups(const DirectoryGuid& guid, const std::vector<AGROUP_ITEM>& items) override {
        groupsGuid = guid;
        groups = items;
        ++replacements;
        return true;
    }
};

// The transfer id every Receive dispatches under. FakeLink reports it as the current connection
// unless a test changes transferId, which makes replies under it stale.
constexpr uint32_t kTransfer = 77;

// Records each state change and version result in order; GetLinkTransferId tells the handler which
// connection is current.
struct FakeLink : ILinkState {
    std::vector<std::pair<uint32_t, uint32_t>> states;
    std::vector<int> versionResults;
    uint32_t transferId = kTransfer;
    void SetState(uint32_t state, uint32_t subCode) override {
        states.emplace_back(state, subCode);
    }
    void OnVersionChecked(int result) override { versionResults.push_back(result); }
    uint32_t GetLinkTransferId() const override { return transferId; }
};

// One message handed to the send callback, kept whole so tests can check its header fields and
// body.
struct Sent {
    uint32_t transferId;
    ZcpHeader header;
    Bytes body;
};

// Marks the header as a reply, since Dispatch handles what the primary server answers. param1
// carries the list kind or the version, param2 the page phase, and seq ties the reply to an id
// from CMardokEvent::Register.
ZcpHeader Header(uint16_t code, uint32_t param1 = 0, uint32_t param2 = 0, uint32_t seq = 0) {
    ZcpHeader header = ZcpHeader::Default();
    header.MarkReply();
    header.code = code;
    header.param1 = param1;
    header.param2 = param2;
    header.seq = seq;
    return header;
}

// Appends the value's four bytes in host byte order.
void PutU32(Bytes* bytes, uint32_t value) {
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes->insert(bytes->end(), at, at + 4);
}

// Writes each UTF-16 unit low byte first, then a two-byte zero terminator; for example u"pc" gives
// p, 0, c, 0, 0, 0, which is six bytes.
void PutText(Bytes* bytes, const std::u16string& text) {
    for (char16_t unit : text) {
        bytes->push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes->push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes->push_back(0);
    bytes->push_back(0);
}

// A record is six 32-bit fields (position, id, group id, name length, alias length, ip), 24 bytes
// in all, followed by the name and the alias, each zero-terminated. The lengths count code units
// without the terminator.
Bytes ComputerRecord(uint32_t position, uint32_t id, const std::u16string& name,
                     const std::u16string& alias, uint32_t groupId = 5, uint32_t ip = 0x0A000001) {
    Bytes bytes;
    for (uint32_t value : {position, id, groupId, static_cast<uint32_t>(name.size()),
                           static_cast<uint32_t>(alias.size()), ip}) {
        PutU32(&bytes, value);
    }
    PutText(&bytes, name);
    PutText(&bytes, alias);
    return bytes;
}

// A 16-byte GUID body in which every byte is fill.
Bytes GuidBytes(uint8_t fill) { return Bytes(16, fill); }

class MardokDisposalTest : public ::testing::Test {
protected:
    // A failed Startup of either object stops the test before any dispatch.
    void SetUp() override {
        ASSERT_TRUE(events.Startup());
        ASSERT_TRUE(disposal.Startup());
    }

    // Dispatching under kTransfer makes the reply belong to the current connection only while
    // link.transferId equals kTransfer.
    void Receive(const ZcpHeader& header, const Bytes& body = {}) {
        disposal.Dispatch(kTransfer, header, body);
    }

    // The status goes in the first four bytes, and the body is padded with zeros to 40 bytes;
    // FaultyLoginReplyFailsTheLink shows that a 39-byte body fails the link.
    Bytes LoginBody(uint32_t status) {
        Bytes body;
        PutU32(&body, status);
        body.resize(40);
        return body;
    }

    // Counts only the starts whose argument is the current transfer id.
    size_t CountStarted(uint32_t task) const {
        size_t count = 0;
        for (const auto& [id, argument] : tasks.started) {
            count += id == task && argument == kTransfer ? 1 : 0;
        }
        return count;
    }

    FakeTasks tasks;
    FakeConfig config;
    FakeDirectory directory;
    FakeLink link;
    // A fixed clock keeps the recorded request times the same from run to run.
    CMardokEvent events{[] { return uint64_t{5000}; }};
    std::vector<Sent> sent;
    std::vector<std::string> traces;
    // Members are built in declaration order, so the fakes, events and vectors declared above
    // already exist when the disposal takes their addresses. Traces are stored as "channel:text".
    CMardokDisposal disposal{CMardokDisposal::Services{
        &tasks, &config, &directory, &link, &events,
        [this](int channel, std::string_view text) {
            traces.push_back(std::to_string(channel) + ":" + std::string(text));
        },
        [this](uint32_t id, const ZcpHeader& header, const Bytes& body) {
            sent.push_back({id, header, body});
        }}};
};

// Replies still queued when their connection ended belong to no link: a late login reply must not
// report "logged in" (agents would be refused), nor a late page feed a download of the next one.
TEST_F(MardokDisposalTest, MessagesOfAnEndedConnectionChangeNothing) {
    // With the link's current id at 0 or kTransfer + 1, every reply under kTransfer belongs to an
    // ended connection.
    for (const uint32_t current : {0u, kTransfer + 1}) {
        SCOPED_TRACE(current);
        link.transferId = current;
        Receive(Header(kMardokLogin), LoginBody(100));
        Receive(Header(kMardokCheckVersion, 1));
        Receive(Header(kMardokObjectGuid, kKindComputers), GuidBytes(9));
        EXPECT_TRUE(link.states.empty());
        EXPECT_TRUE(link.versionResults.empty());
        EXPECT_TRUE(tasks.started.empty());
        EXPECT_TRUE(sent.empty());
        EXPECT_FALSE(disposal.LoggedIn());
    }
    // The same login reply is taken once the ids match again, which shows the earlier refusals
    // came from the stale id alone.
    link.transferId = kTransfer;
    Receive(Header(kMardokLogin), LoginBody(100));
    EXPECT_TRUE(disposal.LoggedIn());
}

TEST_F(MardokDisposalTest, CheckVersionAcceptsOnlyParamOne) {
    const struct {
        uint32_t param1;
        bool accepted;
    } cases[] = {{0, false}, {2, false}, {1, true}};
    for (const auto& c : cases) {
        link.versionResults.clear();
        tasks.started.clear();
        Receive(Header(kMardokCheckVersion, c.param1));
        ASSERT_EQ(link.versionResults.size(), 1u);
        // A version result of 0 is the accepted one, and only an accepted version starts the login
        // task.
        EXPECT_EQ(link.versionResults[0] == 0, c.accepted) << c.param1;
        EXPECT_EQ(CountStarted(kTaskLoginServer), c.accepted ? 1u : 0u) << c.param1;
    }
}

TEST_F(MardokDisposalTest, TwoAcceptedLoginsStartTheSyncTasksOnce) {
    Receive(Header(kMardokLogin), LoginBody(100));
    // The second accepted login must not start the sync tasks again: exactly one start each.
    Receive(Header(kMardokLogin), LoginBody(100));
    for (uint32_t task : {kTaskSyncTime, kTaskGetAgentInfo, kTaskGetAgentGroupInfo}) {
        EXPECT_EQ(CountStarted(task), 1u) << task;
    }
    EXPECT_TRUE(disposal.LoggedIn());
    EXPECT_EQ(link.states.back(), std::make_pair(100u, 0u));
    EXPECT_TRUE(sent.empty());
}

TEST_F(MardokDisposalTest, RefusedLoginStillGivesStateHundredAndStopsSyncTasks) {
    Receive(Header(kMardokLogin), LoginBody(100));
    // Status 7 refuses the login after an accepted one: the state stays 100, and the three sync
    // tasks are stopped in their starting order.
    Receive(Header(kMardokLogin), LoginBody(7));
    EXPECT_FALSE(disposal.LoggedIn());
    EXPECT_EQ(link.states.back(), std::make_pair(100u, 0u));
    EXPECT_EQ(tasks.stopped,
              (std::vector<uint32_t>{kTaskSyncTime, kTaskGetAgentInfo, kTaskGetAgentGroupInfo}));
}

TEST_F(MardokDisposalTest, FaultyLoginReplyFailsTheLink) {
    ZcpHeader errored = Header(kMardokLogin);
    errored.flags |= comm::ZCP_ERROR;
    // A body one byte short of LoginBody's 40, and a well-sized body carrying the error flag; each
    // must produce exactly the same single state pair.
    const std::pair<ZcpHeader, Bytes> cases[] = {
        {Header(kMardokLogin), Bytes(39, 0)},
        {errored, LoginBody(100)},
    };
    for (const auto& [header, body] : cases) {
        link.states.clear();
        Receive(header, body);
        EXPECT_EQ(link.states, (std::vector<std::pair<uint32_t, uint32_t>>{{1002u, 0xF004u}}));
    }
    EXPECT_FALSE(disposal.LoggedIn());
    EXPECT_TRUE(tasks.started.empty());
}

TEST_F(MardokDisposalTest, SyncTimeStoresTheRecordOnlyWhenWellFormed) {
    // Filling the zone with its byte indexes lets the stored copy be checked byte for byte.
    Bytes zone(172);
    for (size_t i = 0; i < zone.size(); ++i) {
        zone[i] = static_cast<uint8_t>(i);
    }
    // A time of 0 with a good zone, and a good time with a 171-byte zone, are both refused; only
    // time 9 with 172 bytes is stored, param1 becoming the time and param2 the state.
    Receive(Header(kMardokSyncTime, 0, 3), zone);
    Receive(Header(kMardokSyncTime, 9, 3), Bytes(171));
    EXPECT_EQ(config.syncWrites, 0);
    Receive(Header(kMardokSyncTime, 9, 3), zone);
    ASSERT_EQ(config.syncWrites, 1);
    EXPECT_EQ(config.sync.time, 9);
    EXPECT_EQ(config.sync.state, 3);
    EXPECT_EQ(Bytes(config.sync.timeZone.begin(), config.sync.timeZone.end()), zone);
}

TEST_F(MardokDisposalTest, EqualGuidSendsNothingAndConfirms) {
    directory.agentsGuid.fill(0x11);
    Receive(Header(kMardokObjectGuid, kKindComputers), GuidBytes(0x11));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(directory.confirms, 1);
}

TEST_F(MardokDisposalTest, ChangedGuidAsksTheFirstPage) {
    // The directory's zero-filled groups GUID differs from 0x22, so the first page is asked for
    // and the received GUID is echoed as the body.
    Receive(Header(kMardokObjectGuid, kKindGroups), GuidBytes(0x22));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transferId, kTransfer);
    EXPECT_EQ(sent[0].header.code, kMardokObjectPage);
    EXPECT_EQ(sent[0].header.param1, kKindGroups);
    EXPECT_EQ(sent[0].header.param2, 0u);
    EXPECT_EQ(sent[0].header.seq, 0u) << "the transfer assigns the seq of a follow-up";
    EXPECT_TRUE(sent[0].header.IsRequest());
    EXPECT_EQ(sent[0].body, GuidBytes(0x22));
    EXPECT_EQ(sent[0].header.bodyLength, 16u);
}

TEST_F(MardokDisposalTest, EmptyFirstPageAsksTheNextWithPositionZero) {
    Receive(Header(kMardokObjectGuid, kKindComputers), GuidBytes(0x33));
    sent.clear();
    // An empty first page gives no position, so the next request carries position 0, not the 99
    // the reply held.
    ZcpHeader page = Header(kMardokObjectPage, kKindComputers, 0);
    page.param3 = 99;
    Receive(page);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.param2, 1u);
    EXPECT_EQ(sent[0].header.param3, 0u);
    EXPECT_EQ(sent[0].body, GuidBytes(0x33));
}

TEST_F(MardokDisposalTest, CompleteDownloadReplacesTheDirectory) {
    Receive(Header(kMardokObjectGuid, kKindComputers), GuidBytes(0x44));
    // The first page holds two records, at positions 10 and 20, and the follow-up echoes 20. A
    // third record arrives in phase 1, and the end phase with the same GUID lands all three in
    // arrival order.
    Bytes first = ComputerRecord(10, 1, u"pc-one", u"");
    const Bytes second = ComputerRecord(20, 2, u"pc-two", u"Alias");
    first.insert(first.end(), second.begin(), second.end());
    Receive(Header(kMardokObjectPage, kKindComputers, 0), first);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header.param3, 20u) << "the last record's position is echoed";
    Receive(Header(kMardokObjectPage, kKindComputers, 1), ComputerRecord(30, 3, u"x", u"y"));
    EXPECT_EQ(directory.replacements, 0) << "nothing lands before the end phase";
    Receive(Header(kMardokObjectPage, kKindComputers, 100), GuidBytes(0x44));
    ASSERT_EQ(directory.replacements, 1);
    ASSERT_EQ(directory.agents.size(), 3u);
    EXPECT_EQ(directory.agents[1].name, u"pc-two");
    EXPECT_EQ(directory.agents[1].alias, u"Alias");
    EXPECT_EQ(directory.agents[2].id, 3u);
    DirectoryGuid expected;
    expected.fill(0x44);
    EXPECT_EQ(directory.agentsGuid, expected);
}

TEST_F(MardokDisposalTest, BrokenDownloadsLeaveTheDirectoryUnchanged) {
    // A whole record followed by three stray bytes.
    Bytes trailing = ComputerRecord(10, 1, u"pc", u"");
    trailing.insert(trailing.end(), {1, 2, 3});
    Bytes unterminated = ComputerRecord(10, 1, u"pc", u"");
    // The 24 fixed bytes plus the 4 bytes of "pc" reach the terminator's low byte.
    unterminated[24 + 4] = 'X';  // the zero after "pc"
    struct Case {
        const char* what;
        uint32_t phase;
        Bytes body;
    };
    const Case cases[] = {
        {"3 trailing bytes", 0, trailing},
        {"unterminated name", 0, unterminated},
        {"aborted", 0xFFFFFFFFu, {}},
    };
    for (const Case& c : cases) {
        // Each case starts a fresh download under GUID 0x55 and sends a good first page before the
        // broken one. Nothing further is asked for, the pending GUID is cleared, and a later end
        // phase with the right GUID replaces nothing. The replacement count is cumulative across
        // cases.
        Receive(Header(kMardokObjectGuid, kKindComputers), GuidBytes(0x55));
        Receive(Header(kMardokObjectPage, kKindComputers, 0), ComputerRecord(1, 9, u"ok", u""));
        sent.clear();
        Receive(Header(kMardokObjectPage, kKindComputers, c.phase), c.body);
        EXPECT_TRUE(sent.empty()) << c.what;
        EXPECT_EQ(disposal.PendingGuid(kKindComputers), DirectoryGuid{}) << c.what;
        Receive(Header(kMardokObjectPage, kKindComputers, 100), GuidBytes(0x55));
        EXPECT_EQ(directory.replacements, 0) << c.what;
    }
}

TEST_F(MardokDisposalTest, EndPhaseWithAnotherGuidChangesNothing) {
    Receive(Header(kMardokObjectGuid, kKindGroups), GuidBytes(0x66));
    Receive(Header(kMardokObjectPage, kKindGroups, 0));
    // An end phase with a GUID that differs by one byte abandons the download.
    Receive(Header(kMardokObjectPage, kKindGroups, 100), GuidBytes(0x67));
    EXPECT_EQ(directory.replacements, 0);
    EXPECT_EQ(disposal.PendingGuid(kKindGroups), DirectoryGuid{});
    // The right GUID after the mismatch comes too late: the download was abandoned.
    Receive(Header(kMardokObjectPage, kKindGroups, 100), GuidBytes(0x66));
    EXPECT_EQ(directory.replacements, 0);
}

TEST_F(MardokDisposalTest, DispatcherSettlesTheRequestAndTracesTheOutcome) {
    // Register returns the ids that the replies below carry as seq, so each outcome can be read
    // back.
    const uint32_t failing = events.Register(kMardokSyncTime);
    const uint32_t passing = events.Register(kMardokObjectChanged);
    const uint32_t following = events.Register(kMardokObjectGuid);
    // A sync-time reply with no body is refused and its request fails. The changed-object notice
    // is answered. The GUID reply sends a page request, so its request stays outstanding.
    Receive(Header(kMardokSyncTime, 0, 0, failing));
    Receive(Header(kMardokObjectChanged, 0, 0, passing));
    Receive(Header(kMardokObjectGuid, kKindGroups, 0, following), GuidBytes(0x77));
    int32_t result = 0;
    ASSERT_TRUE(events.ResultOf(failing, &result));
    EXPECT_EQ(result, CMardokEvent::kFailed);
    ASSERT_TRUE(events.ResultOf(passing, &result));
    EXPECT_EQ(result, CMardokEvent::kAnswered);
    ASSERT_TRUE(events.ResultOf(following, &result));
    EXPECT_EQ(result, CMardokEvent::kOutstanding) << "a reply that sends on stays outstanding";
    ASSERT_EQ(traces.size(), 3u);
    // Only the first two traces are checked; the third belongs to the GUID reply.
    EXPECT_EQ(traces[0], "3:DisposeSyncTime(1) has error.");
    EXPECT_EQ(traces[1], "3:DisposeNotifyObjectdataChanged(1) success.");
}

TEST_F(MardokDisposalTest, PoolWorkItemRoundTrips) {
    const ZcpHeader header = Header(kMardokObjectGuid, kKindComputers);
    // The frame is encoded as a pool work item and PoolWork hands it to the disposal; the page
    // request sent under kTransfer with the same GUID shows that the frame was decoded intact.
    CMardokDisposal::PoolWork(comm::EncodeReceivedFrame({0, kTransfer, header, GuidBytes(0x88)}),
                              &disposal);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transferId, kTransfer);
    EXPECT_EQ(sent[0].body, GuidBytes(0x88));
}

TEST_F(MardokDisposalTest, LoginDataChangeLogsInAgainAndStopsSyncOnlyWhenLoggedIn) {
    // Before any login the change starts a new login without stopping anything; after a login it
    // also logs out and stops the three sync tasks.
    Receive(Header(kMardokLoginDataChanged));
    EXPECT_TRUE(tasks.stopped.empty());
    EXPECT_EQ(CountStarted(kTaskLoginServer), 1u);
    Receive(Header(kMardokLogin), LoginBody(100));
    Receive(Header(kMardokLoginDataChanged));
    EXPECT_FALSE(disposal.LoggedIn());
    EXPECT_EQ(tasks.stopped.size(), 3u);
    EXPECT_EQ(CountStarted(kTaskLoginServer), 2u);
}

TEST_F(MardokDisposalTest, UnknownCodeLeavesItsRequestOutstanding) {
    // A code the handler has no case for: its request stays outstanding, and nothing is sent or
    // traced.
    const uint32_t id = events.Register(0xA050);
    Receive(Header(0xA050, 1, 0, id));
    int32_t result = 0;
    ASSERT_TRUE(events.ResultOf(id, &result));
    EXPECT_EQ(result, CMardokEvent::kOutstanding);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(traces.empty());
}

// ---------------------------------------------------------------------------------------------
// Download caps

// Computers whose directory file is as large as a download may make it, in the worst form: names
// of "&", which the file holds as "&amp;", and every number at its widest. Not even a computer
// with empty names fits beside them.
std::vector<AGENT_ITEM> WorstCaseAtTheCap() {
    // Names are capped at 65,536 code units, and the loop allows 10 file bytes for each '&'.
    constexpr size_t kNameUnits = size_t{1} << 16;
    constexpr size_t kAmpersandBytes = 10;
    DirectoryFileBudget budget(kDirectoryAgents);
    std::vector<AGENT_ITEM> items;
    // Ids count down from UINT32_MAX, and group id and ip are at UINT32_MAX, so every number takes
    // its widest form. Each item takes as many '&' as still fit, and the loop ends once not even a
    // nameless record fits in the remaining room.
    for (uint32_t id = UINT32_MAX;; --id) {
        AGENT_ITEM item;
        item.id = id;
        item.groupId = item.ip = UINT32_MAX;
        const size_t room = kMaxDirectoryFileBytes - budget.FileBytes();
        const size_t fixed = DirectoryRecordBytes(item);
        if (room < fixed) return items;
        item.name.assign(std::min(kNameUnits, (room - fixed) / kAmpersandBytes), u'&');
        EXPECT_TRUE(budget.Add(item));
        items.push_back(std::move(item));
    }
}

// Pages of a few records each, as a primary server would send them.
std::vector<Bytes> Pages(const std::vector<AGENT_ITEM>& items, size_t perPage) {
    // Positions start at 1, and a new page begins every perPage records, so the last page may be
    // shorter; n items make ceil(n / perPage) pages.
    std::vector<Bytes> pages;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i % perPage == 0) pages.emplace_back();
        const AGENT_ITEM& item = items[i];
        const Bytes record = ComputerRecord(static_cast<uint32_t>(i + 1), item.id, item.name,
                                            item.alias, item.groupId, item.ip);
        pages.back().insert(pages.back().end(), record.begin(), record.end());
    }
    return pages;
}

// The least a group record can be: no name.
Bytes GroupRecord(uint32_t position, uint32_t id) {
    // Position, id and two zero fields, then the empty name's terminator: 18 bytes.
    Bytes bytes;
    for (uint32_t value : {position, id, 0u, 0u}) {
        PutU32(&bytes, value);
    }
    PutText(&bytes, u"");
    return bytes;
}

// Records and ids are numbered from 1; for example 500,001 records at 10,000 per page make 51
// pages, the last holding one record.
std::vector<Bytes> EmptyGroupPages(size_t records, size_t perPage) {
    std::vector<Bytes> pages;
    for (size_t i = 0; i < records; ++i) {
        if (i % perPage == 0) pages.emplace_back();
        const Bytes record =
            GroupRecord(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 1));
        pages.back().insert(pages.back().end(), record.begin(), record.end());
    }
    return pages;
}

class DownloadCapTest : public MardokDisposalTest {
protected:
    // TESSIL3_HOME sends the event log into the temporary folder under the source LinkTest;
    // TearDown clears both so that later tests write elsewhere.
    void SetUp() override {
        MardokDisposalTest::SetUp();
        setenv("TESSIL3_HOME", home_.Path().c_str(), 1);
        SetEventSource("LinkTest", "tester");
    }
    void TearDown() override {
        SetEventSource("", "");
        unsetenv("TESSIL3_HOME");
    }

    // Downloads the kind's list under the GUID: every page, then the end phase. The number of
    // pages answered with a request for the next one.
    size_t Download(CMardokDisposal& handler, uint32_t kind, uint8_t guid,
                    const std::vector<Bytes>& pages) {
        // The first page goes in phase 0 and the rest in phase 1, and a page counts as asked-for
        // only when it drew exactly one send in phase 1. A download abandoned at a page therefore
        // scores one less than its page count.
        handler.Dispatch(kTransfer, Header(kMardokObjectGuid, kind), GuidBytes(guid));
        size_t asked = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            sent.clear();
            handler.Dispatch(kTransfer, Header(kMardokObjectPage, kind, i == 0 ? 0 : 1), pages[i]);
            asked += sent.size() == 1 && sent[0].header.param2 == 1 ? 1 : 0;
        }
        handler.Dispatch(kTransfer, Header(kMardokObjectPage, kind, 100), GuidBytes(guid));
        return asked;
    }

    std::vector<platform::EventRecord> Events() const {
        return platform::ReadEventLog(platform::EventLogPath("LinkTest"));
    }

    testing_support::TempFolder home_;
};

// A download may bring at most kMaxDownloadRecords records, and no more than the store can write
// and read back (for computers that comes first: even without names their file passes the limit
// before 500,000). One record past either cap abandons the download at that page (no next page is
// asked for), the directory keeps its list, and the list is reported once, however often it is
// tried again.
TEST_F(DownloadCapTest, DownloadPastACapIsAbandonedAndReportedOncePerList) {
    // The groups case puts its 500,001st record on its own last page. For computers, one more page
    // holding a record with empty names crosses the file-size limit.
    const std::vector<AGENT_ITEM> worstCase = WorstCaseAtTheCap();
    const struct {
        const char* what;
        uint32_t kind;
        std::vector<Bytes> pages;  // right at the cap, then one record more
        std::string reported;
    } cases[] = {
        {"records", kKindGroups, EmptyGroupPages(CMardokDisposal::kMaxDownloadRecords + 1, 10000),
         "Data Type: 2; Records: 500001 (at most 500000)"},
        {"file bytes", kKindComputers, Pages(worstCase, 16),
         "Data Type: 1; Records: " + std::to_string(worstCase.size() + 1) +
             " (at most 500000); File Size: 131072 KB (at most 131072 KB)"},
    };
    int reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> pages = c.pages;
        if (c.kind == kKindComputers) pages.push_back(ComputerRecord(1, 1, u"", u""));
        // GUID 0x71 twice, then 0x72: a repeat of the same list is not reported again, while a new
        // GUID counts as a new list. That makes two reports per case, accumulating in one log.
        for (const uint8_t guid : {0x71, 0x71, 0x72}) {
            EXPECT_EQ(Download(disposal, c.kind, guid, pages), pages.size() - 1);
            EXPECT_EQ(disposal.PendingGuid(c.kind), DirectoryGuid{});
            EXPECT_EQ(directory.replacements, 0);
        }
        reports += 2;
        const auto logged = Events();
        ASSERT_EQ(logged.size(), static_cast<size_t>(reports)) << "once per list";
        // The newest two events are the reports of this case's two lists.
        for (const auto& event : {logged[logged.size() - 2], logged.back()}) {
            EXPECT_EQ(event.messageId, 1210u);
            EXPECT_EQ(event.level, kEventError);
            EXPECT_NE(event.text.find(c.reported), std::string::npos) << event.text;
        }
    }
    // Right at the cap a download is taken.
    const std::vector<Bytes> atTheCap = Pages(worstCase, 16);
    EXPECT_EQ(Download(disposal, kKindComputers, 0x73, atTheCap), atTheCap.size());
    EXPECT_EQ(directory.replacements, 1);
    EXPECT_EQ(directory.agents.size(), worstCase.size());
}

// Whatever a download may bring, the store writes a file it reads back: the worst case at the cap
// goes from pages through the real store to its file and back.
TEST_F(DownloadCapTest, DirectoryAtTheCapIsWrittenAndReadBack) {
    // A fixed identity lets LoadDirectoryFile check the file against the same installation id the
    // store wrote with.
    CAgentAndGroupData::Options options;
    options.homeFolder = home_.Path();
    CAgentAndGroupData store(options);
    DirectoryGuid identity;
    identity.fill(0x5A);
    store.SetIdentitySource([&] { return identity; });
    ASSERT_TRUE(store.Startup());
    // The real store stands in as the directory service, and traces are dropped.
    DirectoryLink storeLink(store);
    CMardokDisposal handler({&tasks,
                             &config,
                             &storeLink,
                             &link,
                             &events,
                             {},
                             [this](uint32_t id, const ZcpHeader& header, const Bytes& body) {
                                 sent.push_back({id, header, body});
                             }});
    ASSERT_TRUE(handler.Startup());

    std::vector<AGENT_ITEM> sentList = WorstCaseAtTheCap();
    const std::vector<Bytes> pages = Pages(sentList, 16);
    // At the cap every page must draw a follow-up, or the list never reaches the store.
    ASSERT_EQ(Download(handler, kKindComputers, 0x44, pages), pages.size());
    // SaveDirty writes the file, and Shutdown runs before it is read back.
    ASSERT_TRUE(store.SaveDirty());
    store.Shutdown();

    const std::string file = home_.File("RivaltAgent.dat");
    const size_t size = testing_support::ReadFile(file).size();
    EXPECT_LE(size, kMaxDirectoryFileBytes);
    // The worst case must come within 64 KiB of the limit.
    EXPECT_GT(size, kMaxDirectoryFileBytes - 64 * 1024) << "the worst case fills the file";
    DirectoryContent<AGENT_ITEM> content;
    ASSERT_EQ(LoadDirectoryFile(file, identity, &content), LoadResult::kLoaded);
    ASSERT_EQ(content.items.size(), sentList.size());
    // Items must come back in the order sent, with every field unchanged.
    for (size_t i = 0; i < sentList.size(); ++i) {
        const AGENT_ITEM& kept = content.items[i];
        ASSERT_EQ(std::tie(kept.id, kept.groupId, kept.ip, kept.name, kept.alias),
                  std::tie(sentList[i].id, sentList[i].groupId, sentList[i].ip, sentList[i].name,
                           sentList[i].alias))
            << i;
    }
    // An empty log means nothing was refused or failed along the way.
    EXPECT_TRUE(Events().empty());
}

}  // namespace
