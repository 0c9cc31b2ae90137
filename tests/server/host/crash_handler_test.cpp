/*
 * Tests the crash handler in two parts. The first part runs in-process: PruneDumpFiles on folders
 * of made-up dump files, with its reports collected into the shared `reports` vector, then
 * ReadSettings on an INI and FileCrc32 on small files. The second part runs the crash child as a
 * real process through RunChild, in its own temporary home each time, and waits until a signal
 * ends it. The tests then inspect the dump files it leaves (names, time stamps, sections,
 * permissions) and the records in the home's event log. The child tests are skipped in sanitizer
 * builds.
 */
#include "server/host/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/profile.h"
#include "platform/version.h"
#include "tests/support/process_runner.h"

namespace {

// A sanitizer built into the crashing child takes its faults and its division by zero as the
// errors they are and handles them itself, so the child tests run in plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedChild = true;
#else
constexpr bool kSanitizedChild = false;
#endif

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempFolder;

// Filled by CollectReport, the report callback handed to PruneDumpFiles; the prune test clears it
// before each case.
std::vector<std::string> reports;
// Every prune report is expected at level 1, the same level EventTexts demands of the child's
// event-log records.
void CollectReport(int level, std::string_view text) {
    EXPECT_EQ(level, 1);
    reports.emplace_back(text);
}

// Returns -1 for every path, so in cases with removalFails no file goes and only the allowed flags
// and the report change.
int FailToRemove(const char*) { return -1; }

// ftruncate gives the file its size without writing data, so multi-MiB dumps cost nothing; the
// ASSERTs here only leave this helper, not the calling test.
void MakeFile(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Plain names of every entry, directories included, sorted by the set, so whole folder contents
// can be compared at once.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// One prune scenario: the files to create, the minimum size passed to PruneDumpFiles, whether
// removal fails, which names must disappear and the two expected allowed flags.
struct PruneCase {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> files;  // name, size
    int64_t minSize;
    bool removalFails;
    std::set<std::string> gone;
    bool fullAllowed, miniAllowed;
};

// Series(".dmp", 3) yields Srv_20020101120000.dmp, Srv_20010101120000.dmp and
// Srv_20000101120000.dmp, each 10 bytes; a `first` of 10 starts the years at 2010.
std::vector<std::pair<std::string, uint64_t>> Series(const std::string& extension, int count,
                                                     int first = 0, uint64_t size = 10) {
    std::vector<std::pair<std::string, uint64_t>> files;
    // Created newest first, so that creation order says nothing about age.
    for (int i = first + count - 1; i >= first; --i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04d0101120000", 2000 + i);
        files.push_back({std::string("Srv_") + stamp + extension, size});
    }
    return files;
}

// The fold expression appends the lists in argument order.
template <typename... Lists>
std::vector<std::pair<std::string, uint64_t>> Join(Lists... lists) {
    std::vector<std::pair<std::string, uint64_t>> all;
    (all.insert(all.end(), lists.begin(), lists.end()), ...);
    return all;
}

// Across the cases, at most ten full dumps and 100 mini dumps survive, and the names with the
// smallest stamps go first. Full dumps at or below the minimum size are deleted whatever their age
// and are not counted. When removal fails, more than 100 files of one kind forbid that kind and
// produce one report.
TEST(CrashHandlerPrune, KeepsTheNewestAndHonoursTheLimits) {
    // Worked case three: the minimum is 1048576. The 1999 file (exactly 1048576) and the 1998 file
    // (0) go for size. That leaves eleven counted files, 2010 to 2019 at 2 MiB plus 2030 at
    // 1048577 bytes, so the oldest, 2010, goes as well.
    const std::vector<PruneCase> cases = {
        {"twelve full dumps lose the two oldest",
         Series(".dmp", 12),
         0,
         false,
         {"Srv_20000101120000.dmp", "Srv_20010101120000.dmp"},
         true,
         true},
        // Compared by character code, "C" would sort before "b".
        {"stamps compare without regard to case",
         {{"Srv_d1.dmp", 10},
          {"Srv_C.dmp", 10},
          {"Srv_d2.dmp", 10},
          {"Srv_b.dmp", 10},
          {"Srv_d3.dmp", 10},
          {"Srv_d4.dmp", 10},
          {"Srv_d5.dmp", 10},
          {"Srv_d6.dmp", 10},
          {"Srv_d7.dmp", 10},
          {"Srv_d8.dmp", 10},
          {"Srv_d9.dmp", 10}},
         0,
         false,
         {"Srv_b.dmp"},
         true,
         true},
        {"small full dumps go first and are not counted",
         Join(Series(".dmp", 10, 10, 2 << 20),
              std::vector<std::pair<std::string, uint64_t>>{{"Srv_19990101000000.dmp", 1048576},
                                                            {"Srv_19980101000000.dmp", 0},
                                                            {"Srv_20300101000000.dmp", 1048577}}),
         1048576,
         false,
         {"Srv_19990101000000.dmp", "Srv_19980101000000.dmp", "Srv_20100101120000.dmp"},
         true,
         true},
        {"empty full dumps go with the default minimum",
         Join(Series(".dmp", 2),
              std::vector<std::pair<std::string, uint64_t>>{{"Srv_19990101000000.dmp", 0}}),
         0,
         false,
         {"Srv_19990101000000.dmp"},
         true,
         true},
        {"mini dumps keep 100 and are never deleted for size",
         Join(Series(".mdmp", 102),
              std::vector<std::pair<std::string, uint64_t>>{{"Srv_99990101000000.mdmp", 0}}),
         1048576,
         false,
         {"Srv_20000101120000.mdmp", "Srv_20010101120000.mdmp", "Srv_20020101120000.mdmp"},
         true,
         true},
        {"other names are left alone",
         Join(Series(".dmp", 10),
              std::vector<std::pair<std::string, uint64_t>>{{"Srv.dmp", 0},
                                                            {"Other_19000101000000.dmp", 0},
                                                            {"Srv_19000101000000.dmp.txt", 0},
                                                            {"Srv_19000101000000.DMP", 0}}),
         0,
         false,
         {},
         true,
         true},
        {"101 undeletable mini dumps forbid mini dumps",
         Series(".mdmp", 101),
         0,
         true,
         {},
         true,
         false},
        {"101 undeletable full dumps forbid full dumps",
         Series(".dmp", 101),
         0,
         true,
         {},
         false,
         true},
        {"100 undeletable dumps of each kind are still allowed",
         Join(Series(".dmp", 100), Series(".mdmp", 100)),
         0,
         true,
         {},
         true,
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh folder per case keeps the files of one case out of the next.
        TempFolder folder;
        for (const auto& [name, size] : test.files)
            MakeFile(folder.File(name), size);
        // A folder with a dump's name is neither counted nor deleted.
        fs::create_directory(folder.File("Srv_18000101000000.dmp"));
        // Without this, reports from an earlier case would fail the empty check of a later one.
        reports.clear();
        const auto result =
            crash_handler::PruneDumpFiles(folder.Path(), "Srv", test.minSize, CollectReport,
                                          test.removalFails ? FailToRemove : nullptr);

        // The directory named like a dump must survive every case.
        std::set<std::string> expected = {"Srv_18000101000000.dmp"};
        for (const auto& file : test.files) {
            if (!test.gone.contains(file.first)) expected.insert(file.first);
        }
        EXPECT_EQ(Names(folder.Path()), expected);
        EXPECT_EQ(result.fullAllowed, test.fullAllowed);
        EXPECT_EQ(result.miniAllowed, test.miniAllowed);
        // Only cases that forbid a kind expect a report, and then exactly one kTooManyDumps.
        if (test.fullAllowed && test.miniAllowed) {
            EXPECT_TRUE(reports.empty());
        } else {
            EXPECT_EQ(reports, std::vector<std::string>{crash_handler::kTooManyDumps});
        }
    }
}

TEST(CrashHandler, ReadsSettingsAndChecksumsFiles) {
    TempFolder folder;
    const std::string ini = folder.File("RivaltServer3.ini");
    // With no INI file, all three settings read as 0.
    const auto defaults = crash_handler::ReadSettings(ini);
    EXPECT_EQ(defaults.unCatchCrash, 0);
    EXPECT_EQ(defaults.miniDumpType, 0);
    EXPECT_EQ(defaults.dumpMinSizeMiB, 0);
    // Section and key names are written in a different case from the other tests' [CONFIG] and
    // MiniDumpType, so these reads show the lookup ignores case.
    std::ofstream(ini) << "[config]\nuncatchcrash=1\nMiniDumpType=1\nDMPFile_MinSize=7\n";
    const auto read = crash_handler::ReadSettings(ini);
    EXPECT_EQ(read.unCatchCrash, 1);
    EXPECT_EQ(read.miniDumpType, 1);
    EXPECT_EQ(read.dumpMinSizeMiB, 7);

    std::ofstream(folder.File("digits")) << "123456789";
    bool ok = false;
    // The widely published CRC-32 check value for the nine ASCII digits.
    EXPECT_EQ(crash_handler::FileCrc32(folder.File("digits"), &ok), 0xCBF43926u);
    EXPECT_TRUE(ok);
    MakeFile(folder.File("empty"), 0);
    // An empty file still reads successfully and gives 0.
    EXPECT_EQ(crash_handler::FileCrc32(folder.File("empty"), &ok), 0u);
    EXPECT_TRUE(ok);
    // Only the flag is checked for a missing file, not the returned value.
    crash_handler::FileCrc32(folder.File("missing"), &ok);
    EXPECT_FALSE(ok);
}

// --- real crashes in a child process -------------------------------------------------------------

// Runs the crash child with the given home; the raw wait status, or -1 when it had to be killed.
int RunChild(const std::string& mode, const std::string& home) {
    // The forked child points the crash child at the given home and sends its output to /dev/null
    // before exec.
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TESSIL3_HOME", home.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives exec, so clearing it lets the crash child start with no signal
        // blocked, whatever the test runner's thread had blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(CRASH_CHILD_PATH, CRASH_CHILD_PATH, mode.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the copied process's exit handlers and stdio
        // flushing.
        _exit(127);
    }
    int status = 0;
    // Polls with WNOHANG for up to 8 seconds. On time-out the child is killed and reaped, so no
    // zombie is left, and -1 marks that case.
    if (!testing_support::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 8000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return status;
}

// -1 is excluded first because it is not a wait status.
bool EndedBy(int status, int signal) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// The time stamp of ".../crash_child_<stamp><extension>" when it is 14 digits, else "".
std::string Stamp(const std::string& path, const std::string& extension) {
    const std::string prefix = "/crash_child_";
    const size_t at = path.rfind(prefix);
    if (at == std::string::npos || !path.ends_with(extension)) return "";
    // For "/h/crash_child_" followed by 14 digits and ".mdmp", `at` is 2 and the prefix is 13
    // characters. The path is 34 characters long, so the stamp starts at 15 and spans 34 - 5 - 2 -
    // 13 = 14 characters.
    const std::string stamp =
        path.substr(at + prefix.size(), path.size() - extension.size() - at - prefix.size());
    // Anything that is not 14 digits starting with "20" gives "", which fails the size and
    // equality checks in the first child test.
    const bool digits = stamp.size() == 14 && stamp.starts_with("20") &&
                        std::all_of(stamp.begin(), stamp.end(), ::isdigit);
    return digits ? stamp : "";
}

// Matching by suffix keeps the kinds apart, since ".mdmp" names do not end with ".dmp". Full paths
// are returned in name order.
std::vector<std::string> DumpFiles(const std::string& folder, const std::string& extension) {
    std::vector<std::string> found;
    for (const auto& name : Names(folder)) {
        if (name.ends_with(extension)) found.push_back(folder + "/" + name);
    }
    return found;
}

// Any record not at level 1 fails the test, so the locked test, whose child also writes an
// information record, reads the log itself.
std::vector<std::string> EventTexts(const std::string& home) {
    std::vector<std::string> texts;
    for (const auto& record : platform::ReadEventLog(home + "/EventLog/RIVALTSERVER3.log")) {
        EXPECT_EQ(record.level, 1);
        texts.push_back(record.text);
    }
    return texts;
}

// Counts the texts that contain the part, not the number of occurrences.
size_t CountOf(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& text) {
        return text.find(part) != std::string::npos;
    }));
}

