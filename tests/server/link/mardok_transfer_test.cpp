#include "server/link/mardok_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "comm/t_socket.h"
#include "comm/zcp_socket.h"
#include "server/link/mardok_event.h"
#include "server/runtime/timer_thread.h"

namespace {

using comm::ZcpHeader;

using comm::Bytes;
using comm::CZCPSocket;

constexpr uint32_t kLoopback = 0x7F000001;

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct FakeTasks : ILinkTasks {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> started;
    std::vector<uint32_t> stopped;
    void StartTask(uint32_t taskId, uint32_t argument) override {
        std::lock_guard lock(mutex);
        started.emplace_back(taskId, argument);
    }
    void StopTask(uint32_t taskId) override {
        std::lock_guard lock(mutex);
        stopped.push_back(taskId);
    }
    // How often "Connect server" was asked to run at once (always with argument 0).
    size_t ConnectRuns() {
        std::lock_guard lock(mutex);
        return std::count(started.begin(), started.end(),
                          std::pair<uint32_t, uint32_t>{kTaskConnectServer, 0});
    }
};

struct FakeConfig : ILinkConfig {
    ConnectionSettings settings;
    ConnectionSettings GetConnectionSettings() const override { return settings; }
    void SetSyncInfo(const SyncInfo&) override {}
};

// A primary server stand-in on 127.0.0.1 with short accept and receive time-outs, so no test can
// hang.
struct Listener {
    CZCPSocket socket;
    uint16_t port = 0;
    Listener() {
        uint32_t address = 0;
        EXPECT_TRUE(socket.Create(CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                    socket.Bind(0, kLoopback) && socket.Listen(2) &&
                    socket.GetSockAddr(&address, &port) && socket.SetRecvTimeout(5000));
    }
    std::unique_ptr<CZCPSocket> Accept() {
        auto peer = socket.Accept();
        if (peer) {
            peer->SetRecvTimeout(5000);
        }
        return peer;
    }
};

class MardokTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.settings.serverAddress = u"127.0.0.1";
        config.settings.connectionPassword.fill(0x5A);
        ASSERT_TRUE(events.Startup());
        ASSERT_TRUE(link.Startup());
    }

