/*
 * Prepares and drives a standby server process for tests. SeedComputers starts the configuration
 * and the agent directory on a home folder, writes one group and a run of computers, and shuts
 * both down so the files are complete before the server reads them. StandbyServer seeds its own
 * temporary home, writes the ini when one is given, and starts the program with environment
 * variables pointing it at that home and at its private agent address. WaitUntilStarted polls the
 * event log for message 1001, and Stop sends SIGINT and waits up to a minute. QuietAgents fills a
 * simulator run configuration that prints nothing.
 */
#include "tests/support/standby_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "platform/eventlog.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"

namespace testing_support {

namespace {

constexpr uint32_t kMessageStarted = 1001;

}  // namespace

void SeedComputers(const std::string& home, uint32_t firstId, uint32_t count) {
    // The configuration starts first because the directory's identity source reads the
    // installation id from it; the lambda holds config by reference, so config must outlive the
    // directory's use of it.
    CConfigData config(home);
    config.Startup();
    CAgentAndGroupData::Options options;
    options.homeFolder = home;
    CAgentAndGroupData directory(options);
    directory.SetIdentitySource([&config] { return config.GetInstallationId(); });
    directory.Startup();
    std::vector<AGENT_ITEM> computers;
    // Ids run from firstId to firstId + count - 1, so 1000 and 1000 give 1000 to 1999.
    for (uint32_t id = firstId; id < firstId + count; ++id)
        computers.push_back({id, 1, u"pc", u"", 0, 0});
    directory.ReplaceGroups(DirectoryGuid{1}, {{1, 0, u"all"}});
    directory.ReplaceAgents(DirectoryGuid{2}, computers);
    directory.Shutdown();
    config.Shutdown();
}

agent_sim::RunConfig QuietAgents(const std::string& address, uint32_t count, uint32_t firstId,
                                 agent_sim::Fault fault, uint32_t durationMs) {
    agent_sim::RunConfig config;
    config.server = address;
    config.agentCount = count;
    config.firstId = firstId;
    config.fault = fault;
    config.durationMs = durationMs;
    config.agentLines = false;
    config.progressMs = 0;
    config.log = [](const std::string&) {};
    return config;
}

StandbyServer::StandbyServer(const std::string& program, const Options& options) {
    // home_ and address_ are declared before process_, so both already exist when this body runs
    // and can be handed to the process.
    SeedComputers(home_.Path(), options.firstId, options.computers);
    // The temporary stream flushes and closes at the end of this statement, before the server
    // starts.
    if (!options.ini.empty()) std::ofstream(home_.File("RivaltServer3.ini")) << options.ini;
    std::map<std::string, std::string> environment = {
        {"TESSIL3_HOME", home_.Path()},
        {"TESSIL3_NAMESPACE", "standby-server" + std::to_string(getpid())},
        {"TESSIL3_SERVICE_DIR", home_.File("services")},
        {"TESSIL3_TEST_AGENT_ADDRESS", address_}};
    if (!options.clockRate.empty()) environment["TESSIL3_TEST_CLOCK_RATE"] = options.clockRate;
    process_ = std::make_unique<ProcessRunner>(std::vector<std::string>{program, "-debug"},
                                               environment, home_.File("server.out"));
}

StandbyServer::~StandbyServer() {
    // After Stop, the members are destroyed in reverse order, so the process is gone before home_
    // removes the folder.
    if (!stopped_) Stop();
}

bool StandbyServer::WaitUntilStarted(int timeoutMs) const {
    const std::string log = home_.File("EventLog/RIVALTSERVER3.log");
    return WaitUntil(
        [&] {
            // Re-reads the whole log on each 20 ms poll.
            const std::vector<platform::EventRecord> records = platform::ReadEventLog(log);
            return std::any_of(records.begin(), records.end(), [](const auto& record) {
                return record.messageId == kMessageStarted;
            });
        },
        timeoutMs);
}

int StandbyServer::Stop() {
    // Set before waiting, so the destructor does not signal again even when the wait times out;
    // ProcessRunner's destructor then kills the process.
    stopped_ = true;
    process_->Signal(SIGINT);
    return process_->WaitForExit(60000);
}

}  // namespace testing_support
