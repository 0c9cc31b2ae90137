// A process that saves the directory over and over is killed at random moments. Whatever it leaves
// behind, the files and their backups must each load whole, as the content of one round, without
// a single damaged-file report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/clock.h"
#include "tests/server/store/directory_crash_content.h"
#include "tests/server/store/directory_test_support.h"

namespace {

using namespace directory_test;

// The round a saved name belongs to: the number after "-r".
uint32_t RoundOf(const std::u16string& name) {
    const std::string text = platform::Utf16ToUtf8(name);
    const size_t at = text.rfind("-r");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.substr(at + 2)));
}

class DirectoryCrashTest : public DirectoryTest {
protected:
    // Loads the files in `folder` and checks that each kind is empty (never saved) or exactly one
    // round's content. Returns the computers' round, 0 when there were none.
    uint32_t ExpectWholeRounds(const std::string& folder, const std::string& what) {
        CAgentAndGroupData::Options options;
        options.homeFolder = folder;
        CAgentAndGroupData store(options);
        store.SetIdentitySource([] { return directory_crash::kIdentity; });
        EXPECT_TRUE(store.Startup()) << what;

        const auto agents = DecodeAgents(store.ReadAgentsSince(0));
        const uint32_t round = agents.empty() ? 0 : RoundOf(agents[0].name);
        if (round != 0) {
            EXPECT_EQ(agents.size(), directory_crash::AgentCount(round)) << what;
            for (const ConsoleAgent& agent : agents)
                EXPECT_EQ(agent.name, directory_crash::NameFor("PC", agent.id, round)) << what;
            ExpectGuid(store, kDirectoryAgents, round, what);
        }
        const auto groups = DecodeGroups(store.ReadGroupsSince(0));
        const uint32_t groupRound = groups.empty() ? 0 : RoundOf(groups[0].name);
        if (groupRound != 0) {
            EXPECT_EQ(groups.size(), directory_crash::GroupCount(groupRound)) << what;
            for (const ConsoleGroup& group : groups)
                EXPECT_EQ(group.name, directory_crash::NameFor("G", group.id, groupRound)) << what;
            ExpectGuid(store, kDirectoryGroups, groupRound, what);
        }
        return round;
    }

    static void ExpectGuid(CAgentAndGroupData& store, DirectoryKind kind, uint32_t round,
                           const std::string& what) {
        DirectoryGuid guid{};
        double syncTime = 0;
        store.GetGuidAndSyncTime(kind, &guid, &syncTime);
        EXPECT_EQ(guid, directory_crash::GuidFor(round)) << what;
    }

    // The backups, loaded on their own under the files' names.
    uint32_t ExpectWholeBackups() {
        testing_support::TempFolder copy;
        for (const char* name : {"RivaltAgent.dat", "RivaltAGroup.dat"}) {
            const std::string backup = home_.File(std::string(name) + ".bak");
            if (::access(backup.c_str(), F_OK) == 0) WriteFile(copy.File(name), Read(backup));
        }
        return ExpectWholeRounds(copy.Path(), "backup");
    }
};

TEST_F(DirectoryCrashTest, FilesAndBackupsSurviveKillsAtRandomMoments) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> pause(20, 300);

    const uint64_t start = platform::MonotonicMs();
    int kills = 0;
    uint32_t lastRound = 0;
    uint32_t lastBackupRound = 0;
    while (kills < 30 && platform::MonotonicMs() - start < 15000) {
        // Each run saves rounds of its own, so that no two runs write the same content.
        const uint32_t firstRound = static_cast<uint32_t>(kills + 1) * 100000;
        testing_support::ProcessRunner helper(
            {DIRECTORY_CRASH_HELPER, home_.Path(), std::to_string(firstRound)}, {}, "/dev/null");
        platform::SleepMs(pause(random));
        helper.Signal(SIGKILL);
        ASSERT_EQ(helper.WaitForExit(5000), 128 + SIGKILL) << "the helper ended by itself";
        ++kills;

        const uint32_t round =
            ExpectWholeRounds(home_.Path(), "file after kill " + std::to_string(kills));
        const uint32_t backupRound = ExpectWholeBackups();
        if (HasFailure()) return;
        EXPECT_GE(round, lastRound) << "a save went back in time";
        lastRound = round;
        lastBackupRound = std::max(lastBackupRound, backupRound);
    }
    EXPECT_GE(kills, 20);
    EXPECT_GT(lastRound, 100000u) << "the helper never saved";
    EXPECT_GT(lastBackupRound, 100000u) << "the helper never backed up";
    EXPECT_TRUE(Events().empty()) << "some file was found damaged";
}

}  // namespace
