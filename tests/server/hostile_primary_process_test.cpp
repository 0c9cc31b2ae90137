// The standby server as a real process against a primary server that sends too much, and on a disk
// that fills up: a download without end and a list above the cap leave the server's memory bounded
// and its directory as it was; saves on a full disk are reported, their data kept and written once
// there is room again. Loopback only, every wait bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/eventlog.h"
#include "platform/text.h"
#include "server/store/config_data.h"
#include "server/store/directory_file.h"
#include "tests/server/primary_sim_fixture.h"
#include "tests/support/process_runner.h"

using testing_support::ProcessRunner;
using testing_support::ProcessStatusField;
using testing_support::RunToEnd;
using testing_support::TempFolder;
using testing_support::WaitUntil;

namespace {

constexpr char kPassword[] = "hostile secret";
// The most the server may ever hold resident in these runs: about 20 MB of its own, one download
// at its cap (500,000 groups, or the 400,000 computers of usual names whose file the store can
// still read back) with the growth of its buffer, and the lists it mirrors.
constexpr size_t kServerMemoryBoundKb = 200 * 1024;
// What the server holds of its own, with small lists mirrored: about 20 MB.
constexpr size_t kServerOwnMemoryKb = 48 * 1024;
// A sanitizer's shadow memory and quarantine are what a sanitized server's resident size would
// measure: the memory bounds are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
constexpr int kWaitMs = 40000;
// Large pages, so that a list of hundreds of thousands arrives in a few dozen of them.
constexpr uint32_t kPageSize = 20000;
// The server's clock runs thirty times faster: it connects every second, compares the lists' GUIDs
// every 2 s and saves the directory every 10 s.
constexpr char kClockRate[] = "30";

class HostilePrimaryProcess : public PrimarySimFixture {
protected:
    HostilePrimaryProcess() : PrimarySimFixture(kPassword, kPageSize) {}

    // The folder the server keeps its files in; the full-disk test mounts a small filesystem here.
    virtual std::string Home() const { return home_.Path(); }
    virtual std::string EventLogFile() const { return home_.File("EventLog/RIVALTSERVER3.log"); }

    std::map<std::string, std::string> Environment() const {
        return {{"TESSIL3_HOME", Home()},
                {"TESSIL3_NAMESPACE", "hostile" + std::to_string(getpid())},
                {"TESSIL3_SERVICE_DIR", home_.File("services")},
                {"TESSIL3_TEST_CLOCK_RATE", kClockRate},
                {"TESSIL3_TEST_AGENT_ADDRESS", address_}};
    }

    void SetPrimaryServer() {
        std::ofstream(home_.File("verb-input")) << kPassword << "\n";
        ASSERT_EQ(RunToEnd({server_, "-primary", address_, "-password"}, Environment(), 30000,
                           home_.File("verb-input")),
                  0);
    }

    std::vector<platform::EventRecord> Events() const {
        return platform::ReadEventLog(EventLogFile());
    }
    std::vector<platform::EventRecord> EventsWithId(uint32_t id) const {
        std::vector<platform::EventRecord> found;
        for (const auto& record : Events())
            if (record.messageId == id) found.push_back(record);
        return found;
    }
    std::string EventText() const {
        std::string text;
        for (const auto& record : Events())
            text += std::to_string(record.level) + " " + std::to_string(record.messageId) + " " +
                    record.text + "\n";
        return text;
    }

    // Mirrors small lists from a well-behaved primary server until both files are written; the
    // bytes of the computers' and the groups' file.
    std::pair<std::string, std::string> MirrorSmallLists(const std::string& folder) {
        auto sim = StartSim(primary_sim::GenerateLists(300, 5, 1));
        const std::string agents = folder + "/RivaltAgent.dat";
        const std::string groups = folder + "/RivaltAGroup.dat";
        EXPECT_TRUE(WaitUntil(
            [&] {
                return ListsSent() == 2 && std::filesystem::exists(agents) &&
                       std::filesystem::exists(groups);
            },
            kWaitMs))
            << SimLog();
        // Both lists are saved by the same run of the periodic save; let it finish.
        EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(agents + ".tmp"); }, 5000));
        sim->Stop();
        return {testing_support::ReadFile(agents), testing_support::ReadFile(groups)};
    }

    // The installation's directory file as the store loads it.
    DirectoryContent<AGENT_ITEM> LoadComputers(const std::string& folder) const {
        CConfigData config(folder);
        EXPECT_TRUE(config.Startup());
        DirectoryContent<AGENT_ITEM> computers;
        EXPECT_EQ(
            LoadDirectoryFile(folder + "/RivaltAgent.dat", config.GetInstallationId(), &computers),
            LoadResult::kLoaded);
        return computers;
    }

    static void StopServer(ProcessRunner& server) {
        server.Signal(SIGINT);
        ASSERT_EQ(server.WaitForExit(60000), 2) << server.Output();
    }

    TempFolder home_;
    const std::string server_ = RIVALTSERVER3_PATH;
};