    bool WaitForPosts(size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (posted.load() >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    CMardokTransfer::Services ServicesFor(uint16_t port, CMardokTransfer::LinkBounds bounds = {}) {
        CMardokTransfer::Services services;
        services.tasks = &tasks;
        services.config = &config;
        services.events = &events;
        services.post = [this](uint32_t, std::string) { ++posted; };
        services.tick = [this] { return now.load(); };
        services.port = port;
        services.bounds = bounds;
        return services;
    }

    // Connects the link to the listener; the peer has read the check-version request.
    std::unique_ptr<CZCPSocket> Connected() {
        link.Connect(false);
        auto peer = listener.Accept();
        ZcpHeader header;
        Bytes body;
        EXPECT_TRUE(peer && peer->RecvFrame(&header, &body));
        return peer;
    }

    // The peer answers something, which counts as the link's activity.
    void PeerSends(CZCPSocket& peer) {
        const size_t before = posted.load();
        ZcpHeader notification = ZcpHeader::Default();
        notification.MarkRequest();
        notification.code = kMardokObjectChanged;
        ASSERT_TRUE(peer.SendFrame(notification, nullptr));
        ASSERT_TRUE(WaitForPosts(before + 1));
    }

    std::atomic<uint64_t> now{1000000};
    std::atomic<size_t> posted{0};
    FakeTasks tasks;
    FakeConfig config;
    CMardokEvent events{[this] { return now.load(); }};
    Listener listener;
    CMardokTransfer link{ServicesFor(listener.port)};
};

TEST_F(MardokTransferTest, UnconfiguredLinkStaysNotConnected) {
    config.settings.serverAddress = u"";
    link.Connect(false);
    EXPECT_EQ(link.GetState().state, CMardokTransfer::kStateNotConnected);
    config.settings.serverAddress = u"127.0.0.1";
    config.settings.connectionPassword = {};
    link.Connect(false);
    EXPECT_EQ(link.GetState().state, CMardokTransfer::kStateNotConnected);
    EXPECT_EQ(link.GetLinkTransferId(), 0u);
}

TEST_F(MardokTransferTest, RefusedConnectIsFailedWithConnectSubCode) {
    Listener closed;
    closed.socket.Close();  // its port now refuses connections
    CMardokTransfer refused{ServicesFor(closed.port)};
    refused.Connect(false);
    EXPECT_EQ(refused.GetState().state, CMardokTransfer::kStateFailed);
    EXPECT_EQ(refused.GetState().subCode, CMardokTransfer::kSubConnect);
    EXPECT_EQ(refused.GetLinkTransferId(), 0u);
}

TEST_F(MardokTransferTest, ConnectSendsCheckVersionAndIdleLinkIsReplaced) {
    link.Connect(false);
    auto peer = listener.Accept();
    ASSERT_NE(peer, nullptr);
    ZcpHeader header;
    Bytes body;
    ASSERT_TRUE(peer->RecvFrame(&header, &body));
    EXPECT_EQ(header.code, kMardokCheckVersion);
    EXPECT_EQ(header.param1, 1u);
    EXPECT_NE(header.seq, 0u);
    EXPECT_EQ(link.GetState().state, CMardokTransfer::kStateNotConnected);
    const uint32_t firstId = link.GetLinkTransferId();
    ASSERT_NE(firstId, 0u);

    // Every received frame is handed on and counts as activity.
    ZcpHeader reply = header;
    reply.MarkReply();
    ASSERT_TRUE(peer->SendFrame(reply, nullptr));
    ASSERT_TRUE(WaitForPosts(1));

    now += CMardokTransfer::kIdleLimitMs - 1;
    link.Connect(false);
    EXPECT_EQ(link.GetLinkTransferId(), firstId) << "a recently active link is kept";

    // A task started for another connection does nothing; the link's own id sends.
    link.RunTask(kTaskSyncTime, firstId + 1);
    link.RunTask(kTaskSyncTime, firstId);
    ASSERT_TRUE(peer->RecvFrame(&header, &body));
    EXPECT_EQ(header.code, kMardokSyncTime);

    now += CMardokTransfer::kIdleLimitMs;
    link.Connect(false);
    auto second = listener.Accept();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->RecvFrame(&header, &body));
    EXPECT_EQ(header.code, kMardokCheckVersion);
    EXPECT_NE(link.GetLinkTransferId(), firstId);
}

TEST_F(MardokTransferTest, RefusedVersionClosesTheLinkAndStopsTheTasks) {
    link.Connect(false);
    auto peer = listener.Accept();
    ASSERT_NE(peer, nullptr);
    const uint32_t id = events.Register(kMardokLogin);
    tasks.stopped.clear();
    link.OnVersionChecked(1);
    EXPECT_EQ(link.GetState().state, CMardokTransfer::kStateVersionMismatch);
    EXPECT_EQ(link.GetLinkTransferId(), 0u);
    EXPECT_EQ(tasks.stopped, (std::vector<uint32_t>{kTaskLoginServer, kTaskSyncTime,
                                                    kTaskGetAgentInfo, kTaskGetAgentGroupInfo}));
    int32_t result = 0;
    ASSERT_TRUE(events.ResultOf(id, &result));
    EXPECT_EQ(result, CMardokEvent::kFailed);
}

TEST_F(MardokTransferTest, LoginCarriesTheDigestAndTheLocalAddresses) {
    link.Connect(false);
    auto peer = listener.Accept();
    ASSERT_NE(peer, nullptr);
    ZcpHeader header;
    Bytes body;
    ASSERT_TRUE(peer->RecvFrame(&header, &body));
    link.RunTask(kTaskLoginServer, link.GetLinkTransferId());
    link.RunTask(kTaskLoginServer, link.GetLinkTransferId());  // still outstanding: not sent
    link.RunTask(kTaskSyncTime, link.GetLinkTransferId());
    ASSERT_TRUE(peer->RecvFrame(&header, &body));
    EXPECT_EQ(header.code, kMardokLogin);
    ASSERT_GE(body.size(), 20u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 16), Bytes(16, 0x5A));
    uint32_t count = 0;
    std::memcpy(&count, body.data() + 16, 4);
    EXPECT_LE(count, 20u);
    EXPECT_EQ(body.size(), 20u + count * 516u);
    ASSERT_TRUE(peer->RecvFrame(&header, &body));
    EXPECT_EQ(header.code, kMardokSyncTime) << "the second login request was not sent";
}

