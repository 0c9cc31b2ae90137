// The standby server as a real process: staged start-up and reverse shutdown, the exit codes of
// its failures, the single-instance rule, and its life as a service of the service manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/eventlog.h"
#include "platform/profile.h"
#include "platform/service.h"
#include "tests/support/process_runner.h"

using testing_support::ProcessRunner;
using testing_support::TempFolder;
using testing_support::WaitUntil;

namespace {

const std::vector<int> kStages = {1000, 1100, 1200, 1300, 1400, 2000, 2010, 3000,
                                  3010, 3020, 3100, 3110, 3120, 3200, 3210};

// A process exit status carries only the low 8 bits of the server's exit code.
int ExitStatusOf(int exitCode) { return static_cast<uint8_t>(exitCode); }

class ServerProcess : public ::testing::Test {
protected:
    std::map<std::string, std::string> Environment() const {
        return {{"TESSIL3_HOME", home_.Path()},
                {"TESSIL3_NAMESPACE",
                 "test" + std::to_string(getpid()) + "-" + std::to_string(counter_++)},
                {"TESSIL3_SERVICE_DIR", home_.File("services")},
                {"TESSIL3_TEST_AGENT_ADDRESS", testing_support::PrivateLoopbackAddress()}};
    }
    std::vector<platform::EventRecord> Events() const {
        return platform::ReadEventLog(home_.File("EventLog/RIVALTSERVER3.log"));
    }
    bool EventLogged(uint32_t id) const {
        const auto events = Events();
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& e) { return e.messageId == id; });
    }
    std::vector<uint32_t> EventIds() const {
        std::vector<uint32_t> ids;
        for (const auto& event : Events())
            ids.push_back(event.messageId);
        return ids;
    }

    TempFolder home_;
    mutable int counter_ = 0;
    const std::string server_ = RIVALTSERVER3_PATH;
};

TEST_F(ServerProcess, CleanStopFinalizesEveryStageInReverseAndExitsWithTwo) {
    const auto environment = Environment();
    ProcessRunner server({server_, "-debug"}, environment, home_.File("stdout"));
    ASSERT_TRUE(WaitUntil([&] { return EventLogged(1001); }, 20000)) << server.Output();
    server.Signal(SIGINT);
    ASSERT_EQ(server.WaitForExit(60000), 2);

    std::string expected;
    for (auto stage = kStages.rbegin(); stage != kStages.rend(); ++stage) {
        expected +=
            std::to_string(*stage) + " finalizing...\n" + std::to_string(*stage) + " finalized\n";
    }
    EXPECT_EQ(server.Output(), expected);

    const auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].messageId, 1000u);
    EXPECT_THAT(events[0].text, ::testing::MatchesRegex(
                                    "Standby Server Version: [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
    EXPECT_EQ(events[1].text, "Standby server started.");
    EXPECT_EQ(events[2].messageId, 1002u);
    EXPECT_EQ(events[2].level, 4);
    EXPECT_EQ(events[2].text, "Standby Server Exit. Exit Code: 2");
}

TEST_F(ServerProcess, TerminateSignalIsAStopRequestToo) {
    ProcessRunner server({server_, "-d"}, Environment(), home_.File("stdout"));
    ASSERT_TRUE(WaitUntil([&] { return EventLogged(1001); }, 20000));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(60000), 2);
}

TEST_F(ServerProcess, FailingStageEndsWithItsNegativeCodeAfterErrorEvent) {
    auto environment = Environment();
    environment["TESSIL3_TEST_FAIL_STAGE"] = "1300";
    ProcessRunner server({server_, "-debug"}, environment, home_.File("stdout"));
    EXPECT_EQ(server.WaitForExit(30000), ExitStatusOf(-1300));

    EXPECT_EQ(EventIds(), (std::vector<uint32_t>{1000, 1002}));
    const auto events = Events();
    EXPECT_EQ(events[1].level, 1);
    EXPECT_EQ(events[1].text, "Standby Server Exit. Exit Code: -1300");
    EXPECT_EQ(server.Output(), "");  // nothing was shut down: the process ended at once
}

TEST_F(ServerProcess, SecondInstanceEndsWithMinusTwoAndFirstKeepsRunning) {
    const auto environment = Environment();
    ProcessRunner first({server_, "-debug"}, environment, home_.File("first"));
    ASSERT_TRUE(WaitUntil([&] { return EventLogged(1001); }, 20000));

    ProcessRunner second({server_, "-debug"}, environment, home_.File("second"));
    EXPECT_EQ(second.WaitForExit(30000), ExitStatusOf(-2));
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, 1);
    EXPECT_EQ(events.back().text, "Standby Server Exit. Exit Code: -2");

    EXPECT_EQ(first.WaitForExit(300), -1);  // still running
    first.Signal(SIGINT);
    EXPECT_EQ(first.WaitForExit(60000), 2);
}

