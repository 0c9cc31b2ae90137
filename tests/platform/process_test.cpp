/*
 * Tests the process helpers: splitting a command line under the Windows quoting rules, reading a
 * process's start time, and starting, waiting for and killing child processes both attached and
 * detached. Several tests read /proc directly, or send signals, to check the helpers' results
 * against the kernel's own view. Every test that starts a long-running program ends it before
 * returning, whether through Kill, through a signal, or after a failed wait.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/process_runner.h"

namespace {

using platform::ChildProcess;
using platform::ProcessStartTime;
using platform::SplitCommandLine;

using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheWindowsQuotingRules) {
    struct Case {
        const char* line;
        Args expected;
    };
    // Backslashes only count when a quote follows them: 2n of them give n and the quote opens or
    // closes a group, while 2n+1 give n and a literal quote.
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {"\"/opt/tessil 3/RivaltServer3\" -service", {"/opt/tessil 3/RivaltServer3", "-service"}},
        {"\"\" x", {"", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"unterminated arg", {"unterminated arg"}},
        {R"(a\b c\\d)", {R"(a\b)", R"(c\\d)"}},  // backslashes before no quote stay
        {R"(\"x\")", {R"("x")"}},                // 2n+1: a literal quote
        {R"(a\\"b c" d)", {R"(a\b c)", "d"}},    // 2n: n backslashes, the quote groups
        {R"(a\\\"b)", {R"(a\"b)"}},              // 3 backslashes: one and a literal quote
        {R"("C:\dir\\" next)", {R"(C:\dir\)", "next"}},
        {R"(trailing\\)", {R"(trailing\\)"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.expected) << c.line;
}

// Returns the one-letter state field of /proc/<pid>/stat, or "" if the file cannot be read or ends
// too early.
std::string StatState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may hold blanks or ')', so the last ')' is searched
    // for. In "12 (sh) Z 1", close is 6 and the state is at 8.
    const size_t close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() ? ""
                                                                     : content.substr(close + 2, 1);
}

TEST(ProcessStartTime, NamesLiveProcessesOnly) {
    const uint64_t self = ProcessStartTime(getpid());
    ASSERT_NE(self, 0u);
    EXPECT_EQ(ProcessStartTime(getpid()), self);
    EXPECT_EQ(ProcessStartTime(0), 0u);
    EXPECT_EQ(ProcessStartTime(-1), 0u);

    // A command name with blanks and parentheses must not shift the fields.
    char saved[32] = {};
    // The name is saved and restored so the fake fields in the new name do not outlive this check.
    prctl(PR_GET_NAME, saved);
    prctl(PR_SET_NAME, "x) Z 1 2 (y");
    EXPECT_EQ(ProcessStartTime(getpid()), self);
    prctl(PR_SET_NAME, saved);

    auto child = ChildProcess::Spawn({"/bin/true"});
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->Pid();
    // Ended but not yet reaped: a zombie is no longer the process.
    const uint64_t start = platform::MonotonicMs();
    // Polls every 5 ms for up to 5 s, because the child exits on its own schedule and is never
    // reaped here.
    while (StatState(pid) != "Z" && platform::MonotonicMs() - start < 5000)
        platform::SleepMs(5);
    ASSERT_EQ(StatState(pid), "Z");
    EXPECT_EQ(ProcessStartTime(pid), 0u);
    // Reaping removes the pid entirely, and the start time must stay 0 after that too.
    ASSERT_TRUE(child->WaitForExit(1000));
    EXPECT_EQ(ProcessStartTime(pid), 0u);
}

TEST(ChildProcess, WaitTimesOutAndKillEndsAndReaps) {
    auto child = ChildProcess::Spawn({"/bin/sleep", "20"});
    ASSERT_NE(child, nullptr);
    // The child started after this process did, so its start time cannot be the smaller one.
    EXPECT_GE(ProcessStartTime(child->Pid()), ProcessStartTime(getpid()));

    const uint64_t start = platform::MonotonicMs();
    EXPECT_FALSE(child->WaitForExit(150));
    const uint64_t elapsed = platform::MonotonicMs() - start;
    EXPECT_GE(elapsed, 150u);
    // The upper bound catches a wait that blocks far longer than asked, for instance until the
    // child's 20 s sleep ends.
    EXPECT_LT(elapsed, 1500u);

    child->Kill();
    int status = 0;
    ASSERT_TRUE(child->WaitForExit(0, &status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // WaitForExit has already collected the status, so the kernel has no child left to report.
    EXPECT_EQ(waitpid(child->Pid(), nullptr, WNOHANG), -1) << "already reaped";
    child->Kill();  // a second kill of a reaped child does nothing
}

TEST(ChildProcess, ReportsExitStatusAndStartFailure) {
    auto child = ChildProcess::Spawn({"/bin/sh", "-c", "exit 7"});
    ASSERT_NE(child, nullptr);
    int status = 0;
    ASSERT_TRUE(child->WaitForExit(5000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    EXPECT_EQ(ChildProcess::Spawn({"/nonexistent/program"}), nullptr);
    EXPECT_EQ(ChildProcess::Spawn({}), nullptr);
}

TEST(ChildProcess, ChildIsStoppableEvenWhenTheCallerBlocksStopSignals) {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The child is spawned while SIGTERM is blocked. It still ends by SIGTERM only if Spawn gives
    // it an unblocked mask.
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    auto child = ChildProcess::Spawn({"/bin/sleep", "20"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_NE(child, nullptr);

    // A signal sent before the exec could reach the child before its mask is set up.
    platform::SleepMs(50);  // let it reach the exec
    kill(child->Pid(), SIGTERM);
    int status = 0;
    const bool ended = child->WaitForExit(3000, &status);
    // Killing before the assertion keeps a failed run from leaving the 20 s sleep behind.
    if (!ended) child->Kill();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SpawnDetached, RunsInANewSessionOutsideTheCallersChildren) {
    pid_t pid = 0;
    ASSERT_EQ(platform::SpawnDetached({"/bin/sleep", "20"}, {}, &pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_NE(ProcessStartTime(pid), 0u);
    EXPECT_NE(getsid(pid), getsid(0)) << "a session of its own";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    // ECHILD shows the pid exists but was never this process's child.
    EXPECT_EQ(errno, ECHILD) << "not a child of the caller";
    kill(pid, SIGKILL);
}

TEST(SpawnDetached, ReportsWhyTheProgramCouldNotRun) {
    testing_support::TempFolder folder;
    const std::string notExecutable = folder.File("script");
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    chmod(notExecutable.c_str(), 0644);

    struct Case {
        Args argv;
        int expected;
    };
    const Case cases[] = {
        {{folder.File("missing")}, ENOENT},
        {{notExecutable}, EACCES},
        {{}, ENOENT},
    };
    for (const auto& c : cases) {
        // The pid is set to a nonzero value first, so the test proves that a failure resets it to
        // 0.
        pid_t pid = 1234;
        EXPECT_EQ(platform::SpawnDetached(c.argv, {}, &pid), c.expected)
            << (c.argv.empty() ? "" : c.argv[0]);
        EXPECT_EQ(pid, 0);
    }
}

}  // namespace
