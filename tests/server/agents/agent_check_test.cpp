// Check-in sessions over loopback TCP: a test agent connects to the accept thread and answers the
// server's requests as told; the outcome lands in the connection list and the directory.
#include "server/agents/agent_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/eventlog.h"
#include "platform/text.h"
#include "server/agents/agent_accept_thread.h"
#include "server/agents/agent_protocol.h"
#include "server/host/event_log.h"
#include "server/runtime/thread_pool.h"
#include "server/store/agent_group_data.h"
#include "tests/support/process_runner.h"

namespace {

using comm::Bytes;
using comm::ZcpHeader;
using testing_support::WaitUntil;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kKnownId = 1001;
constexpr uint32_t kRemovedId = 1002;
constexpr int kWaitMs = 5000;

void PutU16(Bytes& body, size_t at, size_t value) {
    body[at] = static_cast<uint8_t>(value);
    body[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A basic-information body built by offsets, with as many strings as given (three for status 0,
// four for status 1); extra bytes are added or, when negative, cut off the end.
Bytes BasicInfo(uint32_t id, const std::vector<std::u16string>& strings, int extra = 0) {
    Bytes body(agents::kBasicInfoFixedSize, 0x11);
    std::memcpy(body.data(), &id, 4);
    const size_t offsets[] = {4, 44, 52, 54};
    for (size_t i = 0; i < strings.size(); ++i)
        PutU16(body, offsets[i], strings[i].size());
    for (const std::u16string& text : strings) {
        for (char16_t unit : text) {
            body.push_back(static_cast<uint8_t>(unit));
            body.push_back(static_cast<uint8_t>(unit >> 8));
        }
        body.push_back(0);
        body.push_back(0);
    }
    if (extra > 0) body.insert(body.end(), static_cast<size_t>(extra), 0);
    if (extra < 0) body.resize(body.size() - static_cast<size_t>(-extra));
    return body;
}

// How the test agent answers the basic-information request.
struct Answer {
    uint16_t code = agents::ZT_S_A_GET_BASIC_INFO;
    uint16_t status = agents::kBasicInfoFourStrings;
    bool asRequest = false;
    bool stall = false;
    Bytes body;
    // Extra flags and the errorCode field of the basic-information and the completion reply.
    uint16_t basicInfoFlags = 0;
    uint32_t basicInfoErrorCode = 0;
    uint16_t completionFlags = 0;
    uint32_t completionErrorCode = 0;
};

class TestAgent {
public:
    TestAgent(uint16_t port, Answer answer) : answer_(std::move(answer)) {
        transfer_.SetRecvCallback(
            [this](comm::CZCPTransfer& t, std::unique_ptr<ZcpHeader>& h, Bytes&, int) {
                OnRequest(t, *h);
                return 0;
            });
        transfer_.SetDisconnectCallback(
            [this](comm::CZCPTransfer&, std::unique_ptr<ZcpHeader>&, Bytes&, int) {
                closed_ = true;
                return 0;
            });
        auto socket = std::make_unique<comm::CZCPSocket>();
        EXPECT_TRUE(socket->Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                    socket->Connect(kLoopback, port));
        EXPECT_TRUE(transfer_.Attach(std::move(socket)));
    }
    bool WaitClosed() {
        return WaitUntil([&] { return closed_.load(); }, kWaitMs);
    }
    std::vector<uint16_t> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void OnRequest(comm::CZCPTransfer& transfer, const ZcpHeader& request) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.code);
        }
        ZcpHeader reply = ZcpHeader::Default();
        reply.seq = request.seq;
        reply.MarkReply();
        if (request.code == agents::ZT_S_A_COMPLETE_CHECK) {
            reply.code = request.code;
            reply.flags |= answer_.completionFlags;
            reply.errorCode = answer_.completionErrorCode;
            transfer.SendReply(reply, Bytes{});
            return;
        }
        if (answer_.stall) return;
        reply.code = answer_.code;
        reply.status = answer_.status;
        reply.flags |= answer_.basicInfoFlags;
        reply.errorCode = answer_.basicInfoErrorCode;
        if (answer_.asRequest) {
            reply.MarkRequest();
            transfer.Send(reply, answer_.body);
            return;
        }
        transfer.SendReply(reply, answer_.body);
    }

    Answer answer_;
    comm::CZCPTransfer transfer_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<uint16_t> requests_;
};

class AgentCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TESSIL3_HOME", home_.Path().c_str(), 1);
        SetEventSource("RIVALTSERVER3", "tester");
        ASSERT_TRUE(pool_.Startup());
        CAgentAndGroupData::Options options;
        options.homeFolder = home_.Path();
        directory_ = std::make_unique<CAgentAndGroupData>(options);
        ASSERT_TRUE(directory_->Startup());
        directory_->ReplaceAgents(DirectoryGuid{1}, {{kKnownId, 5, u"old", u"alias", 0, 0},
                                                     {kRemovedId, 5, u"gone", u"", 0, 0}});
        directory_->ReplaceAgents(DirectoryGuid{2}, {{kKnownId, 5, u"old", u"alias", 0, 0}});
        Start(pool_);
    }
    void TearDown() override {
        accept_->Shutdown();
        check_->Shutdown();
        pool_.Shutdown();
        idlePool_.Shutdown();
        SetEventSource("", "");
        unsetenv("TESSIL3_HOME");
    }

    std::vector<platform::EventRecord> Events() const {
        return platform::ReadEventLog(platform::EventLogPath("RIVALTSERVER3"));
    }

    // The traces of the AgentCheck channel so far.
    std::vector<std::string> Traces() {
        std::lock_guard lock(tracesMutex_);
        return traces_;
    }
    bool Traced(const std::string& text) {
        const auto traces = Traces();
        return std::find(traces.begin(), traces.end(), text) != traces.end();
    }

    // The directory's records show the computer name.
    bool DirectoryHolds(const std::u16string& name) const {
        const auto records = directory_->ReadAgentsSince(0);
        const auto* first = reinterpret_cast<const uint8_t*>(name.data());
        return std::search(records.begin(), records.end(), first, first + 2 * name.size()) !=
               records.end();
    }

    // A raw agent that has been asked for its basic information and has sent `answers` valid
    // ones naming the computer `name`, one after the other.
    std::unique_ptr<comm::CZCPSocket> AgentThatAnswered(const std::u16string& name, int answers) {
        auto agent = std::make_unique<comm::CZCPSocket>();
        EXPECT_TRUE(agent->Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                    agent->Connect(kLoopback, accept_->Port()));
        agent->SetRecvTimeout(kWaitMs);
        ZcpHeader reply;
        Bytes body;
        EXPECT_TRUE(agent->RecvFrame(&reply, &body));
        EXPECT_EQ(reply.code, agents::ZT_S_A_GET_BASIC_INFO);
        reply.MarkReply();
        reply.status = agents::kBasicInfoFourStrings;
        const Bytes info = BasicInfo(kKnownId, {name, u"a", u"b", u"c"});
        reply.bodyLength = static_cast<uint32_t>(info.size());
        for (int answer = 0; answer < answers; ++answer)
            EXPECT_TRUE(agent->SendFrame(reply, info.data()));
        return agent;
    }

    // Starts again with replies handled on `pool` (the idle one keeps them queued).
    void Restart(CThreadPool& pool) {
        accept_->Shutdown();
        check_->Shutdown();
        Start(pool);
    }

    void Start(CThreadPool& pool) {
        CAgentCheck::Services services;
        services.linkState = [this] { return linkState_.load(); };
        services.directory = directory_.get();
        services.pool = &pool;
        services.trace = [this](uint32_t, std::string_view text) {
            std::lock_guard lock(tracesMutex_);
            traces_.emplace_back(text);
        };
        services.sessionLimitSetting = [this] { return limit_.load(); };
        services.tick = [this] { return now_.load(); };
        services.date = [] { return 46000.25; };
        check_ = std::make_unique<CAgentCheck>(services);
        accept_ = std::make_unique<CAgentAcceptThread>(*check_, kLoopback, 0);
        ASSERT_TRUE(check_->Startup());
        ASSERT_TRUE(accept_->Startup());
    }

    // The loopback address's record once an outcome other than "running" was recorded after the
    // serial `after`.
    CONNECT_ITEM Outcome(uint32_t after) {
        CONNECT_ITEM found;
        WaitUntil(
            [&] {
                for (const CONNECT_ITEM& item : check_->Connections().Snapshot()) {
                    if (item.ip == kLoopback && item.serial >= after &&
                        item.result != kCheckRunning) {
                        found = item;
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        return found;
    }

    uint32_t NextSerial() const { return check_->Connections().Counter(); }

    std::unique_ptr<TestAgent> Connect(Answer answer) {
        return std::make_unique<TestAgent>(accept_->Port(), std::move(answer));
    }

    testing_support::TempFolder home_;
    CThreadPool pool_;
    CThreadPool idlePool_;  // never started unless a test does
    std::unique_ptr<CAgentAndGroupData> directory_;
    std::unique_ptr<CAgentCheck> check_;
    std::unique_ptr<CAgentAcceptThread> accept_;
    std::atomic<uint32_t> linkState_{2};
    std::atomic<uint32_t> limit_{500};
    std::atomic<uint64_t> now_{10000000};
    std::mutex tracesMutex_;
    std::vector<std::string> traces_;
};

TEST_F(AgentCheckTest, BothLayoutsCompleteAndRecordTheComputer) {
    const struct {
        uint16_t status;
        std::vector<std::u16string> strings;
    } cases[] = {
        {agents::kBasicInfoFourStrings, {u"desk-7", u"two", u"three", u"four"}},
        {agents::kBasicInfoThreeStrings, {u"desk-8", u"", u"three"}},
        // The largest reply there is: four strings of 65,535 characters.
        {agents::kBasicInfoFourStrings,
         {std::u16string(65535, u'n'), std::u16string(65535, u'2'), std::u16string(65535, u'3'),
          std::u16string(65535, u'4')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strings[0].size());
        Answer answer;
        answer.status = c.status;
        answer.body = BasicInfo(kKnownId, c.strings);
        const uint32_t after = NextSerial();
        auto agent = Connect(answer);
        ASSERT_TRUE(agent->WaitClosed());
        EXPECT_EQ(agent->Requests(), (std::vector<uint16_t>{agents::ZT_S_A_GET_BASIC_INFO,
                                                            agents::ZT_S_A_COMPLETE_CHECK}));
        const CONNECT_ITEM outcome = Outcome(after);
        EXPECT_EQ(outcome.result, kCheckCompleted);
        EXPECT_EQ(outcome.time, 46000.25);
        EXPECT_TRUE(DirectoryHolds(c.strings[0])) << "the directory holds the reported name";
        EXPECT_EQ(check_->SessionCount(), 0u);
    }
}

// Every faulty reply ends its session with its outcome and location; the next agent is served.
TEST_F(AgentCheckTest, FaultyRepliesEndTheSessionWithTheirOutcome) {
    const std::vector<std::u16string> four = {u"n", u"a", u"b", u"c"};
    const std::vector<std::u16string> three = {u"n", u"a", u"b"};
    const struct {
        const char* what;
        Answer answer;
        uint32_t result;
        uint32_t location;
        const char* event;  // the warning it leaves in the event log, if any
    } cases[] = {
        {"request instead of reply",
         {agents::ZT_S_A_GET_BASIC_INFO, 1, true, false, BasicInfo(kKnownId, four)},
         kCheckStepFailed,
         CAgentCheck::kLocationRequestInsteadOfReply,
         "Agent 127.0.0.1 cannot pass check. Reason: Illegal communication (Location: 1)."},
        {"unknown code",
         {0x6999, 1, false, false, BasicInfo(kKnownId, four)},
         kCheckUnknownCode,
         0,
         "Agent 127.0.0.1 cannot pass check. Reason: Cannot find protocol 0x6999."},
        {"status 2",
         {agents::ZT_S_A_GET_BASIC_INFO, 2, false, false, BasicInfo(kKnownId, four)},
         kCheckStepFailed,
         CAgentCheck::kLocationReplyError,
         nullptr},
        {"four strings, one byte short",
         {agents::ZT_S_A_GET_BASIC_INFO, 1, false, false, BasicInfo(kKnownId, four, -1)},
         kCheckStepFailed,
         CAgentCheck::kLocationFourStringLayout,
         nullptr},
        {"three strings, two bytes extra",
         {agents::ZT_S_A_GET_BASIC_INFO, 0, false, false, BasicInfo(kKnownId, three, 2)},
         kCheckStepFailed,
         CAgentCheck::kLocationThreeStringLayout,
         nullptr},
        {"three strings sent as four",
         {agents::ZT_S_A_GET_BASIC_INFO, 1, false, false, BasicInfo(kKnownId, three)},
         kCheckStepFailed,
         CAgentCheck::kLocationFourStringLayout,
         nullptr},
        {"shorter than the fixed part",
         {agents::ZT_S_A_GET_BASIC_INFO, 0, false, false, Bytes(40, 0)},
         kCheckStepFailed,
         CAgentCheck::kLocationThreeStringLayout,
         nullptr},
        {"unknown computer",
         {agents::ZT_S_A_GET_BASIC_INFO, 1, false, false, BasicInfo(4242, four)},
         kCheckStepFailed,
         CAgentCheck::kLocationUnknownComputer,
         nullptr},
        {"removed computer",
         {agents::ZT_S_A_GET_BASIC_INFO, 1, false, false, BasicInfo(kRemovedId, four)},
         kCheckStepFailed,
         CAgentCheck::kLocationUnknownComputer,
         nullptr},
    };
    size_t eventsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t after = NextSerial();
        auto agent = Connect(c.answer);
        ASSERT_TRUE(agent->WaitClosed());
        const CONNECT_ITEM outcome = Outcome(after);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.location, c.location);
        EXPECT_EQ(agent->Requests(), std::vector<uint16_t>{agents::ZT_S_A_GET_BASIC_INFO});
        EXPECT_EQ(check_->SessionCount(), 0u);
        const auto events = Events();
        EXPECT_EQ(events.size(), eventsBefore + (c.event != nullptr ? 1 : 0));
        if (c.event != nullptr) {
            EXPECT_EQ(events.back().level, kEventWarning);
            EXPECT_EQ(events.back().text, c.event);
        }
        eventsBefore = events.size();
    }
}

TEST_F(AgentCheckTest, LinkStateDecidesWhetherAgentsAreServed) {
    const struct {
        uint32_t state;
        bool served;
    } cases[] = {{2, true},    {11, true},  {24, true},   {25, false}, {100, false},
                 {925, false}, {926, true}, {1002, true}, {1003, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        linkState_ = c.state;
        Answer answer;
        answer.body = BasicInfo(kKnownId, {u"n", u"a", u"b", u"c"});
        const uint32_t after = NextSerial();
        auto agent = Connect(answer);
        ASSERT_TRUE(agent->WaitClosed());
        EXPECT_EQ(Outcome(after).result, c.served ? kCheckCompleted : kCheckLinked);
        EXPECT_EQ(agent->Requests().empty(), !c.served);
    }
}

// A limit of 0 refuses everyone and is read again for each connection; any other limit is kept.
TEST_F(AgentCheckTest, SessionLimitRefusesBeyondItWithOverload) {
    Answer stall;
    stall.stall = true;
    limit_ = 0;
    uint32_t after = NextSerial();
    auto refused = Connect(stall);
    ASSERT_TRUE(refused->WaitClosed());
    EXPECT_EQ(Outcome(after).result, kCheckOverload);
    EXPECT_TRUE(refused->Requests().empty());

    limit_ = 1;
    auto holding = Connect(stall);
    ASSERT_TRUE(WaitUntil([&] { return check_->SessionCount() == 1; }, kWaitMs));
    limit_ = 5;  // not read again
    after = NextSerial();
    auto second = Connect(stall);
    ASSERT_TRUE(second->WaitClosed());
    EXPECT_EQ(Outcome(after).result, kCheckOverload);
    EXPECT_EQ(check_->SessionCount(), 1u);
    EXPECT_TRUE(Events().empty()) << "refusals are reported when their window is over";

    // The first connection after the 60 s window reports the window's refusals (the opening 0
    // limit counted once, the second stalled agent once).
    now_ += CAgentCheck::kOverloadWindowMs + 1000;
    auto third = Connect(stall);
    ASSERT_TRUE(third->WaitClosed());
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, 1301u);
    EXPECT_EQ(events[0].level, kEventError);
    EXPECT_NE(events[0].text.find("at least 2 times in the recent 61 seconds"), std::string::npos)
        << events[0].text;
}

TEST_F(AgentCheckTest, StalledSessionStaysUntilItIsOvertime) {
    Answer stall;
    stall.stall = true;
    auto agent = Connect(stall);
    ASSERT_TRUE(WaitUntil([&] { return check_->SessionCount() == 1; }, kWaitMs));
    now_ += CAgentCheck::kOvertimeMs;
    check_->CloseOvertimeSessions();
    EXPECT_EQ(check_->SessionCount(), 1u) << "exactly 60 s old is not overtime yet";
    now_ += 1;
    check_->CloseOvertimeSessions();
    EXPECT_EQ(check_->SessionCount(), 0u);
    EXPECT_TRUE(agent->WaitClosed());
}

// Agents that misbehave at the same time as well-behaved ones end only their own sessions.
TEST_F(AgentCheckTest, FaultyAgentsDoNotDisturbOthersAtTheSameTime) {
    Answer good;
    good.body = BasicInfo(kKnownId, {u"n", u"a", u"b", u"c"});
    Answer request = good;
    request.asRequest = true;
    Answer badLengths = good;
    badLengths.body.pop_back();
    std::vector<std::unique_ptr<TestAgent>> wellBehaved;
    std::vector<std::unique_ptr<TestAgent>> faulty;
    for (int i = 0; i < 10; ++i) {
        wellBehaved.push_back(Connect(good));
        faulty.push_back(Connect(i % 2 == 0 ? request : badLengths));
    }
    for (auto& agent : wellBehaved) {
        ASSERT_TRUE(agent->WaitClosed());
        EXPECT_EQ(agent->Requests(), (std::vector<uint16_t>{agents::ZT_S_A_GET_BASIC_INFO,
                                                            agents::ZT_S_A_COMPLETE_CHECK}));
    }
    for (auto& agent : faulty) {
        ASSERT_TRUE(agent->WaitClosed());
        EXPECT_EQ(agent->Requests(), std::vector<uint16_t>{agents::ZT_S_A_GET_BASIC_INFO});
    }
    EXPECT_TRUE(WaitUntil([&] { return check_->SessionCount() == 0; }, kWaitMs));
}

// A raw agent that connects, then ends its connection one way. `afterEach` runs once the
// connection is made and once the ending is done, while a garbage or over-limit sender still holds
// its connection open: the server must end the session without waiting for the agent.
enum class Ending { kClose, kReset, kGarbage, kOverLimit };

void EndConnection(uint16_t port, Ending ending, const std::function<void()>& afterEach) {
    if (ending == Ending::kReset) {
        // A plain socket: a framed one would shut down (FIN) before the reset.
        const int handle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(kLoopback);
        ASSERT_EQ(connect(handle, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        afterEach();
        const linger abort{1, 0};
        setsockopt(handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(handle);
        afterEach();
        return;
    }
    comm::CZCPSocket agent;
    ASSERT_TRUE(agent.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) &&
                agent.Connect(kLoopback, port));
    afterEach();
    if (ending == Ending::kClose) {
        agent.Close();
    } else if (ending == Ending::kGarbage) {
        const std::string garbage(32, 'x');
        ASSERT_EQ(agent.SendRaw(garbage.data(), garbage.size()), 32);
    } else {
        // One byte beyond what the listener takes on the wire, announced in a well-formed reply.
        ZcpHeader header;
        header.SetCodeStatus(agents::ZT_S_A_GET_BASIC_INFO, agents::kBasicInfoFourStrings);
        header.MarkReply();
        header.SetBodyLength(comm::FrameLimits::ForPlainBody(agents::kMaxBasicInfoSize).wireBody +
                             1);
        ASSERT_EQ(agent.SendRaw(&header, sizeof header), 32);
    }
    afterEach();
}

// A session ends when its connection ends, whatever ended it; the connection record keeps the
// outcome it had ("running"), and no overtime walk is needed.
TEST_F(AgentCheckTest, SessionIsReleasedAtOnceWhenItsConnectionEnds) {
    const struct {
        const char* what;
        Ending ending;
    } cases[] = {{"close", Ending::kClose},
                 {"reset", Ending::kReset},
                 {"garbage", Ending::kGarbage},
                 {"body over the listener's limit", Ending::kOverLimit}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool opened = false;
        bool released = false;
        EndConnection(accept_->Port(), c.ending, [&] {
            if (!opened) {
                opened = WaitUntil([&] { return check_->SessionCount() == 1; }, kWaitMs);
            } else {
                released = WaitUntil([&] { return check_->SessionCount() == 0; }, kWaitMs);
            }
        });
        EXPECT_TRUE(opened);
        EXPECT_TRUE(released);
        EXPECT_TRUE(Traced("Connection of the agent ended, close socket."));
        const std::vector<CONNECT_ITEM> records = check_->Connections().Snapshot();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].result, kCheckRunning);
    }
}

// At most one frame of a session waits on the agent queue: a second one before the first is
// handled ends the connection, and the session goes once the first has been handled.
TEST_F(AgentCheckTest, FrameOnTopOfAnUnhandledOneEndsTheConnection) {
    Restart(idlePool_);
    const auto agent = AgentThatAnswered(u"first", 2);
    ZcpHeader request;
    Bytes body;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(agent->RecvFrame(&request, &body)) << "no completion request";
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kWaitMs / 2))
        << "the server ended the connection; the read did not time out";
    EXPECT_TRUE(Traced("Unexpected protocol(0x6130), close socket."));
    EXPECT_EQ(idlePool_.Stats(0).queued, 1u) << "only the first frame";
    EXPECT_EQ(check_->SessionCount(), 1u);

    ASSERT_TRUE(idlePool_.Startup());
    EXPECT_TRUE(WaitUntil([&] { return check_->SessionCount() == 0; }, kWaitMs));
    // The handler removes the session when it sees the connection's end; on a loaded machine the
    // end may be reported only after the handler is done, and a second work item removes it.
    EXPECT_TRUE(WaitUntil([&] { return idlePool_.Stats(0).executed >= 1; }, kWaitMs));
    EXPECT_TRUE(DirectoryHolds(u"first")) << "the handled answer still reached the directory";
}

