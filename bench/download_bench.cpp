// The first mirror of a large primary server's directory: 100,000 computers in 5,000 groups,
// downloaded over loopback from the substitute primary server (pages of 1,000 records) by the
// server's own link (PrimaryLink: transfer, request registry, handlers on the thread pool) into an
// empty directory store, until both lists are replaced. The baseline is the simulator's own work
// for the same pages in the same run: packing every page's records and framing it (zlib, AES,
// sealed header) as it does before each send.
//
// Each download starts from a new store and a new login (both outside the timing); the groups are
// asked for first, then the computers, as the server's timer does. The two lists share a request
// code that stays busy for 30 s after a download, so the link's clock is moved on between them.
// Peak memory is the growth of the process's resident set (VmHWM after the download over VmRSS
// before it) and is set against the bytes of all the pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "comm/password_digest.h"
#include "comm/zcp_frame.h"
#include "server/link/primary_link.h"
#include "server/runtime/thread_pool.h"
#include "server/runtime/tick.h"
#include "server/runtime/timer_thread.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"
#include "tests/support/process_runner.h"
#include "tools/primary-sim/primary_sim.h"

namespace {

constexpr uint32_t kComputers = 100000;
constexpr uint32_t kGroups = 5000;
constexpr uint32_t kPageSize = 1000;
constexpr int kTimerQueue = 3;
constexpr auto kStepTimeout = std::chrono::seconds(120);
const std::u16string kPassword = u"bench password";

const primary_sim::ObjectLists& Lists() {
    static const primary_sim::ObjectLists lists =
        primary_sim::GenerateLists(kComputers, kGroups, 1);
    return lists;
}

// The bytes of all page bodies before framing, as the records travel.
size_t pageBodyBytes = 0;
size_t peakGrowth = 0;
primary_sim::PrimarySim* simulator = nullptr;

// Every page of both kinds as the simulator builds it; the sum of the body sizes.
size_t ProducePages() {
    comm::PeerCaps caps;
    caps.Set(comm::PeerCaps::Capability::Zlib, true);
    size_t bodies = 0;
    for (const uint32_t kind : {primary_sim::kKindGroups, primary_sim::kKindComputers}) {
        const size_t count = Lists().Count(kind);
        for (size_t start = 0; start < count; start += kPageSize) {
            comm::Bytes body;
            primary_sim::AppendRecords(Lists(), kind, start,
                                       std::min<size_t>(kPageSize, count - start), &body);
            comm::ZcpHeader header = comm::ZcpHeader::Default();
            header.code = primary_sim::kCodeObjectData;
            header.param1 = kind;
            header.SetBodyLength(static_cast<uint32_t>(body.size()));
            benchmark::DoNotOptimize(comm::PackZCPSendData(caps, header, body.data()));
            bodies += body.size();
        }
    }
    return bodies;
}

// Resident-set figures of this process from /proc, in bytes.
size_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
    }
    return 0;
}

// Starts VmHWM again from the current resident set.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The directory as the link sees it, telling the benchmark when a list has been replaced.
class WatchedDirectory : public DirectoryLink {
public:
    using DirectoryLink::DirectoryLink;
    bool ReplaceAgents(const DirectoryGuid& guid, const std::vector<AGENT_ITEM>& items) override {
        const bool replaced = DirectoryLink::ReplaceAgents(guid, items);
        Mark();
        return replaced;
    }
    bool ReplaceGroups(const DirectoryGuid& guid, const std::vector<AGROUP_ITEM>& items) override {
        const bool replaced = DirectoryLink::ReplaceGroups(guid, items);
        Mark();
        return replaced;
    }
    bool WaitForReplaced(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kStepTimeout, [&] { return replaced_ >= count; });
    }

private:
    void Mark() {
        std::lock_guard lock(mutex_);
        ++replaced_;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int replaced_ = 0;
};

// The login task runs on the pool as the timer would run it; the other tasks are the
// benchmark's to run.
class LoginOnlyTasks : public ILinkTasks {
public:
    LoginOnlyTasks(CThreadPool& pool, CTimerDispatch& dispatch)
        : pool_(pool), dispatch_(dispatch) {}
    void StartTask(uint32_t taskId, uint32_t argument) override {
        if (taskId == kTaskLoginServer)
            pool_.Post(kTimerQueue, 0, &CTimerDispatch::Execute,
                       CTimerDispatch::EncodeWork(kTaskLoginServer, argument), &dispatch_);
    }
    void StopTask(uint32_t) override {}

private:
    CThreadPool& pool_;
    CTimerDispatch& dispatch_;
};

