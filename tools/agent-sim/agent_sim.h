// A substitute endpoint agent: one or many agents check in with a standby server over loopback
// TCP, answering the basic-information and completion requests (or misbehaving on purpose), each
// within one time bound, and the run is summed up per outcome. Every action is reported as one
// readable line through the log sink.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/agents/agent_protocol.h"

namespace agent_sim {

enum class Fault {
    kNone,
    kRequest,      // the basic information goes out as a request instead of a reply
    kUnknownCode,  // the basic information goes out as a reply with kUnknownReplyCode
    kBadLengths,   // the declared string lengths do not add up to the body
    kStall,        // the basic-information request is never answered; the connection is held
    kHugeHeader,   // at once a header declaring kHugeDeclaredBody bytes, then silence; held
    kReset,        // the connection is reset as soon as it is made; nothing is sent
};

// The code of the unknown-code fault's reply: next to the check-in codes, but not one of them.
inline constexpr uint16_t kUnknownReplyCode = 0x61FF;
// The body length the huge-header fault declares: just under the largest any ZCP frame may carry.
inline constexpr uint32_t kHugeDeclaredBody = 100000000;

// Text as on the command line ("request", "unknown-code", …); false for an unknown name.
bool ParseFault(const std::string& text, Fault* fault);
const char* FaultName(Fault fault);

enum class Outcome {
    kCompleted,             // both requests answered, then the server closed
    kRefused,               // the server closed before sending any request
    kClosedAfterBasicInfo,  // the server closed after the basic information, without completing
    kStalled,               // stall or huge-header held the session until the server or the bound
    kTimedOut,              // the server left the agent waiting until the time bound
    kConnectFailed,         // no connection (refused, unreachable, or out of resources)
    kProtocolError,         // the server sent something a check-in does not contain
    kReset,                 // the reset fault reset the connection as soon as it was made
};
inline constexpr size_t kOutcomeCount = 8;
const char* OutcomeName(Outcome outcome);

// The outcome every agent reaches against a standby server in Standby Mode under this fault.
Outcome ExpectedOutcome(Fault fault);

// Only 127.0.0.0/8 in dotted form: the simulator never sends anywhere else.
bool IsLoopbackAddress(const std::string& text, uint32_t* address = nullptr);

struct RunConfig {
    std::string server = "127.0.0.1";
    uint16_t port = agents::kAgentPort;
    uint32_t agentCount = 1;
    uint32_t rampMs = 0;          // the starts are spread evenly over this time
    uint32_t durationMs = 30000;  // every agent and the run end by then
    uint32_t firstId = 1;         // agent i has computer id firstId + i
    std::string namePattern = "agent-%u";
    // Strings 2, 3 and 4 (4 only with status 1), patterns like the name.
    std::array<std::string, 3> stringPatterns = {"SIMDOMAIN", "sim-user-%u", "3.0.0-sim"};
    uint32_t status = agents::kBasicInfoFourStrings;
    Fault fault = Fault::kNone;
    bool agentLines = true;      // one line per agent as it ends
    uint32_t progressMs = 1000;  // a progress line this often while agents are open; 0 = none
    std::function<void(const std::string&)> log;
    const std::atomic<bool>* cancel = nullptr;  // when set, the run ends early
};

struct Summary {
    uint32_t agents = 0;
    std::array<uint32_t, kOutcomeCount> counts{};
    double seconds = 0;           // from the run's start until its last agent ended
    double completedSeconds = 0;  // from the run's start until its last completion
    std::string firstUnexpected;  // what happened to the first agent that ended unexpectedly

    uint32_t Count(Outcome outcome) const { return counts[static_cast<size_t>(outcome)]; }
    double CheckInsPerSecond() const;
    bool AllAsExpected(Fault fault) const;
    // The readable summary, several lines without a final line break.
    std::string Text(Fault fault) const;
};

// Runs the agents to their ends, or to the time bound or cancel, whichever comes first.
Summary RunAgents(const RunConfig& config);

}  // namespace agent_sim
