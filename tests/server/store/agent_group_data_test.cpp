/*
 * Tests the agent and group store through its public calls. Downloads replace a whole list under a
 * GUID, and check-ins update one computer. Console reads return the records whose serial is above
 * a given value. Saves write enciphered XML that a later store loads. Each test starts a store
 * with the fixture's Started(), drives it, then decodes the console bytes with DecodeAgents or
 * DecodeGroups and compares ids, serials, tombstone flags, sync times and file contents. The
 * fixture fields now_ and today_ are moved by hand, so purge ages and sync dates are checked
 * without waiting.
 */
#include "server/store/agent_group_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "tests/server/store/directory_test_support.h"

namespace {

using namespace directory_test;

// Ids are returned in list order, so comparing them checks both which records a read returned and
// the order the store keeps them in.
std::vector<uint32_t> Ids(const std::vector<ConsoleAgent>& agents) {
    std::vector<uint32_t> ids;
    for (const ConsoleAgent& agent : agents)
        ids.push_back(agent.id);
    return ids;
}

// Serials are returned in list order, so tests can see both the values handed out and whether a
// renumbering followed list order.
std::vector<uint32_t> Serials(const std::vector<ConsoleAgent>& agents) {
    std::vector<uint32_t> serials;
    for (const ConsoleAgent& agent : agents)
        serials.push_back(agent.serial);
    return serials;
}

// Returns 0 for an empty list. Tests pass the result to ReadAgentsSince to read only the changes
// made after that point.
uint32_t Highest(const std::vector<ConsoleAgent>& agents) {
    uint32_t highest = 0;
    for (const ConsoleAgent& agent : agents)
        highest = std::max(highest, agent.serial);
    return highest;
}

// Baseline download: ids 1 and 2 are in group 10 and id 3 is in group 20. Only id 1 has an alias.
// Tests copy it and edit one entry to make a changed download.
std::vector<AGENT_ITEM> ThreeAgents() {
    return {Agent(1, u"PC-1", 10, 0x7F000001, u"desk"), Agent(2, u"PC-2", 10, 0x7F000002),
            Agent(3, u"PC-3", 20, 0x7F000003)};
}

// ---------------------------------------------------------------------------------------------
// Downloads, tombstones and serials

using StoreTest = DirectoryTest;

// A download with equal values under a new GUID must still record the GUID and sync time and mark
// the kind dirty. No serial may move.
TEST_F(StoreTest, IdenticalDownloadKeepsSerialsButTakesGuidSyncTimeAndDirty) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));
    const auto before = DecodeAgents(store->ReadAgentsSince(0));
    ASSERT_TRUE(store->SaveDirty());
    ::unlink(AgentsFile().c_str());

    // The first save's file was unlinked just before this, so if the final save recreates it, this
    // download made the kind dirty without changing any record.
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(2), ThreeAgents()));
    const auto after = DecodeAgents(store->ReadAgentsSince(0));
    EXPECT_EQ(Serials(after), Serials(before));
    // Before holds serials 1 to 3, so reading above 3 returns only records that got a new serial
    // from the second download. None should have.
    EXPECT_TRUE(store->ReadAgentsSince(Highest(before)).empty()) << "nothing changed";
    DirectoryGuid guid{};
    double syncTime = 0;
    store->GetGuidAndSyncTime(kDirectoryAgents, &guid, &syncTime);
    EXPECT_EQ(guid, GuidOf(2));
    EXPECT_GT(syncTime, 0.0);
    ASSERT_TRUE(store->SaveDirty());
    EXPECT_EQ(::access(AgentsFile().c_str(), F_OK), 0) << "the download made the kind dirty";
}

// One case: a name for the generated test, an edit applied to the first computer of the download,
// and whether the store must count that edit as a change.
struct DownloadChange {
    const char* name;
    std::function<void(AGENT_ITEM&)> change;
    bool counts;
};

class DownloadChangeTest : public DirectoryTest,
                           public testing::WithParamInterface<DownloadChange> {};

// A counted change copies the download's values and moves the record to the end with a new serial.
TEST_P(DownloadChangeTest, ChangedRecordsMoveToTheEndWithANewSerial) {
    // The download gives serials 1 to 3, so since is 3. The check-in that follows takes serial 4,
    // which becomes afterCheckIn.
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));
    const uint32_t since = Highest(DecodeAgents(store->ReadAgentsSince(0)));
    // This sets a check-in time that the download below does not carry. The final check shows that
    // a download leaves it alone.
    store->UpdateAgent(1, {.lastLogin = 45000.5});
    const uint32_t afterCheckIn = Highest(DecodeAgents(store->ReadAgentsSince(0)));

    std::vector<AGENT_ITEM> download = ThreeAgents();
    GetParam().change(download[0]);
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), download));

    // Reading above afterCheckIn isolates what the download itself changed, apart from the
    // check-in.
    const auto changed = DecodeAgents(store->ReadAgentsSince(afterCheckIn));
    const auto all = DecodeAgents(store->ReadAgentsSince(0));
    // A download that differs only in lastLogin is not a change, so no record moves and no serial
    // is taken.
    if (!GetParam().counts) {
        EXPECT_TRUE(changed.empty());
        return;
    }
    ASSERT_EQ(Ids(changed), std::vector<uint32_t>{1});
    // The changed computer leaves its place and goes to the end of the list: 1, 2, 3 becomes 2, 3,
    // 1.
    EXPECT_EQ(Ids(all), (std::vector<uint32_t>{2, 3, 1}));
    const ConsoleAgent& agent = all.back();
    EXPECT_EQ(agent.name, download[0].name);
    EXPECT_EQ(agent.alias, download[0].alias);
    EXPECT_EQ(agent.groupId, download[0].groupId);
    EXPECT_EQ(agent.ip, download[0].ip);
    EXPECT_EQ(agent.lastLogin, 45000.5) << "a download never overwrites the check-in time";
    EXPECT_GT(agent.serial, since);
}