// Pages without end: the group list starts over instead of ending. The download is abandoned at
// its cap (500,000 records) and again each time the list is tried, reported once, and the server's
// peak resident size stays under the bound; the directory keeps its list, in memory and in its
// files (a replaced list would have been saved at stop). The group list is asked for first in each
// round and its unending download keeps the shared request code busy, so only groups are tried.
TEST_F(HostilePrimaryProcess, EndlessPagesCannotGrowTheServerBeyondItsBound) {
    SetPrimaryServer();
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    const auto [agents, groups] = MirrorSmallLists(Home());

    auto sim =
        StartSim(primary_sim::GenerateLists(3000, 5000, 2), primary_sim::Fault::kEndlessPages);
    size_t highest = 0;
    const auto sample = [&] {
        highest = std::max(highest, ProcessStatusField(server.Pid(), "VmHWM"));
        return highest;
    };
    ASSERT_TRUE(WaitUntil([&] { return sample() && !EventsWithId(1210).empty(); }, kWaitMs))
        << EventText() << SimLog();
    // More rounds of the same list: refused again, not reported again, and the memory of each
    // abandoned download given back (between two rounds the server is at its own size again).
    const size_t pagesSoFar = SimLogCount("of groups sent");
    size_t lowest = SIZE_MAX;
    ASSERT_TRUE(WaitUntil(
        [&] {
            sample();
            if (SimLogCount("of groups sent") >= pagesSoFar + 100) {
                lowest = std::min(lowest, ProcessStatusField(server.Pid(), "VmRSS"));
            }
            return SimLogCount("of groups sent") >= pagesSoFar + 250;
        },
        kWaitMs));
    StopServer(server);

    if (kMemoryMeasured) {
        EXPECT_LE(highest, kServerMemoryBoundKb) << "peak resident size, KiB";
        EXPECT_LE(lowest, kServerOwnMemoryKb) << "resident size between rounds, KiB";
    }
    std::vector<platform::EventRecord> refused = EventsWithId(1210);
    std::erase_if(refused, [](const platform::EventRecord& record) {
        return record.text.find("Data Type: 2;") == std::string::npos;
    });
    ASSERT_EQ(refused.size(), 1u) << EventText();
    EXPECT_EQ(refused[0].level, 1);
    EXPECT_NE(refused[0].text.find("Records: 500001 (at most 500000)"), std::string::npos)
        << refused[0].text;
    EXPECT_EQ(SimLogCount("end of groups sent"), 1u) << "only the first, small list ended";
    EXPECT_EQ(testing_support::ReadFile(home_.File("RivaltAGroup.dat")), groups);
    EXPECT_EQ(testing_support::ReadFile(home_.File("RivaltAgent.dat")), agents);
}

// A primary server with more computers than the store could read back from its file (once such a
// list was saved as a file over the read limit, which the next start refused, restoring a small
// backup over it).
// The download is abandoned as soon as its file would pass the read limit; the directory file
// keeps the 300 computers it had, and they are what a restart loads.
TEST_F(HostilePrimaryProcess, ComputerListAboveTheCapLeavesTheOldDirectory) {
    SetPrimaryServer();
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    const std::string agents = MirrorSmallLists(Home()).first;

    const primary_sim::ObjectLists large = primary_sim::GenerateLists(420000, 5, 2);
    DirectoryFileBudget budget(kDirectoryAgents);
    bool fits = true;
    for (const primary_sim::Computer& computer : large.computers) {
        AGENT_ITEM item;
        item.name = computer.name;
        item.alias = computer.alias;
        fits = budget.Add(item);
    }
    ASSERT_FALSE(fits) << "the list must be above the cap";

    auto sim = StartSim(large);
    size_t highest = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            highest = std::max(highest, ProcessStatusField(server.Pid(), "VmHWM"));
            return !EventsWithId(1210).empty();
        },
        kWaitMs))
        << EventText() << SimLog();
    StopServer(server);

    if (kMemoryMeasured) {
        EXPECT_LE(highest, kServerMemoryBoundKb) << "peak resident size, KiB";
    }
    EXPECT_NE(EventsWithId(1210)[0].text.find("Data Type: 1;"), std::string::npos);
    EXPECT_EQ(SimLogCount("end of computers sent"), 1u) << "only the small list ended";
    EXPECT_EQ(testing_support::ReadFile(home_.File("RivaltAgent.dat")), agents);
    EXPECT_EQ(LoadComputers(Home()).items.size(), 300u);
}