// However the primary server ends the connection, the state leaves "logged in" at once (agents
// are served) and "Connect server" is asked to run at once, which connects again even though
// the old link received something moments ago.
TEST_F(MardokTransferTest, LostConnectionServesAgentsAtOnceAndConnectsAgain) {
    const struct {
        const char* name;
        void (*end)(CZCPSocket& peer);
    } cases[] = {
        {"orderly close", [](CZCPSocket& peer) { peer.Close(); }},
        {"reset",
         [](CZCPSocket& peer) {
             const linger abort{1, 0};
             ASSERT_TRUE(peer.SetOption(SO_LINGER, &abort, sizeof abort, SOL_SOCKET));
             peer.Close();
         }},
        {"bad frame",
         [](CZCPSocket& peer) {
             const std::string garbage(32, 'x');
             ASSERT_EQ(peer.SendRaw(garbage.data(), garbage.size()), 32);
         }},
    };
    auto peer = Connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(peer, nullptr);
        link.SetState(CMardokTransfer::kStateLoggedIn, 0);  // as the login reply does
        const size_t runs = tasks.ConnectRuns();
        c.end(*peer);
        EXPECT_TRUE(WaitFor(
            [&] { return link.GetState().state == CMardokTransfer::kStateNotConnected; }, 5000));
        EXPECT_TRUE(WaitFor([&] { return tasks.ConnectRuns() == runs + 1; }, 5000));
        peer = Connected();
        EXPECT_NE(peer, nullptr) << "connected again";
        now += CMardokTransfer::kConnectIntervalMs;
    }
}

