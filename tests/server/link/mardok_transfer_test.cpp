#include "server/link/mardok_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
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

struct FakeTasks : ILinkTasks {
    std::mutex mutex;
    std::vector<uint32_t> stopped;
    void StartTask(uint32_t, uint32_t) override {}
    void StopTask(uint32_t taskId) override {
        std::lock_guard lock(mutex);
        stopped.push_back(taskId);
    }
};

struct FakeConfig : ILinkConfig {
    ConnectionSettings settings;
    ConnectionSettings GetConnectionSettings() const override { return settings; }
    void SetSyncInfo(const SyncInfo&) override {}
};

// A primary server stand-in on 127.0.0.1 with a short receive timeout, so no test can hang.
struct Listener {
    CZCPSocket socket;
    uint16_t port = 0;
    Listener() {
        uint32_t address = 0;
        EXPECT_TRUE(socket.Create(CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                    socket.Bind(0, kLoopback) && socket.Listen(2) &&
                    socket.GetSockAddr(&address, &port));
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

    std::atomic<uint64_t> now{1000000};
    std::atomic<size_t> posted{0};
    FakeTasks tasks;
    FakeConfig config;
    CMardokEvent events{[this] { return now.load(); }};
    Listener listener;
    CMardokTransfer link{CMardokTransfer::Services{&tasks,
                                                   &config,
                                                   &events,
                                                   [this](uint32_t, std::string) { ++posted; },
                                                   {},
                                                   [this] { return now.load(); },
                                                   listener.port}};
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
    CMardokTransfer refused{CMardokTransfer::Services{
        &tasks, &config, &events, [](uint32_t, std::string) {}, {}, {}, closed.port}};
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

}  // namespace