// NameCaseOnly counts as a change, so name comparison is case-sensitive. LastLoginOnly is the one
// edit a download ignores.
INSTANTIATE_TEST_SUITE_P(
    Fields, DownloadChangeTest,
    testing::Values(DownloadChange{"Name", [](AGENT_ITEM& a) { a.name = u"PC-1b"; }, true},
                    DownloadChange{"NameCaseOnly", [](AGENT_ITEM& a) { a.name = u"pc-1"; }, true},
                    DownloadChange{"Alias", [](AGENT_ITEM& a) { a.alias = u"front desk"; }, true},
                    DownloadChange{"Group", [](AGENT_ITEM& a) { a.groupId = 11; }, true},
                    DownloadChange{"Address", [](AGENT_ITEM& a) { a.ip = 0x7F000009; }, true},
                    DownloadChange{"LastLoginOnly", [](AGENT_ITEM& a) { a.lastLogin = 1; }, false}),
    [](const testing::TestParamInfo<DownloadChange>& test) { return test.param.name; });

// A computer missing from a download stays in the list as a tombstone. A purge removes it only
// once it is older than the tombstone lifetime.
TEST_F(StoreTest, RemovedComputerIsReportedThenPurgedAfterThreeMinutes) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));
    const uint32_t since = Highest(DecodeAgents(store->ReadAgentsSince(0)));
    // This drops id 2 from the download, so id 2 is the one record expected to change.
    const auto dropped = std::vector<AGENT_ITEM>{ThreeAgents()[0], ThreeAgents()[2]};
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(2), dropped));

    const auto changes = DecodeAgents(store->ReadAgentsSince(since));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].id, 2u);
    EXPECT_EQ(changes[0].removed, 1u);
    EXPECT_EQ(changes[0].name, u"PC-2") << "a tombstone keeps its last values";
    EXPECT_FALSE(store->UpdateAgent(2, {.name = u"back"}))
        << "a removed computer takes no check-in";

    // At exactly the lifetime the tombstone survives. One more millisecond lets it go, so the age
    // must be strictly greater than the lifetime.
    now_ += CAgentAndGroupData::kTombstoneLifetimeMs;
    store->PurgeTombstones();
    EXPECT_EQ(DecodeAgents(store->ReadAgentsSince(0)).size(), 3u) << "not older than 180 s yet";
    now_ += 1;
    store->PurgeTombstones();
    EXPECT_EQ(Ids(DecodeAgents(store->ReadAgentsSince(0))), (std::vector<uint32_t>{1, 3}));
}

// A tombstoned computer that comes back in a download within the lifetime is revived, even though
// its values are unchanged.
TEST_F(StoreTest, ComputerReturningBeforeThePurgeIsLiveAgainWithANewSerial) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));
    // Dropping id 2 makes it a tombstone at the end of the list, holding the newest serial.
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), {ThreeAgents()[0], ThreeAgents()[2]}));
    const uint32_t tombstoned = DecodeAgents(store->ReadAgentsSince(0)).back().serial;

    // One minute later, well inside the tombstone lifetime.
    now_ += 60000;
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));  // unchanged values
    const auto all = DecodeAgents(store->ReadAgentsSince(0));
    // Revival counts as a change on its own, so id 2 moves to the end again and takes a serial
    // above the tombstone's.
    ASSERT_EQ(Ids(all), (std::vector<uint32_t>{1, 3, 2}));
    EXPECT_EQ(all.back().removed, 0u);
    EXPECT_GT(all.back().serial, tombstoned);
    // An empty update on a live record still returns true, unlike the refused check-in on a
    // tombstone.
    EXPECT_TRUE(store->UpdateAgent(2, {}));

    now_ += CAgentAndGroupData::kTombstoneLifetimeMs + 1;
    store->PurgeTombstones();
    EXPECT_EQ(DecodeAgents(store->ReadAgentsSince(0)).size(), 3u)
        << "live records are never purged";
}

