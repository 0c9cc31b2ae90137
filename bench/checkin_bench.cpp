// Agent check-ins against the real standby server (RivaltServer3 -debug, Standby Mode, a
// directory of 10,000 computers, MAX_CONNECTION 5000), driven in-process by the substitute agent
// (tools/agent-sim), in four phases:
//   1. rate: rounds of 100 simultaneous agents, alternating with the same rounds run against a
//      trivial loopback echo of the same frames (ask, answer, complete, close; no sessions, no
//      pool, no directory) in a process of its own, like the server; the result is the ratio of
//      the two rates;
//   2. hold: 5000 agents that connect and never answer, until the server holds 5000 sessions;
//      the server's threads and resident memory are read from /proc;
//   3. beyond the limit: 100 more agents, each refused at once (overload);
//   4. after the stalled agents have gone: 5000 quick check-ins, 100 at a time, all completing.
// The server's clock runs twice as fast (TESSIL3_TEST_CLOCK_RATE) so that its one-minute task
// clears the abandoned sessions within 30 s; held sessions stay well below their 30 s (scaled)
// overtime. Every phase is bounded in time; the run takes one to two minutes. Command-line
// arguments (the benchmark library's included) are ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "comm/host_info.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "server/agents/agent_protocol.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"
#include "tests/support/process_runner.h"
#include "tools/agent-sim/agent_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ProcessStatusField;

constexpr uint32_t kComputers = 10000;
constexpr uint32_t kFirstId = 1000;
constexpr uint32_t kConcurrent = 100;
constexpr uint32_t kRateRounds = 20;
constexpr uint32_t kHeld = 5000;
constexpr uint32_t kQuickCheckIns = 5000;
constexpr int kServerStartMs = 20000;
constexpr int kHoldMs = 60000;

// The least a server can do for one check-in: the same two requests and the close, answering on
// the transfer's own threads.
class EchoStandby {
public:
    EchoStandby() {
        listener_.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream);
        listener_.BindW(0, "127.0.0.1");
        listener_.Listen(128);
        listener_.GetSockName(nullptr, &port_);
        accepting_ = std::thread([this] {
            while (auto socket = listener_.Accept())
                Serve(std::move(socket));
        });
    }
    ~EchoStandby() {
        listener_.Shutdown();
        accepting_.join();
        listener_.Close();
        std::lock_guard lock(mutex_);
        connections_.clear();
    }
    uint16_t Port() const { return port_; }

private:
    static void Ask(comm::CZCPTransfer& transfer, uint16_t code) {
        comm::ZcpHeader header = comm::ZcpHeader::Default();
        header.MarkRequest();
        header.code = code;
        transfer.Send(header, nullptr, 0);
    }

    void Serve(std::unique_ptr<comm::CZCPSocket> socket) {
        std::lock_guard lock(mutex_);
        // Finished connections are released here, off their own threads.
        connections_.remove_if([](const auto& transfer) { return !transfer->IsAttached(); });
        auto& transfer = connections_.emplace_back(std::make_unique<comm::CZCPTransfer>());
        transfer->SetRecvCallback(
            [](comm::CZCPTransfer& self, std::unique_ptr<comm::ZcpHeader>& h, comm::Bytes&, int) {
                if (h->code == agents::ZT_S_A_GET_BASIC_INFO) {
                    Ask(self, agents::ZT_S_A_COMPLETE_CHECK);
                } else {
                    self.Detach();
                }
                return 0;
            });
        if (transfer->Attach(std::move(socket))) Ask(*transfer, agents::ZT_S_A_GET_BASIC_INFO);
    }

    comm::CZCPSocket listener_;
    uint16_t port_ = 0;
    std::thread accepting_;
    std::mutex mutex_;
    std::list<std::unique_ptr<comm::CZCPTransfer>> connections_;
};

agent_sim::RunConfig Agents(const std::string& server, uint16_t port, uint32_t count,
                            agent_sim::Fault fault, uint32_t durationMs) {
    agent_sim::RunConfig config;
    config.server = server;
    config.port = port;
    config.agentCount = count;
    config.firstId = kFirstId;
    config.fault = fault;
    config.durationMs = durationMs;
    config.agentLines = false;
    config.progressMs = 0;
    config.log = [](const std::string&) {};
    return config;
}

