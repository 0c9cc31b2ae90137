/*
 * Tests ServiceManager, which keeps one NAME.service and one NAME.status file per service in the
 * folder named by TESSIL3_SERVICE_DIR, and ServiceStatusReporter, through which a started process
 * reports its state. The fixture points that variable at a fresh folder before each test, records
 * every service it starts, and kills any still running in TearDown. Most tests start the real
 * service_child program, then poll QueryStatus until the state they expect appears. The tests
 * cover the lifecycle, a process that dies, refused starts, config round trips, input checks,
 * concurrent installs, the database lock, reporter connection and error texts.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/process_runner.h"

namespace {

namespace error = platform::service_error;
using platform::ServiceConfig;
using platform::ServiceManager;
using platform::ServiceState;
using platform::ServiceStatus;
using testing::Contains;
using testing::Not;

constexpr const char* kName = "TESTSVC";

// Each test gets a state folder of its own; services it leaves running are killed.
class ServiceTest : public testing::Test {
protected:
    // The variable must be set before any ServiceManager is built, since the one built in
    // StateFolderThatCannotBeCreatedDeniesAccess fails at construction when it points at an
    // unusable path.
    void SetUp() override { setenv("TESSIL3_SERVICE_DIR", folder_.c_str(), 1); }

    // Kills by pid only the services that do not read Stopped. SIGKILL is used because some
    // children, such as "/bin/sleep", never take the stop control. TESSIL3_SERVICE_NAME is unset
    // as well, since the reporter test sets it.
    void TearDown() override {
        ServiceManager manager;
        for (const auto& name : started_) {
            ServiceStatus status;
            if (manager.QueryStatus(name, &status) == 0 && status.state != ServiceState::Stopped) {
                kill(status.pid, SIGKILL);
            }
        }
        unsetenv("TESSIL3_SERVICE_DIR");
        unsetenv("TESSIL3_SERVICE_NAME");
    }

    // The child path is quoted so a build path with spaces stays one argument. The name and exit
    // code become argv[1] and argv[2] of service_child, which reports that exit code when stopped,
    // so the default of 42 is what the lifecycle test checks.
    ServiceConfig ChildConfig(const std::string& name, uint32_t exitCode = 42) {
        ServiceConfig config;
        config.name = name;
        config.displayName = "Test service";
        config.commandLine =
            platform::Format("\"%s\" %s %u", SERVICE_CHILD_PATH, name.c_str(), exitCode);
        config.environment = {"TESSIL3_TEST_MARKER=" + root_ + "/marker"};
        return config;
    }

    // The name is recorded before Start so TearDown also covers a start that fails after launching
    // the process.
    uint32_t StartTracked(ServiceManager& manager, const std::string& name) {
        started_.push_back(name);
        return manager.Start(name);
    }

    // Polls until the service reads the wanted state; false after the time-out.
    static bool WaitForState(const ServiceManager& manager, const std::string& name,
                             ServiceState wanted, ServiceStatus* status = nullptr,
                             uint32_t timeoutMs = 5000) {
        // Uses the monotonic clock so a wall-clock change cannot stretch or cut the wait. With
        // unsigned arithmetic the elapsed time never goes negative. It polls every 20 ms.
        const uint64_t start = platform::MonotonicMs();
        ServiceStatus current;
        while (platform::MonotonicMs() - start < timeoutMs) {
            if (manager.QueryStatus(name, &current) == 0 && current.state == wanted) {
                if (status != nullptr) *status = current;
                return true;
            }
            platform::SleepMs(20);
        }
        return false;
    }

    // Returns an empty list when the child has not written the marker.
    std::vector<std::string> MarkerLines() const {
        std::ifstream in(root_ + "/marker");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Members are initialised in declaration order, so temp_ must come first: root_ and folder_
    // are built from its path. The services subfolder is not created here; the manager creates it.
    testing_support::TempFolder temp_;
    const std::string root_ = temp_.Path();
    const std::string folder_ = root_ + "/services";
    std::vector<std::string> started_;
};

// Drives one service through install, start, interrogate, stop and remove, checking each error
// code for the wrong state along the way.
TEST_F(ServiceTest, FullLifecycleWithARealDetachedProcess) {
    ServiceManager manager;
    ASSERT_EQ(manager.OpenError(), 0u);
    ASSERT_EQ(manager.Install(ChildConfig(kName)), 0u);
    EXPECT_EQ(manager.Install(ChildConfig(kName)), error::kExists);
    // "testSvc" collides with "TESTSVC", so service names are compared without regard to case.
    EXPECT_EQ(manager.Install(ChildConfig("testSvc")), error::kExists) << "names ignore case";

    ServiceStatus status;
    ASSERT_EQ(manager.QueryStatus(kName, &status), 0u);
    EXPECT_EQ(status.state, ServiceState::Stopped);
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Stop), error::kNotActive);

    // Neither an inheritable descriptor nor blocked stop signals of the caller reach the service.
    const int inheritable = open("/dev/null", O_RDONLY);
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    ASSERT_EQ(StartTracked(manager, kName), 0u);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(inheritable);
    ASSERT_TRUE(WaitForState(manager, kName, ServiceState::Running, &status));
    EXPECT_EQ(status.controlsAccepted,
              platform::kControlsAcceptStop | platform::kControlsAcceptShutdown);
    EXPECT_GT(status.pid, 0);
    // A nonzero start time shows the reported pid belongs to a live process.
    EXPECT_NE(platform::ProcessStartTime(status.pid), 0u);
    EXPECT_EQ(manager.Start(kName), error::kAlreadyRunning);

    ServiceStatus interrogated;
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Interrogate, &interrogated), 0u);
    EXPECT_EQ(interrogated.state, ServiceState::Running);
    EXPECT_EQ(interrogated.pid, status.pid);

    // Started detached, in its own session and folder "/", with exactly the recorded environment
    // plus what the manager adds, nothing inherited from this process.
    const auto marker = MarkerLines();
    EXPECT_THAT(marker, Contains("cwd=/"));
    EXPECT_THAT(marker, Not(Contains("sid=" + std::to_string(getsid(0)))));
    EXPECT_THAT(marker, Not(Contains("ppid=" + std::to_string(getpid()))));
    EXPECT_THAT(marker, Contains("sigterm_blocked=0"));
    EXPECT_THAT(marker, Contains("inherited_fds=0"));
    EXPECT_THAT(marker, Contains("env:TESSIL3_SERVICE_NAME=" + std::string(kName)));
    EXPECT_THAT(marker, Contains("env:TESSIL3_SERVICE_DIR=" + folder_));
    EXPECT_THAT(marker, Contains("env:TESSIL3_TEST_MARKER=" + root_ + "/marker"));
    EXPECT_THAT(marker,
                Contains("env:PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    EXPECT_EQ(std::count_if(marker.begin(), marker.end(),
                            [](const std::string& line) { return line.starts_with("env:"); }),
              4);

    ServiceStatus afterStop;
    // Stop returns the status of the process it signalled. The exit code 42 then comes from the
    // child's own final STOPPED report.
    ASSERT_EQ(manager.Control(kName, platform::ServiceControl::Stop, &afterStop), 0u);
    EXPECT_EQ(afterStop.pid, status.pid);
    ASSERT_TRUE(WaitForState(manager, kName, ServiceState::Stopped, &status));
    EXPECT_EQ(status.exitCode, 42u);
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Stop), error::kNotActive);
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Interrogate), error::kNotActive);

    // Remove deletes both files, and afterwards every call on the name returns kDoesNotExist.
    EXPECT_EQ(manager.Remove(kName), 0u);
    EXPECT_EQ(manager.Remove(kName), error::kDoesNotExist);
    EXPECT_EQ(manager.QueryStatus(kName, &status), error::kDoesNotExist);
    EXPECT_EQ(manager.Start(kName), error::kDoesNotExist);
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Stop), error::kDoesNotExist);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/TESTSVC.service"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/TESTSVC.status"));
}

// The process is killed before it can report STOPPED, yet QueryStatus reads Stopped with no
// accepted controls, so a dead pid overrides the last recorded state. A second Start launches a
// new process with a new pid.
TEST_F(ServiceTest, ServiceWhoseProcessDiedReadsStoppedAndStartsAgain) {
    ServiceManager manager;
    ASSERT_EQ(manager.Install(ChildConfig(kName)), 0u);
    ASSERT_EQ(StartTracked(manager, kName), 0u);
    ServiceStatus status;
    ASSERT_TRUE(WaitForState(manager, kName, ServiceState::Running, &status));
    ASSERT_EQ(kill(status.pid, SIGKILL), 0);

    ASSERT_TRUE(WaitForState(manager, kName, ServiceState::Stopped, &status));
    EXPECT_EQ(status.controlsAccepted, 0u);
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Stop), error::kNotActive);

    ASSERT_EQ(manager.Start(kName), 0u);
    ServiceStatus restarted;
    ASSERT_TRUE(WaitForState(manager, kName, ServiceState::Running, &restarted));
    EXPECT_NE(restarted.pid, status.pid);
    ASSERT_EQ(manager.Control(kName, platform::ServiceControl::Stop), 0u);
    EXPECT_TRUE(WaitForState(manager, kName, ServiceState::Stopped));
}

// "/bin/sleep" never connects a reporter, so the service stays StartPending and accepts no
// control. Stop is refused with kCannotAcceptControl, and Start counts it as running. The process
// being still alive afterwards shows the refusal sent no signal.
TEST_F(ServiceTest, ServiceThatNeverReportsCannotBeStoppedButCountsAsRunning) {
    ServiceManager manager;
    ServiceConfig config = ChildConfig(kName);
    config.commandLine = "/bin/sleep 20";
    ASSERT_EQ(manager.Install(config), 0u);
    ASSERT_EQ(StartTracked(manager, kName), 0u);

    ServiceStatus status;
    ASSERT_EQ(manager.QueryStatus(kName, &status), 0u);
    EXPECT_EQ(status.state, ServiceState::StartPending);
    EXPECT_EQ(manager.Control(kName, platform::ServiceControl::Stop), error::kCannotAcceptControl);
    EXPECT_EQ(manager.Start(kName), error::kAlreadyRunning);
    EXPECT_NE(platform::ProcessStartTime(status.pid), 0u) << "a refused control sends nothing";

    kill(status.pid, SIGKILL);
    EXPECT_TRUE(WaitForState(manager, kName, ServiceState::Stopped));
}

// A disabled start type returns kDisabled. A missing program and a blank command line both return
// 2, the code whose text reads "The system cannot find the file specified.", and none of the three
// services is left in a state other than Stopped.
TEST_F(ServiceTest, StartIsRefusedOrFailsWithoutLeavingAStartedRecord) {
    ServiceManager manager;
    ServiceConfig disabled = ChildConfig("DISABLED");
    disabled.startType = platform::ServiceStartType::Disabled;
    ASSERT_EQ(manager.Install(disabled), 0u);
    EXPECT_EQ(manager.Start("DISABLED"), error::kDisabled);

    ServiceConfig missing = ChildConfig("MISSING");
    missing.commandLine = "\"" + root_ + "/no such program\" -service";
    ASSERT_EQ(manager.Install(missing), 0u);
    EXPECT_EQ(manager.Start("MISSING"), 2u);

    ServiceConfig empty = ChildConfig("EMPTY");
    empty.commandLine = "   ";
    ASSERT_EQ(manager.Install(empty), 0u);
    EXPECT_EQ(manager.Start("EMPTY"), 2u);

    for (const char* name : {"DISABLED", "MISSING", "EMPTY"}) {
        ServiceStatus status;
        ASSERT_EQ(manager.QueryStatus(name, &status), 0u);
        EXPECT_EQ(status.state, ServiceState::Stopped) << name;
    }

    // Enabling it again makes it startable.
    ASSERT_EQ(manager.ChangeStartType("DISABLED", platform::ServiceStartType::Demand), 0u);
    ASSERT_EQ(StartTracked(manager, "DISABLED"), 0u);
    EXPECT_TRUE(WaitForState(manager, "DISABLED", ServiceState::Running));
    EXPECT_EQ(manager.Control("DISABLED", platform::ServiceControl::Stop), 0u);
    EXPECT_TRUE(WaitForState(manager, "DISABLED", ServiceState::Stopped));
}

// The lowercase lookup name finds the service. The display name keeps its surrounding spaces, the
// lone quoted command line keeps its quotes, and an environment value holding '=' and ';' comes
// back unchanged. ChangeStartType alters only the start type; 9 is not a valid type.
TEST_F(ServiceTest, ConfigRoundTripsExactlyAndStartTypeChanges) {
    ServiceManager manager;
    ServiceConfig config;
    config.name = "RIVALTSERVER3";
    config.displayName = "  TESSIL V3 STANDBY SERVER  ";
    config.commandLine = "\"/opt/tessil3/RivaltServer3\"";  // quoted alone: the quotes must stay
    config.startType = platform::ServiceStartType::Auto;
    config.description = "";
    config.environment = {"TESSIL3_HOME=/var/lib/tessil3", "TESSIL3_X=a=b; c"};
    ASSERT_EQ(manager.Install(config), 0u);

    ServiceConfig read;
    ASSERT_EQ(manager.QueryConfig("rivaltserver3", &read), 0u);
    EXPECT_EQ(read.name, config.name);
    EXPECT_EQ(read.displayName, config.displayName);
    EXPECT_EQ(read.commandLine, config.commandLine);
    EXPECT_EQ(read.startType, config.startType);
    EXPECT_EQ(read.description, config.description);
    EXPECT_EQ(read.environment, config.environment);

    ASSERT_EQ(manager.ChangeStartType("RIVALTSERVER3", platform::ServiceStartType::Disabled), 0u);
    ASSERT_EQ(manager.QueryConfig("RIVALTSERVER3", &read), 0u);
    EXPECT_EQ(read.startType, platform::ServiceStartType::Disabled);
    EXPECT_EQ(read.commandLine, config.commandLine);
    EXPECT_EQ(manager.ChangeStartType("RIVALTSERVER3", static_cast<platform::ServiceStartType>(9)),
              error::kInvalidParameter);
    EXPECT_EQ(manager.ChangeStartType("OTHER", platform::ServiceStartType::Auto),
              error::kDoesNotExist);
    EXPECT_EQ(manager.QueryConfig("OTHER", &read), error::kDoesNotExist);
}

// Each case changes a single field of a valid config. Names that are empty, contain a slash or
// backslash, or are ".." return kInvalidName. A line feed in a text field, an environment entry
// without '=', and start type 0 return kInvalidParameter.
TEST_F(ServiceTest, UnusableNamesAndFieldsAreRefused) {
    ServiceManager manager;
    struct Case {
        const char* what;
        ServiceConfig config;
        uint32_t expected;
    };
    const ServiceConfig good = ChildConfig("GOOD");
    // Copies the valid config and applies the one change, so every refusal is caused by that field
    // alone.
    auto with = [&](auto change) {
        ServiceConfig config = good;
        change(config);
        return config;
    };
    const Case cases[] = {
        {"empty name", with([](ServiceConfig& c) { c.name = ""; }), error::kInvalidName},
        {"slash", with([](ServiceConfig& c) { c.name = "../escape"; }), error::kInvalidName},
        {"dot dot", with([](ServiceConfig& c) { c.name = ".."; }), error::kInvalidName},
        {"backslash", with([](ServiceConfig& c) { c.name = "a\\b"; }), error::kInvalidName},
        {"line feed in text", with([](ServiceConfig& c) { c.description = "a\n[Status]"; }),
         error::kInvalidParameter},
        {"environment without '='", with([](ServiceConfig& c) { c.environment = {"NOVALUE"}; }),
         error::kInvalidParameter},
        {"start type",
         with([](ServiceConfig& c) { c.startType = static_cast<platform::ServiceStartType>(0); }),
         error::kInvalidParameter},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manager.Install(c.config), c.expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/ESCAPE.service"));
    // The folder already exists because the manager created it at construction. Counting its
    // entries proves no refused install left a file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 0)
        << "a refused installation leaves no file";
    // Start checks the name too, not only Install.
    EXPECT_EQ(manager.Start("../escape"), error::kInvalidName);
}

// Eight threads, each with its own manager, install the same name at once. Exactly one gets 0 and
// seven get kExists. The stored display name is the winner's, so no loser overwrote the record.
TEST_F(ServiceTest, ConcurrentInstallationsOfOneNameHaveOneWinner) {
    std::vector<uint32_t> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            ServiceManager manager;
            ServiceConfig config = ChildConfig(kName);
            config.displayName = "installer " + std::to_string(i);
            results[i] = manager.Install(config);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), 0u), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), error::kExists), 7);
    ServiceManager manager;
    ServiceConfig read;
    ASSERT_EQ(manager.QueryConfig(kName, &read), 0u);
    // The index of the single 0 result is the thread that won.
    const size_t winner =
        static_cast<size_t>(std::find(results.begin(), results.end(), 0u) - results.begin());
    EXPECT_EQ(read.displayName, "installer " + std::to_string(winner));
}

// The parent of the state folder is a plain file, so the folder cannot be made. Construction,
// Install, Start and DatabaseLock all report kAccessDenied.
TEST_F(ServiceTest, StateFolderThatCannotBeCreatedDeniesAccess) {
    const std::string file = root_ + "/plain-file";
    std::ofstream(file) << "x";
    setenv("TESSIL3_SERVICE_DIR", (file + "/services").c_str(), 1);
    ServiceManager manager;
    EXPECT_EQ(manager.OpenError(), error::kAccessDenied);
    EXPECT_EQ(manager.Install(ChildConfig(kName)), error::kAccessDenied);
    EXPECT_EQ(manager.Start(kName), error::kAccessDenied);
    ServiceManager::DatabaseLock lock(manager);
    EXPECT_EQ(lock.Error(), error::kAccessDenied);
}

// While the first lock is held, the second waits and gets the lock once another thread releases
// the first after 300 ms; the 250 ms floor allows for timer slack. A lock held for the whole
// attempt makes the waiter give up with kDatabaseLocked after between 4.5 and 8 seconds.
TEST_F(ServiceTest, DatabaseLockWaitsForTheHolderThenGivesUp) {
    ServiceManager manager;
    {
        // Held through a unique_ptr so the releaser thread can destroy the lock with reset.
        auto first = std::make_unique<ServiceManager::DatabaseLock>(manager);
        ASSERT_EQ(first->Error(), 0u);
        std::thread releaser([&] {
            platform::SleepMs(300);
            first.reset();
        });
        const uint64_t start = platform::MonotonicMs();
        ServiceManager::DatabaseLock second(manager);
        releaser.join();
        EXPECT_EQ(second.Error(), 0u);
        EXPECT_GE(platform::MonotonicMs() - start, 250u);
    }
    ServiceManager::DatabaseLock holder(manager);
    ASSERT_EQ(holder.Error(), 0u);
    const uint64_t start = platform::MonotonicMs();
    ServiceManager::DatabaseLock refused(manager);
    const uint64_t elapsed = platform::MonotonicMs() - start;
    EXPECT_EQ(refused.Error(), error::kDatabaseLocked);
    EXPECT_GE(elapsed, 4500u);
    EXPECT_LT(elapsed, 8000u);
}

// Connect succeeds only when TESSIL3_SERVICE_NAME names an installed service that matches the name
// passed, without regard to case. Every Connect unsets the variable, so a case with a null
// environment starts unset. A reporter that failed to connect refuses every Report.
TEST_F(ServiceTest, ReporterConnectsOnlyWhenStartedForThatInstalledService) {
    ServiceManager manager;
    ASSERT_EQ(manager.Install(ChildConfig(kName)), 0u);
    struct Case {
        const char* environment;  // null: unset
        const char* name;
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, kName, error::kDispatcherConnectFailed},
        {"OTHER", kName, error::kDispatcherConnectFailed},
        {"NOTINSTALLED", "NOTINSTALLED", error::kDispatcherConnectFailed},
        {"testsvc", kName, 0},
    };
    for (const auto& c : cases) {
        if (c.environment != nullptr) setenv("TESSIL3_SERVICE_NAME", c.environment, 1);
        platform::ServiceStatusReporter reporter;
        EXPECT_EQ(reporter.Connect(c.name), c.expected)
            << (c.environment ? c.environment : "(unset)");
        EXPECT_EQ(getenv("TESSIL3_SERVICE_NAME"), nullptr) << "the variable is consumed";
        if (c.expected != 0) {
            EXPECT_FALSE(reporter.Report(ServiceStatus{}));
        }
    }

    // A connected reporter records this process, also with the final STOPPED.
    setenv("TESSIL3_SERVICE_NAME", kName, 1);
    platform::ServiceStatusReporter reporter;
    ASSERT_EQ(reporter.Connect(kName), 0u);
    ServiceStatus reported;
    reported.state = ServiceState::Stopped;
    reported.exitCode = static_cast<uint32_t>(-1300);
    ASSERT_TRUE(reporter.Report(reported));
    ServiceStatus status;
    ASSERT_EQ(manager.QueryStatus(kName, &status), 0u);
    EXPECT_EQ(status.pid, getpid());
    EXPECT_EQ(static_cast<int32_t>(status.exitCode), -1300);

    // After removal its reports no longer recreate a record.
    ASSERT_EQ(manager.Remove(kName), 0u);
    EXPECT_FALSE(reporter.Report(reported));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/TESTSVC.status"));
}

// Code 0 and code 2 have their texts, as do the service codes listed. An unlisted code such as
// 4242 gets "Unknown error (code 4242).", and each of the other service codes has a text that does
// not start "Unknown".
TEST(SystemErrorText, KnownCodesHaveTheirTextsOthersAGenericOne) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {error::kRequestTimeout,
         "The service did not respond to the start or control request in a timely fashion."},
        {error::kAlreadyRunning, "An instance of the service is already running."},
        {error::kDoesNotExist, "The specified service does not exist as an installed service."},
        {error::kNotActive, "The service has not been started."},
        {error::kExists, "The specified service already exists."},
        {4242, "Unknown error (code 4242)."},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(platform::SystemErrorText(code), text);
    for (uint32_t code :
         {error::kAccessDenied, error::kInvalidParameter, error::kInvalidName, error::kDisabled,
          error::kCannotAcceptControl, error::kDispatcherConnectFailed, error::kDatabaseLocked}) {
        EXPECT_FALSE(platform::SystemErrorText(code).starts_with("Unknown")) << code;
    }
}

}  // namespace