// Checks which records a console read returns for several since values, including values above the
// serial counter.
TEST_F(StoreTest, ReadSinceReturnsChangesInListOrderAndEverythingAfterAReset) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));  // serials 1, 2, 3
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), {ThreeAgents()[1], ThreeAgents()[2]}));  // 1 -> 4
    store->UpdateAgent(2, {.ip = 0x7F0000FE});                                           // 2 -> 5
    // The counter now stands at 6.
    const struct {
        uint32_t since;
        std::vector<uint32_t> ids;
    } cases[] = {{0, {3, 1, 2}},         {3, {1, 2}}, {4, {2}}, {5, {}}, {6, {}}, {7, {3, 1, 2}},
                 {0xFFFFFFFF, {3, 1, 2}}};
    // Trace: the ids take serials 1, 2 and 3. Id 1 becomes a tombstone with serial 4 and list
    // order 2, 3, 1. The check-in gives id 2 serial 5, and the order becomes 3, 1, 2. Since 3
    // returns ids 1 and 2, and since 5 or 6 returns nothing. Since 7 or any higher value is above
    // the counter, so the read treats it as a reset and returns the whole list.
    for (const auto& c : cases) {
        EXPECT_EQ(Ids(DecodeAgents(store->ReadAgentsSince(c.since))), c.ids) << "since " << c.since;
    }
    // Index 1 of the full list is id 1, which the second download removed.
    EXPECT_EQ(DecodeAgents(store->ReadAgentsSince(0))[1].removed, 1u) << "tombstones included";
}

// NewStore sets the starting serial counter, here close to the top of the 32-bit range.
TEST_F(StoreTest, SerialCounterWrapsAndRenumbersInListOrder) {
    auto store = NewStore(0xFFFFFFEE);
    ASSERT_TRUE(store->Startup());
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), {Agent(1, u"a"), Agent(2, u"b")}));
    // The two computers take 0xFFFFFFEE and 0xFFFFFFEF from the starting value, so the console has
    // last seen 0xFFFFFFEF.
    const uint32_t consoleSerial = Highest(DecodeAgents(store->ReadAgentsSince(0)));
    ASSERT_EQ(consoleSerial, 0xFFFFFFEFu);

    // The tombstone takes 0xFFFFFFF0, the last serial handed out; the increment past it renumbers
    // every record, tombstones included, in list order.
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), {Agent(2, u"b")}));
    auto all = DecodeAgents(store->ReadAgentsSince(0));
    // The tombstone for id 1 moved behind id 2, so renumbering in list order gives id 2 serial 1
    // and the tombstone serial 2.
    ASSERT_EQ(Ids(all), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(Serials(all), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(all[1].removed, 1u);
    // 0xFFFFFFEF is now above the counter, so this reader gets the whole list of two records
    // rather than nothing.
    EXPECT_EQ(DecodeAgents(store->ReadAgentsSince(consoleSerial)).size(), 2u)
        << "a reader whose serial is above the counter reads everything";

    // The renumbering used serials 1 and 2, so this check-in takes 3. The read above 2 returns
    // only it.
    store->UpdateAgent(2, {.name = u"b2"});
    all = DecodeAgents(store->ReadAgentsSince(2));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].serial, 3u) << "the counter went on at the record count + 1";
    // The group counter was not touched by the agent wrap and still hands out its own start value.
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(2), {Group(1, 0, u"g")}));
    EXPECT_EQ(DecodeGroups(store->ReadGroupsSince(0))[0].serial, 0xFFFFFFEEu)
        << "each kind has its own counter";
}

// A check-in is refused for an unknown id. It changes nothing when every given value already
// matches. Otherwise it updates only the given fields and moves the record to the end.
TEST_F(StoreTest, CheckInUpdatesOnlyLiveComputersAndOnlyOnRealChanges) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));
    ASSERT_TRUE(store->SaveDirty());
    const uint32_t since = Highest(DecodeAgents(store->ReadAgentsSince(0)));

    // Id 99 was never downloaded, so the call returns false.
    EXPECT_FALSE(store->UpdateAgent(99, {.name = u"ghost"}));
    // These are exactly id 1's current group, name and address, so the call succeeds without
    // taking a serial or marking the kind dirty.
    EXPECT_TRUE(store->UpdateAgent(1, {.groupId = 10, .name = u"PC-1", .ip = 0x7F000001}));
    EXPECT_TRUE(store->ReadAgentsSince(since).empty()) << "equal values change nothing";
    ::unlink(AgentsFile().c_str());
    // SaveDirty still returns true when nothing is dirty. The file stays absent because nothing
    // was written.
    ASSERT_TRUE(store->SaveDirty());
    EXPECT_NE(::access(AgentsFile().c_str(), F_OK), 0) << "nothing was dirty";

    // The address and check-in time differ, so this counts. The alias is not given, so it keeps
    // "desk".
    EXPECT_TRUE(store->UpdateAgent(1, {.name = u"PC-1", .ip = 0x7F000063, .lastLogin = 45001.0}));
    const auto changed = DecodeAgents(store->ReadAgentsSince(since));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].ip, 0x7F000063u);
    EXPECT_EQ(changed[0].lastLogin, 45001.0);
    EXPECT_EQ(changed[0].alias, u"desk") << "values not given stay";
    EXPECT_EQ(Ids(DecodeAgents(store->ReadAgentsSince(0))).back(), 1u);
    ASSERT_TRUE(store->SaveDirty());
    EXPECT_EQ(::access(AgentsFile().c_str(), F_OK), 0);
}

