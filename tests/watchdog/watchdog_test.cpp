// The watchdog's rules, and the program guarding a service of the service manager: it starts the
// stopped service, a second watchdog of the same service gives way, and "-exit" ends the guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/service.h"
#include "tests/support/process_runner.h"
#include "watchdog/wexlo3_app.h"

namespace {

using testing_support::ProcessRunner;
using testing_support::RunToEnd;
using testing_support::WaitUntil;

TEST(WatchdogRules, GuardEventNames) {
    // RIVALTSERVER3 maps to STBYSERVER in any letter case. Other names are kept as given.
    EXPECT_EQ(watchdog::GuardEventName("RIVALTSERVER3"), "Global\\TESSIL3 GUARD:STBYSERVER");
    EXPECT_EQ(watchdog::GuardEventName("RivaltServer3"), "Global\\TESSIL3 GUARD:STBYSERVER");
    EXPECT_EQ(watchdog::GuardEventName("Other"), "Global\\TESSIL3 GUARD:Other");
}

TEST(WatchdogRules, IntervalArgumentAndItsWindow) {
    const struct {
        const char* text;
        uint32_t interval;
    } arguments[] = {{"300", 500}, {"500", 500},   {"501", 501}, {"2000", 2000},
                     {"abc", 500}, {"2000x", 500}, {"-5", 500},  {"", 500}};
    for (const auto& c : arguments) {
        const std::string text = c.text;
        EXPECT_EQ(watchdog::IntervalFromArgument(&text), c.interval) << c.text;
    }
    EXPECT_EQ(watchdog::IntervalFromArgument(nullptr), 500u);

    constexpr uint64_t kMinute = 60000;
    // With 10 as the third argument, a longer interval is kept up to exactly ten minutes elapsed.
    // One millisecond later it falls back to 500, and 500 stays 500.
    EXPECT_EQ(watchdog::NextInterval(2000, 9 * kMinute, 10), 2000u);
    EXPECT_EQ(watchdog::NextInterval(2000, 10 * kMinute, 10), 2000u);
    EXPECT_EQ(watchdog::NextInterval(2000, 10 * kMinute + 1, 10), 500u);
    EXPECT_EQ(watchdog::NextInterval(500, 0, 10), 500u);
}

class WatchdogProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the service manager at a per-test folder and installs RIVALTSERVER3 as a long
        // sleep that the watchdog can start.
        setenv("TESSIL3_SERVICE_DIR", folder_.File("services").c_str(), 1);
        platform::ServiceConfig config;
        config.name = "RIVALTSERVER3";
        config.displayName = "watchdog test";
        config.commandLine = "/bin/sleep 600";
        config.startType = platform::ServiceStartType::Auto;
        ASSERT_EQ(platform::ServiceManager().Install(config), 0u);
    }
    void TearDown() override {
        platform::ServiceManager().Remove("RIVALTSERVER3");
        unsetenv("TESSIL3_SERVICE_DIR");
    }
    std::map<std::string, std::string> Environment() const {
        // Environment for child processes: the same service folder, and a namespace derived from
        // this test process's pid.
        return {{"TESSIL3_SERVICE_DIR", folder_.File("services")},
                {"TESSIL3_NAMESPACE", "wexlo" + std::to_string(getpid())}};
    }
    // Returns 0 when the query fails or the service is stopped, otherwise the service's pid.
    pid_t RunningPid() {
        platform::ServiceStatus status;
        if (platform::ServiceManager().QueryStatus("RIVALTSERVER3", &status) != 0 ||
            status.state == platform::ServiceState::Stopped)
            return 0;
        return status.pid;
    }

    testing_support::TempFolder folder_;
    const std::string wexlo_ = WEXLO3_PATH;
};

TEST_F(WatchdogProcess, RestartsTheStoppedServiceUntilToldToExit) {
    ProcessRunner guard({wexlo_, "-start", "RIVALTSERVER3"}, Environment(), folder_.File("guard"));
    pid_t first = 0;
    ASSERT_TRUE(WaitUntil([&] { return (first = RunningPid()) != 0; }, 3000));

    // Another watchdog for the same service, written in other letter case, gives way at once.
    EXPECT_EQ(RunToEnd({wexlo_, "-start", "rivaltserver3"}, Environment(), 3000), 0);

    // Kills the service behind the guard's back. The guard must start it again under a new pid.
    kill(first, SIGKILL);
    pid_t second = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            second = RunningPid();
            return second != 0 && second != first;
        },
        3000))
        << "started again within about half a second";

    EXPECT_EQ(RunToEnd({wexlo_, "-exit", "RIVALTSERVER3"}, Environment(), 3000), 0);
    EXPECT_EQ(guard.WaitForExit(3000), 0);
    kill(second, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return RunningPid() == 0; }, 3000));
    // Waits past any restart interval to check that the guard, now gone, no longer restarts the
    // service.
    usleep(1200 * 1000);
    EXPECT_EQ(RunningPid(), 0) << "nobody starts it any more";
}

TEST_F(WatchdogProcess, TooFewArgumentsOrAnUnknownVerbDoNothing) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{wexlo_},
                                                      {wexlo_, "-start"},
                                                      {wexlo_, "-guard", "RIVALTSERVER3"},
                                                      {wexlo_, "-exit", "NOBODY"}}) {
        // Each call ends with exit code 0, and none of them starts the service.
        EXPECT_EQ(RunToEnd(arguments, Environment(), 3000), 0);
    }
    EXPECT_EQ(RunningPid(), 0);
}

}  // namespace
