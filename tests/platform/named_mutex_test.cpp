/*
 * Tests for NamedMutex::Create used as a single-instance check: its flag reports whether a live
 * handle, in this process or another, already held the name, and the object's file under /dev/shm,
 * named by NamedObjectPath, counts only while some handle is open. Each test sets its own
 * TESSIL3_NAMESPACE from the pid and test name, and TearDown unlinks the mutex file and the
 * namespace's guard file. HoldInChild forks a child that holds the mutex until killed, which
 * checks both directions across processes and that a killed holder holds nothing.
 */
#include "platform/named/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using platform::NamedMutex;
using platform::NamedObjectPath;

// The backslash and the spaces in this name each become '_' in the file name.
constexpr const char* kServerMutex = "Global\\TESSIL3 AUTHORIZATION SERVER";

// Every test runs in a namespace of its own and removes its files afterwards.
class NamedMutexTest : public testing::Test {
protected:
    void SetUp() override {
        space_ = "test" + std::to_string(getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        setenv("TESSIL3_NAMESPACE", space_.c_str(), 1);
    }
    void TearDown() override {
        unlink(NamedObjectPath(kServerMutex).c_str());
        unlink(("/dev/shm/tessil3.guard." + space_).c_str());
        unsetenv("TESSIL3_NAMESPACE");
    }

    static bool Exists() {
        bool existed = true;
        // The probe handle is closed when this function returns, so the answer reflects only the
        // handles open before the call.
        auto probe = NamedMutex::Create(kServerMutex, &existed);
        EXPECT_NE(probe, nullptr);
        return existed;
    }

    std::string space_;
};

TEST_F(NamedMutexTest, ObjectNamesMapToSafeFileNames) {
    EXPECT_EQ(NamedObjectPath(kServerMutex),
              "/dev/shm/tessil3.Global_TESSIL3_AUTHORIZATION_SERVER." + space_);
    setenv("TESSIL3_NAMESPACE", "../a b", 1);
    // The namespace is joined with a dot after '/' and ' ' become '_': "x/../y" gives "x_.._y" and
    // "../a b" gives ".._a_b", hence "x_.._y..._a_b".
    EXPECT_EQ(NamedObjectPath("x/../y"), "/dev/shm/tessil3.x_.._y..._a_b");
    unsetenv("TESSIL3_NAMESPACE");
    EXPECT_EQ(NamedObjectPath(kServerMutex),
              "/dev/shm/tessil3.Global_TESSIL3_AUTHORIZATION_SERVER");
    setenv("TESSIL3_NAMESPACE", "", 1);
    // An empty namespace adds no suffix, and '-', '.' and '_' are kept as they are.
    EXPECT_EQ(NamedObjectPath("a-b.c_d"), "/dev/shm/tessil3.a-b.c_d");
}

TEST_F(NamedMutexTest, ExistsExactlyWhileSomeHandleIsOpen) {
    // With umask 077 the file would lose every group and other bit unless Create sets the mode
    // itself; the umask is restored at once.
    const mode_t previous = umask(077);
    bool existed = true;
    auto first = NamedMutex::Create(kServerMutex, &existed);
    umask(previous);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);

    struct stat info {};
    ASSERT_EQ(stat(NamedObjectPath(kServerMutex).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u) << "every local account may open it";

    auto second = NamedMutex::Create(kServerMutex, &existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    first.reset();
    EXPECT_TRUE(Exists()) << "the second handle still holds it";
    second.reset();
    // A file left behind after the last handle closes still counts as not existing.
    EXPECT_FALSE(Exists()) << "the file left behind does not count";
}

// Runs Create in a forked child which holds the handle until killed; returns its pid, or -1.
pid_t HoldInChild(bool* existedInChild) {
    // The pipe makes the parent wait until the child has finished Create before it tests anything.
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        bool existed = false;
        auto mutex = NamedMutex::Create(kServerMutex, &existed);
        // 'E' means Create failed, '1' that the name already existed, '0' that it was new.
        const char answer = mutex == nullptr ? 'E' : existed ? '1' : '0';
        if (write(channel[1], &answer, 1) != 1) _exit(1);
        // pause keeps the handle open until the parent sends SIGKILL.
        pause();
        _exit(0);
    }
    close(channel[1]);
    char answer = 'E';
    // On any failure a started child is killed and reaped so that no holder outlives the test.
    if (pid < 0 || read(channel[0], &answer, 1) != 1 || answer == 'E') {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(channel[0]);
        return -1;
    }
    close(channel[0]);
    *existedInChild = answer == '1';
    return pid;
}

TEST_F(NamedMutexTest, SecondProcessSeesItAndAKilledHolderReleasesIt) {
    bool existedInChild = true;
    const pid_t holder = HoldInChild(&existedInChild);
    ASSERT_GT(holder, 0);
    EXPECT_FALSE(existedInChild);

    bool existed = false;
    auto mine = NamedMutex::Create(kServerMutex, &existed);
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(existed) << "held by the other process";
    mine.reset();

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(Exists()) << "a killed holder holds nothing";

    // And the other way round: a process started while this one holds it sees it.
    auto held = NamedMutex::Create(kServerMutex, &existed);
    ASSERT_NE(held, nullptr);
    const pid_t second = HoldInChild(&existedInChild);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(existedInChild);
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
}

}  // namespace
