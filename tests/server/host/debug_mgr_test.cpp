/*
 * Tests CDebugMgr end to end: each test writes keys into the DEBUG section of an INI in a
 * temporary home, starts the manager, waits for its INI polling to switch channels, traces lines
 * and reads back Debug/D_<channel>.log with ReadTraceText and MaskTimeStamps. The fixture shares
 * the temporary home and short timing options, so INI changes and queued lines show up within
 * milliseconds. The order matters: write the INI before Startup, wait for IsEnabled before
 * tracing, and call Shutdown before comparing a file's final text, since lines reach the file only
 * through the writer.
 */
#include "server/host/debug_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/account.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "server/host/event_log.h"
#include "tests/server/host/trace_text.h"
#include "tests/support/process_runner.h"

namespace {

using testing_support::TempFolder;
using testing_support::WaitUntil;

// kPollMs is both the INI poll interval and the unit of LetSettingsSettle (5 × 50 = 250 ms);
// kTimeoutMs bounds every WaitUntil that is expected to succeed.
constexpr uint32_t kPollMs = 50;
constexpr int kTimeoutMs = 5000;

class DebugMgrTest : public testing::Test {
protected:
    // A 1 << 20 byte (1 MiB) rotation limit keeps rotation out of these tests, and a 20 ms writer
    // pass lets queued lines reach the file soon after Trace.
    CDebugMgr::Options TestOptions() const {
        CDebugMgr::Options options;
        options.homeFolder = home_.Path();
        options.rotateBytes = 1 << 20;
        options.iniPollMs = kPollMs;
        options.writerPassMs = 20;
        return options;
    }
    std::string IniPath() const { return home_.File("RivaltServer3.ini"); }
    // ASSERT_TRUE in a void helper returns only from the helper: a failed write fails the test,
    // but the caller goes on.
    void SetIni(const std::string& key, const std::string& value) {
        ASSERT_TRUE(platform::WriteProfileString(IniPath(), "DEBUG", key, value));
    }
    std::string IniValue(const std::string& key) const {
        return platform::GetProfileString(IniPath(), "DEBUG", key, "");
    }
    // A channel name maps to Debug/D_<name>.log under the fixture home, e.g. "CycleThread" gives
    // Debug/D_CycleThread.log.
    std::string TraceText(const char* channel) const {
        return ReadTraceText(home_.File(std::string("Debug/D_") + channel + ".log"));
    }
    // Long enough for the INI thread to have read the file a few times.
    static void LetSettingsSettle() { platform::SleepMs(5 * kPollMs); }