// Confirm sets the sync time to today only when the GUID passed matches the one the kind holds.
// Other GUIDs are ignored.
TEST_F(StoreTest, ConfirmRefreshesTheSyncTimeOnlyForTheHeldGuid) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(3), {Group(1, 0, u"All")}));
    DirectoryGuid guid{};
    double first = 0;
    store->GetGuidAndSyncTime(kDirectoryGroups, &guid, &first);
    ASSERT_EQ(guid, GuidOf(3));

    double syncTime = 0;
    // GuidOf(4) is not the held GUID, so the sync time stays at the download's.
    store->Confirm(kDirectoryGroups, GuidOf(4));
    store->GetGuidAndSyncTime(kDirectoryGroups, &guid, &syncTime);
    EXPECT_EQ(syncTime, first);
    // Advancing today_ by one day and confirming the held GUID moves the sync time to exactly
    // first + 1.
    today_ += 1;
    store->Confirm(kDirectoryGroups, GuidOf(3));
    store->GetGuidAndSyncTime(kDirectoryGroups, &guid, &syncTime);
    EXPECT_EQ(syncTime, first + 1);
    store->GetGuidAndSyncTime(kDirectoryAgents, &guid, &syncTime);
    EXPECT_EQ(syncTime, 0.0) << "the computers were never synchronised";
}

// Compares the console bytes field by field: fixed 32-bit words, then the check-in time as a
// double, then the UTF-16 text.
TEST_F(StoreTest, ConsoleRecordsHaveTheirFixedLayout) {
    auto store = Started();
    AGENT_ITEM agent = Agent(0x01020304, u"AB", 7, 0x7F000001, u"x");
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), {agent}));
    ASSERT_TRUE(store->UpdateAgent(agent.id, {.lastLogin = 2.5}));
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(2), {Group(5, 0, u"G")}));

    const std::vector<uint8_t> bytes = store->ReadAgentsSince(0);
    std::string expected;
    // The download gave the record serial 1 and the check-in moved it to 2. Groups keep their own
    // counter, so the group download does not affect this.
    Put<uint32_t>(expected, 2);  // serial: the check-in was the second change
    Put<uint32_t>(expected, 0);
    Put<uint32_t>(expected, 0x01020304);
    Put<uint32_t>(expected, 7);
    // The 2 and 1 match the lengths in characters of the name "AB" and the alias "x".
    Put<uint32_t>(expected, 2);
    Put<uint32_t>(expected, 1);
    Put<uint32_t>(expected, 0x7F000001);
    Put<uint32_t>(expected, 0);
    Put<double>(expected, 2.5);
    expected += Utf16(u"AB", true) + Utf16(u"x", true);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

    const std::vector<uint8_t> group = store->ReadGroupsSince(0);
    std::string expectedGroup;
    // Group record: serial 1 from the group counter, not removed, id 5, parent 0, and 1 for the
    // one-character name.
    for (const uint32_t value : {1u, 0u, 5u, 0u, 1u})
        Put<uint32_t>(expectedGroup, value);
    expectedGroup += Utf16(u"G", true);
    // 24 bytes: five 4-byte words and four bytes of UTF-16 text for the name "G".
    EXPECT_EQ(group.size(), 22u + 2u);
    EXPECT_EQ(std::string(group.begin(), group.end()), expectedGroup);
}

// Downloads, check-ins, console reads, saves, backups and purges from several threads at once:
// every read sees whole lists, and what is saved at the end loads.
TEST_F(StoreTest, ConcurrentCallersSeeConsistentListsAndFiles) {
    // Four threads run at once. The fixture clock is never advanced, so tombstones never age and a
    // purge cannot shrink the list below three records.
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), ThreeAgents()));
    const std::vector<AGENT_ITEM> two = {ThreeAgents()[0], ThreeAgents()[1]};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Even passes download two computers and leave id 3 as a tombstone. Odd passes bring it
        // back. The last pass, i = 199, is odd, so all three end up live.
        for (uint8_t i = 0; i < 200; ++i)
            store->ReplaceAgents(GuidOf(i), i % 2 == 0 ? two : ThreeAgents());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
            store->UpdateAgent(1 + i % 3, {.lastLogin = 45000.0 + i});
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const auto agents = DecodeAgents(store->ReadAgentsSince(0));
            // Any count other than three means a read saw a list partly replaced by another
            // thread.
            EXPECT_EQ(agents.size(), 3u) << "two live records and a tombstone, or three live";
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            store->SaveDirty();
            store->BackUp();
            store->PurgeTombstones();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    // A change made while a save was writing must have kept the kind dirty.
    ASSERT_TRUE(store->SaveDirty());
    const auto final = DecodeAgents(store->ReadAgentsSince(0));
    // Tombstones are not saved. This works only because the last download left all three records
    // live, so the loaded list must match the in-memory one in order and in check-in times.
    const auto loaded = DecodeAgents(Started()->ReadAgentsSince(0));
    ASSERT_EQ(loaded.size(), final.size());
    for (size_t i = 0; i < final.size(); ++i) {
        EXPECT_EQ(loaded[i].id, final[i].id);
        EXPECT_EQ(loaded[i].lastLogin, final[i].lastLogin);
    }
    // No events means no save, backup or load reported a failure during the race.
    EXPECT_TRUE(Events().empty());
}

