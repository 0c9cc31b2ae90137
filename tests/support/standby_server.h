// What load runs and process tests of the standby server share: the server as a real process in
// Standby Mode (no primary server configured) with a home folder seeded as a download would leave
// it, and the quiet agent runs that drive it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process_runner.h"
#include "tools/agent-sim/agent_sim.h"

namespace testing_support {

// A configuration and `count` computers with consecutive ids from `firstId` in the directory
// files of `home`, so that agents with those ids can complete their check-ins.
void SeedComputers(const std::string& home, uint32_t firstId, uint32_t count);

// `count` agents with ids from `firstId` against address:8246, without per-agent or progress
// lines, each within durationMs.
agent_sim::RunConfig QuietAgents(const std::string& address, uint32_t count, uint32_t firstId,
                                 agent_sim::Fault fault, uint32_t durationMs);

// "RivaltServer3 -debug" in a temporary home seeded with computers, listening for agents on a
// loopback address of this process's own. It is stopped (SIGINT) when the object goes, if the
// owner has not stopped it.
class StandbyServer {
public:
    struct Options {
        uint32_t firstId = 1000;
        uint32_t computers = 1000;
        std::string ini;        // RivaltServer3.ini; empty: every setting at its default
        std::string clockRate;  // TESSIL3_TEST_CLOCK_RATE; empty: the real clock
    };

    StandbyServer(const std::string& program, const Options& options);
    ~StandbyServer();
    StandbyServer(const StandbyServer&) = delete;
    StandbyServer& operator=(const StandbyServer&) = delete;

    // Waits (at most timeoutMs) until every stage is up (event-log message 1001): the server
    // takes agents and has opened what it keeps open.
    bool WaitUntilStarted(int timeoutMs) const;
    // SIGINT, then the exit status (-1 when it did not end within a minute).
    int Stop();

    const std::string& Address() const { return address_; }
    pid_t Pid() const { return process_->Pid(); }
    std::string Output() const { return process_->Output(); }
    uint64_t ResidentKb() const { return ProcessStatusField(Pid(), "VmRSS"); }
    size_t Descriptors() const { return OpenDescriptorCount(Pid()); }

private:
    TempFolder home_;
    const std::string address_ = PrivateLoopbackAddress();
    std::unique_ptr<ProcessRunner> process_;
    bool stopped_ = false;
};

}  // namespace testing_support
