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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/standby_server.h"
#include "tools/agent-sim/agent_sim.h"

namespace {

using agent_sim::Fault;
using agent_sim::Outcome;
using testing_support::QuietAgents;

constexpr uint32_t kComputers = 1000;
constexpr uint32_t kFirstId = 1000;
constexpr int kServerStartMs = 20000;
// Long enough for the server to read every header it is sent and act on it.
constexpr auto kSettle = std::chrono::seconds(3);

// A server of its own for each attack; an empty ini leaves every setting at its default.
std::unique_ptr<testing_support::StandbyServer> StartServer(const std::string& ini) {
    auto server = std::make_unique<testing_support::StandbyServer>(
        RIVALTSERVER3_PATH, testing_support::StandbyServer::Options{kFirstId, kComputers, ini, ""});
    if (server->WaitUntilStarted(kServerStartMs)) return server;
    std::fprintf(stderr, "hostile_agents_bench: the server did not start\n");
    return nullptr;
}

double ResidentMiB(const testing_support::StandbyServer& server) {
    return server.ResidentKb() / 1024.0;
}

bool HugeHeaders() {
    const auto standby = StartServer("");
    if (!standby) return false;
    const double idle = ResidentMiB(*standby);
    std::atomic<bool> release{false};
    auto hold = [&](uint32_t count) {
        agent_sim::RunConfig config =
            QuietAgents(standby->Address(), count, kFirstId, Fault::kHugeHeader, 30000);
        config.cancel = &release;
        return std::thread([config] { agent_sim::RunAgents(config); });
    };
    std::thread first = hold(20);
    std::this_thread::sleep_for(kSettle);
    const double with20 = ResidentMiB(*standby);
    std::thread more = hold(40);
    std::this_thread::sleep_for(kSettle);
    const double with60 = ResidentMiB(*standby);
    release = true;
    first.join();
    more.join();
    std::printf("huge headers: resident %.1f MiB idle, %.1f MiB with 20, %.1f MiB with 60\n", idle,
                with20, with60);
    return true;
}

bool ResetsBeyondTheLimit() {
    const auto standby = StartServer("");
    if (!standby) return false;
    agent_sim::RunConfig resets =
        QuietAgents(standby->Address(), 600, kFirstId, Fault::kReset, 10000);
    resets.rampMs = 40;
    const agent_sim::Summary reset = agent_sim::RunAgents(resets);
    const agent_sim::Summary good =
        agent_sim::RunAgents(QuietAgents(standby->Address(), 128, kFirstId, Fault::kNone, 20000));
    const uint32_t completed = good.Count(Outcome::kCompleted);
    std::printf(
        "%u resets in %.3f s, then 128 good check-ins: %u completed, %u failed (%u refused)\n",
        reset.Count(Outcome::kReset), reset.seconds, completed, 128 - completed,
        good.Count(Outcome::kRefused));
    return true;
}

bool ManyResets() {
    const auto standby = StartServer("[CONFIG]\nMAX_CONNECTION=5000\n");
    if (!standby) return false;
    const size_t before = standby->Descriptors();
    const agent_sim::Summary reset = agent_sim::RunAgents(
        QuietAgents(standby->Address(), 20000, kFirstId, Fault::kReset, 60000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%u resets in %.1f s: the server holds %zu descriptors (%zu before)\n",
                reset.Count(Outcome::kReset), reset.seconds, standby->Descriptors(), before);
    return true;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const bool ok = HugeHeaders() && ResetsBeyondTheLimit() && ManyResets();
    return ok ? 0 : 1;
}
