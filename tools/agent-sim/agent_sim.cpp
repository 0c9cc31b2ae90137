/*
 * Simulates agents checking in with a server over loopback TCP and counts how each one ends.
 * RunAgents builds a Runner. Its Run starts one starter thread, which makes Sessions on a ramp
 * schedule and connects them. Meanwhile Run polls in kPollStep slices for the end of all agents,
 * the deadline or cancel, reaping ended sessions and logging progress as it goes. Each Session
 * answers frames on its transfer's threads and moves through its phases. It ends exactly once
 * through End, which reports to Runner::Finished under the runner's mutex. After the loop, the
 * starter is stopped and joined, and only then are still-open sessions ended and counted.
 */
#include "tools/agent-sim/agent_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/t_socket.h"
#include "comm/zcp_socket.h"
#include "comm/zcp_transfer.h"
#include "platform/text.h"
#include "tools/agent-sim/basic_info.h"

namespace agent_sim {
namespace {

using Clock = std::chrono::steady_clock;

// A connect to a loopback listener with a full backlog can hang for minutes; this bounds it.
constexpr uint32_t kMaxConnectWaitMs = 5000;
// How often the run looks at the time bound, the cancel flag and finished sessions.
constexpr auto kPollStep = std::chrono::milliseconds(100);

// Formats a 16-bit code as 0x and four upper-case hex digits, e.g. 0x61FF; those six characters
// plus the terminator fit the 8-byte buffer.
std::string Hex(uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// Elapsed time as fractional seconds, e.g. 2.5 for 2500 ms; negative when to lies before from.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A reply header of the basic-information code that announces a body far larger than any real
// reply and is never followed by one.
bool SendHugeHeader(comm::CZCPSocket& socket) {
    // Written raw on the socket before Start hands it to a transfer; a short write counts as a
    // failure.
    comm::ZcpHeader header;
    header.SetCodeStatus(agents::ZT_S_A_GET_BASIC_INFO, agents::kBasicInfoFourStrings);
    header.MarkReply();
    header.SetBodyLength(kHugeDeclaredBody);
    return socket.SendRaw(&header, sizeof header) == static_cast<int>(sizeof header);
}

// Connects a plain socket and closes it at once with a zero linger time, so that the peer gets a
// reset and not an orderly end (a framed socket would shut the connection down first). The send
// time-out bounds the connect. An error text, empty when the connection was made.
std::string ConnectAndReset(uint32_t address, uint16_t port, uint32_t waitMs) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process.
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return "no socket (out of descriptors?)";
    // Splits the wait into seconds and microseconds, e.g. 2500 ms gives {2, 500000}.
    const timeval wait{static_cast<time_t>(waitMs / 1000),
                       static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(address);
    const bool connected =
        ::connect(handle, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    // errno is read here, before setsockopt and close get a chance to overwrite it.
    const std::string error = connected ? "" : std::strerror(errno);
    // Linger on with a zero time makes close drop the connection with a reset instead of the
    // normal shutdown exchange.
    const linger abort{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(handle);
    return error;
}

class Runner;

// One agent's check-in. Its transfer's threads drive it; the runner owns it and reaps it after
// it has ended.
class Session {
public:
    // A normal check-in moves kWaitingForRequest, then kBasicInfoSent, then kCompletionSent; the
    // stall and huge-header faults switch to kStalling. The phase at close picks the outcome in
    // OnClosed, and the phase at the time bound picks it in EndAtTimeBound.
    enum class Phase { kWaitingForRequest, kBasicInfoSent, kCompletionSent, kStalling };

    Session(Runner& runner, uint32_t index, uint32_t computerId, comm::Bytes basicInfo);
    ~Session() = default;  // the transfer, declared last, goes first and joins its threads

    // Connects and attaches; false (the agent has ended as connect failed) when it cannot.
    bool Start(uint32_t address, uint16_t port, uint32_t connectWaitMs);
    // Ends the agent with this outcome unless it has ended already; true when this call did.
    bool End(Outcome outcome, const std::string& detail);
    // Ends an agent that is still open when the run stops.
    void EndAtTimeBound();
    bool Ended() const { return ended_.load(); }
    uint32_t Index() const { return index_; }
    uint32_t ComputerId() const { return computerId_; }
    Clock::time_point Started() const { return started_; }

private:
    void OnFrame(comm::CZCPTransfer& transfer, const comm::ZcpHeader& header);
    void AnswerBasicInfo(comm::CZCPTransfer& transfer, const comm::ZcpHeader& request);
    void AnswerCompletion(comm::CZCPTransfer& transfer, const comm::ZcpHeader& request);
    void OnClosed();
    void Fail(comm::CZCPTransfer& transfer, const std::string& detail);

    Runner& runner_;
    const uint32_t index_;
    const uint32_t computerId_;
    const comm::Bytes basicInfo_;
    // Reset by Start, so the time in an agent's line counts from its connect, not from its
    // construction.
    Clock::time_point started_;
    // Atomic because the transfer's threads write it while the run's thread reads it at the time
    // bound.
    std::atomic<Phase> phase_{Phase::kWaitingForRequest};
    // Set once by End's exchange; every later End returns false, which is what keeps the close
    // caused by Fail from being counted again.
    std::atomic<bool> ended_{false};
    std::unique_ptr<comm::CZCPTransfer> transfer_;
};

// Drives one run. Its mutex-guarded counters, summary and session map are shared by the Run
// thread, the starter thread and the transfer threads that call Finished.
class Runner {
public:
    explicit Runner(const RunConfig& config) : config_(config) {}
    Summary Run();

    const RunConfig& Config() const { return config_; }
    // Called once per agent, by whichever thread ends it.
    void Finished(const Session& session, Outcome outcome, const std::string& detail);
    void Log(const std::string& line) const {
        if (config_.log) config_.log(line);
    }

private:
    void StartAgents(uint32_t address);
    bool Cancelled() const { return config_.cancel != nullptr && config_.cancel->load(); }
    void ReapEnded();
    void ReportProgress(Clock::time_point now);
    void EndOpenSessions();
    std::unique_ptr<Session> MakeSession(uint32_t index);

    // Held by reference, so the caller's RunConfig must outlive the Runner; RunAgents keeps both
    // on one stack frame.
    const RunConfig& config_;
    Clock::time_point start_;
    Clock::time_point deadline_;
    // The latest end of any kind and the latest completion; these give Summary::seconds and
    // completedSeconds.
    Clock::time_point lastEnd_;
    Clock::time_point lastCompletion_;

    std::mutex mutex_;
    // Wakes Run when an agent ends and wakes the starter when stopStarting_ is set.
    std::condition_variable changed_;
    // Set once Run's loop is over; the starter returns at its next wait or check.
    bool stopStarting_ = false;
    // Sessions made so far and agents ended so far; started_ minus ended_ is the open count in
    // progress lines.
    uint32_t started_ = 0;
    uint32_t ended_ = 0;
    Summary summary_;
    // Sessions by index; the starter adds, the run reaps those that have ended.
    std::map<uint32_t, std::unique_ptr<Session>> sessions_;
    std::vector<uint32_t> launched_;  // indices whose Start has returned
};

// The callbacks capture this, so the transfer must go before the Session does, which the member
// order gives. A received frame without a header is ignored.
Session::Session(Runner& runner, uint32_t index, uint32_t computerId, comm::Bytes basicInfo)
    : runner_(runner),
      index_(index),
      computerId_(computerId),
      basicInfo_(std::move(basicInfo)),
      started_(Clock::now()),
      transfer_(std::make_unique<comm::CZCPTransfer>()) {
    transfer_->SetRecvCallback([this](comm::CZCPTransfer& transfer,
                                      std::unique_ptr<comm::ZcpHeader>& header, comm::Bytes&, int) {
        if (header) OnFrame(transfer, *header);
        return 0;
    });
    transfer_->SetDisconnectCallback(
        [this](comm::CZCPTransfer&, std::unique_ptr<comm::ZcpHeader>&, comm::Bytes&, int) {
            OnClosed();
            return 0;
        });
}

// Every failure path ends the agent as kConnectFailed before returning false, so each agent lands
// in exactly one count.
bool Session::Start(uint32_t address, uint16_t port, uint32_t connectWaitMs) {
    started_ = Clock::now();
    const Fault fault = runner_.Config().fault;
    // The reset fault never builds a framed socket; it ends as kReset as soon as the plain connect
    // succeeds.
    if (fault == Fault::kReset) {
        const std::string error =
            ConnectAndReset(address, port, std::max<uint32_t>(1, connectWaitMs));
        if (!error.empty()) {
            End(Outcome::kConnectFailed, error);
            return false;
        }
        End(Outcome::kReset, "");
        return true;
    }
    auto socket = std::make_unique<comm::CZCPSocket>();
    if (!socket->Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream)) {
        End(Outcome::kConnectFailed, "no socket (out of descriptors?)");
        return false;
    }
    // Linux bounds a blocking connect by the send time-out.
    socket->SetSendTimeout(static_cast<int>(std::max<uint32_t>(1, connectWaitMs)));
    if (!socket->Connect(address, port)) {
        End(Outcome::kConnectFailed, std::strerror(errno));
        return false;
    }
    // Marked as stalling first, so a later close or the time bound counts this agent as stalled.
    if (fault == Fault::kHugeHeader) {
        phase_ = Phase::kStalling;
        if (!SendHugeHeader(*socket)) {
            End(Outcome::kConnectFailed, "connected, but the header could not be sent");
            return false;
        }
    }
    if (!transfer_->Attach(std::move(socket))) {
        End(Outcome::kConnectFailed, "connected, but no transfer threads (out of resources?)");
        return false;
    }
    return true;
}

// The exchange lets only the first caller report to Finished, whether that caller is the starter,
// a transfer thread or the run at the time bound.
bool Session::End(Outcome outcome, const std::string& detail) {
    if (ended_.exchange(true)) return false;
    runner_.Finished(*this, outcome, detail);
    return true;
}

// A stalling agent held open to the bound did what its fault asked. Any other agent still open was
// left waiting by the server.
void Session::EndAtTimeBound() {
    if (phase_.load() == Phase::kStalling)
        End(Outcome::kStalled, "held open until the time bound");
    else
        End(Outcome::kTimedOut, "no request from the server by the time bound");
}

// Checks each server frame against the check-in order: a basic-information request while waiting,
// then a completion request once the answer is out. Anything else is a protocol error.
void Session::OnFrame(comm::CZCPTransfer& transfer, const comm::ZcpHeader& header) {
    // The huge-header agent has said all it will ever say.
    if (ended_.load() || runner_.Config().fault == Fault::kHugeHeader) return;
    if (header.IsReply()) {
        Fail(transfer, "the server sent a reply (" + Hex(header.code) + ") instead of a request");
        return;
    }
    switch (header.code) {
        case agents::ZT_S_A_GET_BASIC_INFO:
            if (phase_.load() != Phase::kWaitingForRequest) {
                Fail(transfer, "a second basic-information request");
                return;
            }
            AnswerBasicInfo(transfer, header);
            return;
        case agents::ZT_S_A_COMPLETE_CHECK:
            if (phase_.load() != Phase::kBasicInfoSent) {
                Fail(transfer, "a completion request before the basic information");
                return;
            }
            AnswerCompletion(transfer, header);
            return;
        default:
            Fail(transfer, "an unknown request " + Hex(header.code));
    }
}

// Under kStall the request goes unanswered, and the phase alone records it.
void Session::AnswerBasicInfo(comm::CZCPTransfer& transfer, const comm::ZcpHeader& request) {
    const Fault fault = runner_.Config().fault;
    if (fault == Fault::kStall) {
        phase_ = Phase::kStalling;
        return;
    }
    comm::ZcpHeader answer = comm::ZcpHeader::Default();
    answer.code = agents::ZT_S_A_GET_BASIC_INFO;
    // basicInfo_ was built with this same status, so the number of strings in the body matches the
    // header.
    answer.status = static_cast<uint16_t>(runner_.Config().status);
    // A copy, so the bad-lengths fault can change it without touching the stored body.
    comm::Bytes body = basicInfo_;
    if (fault == Fault::kBadLengths) BreakDeclaredLengths(&body);
    answer.bodyLength = static_cast<uint32_t>(body.size());
    // The phase moves first: the server may close as soon as the answer is out.
    phase_ = Phase::kBasicInfoSent;
    int64_t sent = 0;
    // kRequest sends the answer as a new request, without the request's sequence number; every
    // other case replies to the request's seq.
    if (fault == Fault::kRequest) {
        answer.MarkRequest();
        sent = transfer.Send(answer, body);
    } else {
        // The reply still carries the request's seq, so only its code is wrong.
        if (fault == Fault::kUnknownCode) answer.code = kUnknownReplyCode;
        answer.seq = request.seq;
        answer.MarkReply();
        sent = transfer.SendReply(answer, body);
    }
    // A negative result means the answer was never queued.
    if (sent < 0) Fail(transfer, "the basic information could not be queued");
}

// The completion answer has an empty body. Its phase moves before the send, for the same reason as
// the basic-information answer.
void Session::AnswerCompletion(comm::CZCPTransfer& transfer, const comm::ZcpHeader& request) {
    comm::ZcpHeader answer = comm::ZcpHeader::Default();
    answer.code = agents::ZT_S_A_COMPLETE_CHECK;
    answer.seq = request.seq;
    answer.MarkReply();
    phase_ = Phase::kCompletionSent;
    if (transfer.SendReply(answer, comm::Bytes{}) < 0)
        Fail(transfer, "the completion answer could not be queued");
}

// The phase at the moment of closing decides the outcome. If Fail or the time bound ended the
// agent first, End does nothing here.
void Session::OnClosed() {
    switch (phase_.load()) {
        case Phase::kWaitingForRequest:
            End(Outcome::kRefused, "");
            return;
        case Phase::kBasicInfoSent:
            // The detail names the fault, e.g. "fault request", since each non-stall fault expects
            // this outcome.
            End(Outcome::kClosedAfterBasicInfo,
                std::string("fault ") + FaultName(runner_.Config().fault));
            return;
        case Phase::kCompletionSent:
            End(Outcome::kCompleted, "");
            return;
        case Phase::kStalling:
            End(Outcome::kStalled, "the server closed the connection");
            return;
    }
}

void Session::Fail(comm::CZCPTransfer& transfer, const std::string& detail) {
    // Ended first, so that the close this causes is not taken for the server's own.
    End(Outcome::kProtocolError, detail);
    transfer.Detach();  // on the transfer's own thread this only ends the connection
}

// Returns once every agent has ended, at the deadline, or on cancel, whichever comes first; the
// starter is always joined before the summary is read.
Summary Runner::Run() {
    start_ = Clock::now();
    deadline_ = start_ + std::chrono::milliseconds(config_.durationMs);
    lastEnd_ = lastCompletion_ = start_;
    summary_.agents = config_.agentCount;

    uint32_t address = 0;
    // Refused before any thread exists: every agent is counted as connect failed and Run returns
    // at once.
    if (!IsLoopbackAddress(config_.server, &address)) {
        Log("refusing to connect to " + config_.server + ": only 127.0.0.0/8 is allowed");
        summary_.counts[static_cast<size_t>(Outcome::kConnectFailed)] = config_.agentCount;
        summary_.firstUnexpected = "the server address is not a loopback address";
        return summary_;
    }
    Log("checking in " + std::to_string(config_.agentCount) + " agent(s) with " + config_.server +
        ":" + std::to_string(config_.port) + " (status " + std::to_string(config_.status) +
        ", fault " + FaultName(config_.fault) + ", time bound " +
        std::to_string(config_.durationMs) + " ms)");

    std::thread starter([this, address] { StartAgents(address); });
    // Progress is reported when the first full progress interval has passed, not at the start.
    Clock::time_point nextProgress = start_ + std::chrono::milliseconds(config_.progressMs);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Finished wakes this wait early. Otherwise the 100 ms slice lets the deadline and
            // cancel be noticed promptly.
            changed_.wait_for(lock, kPollStep);
            // ended_ also counts agents whose connect failed, so a run where nothing connects
            // still ends here.
            if (ended_ == config_.agentCount) break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline_ || Cancelled()) break;
        // Called without the lock held, because ReapEnded takes the lock itself.
        ReapEnded();
        // A progressMs of 0 turns progress lines off.
        if (config_.progressMs != 0 && now >= nextProgress) {
            ReportProgress(now);
            nextProgress = now + std::chrono::milliseconds(config_.progressMs);
        }
    }
    {
        // The starter must be joined before EndOpenSessions; otherwise it could add a session
        // after the map has been swapped out.
        std::lock_guard lock(mutex_);
        stopStarting_ = true;
    }
    changed_.notify_all();
    starter.join();
    EndOpenSessions();
    std::lock_guard lock(mutex_);
    // Both times come from Finished or EndOpenSessions; with no completion, completedSeconds stays
    // 0.
    summary_.seconds = SecondsBetween(start_, lastEnd_);
    summary_.completedSeconds = SecondsBetween(start_, lastCompletion_);
    return summary_;
}

// Agent index i gets id firstId + i, e.g. firstId 1 and index 4 give 5. That id is expanded into
// the name, which is string 1, and into the other three patterns. Runs under mutex_, inside
// StartAgents.
std::unique_ptr<Session> Runner::MakeSession(uint32_t index) {
    const uint32_t id = config_.firstId + index;
    std::vector<std::u16string> strings = {
        platform::Utf8ToUtf16(ExpandPattern(config_.namePattern, id))};
    for (const std::string& pattern : config_.stringPatterns)
        strings.push_back(platform::Utf8ToUtf16(ExpandPattern(pattern, id)));
    return std::make_unique<Session>(*this, index, id, BuildBasicInfo(config_.status, id, strings));
}

// Start times are rampMs * index / agentCount. For example, rampMs 1000 with 4 agents gives 0,
// 250, 500 and 750 ms. The 64-bit product keeps a day-long ramp times 100000 agents from
// overflowing.
void Runner::StartAgents(uint32_t address) {
    for (uint32_t index = 0; index < config_.agentCount; ++index) {
        const auto offset = std::chrono::milliseconds(static_cast<uint64_t>(config_.rampMs) *
                                                      index / config_.agentCount);
        Session* session = nullptr;
        {
            std::unique_lock lock(mutex_);
            // The predicate also ends the wait when stopStarting_ is set, so a stop cuts the ramp
            // short at once.
            changed_.wait_until(lock, start_ + offset, [this] { return stopStarting_; });
            if (stopStarting_) return;
            auto made = MakeSession(index);
            session = made.get();
            sessions_.emplace(index, std::move(made));
            ++started_;
        }
        // The connect wait is what is left of the run, clamped to 1 ms up to kMaxConnectWaitMs.
        // For example, 12 s left gives 5000, and a passed deadline gives 1.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        const uint32_t wait =
            static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 1, kMaxConnectWaitMs));
        // Called without the lock: Start can take seconds, and it may call End, whose Finished
        // takes the same mutex.
        session->Start(address, config_.port, wait);
        std::lock_guard lock(mutex_);
        // Only from here on may ReapEnded free the session, since Start can still be using it
        // after it has ended.
        launched_.push_back(index);
    }
}

