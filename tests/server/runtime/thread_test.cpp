/*
 * Tests the CThread lifecycle. Start runs InitInstance on a new thread, then Run, then
 * ExitInstance, and GetExitCode reports Run's result. Stop asks the thread to end and waits no
 * longer than SetStopTimeout allows. Close releases the handle, so Start works again afterwards.
 */
#include "server/runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"

namespace {

class Ticker : public CThread {
public:
    std::atomic<int> ticks{0};
    std::atomic<bool> exited{false};
    bool failInit = false;

protected:
    bool InitInstance() override { return !failInit; }
    int Run() override {
        // WaitForStop(5) returns true once Stop has been asked for; otherwise it returns after 5
        // ms and one tick is counted.
        while (!WaitForStop(5))
            ++ticks;
        // 7 stands apart from the -1 that GetExitCode reports before a run or after a failed
        // InitInstance.
        return 7;
    }
    void ExitInstance() override { exited = true; }
};

class Stubborn : public CThread {
public:
    std::atomic<bool> release{false};
    // Sets release before the CThread part is destroyed, so the thread that Stop left running
    // leaves its loop.
    ~Stubborn() override { release = true; }

protected:
    int Run() override {
        // Ignores the stop request, so Stop can only end by timing out.
        while (!release)
            platform::SleepMs(5);
        return 0;
    }
};

}  // namespace

TEST(CThread, RunsUntilStoppedAndReportsItsResult) {
    Ticker thread;
    EXPECT_EQ(thread.GetExitCode(), -1);
    ASSERT_TRUE(thread.Start());
    // A second Start is refused while the first run's handle is still open.
    EXPECT_FALSE(thread.Start());  // a handle exists until Close
    EXPECT_TRUE(thread.IsAlive());
    EXPECT_NE(thread.ThreadId(), 0u);
    platform::SleepMs(30);
    EXPECT_TRUE(thread.Stop());
    EXPECT_GT(thread.ticks.load(), 0);
    EXPECT_TRUE(thread.exited.load());
    EXPECT_EQ(thread.GetExitCode(), 7);
    EXPECT_FALSE(thread.IsRunning());
    thread.Close();
    EXPECT_FALSE(thread.Stop());
    ASSERT_TRUE(thread.Start());  // restartable after Close
    EXPECT_TRUE(thread.Stop());
}

TEST(CThread, FailedInitInstanceEndsWithMinusOneWithoutRunning) {
    Ticker thread;
    thread.failInit = true;
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Stop());
    // A failed InitInstance gives -1: Run never ticks, and ExitInstance is not called.
    EXPECT_EQ(thread.GetExitCode(), -1);
    EXPECT_EQ(thread.ticks.load(), 0);
    EXPECT_FALSE(thread.exited.load());
}

TEST(CThread, StopGivesUpAfterTheTimeOutAndLeavesTheThreadBehind) {
    Stubborn thread;
    thread.SetStopTimeout(100);
    ASSERT_TRUE(thread.Start());
    const uint64_t begin = platform::MonotonicMs();
    EXPECT_TRUE(thread.Stop());
    // Stop returned long before a second had passed, soon after its 100 ms time-out.
    EXPECT_LT(platform::MonotonicMs() - begin, 1000u);
    EXPECT_EQ(thread.GetExitCode(), 0);
}