// Our own close is no loss, and a primary server that drops every connection at once is not
// hammered: a loss within the connect interval of the last one waits for the periodic run.
TEST_F(MardokTransferTest, OwnCloseAndRepeatedLossesDoNotStartConnectServer) {
    auto peer = Connected();
    ASSERT_NE(peer, nullptr);
    link.SetState(CMardokTransfer::kStateLoggedIn, 0);
    link.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tasks.ConnectRuns(), 0u);
    EXPECT_EQ(link.GetState().state, CMardokTransfer::kStateLoggedIn) << "the caller sets it";

    const auto lose = [&] {
        auto next = Connected();
        ASSERT_NE(next, nullptr);
        link.SetState(CMardokTransfer::kStateLoggedIn, 0);
        next->Close();
        ASSERT_TRUE(WaitFor(
            [&] { return link.GetState().state == CMardokTransfer::kStateNotConnected; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    lose();
    EXPECT_EQ(tasks.ConnectRuns(), 1u);
    now += CMardokTransfer::kConnectIntervalMs - 1;
    lose();
    EXPECT_EQ(tasks.ConnectRuns(), 1u) << "within the interval of the last one";
    now += 1;
    lose();
    EXPECT_EQ(tasks.ConnectRuns(), 2u);
}

// A request of ours that stays unanswered for the answer time-out, with nothing received since,
// replaces the link: its kernel acknowledges, but the primary server does not answer. Anything
// received after the request shows a primary server at work, however slow.
TEST_F(MardokTransferTest, UnansweredRequestReplacesTheLinkAfterTheAnswerTimeOut) {
    const uint64_t timeout = CMardokTransfer::LinkBounds{}.answerMs;
    for (const bool peerAnswers : {false, true}) {
        SCOPED_TRACE(peerAnswers ? "peer sends after the request" : "peer silent");
        auto peer = Connected();
        ASSERT_NE(peer, nullptr);
        PeerSends(*peer);
        const uint32_t id = link.GetLinkTransferId();
        now += 1;
        link.RunTask(kTaskSyncTime, id);
        ZcpHeader header;
        Bytes body;
        ASSERT_TRUE(peer->RecvFrame(&header, &body));
        ASSERT_EQ(header.code, kMardokSyncTime);
        if (peerAnswers) {
            PeerSends(*peer);
        }
        const size_t runs = tasks.ConnectRuns();
        now += timeout;
        link.CheckAnswers();
        link.Connect(false);
        EXPECT_EQ(tasks.ConnectRuns(), runs) << "not yet overdue";
        EXPECT_EQ(link.GetLinkTransferId(), id);

        now += peerAnswers ? timeout : 1;
        link.CheckAnswers();
        EXPECT_EQ(tasks.ConnectRuns(), peerAnswers ? runs : runs + 1);
        link.Connect(false);
        EXPECT_EQ(link.GetLinkTransferId() == id, peerAnswers);
        if (!peerAnswers) {
            EXPECT_NE(listener.Accept(), nullptr) << "connected again";
        }
        link.Close();
    }
}

// A frame that takes longer than the answer time-out to arrive (a large page on a slow line)
// keeps the link while its bytes keep coming. When they stop, the next request that goes
// unanswered replaces the link.
TEST_F(MardokTransferTest, FrameStillArrivingKeepsTheLinkUntilItsBytesStop) {
    const uint64_t timeout = CMardokTransfer::LinkBounds{}.answerMs;
    auto peer = Connected();
    ASSERT_NE(peer, nullptr);
    const uint32_t id = link.GetLinkTransferId();
    now += 1;
    link.RunTask(kTaskSyncTime, id);
    now += 1;
    link.CheckAnswers();

    ZcpHeader page = ZcpHeader::Default();
    page.MarkReply();
    page.code = kMardokSyncTime;
    const Bytes body(30000, 0x41);
    page.SetBodyLength(static_cast<uint32_t>(body.size()));
    const Bytes frame = comm::PackZCPSendData(peer->Caps(), page, body.data());
    const size_t piece = frame.size() / 4;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(peer->SendRaw(frame.data() + i * piece, piece), static_cast<int>(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now += timeout + 1;
        link.CheckAnswers();
        EXPECT_EQ(tasks.ConnectRuns(), 0u) << "bytes are still arriving";
    }

    now += 1;
    link.RunTask(kTaskLoginServer, id);  // sent after the last bytes: never answered
    now += timeout + 1;
    link.CheckAnswers();
    EXPECT_EQ(tasks.ConnectRuns(), 1u);
}

// A loopback listener that never accepts, its backlog filled first: the kernel drops further
// connection requests to it, as for an address that is black-holed.
class BlackHole {
public:
    BlackHole() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 2; ++i) {
            StartConnect();
        }
    }
    ~BlackHole() {
        for (int handle : clients_) {
            ::close(handle);
        }
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }
    // A new connection request stays unanswered for a while.
    bool Drops() {
        pollfd probe{StartConnect(), POLLOUT, 0};
        return port_ != 0 && ::poll(&probe, 1, 300) == 0;
    }

private:
    int StartConnect() {
        const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        address.sin_port = htons(port_);
        ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
        clients_.push_back(handle);
        return handle;
    }

    int listener_;
    uint16_t port_ = 0;
    std::vector<int> clients_;
};

TEST_F(MardokTransferTest, ConnectToAnAddressThatDropsRequestsEndsWithinTheBound) {
    BlackHole hole;
    if (!hole.Drops()) {
        GTEST_SKIP() << "this kernel does not drop requests to a full backlog";
    }
    CMardokTransfer::LinkBounds bounds;
    bounds.connectMs = 1000;
    CMardokTransfer bounded{ServicesFor(hole.Port(), bounds)};
    const auto start = Clock::now();
    bounded.Connect(false);
    const long long took = MillisecondsSince(start);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(bounded.GetState().state, CMardokTransfer::kStateFailed);
    EXPECT_EQ(bounded.GetState().subCode, CMardokTransfer::kSubConnect);
}

// The stop does not wait for a connect in progress (with the full bound), and no connect starts
// after it.
TEST_F(MardokTransferTest, StopEndsAConnectInProgressAtOnce) {
    BlackHole hole;
    if (!hole.Drops()) {
        GTEST_SKIP() << "this kernel does not drop requests to a full backlog";
    }
    CMardokTransfer stopped{ServicesFor(hole.Port())};
    ASSERT_TRUE(stopped.Startup());
    std::thread connecting([&] { stopped.Connect(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    stopped.Shutdown();
    connecting.join();
    EXPECT_LT(MillisecondsSince(start), 2000);
    EXPECT_EQ(stopped.GetLinkTransferId(), 0u);

    CMardokTransfer reachable{ServicesFor(listener.port)};
    reachable.Shutdown();
    reachable.Connect(false);
    EXPECT_EQ(reachable.GetLinkTransferId(), 0u) << "stopped: no new connection";
}

// Switches the loopback interface of this process's network namespace up or down.
bool SetLoopbackUp(bool up) {
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(handle, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags =
            static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
        done = ::ioctl(handle, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(handle);
    return done;
}

// Runs body in a child process with a network namespace of its own; its result is the child's
// exit status, kSkipped when no namespace can be had, or -1 when it did not end in time.
constexpr int kSkipped = 77;
template <typename Body>
int InPrivateNetwork(Body body, int timeoutMs) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || !SetLoopbackUp(true)) {
            ::_exit(kSkipped);
        }
        ::_exit(body());
    }
    int status = 0;
    const bool ended =
        WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, timeoutMs);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A primary server whose machine or network is gone acknowledges nothing any more: with nothing
// in flight the keepalive probes go unanswered, with a request in flight its retransmissions do,
// and the connection ends as lost within the user time-out. Taking the loopback interface down
// in a private network namespace makes every packet vanish.
TEST_F(MardokTransferTest, PeerThatAcknowledgesNothingIsLostWithinTheUserTimeOut) {
    constexpr int kUnacknowledgedMs = 1500;
    for (const bool requestInFlight : {false, true}) {
        SCOPED_TRACE(requestInFlight ? "request in flight" : "idle");
        const int result = InPrivateNetwork(
            [&] {
                CMardokTransfer::LinkBounds bounds;
                bounds.unacknowledgedMs = kUnacknowledgedMs;
                bounds.keepaliveIdleS = 1;
                bounds.keepaliveIntervalS = 1;
                Listener peerSide;
                CMardokTransfer gone{ServicesFor(peerSide.port, bounds)};
                gone.Connect(false);
                auto peer = peerSide.Accept();
                if (!peer || !SetLoopbackUp(false)) {
                    return 2;
                }
                const auto start = Clock::now();
                if (requestInFlight) {
                    gone.RunTask(kTaskSyncTime, gone.GetLinkTransferId());
                }
                if (!WaitFor([&] { return tasks.ConnectRuns() == 1; }, 10000)) {
                    return 3;
                }
                const long long took = MillisecondsSince(start);
                return took >= kUnacknowledgedMs - 100 && took < kUnacknowledgedMs + 2500 ? 0 : 4;
            },
            20000);
        if (result == kSkipped) {
            GTEST_SKIP() << "no private network namespace here";
        }
        EXPECT_EQ(result, 0) << "2: no connection, 3: never lost, 4: lost outside the bound";
    }
}

}  // namespace