// Counts the outcome, keeps the first one that differs from ExpectedOutcome, and wakes Run. The
// per-agent line is logged after the lock is released.
void Runner::Finished(const Session& session, Outcome outcome, const std::string& detail) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        ++summary_.counts[static_cast<size_t>(outcome)];
        ++ended_;
        lastEnd_ = now;
        if (outcome == Outcome::kCompleted) lastCompletion_ = now;
        if (outcome != ExpectedOutcome(config_.fault) && summary_.firstUnexpected.empty())
            summary_.firstUnexpected = "agent " + std::to_string(session.Index()) + " (id " +
                                       std::to_string(session.ComputerId()) +
                                       "): " + OutcomeName(outcome) +
                                       (detail.empty() ? "" : ": " + detail);
    }
    changed_.notify_all();
    if (config_.agentLines) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - session.Started()).count();
        Log("agent " + std::to_string(session.Index()) + " (id " +
            std::to_string(session.ComputerId()) + "): " + OutcomeName(outcome) + " after " +
            std::to_string(ms) + " ms" + (detail.empty() ? "" : ": " + detail));
    }
}

// Ended sessions give their threads and descriptors back while the run goes on, so that long
// runs with many agents do not pile them up.
void Runner::ReapEnded() {
    std::vector<std::unique_ptr<Session>> reaped;
    {
        std::lock_guard lock(mutex_);
        // Only indices in launched_ are checked, so a session still inside Start is never
        // destroyed under the starter.
        std::erase_if(launched_, [&](uint32_t index) {
            auto found = sessions_.find(index);
            if (found == sessions_.end() || !found->second->Ended()) return false;
            reaped.push_back(std::move(found->second));
            sessions_.erase(found);
            return true;
        });
    }
    reaped.clear();  // joins the transfers' threads outside the lock their callbacks take
}

