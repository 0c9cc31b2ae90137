#include "tests/support/standby_server.h"

#include <vector>

#include "comm/host_info.h"
#include "comm/zcp_socket.h"
#include "server/agents/agent_protocol.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"

namespace testing_support {

void SeedComputers(const std::string& home, uint32_t firstId, uint32_t count) {
    CConfigData config(home);
    config.Startup();
    CAgentAndGroupData::Options options;
    options.homeFolder = home;
    CAgentAndGroupData directory(options);
    directory.SetIdentitySource([&config] { return config.GetInstallationId(); });
    directory.Startup();
    std::vector<AGENT_ITEM> computers;
    for (uint32_t id = firstId; id < firstId + count; ++id)
        computers.push_back({id, 1, u"pc", u"", 0, 0});
    directory.ReplaceGroups(DirectoryGuid{1}, {{1, 0, u"all"}});
    directory.ReplaceAgents(DirectoryGuid{2}, computers);
    directory.Shutdown();
    config.Shutdown();
}

bool AcceptsAgents(const std::string& address) {
    comm::CZCPSocket probe;
    return probe.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
           probe.Connect(comm::IpTextToAddress(address), agents::kAgentPort);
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

}  // namespace testing_support
