// The standby server as a real process against the substitute primary server and agents on
// loopback: the operator's "-primary" verb, the login, the download of the directory into its
// files, a change of the primary server's lists, a primary server that goes away and comes back, a
// faulty one, the substitute agents served only while the primary server is away, and the active
// polling that announces the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "comm/mem_socket.h"
#include "comm/password_digest.h"
#include "comm/zcp_transfer.h"
#include "platform/text.h"
#include "server/store/config_data.h"
#include "server/store/directory_file.h"
#include "tests/server/primary_sim_fixture.h"
#include "tests/support/process_runner.h"

using testing_support::ProcessRunner;
using testing_support::RunToEnd;
using testing_support::TempFolder;
using testing_support::WaitUntil;

namespace {

constexpr uint32_t kComputers = 3000;
constexpr uint32_t kGroups = 150;
constexpr uint32_t kPageSize = 500;
constexpr char kPassword[] = "link secret";
// The server's clock runs ten times faster: it connects every 3 s and asks for the lists every
// 6 s. The two lists share one request code, so the second is often fetched only on the next
// round.
constexpr char kClockRate[] = "10";
constexpr int kRoundsMs = 20000;

class StandbyProcess : public PrimarySimFixture {
protected:
    StandbyProcess() : PrimarySimFixture(kPassword, kPageSize) {}

    static std::string Namespace() { return "standby" + std::to_string(getpid()); }

    void SetUp() override {
        std::ofstream ini(home_.File("RivaltServer3.ini"));
        ini << "[DEBUG]\nTRACE=1\nMardokInfo=OPEN:TRUE\nMardokDisposal=OPEN:TRUE\n";
    }

    std::map<std::string, std::string> Environment() const {
        return {{"TESSIL3_HOME", home_.Path()},
                {"TESSIL3_NAMESPACE", Namespace()},
                {"TESSIL3_SERVICE_DIR", home_.File("services")},
                {"TESSIL3_TEST_CLOCK_RATE", kClockRate},
                {"TESSIL3_TEST_AGENT_ADDRESS", address_}};
    }

    // Runs "RivaltServer3 -primary ..." with input as its standard input.
    int RunPrimaryVerb(std::vector<std::string> arguments, const std::string& input = "") {
        std::ofstream(home_.File("verb-input")) << input;
        arguments.insert(arguments.begin(), server_);
        return RunToEnd(arguments, Environment(), 30000, home_.File("verb-input"));
    }

    // A trace file of the server: UTF-16LE after a byte-order mark.
    std::string Trace(const std::string& channel) const {
        const std::string bytes =
            testing_support::ReadFile(home_.File("Debug/D_" + channel + ".log"));
        std::u16string text;
        for (size_t at = 2; at + 1 < bytes.size(); at += 2)
            text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[at]) |
                                                 static_cast<uint8_t>(bytes[at + 1]) << 8));
        return platform::Utf16ToUtf8(text);
    }

    // Runs agent-sim against the server's agent listener; its exit status and its output.
    int RunAgents(const std::vector<std::string>& options, std::string* output) {
        std::vector<std::string> argv = {AGENT_SIM_PATH, "--server", address_, "--duration-s",
                                         "15"};
        argv.insert(argv.end(), options.begin(), options.end());
        ProcessRunner agents(argv, {}, home_.File("agent-sim.out"));
        const int status = agents.WaitForExit(30000);
        *output = agents.Output();
        return status;
    }

    // The count agent-sim's summary gives for an outcome.
    static int AgentOutcome(const std::string& output, const std::string& outcome) {
        const size_t at = output.find("\n  " + outcome);
        return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 3 + outcome.size());
    }

    void StopServer(ProcessRunner& server) {
        server.Signal(SIGINT);
        ASSERT_EQ(server.WaitForExit(60000), 2) << server.Output();
    }

    // The directory files as the server left them.
    void ExpectDirectoryFiles(const primary_sim::ObjectLists& lists,
                              const primary_sim::PrimarySim& sim) {
        CConfigData config(home_.Path());
        ASSERT_TRUE(config.Startup());
        const DirectoryGuid identity = config.GetInstallationId();
        DirectoryContent<AGENT_ITEM> computers;
        ASSERT_EQ(LoadDirectoryFile(home_.File("RivaltAgent.dat"), identity, &computers),
                  LoadResult::kLoaded);
        DirectoryContent<AGROUP_ITEM> groups;
        ASSERT_EQ(LoadDirectoryFile(home_.File("RivaltAGroup.dat"), identity, &groups),
                  LoadResult::kLoaded);
        EXPECT_EQ(computers.guid, sim.CurrentGuid(primary_sim::kKindComputers));
        EXPECT_EQ(groups.guid, sim.CurrentGuid(primary_sim::kKindGroups));
        ASSERT_EQ(computers.items.size(), lists.computers.size());
        ASSERT_EQ(groups.items.size(), lists.groups.size());
        for (size_t i = 0; i < lists.computers.size(); ++i) {
            const primary_sim::Computer& sent = lists.computers[i];
            const AGENT_ITEM& kept = computers.items[i];
            ASSERT_EQ(std::tie(kept.id, kept.groupId, kept.name, kept.alias, kept.ip),
                      std::tie(sent.id, sent.group, sent.name, sent.alias, sent.ip))
                << "computer " << i;
        }
        for (size_t i = 0; i < lists.groups.size(); ++i) {
            const primary_sim::Group& sent = lists.groups[i];
            const AGROUP_ITEM& kept = groups.items[i];
            ASSERT_EQ(std::tie(kept.id, kept.parentId, kept.name),
                      std::tie(sent.id, sent.parent, sent.name))
                << "group " << i;
        }
    }

    TempFolder home_;
    const std::string server_ = RIVALTSERVER3_PATH;
};