// Builds a line such as "progress 2.0 s: 40/100 started, 12 open, 28 completed" under the lock,
// naming only non-zero outcomes, then logs it outside the lock.
void Runner::ReportProgress(Clock::time_point now) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", SecondsBetween(start_, now));
        line = std::string("progress ") + seconds + " s: " + std::to_string(started_) + "/" +
               std::to_string(config_.agentCount) + " started, " +
               std::to_string(started_ - ended_) + " open";
        for (size_t i = 0; i < kOutcomeCount; ++i)
            if (summary_.counts[i] != 0)
                line += ", " + std::to_string(summary_.counts[i]) + " " +
                        OutcomeName(static_cast<Outcome>(i));
    }
    Log(line);
}

// Sessions are taken out under the lock but ended outside it, since End calls Finished, which
// locks. Ending one that has already ended does nothing.
void Runner::EndOpenSessions() {
    std::map<uint32_t, std::unique_ptr<Session>> open;
    uint32_t notStarted = 0;
    {
        std::lock_guard lock(mutex_);
        open.swap(sessions_);
        launched_.clear();
        // Agents the ramp never reached, e.g. 3 of 100 after an early cancel, count as timed out
        // without ever having a session.
        notStarted = config_.agentCount - started_;
    }
    for (auto& [index, session] : open)
        session->EndAtTimeBound();
    // Destroying the sessions joins their transfers' threads, outside the lock that their
    // callbacks take.
    open.clear();
    if (notStarted == 0) return;
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    summary_.counts[static_cast<size_t>(Outcome::kTimedOut)] += notStarted;
    ended_ += notStarted;
    lastEnd_ = now;
    if (summary_.firstUnexpected.empty())
        summary_.firstUnexpected = std::to_string(notStarted) + " agent(s) not started in time";
    Log(std::to_string(notStarted) + " agent(s) not started before the run ended");
}

}  // namespace