// The server's home on a filesystem of 512 KiB inside a mount namespace of its own (its event log
// bound to a folder outside, so that the records can be written and read); the test reaches the
// files through /proc/<pid>/root.
class FullDiskProcess : public HostilePrimaryProcess {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home_.File("mnt"));
        std::filesystem::create_directories(home_.File("eventlog"));
        // Mounting needs a private mount namespace and the right to mount in it.
        const int probe =
            RunToEnd({"/usr/bin/unshare", "-m", "--propagation", "private", "/usr/bin/mount", "-t",
                      "tmpfs", "-o", "size=64k", "tmpfs", home_.File("mnt")},
                     {}, 10000);
        if (probe != 0)
            GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not "
                            "permitted here; the unit tests' write seam covers this";
    }

    std::string Home() const override { return home_.File("mnt"); }
    std::string EventLogFile() const override { return home_.File("eventlog/RIVALTSERVER3.log"); }
    // The server's home as the test sees it while the server runs.
    std::string Inside(const ProcessRunner& server) const {
        return "/proc/" + std::to_string(server.Pid()) + "/root" + Home();
    }

    std::unique_ptr<ProcessRunner> StartOnSmallDisk() {
        const std::string script =
            "mount -t tmpfs -o size=512k,mode=0700 tmpfs \"$HOME_MNT\" && "
            "mkdir \"$HOME_MNT/EventLog\" && mount --bind \"$LOG_DIR\" \"$HOME_MNT/EventLog\" && "
            "printf '%s\\n' \"$PASSWORD\" | \"$SERVER\" -primary \"$PRIMARY\" -password && "
            "exec \"$SERVER\" -debug";
        auto environment = Environment();
        environment.insert({{"HOME_MNT", Home()},
                            {"LOG_DIR", home_.File("eventlog")},
                            {"PASSWORD", kPassword},
                            {"SERVER", server_},
                            {"PRIMARY", address_}});
        return std::make_unique<ProcessRunner>(
            std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/usr/bin/sh", "-c", script},
            environment, home_.File("stdout"));
    }

    // Writes until the filesystem is full.
    static void FillDisk(const std::string& folder) {
        std::ofstream filler(folder + "/filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i)
            filler.flush();
    }

    // Checks agents in until they are served (the server must first notice that the primary
    // server is gone); true when all of them completed.
    bool CheckIn(uint32_t firstId, const char* name) {
        return WaitUntil(
            [&] {
                return RunToEnd(
                           {AGENT_SIM_PATH, "--server", address_, "--agents", "20", "--first-id",
                            std::to_string(firstId), "--name", name, "--duration-s", "10"},
                           {}, 20000) == 0;
            },
            kWaitMs);
    }

    std::vector<platform::EventRecord> SaveFailures() const {
        std::vector<platform::EventRecord> found;
        for (const auto& record : Events())
            if (record.messageId == 1430 || record.messageId == 1431) found.push_back(record);
        return found;
    }

    size_t CheckedIn(const std::string& folder, const std::string& prefix) const {
        const auto computers = LoadComputers(folder);
        return std::count_if(computers.items.begin(), computers.items.end(),
                             [&](const AGENT_ITEM& computer) {
                                 return platform::Utf16ToUtf8(computer.name).rfind(prefix, 0) == 0;
                             });
    }
};

// Check-ins while the disk is full: the periodic save fails, one warning for the whole run with
// the reason (ENOSPC), the file as it was. With room again the next periodic save writes every
// check-in. Full again, the final save at stop fails: an error. The exit code stays 2, the stop
// itself having been orderly (the watchdog and the service manager take anything else for a
// crash).
TEST_F(FullDiskProcess, SaveFailuresAreReportedAndTheDataWrittenOnceThereIsRoom) {
    auto server = StartOnSmallDisk();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Inside(*server)); }, 10000));
    const std::string inside = Inside(*server);
    const auto mirrored = MirrorSmallLists(inside);
    ASSERT_FALSE(mirrored.first.empty());

    ASSERT_TRUE(CheckIn(1000, "room-%u")) << "served once the primary server is gone";
    FillDisk(inside);
    ASSERT_TRUE(CheckIn(1020, "full-%u"));
    ASSERT_TRUE(WaitUntil([&] { return !SaveFailures().empty(); }, kWaitMs)) << EventText();
    // The next periodic save (10 s later at this clock rate) fails within the same run.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    ASSERT_EQ(SaveFailures().size(), 1u) << EventText();
    EXPECT_EQ(SaveFailures()[0].level, 2);
    EXPECT_NE(SaveFailures()[0].text.find(
                  "Data Type: 1; Error Location: 116, Reason: " + std::to_string(ENOSPC) + "|0."),
              std::string::npos)
        << SaveFailures()[0].text;
    EXPECT_EQ(CheckedIn(inside, "full-"), 0u) << "nothing written while the disk is full";

    std::filesystem::remove(inside + "/filler");
    ASSERT_TRUE(WaitUntil([&] { return CheckedIn(inside, "full-") == 20; }, kWaitMs))
        << EventText();
    EXPECT_EQ(CheckedIn(inside, "room-"), 20u);

    FillDisk(inside);
    ASSERT_TRUE(CheckIn(1040, "lost-%u"));
    server->Signal(SIGINT);
    ASSERT_EQ(server->WaitForExit(60000), 2) << server->Output();
    const auto failures = SaveFailures();
    ASSERT_GE(failures.size(), 2u) << EventText();
    EXPECT_EQ(failures.back().level, 1) << "the final save's failure is an error";
    EXPECT_NE(failures.back().text.find("Data Type: 1;"), std::string::npos);
    EXPECT_NE(EventText().find("Standby Server Exit. Exit Code: 2"), std::string::npos);
}

}  // namespace