// One standby server's worth of link and stores, logged in to the simulator.
class LoggedInServer {
public:
    explicit LoggedInServer(uint16_t port)
        : config_(home_.Path()),
          store_(StoreOptions(home_.Path())),
          configLink_(config_),
          directory_(store_),
          tasks_(pool_, dispatch_) {
        bool ready = pool_.Startup() && config_.Startup() &&
                     config_.SetConnection(u"127.0.0.1", comm::PasswordDigest(kPassword), {});
        store_.SetIdentitySource([this] { return config_.GetInstallationId(); });
        ready = ready && store_.Startup();
        PrimaryLink::Parts parts;
        parts.tasks = &tasks_;
        parts.config = &configLink_;
        parts.directory = &directory_;
        parts.pool = &pool_;
        parts.tick = [this] { return GetTick64() + clockAdvance_.load(); };
        parts.port = port;
        link_ = std::make_unique<PrimaryLink>(parts);
        dispatch_.Register(kTaskLoginServer, [this](uint32_t argument) {
            link_->Transfer().RunTask(kTaskLoginServer, argument);
        });
        ready = ready && dispatch_.Startup() && link_->Event().Startup() &&
                link_->Disposal().Startup() && link_->Transfer().Startup();
        if (!ready) throw std::runtime_error("the link could not be set up");
        link_->Transfer().Connect(true);
        for (int wait = 0; link_->Transfer().GetState().state != CMardokTransfer::kStateLoggedIn;
             ++wait) {
            if (wait > 1000) throw std::runtime_error("no login within 10 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~LoggedInServer() {
        link_->Transfer().Shutdown();
        pool_.Shutdown();
    }

    // Groups first, then computers, each waited for until replaced.
    void DownloadBoth() {
        const uint32_t transferId = link_->Transfer().GetLinkTransferId();
        link_->Transfer().RunTask(kTaskGetAgentGroupInfo, transferId);
        if (!directory_.WaitForReplaced(1)) throw std::runtime_error("groups not replaced");
        clockAdvance_ += 31000;  // past the shared request code's busy period
        link_->Transfer().RunTask(kTaskGetAgentInfo, transferId);
        if (!directory_.WaitForReplaced(2)) throw std::runtime_error("computers not replaced");
    }

private:
    static CAgentAndGroupData::Options StoreOptions(const std::string& folder) {
        CAgentAndGroupData::Options options;
        options.homeFolder = folder;
        return options;
    }

    testing_support::TempFolder home_;
    CThreadPool pool_;
    CTimerDispatch dispatch_;
    CConfigData config_;
    CAgentAndGroupData store_;
    ConfigDataLink configLink_;
    WatchedDirectory directory_;
    LoginOnlyTasks tasks_;
    std::atomic<uint64_t> clockAdvance_{0};
    std::unique_ptr<PrimaryLink> link_;
};

void SimPageProduction(benchmark::State& state) {
    for (auto _ : state)
        pageBodyBytes = ProducePages();
    state.counters["pages_MiB"] = static_cast<double>(pageBodyBytes) / (1 << 20);
}

void DownloadIntoServer(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        try {
            LoggedInServer server(simulator->Port());
            const size_t before = StatusBytes("VmRSS");
            ResetPeakResident();
            state.ResumeTiming();
            server.DownloadBoth();
            state.PauseTiming();
            peakGrowth = std::max(peakGrowth, StatusBytes("VmHWM") - before);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = static_cast<double>(peakGrowth) / (1 << 20);
}

BENCHMARK(SimPageProduction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DownloadIntoServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    primary_sim::SimConfig config;
    config.port = 0;
    config.passwordDigest = comm::PasswordDigest(kPassword);
    config.pageSize = kPageSize;
    config.lists = Lists();
    primary_sim::PrimarySim sim(std::move(config));
    if (!sim.Start()) {
        std::fprintf(stderr, "download_bench: the simulator cannot listen on 127.0.0.1\n");
        return 1;
    }
    simulator = &sim;
    BestTimeReporter reporter(BestTimeReporter::Clock::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    sim.Stop();
    if (const auto ratio = reporter.Ratio("DownloadIntoServer", "SimPageProduction")) {
        std::printf("ratio download until both lists replaced / simulator page production: %.2f\n",
                    *ratio);
    }
    if (pageBodyBytes > 0 && peakGrowth > 0) {
        std::printf(
            "ratio peak resident growth / bytes of all page bodies: %.2f (%.1f MiB / %.1f MiB)\n",
            static_cast<double>(peakGrowth) / static_cast<double>(pageBodyBytes),
            static_cast<double>(peakGrowth) / (1 << 20),
            static_cast<double>(pageBodyBytes) / (1 << 20));
    }
    benchmark::Shutdown();
    return 0;
}