// An exact, case-sensitive match against the names FaultName returns; *fault is left untouched
// when the name is unknown.
bool ParseFault(const std::string& text, Fault* fault) {
    static const std::map<std::string, Fault> kNames = {{"none", Fault::kNone},
                                                        {"request", Fault::kRequest},
                                                        {"unknown-code", Fault::kUnknownCode},
                                                        {"bad-lengths", Fault::kBadLengths},
                                                        {"stall", Fault::kStall},
                                                        {"huge-header", Fault::kHugeHeader},
                                                        {"reset", Fault::kReset}};
    auto found = kNames.find(text);
    if (found == kNames.end()) return false;
    *fault = found->second;
    return true;
}

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return "none";
        case Fault::kRequest:
            return "request";
        case Fault::kUnknownCode:
            return "unknown-code";
        case Fault::kBadLengths:
            return "bad-lengths";
        case Fault::kStall:
            return "stall";
        case Fault::kHugeHeader:
            return "huge-header";
        case Fault::kReset:
            return "reset";
    }
    return "?";
}

// Summary::Text and ReportProgress walk counts from 0 to kOutcomeCount - 1 and cast each index to
// Outcome, so that count must match this enum.
const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kCompleted:
            return "completed";
        case Outcome::kRefused:
            return "refused (closed before any request)";
        case Outcome::kClosedAfterBasicInfo:
            return "closed after basic information";
        case Outcome::kStalled:
            return "stalled (held open on purpose)";
        case Outcome::kTimedOut:
            return "timed out (server silent)";
        case Outcome::kConnectFailed:
            return "connect failed";
        case Outcome::kProtocolError:
            return "protocol errors";
        case Outcome::kReset:
            return "reset on purpose";
    }
    return "?";
}

