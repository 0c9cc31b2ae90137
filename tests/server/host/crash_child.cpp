// Installs the crash handler as the server does (settings from the home folder's INI, reports to
// the event log) and then crashes in the way its argument names:
//   segv      writes through a null pointer
//   abort     calls abort()
//   fpe       divides an integer by zero
//   overflow  overflows its stack (the handler runs on the alternate stack)
//   second    crashes, and while the first crash is reported a second thread crashes too
//   locked    crashes while the event log's rotation lock is held (as by another process rotating
//             it), a thread waits for it inside the event-log writer, and a thread holds the
//             heap's lock (malloc_stats prints while it holds it, here into a full pipe)
//   try       calls TryToCrashOnceIfAsked() and exits with 0 when that returns
// Exits with 2 when it did not crash, 1 on a wrong argument.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/eventlog.h"
#include "platform/private_files.h"
#include "server/host/crash_handler.h"
#include "server/host/event_log.h"

// Marks the child's writable memory, so that tests can find it in a full-memory dump. Exported,
// so that the compiler keeps it whole and writable.
extern "C" {
char crashChildMarker[] = "CRASH-CHILD-MEMORY-MARKER";
}

namespace {

std::atomic<bool> releaseSecond{false};
volatile int zero = 0;

void Pause(long milliseconds) {
    timespec pause{0, milliseconds * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

void ToEventLog(int level, std::string_view text) { LogEventText(level, text); }

// The first report lets the second thread crash and gives it time to reach the handler.
void ReleaseSecondOnFirstReport(int level, std::string_view text) {
    LogEventTextFromSignal(level, text);
    if (!releaseSecond.exchange(true)) Pause(300);
}

// Not inlined and exported (the child links with -rdynamic), so its name shows in call stacks.
extern "C" __attribute__((noinline)) void CrashChildWriteNull() {
    crash_handler::RaiseAccessViolation();
    crashChildMarker[0] = 'C';  // keeps the call from becoming a jump that hides this frame
}

__attribute__((noinline)) int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth > 100000000) return 0;
    return Recurse(depth + 1) + pad[0];
}

// Standard error becomes a pipe that nobody reads and that is already full, so that the next
// write to it blocks for good.
void BlockStandardError() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return;
    const char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDERR_FILENO);
}

void CrashWithTheLocksHeld() {
    // Every record now finds the log full and wants to rotate it first.
    setenv("TESSIL3_TEST_EVENTLOG_BYTES", "1", 1);
    LogEventText(kEventInformation, "the log is full");
    bool busy = false;
    const int rotationLock = platform::TakeFileLock(
        platform::EventLogPath("RIVALTSERVER3") + ".lock",
        platform::FileAccess::For(platform::Readers::kAdministrators), 0, &busy);
    if (rotationLock < 0) std::_Exit(4);
    std::thread([] { LogEventText(kEventInformation, "waiting to rotate"); }).detach();
    BlockStandardError();
    std::thread([] { malloc_stats(); }).detach();
    Pause(300);
    CrashChildWriteNull();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const std::string_view mode = argv[1];
    // Test crashes leave no core files behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    SetEventSource("RIVALTSERVER3", "crash-child");
    crash_handler::Install(crash_handler::ReadSettings(), ToEventLog,
                           mode == "second" ? ReleaseSecondOnFirstReport : LogEventTextFromSignal);
    if (mode == "segv") {
        CrashChildWriteNull();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "fpe") {
        return 100 / zero;
    } else if (mode == "overflow") {
        return Recurse(0);
    } else if (mode == "second") {
        std::thread second([] {
            crash_handler::PrepareThreadForCrashes();
            for (int waited = 0; !releaseSecond.load() && waited < 5000; waited += 5)
                Pause(5);
            CrashChildWriteNull();
        });
        second.detach();
        CrashChildWriteNull();
    } else if (mode == "locked") {
        CrashWithTheLocksHeld();
    } else if (mode == "try") {
        crash_handler::TryToCrashOnceIfAsked();
        crash_handler::TryToCrashOnceIfAsked();
        return 0;
    } else {
        return 1;
    }
    return 2;
}
