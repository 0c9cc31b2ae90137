// The standby server as a real process in Standby Mode (no primary server configured) against
// hostile agents on loopback: connections that announce a huge body and then stay silent, and a
// connect-and-reset flood beyond the session limit, while good agents check in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/standby_server.h"
#include "tools/agent-sim/agent_sim.h"

using agent_sim::Fault;
using agent_sim::Outcome;
using testing_support::QuietAgents;
using testing_support::StandbyServer;
using testing_support::WaitUntil;

namespace {

constexpr uint32_t kFirstId = 1000;
constexpr uint32_t kComputers = 200;
constexpr int kStartMs = 20000;
constexpr uint32_t kAgentsMs = 15000;
// What 60 connections announcing 100,000,000 bytes each may add to the server's resident memory:
// their sessions and threads, nothing for the bodies (a third of one announced body).
constexpr uint64_t kHugeHeadersGrowthKb = 32 * 1024;

class HostileAgentsProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.WaitUntilStarted(kStartMs)); }
    void TearDown() override { EXPECT_EQ(server_.Stop(), 2) << server_.Output(); }

    agent_sim::Summary GoodAgents(uint32_t count) const {
        return agent_sim::RunAgents(
            QuietAgents(server_.Address(), count, kFirstId, Fault::kNone, kAgentsMs));
    }

    StandbyServer server_{RIVALTSERVER3_PATH, {kFirstId, kComputers, "", ""}};
};

// Each huge header is refused as soon as it is read: the server closes the connection instead
// of waiting for (and allocating) the announced body.
TEST_F(HostileAgentsProcess, HugeAnnouncedBodiesCostNoMemoryWhileAGoodAgentChecksIn) {
    const uint64_t idleKb = server_.ResidentKb();
    std::atomic<bool> done{false};
    agent_sim::Summary held;
    std::thread holding([&] {
        held = agent_sim::RunAgents(
            QuietAgents(server_.Address(), 60, kFirstId, Fault::kHugeHeader, kAgentsMs));
        done = true;
    });
    const agent_sim::Summary good = GoodAgents(1);
    uint64_t peakKb = server_.ResidentKb();
    WaitUntil(
        [&] {
            peakKb = std::max(peakKb, server_.ResidentKb());
            return done.load();
        },
        kAgentsMs + 5000);
    holding.join();
    peakKb = std::max(peakKb, server_.ResidentKb());

    EXPECT_EQ(good.Count(Outcome::kCompleted), 1u) << good.Text(Fault::kNone);
    EXPECT_EQ(held.Count(Outcome::kStalled), 60u) << held.Text(Fault::kHugeHeader);
    EXPECT_LT(held.seconds, kAgentsMs / 2000.0) << "the server closed them, not the time bound";
    EXPECT_LT(peakKb, idleKb + kHugeHeadersGrowthKb) << "idle " << idleKb << " kB";
}

// 600 connect-and-reset connections within 40 ms, beyond the default limit of 500 sessions: each
// session is released as its connection ends, so good agents right after them are all served and
// the server keeps no descriptor of the flood.
TEST_F(HostileAgentsProcess, ResetsBeyondTheSessionLimitDoNotLockGoodAgentsOut) {
    const size_t idleDescriptors = server_.Descriptors();
    agent_sim::RunConfig resets =
        QuietAgents(server_.Address(), 600, kFirstId, Fault::kReset, kAgentsMs);
    resets.rampMs = 40;
    const agent_sim::Summary reset = agent_sim::RunAgents(resets);
    ASSERT_EQ(reset.Count(Outcome::kReset), 600u) << reset.Text(Fault::kReset);

    const agent_sim::Summary good = GoodAgents(128);
    EXPECT_EQ(good.Count(Outcome::kCompleted), 128u) << good.Text(Fault::kNone);
    // A few to spare for files the server opens and closes now and then (traces, event log).
    EXPECT_TRUE(WaitUntil([&] { return server_.Descriptors() <= idleDescriptors + 4; }, 5000))
        << server_.Descriptors() << " descriptors, " << idleDescriptors << " before the flood";
}

}  // namespace