// Verbs are matched trimmed and without regard to case; each ends with a status a shell can test.
TEST_F(ServerProcess, InstallStartStopRemoveThroughTheServiceManager) {
    const auto environment = Environment();
    ASSERT_EQ(testing_support::RunToEnd({server_, "  -INSTALL "}, environment), 0);
    EXPECT_EQ(testing_support::RunToEnd({server_, "-i"}, environment), 1);  // already installed

    setenv("TESSIL3_SERVICE_DIR", home_.File("services").c_str(), 1);
    platform::ServiceManager manager;
    platform::ServiceConfig config;
    ASSERT_EQ(manager.QueryConfig("RIVALTSERVER3", &config), 0u);
    EXPECT_EQ(config.displayName, "TESSIL V3 STANDBY SERVER");
    EXPECT_EQ(config.startType, platform::ServiceStartType::Auto);
    EXPECT_THAT(config.commandLine, ::testing::EndsWith("\" -service"));

    ASSERT_EQ(testing_support::RunToEnd({server_, "-start"}, environment), 0);
    platform::ServiceStatus status;
    ASSERT_EQ(manager.QueryStatus("RIVALTSERVER3", &status), 0u);
    EXPECT_EQ(status.state, platform::ServiceState::Running);
    EXPECT_TRUE(WaitUntil([&] { return EventLogged(1001); }, 20000));
    EXPECT_EQ(testing_support::RunToEnd({server_, "-s"}, environment), 1);  // already running

    ASSERT_EQ(testing_support::RunToEnd({server_, "-stop"}, environment), 0);
    ASSERT_EQ(manager.QueryStatus("RIVALTSERVER3", &status), 0u);
    EXPECT_EQ(status.state, platform::ServiceState::Stopped);
    EXPECT_EQ(Events().back().text, "Standby Server Exit. Exit Code: 2");

    // Removing a running service stops it first.
    ASSERT_EQ(testing_support::RunToEnd({server_, "-start"}, environment), 0);
    ASSERT_EQ(testing_support::RunToEnd({server_, "-remove"}, environment), 0);
    EXPECT_EQ(manager.QueryStatus("RIVALTSERVER3", &status),
              platform::service_error::kDoesNotExist);
    EXPECT_EQ(testing_support::RunToEnd({server_, "-u"}, environment), 1);
    unsetenv("TESSIL3_SERVICE_DIR");
}

TEST_F(ServerProcess, ServiceModeOutsideTheServiceManagerIsRefused) {
    EXPECT_EQ(testing_support::RunToEnd({server_, "-service"}, Environment()), 1);
    EXPECT_EQ(testing_support::RunToEnd({server_, "-bogus"}, Environment()),
              0);  // unknown: nothing done
}

// The watchdog the server starts brings the service back after the server process dies, and an
// orderly stop ends it first so that the service stays stopped.
TEST_F(ServerProcess, WatchdogRestartsAKilledServiceButNotAStoppedOne) {
    const auto environment = Environment();
    ASSERT_EQ(testing_support::RunToEnd({server_, "-install"}, environment), 0);
    ASSERT_EQ(testing_support::RunToEnd({server_, "-start"}, environment), 0);
    setenv("TESSIL3_SERVICE_DIR", home_.File("services").c_str(), 1);
    const auto runningPid = [] {
        platform::ServiceStatus status;
        platform::ServiceManager().QueryStatus("RIVALTSERVER3", &status);
        return status.state == platform::ServiceState::Running ? status.pid : 0;
    };
    // The watchdog is started once every stage is up, after the start-up message.
    ASSERT_TRUE(WaitUntil([&] { return EventLogged(1001); }, 20000));
    const pid_t killed = runningPid();
    ASSERT_NE(killed, 0);
    usleep(300 * 1000);
    kill(killed, SIGKILL);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const pid_t now = runningPid();
            return now != 0 && now != killed;
        },
        20000))
        << "started again by the watchdog";

    ASSERT_EQ(testing_support::RunToEnd({server_, "-stop"}, environment), 0);
    usleep(1500 * 1000);
    EXPECT_EQ(runningPid(), 0) << "an orderly stop is not undone";
    EXPECT_EQ(testing_support::RunToEnd({server_, "-remove"}, environment), 0);
    unsetenv("TESSIL3_SERVICE_DIR");
}

// The test switch makes the running server crash once, about a second after start (the "1 minute"
// work's first run): the crash leaves both dump files and a report, and the switch is turned off.
TEST_F(ServerProcess, CrashLeavesDumpsAndAReportAndTheSwitchTurnsItselfOff) {
    const std::string ini = home_.File("RivaltServer3.ini");
    std::ofstream(ini) << "[CONFIG]\nTryToCrashOnce=1\n";
    const auto environment = Environment();
    ProcessRunner server({server_, "-debug"}, environment, home_.File("stdout"));
    EXPECT_EQ(server.WaitForExit(20000), 128 + SIGSEGV);
    // The watchdog the server had started outlives the crash, as it should; this test ends it.
    const std::string wexlo = (std::filesystem::path(server_).parent_path() / "Wexlo3").string();
    EXPECT_EQ(testing_support::RunToEnd({wexlo, "-exit", "RIVALTSERVER3"}, environment), 0);

    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(home_.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("RivaltServer3_")) dumps.push_back(entry.path().extension().string());
    }
    std::sort(dumps.begin(), dumps.end());
    EXPECT_EQ(dumps, (std::vector<std::string>{".dmp", ".mdmp"}));
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, 1);
    EXPECT_THAT(events.back().text,
                ::testing::StartsWith("RIVALTSERVER3 has encountered a problem"));
    EXPECT_EQ(platform::GetProfileInt(ini, "CONFIG", "TryToCrashOnce", -1), 0);
}

}  // namespace