// The save writes the file without holding the lock; a check-in that comes in meanwhile is not
// in that file, so the kind must stay dirty for the next save.
TEST_F(StoreTest, CheckInDuringASaveIsSavedByTheNextOne) {
    // 20,000 computers make the save's write take long enough for the check-in thread to land
    // inside it.
    auto store = Started();
    std::vector<AGENT_ITEM> many;
    for (uint32_t id = 1; id <= 20000; ++id)
        many.push_back(Agent(id, u"PC-" + platform::Utf8ToUtf16(std::to_string(id))));
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(1), many));

    // The check-in thread polls this flag, giving up after about 5000 one-millisecond sleeps, then
    // waits 20 ms more before checking in.
    std::atomic<bool> saving{false};
    std::thread checkIn([&] {
        for (int i = 0; i < 5000 && !saving.load(); ++i)
            platform::SleepMs(1);
        // The document of 20,000 computers takes a few milliseconds to build, its encipherment
        // and write far longer: the check-in lands while the file is written.
        platform::SleepMs(20);
        store->UpdateAgent(1, {.lastLogin = 47000.0});
    });
    saving = true;
    // This save captures the list before the check-in. The second save must then write the
    // check-in the first one missed.
    ASSERT_TRUE(store->SaveDirty());
    checkIn.join();
    ASSERT_TRUE(store->SaveDirty());
    const auto loaded = DecodeAgents(Started()->ReadAgentsSince(0));
    ASSERT_EQ(loaded.size(), many.size());
    // The check-in moved id 1 to the end and gave it the new time. The reloaded file shows both.
    EXPECT_EQ(loaded.back().id, 1u);
    EXPECT_EQ(loaded.back().lastLogin, 47000.0);
}

// ---------------------------------------------------------------------------------------------
// Groups

std::vector<uint32_t> ParentsOf(const std::vector<ConsoleGroup>& groups) {
    // Parent ids in list order, so a test can compare the whole repaired tree in one vector.
    std::vector<uint32_t> parents;
    for (const ConsoleGroup& group : groups)
        parents.push_back(group.parentId);
    return parents;
}

// Group 100 names parent 4242, which does not exist. Groups 1 to 12 form a chain twelve levels
// deep.
TEST_F(StoreTest, GroupDownloadLiftsOrphansAndOverDeepGroupsToTheTopLevel) {
    auto store = Started();
    std::vector<AGROUP_ITEM> groups = {Group(100, 4242, u"orphan")};
    for (uint32_t id = 1; id <= 12; ++id)
        groups.push_back(Group(id, id - 1, u"level"));
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(5), groups));
    const auto read = DecodeGroups(store->ReadGroupsSince(0));
    ASSERT_EQ(read.size(), 13u);
    // The orphan and group 1 are top level. Groups 2 to 10 keep their parents. Groups 11 and 12,
    // past ten levels, are both lifted to 0. Group 12 is lifted even though its parent 11 was
    // lifted too, so depth is judged on the tree as downloaded.
    EXPECT_EQ(ParentsOf(read), (std::vector<uint32_t>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}));

    // The repaired parents are what the file keeps.
    ASSERT_TRUE(store->SaveDirty());
    EXPECT_EQ(ParentsOf(DecodeGroups(Started()->ReadGroupsSince(0))),
              (std::vector<uint32_t>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}));
}

// A download with a cycle is refused. The in-memory groups are emptied, while the last good file
// stays on disk for the next start.
TEST_F(StoreTest, GroupCycleEmptiesTheGroupsButLeavesTheirFileForTheNextDownload) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(5), {Group(1, 0, u"A"), Group(2, 1, u"B")}));
    ASSERT_TRUE(store->SaveDirty());
    const std::string saved = Read(GroupsFile());

    // Group 1's parent is 2 and group 2's parent is 1, so the download fails.
    EXPECT_FALSE(store->ReplaceGroups(GuidOf(6), {Group(1, 2, u"A"), Group(2, 1, u"B")}));
    EXPECT_TRUE(store->ReadGroupsSince(0).empty());
    DirectoryGuid guid{};
    double syncTime = 0;
    store->GetGuidAndSyncTime(kDirectoryGroups, &guid, &syncTime);
    // The kind now holds a GUID that matches neither download, so the next GUID comparison cannot
    // match and the store must download again.
    EXPECT_NE(guid, GuidOf(6)) << "the next GUID check must download again";
    EXPECT_NE(guid, GuidOf(5));
    EXPECT_FALSE(store->SaveDirty()) << "the empty list is not written";
    store->Shutdown();
    EXPECT_EQ(Read(GroupsFile()), saved);

    store = Started();
    // The reloaded store still has A and B from the old file. This download tombstones them, and
    // tombstones are not saved, so only C reloads.
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(7), {Group(3, 0, u"C")}));
    ASSERT_TRUE(store->SaveDirty());
    EXPECT_EQ(DecodeGroups(Started()->ReadGroupsSince(0)).size(), 1u);
}

// Groups follow the same rules as computers: a dropped group becomes a tombstone with a new
// serial, and a returning one is revived at the end.
TEST_F(StoreTest, GroupDownloadTombstonesAndRevivesLikeComputers) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(5), {Group(1, 0, u"A"), Group(2, 1, u"B")}));
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(5), {Group(1, 0, u"A")}));
    // A and B took serials 1 and 2, and the tombstone for B took 3, so reading above 2 returns
    // only B.
    auto groups = DecodeGroups(store->ReadGroupsSince(2));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, 2u);
    EXPECT_EQ(groups[0].removed, 1u);

    ASSERT_TRUE(store->ReplaceGroups(GuidOf(5), {Group(1, 0, u"A2"), Group(2, 1, u"B")}));
    // Renaming A gives it serial 4 and reviving B gives it 5. Both are above 3, in that order.
    groups = DecodeGroups(store->ReadGroupsSince(3));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, u"A2");
    EXPECT_EQ(groups[1].id, 2u);
    EXPECT_EQ(groups[1].removed, 0u);
}

