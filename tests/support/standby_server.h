// What load runs and process tests of the standby server share: a home folder seeded as a
// download would leave it (a configuration and computers in one group), the probe that tells
// when a started server takes agents, and the quiet agent runs that drive it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/agent-sim/agent_sim.h"

namespace testing_support {

// A configuration and `count` computers with consecutive ids from `firstId` in the directory
// files of `home`, so that agents with those ids can complete their check-ins.
void SeedComputers(const std::string& home, uint32_t firstId, uint32_t count);

// The server takes connections on address:8246 (the probe's own connection closes at once).
bool AcceptsAgents(const std::string& address);

// `count` agents with ids from `firstId` against address:8246, without per-agent or progress
// lines, each within durationMs.
agent_sim::RunConfig QuietAgents(const std::string& address, uint32_t count, uint32_t firstId,
                                 agent_sim::Fault fault, uint32_t durationMs);

}  // namespace testing_support
