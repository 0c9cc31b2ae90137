// The crash handler: when a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS) reaches
// the standby server, a handler running on an alternate signal stack writes up to two dump files
// into the home folder, passes a crash report to the reporting function at error level and then
// lets the signal end the process as it would have without the handler, so that the watchdog
// restarts the service. Nothing on that path allocates or takes a lock the crashed code may hold
// (the heap's, the event log's): a crash inside malloc or while a thread writes a record still
// leaves its dumps and its report. The one lock left is the dynamic loader's, which naming the
// frames of a call stack takes (a crash during a library load); the step time-out bounds it.
//
// Dump files are <home>/<executable name>_YYYYMMDDhhmmss.mdmp (mini) and .dmp (full), local time.
// They are text files of our own format, section by section, written with open/write only:
//
//   TESSIL3 CRASH DUMP 1
//   kind: mini | full
//   time: 2024-05-06 07:08:09
//   pid: <n>
//   tid: <n>
//   signal: 11 SIGSEGV
//   code: 1 SEGV_MAPERR
//   address: 0x0000000000000000         (or "none (sent by pid <n>)" for a sent signal)
//   == registers ==                     one "NAME:<16 hex digits>" line each (x86-64, AArch64)
//   == backtrace ==                     backtrace_symbols_fd lines of the crashing thread
//   == maps ==                          a copy of /proc/self/maps (the loaded modules)
//   -- the full kind adds:
//   == status ==                        a copy of /proc/self/status
//   == threads ==                       "<tid> <name>" for every thread of the process
//   == stack ==                         hex lines of up to 32 KiB from the stack pointer up
//   == memory ==                        with MiniDumpType=1 only: every readable and writable
//                                       mapping, as "@ 0x<address> <length>\n" + that many raw
//                                       bytes
//                                       + "\n" per readable piece of at most 64 KiB
//   == end ==
//
// Dumps may hold secrets from memory, so they are created readable by their owner only, and dumps
// an older version left readable by others are tightened when the handler is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crash_handler {

// Level 1 (error) of the event log; the reporting functions get every text at this level. The
// reporter takes what is found in normal context (pruning, the test switch); the crash reporter
// takes the crash report and the notice of a second crash inside the signal handler, so it must be
// async-signal-safe (LogEventTextFromSignal is).
using Reporter = void (*)(int level, std::string_view text);
using CrashReporter = void (*)(int level, std::string_view text);

// [CONFIG] of RivaltServer3.ini.
struct Settings {
    int unCatchCrash = 0;    // 1: no handler; the signals keep their default action
    int miniDumpType = 0;    // 1: the full dump also holds the memory of the writable mappings
    int dumpMinSizeMiB = 0;  // DMPFile_MinSize: ".dmp" files not larger than this are deleted
};

// The settings from <home>/RivaltServer3.ini (iniPath empty) or from the given file.
Settings ReadSettings(const std::string& iniPath = "");

// Stores the settings and the reporters (either may be null), prepares everything the handler needs
// (dump names, executable size and CRC-32, an alternate signal stack for the calling thread) and,
// unless unCatchCrash is 1, installs the handler; then prunes old dump files. Call it once, early,
// from the main thread; a later call replaces the settings and the reporters.
void Install(const Settings& settings, Reporter reporter, CrashReporter crashReporter);

// Installs the handler again, so that a handler set by a library in the meantime is replaced, and
// refreshes the local-time offset used for dump names. Does nothing before Install or when
// unCatchCrash is 1. Meant for the once-a-minute work.
void Reinstall();

// Gives the calling thread an alternate signal stack of its own (released when the thread ends),
// so that a stack overflow in that thread still reaches the handler. A thread without one is
// handled on its own stack, which works for every fault but the overflow of that stack. True when
// the thread has an alternate stack afterwards.
bool PrepareThreadForCrashes();

// Reads TryToCrashOnce of [CONFIG] the first time it is called in the process; when it is 1,
// writes 0 back to the key and then raises a real access violation.
void TryToCrashOnceIfAsked();

// Stores to a page that allows no access.
void RaiseAccessViolation();

// --- exposed for tests -------------------------------------------------------------------------

struct PruneResult {
    bool fullAllowed = true;  // no more than 100 ".dmp" files remain
    bool miniAllowed = true;  // no more than 100 ".mdmp" files remain
    size_t fullCount = 0;
    size_t miniCount = 0;
};

// Deletes old dump files <folder>/<exeName>_*.dmp (first those not larger than minSizeBytes, then
// the oldest by the time stamp in their name until 10 remain) and <exeName>_*.mdmp (the oldest
// until 100 remain), and makes the ones kept readable by their owner only. When more than 100
// files of a kind remain, that kind is not allowed and the reporter is told. removeFile, when
// given, replaces unlink (0 on success).
PruneResult PruneDumpFiles(const std::string& folder, const std::string& exeName,
                           int64_t minSizeBytes, Reporter reporter,
                           int (*removeFile)(const char* path) = nullptr);

// CRC-32 (zlib's polynomial, initial value 0) of a file's content; 0 and *ok false when unreadable.
uint32_t FileCrc32(const std::string& path, bool* ok = nullptr);

inline constexpr char kTooManyDumps[] =
    "It is more than 100 dmp or 100 mdmp files, The exception will be abandoned. Please Clean the "
    "dmp files.";
inline constexpr char kSecondCrash[] = "The Exception will be abandoned as it is the second times.";

}  // namespace crash_handler