struct RateResult {
    uint32_t completed = 0;
    double seconds = 0;
    double PerSecond() const { return seconds > 0 ? completed / seconds : 0; }
};

// One round of kConcurrent simultaneous check-ins, added to result.
void CheckInRound(const std::string& server, uint16_t port, RateResult* result) {
    const auto start = Clock::now();
    const agent_sim::Summary summary =
        agent_sim::RunAgents(Agents(server, port, kConcurrent, agent_sim::Fault::kNone, 20000));
    result->seconds += std::chrono::duration<double>(Clock::now() - start).count();
    result->completed += summary.Count(agent_sim::Outcome::kCompleted);
}

// The echo in a child process, forked before this process has any thread. It serves until its
// parent closes the pipe; the port arrives through the other pipe.
struct EchoProcess {
    pid_t pid = -1;
    uint16_t port = 0;
    int keepAlive = -1;
};

EchoProcess StartEcho() {
    int portPipe[2];
    int lifePipe[2];
    if (pipe2(portPipe, O_CLOEXEC) != 0 || pipe2(lifePipe, O_CLOEXEC) != 0) return {};
    EchoProcess echo;
    echo.pid = fork();
    if (echo.pid == 0) {
        close(portPipe[0]);
        close(lifePipe[1]);
        {
            EchoStandby standby;
            const uint16_t port = standby.Port();
            if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
            char end;
            while (read(lifePipe[0], &end, 1) > 0) {
            }
        }
        _exit(0);
    }
    close(portPipe[1]);
    close(lifePipe[0]);
    echo.keepAlive = lifePipe[1];
    if (read(portPipe[0], &echo.port, sizeof echo.port) != sizeof echo.port) echo.port = 0;
    close(portPipe[0]);
    return echo;
}

void StopEcho(const EchoProcess& echo) {
    close(echo.keepAlive);
    waitpid(echo.pid, nullptr, 0);
}

// A home folder with a configuration, 10,000 computers in the directory and the session limit.
void PrepareHome(const testing_support::TempFolder& home) {
    CConfigData config(home.Path());
    config.Startup();
    CAgentAndGroupData::Options options;
    options.homeFolder = home.Path();
    CAgentAndGroupData directory(options);
    directory.SetIdentitySource([&config] { return config.GetInstallationId(); });
    directory.Startup();
    std::vector<AGENT_ITEM> computers;
    for (uint32_t id = kFirstId; id < kFirstId + kComputers; ++id)
        computers.push_back({id, 1, u"pc", u"", 0, 0});
    directory.ReplaceGroups(DirectoryGuid{1}, {{1, 0, u"all"}});
    directory.ReplaceAgents(DirectoryGuid{2}, computers);
    directory.Shutdown();
    config.Shutdown();
    std::ofstream(home.File("RivaltServer3.ini")) << "[CONFIG]\nMAX_CONNECTION=5000\n";
}