// A session removed while its answer still waits on the agent queue takes the answer with it.
TEST_F(AgentCheckTest, RemovedSessionLeavesNothingQueued) {
    Restart(idlePool_);
    const auto agent = AgentThatAnswered(u"n", 1);
    ASSERT_TRUE(WaitUntil([&] { return idlePool_.Stats(0).queued == 1; }, kWaitMs));

    now_ += CAgentCheck::kOvertimeMs + 1;
    check_->CloseOvertimeSessions();
    EXPECT_EQ(check_->SessionCount(), 0u);
    EXPECT_EQ(idlePool_.Stats(0).queued, 0u);
}

// A reply with ZCP_ERROR set reports a failure whatever its errorCode holds; without the flag the
// errorCode field is a free parameter.
TEST_F(AgentCheckTest, ErrorFlagMakesARepliesAFailureEvenWithErrorCodeZero) {
    const struct {
        const char* what;
        uint16_t flags;
        uint32_t errorCode;
        bool failure;
    } cases[] = {
        {"flag with error code 0", comm::ZCP_ERROR, 0, true},
        {"flag with error code 0x55", comm::ZCP_ERROR, 0x55, true},
        {"no flag, 0x55 as a free parameter", 0, 0x55, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string protocolError =
            platform::Format("Protocol error, ErrCode: 0x%04x, SubType: %d", c.errorCode, 1);
        Answer basicInfo;
        basicInfo.body = BasicInfo(kKnownId, {u"n", u"a", u"b", u"c"});
        basicInfo.basicInfoFlags = c.flags;
        basicInfo.basicInfoErrorCode = c.errorCode;
        uint32_t after = NextSerial();
        ASSERT_TRUE(Connect(basicInfo)->WaitClosed());
        CONNECT_ITEM outcome = Outcome(after);
        EXPECT_EQ(outcome.result, c.failure ? kCheckStepFailed : kCheckCompleted);
        EXPECT_EQ(outcome.location, c.failure ? CAgentCheck::kLocationReplyError : 0u);
        EXPECT_EQ(Traced(protocolError), c.failure);

        // The completion reply: traced as a protocol error, and the check-in still completes.
        const std::string completionError =
            platform::Format("Protocol error, ErrCode: 0x%04x, SubType: %d", c.errorCode, 0);
        Answer completion;
        completion.body = basicInfo.body;
        completion.completionFlags = c.flags;
        completion.completionErrorCode = c.errorCode;
        after = NextSerial();
        ASSERT_TRUE(Connect(completion)->WaitClosed());
        EXPECT_EQ(Outcome(after).result, kCheckCompleted);
        EXPECT_EQ(Traced(completionError), c.failure);
        std::lock_guard lock(tracesMutex_);
        traces_.clear();
    }
}

}  // namespace