// The four version fields joined with dots, as the report's Version line shows them.
std::string Version() {
    const auto& v = platform::kProductVersion;
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) +
           "." + std::to_string(v.build);
}

// Each mode runs in a fresh home holding an empty dump from an earlier crash. That dump must be
// pruned at install, so exactly one mini and one full dump remain, and the event log holds one
// report.
TEST(CrashHandlerChild, FirstCrashWritesBothDumpsAndOneReportThenEndsBySignal) {
    if (kSanitizedChild) GTEST_SKIP() << "the sanitizer owns the child\'s fatal signals";
    struct Case {
        const char* mode;
        int signal;
        const char* signalLine;
    };
    // The overflow case checks only the signal line, not the code and address lines.
    const Case cases[] = {
        {"segv", SIGSEGV, "signal: 11 SIGSEGV\ncode: 2 SEGV_ACCERR\naddress: 0x"},
        {"abort", SIGABRT, "signal: 6 SIGABRT\ncode: -6 SI_TKILL\naddress: none (sent by pid "},
        {"fpe", SIGFPE, "signal: 8 SIGFPE\ncode: 1 FPE_INTDIV\naddress: 0x"},
        {"overflow", SIGSEGV, "signal: 11 SIGSEGV\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mode);
        TempFolder home;
        // An empty dump left by an earlier crash is pruned at install.
        MakeFile(home.File("crash_child_20000101000000.dmp"), 0);
        ASSERT_TRUE(EndedBy(RunChild(test.mode, home.Path()), test.signal));

        const auto minis = DumpFiles(home.Path(), ".mdmp");
        const auto fulls = DumpFiles(home.Path(), ".dmp");
        // A count of one full dump also shows that the pre-made empty .dmp was removed.
        ASSERT_EQ(minis.size(), 1u);
        ASSERT_EQ(fulls.size(), 1u);
        const std::string miniStamp = Stamp(minis[0], ".mdmp");
        EXPECT_EQ(miniStamp.size(), 14u) << minis[0];
        // Both dumps of one crash carry the same time stamp.
        EXPECT_EQ(Stamp(fulls[0], ".dmp"), miniStamp) << fulls[0];

        const std::string mini = ReadFile(minis[0]);
        const std::string full = ReadFile(fulls[0]);
        for (const std::string* dump : {&mini, &full}) {
            EXPECT_TRUE(dump->starts_with("TESSIL3 CRASH DUMP 1\n"));
            EXPECT_NE(dump->find(test.signalLine), std::string::npos) << *dump;
            EXPECT_NE(dump->find("== registers ==\nRAX:"), std::string::npos);
            EXPECT_NE(dump->find("\nRIP:"), std::string::npos);
            EXPECT_NE(dump->find("== backtrace ==\n"), std::string::npos);
            EXPECT_NE(dump->find("== maps ==\n"), std::string::npos);
            EXPECT_NE(dump->find("crash_child\n"), std::string::npos);  // the module in the maps
            EXPECT_TRUE(dump->ends_with("== end ==\n"));
            // Both dump files must be readable and writable by their owner only.
            EXPECT_EQ(
                (fs::status(dump == &mini ? minis[0] : fulls[0]).permissions() & fs::perms::all),
                fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_NE(mini.find("kind: mini\n"), std::string::npos);
        EXPECT_EQ(mini.find("== status =="), std::string::npos);
        EXPECT_NE(full.find("kind: full\n"), std::string::npos);
        EXPECT_NE(full.find("== status ==\nName:\tcrash_child\n"), std::string::npos);
        EXPECT_NE(full.find("== threads ==\n"), std::string::npos);
        EXPECT_NE(full.find("== stack ==\n0x"), std::string::npos);
        // With default settings the full dump has no memory section.
        EXPECT_EQ(full.find("== memory =="), std::string::npos);
        // Only segv faults inside the exported CrashChildWriteNull, so only then is its name
        // looked for.
        if (std::string(test.mode) == "segv") {
            EXPECT_NE(full.find("CrashChildWriteNull"), std::string::npos);
        }

        const auto texts = EventTexts(home.Path());
        ASSERT_EQ(texts.size(), 1u);
        const std::string& report = texts[0];
        bool crcOk = false;
        const uint32_t crc = crash_handler::FileCrc32(CRASH_CHILD_PATH, &crcOk);
        ASSERT_TRUE(crcOk);
        char crcText[16];
        // The report shows the CRC as eight upper-case hex digits.
        std::snprintf(crcText, sizeof crcText, "%08X", crc);
        // The expected start ends after "Signal: <number> ", so the text that follows the number
        // is not compared.
        const std::string expectedStart =
            std::string(
                "CRASH has encountered a problem and needs to close.We are sorry for the "
                "inconvenience.\nFile: ") +
            fs::canonical(CRASH_CHILD_PATH).string() + "\nVersion: " + Version() +
            "\nSize: " + std::to_string(fs::file_size(CRASH_CHILD_PATH)) + "\nCRC: " + crcText +
            "\nSignal: " + std::to_string(test.signal) + " ";
        EXPECT_TRUE(report.starts_with(expectedStart)) << report;
        EXPECT_NE(report.find("\nRegisters:\nRAX:"), std::string::npos);
        EXPECT_NE(report.find("\nModules:\n" + fs::canonical(CRASH_CHILD_PATH).string() + " (0x"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("\nCall stack:\n"), std::string::npos);
        // The report names the full dump's path and, with default settings, the standard dump
        // type.
        EXPECT_TRUE(report.ends_with("\nDump to file:\n" + fulls[0] + "\nDump Type:\nstandard"))
            << report;
        if (std::string(test.mode) == "segv") {
            EXPECT_NE(report.find("Fault Address: 0x"), std::string::npos);
            EXPECT_NE(report.find("CrashChildWriteNull"), std::string::npos);
        }
    }
}

TEST(CrashHandlerChild, FullMemoryFlavourCopiesWritableMemory) {
    if (kSanitizedChild) GTEST_SKIP() << "the sanitizer owns the child\'s fatal signals";
    TempFolder home;
    // MiniDumpType=1 selects the full-memory flavour, which affects only the full dump.
    std::ofstream(home.File("RivaltServer3.ini")) << "[CONFIG]\nMiniDumpType=1\n";
    ASSERT_TRUE(EndedBy(RunChild("segv", home.Path()), SIGSEGV));
    const auto fulls = DumpFiles(home.Path(), ".dmp");
    ASSERT_EQ(fulls.size(), 1u);
    const std::string full = ReadFile(fulls[0]);
    const size_t memory = full.find("== memory ==\n@ 0x");
    ASSERT_NE(memory, std::string::npos);
    // The marker is searched for only after the memory section starts, so a match elsewhere in the
    // dump does not count.
    EXPECT_NE(full.find("CRASH-CHILD-MEMORY-MARKER", memory), std::string::npos);
    EXPECT_TRUE(full.ends_with("== end ==\n"));
    const auto mini = ReadFile(DumpFiles(home.Path(), ".mdmp").at(0));
    EXPECT_EQ(mini.find("== memory =="), std::string::npos);
    EXPECT_NE(EventTexts(home.Path()).at(0).find("\nDump Type:\nfull memory"), std::string::npos);
}

TEST(CrashHandlerChild, UnCatchCrashLeavesTheDefaultAction) {
    if (kSanitizedChild) GTEST_SKIP() << "the sanitizer owns the child\'s fatal signals";
    TempFolder home;
    std::ofstream(home.File("RivaltServer3.ini")) << "[CONFIG]\nUnCatchCrash=1\n";
    ASSERT_TRUE(EndedBy(RunChild("segv", home.Path()), SIGSEGV));
    // With UnCatchCrash=1 the child dies by SIGSEGV but leaves no dumps and no event-log folder,
    // only the INI.
    EXPECT_EQ(Names(home.Path()), std::set<std::string>{"RivaltServer3.ini"});
}

TEST(CrashHandlerChild, SecondCrashWritesNothingAndIsReportedPerKind) {
    if (kSanitizedChild) GTEST_SKIP() << "the sanitizer owns the child\'s fatal signals";
    TempFolder home;
    // Two threads crash, but only the first crash writes dumps.
    ASSERT_TRUE(EndedBy(RunChild("second", home.Path()), SIGSEGV));
    EXPECT_EQ(DumpFiles(home.Path(), ".mdmp").size(), 1u);
    EXPECT_EQ(DumpFiles(home.Path(), ".dmp").size(), 1u);
    const auto texts = EventTexts(home.Path());
    EXPECT_EQ(CountOf(texts, crash_handler::kSecondCrash), 2u);
    EXPECT_EQ(CountOf(texts, "has encountered a problem"), 2u);
    // Four records: two full reports and two kSecondCrash records.
    ASSERT_EQ(texts.size(), 4u);
    // The first crash's report comes first and is whole.
    EXPECT_NE(texts[0].find("has encountered a problem"), std::string::npos);
    EXPECT_NE(texts[0].find("\nDump Type:\n"), std::string::npos);
}

// The report must not need any lock the crashed process may hold: here the event log's rotation
// lock, a writer waiting for it, and the heap's lock. The handler neither waits for them (the
// child ends by its signal well within its 10-second step time-out) nor loses the report.
TEST(CrashHandlerChild, CrashWithTheEventLogAndHeapLocksHeldStillReports) {
    if (kSanitizedChild) GTEST_SKIP() << "the sanitizer owns the child\'s fatal signals";
    TempFolder home;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(EndedBy(RunChild("locked", home.Path()), SIGSEGV));
    // The bound is tighter than the 8 seconds RunChild allows, so a handler stuck behind a lock
    // shows up as a failure here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(DumpFiles(home.Path(), ".mdmp").size(), 1u);
    EXPECT_EQ(DumpFiles(home.Path(), ".dmp").size(), 1u);
    std::vector<std::string> texts;
    // Read directly because "the log is full" is an information record, which EventTexts would
    // reject.
    for (const auto& record : platform::ReadEventLog(home.File("EventLog/RIVALTSERVER3.log")))
        texts.push_back(record.text);
    EXPECT_EQ(CountOf(texts, "the log is full"), 1u);
    EXPECT_EQ(CountOf(texts, "CRASH has encountered a problem"), 1u);
    EXPECT_EQ(CountOf(texts, "\nDump Type:\nstandard"), 1u) << "the report is whole";
}

TEST(CrashHandlerChild, TryToCrashOnceCrashesOnceAndResetsTheKey) {
    if (kSanitizedChild) GTEST_SKIP() << "the sanitizer owns the child\'s fatal signals";
    TempFolder home;
    const std::string ini = home.File("RivaltServer3.ini");
    // After the crash the child must have reset the key to "0", and the event log must hold one
    // SIGSEGV report even though the child asks twice.
    std::ofstream(ini) << "[CONFIG]\nTryToCrashOnce=1\n";
    ASSERT_TRUE(EndedBy(RunChild("try", home.Path()), SIGSEGV));
    EXPECT_EQ(platform::GetProfileString(ini, "CONFIG", "TryToCrashOnce", "missing"), "0");
    EXPECT_EQ(DumpFiles(home.Path(), ".dmp").size(), 1u);
    EXPECT_EQ(CountOf(EventTexts(home.Path()), "SIGSEGV"), 1u);

    // The second run finds the key reset, so both calls return, the child exits with 0, and no
    // record is added.
    const int again = RunChild("try", home.Path());
    ASSERT_TRUE(again != -1 && WIFEXITED(again)) << again;
    EXPECT_EQ(WEXITSTATUS(again), 0);
    EXPECT_EQ(EventTexts(home.Path()).size(), 1u);
}

}  // namespace
