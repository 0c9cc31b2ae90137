// The standby server as a real process taking over from a primary server (primary-sim, a process
// of its own) that goes away: stopped, it closes its connections and agents are served within a
// second; frozen (SIGSTOP), its kernel still acknowledges everything while nothing answers, and
// agents are served once the server's request has gone unanswered for the answer time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/process_runner.h"

using testing_support::PrivateLoopbackAddress;
using testing_support::ProcessRunner;
using testing_support::RunToEnd;
using testing_support::TempFolder;
using testing_support::WaitUntil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "failover secret";
// The server's clock runs ten times faster: its requests go out every 6 s, a request is
// unanswered after 2 s and the ten-second check runs every second. The kernel's bounds and the
// loss of an orderly closed connection are real time.
constexpr int kClockRate = 10;
constexpr int kRequestIntervalMs = 60000 / kClockRate;
constexpr int kAnswerTimeoutMs = 20000 / kClockRate;
constexpr int kCheckIntervalMs = 10000 / kClockRate;
constexpr int kLoginMs = 20000;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The count agent-sim's summary gives for an outcome.
int AgentOutcome(const std::string& output, const std::string& outcome) {
    const size_t at = output.find("\n  " + outcome);
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 3 + outcome.size());
}

// A stopped process gets going again when the test ends, however it ends, so that it can be
// killed and leaves nothing behind.
struct ContinueAtEnd {
    const ProcessRunner& process;
    ~ContinueAtEnd() { process.Signal(SIGCONT); }
};

class FailoverProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(home_.File("no-commands"));
        std::ofstream(home_.File("password")) << kPassword << "\n";
        ASSERT_EQ(RunToEnd({RIVALTSERVER3_PATH, "-primary", address_, "-password"}, Environment(),
                           30000, home_.File("password")),
                  0);
        // Without commands on its input it serves until a signal ends it.
        primary_ = std::make_unique<ProcessRunner>(
            std::vector<std::string>{PRIMARY_SIM_PATH, "--listen", address_, "--password",
                                     kPassword, "--computers", "20", "--groups", "2"},
            std::map<std::string, std::string>{}, home_.File("primary-sim.out"),
            home_.File("no-commands"));
        server_ =
            std::make_unique<ProcessRunner>(std::vector<std::string>{RIVALTSERVER3_PATH, "-debug"},
                                            Environment(), home_.File("server.out"));
    }

    void TearDown() override {
        server_->Signal(SIGINT);
        EXPECT_EQ(server_->WaitForExit(60000), 2) << server_->Output();
    }

    std::map<std::string, std::string> Environment() const {
        return {{"TESSIL3_HOME", home_.Path()},
                {"TESSIL3_NAMESPACE", "failover" + std::to_string(getpid())},
                {"TESSIL3_SERVICE_DIR", home_.File("services")},
                {"TESSIL3_TEST_CLOCK_RATE", std::to_string(kClockRate)},
                {"TESSIL3_TEST_AGENT_ADDRESS", address_}};
    }

    std::string PrimaryLog() const { return primary_->Output(); }

    // One substitute agent checks in: true when the server served it (asked for its basic
    // information), false when it refused it at once.
    bool AgentServed() {
        ProcessRunner agent({AGENT_SIM_PATH, "--server", address_, "--agents", "1", "--first-id",
                             "1000", "--duration-s", "5"},
                            {}, home_.File("agent-sim.out"));
        agent.WaitForExit(10000);
        const std::string output = agent.Output();
        return AgentOutcome(output, "completed") +
                   AgentOutcome(output, "closed after basic information") ==
               1;
    }

    // Logged in, with a round of the server's periodic requests answered.
    void WaitForLoginAndARound() {
        ASSERT_TRUE(WaitUntil(
            [&] { return PrimaryLog().find("time sync for") != std::string::npos; }, kLoginMs))
            << PrimaryLog();
        EXPECT_FALSE(AgentServed()) << "refused while logged in";
    }

    // How long after start an agent was known to be served (the end of its check-in), polling
    // as fast as agents check in; -1 when none was by the time-out.
    long long ServedAfter(Clock::time_point start, int timeoutMs) {
        while (MillisecondsSince(start) < timeoutMs) {
            if (AgentServed()) return MillisecondsSince(start);
        }
        return -1;
    }

    TempFolder home_;
    // The primary server listens on its port here, the server for agents on its own.
    const std::string address_ = PrivateLoopbackAddress();
    std::unique_ptr<ProcessRunner> primary_;
    std::unique_ptr<ProcessRunner> server_;
};

TEST_F(FailoverProcess, StoppedPrimaryServerHandsOverWithinASecond) {
    WaitForLoginAndARound();
    const auto stopped = Clock::now();
    primary_->Signal(SIGTERM);
    const long long servedAfter = ServedAfter(stopped, 5000);
    EXPECT_GE(servedAfter, 0) << "never served";
    EXPECT_LE(servedAfter, 1000) << "an agent was refused for longer than a second";
    std::cout << "agents served " << servedAfter << " ms after the primary server stopped\n";
}

// Frozen right after answering a round: the next round's requests go out one request interval
// later and stay unanswered; the check that runs every ten (server) seconds notices the answer
// time-out and the link is replaced, which serves agents.
TEST_F(FailoverProcess, FrozenPrimaryServerHandsOverWithinTheAnswerTimeOut) {
    WaitForLoginAndARound();
    ContinueAtEnd continueAtEnd{*primary_};
    const auto frozen = Clock::now();
    primary_->Signal(SIGSTOP);
    EXPECT_FALSE(AgentServed()) << "still logged in as far as the server can tell";
    const int bound = kRequestIntervalMs + kAnswerTimeoutMs + kCheckIntervalMs + 2000;
    const long long servedAfter = ServedAfter(frozen, bound + 5000);
    EXPECT_GE(servedAfter, kAnswerTimeoutMs) << "served before any answer was overdue";
    EXPECT_GE(servedAfter, 0) << "never served";
    EXPECT_LE(servedAfter, bound);
    std::cout << "agents served " << servedAfter << " ms after the primary server froze (clock x"
              << kClockRate << ")\n";
}

}  // namespace
