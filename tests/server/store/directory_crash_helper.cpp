// Loads the directory in the folder given as argv[1], then replaces and saves both lists with
// the content of round argv[2], argv[2] + 1, ... and backs them up every few rounds, until it is
// killed. It ends by itself after 100,000 rounds or 30 s, so a lost helper cannot run on.
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "server/store/agent_group_data.h"
#include "tests/server/store/directory_crash_content.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: directory_crash_helper <folder> <first round>\n");
        return 2;
    }
    CAgentAndGroupData::Options options;
    options.homeFolder = argv[1];
    CAgentAndGroupData store(options);
    store.SetIdentitySource([] { return directory_crash::kIdentity; });
    if (!store.Startup()) return 3;
    const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint64_t deadline = platform::MonotonicMs() + 30000;
    for (uint32_t round = first; round < first + 100000 && platform::MonotonicMs() < deadline;
         ++round) {
        store.ReplaceAgents(directory_crash::GuidFor(round), directory_crash::AgentsFor(round));
        store.ReplaceGroups(directory_crash::GuidFor(round), directory_crash::GroupsFor(round));
        if (!store.SaveDirty()) return 4;
        if (round % 3 == 0) store.BackUp();
    }
    return 0;
}