TEST_F(StandbyProcess, PrimaryVerbShowsAndSetsTheConnectionAndRejectsBadInput) {
    const struct {
        std::vector<std::string> arguments;
        std::string input;
        int status;
    } cases[] = {
        {{"-primary"}, "", 0},
        {{"-primary", "primary.example", "-password"}, "first\n", 0},
        {{"-PRIMARY", "127.0.0.9"}, "", 0},  // the address alone keeps the password
        {{"-primary", "has blank"}, "", 1},
        {{"-primary", std::string(256, 'a')}, "", 1},
        {{"-primary", "host", "-password"}, "\n", 1},  // empty password
        {{"-primary", "host", "-password"}, "", 1},    // no input at all
        {{"-primary", "host", "-pw"}, "", 1},
        {{"-primary", "host", "-password", "more"}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0]);
        EXPECT_EQ(RunPrimaryVerb(c.arguments, c.input), c.status);
    }
    // Only the good settings reached the file: the address of the last, the password of the first.
    CConfigData config(home_.Path());
    ASSERT_TRUE(config.Startup());
    EXPECT_EQ(config.GetConnectionSettings().serverAddress, u"127.0.0.9");
    EXPECT_EQ(config.GetConnectionSettings().connectionPassword, comm::PasswordDigest(u"first"));
}

// The whole life of the link: log in and mirror the lists, follow a change of the lists, lose the
// primary server and find it again.
TEST_F(StandbyProcess, MirrorsTheDirectoryFollowsChangesAndReconnects) {
    ASSERT_EQ(RunPrimaryVerb({"-primary", address_, "-password"}, std::string(kPassword) + "\n"),
              0);
    auto sim = StartSim(primary_sim::GenerateLists(kComputers, kGroups, 1));
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));

    ASSERT_TRUE(WaitUntil([&] { return ListsSent() == 2; }, kRoundsMs)) << SimLog();
    EXPECT_EQ(SimLogCount("version check from"), 1u);
    EXPECT_GE(SimLogCount("time sync for"), 1u);
    EXPECT_EQ(RunPrimaryVerb({"-primary"}), 1);  // the running server owns the settings

    // New lists; the login-data notification makes the server log in and compare GUIDs at once.
    sim->Regenerate(kComputers, kGroups);
    ASSERT_EQ(sim->NotifyLoginDataChanged(), 1);
    ASSERT_TRUE(WaitUntil([&] { return ListsSent() == 4; }, kRoundsMs)) << SimLog();

    // The lost primary server is noticed on the next connect run, which fails while it is away
    // (the trace channel is read from the INI file ten seconds after start).
    sim->Stop();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Trace("MardokInfo").find("Fail to connect " + address_) != std::string::npos;
        },
        kRoundsMs))
        << Trace("MardokInfo");
    const primary_sim::ObjectLists lists = primary_sim::GenerateLists(kComputers, kGroups, 2);
    sim = StartSim(lists);  // the same lists under new GUIDs: downloaded again
    ASSERT_TRUE(WaitUntil([&] { return ListsSent() == 6; }, kRoundsMs)) << SimLog();
    EXPECT_EQ(SimLogCount("version check from"), 2u);

    StopServer(server);
    ExpectDirectoryFiles(lists, *sim);
}