// ---------------------------------------------------------------------------------------------
// Files

std::vector<AGENT_ITEM> AwkwardAgents() {
    // Markup characters, CR LF, leading and trailing blanks, empty strings, all-ones numbers, a
    // character outside the basic plane and a tab. These are values that XML escaping or
    // whitespace handling could alter on a round trip.
    return {Agent(1, u"<&>\"' markup", 3, 0xC0A80001, u"line\r\nbreak"),
            Agent(2, u"  blanks  ", 0, 0, u" "), Agent(3, u"", 0xFFFFFFFF, 0xFFFFFFFF, u""),
            Agent(0xFFFFFFFF, u"\u00e9\u4e2d\U0001F600", 4, 1, u"\ttab")};
}

TEST_F(StoreTest, SaveAndLoadRoundTripKeepsEveryValue) {
    auto store = Started();
    // The agents take GUID 0xA1. An equal download of these agents later must leave the sync date
    // from this call alone.
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(0xA1), AwkwardAgents()));
    ASSERT_TRUE(store->UpdateAgent(2, {.lastLogin = 45123.456}));
    ASSERT_TRUE(
        store->ReplaceGroups(GuidOf(0xB2), {Group(1, 0, u"Top & <more>"), Group(2, 1, u"")}));
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(0xA1), AwkwardAgents()));  // unchanged: keeps the date
    DirectoryGuid agentsGuid{};
    double agentsSync = 0;
    store->GetGuidAndSyncTime(kDirectoryAgents, &agentsGuid, &agentsSync);
    const auto agents = DecodeAgents(store->ReadAgentsSince(0));
    const auto groups = DecodeGroups(store->ReadGroupsSince(0));
    store->Shutdown();  // saves the dirty kinds

    auto loaded = Started();
    DirectoryGuid guid{};
    double syncTime = 0;
    loaded->GetGuidAndSyncTime(kDirectoryAgents, &guid, &syncTime);
    EXPECT_EQ(guid, agentsGuid);
    EXPECT_EQ(syncTime, agentsSync);
    const auto reloaded = DecodeAgents(loaded->ReadAgentsSince(0));
    ASSERT_EQ(reloaded.size(), agents.size());
    for (size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(reloaded[i].id, agents[i].id);
        EXPECT_EQ(reloaded[i].groupId, agents[i].groupId);
        EXPECT_EQ(reloaded[i].name, agents[i].name);
        EXPECT_EQ(reloaded[i].alias, agents[i].alias);
        EXPECT_EQ(reloaded[i].ip, agents[i].ip);
        EXPECT_EQ(reloaded[i].lastLogin, agents[i].lastLogin);
        // Serials are not saved. A loaded list is numbered 1, 2, 3 and so on from the start of the
        // file.
        EXPECT_EQ(reloaded[i].serial, i + 1) << "loaded records take new serials in file order";
    }
    const auto reloadedGroups = DecodeGroups(loaded->ReadGroupsSince(0));
    ASSERT_EQ(reloadedGroups.size(), groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(reloadedGroups[i].id, groups[i].id);
        EXPECT_EQ(reloadedGroups[i].parentId, groups[i].parentId);
        EXPECT_EQ(reloadedGroups[i].name, groups[i].name);
    }
    loaded->GetGuidAndSyncTime(kDirectoryGroups, &guid, &syncTime);
    EXPECT_EQ(guid, GuidOf(0xB2));
    EXPECT_TRUE(Events().empty());
}

// Two stores started with no files must each make up a different nonzero GUID and report no sync
// time.
TEST_F(StoreTest, NoFilesStartEmptyWithRandomGuids) {
    auto first = Started();
    auto second = Started();
    DirectoryGuid a{}, b{};
    // Starting at 1 proves that GetGuidAndSyncTime wrote the 0.
    double syncTime = 1;
    first->GetGuidAndSyncTime(kDirectoryAgents, &a, &syncTime);
    second->GetGuidAndSyncTime(kDirectoryAgents, &b, &syncTime);
    EXPECT_NE(a, b);
    EXPECT_NE(a, DirectoryGuid{});
    EXPECT_EQ(syncTime, 0.0);
    EXPECT_TRUE(first->ReadAgentsSince(0).empty());
    EXPECT_TRUE(Events().empty());
}

// Finds the text of an element, or "(missing)".
std::string ElementText(const pugi::xml_node& parent, const char* name) {
    // pugixml returns an empty node for a missing child. That node tests false, so a missing
    // element reads as "(missing)" and not as empty text.
    const pugi::xml_node element = parent.child(name);
    return element ? element.child_value() : "(missing)";
}

// Names are returned in document order, so a comparison also checks element order and that no
// extra elements exist.
std::vector<std::string> ChildNames(const pugi::xml_node& parent) {
    std::vector<std::string> names;
    for (const pugi::xml_node child : parent.children())
        names.push_back(child.name());
    return names;
}

