// The standby server as a real process and the files it leaves: what an older version left
// readable by every account is tightened at start without following planted links, what it
// writes is readable by root (and the administrators' group for logs, traces and the INI) only,
// and a watchdog that ends at once does not stay a zombie child of the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/account.h"
#include "platform/eventlog.h"
#include "tests/support/process_runner.h"
#include "tests/support/standby_server.h"

using testing_support::ProcessRunner;
using testing_support::RunToEnd;
using testing_support::TempFolder;
using testing_support::WaitUntil;

namespace {

constexpr int kStartMs = 20000;

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// True when the unprivileged account "nobody" can read the file (tests run as root), as a member
// of the given supplementary group when there is one.
bool NobodyCanRead(const std::string& path, std::optional<gid_t> group = std::nullopt) {
    const std::string groups =
        group ? "--groups=" + std::to_string(*group) : std::string("--clear-groups");
    return RunToEnd({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", groups, "/bin/sh",
                     "-c", "exec cat \"$0\" >/dev/null 2>&1", path},
                    {}, 10000) == 0;
}

class PrivateFilesProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Other accounts may enter the home folder, as they may the program folder it usually is:
        // only the files' own modes keep them out.
        ASSERT_EQ(chmod(home_.Path().c_str(), 0755), 0);
    }

    std::map<std::string, std::string> Environment() const {
        return {{"TESSIL3_HOME", home_.Path()},
                {"TESSIL3_NAMESPACE", "private-files" + std::to_string(getpid())},
                {"TESSIL3_SERVICE_DIR", home_.File("services")},
                {"TESSIL3_TEST_AGENT_ADDRESS", testing_support::PrivateLoopbackAddress()}};
    }
    std::vector<platform::EventRecord> Events() const {
        return platform::ReadEventLog(home_.File("EventLog/RIVALTSERVER3.log"));
    }
    bool Started() const {
        const auto events = Events();
        return std::any_of(events.begin(), events.end(),
                           [](const auto& event) { return event.messageId == 1001; });
    }
    std::string EventTexts() const {
        std::string texts;
        for (const auto& event : Events())
            texts += std::to_string(event.messageId) + " " + event.text + "\n";
        return texts;
    }
    // Makes the file readable by every account, as older versions left their files; one that is
    // not there yet gets some content.
    void OpenUp(const std::string& name, const std::string& content = "old") {
        const std::string path = home_.File(name);
        if (!std::filesystem::exists(path)) std::ofstream(path) << content;
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }

    TempFolder home_;
    const std::string server_ = RIVALTSERVER3_PATH;
};

