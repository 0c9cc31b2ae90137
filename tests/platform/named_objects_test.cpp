/*
 * Tests for the named mutex, event, semaphore and file mapping, which processes share by name
 * through files under /dev/shm, and for NamedWaitAny, which waits on several of them at once. Each
 * test gets its own TESSIL3_NAMESPACE, and TearDown unlinks every tessil3.* file ending in that
 * namespace. Cross-process behaviour is checked with Child, which forks a body that reports single
 * characters through a pipe; the parent reads them with Next, and uses Kill and Reap to tell a
 * killed owner that is still a zombie from one already reaped. The tests cover open modes and
 * error codes, file lifetime, event wake-ups, semaphore limits, wait order, time-outs without
 * polling, abandoned mutexes and shared mapping contents.
 */
#include "platform/named/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/process_runner.h"

namespace {

using platform::NamedEvent;
using platform::NamedFileMapping;
using platform::NamedMutex;
using platform::NamedObjectPath;
using platform::NamedOpenMode;
using platform::NamedOpenResult;
using platform::NamedSemaphore;
using platform::NamedWaitable;
using platform::NamedWaitAny;
using platform::NamedWaitOutcome;
namespace named_error = platform::named_error;

constexpr const char* kServerMutex = "Global\\TESSIL3 AUTHORIZATION SERVER";

NamedWaitOutcome WaitAny(std::initializer_list<NamedWaitable*> objects, uint32_t timeoutMs) {
    // The span points into the initializer list, whose storage lasts until the end of the full
    // expression and so for the whole call.
    return NamedWaitAny(std::span<NamedWaitable* const>(objects.begin(), objects.size()),
                        timeoutMs);
}

bool FileExists(const std::string& path) {
    struct stat info {};
    // Any stat failure counts as the file being absent.
    return stat(path.c_str(), &info) == 0;
}

double ProcessCpuMs() {
    timespec now{};
    // This is the CPU time of all threads of the process, which tells a wait that sleeps in the
    // kernel from one that polls.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A forked child that uses only the named objects, reports single characters through a pipe and
// ends with _exit. One still running when the test ends is killed and reaped.
class Child {
public:
    explicit Child(const std::function<void(int report)>& body) {
        int channel[2];
        // If the pipe cannot be made, pid_ and report_ stay -1, so Next returns '\0' and the
        // destructor does nothing.
        if (pipe2(channel, O_CLOEXEC) != 0) return;
        pid_ = fork();
        // The child runs the body with the write end and then calls _exit, so it never returns
        // into the test framework.
        if (pid_ == 0) {
            close(channel[0]);
            body(channel[1]);
            _exit(0);
        }
        // Closing the parent's write end lets a read see end of file once the child exits, so Next
        // returns '\0' at once instead of waiting out its time-out.
        close(channel[1]);
        report_ = channel[0];
    }
    ~Child() {
        // A child that was not reaped is killed and reaped here, so a failed ASSERT leaves no
        // process behind.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    static void Report(int report, char what) {
        // A failed report ends the child with status 1.
        if (write(report, &what, 1) != 1) _exit(1);
    }
    // The next character the child reports, or '\0' when none comes within the time-out.
    char Next(int timeoutMs) const {
        pollfd ready{report_, POLLIN, 0};
        char what = '\0';
        // The result is '\0' on time-out, end of file or a failed read.
        if (poll(&ready, 1, timeoutMs) != 1 || read(report_, &what, 1) != 1) return '\0';
        return what;
    }
    // SIGKILL without reaping: the owner is then a zombie, as a killed process is until its
    // parent looks.
    void Kill() const { kill(pid_, SIGKILL); }
    bool Reap(int timeoutMs) {
        // WaitUntil retries the non-blocking waitpid until it succeeds or the time runs out;
        // reaped_ keeps the destructor from waiting on a pid already collected.
        reaped_ = testing_support::WaitUntil(
            [this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeoutMs);
        return reaped_;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool reaped_ = false;
};

// Every test runs in a namespace of its own and removes whatever files it left.
class NamedObjectsTest : public testing::Test {
protected:
    void SetUp() override {
        space_ = "t" + std::to_string(getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        setenv("TESSIL3_NAMESPACE", space_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TESSIL3_NAMESPACE");
        const std::string suffix = "." + space_;
        // Files left by killed children of this test also end with this namespace, so they are
        // found here as well.
        DIR* folder = opendir("/dev/shm");
        if (folder == nullptr) return;
        std::vector<std::string> leftovers;
        // Names are collected first and unlinked only after closedir, so removing entries does not
        // disturb the directory walk.
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.starts_with("tessil3.") && name.ends_with(suffix)) leftovers.push_back(name);
        }
        closedir(folder);
        for (const std::string& name : leftovers)
            unlink(("/dev/shm/" + name).c_str());
    }

    std::string space_;
};

TEST_F(NamedObjectsTest, ObjectNamesMapToSafeFileNames) {
    EXPECT_EQ(NamedObjectPath(kServerMutex),
              "/dev/shm/tessil3.Global_TESSIL3_AUTHORIZATION_SERVER." + space_);
    setenv("TESSIL3_NAMESPACE", "../a b", 1);
    EXPECT_EQ(NamedObjectPath("x/../y"), "/dev/shm/tessil3.x_.._y..._a_b");
    unsetenv("TESSIL3_NAMESPACE");
    EXPECT_EQ(NamedObjectPath(kServerMutex),
              "/dev/shm/tessil3.Global_TESSIL3_AUTHORIZATION_SERVER");
    setenv("TESSIL3_NAMESPACE", "", 1);
    EXPECT_EQ(NamedObjectPath("a-b.c_d"), "/dev/shm/tessil3.a-b.c_d");
}

enum class Kind { Mutex, Event, Semaphore, Mapping };

// Every kind opens the same name "obj", so whether it clashes with a held mutex depends only on
// the kind; the semaphore asks for 0 of 5 and the mapping for 16 bytes.
bool OpenAs(Kind kind, NamedOpenMode mode, NamedOpenResult* result) {
    switch (kind) {
        case Kind::Mutex:
            return NamedMutex::Open("obj", mode, result) != nullptr;
        case Kind::Event:
            return NamedEvent::Open("obj", mode, NamedEvent::Reset::Auto, false, result) != nullptr;
        case Kind::Semaphore:
            return NamedSemaphore::Open("obj", mode, 0, 5, result) != nullptr;
        case Kind::Mapping:
            return NamedFileMapping::Open("obj", mode, 16, result) != nullptr;
    }
    return false;
}

TEST_F(NamedObjectsTest, OpenModesAgainstWhatExists) {
    struct Case {
        const char* what;
        bool mutexExists;  // a live mutex "obj" is held while opening
        Kind kind;
        NamedOpenMode mode;
        uint32_t error;
        bool alreadyExisted;
    };
    // An error of 0 means the open must succeed. A name held by another kind gives kInvalidHandle
    // even with CreateOrOpen, and with CreateOnly the wrong kind is reported before
    // kAlreadyExists.
    const Case cases[] = {
        {"create-only, new", false, Kind::Event, NamedOpenMode::CreateOnly, 0, false},
        {"create-only, exists", true, Kind::Mutex, NamedOpenMode::CreateOnly,
         named_error::kAlreadyExists, false},
        {"open-only, missing", false, Kind::Semaphore, NamedOpenMode::OpenOnly,
         named_error::kNotFound, false},
        {"open-only, exists", true, Kind::Mutex, NamedOpenMode::OpenOnly, 0, true},
        {"create-or-open, new", false, Kind::Mapping, NamedOpenMode::CreateOrOpen, 0, false},
        {"create-or-open, exists", true, Kind::Mutex, NamedOpenMode::CreateOrOpen, 0, true},
        {"event over a mutex", true, Kind::Event, NamedOpenMode::CreateOrOpen,
         named_error::kInvalidHandle, false},
        {"semaphore over a mutex", true, Kind::Semaphore, NamedOpenMode::OpenOnly,
         named_error::kInvalidHandle, false},
        {"kind wins over exists", true, Kind::Mapping, NamedOpenMode::CreateOnly,
         named_error::kInvalidHandle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto existing =
            c.mutexExists ? NamedMutex::Open("obj", NamedOpenMode::CreateOnly) : nullptr;
        ASSERT_EQ(existing != nullptr, c.mutexExists);
        // The result starts as 99 and true, so the checks show that Open writes both fields on
        // success and on failure.
        NamedOpenResult result{99, true};
        EXPECT_EQ(OpenAs(c.kind, c.mode, &result), c.error == 0);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.alreadyExisted, c.alreadyExisted);
        existing.reset();
        EXPECT_FALSE(FileExists(NamedObjectPath("obj"))) << "every handle is closed again";
    }
}

TEST_F(NamedObjectsTest, ParametersOutOfRangeAreRefused) {
    NamedOpenResult result;
    // An initial count of 3 above a maximum of 2, a maximum of 0 and a mapping of 0 bytes are all
    // refused, and none of them leaves a file.
    EXPECT_EQ(NamedSemaphore::Open("s", NamedOpenMode::CreateOrOpen, 3, 2, &result), nullptr);
    EXPECT_EQ(result.error, named_error::kInvalidParameter);
    EXPECT_EQ(NamedSemaphore::Open("s", NamedOpenMode::CreateOnly, 0, 0, &result), nullptr);
    EXPECT_EQ(result.error, named_error::kInvalidParameter);
    EXPECT_EQ(NamedFileMapping::Open("m", NamedOpenMode::CreateOrOpen, 0, &result), nullptr);
    EXPECT_EQ(result.error, named_error::kInvalidParameter);
    EXPECT_FALSE(FileExists(NamedObjectPath("s")));
    EXPECT_FALSE(FileExists(NamedObjectPath("m")));
}

TEST_F(NamedObjectsTest, FileLivesExactlyAsLongAsItsHandlesForEveryAccount) {
    const mode_t previous = umask(077);
    auto first = NamedEvent::Open("e", NamedOpenMode::CreateOnly, NamedEvent::Reset::Manual, true);
    umask(previous);
    ASSERT_NE(first, nullptr);
    const std::string path = NamedObjectPath("e");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u) << "every local account may open it";
    EXPECT_FALSE(FileExists("/dev/shm/tessil3.guard." + space_)) << "the guard leaves no file";

    auto second = NamedEvent::Open("e", NamedOpenMode::OpenOnly, NamedEvent::Reset::Auto, false);
    ASSERT_NE(second, nullptr);
    // The opener asks for auto reset and not set, yet sees the creator's state; the second zero
    // wait also succeeds because the creator's manual reset applies.
    EXPECT_TRUE(second->IsSet()) << "the creator's state, not the opener's";
    first.reset();
    EXPECT_TRUE(FileExists(path)) << "the second handle still holds it";
    EXPECT_EQ(second->Wait(0).index, 0);
    EXPECT_EQ(second->Wait(0).index, 0) << "still the creator's manual reset";
    second.reset();
    EXPECT_FALSE(FileExists(path));
}

TEST_F(NamedObjectsTest, AKilledOnlyHolderLeavesNothingThatCountsAsExisting) {
    // The child creates and takes the mutex and fills the mapping with a byte pattern before
    // reporting, so the parent knows both exist with content when it kills the child.
    Child holder([](int report) {
        auto mutex = NamedMutex::Open("m", NamedOpenMode::CreateOnly);
        auto mapping = NamedFileMapping::Open("map", NamedOpenMode::CreateOnly, 128);
        if (mutex == nullptr || mapping == nullptr || mutex->Wait(0).index != 0) _exit(1);
        std::memset(mapping->Data(), 0xAB, mapping->Size());
        Child::Report(report, 'r');
        pause();
    });
    ASSERT_EQ(holder.Next(5000), 'r');
    holder.Kill();
    // The holder is reaped before the checks, so no process holds either object any more.
    ASSERT_TRUE(holder.Reap(5000));

    NamedOpenResult result;
    EXPECT_EQ(NamedMutex::Open("m", NamedOpenMode::OpenOnly, &result), nullptr);
    EXPECT_EQ(result.error, named_error::kNotFound);
    EXPECT_FALSE(FileExists(NamedObjectPath("m"))) << "open-only tidies a file nobody holds";

    // The mapping is made anew at 64 bytes and zero-filled, so nothing of the dead holder's 128
    // bytes survives.
    auto mapping = NamedFileMapping::Open("map", NamedOpenMode::CreateOrOpen, 64, &result);
    ASSERT_NE(mapping, nullptr);
    EXPECT_FALSE(result.alreadyExisted);
    ASSERT_EQ(mapping->Size(), 64u) << "made anew with this creator's size";
    EXPECT_EQ(std::vector<uint8_t>(mapping->Data(), mapping->Data() + 64),
              std::vector<uint8_t>(64, 0));

    auto mutex = NamedMutex::Open("m", NamedOpenMode::CreateOrOpen, &result);
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(result.alreadyExisted);
    const NamedWaitOutcome outcome = mutex->Wait(0);
    EXPECT_EQ(outcome.index, 0);
    EXPECT_FALSE(outcome.abandoned) << "a new mutex, not the dead holder's";
}

TEST_F(NamedObjectsTest, SingleInstanceCreateSeesHoldersInOtherProcesses) {
    bool existed = true;
    auto first = NamedMutex::Create(kServerMutex, &existed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    {
        // The child reports '1' only if it saw the parent's handle.
        Child second([](int report) {
            bool existedThere = false;
            auto mutex = NamedMutex::Create(kServerMutex, &existedThere);
            Child::Report(report, mutex == nullptr ? 'E' : existedThere ? '1' : '0');
            pause();
        });
        EXPECT_EQ(second.Next(5000), '1');
        // The parent lets go while the child still holds, so the next Create must report the
        // child's hold.
        first.reset();
        existed = false;
        auto again = NamedMutex::Create(kServerMutex, &existed);
        EXPECT_TRUE(existed) << "the other process holds it";
        again.reset();
        second.Kill();
        ASSERT_TRUE(second.Reap(5000));
    }
    // The child was killed and reaped at the end of the block, so Create must report the name as
    // new.
    auto after = NamedMutex::Create(kServerMutex, &existed);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(existed) << "a killed holder holds nothing";
}

TEST_F(NamedObjectsTest, ManualResetSetWakesEveryWaitingProcess) {
    auto event =
        NamedEvent::Open("go", NamedOpenMode::CreateOnly, NamedEvent::Reset::Manual, false);
    ASSERT_NE(event, nullptr);
    auto waiter = [](int report) {
        // The waiter asks for auto reset, but the creator's manual reset applies, so one Set wakes
        // both children.
        auto mine = NamedEvent::Open("go", NamedOpenMode::OpenOnly, NamedEvent::Reset::Auto, false);
        if (mine == nullptr) _exit(1);
        Child::Report(report, 'w');
        Child::Report(report, mine->Wait(5000).index == 0 ? '1' : '0');
    };
    Child a(waiter), b(waiter);
    ASSERT_EQ(a.Next(5000), 'w');
    ASSERT_EQ(b.Next(5000), 'w');
    // The 'w' report comes before Wait, so the sleep gives both children time to be inside it.
    platform::SleepMs(100);  // both asleep in the wait
    const uint64_t before = platform::MonotonicMs();
    event->Set();
    EXPECT_EQ(a.Next(3000), '1');
    EXPECT_EQ(b.Next(3000), '1');
    const uint64_t latency = platform::MonotonicMs() - before;
    // Both wakes must arrive within 500 ms of the Set; the figure is also recorded as a test
    // property.
    EXPECT_LT(latency, 500u);
    RecordProperty("wakeBothMs", static_cast<int>(latency));

    EXPECT_TRUE(event->IsSet()) << "a manual-reset event stays set";
    EXPECT_EQ(event->Wait(0).index, 0);
    event->ResetEvent();
    EXPECT_FALSE(event->IsSet());
    EXPECT_EQ(event->Wait(0).index, NamedWaitOutcome::kTimeout);
}

TEST_F(NamedObjectsTest, AutoResetSetWakesExactlyOneWaitingProcess) {
    auto event = NamedEvent::Open("go", NamedOpenMode::CreateOnly, NamedEvent::Reset::Auto, false);
    ASSERT_NE(event, nullptr);
    auto waiter = [](int report) {
        // The waiter asks for manual reset and set, but the creator's auto reset and unset state
        // apply, so it still has to wait.
        auto mine =
            NamedEvent::Open("go", NamedOpenMode::OpenOnly, NamedEvent::Reset::Manual, true);
        if (mine == nullptr) _exit(1);
        Child::Report(report, 'w');
        // One waiter is woken at once and the other times out after 1000 ms, which the parent's
        // 3000 ms reads both cover.
        Child::Report(report, mine->Wait(1000).index == 0 ? '1' : '0');
    };
    Child a(waiter), b(waiter);
    ASSERT_EQ(a.Next(5000), 'w');
    ASSERT_EQ(b.Next(5000), 'w');
    platform::SleepMs(100);
    event->Set();
    const char first = a.Next(3000);
    const char second = b.Next(3000);
    EXPECT_EQ((first == '1') + (second == '1'), 1) << first << second;
    EXPECT_EQ((first == '0') + (second == '0'), 1) << "the other one timed out";
    EXPECT_FALSE(event->IsSet()) << "consumed by the one it woke";
}

TEST_F(NamedObjectsTest, SemaphoreCountsUpToTheMaximumItWasCreatedWith) {
    auto semaphore = NamedSemaphore::Open("s", NamedOpenMode::CreateOnly, 1, 3);
    ASSERT_NE(semaphore, nullptr);
    uint32_t previous = 99;
    // Release returns the count before it: 1, which becomes 2.
    EXPECT_TRUE(semaphore->Release(1, &previous));
    EXPECT_EQ(previous, 1u);
    // Release(0) is refused as well, and the count stays 2.
    EXPECT_FALSE(semaphore->Release(2)) << "2 + 2 passes the maximum of 3";
    EXPECT_FALSE(semaphore->Release(0));

    Child other([](int report) {
        // The opener passes a maximum of 100, which is ignored: its first release takes the count
        // from 2 to 3, and a second would reach 4.
        auto mine = NamedSemaphore::Open("s", NamedOpenMode::OpenOnly, 0, 100);
        if (mine == nullptr) _exit(1);
        Child::Report(report, mine->Release(1) ? 'y' : 'n');
        Child::Report(report, mine->Release(1) ? 'y' : 'n');
    });
    EXPECT_EQ(other.Next(5000), 'y');
    EXPECT_EQ(other.Next(5000), 'n') << "the maximum is the creator's, not the opener's";

    // Three zero waits take the count from 3 to 0, and a fourth finds nothing.
    for (int taken = 0; taken < 3; ++taken)
        EXPECT_EQ(semaphore->Wait(0).index, 0) << taken;
    EXPECT_EQ(semaphore->Wait(0).index, NamedWaitOutcome::kTimeout);
}

TEST_F(NamedObjectsTest, WaitAnyTakesTheFirstSignalledObjectInTheGivenOrder) {
    auto stop =
        NamedEvent::Open("stop", NamedOpenMode::CreateOnly, NamedEvent::Reset::Manual, false);
    auto event =
        NamedEvent::Open("auto", NamedOpenMode::CreateOnly, NamedEvent::Reset::Auto, false);
    auto semaphore = NamedSemaphore::Open("sem", NamedOpenMode::CreateOnly, 0, 10);
    auto mutex = NamedMutex::Open("mutex", NamedOpenMode::CreateOnly);
    ASSERT_TRUE(stop && event && semaphore && mutex);
    // The index a wait returns is the position in this list: stop 0, event 1, semaphore 2, mutex
    // 3.
    const auto all = {
        static_cast<NamedWaitable*>(stop.get()), static_cast<NamedWaitable*>(event.get()),
        static_cast<NamedWaitable*>(semaphore.get()), static_cast<NamedWaitable*>(mutex.get())};
    // With the semaphore at 2 and the auto event set, the event is taken first and reset, then the
    // semaphore twice, then the free mutex twice, recursively.
    ASSERT_TRUE(semaphore->Release(2));
    event->Set();
    EXPECT_EQ(WaitAny(all, 0).index, 1);
    EXPECT_EQ(WaitAny(all, 0).index, 2);
    EXPECT_EQ(WaitAny(all, 0).index, 2);
    EXPECT_EQ(WaitAny(all, 0).index, 3) << "the free mutex, now owned";
    EXPECT_EQ(WaitAny(all, 0).index, 3) << "and again, recursively";
    stop->Set();
    EXPECT_EQ(WaitAny(all, 0).index, 0);
    EXPECT_EQ(WaitAny(all, 0).index, 0) << "a manual event stays first";
    stop->ResetEvent();
    EXPECT_TRUE(mutex->Release());
    // Two releases for the two recursive holds taken above.
    EXPECT_TRUE(mutex->Release());

    // A signal from another process ends a wait on all of them.
    Child signaller([](int) {
        // The 100 ms sleep puts the Release after the parent has begun waiting.
        auto mine = NamedSemaphore::Open("sem", NamedOpenMode::OpenOnly, 0, 0);
        platform::SleepMs(100);
        if (mine != nullptr) mine->Release(1);
    });
    // A live owner in another process keeps the mutex from ending the wait, so only the
    // signaller's semaphore release can.
    Child owner([](int report) {
        auto mine = NamedMutex::Open("mutex", NamedOpenMode::OpenOnly);
        if (mine == nullptr || mine->Wait(0).index != 0) _exit(1);
        Child::Report(report, 'o');
        pause();
    });
    ASSERT_EQ(owner.Next(5000), 'o');
    EXPECT_EQ(WaitAny(all, 3000).index, 2);

    // 65 entries are refused, as is an empty list.
    std::vector<NamedWaitable*> tooMany(65, stop.get());
    EXPECT_EQ(NamedWaitAny(tooMany, 0).index, NamedWaitOutcome::kFailed);
    EXPECT_EQ(NamedWaitAny({}, 0).index, NamedWaitOutcome::kFailed);
}

// The wait sleeps in the kernel, wakes for the owner checks of the mutex only, and a live owner
// in another process is never mistaken for a dead one.
TEST_F(NamedObjectsTest, WaitTimesOutOnTimeWithoutPollingOrStealingFromALiveOwner) {
    auto event = NamedEvent::Open("e", NamedOpenMode::CreateOnly, NamedEvent::Reset::Auto, false);
    auto mutex = NamedMutex::Open("m", NamedOpenMode::CreateOnly);
    ASSERT_TRUE(event && mutex);
    Child owner([](int report) {
        auto mine = NamedMutex::Open("m", NamedOpenMode::OpenOnly);
        if (mine == nullptr || mine->Wait(0).index != 0) _exit(1);
        Child::Report(report, 'o');
        pause();
    });
    ASSERT_EQ(owner.Next(5000), 'o');

    const double cpuBefore = ProcessCpuMs();
    const uint64_t before = platform::MonotonicMs();
    // The mutex is owned by a live child, so neither object can be taken and the wait must last
    // its full 1200 ms.
    const NamedWaitOutcome outcome = WaitAny({event.get(), mutex.get()}, 1200);
    const uint64_t elapsed = platform::MonotonicMs() - before;
    const double cpu = ProcessCpuMs() - cpuBefore;
    EXPECT_EQ(outcome.index, NamedWaitOutcome::kTimeout);
    EXPECT_FALSE(outcome.abandoned);
    EXPECT_GE(elapsed, 1200u);
    EXPECT_LT(elapsed, 1600u);
    // Under 50 ms of CPU in a 1200 ms wait shows the thread slept rather than polled.
    EXPECT_LT(cpu, 50.0) << "no busy polling";
    RecordProperty("waitCpuUs", static_cast<int>(cpu * 1000));
}

TEST_F(NamedObjectsTest, MutexOfAKilledProcessIsTakenAsAbandoned) {
    auto mutex = NamedMutex::Open("m", NamedOpenMode::CreateOnly);
    auto event = NamedEvent::Open("e", NamedOpenMode::CreateOnly, NamedEvent::Reset::Auto, false);
    ASSERT_TRUE(mutex && event);
    Child owner([](int report) {
        auto mine = NamedMutex::Open("m", NamedOpenMode::OpenOnly);
        // The child takes the mutex twice, so it dies holding a recursion count of 2.
        if (mine == nullptr || mine->Wait(0).index != 0 || mine->Wait(0).index != 0) _exit(1);
        Child::Report(report, 'o');
        pause();
    });
    ASSERT_EQ(owner.Next(5000), 'o');
    EXPECT_EQ(mutex->Wait(0).index, NamedWaitOutcome::kTimeout);
    owner.Kill();  // not reaped yet: the owner lingers as a zombie

    const uint64_t before = platform::MonotonicMs();
    // The event is never set, so the wait ends on the mutex, which is reported abandoned within 2
    // s while the owner is still an unreaped zombie.
    const NamedWaitOutcome outcome = WaitAny({event.get(), mutex.get()}, 5000);
    EXPECT_EQ(outcome.index, 1);
    EXPECT_TRUE(outcome.abandoned);
    EXPECT_LT(platform::MonotonicMs() - before, 2000u);
    EXPECT_TRUE(owner.Reap(5000));

    // Only one Release succeeds: the dead owner's recursion does not carry over to the new owner.
    EXPECT_TRUE(mutex->Release()) << "owned by this thread, once despite the dead recursion";
    EXPECT_FALSE(mutex->Release());
    const NamedWaitOutcome next = mutex->Wait(0);
    EXPECT_EQ(next.index, 0);
    EXPECT_FALSE(next.abandoned) << "only the first taker hears of it";
}

TEST_F(NamedObjectsTest, MutexOfAnEndedThreadIsTakenAsAbandoned) {
    auto mutex = NamedMutex::Open("m", NamedOpenMode::CreateOnly);
    ASSERT_NE(mutex, nullptr);
    int taken = -9;
    // The thread takes the mutex and ends without releasing it.
    std::thread([&] { taken = mutex->Wait(0).index; }).join();
    ASSERT_EQ(taken, 0);
    EXPECT_FALSE(mutex->Release()) << "the ended thread owns it, not this one";

    // Even a wait that would time out at once looks at the owner first.
    const NamedWaitOutcome outcome = mutex->Wait(0);
    EXPECT_EQ(outcome.index, 0);
    EXPECT_TRUE(outcome.abandoned);
    EXPECT_TRUE(mutex->Release());
}

// A waiter woken for one object that takes another passes the wake on, so that the other
// object's waiter is not left asleep beside a count it could take.
TEST_F(NamedObjectsTest, AWakeTakenForAnotherObjectIsPassedOn) {
    auto a = NamedSemaphore::Open("a", NamedOpenMode::CreateOnly, 0, 10);
    auto b = NamedSemaphore::Open("b", NamedOpenMode::CreateOnly, 0, 10);
    ASSERT_TRUE(a && b);
    NamedWaitOutcome both, onlyB;
    uint64_t bTakenAt = 0;
    // The first thread waits on a, then b.
    std::thread first([&] { both = WaitAny({a.get(), b.get()}, 3000); });
    platform::SleepMs(50);  // first in b's queue
    std::thread second([&] {
        onlyB = b->Wait(3000);
        bTakenAt = platform::MonotonicMs();
    });
    platform::SleepMs(50);
    const uint64_t releasedAt = platform::MonotonicMs();
    // The first waiter, woken by a, stays queued on b until it runs, so b's wake almost always
    // lands on it as well; it takes a, the first in its order.
    a->Release(1);
    b->Release(1);
    first.join();
    second.join();
    // Index 0 for the first thread means it took a, and the second thread got b's count.
    EXPECT_EQ(both.index, 0);
    EXPECT_EQ(onlyB.index, 0);
    // The second thread must get b well within 1000 ms, while its own time-out is 3000 ms.
    EXPECT_LT(bTakenAt - releasedAt, 1000u) << "passed on at once, not found at the time-out";
}

TEST_F(NamedObjectsTest, MutexIsRecursiveForItsOwnerAndRefusesOtherThreads) {
    auto mutex = NamedMutex::Open("m", NamedOpenMode::CreateOnly);
    ASSERT_NE(mutex, nullptr);
    // Two holds by this thread, so two releases are needed.
    ASSERT_EQ(mutex->Wait(0).index, 0);
    ASSERT_EQ(mutex->Wait(0).index, 0);
    bool releasedByOther = true;
    int waitedByOther = -9;
    std::thread([&] {
        // Another thread may neither release the mutex nor take it while it is held.
        releasedByOther = mutex->Release();
        waitedByOther = mutex->Wait(50).index;
    }).join();
    EXPECT_FALSE(releasedByOther);
    EXPECT_EQ(waitedByOther, NamedWaitOutcome::kTimeout);

    EXPECT_TRUE(mutex->Release());
    std::thread([&] { waitedByOther = mutex->Wait(0).index; }).join();
    EXPECT_EQ(waitedByOther, NamedWaitOutcome::kTimeout) << "still held once";

    // A waiter in another process gets it as soon as the last hold is released.
    Child waiter([](int report) {
        auto mine = NamedMutex::Open("m", NamedOpenMode::OpenOnly);
        if (mine == nullptr) _exit(1);
        Child::Report(report, 'w');
        const NamedWaitOutcome outcome = mine->Wait(5000);
        Child::Report(report, outcome.index == 0 && !outcome.abandoned ? '1' : '0');
    });
    ASSERT_EQ(waiter.Next(5000), 'w');
    // The sleep puts the child inside its Wait before the last release.
    platform::SleepMs(100);
    EXPECT_TRUE(mutex->Release());
    EXPECT_FALSE(mutex->Release());
    // The 500 ms limit shows the child was woken by the release itself.
    EXPECT_EQ(waiter.Next(500), '1') << "woken by the release, not by an owner check";
}

TEST_F(NamedObjectsTest, MappingIsSharedZeroFilledAndKeepsItsCreatedSize) {
    NamedOpenResult result;
    // A new mapping is zero-filled at the size its creator asked for.
    auto mapping = NamedFileMapping::Open("map", NamedOpenMode::CreateOnly, 100, &result);
    ASSERT_NE(mapping, nullptr);
    ASSERT_EQ(mapping->Size(), 100u);
    EXPECT_EQ(std::vector<uint8_t>(mapping->Data(), mapping->Data() + 100),
              std::vector<uint8_t>(100, 0));
    std::memcpy(mapping->Data(), "ping", 4);

    Child other([](int report) {
        NamedOpenResult there;
        // The opener asks for 5000 bytes but gets the creator's 100 and is told the mapping
        // already existed.
        auto mine = NamedFileMapping::Open("map", NamedOpenMode::CreateOrOpen, 5000, &there);
        if (mine == nullptr || !there.alreadyExisted) _exit(1);
        const bool seen = mine->Size() == 100 && std::memcmp(mine->Data(), "ping", 4) == 0;
        // The child writes the last four bytes, 96 to 99, which the parent then reads through its
        // own view.
        std::memcpy(mine->Data() + 96, "pong", 4);
        Child::Report(report, seen ? 'y' : 'n');
    });
    EXPECT_EQ(other.Next(5000), 'y');
    EXPECT_EQ(std::memcmp(mapping->Data() + 96, "pong", 4), 0);
}

}  // namespace