// Deciphers a saved file with OpenSSL directly and parses its UTF-16LE text on its own.
pugi::xml_document ParseSavedFile(const std::string& file, pugi::xml_parse_result* result) {
    // The file starts with two 32-bit header words, 1 and 13398, followed by ciphertext. Only the
    // part after the first 8 bytes is deciphered.
    pugi::xml_document document;
    uint32_t version = 0;
    uint32_t magic = 0;
    EXPECT_GT(file.size(), 8u);
    std::memcpy(&version, file.data(), 4);
    std::memcpy(&magic, file.data() + 4, 4);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(magic, 13398u);
    const std::string plain = DecipherIndependently(std::string_view(file).substr(8));
    EXPECT_EQ(plain.size() % 2, 0u);
    EXPECT_GE(plain.size(), 2u);
    // The text must end with exactly one UTF-16 zero character.
    EXPECT_EQ(plain.substr(plain.size() - 2), std::string(2, '\0')) << "one zero character ends it";
    // That zero is left out of the buffer handed to pugixml, so the parser sees only the XML.
    EXPECT_EQ(platform::FromUtf16Le(plain).find(u'\0'), plain.size() / 2 - 1) << "and only one";
    *result = document.load_buffer(plain.data(), plain.size() - 2, pugi::parse_default,
                                   pugi::encoding_utf16_le);
    return document;
}

TEST_F(StoreTest, SavedFilesDecipherWithOpenSslIntoTheDocumentedXml) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(
        GuidOf(0xA1),
        {Agent(42, u"PC-42 \u00e9", 7, 2130706433, u"reception"), Agent(43, u"gone")}));
    // This download drops 43, leaving it as a tombstone in memory. The file check below shows that
    // tombstones are not written.
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(0xA1),
                                     {Agent(42, u"PC-42 \u00e9", 7, 2130706433, u"reception")}));
    ASSERT_TRUE(store->UpdateAgent(42, {.lastLogin = 45000.25}));
    // This is set after the agent download, so the agents keep their earlier date and the groups
    // take 1.5.
    today_ = 1.5;
    ASSERT_TRUE(store->ReplaceGroups(GuidOf(0xB2), {Group(9, 0, u"Sales")}));
    ASSERT_TRUE(store->SaveDirty());

    pugi::xml_parse_result parsed;
    pugi::xml_document agents = ParseSavedFile(Read(AgentsFile()), &parsed);
    ASSERT_TRUE(parsed) << parsed.description();
    const pugi::xml_node root = agents.child("AGENT_FILE");
    ASSERT_TRUE(root);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"VERSION", "GUID_IDENTIFY", "FILETYPE",
                                                          "GUIDMARK", "DT_SYNCAGENT", "AGENT"}))
        << "the tombstone is not saved";
    EXPECT_EQ(ElementText(root, "VERSION"), "1");
    EXPECT_EQ(ElementText(root, "GUID_IDENTIFY"), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(ElementText(root, "FILETYPE"), "1");
    // GUIDMARK is the download's GUID as 32 hex digits. GuidOf(0xA1) therefore shows as A1
    // repeated sixteen times.
    EXPECT_EQ(ElementText(root, "GUIDMARK"), "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1");
    // Dates are written as the hex of the double's eight bytes in little-endian order, not as
    // decimal text.
    EXPECT_EQ(ElementText(root, "DT_SYNCAGENT"), "0000000010F9E540")
        << "45000.5, the download's date";
    const pugi::xml_node agent = root.child("AGENT");
    EXPECT_EQ(ChildNames(agent),
              (std::vector<std::string>{"ID", "PID", "NAME", "ALIAS", "IP", "LAST_LOGIN"}));
    EXPECT_EQ(ElementText(agent, "ID"), "42");
    EXPECT_EQ(ElementText(agent, "PID"), "7");
    // pugixml's char interface gives UTF-8, so the é is checked as its two UTF-8 bytes.
    EXPECT_EQ(ElementText(agent, "NAME"), "PC-42 \xC3\xA9");
    EXPECT_EQ(ElementText(agent, "ALIAS"), "reception");
    EXPECT_EQ(ElementText(agent, "IP"), "2130706433");
    EXPECT_EQ(ElementText(agent, "LAST_LOGIN"), "0000000008F9E540");  // 45000.25, little-endian

    pugi::xml_document groups = ParseSavedFile(Read(GroupsFile()), &parsed);
    ASSERT_TRUE(parsed) << parsed.description();
    const pugi::xml_node groupRoot = groups.child("AGROUP_FILE");
    EXPECT_EQ(ChildNames(groupRoot),
              (std::vector<std::string>{"VERSION", "GUID_IDENTIFY", "FILETYPE", "GUIDMARK",
                                        "DT_SYNCAGROUP", "AGROUP"}));
    EXPECT_EQ(ElementText(groupRoot, "FILETYPE"), "2");
    EXPECT_EQ(ElementText(groupRoot, "GUIDMARK"), "B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2");
    // Each file carries its own kind's sync time.
    EXPECT_EQ(ElementText(groupRoot, "DT_SYNCAGROUP"), "000000000000F83F")
        << "each file carries its own kind's sync time (1.5)";
    EXPECT_EQ(ChildNames(groupRoot.child("AGROUP")),
              (std::vector<std::string>{"ID", "PID", "NAME"}));
    EXPECT_EQ(ElementText(groupRoot.child("AGROUP"), "NAME"), "Sales");
}

