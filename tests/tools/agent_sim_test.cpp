// The simulated agents check in with a fake standby server built here from comm's transfer: it
// sends the two requests, reads the answers, and decodes the basic information by its offsets
// without any of the simulator's or the server's code.
#include "tools/agent-sim/agent_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "comm/t_socket.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "tests/support/process_runner.h"
#include "tools/agent-sim/basic_info.h"
#include "tools/agent-sim/notify_listener.h"

namespace agent_sim {
namespace {

using testing_support::WaitUntil;

// Request codes of the check-in: the basic-information request comes first, then the completion
// request after a good reply.
constexpr uint16_t kGetBasicInfo = 0x6130;
constexpr uint16_t kCompleteCheck = 0x6003;
// The default run duration, and the bound for every wait in these tests.
constexpr int kWaitMs = 5000;

// A little-endian read that does not depend on the host: bytes 0x07, 0x00 give 7.
uint16_t U16(const comm::Bytes& b, size_t offset) {
    return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}

// Copies four bytes in host byte order; memcpy avoids an unaligned read.
uint32_t U32(const comm::Bytes& b, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

struct BasicInfo {
    uint32_t computerId = 0;
    std::vector<std::u16string> strings;
};

// Reads a basic-information body the way the standby server must: the status picks three or four
// strings, the declared lengths must account for every byte, and each string ends with a zero.
std::optional<BasicInfo> DecodeBasicInfo(uint16_t status, const comm::Bytes& b) {
    // Bytes 0 to 71 are the fixed part, so a shorter body or any other status is refused before an
    // offset is read.
    if (status > 1 || b.size() < 72) return std::nullopt;
    // The string lengths, in characters, sit at offsets 4, 44 and 52, plus 54 for status 1.
    std::vector<size_t> lengths = {U16(b, 4), U16(b, 44), U16(b, 52)};
    if (status == 1) lengths.push_back(U16(b, 54));
    // The fixed part plus two bytes for each terminating zero: 72 + 2·4 = 80 for four strings, 72
    // + 2·3 = 78 for three. Lengths 7, 3, 9 and 3 under status 1 give 80 + 2·22 = 124 bytes.
    size_t total = status == 1 ? 80 : 78;
    for (size_t length : lengths)
        total += 2 * length;
    // An exact match is required, which also keeps every read below inside the body.
    if (b.size() != total) return std::nullopt;
    BasicInfo info{U32(b, 0), {}};
    size_t at = 72;
    for (size_t length : lengths) {
        std::u16string text;
        for (size_t i = 0; i < length; ++i, at += 2)
            text.push_back(static_cast<char16_t>(U16(b, at)));
        // Each string must be followed by a zero character, or the body is refused.
        if (U16(b, at) != 0) return std::nullopt;
        at += 2;
        info.strings.push_back(text);
    }
    return info;
}

struct Frame {
    comm::ZcpHeader header;
    comm::Bytes body;
    int64_t requestSeq = 0;  // of the basic-information request it answers
};

// Serves agents as a standby server in Standby Mode does, or refuses, stays silent, or asks
// something a check-in never contains.
class FakeStandby {
public:
    // kServe runs the full check-in; kCloseAtOnce closes each accepted socket; kSilent attaches
    // but never sends; kUnknownRequest sends one request whose code lies outside the check-in.
    enum class Mode { kServe, kCloseAtOnce, kSilent, kUnknownRequest };

    explicit FakeStandby(Mode mode) : mode_(mode) {}
    ~FakeStandby() { Stop(); }

    void Start() {
        // Port 0 lets the system pick a free port, which GetSockName reads back.
        ASSERT_TRUE(listener_.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream));
        ASSERT_TRUE(listener_.BindW(0, "127.0.0.1"));
        ASSERT_TRUE(listener_.Listen(64));
        ASSERT_TRUE(listener_.GetSockName(nullptr, &port_));
        // Accept returns null once Shutdown is called, which ends this loop.
        accepting_ = std::thread([this] {
            while (auto socket = listener_.Accept())
                Serve(std::move(socket));
        });
    }

    void Stop() {
        if (accepting_.joinable()) {
            // Shutdown unblocks the Accept in the thread so that join can return; the socket is
            // closed only after the thread is gone.
            listener_.Shutdown();
            accepting_.join();
            listener_.Close();
        }
        CloseAll();
    }

    void CloseAll() {
        // Connections are moved out under the lock and detached after it is released, leaving
        // connections_ empty; when Stop calls this, the accept thread has already ended, so no new
        // connection arrives meanwhile.
        std::list<Connection> closing;
        {
            std::lock_guard lock(mutex_);
            closing.swap(connections_);
        }
        for (auto& connection : closing)
            connection.transfer.Detach();
    }

    uint16_t Port() const { return port_; }
    // Returns a copy taken under the lock, while callbacks may still be adding frames.
    std::vector<Frame> Answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    int Completed() {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    int Open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    struct Connection {
        comm::CZCPTransfer transfer;
        // Set by the first frame; the next frame is then read as the completion reply.
        bool basicInfoRead = false;
        int64_t requestSeq = 0;
    };

    // Returns what Send returns, kept as the request's sequence number, which the reply must echo.
    static int64_t SendRequest(comm::CZCPTransfer& transfer, uint16_t code) {
        comm::ZcpHeader header = comm::ZcpHeader::Default();
        header.MarkRequest();
        header.code = code;
        return transfer.Send(header, comm::Bytes{});
    }

    void Serve(std::unique_ptr<comm::CZCPSocket> socket) {
        // Returning drops the unique_ptr and closes the connection before any byte is sent, which
        // the agent reports as refused.
        if (mode_ == Mode::kCloseAtOnce) return;  // the socket closes as it goes
        // The lock is held through Attach and the first request, so OnFrame, which takes the same
        // lock, cannot record a reply before requestSeq is set.
        std::lock_guard lock(mutex_);
        // connections_ is a std::list, so c keeps its address as more connections arrive, and the
        // callbacks can hold a reference to it.
        Connection& c = connections_.emplace_back();
        c.transfer.SetRecvCallback([this, &c](comm::CZCPTransfer& t,
                                              std::unique_ptr<comm::ZcpHeader>& h,
                                              comm::Bytes& body, int) {
            // Frames without a header are ignored, and the callback returns 0 in every case.
            if (h) OnFrame(c, t, *h, body);
            return 0;
        });
        c.transfer.SetDisconnectCallback(
            [this](comm::CZCPTransfer&, std::unique_ptr<comm::ZcpHeader>&, comm::Bytes&, int) {
                std::lock_guard closedLock(mutex_);
                // Undoes the count added after Attach; Open reads this value.
                --open_;
                return 0;
            });
        // A failed assertion returns from Serve here, leaving the connection in the list without
        // counting it as open.
        ASSERT_TRUE(c.transfer.Attach(std::move(socket)));
        ++open_;
        // kSilent sends nothing, which leaves the agent waiting until its time bound.
        if (mode_ == Mode::kServe) c.requestSeq = SendRequest(c.transfer, kGetBasicInfo);
        if (mode_ == Mode::kUnknownRequest) SendRequest(c.transfer, 0x6999);
    }

    // The first frame after the basic-information request is the answer; only a well-formed reply
    // leads on to the completion request, anything else ends the session as the server does.
    void OnFrame(Connection& c, comm::CZCPTransfer& t, const comm::ZcpHeader& h,
                 const comm::Bytes& body) {
        std::lock_guard lock(mutex_);
        // Whatever the first frame is, it is recorded as the answer, faulty or not.
        if (!c.basicInfoRead) {
            c.basicInfoRead = true;
            answers_.push_back({h, body, c.requestSeq});
            if (h.IsReply() && h.code == kGetBasicInfo && DecodeBasicInfo(h.status, body)) {
                // The connection stays open for the completion reply.
                SendRequest(t, kCompleteCheck);
                return;
            }
        } else if (h.IsReply() && h.code == kCompleteCheck) {
            ++completed_;
        }
        // Reached for a bad answer, for the completion reply, and for any frame after it.
        t.Detach();
    }

    const Mode mode_;
    comm::CZCPSocket listener_;
    uint16_t port_ = 0;
    std::thread accepting_;
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::vector<Frame> answers_;
    int completed_ = 0;
    int open_ = 0;
};

// progressMs 0 switches the periodic progress lines off.
RunConfig Config(uint16_t port, Fault fault = Fault::kNone, uint32_t durationMs = kWaitMs) {
    RunConfig config;
    config.port = port;
    config.fault = fault;
    config.durationMs = durationMs;
    config.progressMs = 0;
    return config;
}

// Narrows each char16_t to a char, which is exact only for ASCII strings like the ones used here.
std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(AgentSimBasicInfo, BodyMatchesTheLayoutOfEachStatus) {
    struct Case {
        uint16_t status;
        size_t strings;
        size_t fixedTotal;
    };
    // Status 1 carries four strings and 80 fixed bytes; status 0 carries three strings and 78.
    for (const Case& c : {Case{1, 4, 80}, Case{0, 3, 78}}) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        FakeStandby fake(FakeStandby::Mode::kServe);
        fake.Start();
        RunConfig config = Config(fake.Port());
        config.status = c.status;
        config.firstId = 4242;
        config.namePattern = "pc-%u";
        // With id 4242 these patterns give the strings listed in expected below; the name is
        // pc-4242, seven characters long.
        config.stringPatterns = {"LAB", "user %u", "9.1"};
        const Summary summary = RunAgents(config);
        EXPECT_EQ(summary.Count(Outcome::kCompleted), 1u) << summary.Text(config.fault);

        const auto answers = fake.Answers();
        ASSERT_EQ(answers.size(), 1u);
        const comm::ZcpHeader& h = answers[0].header;
        const comm::Bytes& b = answers[0].body;
        EXPECT_TRUE(h.IsReply());
        EXPECT_EQ(h.code, kGetBasicInfo);
        EXPECT_EQ(h.status, c.status);
        // The reply carries the sequence number of the request it answers.
        EXPECT_EQ(h.seq, answers[0].requestSeq);

        // Status 0 uses only the first three strings, so its body is 78 + 2·(7 + 3 + 9) = 116
        // bytes; status 1 adds the fourth, for 124.
        const std::vector<std::string> expected = {"pc-4242", "LAB", "user 4242", "9.1"};
        size_t total = c.fixedTotal;
        for (size_t i = 0; i < c.strings; ++i)
            total += 2 * expected[i].size();
        ASSERT_EQ(b.size(), total);
        EXPECT_EQ(U32(b, 0), 4242u);
        EXPECT_EQ(U16(b, 4), 7);
        EXPECT_EQ(U16(b, 44), 3);
        EXPECT_EQ(U16(b, 52), 9);
        if (c.status == 1) {
            EXPECT_EQ(U16(b, 54), 3);
        }

        auto info = DecodeBasicInfo(c.status, b);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->strings.size(), c.strings);
        for (size_t i = 0; i < c.strings; ++i)
            EXPECT_EQ(Utf8(info->strings[i]), expected[i]);
        // The body ends with the last string's terminating zero.
        EXPECT_EQ(U16(b, b.size() - 2), 0);
    }
}

TEST(AgentSimBasicInfo, OverlongStringsAreCutToWhatALengthCanDeclare) {
    // 70000 characters do not fit a 16-bit length; the declared length becomes 0xFFFE and the body
    // still decodes, so the characters kept agree with it.
    const std::u16string longName(70000, u'x');
    const comm::Bytes body = BuildBasicInfo(0, 1, {longName, u"", u""});
    EXPECT_EQ(U16(body, 4), 0xFFFE);
    EXPECT_TRUE(DecodeBasicInfo(0, body));
}

TEST(AgentSimPattern, ExpandsOnlyTheIdAndThePercentSign) {
    struct Case {
        const char* pattern;
        const char* expected;
    };
    // Only %u becomes the id and %% a single percent sign; %s, %d and a lone % at the end stay as
    // written.
    for (const Case& c : {Case{"agent-%u", "agent-17"}, Case{"%u-%u", "17-17"},
                          Case{"100%% %s %d %", "100% %s %d %"}, Case{"plain", "plain"}}) {
        EXPECT_EQ(ExpandPattern(c.pattern, 17), c.expected) << c.pattern;
    }
}

// What the fake receives instead of a well-formed reply, fault by fault.
TEST(AgentSimFaults, AnswersOnTheWire) {
    struct Case {
        Fault fault;
        bool reply;
        uint16_t code;
        bool decodes;
    };
    // kRequest sends a request where a reply belongs; kUnknownCode replies with another code and a
    // valid body; kBadLengths replies with the right code and a body that fails to decode.
    for (const Case& c : {Case{Fault::kRequest, false, kGetBasicInfo, true},
                          Case{Fault::kUnknownCode, true, kUnknownReplyCode, true},
                          Case{Fault::kBadLengths, true, kGetBasicInfo, false}}) {
        SCOPED_TRACE(FaultName(c.fault));
        FakeStandby fake(FakeStandby::Mode::kServe);
        fake.Start();
        const Summary summary = RunAgents(Config(fake.Port(), c.fault));
        // The fake closes after each of these answers, so the agent ends after basic information.
        EXPECT_EQ(summary.Count(Outcome::kClosedAfterBasicInfo), 1u);
        const auto answers = fake.Answers();
        ASSERT_EQ(answers.size(), 1u);
        const Frame& a = answers[0];
        EXPECT_EQ(a.header.IsReply(), c.reply);
        EXPECT_EQ(a.header.code, c.code);
        EXPECT_EQ(DecodeBasicInfo(a.header.status, a.body).has_value(), c.decodes);
        if (c.fault == Fault::kBadLengths) {
            // The declared lengths claim one character more than the body carries.
            const size_t declared =
                80 + 2 * (U16(a.body, 4) + U16(a.body, 44) + U16(a.body, 52) + U16(a.body, 54));
            EXPECT_EQ(declared, a.body.size() + 2);
        }
        EXPECT_EQ(fake.Completed(), 0);
    }
}

// The raw misbehaviours, read byte by byte from an accepted socket: the huge header and then
// nothing, or a reset before any byte.
TEST(AgentSimFaults, HostileConnectionsOnTheWire) {
    comm::CZCPSocket listener;
    uint16_t port = 0;
    ASSERT_TRUE(listener.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream));
    ASSERT_TRUE(listener.BindW(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(4));
    ASSERT_TRUE(listener.GetSockName(nullptr, &port));

    // The run goes on another thread because the Accept below blocks until the agent connects; its
    // 800 ms bound ends the stall.
    auto held = std::async(std::launch::async,
                           [&] { return RunAgents(Config(port, Fault::kHugeHeader, 800)); });
    std::unique_ptr<comm::CZCPSocket> accepted = listener.Accept();
    ASSERT_TRUE(accepted);
    // Each read below fails after kWaitMs instead of hanging.
    accepted->SetRecvTimeout(kWaitMs);
    comm::ZcpHeader header;
    // Only the header arrives, read raw without the transfer layer.
    ASSERT_EQ(accepted->RecvRaw(&header, sizeof header), static_cast<int>(sizeof header));
    EXPECT_EQ(header.magic, comm::ZCP_MAGIC);
    EXPECT_TRUE(header.IsReply());
    EXPECT_EQ(header.code, kGetBasicInfo);
    EXPECT_EQ(header.flags & comm::ZCP_CIPHER_BITS, 0) << "the length travels in the clear";
    EXPECT_EQ(header.bodyLength, kHugeDeclaredBody);
    uint8_t more = 0;
    // RecvRaw returns 0 once the agent closes at the end of its 800 ms bound, with no body byte
    // sent before that.
    EXPECT_EQ(accepted->RecvRaw(&more, 1), 0) << "nothing follows until the time bound";
    EXPECT_EQ(held.get().Count(Outcome::kStalled), 1u);

    // The new agent connects to the same listener, and its connection waits in the backlog until
    // the Accept below, after the run has ended.
    const Summary reset = RunAgents(Config(port, Fault::kReset));
    EXPECT_TRUE(reset.AllAsExpected(Fault::kReset)) << reset.Text(Fault::kReset);
    accepted = listener.Accept();
    ASSERT_TRUE(accepted);
    // Cleared so that the check below sees only the error of this read.
    errno = 0;
    EXPECT_LT(accepted->RecvRaw(&more, 1), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(AgentSimOutcomes, EachServerBehaviourEndsInItsOutcome) {
    struct Case {
        const char* name;
        FakeStandby::Mode mode;
        Fault fault;
        Outcome outcome;
        uint32_t durationMs;
    };
    // Cases that end only at their time bound use 500 ms to keep the test short.
    const Case cases[] = {
        {"served", FakeStandby::Mode::kServe, Fault::kNone, Outcome::kCompleted, kWaitMs},
        {"refused", FakeStandby::Mode::kCloseAtOnce, Fault::kNone, Outcome::kRefused, kWaitMs},
        {"request fault", FakeStandby::Mode::kServe, Fault::kRequest,
         Outcome::kClosedAfterBasicInfo, kWaitMs},
        {"unknown-code fault", FakeStandby::Mode::kServe, Fault::kUnknownCode,
         Outcome::kClosedAfterBasicInfo, kWaitMs},
        {"bad-lengths fault", FakeStandby::Mode::kServe, Fault::kBadLengths,
         Outcome::kClosedAfterBasicInfo, kWaitMs},
        {"stall fault", FakeStandby::Mode::kServe, Fault::kStall, Outcome::kStalled, 500},
        {"silent server", FakeStandby::Mode::kSilent, Fault::kNone, Outcome::kTimedOut, 500},
        {"stall against a silent server", FakeStandby::Mode::kSilent, Fault::kStall,
         Outcome::kTimedOut, 500},
        {"unknown request", FakeStandby::Mode::kUnknownRequest, Fault::kNone,
         Outcome::kProtocolError, kWaitMs},
        {"huge-header fault", FakeStandby::Mode::kServe, Fault::kHugeHeader, Outcome::kStalled,
         500},
        {"huge-header against a closing server", FakeStandby::Mode::kCloseAtOnce,
         Fault::kHugeHeader, Outcome::kStalled, kWaitMs},
        {"reset fault", FakeStandby::Mode::kServe, Fault::kReset, Outcome::kReset, kWaitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStandby fake(c.mode);
        fake.Start();
        const auto before = std::chrono::steady_clock::now();
        const Summary summary = RunAgents(Config(fake.Port(), c.fault, c.durationMs));
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(summary.Count(c.outcome), 1u) << summary.Text(c.fault);
        // AllAsExpected holds exactly when the outcome is the one the fault is meant to produce.
        EXPECT_EQ(summary.AllAsExpected(c.fault), c.outcome == ExpectedOutcome(c.fault));
        // Each run ends within a second past its duration.
        EXPECT_LT(took, std::chrono::milliseconds(c.durationMs + 1000));
    }
}

TEST(AgentSimOutcomes, NoListenerIsAConnectFailure) {
    uint16_t port = 0;
    {
        FakeStandby fake(FakeStandby::Mode::kServe);
        fake.Start();
        port = fake.Port();
    }
    const Summary summary = RunAgents(Config(port));
    EXPECT_EQ(summary.Count(Outcome::kConnectFailed), 1u);
    EXPECT_FALSE(summary.AllAsExpected(Fault::kNone));
}

TEST(AgentSimOutcomes, NonLoopbackServerIsNeverContacted) {
    RunConfig config = Config(8246);
    // A non-loopback address fails at once, without a connection attempt, well within 0.1 s.
    config.server = "192.0.2.1";
    const Summary summary = RunAgents(config);
    EXPECT_EQ(summary.Count(Outcome::kConnectFailed), 1u);
    EXPECT_LT(summary.seconds, 0.1);
}

TEST(AgentSimStall, HoldsTheSessionUntilTheTimeBoundOrTheServerCloses) {
    FakeStandby fake(FakeStandby::Mode::kServe);
    fake.Start();
    RunConfig config = Config(fake.Port(), Fault::kStall, 800);
    config.agentCount = 3;
    auto run = std::async(std::launch::async, [&] { return RunAgents(config); });
    // All three agents are connected but send nothing.
    ASSERT_TRUE(WaitUntil([&] { return fake.Open() == 3; }, kWaitMs));
    // Halfway through the 800 ms bound, the sessions are still held and no answer has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(fake.Open(), 3);
    EXPECT_TRUE(fake.Answers().empty());
    const Summary held = run.get();
    EXPECT_EQ(held.Count(Outcome::kStalled), 3u);
    // The run lasts close to its 800 ms bound.
    EXPECT_GE(held.seconds, 0.75);
    // The agents close their connections when the run ends.
    EXPECT_TRUE(WaitUntil([&] { return fake.Open() == 0; }, kWaitMs));

    // A server that gives up on the silent agents ends the run long before its time bound.
    FakeStandby closing(FakeStandby::Mode::kServe);
    closing.Start();
    config = Config(closing.Port(), Fault::kStall, 10000);
    config.agentCount = 3;
    run = std::async(std::launch::async, [&] { return RunAgents(config); });
    ASSERT_TRUE(WaitUntil([&] { return closing.Open() == 3; }, kWaitMs));
    // Closing the server side ends each stalled agent long before the 10 s bound.
    closing.CloseAll();
    const Summary closed = run.get();
    EXPECT_EQ(closed.Count(Outcome::kStalled), 3u);
    EXPECT_LT(closed.seconds, 2.0);
}

TEST(AgentSimLoad, ManyAgentsCompleteWithConsecutiveIds) {
    FakeStandby fake(FakeStandby::Mode::kServe);
    fake.Start();
    RunConfig config = Config(fake.Port());
    config.agentCount = 40;
    // Starts are spread over 200 ms, so the completed check-ins span at least about that long.
    config.rampMs = 200;
    config.firstId = 100;
    config.agentLines = false;
    const Summary summary = RunAgents(config);
    EXPECT_EQ(summary.Count(Outcome::kCompleted), 40u);
    EXPECT_TRUE(summary.AllAsExpected(Fault::kNone));
    EXPECT_GT(summary.CheckInsPerSecond(), 0.0);
    EXPECT_GE(summary.completedSeconds, 0.19);  // the ramp spreads the starts
    // Text prints each outcome with its count in a fixed column.
    EXPECT_NE(summary.Text(Fault::kNone).find("completed                                    40"),
              std::string::npos)
        << summary.Text(Fault::kNone);
    EXPECT_EQ(fake.Completed(), 40);

    std::set<uint32_t> ids;
    for (const Frame& answer : fake.Answers())
        ids.insert(U32(answer.body, 0));
    ASSERT_EQ(ids.size(), 40u);
    // Each agent uses firstId plus its index, so 40 agents starting from 100 give ids 100 to 139.
    EXPECT_EQ(*ids.begin(), 100u);
    EXPECT_EQ(*ids.rbegin(), 139u);
}

// Marker bytes, then a zero, then each address as four bytes, lowest first: 0x7F000001 becomes 01
// 00 00 7F.
comm::Bytes NotifyBody(std::string_view marker, const std::vector<uint32_t>& addresses) {
    comm::Bytes body(marker.begin(), marker.end());
    body.push_back(0);
    for (uint32_t a : addresses)
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(static_cast<uint8_t>(a >> shift));
    return body;
}

TEST(AgentSimNotify, ListenerReadsTheAnnouncedAddresses) {
    std::mutex mutex;
    std::vector<std::string> lines;
    NotifyListener listener([&](const NotifyDatagram& d) {
        std::lock_guard lock(mutex);
        lines.push_back(DescribeNotify(d));
    });
    std::string error;
    ASSERT_TRUE(listener.Open("127.0.0.2", 0, &error)) << error;
    std::atomic<bool> cancel{false};
    // Run returns at the 5 s deadline or once cancel is set.
    std::thread listening(
        [&] { listener.Run(std::chrono::steady_clock::now() + std::chrono::seconds(5), &cancel); });

    comm::CZCPSocket sender;
    ASSERT_TRUE(sender.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketDatagram));
    ASSERT_TRUE(sender.BindW(0, "127.0.0.1"));
    const std::string marker(agents::kNotifyMarker);
    std::string wrongMarker = marker;
    // Changing the first character yields a marker that differs in one byte.
    wrongMarker[0] = wrongMarker[0] == '0' ? '1' : '0';
    struct Case {
        uint16_t code;
        comm::Bytes body;
        std::string line;
    };
    // Only the first datagram is valid: the second has another code, the third a wrong marker and
    // the fourth no address bytes.
    const Case cases[] = {
        {0x7000, NotifyBody(marker, {0x0A000005, 0x7F000001}),
         "2 address(es): 10.0.0.5, 127.0.0.1"},
        {0x7001, NotifyBody(marker, {0x7F000001}), "ignored datagram from 127.0.0.1:"},
        {0x7000, NotifyBody(wrongMarker, {0x7F000001}), "no notification marker"},
        {0x7000, NotifyBody(marker, {}), "0 address bytes"},
    };
    for (const Case& c : cases) {
        comm::ZcpHeader header = comm::ZcpHeader::Default();
        header.code = c.code;
        header.bodyLength = static_cast<uint32_t>(c.body.size());
        ASSERT_TRUE(sender.SendDatagram(header, c.body.data(), listener.Port(), "127.0.0.2"));
    }
    // Each datagram counts as valid or invalid once read, so a total of four means all of them
    // arrived.
    ASSERT_TRUE(WaitUntil([&] { return listener.Valid() + listener.Invalid() == 4; }, kWaitMs));
    cancel = true;
    listening.join();
    EXPECT_EQ(listener.Valid(), 1u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 4u);
    // Each line starts with the sender's address and port.
    EXPECT_EQ(lines[0].rfind("notify from 127.0.0.1:", 0), 0u) << lines[0];
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(lines[i].find(cases[i].line), std::string::npos) << lines[i];
}

TEST(AgentSimNotify, ListensOnlyOnLoopback) {
    NotifyListener listener(nullptr);
    std::string error;
    // A wildcard or non-loopback address is refused.
    EXPECT_FALSE(listener.Open("0.0.0.0", 0, &error));
    EXPECT_FALSE(listener.Open("192.168.1.10", 0, &error));
}

TEST(AgentSimProgram, ExitStatusFollowsTheOutcome) {
    testing_support::TempFolder folder;
    FakeStandby serving(FakeStandby::Mode::kServe);
    serving.Start();
    FakeStandby refusing(FakeStandby::Mode::kCloseAtOnce);
    refusing.Start();

    const std::string output = folder.File("out.txt");
    // Three agents starting from id 7: agent 2 has id 9, so agents are counted from 0.
    testing_support::ProcessRunner run({AGENT_SIM_PATH, "--port", std::to_string(serving.Port()),
                                        "--agents", "3", "--duration-s", "5", "--first-id", "7"},
                                       {}, output);
    // 0 when every agent ended as expected.
    EXPECT_EQ(run.WaitForExit(kWaitMs + 2000), 0);
    const std::string text = run.Output();
    EXPECT_NE(text.find("agent 2 (id 9): completed"), std::string::npos) << text;
    EXPECT_NE(text.find("result: as expected"), std::string::npos) << text;
    EXPECT_EQ(serving.Completed(), 3);

    // A refusing server makes the program exit with status 1.
    EXPECT_EQ(testing_support::RunToEnd(
                  {AGENT_SIM_PATH, "--port", std::to_string(refusing.Port()), "--duration-s", "5"},
                  {}, kWaitMs + 2000),
              1);

    // Each option list is refused with exit status 2; 4294967295 is the largest 32-bit id, which
    // leaves no id for a second agent, and the 5000 ms ramp is as long as the whole 5 s run.
    const std::vector<std::vector<std::string>> bad = {
        {"--agents", "0"},
        {"--server", "10.0.0.1"},
        {"--status", "2"},
        {"--fault", "bogus"},
        {"--name", "", "--x"},
        {"--ramp-ms", "5000", "--duration-s", "5"},
        {"--listen-notify", "0.0.0.0"},
        {"--port"},
        {"--first-id", "4294967295", "--agents", "2"},
    };
    for (const auto& options : bad) {
        std::vector<std::string> argv = {AGENT_SIM_PATH};
        // The program path comes first, then the options.
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_EQ(testing_support::RunToEnd(argv, {}, kWaitMs), 2) << options[0];
    }
}

}  // namespace
}  // namespace agent_sim