// Every page of a faulty primary server carries three bytes too many. The server must abandon the
// download at the first page each time (never asking for the next page, so the simulator never
// reaches an end phase) and start over in a later round; nothing reaches the directory. The group
// list is asked for first in each round and its unfinished download keeps the shared request code
// busy, so only groups are tried here.
TEST_F(StandbyProcess, FaultyPagesNeverReachTheDirectory) {
    ASSERT_EQ(RunPrimaryVerb({"-primary", address_, "-password"}, std::string(kPassword) + "\n"),
              0);
    auto sim = StartSim(primary_sim::GenerateLists(kComputers, kGroups, 1),
                        primary_sim::Fault::kTrailingBytes);
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    ASSERT_TRUE(WaitUntil([&] { return SimLogCount("page 1/1 of groups") >= 2; }, kRoundsMs))
        << SimLog();
    StopServer(server);

    EXPECT_EQ(SimLogCount("page 2/"), 0u);
    EXPECT_EQ(ListsSent(), 0u);
    CConfigData config(home_.Path());
    ASSERT_TRUE(config.Startup());
    DirectoryContent<AGENT_ITEM> computers;
    DirectoryContent<AGROUP_ITEM> groups;
    LoadDirectoryFile(home_.File("RivaltAgent.dat"), config.GetInstallationId(), &computers);
    LoadDirectoryFile(home_.File("RivaltAGroup.dat"), config.GetInstallationId(), &groups);
    EXPECT_TRUE(computers.items.empty());
    EXPECT_TRUE(groups.items.empty());
}

// Agents are refused while the server is logged in to the primary server and checked in, with
// their names and check-in times in the directory file, while it is not.
TEST_F(StandbyProcess, AgentsAreServedOnlyWhileThePrimaryServerIsAway) {
    ASSERT_EQ(RunPrimaryVerb({"-primary", address_, "-password"}, std::string(kPassword) + "\n"),
              0);
    const primary_sim::ObjectLists lists = primary_sim::GenerateLists(kComputers, kGroups, 1);
    auto sim = StartSim(lists);
    std::string agents;
    {
        ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
        ASSERT_TRUE(WaitUntil([&] { return ListsSent() == 2; }, kRoundsMs)) << SimLog();
        EXPECT_EQ(RunAgents({"--agents", "5", "--first-id", "1000"}, &agents), 1);
        EXPECT_EQ(AgentOutcome(agents, "refused (closed before any request)"), 5) << agents;

        sim->Stop();
        ASSERT_TRUE(WaitUntil(
            [&] { return Trace("MardokInfo").find("Fail to connect") != std::string::npos; },
            kRoundsMs));
        EXPECT_EQ(
            RunAgents({"--agents", "20", "--first-id", "1100", "--name", "standby-%u"}, &agents), 0)
            << agents;
        EXPECT_EQ(AgentOutcome(agents, "completed"), 20) << agents;
        StopServer(server);
    }

    CConfigData config(home_.Path());
    ASSERT_TRUE(config.Startup());
    DirectoryContent<AGENT_ITEM> computers;
    ASSERT_EQ(
        LoadDirectoryFile(home_.File("RivaltAgent.dat"), config.GetInstallationId(), &computers),
        LoadResult::kLoaded);
    ASSERT_EQ(computers.items.size(), lists.computers.size());
    for (const AGENT_ITEM& computer : computers.items) {
        const bool checkedIn = computer.id >= 1100 && computer.id < 1120;
        SCOPED_TRACE(computer.id);
        EXPECT_EQ(computer.lastLogin > 0, checkedIn);
        if (checkedIn) {
            EXPECT_EQ(computer.name,
                      u"standby-" + platform::Utf8ToUtf16(std::to_string(computer.id)));
            EXPECT_EQ(computer.ip, 0x7F000001u);
        }
    }

    // The primary server back: once logged in again, agents are refused again.
    const size_t loginsBefore = SimLogCount("login from");
    sim = StartSim(lists);
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    ASSERT_TRUE(WaitUntil([&] { return SimLogCount("login from") > loginsBefore; }, kRoundsMs))
        << SimLog();
    EXPECT_EQ(RunAgents({"--agents", "5", "--first-id", "1100"}, &agents), 1);
    EXPECT_EQ(AgentOutcome(agents, "refused (closed before any request)"), 5) << agents;
    StopServer(server);
}

