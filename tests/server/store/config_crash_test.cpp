// The store as a real process killed at random moments while it saves: after every kill the
// configuration loads, whole and unchanged in identity, from the file itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/eventlog.h"
#include "server/store/config_data.h"
#include "tests/server/store/config_generation.h"
#include "tests/support/process_runner.h"

namespace {

using testing_support::ProcessRunner;
using testing_support::WaitUntil;

TEST(ConfigCrashTest, KilledWhileSavingTheFileAlwaysLoadsWholeSettings) {
    testing_support::TempFolder home;
    Guid id{};
    {
        CConfigData first(home.Path());
        ASSERT_TRUE(first.Startup());
        id = first.GetInstallationId();
    }
    const unsigned seed = std::random_device()();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pauseMs(0, 150);

    uint32_t lastGeneration = 0;
    int kills = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 30 && std::chrono::steady_clock::now() < deadline; ++round) {
        ProcessRunner child({CONFIG_CRASH_CHILD}, {{"TESSIL3_HOME", home.Path()}},
                            home.File("child.out"));
        ASSERT_TRUE(
            WaitUntil([&] { return child.Output().find("ready") != std::string::npos; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        child.Signal(SIGKILL);
        ASSERT_EQ(child.WaitForExit(5000), 128 + SIGKILL) << "the child ended on its own";
        ++kills;

        CConfigData check(home.Path());
        ASSERT_TRUE(check.Startup()) << "round " << round;
        EXPECT_EQ(check.GetInstallationId(), id);
        const ConnectionSettings settings = check.GetConnectionSettings();
        const uint32_t generation = config_generation::GenerationOf(settings);
        EXPECT_EQ(settings, config_generation::SettingsOf(generation)) << "round " << round;
        // The file itself always loads, so no save is ever lost to the older backup.
        EXPECT_GE(generation, lastGeneration);
        lastGeneration = generation;
    }
    EXPECT_GE(kills, 10);
    EXPECT_GT(lastGeneration, 0u);
    EXPECT_TRUE(platform::ReadEventLog(home.File("EventLog/RIVALTSERVER3.log")).empty());
    EXPECT_NE(access(home.File("RivaltServer.cfg.bad").c_str(), F_OK), 0);
}

}  // namespace
