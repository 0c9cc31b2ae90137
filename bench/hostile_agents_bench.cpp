// Hostile agents against the real standby server (RivaltServer3 -debug in Standby Mode, 1,000
// computers in its directory, its real clock), driven in-process by the substitute agent
// (tools/agent-sim). Three attacks, each against a server of its own:
//   1. memory: 20 and then 60 connections that each announce a 100,000,000-byte body and send
//      nothing more; the server's resident memory before and while they are held;
//   2. resets beyond the limit: 600 connect-and-reset connections within 40 ms (default session
//      limit 500), then at once 128 good check-ins; how many of them do not complete;
//   3. many resets: 20,000 connect-and-reset connections (MAX_CONNECTION 5000), then the
//      descriptors the server holds two seconds later.
// Not a Google Benchmark program: it prints the figures and exits 1 only when a server does not
// start. Every phase is bounded in time; the run takes about half a minute. Command-line
// arguments are ignored.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/process_runner.h"
#include "tests/support/standby_server.h"
#include "tools/agent-sim/agent_sim.h"

namespace {

using agent_sim::Fault;
using agent_sim::Outcome;
using testing_support::ProcessStatusField;
using testing_support::QuietAgents;

constexpr uint32_t kComputers = 1000;
constexpr uint32_t kFirstId = 1000;
constexpr int kServerStartMs = 20000;
// Long enough for the server to read every header it is sent and act on it.
constexpr auto kSettle = std::chrono::seconds(3);

// One server process with a seeded home; an empty ini leaves every setting at its default.
class Standby {
public:
    explicit Standby(const std::string& ini) {
        testing_support::SeedComputers(home_.Path(), kFirstId, kComputers);
        std::ofstream(home_.File("RivaltServer3.ini")) << ini;
        server_ = std::make_unique<testing_support::ProcessRunner>(
            std::vector<std::string>{RIVALTSERVER3_PATH, "-debug"},
            std::map<std::string, std::string>{
                {"TESSIL3_HOME", home_.Path()},
                {"TESSIL3_NAMESPACE", "hostile-bench" + std::to_string(getpid())},
                {"TESSIL3_TEST_AGENT_ADDRESS", address_},
                {"TESSIL3_SERVICE_DIR", home_.File("services")}},
            home_.File("server.out"));
        up_ = testing_support::WaitUntil([&] { return testing_support::AcceptsAgents(address_); },
                                         kServerStartMs);
        if (!up_) std::fprintf(stderr, "hostile_agents_bench: the server did not start\n");
    }
    ~Standby() {
        server_->Signal(SIGINT);
        server_->WaitForExit(60000);
    }
    bool Up() const { return up_; }
    const std::string& Address() const { return address_; }
    double ResidentMiB() const { return ProcessStatusField(server_->Pid(), "VmRSS") / 1024.0; }
    size_t Descriptors() const { return testing_support::OpenDescriptorCount(server_->Pid()); }

private:
    testing_support::TempFolder home_;
    const std::string address_ = testing_support::PrivateLoopbackAddress();
    std::unique_ptr<testing_support::ProcessRunner> server_;
    bool up_ = false;
};

bool HugeHeaders() {
    Standby standby("");
    if (!standby.Up()) return false;
    const double idle = standby.ResidentMiB();
    std::atomic<bool> release{false};
    auto hold = [&](uint32_t count) {
        agent_sim::RunConfig config =
            QuietAgents(standby.Address(), count, kFirstId, Fault::kHugeHeader, 30000);
        config.cancel = &release;
        return std::thread([config] { agent_sim::RunAgents(config); });
    };
    std::thread first = hold(20);
    std::this_thread::sleep_for(kSettle);
    const double with20 = standby.ResidentMiB();
    std::thread more = hold(40);
    std::this_thread::sleep_for(kSettle);
    const double with60 = standby.ResidentMiB();
    release = true;
    first.join();
    more.join();
    std::printf("huge headers: resident %.1f MiB idle, %.1f MiB with 20, %.1f MiB with 60\n", idle,
                with20, with60);
    return true;
}

bool ResetsBeyondTheLimit() {
    Standby standby("");
    if (!standby.Up()) return false;
    agent_sim::RunConfig resets =
        QuietAgents(standby.Address(), 600, kFirstId, Fault::kReset, 10000);
    resets.rampMs = 40;
    const agent_sim::Summary reset = agent_sim::RunAgents(resets);
    const agent_sim::Summary good =
        agent_sim::RunAgents(QuietAgents(standby.Address(), 128, kFirstId, Fault::kNone, 20000));
    const uint32_t completed = good.Count(Outcome::kCompleted);
    std::printf(
        "%u resets in %.3f s, then 128 good check-ins: %u completed, %u failed (%u refused)\n",
        reset.Count(Outcome::kReset), reset.seconds, completed, 128 - completed,
        good.Count(Outcome::kRefused));
    return true;
}

bool ManyResets() {
    Standby standby("[CONFIG]\nMAX_CONNECTION=5000\n");
    if (!standby.Up()) return false;
    const size_t before = standby.Descriptors();
    const agent_sim::Summary reset =
        agent_sim::RunAgents(QuietAgents(standby.Address(), 20000, kFirstId, Fault::kReset, 60000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%u resets in %.1f s: the server holds %zu descriptors (%zu before)\n",
                reset.Count(Outcome::kReset), reset.seconds, standby.Descriptors(), before);
    return true;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const bool ok = HugeHeaders() && ResetsBeyondTheLimit() && ManyResets();
    return ok ? 0 : 1;
}