    TempFolder home_;
};

// Each row gives TRACE, one channel's text, whether that channel should end up on, and the INI
// text afterwards. Rejected text is trimmed and prefixed with "ERROR: " ("  OPEN TRUE " becomes
// "ERROR: OPEN TRUE"), and text already marked is left alone. AgentCheck needs a valid IP filter,
// not OPEN. A TRACE other than "1" keeps everything off without marking the text.
TEST_F(DebugMgrTest, IniSettingsSwitchChannelsAndMarkErrors) {
    struct Case {
        const char* trace;
        int channel;
        const char* text;
        bool enabled;
        const char* iniAfter;
    };
    const Case cases[] = {
        {"1", kTraceCycleThread, "OPEN:TRUE", true, "OPEN:TRUE"},
        {"1", kTraceMardokInfo, "OPEN:FALSE", false, "ERROR: OPEN:FALSE"},
        {"1", kTraceMardokDisposal, "  OPEN TRUE ", false, "ERROR: OPEN TRUE"},
        {"1", kTraceASCMDisposal, "OPEN:TRUE|OPEN:", false, "ERROR: OPEN:TRUE|OPEN:"},
        // Already marked: ignored, and not marked a second time.
        {"1", kTraceMardokInfo, "ERROR: OPEN:FALSE", false, "ERROR: OPEN:FALSE"},
        {"1", kTraceAgentCheck, "OPEN:TRUE", false, "ERROR: OPEN:TRUE"},
        {"1", kTraceAgentCheck, "IP:10.0.0.9-10.0.0.1", false, "ERROR: IP:10.0.0.9-10.0.0.1"},
        {"1", kTraceAgentCheck, "IP:0.0.0.0-0.0.0.0", false, "ERROR: IP:0.0.0.0-0.0.0.0"},
        {"1", kTraceAgentCheck, "IP:ALL", true, "IP:ALL"},
        {"0", kTraceCycleThread, "OPEN:TRUE", false, "OPEN:TRUE"},
        {"2", kTraceCycleThread, "OPEN:TRUE", false, "OPEN:TRUE"},
    };
    for (const auto& c : cases) {
        const char* name = CDebugMgr::ChannelName(c.channel);
        SCOPED_TRACE(testing::Message() << "TRACE=" << c.trace << " " << name << "=" << c.text);
        // Each row gets its own home, so no INI or trace file from an earlier row can influence
        // it.
        TempFolder home;
        CDebugMgr::Options options = TestOptions();
        options.homeFolder = home.Path();
        const std::string ini = home.File("RivaltServer3.ini");
        ASSERT_TRUE(platform::WriteProfileString(ini, "DEBUG", "TRACE", c.trace));
        ASSERT_TRUE(platform::WriteProfileString(ini, "DEBUG", name, c.text));

        CDebugMgr manager(options);
        ASSERT_TRUE(manager.Startup());
        // For rows that should enable, wait up to 5 s; otherwise a timeout of 0 returns at once
        // and the settle pause gives the poll a chance to enable or mark wrongly. The EXPECTs
        // below judge the result.
        WaitUntil([&] { return manager.IsEnabled(c.channel); }, c.enabled ? kTimeoutMs : 0);
        LetSettingsSettle();
        EXPECT_EQ(manager.IsEnabled(c.channel), c.enabled);
        EXPECT_EQ(platform::GetProfileString(ini, "DEBUG", name, ""), c.iniAfter);
        // Channels are numbered 1 to kChannelCount, and every channel other than the row's must
        // stay off.
        for (int other = 1; other <= CDebugMgr::kChannelCount; ++other) {
            if (other != c.channel) {
                EXPECT_FALSE(manager.IsEnabled(other)) << other;
            }
        }
        manager.Shutdown();
    }
}

// Lines traced while the key is on are written; clearing the key switches the channel off, and a
// later run appends to the same file.
TEST_F(DebugMgrTest, CycleThreadLinesReachTheFileUntilTheKeyIsRemoved) {
    SetIni("TRACE", "1");
    SetIni("CycleThread", "OPEN:TRUE");
    {
        CDebugMgr manager(TestOptions());
        ASSERT_TRUE(manager.Startup());
        ASSERT_TRUE(WaitUntil([&] { return manager.IsEnabled(kTraceCycleThread); }, kTimeoutMs));
        manager.Trace(kTraceCycleThread, "first");
        manager.Trace(kTraceCycleThread, "second");
        ASSERT_TRUE(
            WaitUntil([&] { return TraceText("CycleThread").find("second") != std::string::npos; },
                      kTimeoutMs));

        // An empty value switches the channel off, so "while off" must be absent from the final
        // text.
        SetIni("CycleThread", "");
        ASSERT_TRUE(WaitUntil([&] { return !manager.IsEnabled(kTraceCycleThread); }, kTimeoutMs));
        manager.Trace(kTraceCycleThread, "while off");
        manager.Shutdown();
    }
    // Another run appends to the same file: still one byte-order mark (checked by the reader).
    {
        // The second run reuses the fixture home, so TRACE=1 is still in the INI.
        SetIni("CycleThread", "OPEN:TRUE");
        CDebugMgr manager(TestOptions());
        ASSERT_TRUE(manager.Startup());
        ASSERT_TRUE(WaitUntil([&] { return manager.IsEnabled(kTraceCycleThread); }, kTimeoutMs));
        manager.Trace(kTraceCycleThread, "next run");
        manager.Shutdown();
    }
    EXPECT_EQ(MaskTimeStamps(TraceText("CycleThread")),
              "<time> first\r\n<time> second\r\n<time> next run\r\n");
}

// lstat reads a link's own mode rather than its target's; masking with 07777 keeps the permission
// and special bits and drops the file type.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Traces and the INI hold agent addresses and account names: the administrators' group may read
// them, no other account. What an older version left open is tightened at start, without
// following a link planted among the traces; new trace files are created so.
TEST_F(DebugMgrTest, TracesAndTheIniAreKeptFromOtherAccounts) {
    // If an administrators group exists, the group may read: files 0640 and the folder 0750;
    // otherwise owner only, 0600 and 0700.
    const bool group = platform::AdministratorsGroupId().has_value();
    const mode_t file = group ? 0640 : 0600;
    SetIni("TRACE", "1");
    SetIni("CycleThread", "OPEN:TRUE");
    // Files and folder start looser (0644, 0755) so that Startup has something to tighten; chmod
    // after mkdir because the umask may narrow the mode mkdir asked for.
    ASSERT_EQ(chmod(IniPath().c_str(), 0644), 0);
    ASSERT_EQ(mkdir(home_.File("Debug").c_str(), 0755), 0);
    ASSERT_EQ(chmod(home_.File("Debug").c_str(), 0755), 0);
    const std::string outside = home_.File("outside.txt");
    for (const std::string& path :
         {home_.File("Debug/D_MardokInfo.log"), home_.File("Debug/D_MardokInfo_20200101000000.log"),
          outside}) {
        std::ofstream(path) << "old";
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    // D_Link.log points at outside.txt; outside.txt keeping 0644 below shows the link was not
    // followed.
    ASSERT_EQ(symlink(outside.c_str(), home_.File("Debug/D_Link.log").c_str()), 0);

    CDebugMgr manager(TestOptions());
    ASSERT_TRUE(manager.Startup());
    // Checked straight after Startup, before any trace, so the tightening must happen within
    // Startup.
    EXPECT_EQ(ModeOf(IniPath()), file);
    EXPECT_EQ(ModeOf(home_.File("Debug")), group ? 0750u : 0700u);
    EXPECT_EQ(ModeOf(home_.File("Debug/D_MardokInfo.log")), file);
    EXPECT_EQ(ModeOf(home_.File("Debug/D_MardokInfo_20200101000000.log")), file);
    EXPECT_EQ(ModeOf(outside), 0644u);
    ASSERT_TRUE(WaitUntil([&] { return manager.IsEnabled(kTraceCycleThread); }, kTimeoutMs));
    manager.Trace(kTraceCycleThread, "new file");
    manager.Shutdown();
    // Checked after Shutdown, once the new trace file has been created by the writer.
    EXPECT_EQ(ModeOf(home_.File("Debug/D_CycleThread.log")), file);
}

TEST_F(DebugMgrTest, AgentCheckTracesOnlyAddressesInsideItsFilter) {
    SetIni("TRACE", "1");
    SetIni("AgentCheck", "IP:10.0.0.1-10.0.0.9;10.0.1.1");
    CDebugMgr manager(TestOptions());
    ASSERT_TRUE(manager.Startup());
    ASSERT_TRUE(WaitUntil([&] { return manager.IsEnabled(kTraceAgentCheck); }, kTimeoutMs));
    for (const uint32_t address :
         {0x0A000000u, 0x0A000001u, 0x0A000009u, 0x0A00000Au, 0x0A000101u, 0x0A000102u}) {
        manager.TraceAgent(address, "checked in");
    }
    // Waiting for the last address inside the filter ensures the first batch is written before the
    // filter changes.
    ASSERT_TRUE(WaitUntil(
        [&] { return TraceText("AgentCheck").find("10.0.1.1") != std::string::npos; }, kTimeoutMs));

    // A changed filter replaces the old one.
    SetIni("AgentCheck", "IP:10.0.0.20");
    LetSettingsSettle();
    manager.TraceAgent(0x0A000001, "old range");
    manager.TraceAgent(0x0A000014, "new range");
    manager.Shutdown();

    EXPECT_EQ(MaskTimeStamps(TraceText("AgentCheck")),
              "<time> 10.0.0.1 checked in\r\n"
              "<time> 10.0.0.9 checked in\r\n"
              "<time> 10.0.1.1 checked in\r\n"
              "<time> 10.0.0.20 new range\r\n");
}

// The dump handler fires once for each new text that carries OUTPUT_INFO:TRUE: the reordered pairs
// count as new text (dump 2), while text without OUTPUT_INFO adds none.
TEST_F(DebugMgrTest, TimerDumpIsRequestedOncePerNewSettingsText) {
    std::atomic<int> dumps{0};
    SetIni("TRACE", "1");
    SetIni("TimerThread", "OPEN:TRUE|OUTPUT_INFO:TRUE");
    CDebugMgr manager(TestOptions());
    // The handler is set before Startup so that the first poll's dump is counted; the counter is
    // atomic because it is bumped off the test thread.
    manager.SetTimerDumpHandler([&] { ++dumps; });
    ASSERT_TRUE(manager.Startup());
    ASSERT_TRUE(WaitUntil([&] { return dumps.load() == 1; }, kTimeoutMs));
    LetSettingsSettle();
    EXPECT_EQ(dumps.load(), 1);  // the same text is not parsed again on every poll

    SetIni("TimerThread", "OUTPUT_INFO:TRUE|OPEN:TRUE");
    ASSERT_TRUE(WaitUntil([&] { return dumps.load() == 2; }, kTimeoutMs));
    SetIni("TimerThread", "OPEN:TRUE");
    LetSettingsSettle();
    EXPECT_EQ(dumps.load(), 2);
    EXPECT_TRUE(manager.IsEnabled(kTraceTimerThread));

    // Time 0 gives a stamped line, and kTimerNoTimeStamp one without a stamp, as the expected text
    // shows.
    manager.TraceTimer(0, "Task", "ran");
    manager.TraceTimer(CDebugMgr::kTimerNoTimeStamp, "Task", "listed");
    SetIni("TimerThread", "");
    ASSERT_TRUE(WaitUntil([&] { return !manager.IsEnabled(kTraceTimerThread); }, kTimeoutMs));
    manager.TraceTimer(0, "Task", "while off");
    manager.TraceTimerDump("Task", "dumped while off");  // the dump is written regardless
    manager.Shutdown();

    EXPECT_EQ(MaskTimeStamps(TraceText("TimerThread")),
              "<time> Timer \"Task\" ran\r\n"
              "Timer \"Task\" listed\r\n"
              "Timer \"Task\" dumped while off\r\n");
}

// A 60 s writer pass keeps the writer asleep, so Shutdown itself must wake it and flush all 200
// lines in order, within 5 s.
TEST_F(DebugMgrTest, ShutdownWritesEveryLineQueuedBeforeIt) {
    SetIni("TRACE", "1");
    SetIni("MardokInfo", "OPEN:TRUE");
    CDebugMgr::Options options = TestOptions();
    options.writerPassMs = 60000;  // the writer is asleep when the lines are queued
    CDebugMgr manager(options);
    ASSERT_TRUE(manager.Startup());
    ASSERT_TRUE(WaitUntil([&] { return manager.IsEnabled(kTraceMardokInfo); }, kTimeoutMs));
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i)
        manager.Trace(kTraceMardokInfo, platform::Format("line %d", i));
    const uint64_t started = platform::MonotonicMs();
    manager.Shutdown();
    EXPECT_LT(platform::MonotonicMs() - started, 5000u);

    const std::string text = TraceText("MardokInfo");
    size_t position = 0;
    for (int i = 0; i < kLines; ++i) {
        position = text.find(platform::Format(" line %d\r\n", i), position);
        ASSERT_NE(position, std::string::npos) << "line " << i << " missing or out of order";
    }
}

// A home folder that is a regular file makes creating Debug under it fail with ENOTDIR, and
// exactly one error record must report it.
TEST_F(DebugMgrTest, StartupFailsAndReportsWhenTheDebugFolderCannotBeCreated) {
    // The event log lives under TESSIL3_HOME; the trace home is a regular file.
    const char* previous = std::getenv("TESSIL3_HOME");
    // The value is copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TESSIL3_HOME", home_.Path().c_str(), 1);
    SetEventSource("DebugMgrTest", "tester");
    std::ofstream(home_.File("not-a-folder")) << "x";

    CDebugMgr::Options options = TestOptions();
    options.homeFolder = home_.File("not-a-folder");
    {
        CDebugMgr manager(options);
        EXPECT_FALSE(manager.Startup());
        manager.Shutdown();  // harmless after a failed start
    }
    // The event log is read while TESSIL3_HOME still points at the temporary home, then the source
    // and the variable are restored.
    const auto records = platform::ReadEventLog(platform::EventLogPath("DebugMgrTest"));
    SetEventSource("", "");
    if (previous != nullptr) {
        setenv("TESSIL3_HOME", saved.c_str(), 1);
    } else {
        unsetenv("TESSIL3_HOME");
    }

    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kEventError);
    EXPECT_EQ(records[0].text, platform::Format("Create Directory Failed.(ErrorNum: %d)", ENOTDIR));
}

}  // namespace