// Each fault that sends the basic information in a broken form (request, unknown-code,
// bad-lengths) expects the server to close right after it.
Outcome ExpectedOutcome(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return Outcome::kCompleted;
        case Fault::kStall:
        case Fault::kHugeHeader:
            return Outcome::kStalled;
        case Fault::kReset:
            return Outcome::kReset;
        default:
            return Outcome::kClosedAfterBasicInfo;
    }
}

bool IsLoopbackAddress(const std::string& text, uint32_t* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    const uint32_t value = ntohl(parsed.s_addr);
    if ((value >> 24) != 127) return false;
    if (address != nullptr) *address = value;
    return true;
}

// Completions divided by the time to the last completion, e.g. 500 in 2.5 s gives 200; the result
// is 0 when nothing completed.
double Summary::CheckInsPerSecond() const {
    const uint32_t completed = Count(Outcome::kCompleted);
    return completed == 0 || completedSeconds <= 0 ? 0 : completed / completedSeconds;
}

// A run with no agents is never as expected.
bool Summary::AllAsExpected(Fault fault) const {
    return agents != 0 && Count(ExpectedOutcome(fault)) == agents;
}

// Lists every outcome in enum order, zeros included, then the verdict, and on failure the first
// unexpected end.
std::string Summary::Text(Fault fault) const {
    char line[128];
    std::snprintf(line, sizeof line, "summary: %u agent(s) in %.2f s, fault %s", agents, seconds,
                  FaultName(fault));
    std::string text = line;
    for (size_t i = 0; i < kOutcomeCount; ++i) {
        std::snprintf(line, sizeof line, "\n  %-38s %8u", OutcomeName(static_cast<Outcome>(i)),
                      counts[i]);
        text += line;
    }
    std::snprintf(line, sizeof line, "\n  %-38s %8.1f", "check-ins per second",
                  CheckInsPerSecond());
    text += line;
    if (AllAsExpected(fault))
        text += std::string("\nresult: as expected (every agent ") +
                OutcomeName(ExpectedOutcome(fault)) + ")";
    else
        text += std::string("\nresult: NOT as expected (every agent should be ") +
                OutcomeName(ExpectedOutcome(fault)) + "); first: " + firstUnexpected;
    return text;
}

// With no agents, an empty summary comes back without any threads being started or the address
// being checked.
Summary RunAgents(const RunConfig& config) {
    if (config.agentCount == 0) return Summary{};
    Runner runner(config);
    return runner.Run();
}

}  // namespace agent_sim