// Made with the openssl tool, independently of the store's code:
//   plain = "0123456789ABCDEF" (the random block) + UTF-16LE of
//     <?xml version="1.0"?><AGENT_FILE><VERSION>1</VERSION>
//     <GUID_IDENTIFY>00112233445566778899AABBCCDDEEFF</GUID_IDENTIFY><FILETYPE>1</FILETYPE>
//     <GUIDMARK>0F0E0D0C0B0A09080706050403020100</GUIDMARK><DT_SYNCAGENT>000000000000F83F
//     </DT_SYNCAGENT><AGENT><ID>42</ID><PID>7</PID><NAME>PC-42 é</NAME><ALIAS>reception</ALIAS>
//     <IP>2130706433</IP><LAST_LOGIN>0000000008F9E540</LAST_LOGIN></AGENT></AGENT_FILE>
//   (one line, no blanks between elements) + one zero character;
//   openssl enc -des-ede3-cbc -K 410034004300320030004200330039004400310037004500
//       -iv 0000000000000000 -in plain -out cipher
//   file = u32 1, u32 13398, cipher.
constexpr const char* kOpenSslAgentsFile =
    "01000000563400006cacb5d49d697b3a8dbba654dce5c9ef6e478bb2c9cac3038c74c4acabd58141e605ca46"
    "12ceee7584558171e2531e3c567247b0fb8fd0a3040dfa148ccb7288553835d14893e7f4c8b6fb86ed17c3e9"
    "173cd9eb28ecfeabef6ea4e6c39c56b445e5fc8b74a9dd3fca8ad910a04dc6568309d1f6f2c3ef289c2ef289"
    "c199c8c15f7d7dd3bb2911f04570ef2db8b72664ae0da48a6189e567b7222482c86e4c63bf495d61bcacfbd3"
    "015bca7ed33d1ac726d268725346c31094373299bb434ae4cc4324c56fe7ff25ebf5fa1c3bf67694203fba6d"
    "31bf4953b6fedfc457e205b70e82a754219f14d2fd4765bcca52c6a0cda2e999ac434b6acd9b00e7e150a761"
    "c99892f790a7b03f6023ed06a41afa0976a1ead9b090eade52de3361814b7bd7b3764bddc5df078606818805"
    "6cee13ffaa738c162308dba85d700d394b6bab0fafb2ee802761073b992bb24f2e7c30b8c937ea63e01179cc"
    "8c2165843802f31870740aebe5bf966147c0e1c54591b5da3023d6b40c9efea51556a7c3ac1e536ab5b19901"
    "f9315d284110800d2951a93723bc26b1daf9f5e03823b7c4991d04873e5d8146d118fdc2f418077b6c59de5c"
    "41c6961ae4142a55d6950bf5124d9dfe2401b31c95a3f350bab07ec6fc4051d955c720a374a4f8bbd75c8a34"
    "47a2e0d9a4399dc5055a5a4b3caba29808dbb1a7e6ac4a1e20d0ef2d3c6ca83383726a0de92b865edf89a4aa"
    "bbdc24b3a3c91401906ac70266cdc36924e006832a667218bc7503a1678e140328e6463f6f5691273bb307ef"
    "20105527d4cb84c5a46147235d828b752d4d348c227779ae5534f234549a1b7831e7e078fdb30269ac7a3b86"
    "c37c46cd885b7eb8198cdbab208d28d3e4f2e7082aaa46c44bb2bc205391cddddd57da5789eae6c9efce75cf"
    "8e2c7d7757e6d38644a47dd49a21ec5c400bda81ca2921cbc5edd573c53fcefdeb104cc9bce414311635951b"
    "607f0af82733893ae1a576d12d7772ae82fd0ba83237f907aa0d2b223a4b6c1e3aa4aefc95b5cc447b4e8cd8"
    "b8568a6080305411acd8884fb40fa224d6a612b2fd4a062d3c3e15ad6e7ef5e1471acbddc38f148f40a86df6"
    "2852a20e380535df77fa025c6e5b9c36d912fd74eeeee87e";

// Turns each pair of hex digits into one byte. A final odd digit is ignored, and std::stoi throws
// on a pair that is not hex.
std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// The file is written before Started, so the store must load it at start-up and report no events.
TEST_F(StoreTest, ReadsAFileEncipheredByTheOpenSslTool) {
    WriteFile(AgentsFile(), FromHex(kOpenSslAgentsFile));
    auto store = Started();
    EXPECT_TRUE(Events().empty());
    const auto agents = DecodeAgents(store->ReadAgentsSince(0));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].id, 42u);
    EXPECT_EQ(agents[0].groupId, 7u);
    EXPECT_EQ(agents[0].name, u"PC-42 \u00e9");
    EXPECT_EQ(agents[0].alias, u"reception");
    EXPECT_EQ(agents[0].ip, 2130706433u);
    EXPECT_EQ(agents[0].lastLogin, 45000.25);
    DirectoryGuid guid{};
    double syncTime = 0;
    store->GetGuidAndSyncTime(kDirectoryAgents, &guid, &syncTime);
    // The GUIDMARK digits are read in pairs, in order, so the text beginning 0F0E0D gives the
    // bytes 15, 14, 13 and on down to 0.
    EXPECT_EQ(guid, (DirectoryGuid{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(syncTime, 1.5);
}

}  // namespace