// Switched on (here through the configuration store, as the console does), active polling
// announces the server's addresses to each address of the range while no primary server is
// linked; the first sweep starts ten seconds after start-up.
TEST_F(StandbyProcess, ActivePollingAnnouncesTheServerToTheRange) {
    {
        CConfigData config(home_.Path());
        ASSERT_TRUE(config.Startup());
        ASSERT_TRUE(config.SetUdpNotify(true, {{0x7F000002, 0x7F000004}}));
        config.Shutdown();
    }
    ProcessRunner listener({AGENT_SIM_PATH, "--listen-notify", "127.0.0.2", "--duration-s", "25"},
                           {}, home_.File("notify.out"));
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    ASSERT_TRUE(WaitUntil(
        [&] { return listener.Output().find("notify from") != std::string::npos; }, 20000))
        << listener.Output();
    StopServer(server);
    const std::string heard = listener.Output();
    const std::string line = heard.substr(heard.find("notify from"));
    EXPECT_NE(line.substr(0, line.find('\n')).find("127.0.0.1"), std::string::npos) << heard;
}

// A console on this machine (here the test, in the server's namespace) reads the status and
// points the running server at a primary server, which it then logs in to at once.
TEST_F(StandbyProcess, ConsoleCommandsReachTheRunningServer) {
    auto sim = StartSim(primary_sim::GenerateLists(10, 2, 1));
    ProcessRunner server({server_, "-debug"}, Environment(), home_.File("stdout"));
    setenv("TESSIL3_NAMESPACE", Namespace().c_str(), 1);
    comm::EnableSharedMemorySockets();
    comm::SetDefaultSystemName("QUENBY3");
    comm::CZCPTransfer console;
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto socket = std::make_unique<comm::CZCPSocket>();
            return socket->Create(comm::CZCPSocket::kKindSharedMemory, comm::kSocketStream) &&
                   socket->Connect(0, 8247) && console.Attach(std::move(socket));
        },
        kRoundsMs));
    const auto ask = [&](uint16_t code, uint16_t status, const comm::Bytes& body,
                         comm::ZcpHeader* reply, comm::Bytes* replyBody) {
        comm::ZcpHeader request = comm::ZcpHeader::Default();
        request.MarkRequest();
        request.code = code;
        request.status = status;
        return console.RequestAndWait(request, body, reply, replyBody, nullptr, 5000);
    };
    const auto linkState = [&] {
        comm::ZcpHeader reply;
        comm::Bytes status;
        uint32_t state = 0;
        if (ask(0xC010, 1, {}, &reply, &status) && status.size() == 576)
            std::memcpy(&state, status.data(), 4);
        return state;
    };
    EXPECT_EQ(linkState(), 2u) << "no primary server configured";

    // The connection-parameter record: flags 1 and 2, the address and the password.
    const std::u16string address = platform::Utf8ToUtf16(address_);
    const std::u16string password = platform::Utf8ToUtf16(kPassword);
    comm::Bytes record(530 + 2 * password.size(), 0);
    const uint32_t flags = 3;
    const uint32_t passwordLength = static_cast<uint32_t>(password.size());
    std::memcpy(record.data(), &flags, 4);
    std::memcpy(record.data() + 8, address.data(), 2 * address.size());
    std::memcpy(record.data() + 520, &passwordLength, 4);
    std::memcpy(record.data() + 528, password.data(), 2 * password.size());
    comm::ZcpHeader reply;
    comm::Bytes body;
    ASSERT_TRUE(ask(0xC111, 1, record, &reply, &body));
    EXPECT_EQ(reply.param1, 1u) << "stored";
    EXPECT_TRUE(WaitUntil([&] { return linkState() == 100; }, kRoundsMs)) << SimLog();

    console.Detach();
    StopServer(server);
    CConfigData config(home_.Path());
    ASSERT_TRUE(config.Startup());
    EXPECT_EQ(config.GetConnectionSettings().serverAddress, address);
    EXPECT_EQ(config.GetConnectionSettings().connectionPassword, comm::PasswordDigest(password));
}

}  // namespace