TEST_F(PrivateFilesProcess, FilesAreTightenedAtStartAndKeptFromOtherAccounts) {
    testing_support::SeedComputers(home_.Path(), 1000, 10);
    std::filesystem::copy_file(home_.File("RivaltServer.cfg"), home_.File("RivaltServer.cfg.bak"));
    std::ofstream(home_.File("RivaltServer3.ini")) << "[DEBUG]\nTRACE=1\nCycleThread=OPEN:TRUE\n";
    ASSERT_EQ(mkdir(home_.File("EventLog").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home_.File("Debug").c_str(), 0755), 0);
    for (const char* name : {"EventLog", "Debug"})
        ASSERT_EQ(chmod(home_.File(name).c_str(), 0755), 0);
    const std::vector<std::string> settings = {"RivaltServer.cfg",
                                               "RivaltServer.cfg.bak",
                                               "RivaltAgent.dat",
                                               "RivaltAGroup.dat",
                                               "RivaltServer3_20200101000000.dmp",
                                               "RivaltServer3_20200101000000.mdmp"};
    const std::vector<std::string> logs = {"RivaltServer3.ini", "EventLog/RIVALTSERVER3.log.1",
                                           "Debug/D_MardokInfo.log"};
    for (const auto& name : settings)
        OpenUp(name);
    for (const auto& name : logs)
        OpenUp(name);
    // Links planted at names the server tightens or writes: the files they lead to stay as they
    // were.
    OpenUp("outside.txt", "someone else's");
    for (const char* name : {"RivaltServer.cfg.bad", "RivaltAgent.dat.tmp", "Debug/D_Link.log"})
        ASSERT_EQ(symlink(home_.File("outside.txt").c_str(), home_.File(name).c_str()), 0);

    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    ASSERT_TRUE(WaitUntil([&] { return Started(); }, kStartMs)) << EventTexts();

    const bool group = platform::AdministratorsGroupId().has_value();
    const mode_t logMode = group ? 0640 : 0600;
    for (const auto& name : settings)
        EXPECT_EQ(ModeOf(home_.File(name)), 0600u) << name;
    for (const auto& name : logs)
        EXPECT_EQ(ModeOf(home_.File(name)), logMode) << name;
    EXPECT_EQ(ModeOf(home_.File("EventLog/RIVALTSERVER3.log")), logMode);
    EXPECT_EQ(ModeOf(home_.File("EventLog")), group ? 0750u : 0700u);
    EXPECT_EQ(ModeOf(home_.File("Debug")), group ? 0750u : 0700u);
    EXPECT_EQ(ModeOf(home_.File("outside.txt")), 0644u);
    EXPECT_EQ(testing_support::ReadFile(home_.File("outside.txt")), "someone else's");

    if (geteuid() != 0) {
        GTEST_SKIP() << "reading as another account (setpriv --reuid=nobody) takes root";
    }
    EXPECT_TRUE(NobodyCanRead(home_.File("outside.txt"))) << "the check itself must work";
    for (const auto& name :
         {"RivaltServer.cfg", "RivaltAgent.dat", "RivaltServer3.ini", "EventLog/RIVALTSERVER3.log",
          "Debug/D_MardokInfo.log", "RivaltServer3_20200101000000.dmp"})
        EXPECT_FALSE(NobodyCanRead(home_.File(name))) << name;
    // A member of the administrators' group reads the logs, the traces and the INI, never the
    // settings, the directory or a dump.
    if (const auto administrators = platform::AdministratorsGroupId()) {
        for (const auto& name :
             {"RivaltServer3.ini", "EventLog/RIVALTSERVER3.log", "Debug/D_MardokInfo.log"})
            EXPECT_TRUE(NobodyCanRead(home_.File(name), administrators)) << name;
        for (const auto& name :
             {"RivaltServer.cfg", "RivaltAgent.dat", "RivaltServer3_20200101000000.dmp"})
            EXPECT_FALSE(NobodyCanRead(home_.File(name), administrators)) << name;
    }

    server.Signal(SIGINT);
    ASSERT_EQ(server.WaitForExit(60000), 2);
    // Written again at stop: still the owner's alone.
    EXPECT_EQ(ModeOf(home_.File("RivaltServer.cfg")), 0600u);
    EXPECT_FALSE(NobodyCanRead(home_.File("RivaltServer.cfg")));
}

// The processes whose parent is the given one, running or ended but not yet collected (zombies).
std::vector<pid_t> Children(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing_support::ReadFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// A server restarted while the watchdog of its previous run still guards starts a watchdog of its
// own, which finds the older one and ends at once: the server collects it instead of keeping a
// zombie for its whole life, and still stops cleanly.
TEST_F(PrivateFilesProcess, WatchdogThatEndsAtOnceIsReaped) {
    const auto environment = Environment();
    const std::string wexlo = (std::filesystem::path(server_).parent_path() / "Wexlo3").string();
    ProcessRunner older({wexlo, "-start", "RIVALTSERVER3"}, environment, home_.File("wexlo.out"));
    ProcessRunner server({server_, "-debug"}, environment, home_.File("stdout"));
    // The server started its watchdog before it reported the start, so from then on the watchdog
    // is its child until it has ended and been collected.
    ASSERT_TRUE(WaitUntil([&] { return Started(); }, kStartMs)) << EventTexts();
    EXPECT_TRUE(WaitUntil([&] { return Children(server.Pid()).empty(); }, 5000))
        << "the watchdog that ended is still a zombie child of the server";
    EXPECT_EQ(older.WaitForExit(0), -1) << "the older watchdog still guards";

    server.Signal(SIGINT);
    EXPECT_EQ(server.WaitForExit(60000), 2);
    EXPECT_EQ(RunToEnd({wexlo, "-exit", "RIVALTSERVER3"}, environment), 0);
    EXPECT_EQ(older.WaitForExit(10000), 0);
}

}  // namespace