bool Accepts(const std::string& address) {
    comm::CZCPSocket probe;
    return probe.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
           probe.Connect(comm::IpTextToAddress(address), agents::kAgentPort);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const EchoProcess echoProcess = StartEcho();
    if (echoProcess.port == 0) {
        std::fprintf(stderr, "checkin_bench: the echo process did not start\n");
        return 1;
    }
    testing_support::TempFolder home;
    PrepareHome(home);
    const std::string address = testing_support::PrivateLoopbackAddress();
    testing_support::ProcessRunner server(
        {RIVALTSERVER3_PATH, "-debug"},
        {{"TESSIL3_HOME", home.Path()},
         {"TESSIL3_NAMESPACE", "checkin-bench" + std::to_string(getpid())},
         {"TESSIL3_TEST_AGENT_ADDRESS", address},
         {"TESSIL3_SERVICE_DIR", home.File("services")},
         {"TESSIL3_TEST_CLOCK_RATE", "2"}},
        home.File("server.out"));
    if (!testing_support::WaitUntil([&] { return Accepts(address); }, kServerStartMs)) {
        std::fprintf(stderr, "checkin_bench: the server does not accept agents on %s:%u\n",
                     address.c_str(), agents::kAgentPort);
        return 1;
    }
    const pid_t pid = server.Pid();

    // 1. Rate: rounds against the echo and the server in turn, so that both see the same machine.
    RateResult echo;
    RateResult standby;
    RateResult warmUp;  // threads, pool workers and caches of both sides started once first
    CheckInRound("127.0.0.1", echoProcess.port, &warmUp);
    CheckInRound(address, agents::kAgentPort, &warmUp);
    for (uint32_t round = 0; round < kRateRounds; ++round) {
        CheckInRound("127.0.0.1", echoProcess.port, &echo);
        CheckInRound(address, agents::kAgentPort, &standby);
    }
    StopEcho(echoProcess);
    std::printf("rate, %u at a time: server %.0f/s (%u completed), echo %.0f/s (%u completed)\n",
                kConcurrent, standby.PerSecond(), standby.completed, echo.PerSecond(),
                echo.completed);
    // A pool worker may still be winding down a reply; the idle count is the lowest seen.
    uint64_t idleThreads = ProcessStatusField(pid, "Threads");
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        idleThreads = std::min(idleThreads, ProcessStatusField(pid, "Threads"));
    }
    const uint64_t idleKb = ProcessStatusField(pid, "VmRSS");

    // 2. Hold: stalled agents until the server holds them all.
    std::atomic<bool> release{false};
    agent_sim::RunConfig stall =
        Agents(address, agents::kAgentPort, kHeld, agent_sim::Fault::kStall, kHoldMs);
    stall.rampMs = 3000;
    stall.cancel = &release;
    agent_sim::Summary held;
    std::thread holding([&] { held = agent_sim::RunAgents(stall); });
    const bool allHeld = testing_support::WaitUntil(
        [&] { return ProcessStatusField(pid, "Threads") >= idleThreads + 2 * kHeld; }, kHoldMs / 2);
    const uint64_t heldThreads = ProcessStatusField(pid, "Threads");
    const uint64_t heldKb = ProcessStatusField(pid, "VmRSS");
    std::printf("hold: %s; server threads %llu (idle %llu), resident %.1f MiB (idle %.1f MiB)\n",
                allHeld ? "5000 sessions held" : "NOT all sessions held in time",
                static_cast<unsigned long long>(heldThreads),
                static_cast<unsigned long long>(idleThreads), heldKb / 1024.0, idleKb / 1024.0);

    // 3. Beyond the limit: refused at once.
    const auto refusedStart = Clock::now();
    const agent_sim::Summary beyond = agent_sim::RunAgents(
        Agents(address, agents::kAgentPort, kConcurrent, agent_sim::Fault::kNone, 20000));
    const double refusedSeconds =
        std::chrono::duration<double>(Clock::now() - refusedStart).count();
    std::printf("beyond the limit: %u of %u refused in %.2f s\n",
                beyond.Count(agent_sim::Outcome::kRefused), kConcurrent, refusedSeconds);

    // 4. The stalled agents leave; the server's one-minute task (every 6 s here) clears them.
    release = true;
    holding.join();
    // Their sessions still count until that task has run; one agent at a time shows when.
    const bool cleared = testing_support::WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return agent_sim::RunAgents(
                       Agents(address, agents::kAgentPort, 1, agent_sim::Fault::kNone, 5000))
                       .Count(agent_sim::Outcome::kCompleted) == 1;
        },
        45000);
    RateResult quick;
    for (uint32_t round = 0; round < kQuickCheckIns / kConcurrent; ++round)
        CheckInRound(address, agents::kAgentPort, &quick);
    std::printf("after the hold (%u agents stalled, %s): %u of %u check-ins completed, %.0f/s\n",
                held.Count(agent_sim::Outcome::kStalled),
                cleared ? "sessions cleared" : "sessions NOT cleared in time", quick.completed,
                kQuickCheckIns, quick.PerSecond());

    std::printf("ratio check-ins per second, server / echo, %u at a time: %.2f\n", kConcurrent,
                echo.PerSecond() > 0 ? standby.PerSecond() / echo.PerSecond() : 0.0);
    std::printf(
        "server at %u held sessions: %llu threads, %.1f MiB resident (%.1f KiB a session)\n", kHeld,
        static_cast<unsigned long long>(heldThreads), heldKb / 1024.0,
        (heldKb - idleKb) / static_cast<double>(kHeld));

    server.Signal(SIGINT);
    const int status = server.WaitForExit(60000);
    const bool ok = allHeld && beyond.Count(agent_sim::Outcome::kRefused) == kConcurrent &&
                    quick.completed == kQuickCheckIns && status == 2;
    std::printf("load run: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
