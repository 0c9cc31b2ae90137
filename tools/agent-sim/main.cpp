// agent-sim: a substitute endpoint agent for running and testing standby servers. See
// tools/README.md for its options, outcomes and exit status.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tools/agent-sim/agent_sim.h"
#include "tools/agent-sim/notify_listener.h"
#include "tools/common/command_line.h"

namespace {

// Bounds on --agents, on --duration-s (one day), and on each pattern's length.
constexpr uint32_t kMaxAgents = 100000;
constexpr uint32_t kMaxDurationS = 86400;
constexpr size_t kMaxPatternLength = 1000;
// Agents up to this many get one line each without --verbose.
constexpr uint32_t kAgentLinesUpTo = 20;
// Descriptors beyond one per agent: standard streams, the notify socket, the loader's own.
constexpr size_t kSpareDescriptors = 64;

constexpr const char* kUsage =
    "usage: agent-sim [--server ADDR] [--port N] [--agents N] [--ramp-ms MS] [--duration-s S]\n"
    "                 [--first-id ID] [--name PATTERN] [--strings S2,S3,S4] [--status 0|1]\n"
    "                 [--fault request|unknown-code|bad-lengths|stall|huge-header|reset]\n"
    "                 [--verbose] [--listen-notify ADDR] [--notify-port N]\n";

struct Options {
    agent_sim::RunConfig run;
    bool agentsGiven = false;
    bool verbose = false;
    std::string notifyAddress;
    uint16_t notifyPort = agents::kNotifyPort;
};

using tool_common::ParseNumber;
using tool_common::PrintLine;

// Set by SIGINT or SIGTERM. The run and the listener both poll it, so a signal ends them early and
// the summary is still printed.
std::atomic<bool> gCancel{false};

extern "C" void OnSignal(int) { gCancel.store(true); }

// "S2,S3,S4": two or three fields (a fourth string is sent with status 1 only).
bool ParseStrings(const std::string& text, std::array<std::string, 3>* out) {
    // Starts with one empty field, and each comma opens the next one. For example, "D,u" gives D,
    // u and an empty third field, while "a" or "a,b,c,d" fail.
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    if (fields.size() < 2 || fields.size() > 3) return false;
    fields.resize(3);
    std::copy(fields.begin(), fields.end(), out->begin());
    return true;
}

// Applies the option at args[*i], consuming its value; false on an unknown or bad option.
bool ApplyOption(const std::vector<std::string>& args, size_t* i, Options* o) {
    const std::string& name = args[*i];
    // The assignment yields true, so --verbose always succeeds; every other option needs a value
    // after it.
    if (name == "--verbose") return o->verbose = true;
    if (*i + 1 >= args.size()) return false;
    const std::string& value = args[++*i];
    auto& run = o->run;
    // The comma operator stores the value and then yields the check's result. On false the whole
    // parse fails, so a stored bad value is never used.
    if (name == "--server") return run.server = value, agent_sim::IsLoopbackAddress(value);
    if (name == "--port") return ParseNumber<uint16_t>(value, 1, &run.port);
    if (name == "--agents")
        return o->agentsGiven = true, ParseNumber<uint32_t>(value, 1, &run.agentCount, kMaxAgents);
    if (name == "--ramp-ms")
        return ParseNumber<uint32_t>(value, 0, &run.rampMs, kMaxDurationS * 1000);
    if (name == "--duration-s") {
        uint32_t seconds = 0;
        if (!ParseNumber<uint32_t>(value, 1, &seconds, kMaxDurationS)) return false;
        // At most 86400 s, so the product, 86,400,000 ms, fits in 32 bits.
        return run.durationMs = seconds * 1000, true;
    }
    if (name == "--first-id") return ParseNumber<uint32_t>(value, 0, &run.firstId);
    if (name == "--name")
        return run.namePattern = value, !value.empty() && value.size() <= kMaxPatternLength;
    if (name == "--strings")
        return value.size() <= 3 * kMaxPatternLength && ParseStrings(value, &run.stringPatterns);
    if (name == "--status") return ParseNumber<uint32_t>(value, 0, &run.status, 1);
    if (name == "--fault") return agent_sim::ParseFault(value, &run.fault);
    if (name == "--listen-notify")
        return o->notifyAddress = value, agent_sim::IsLoopbackAddress(value);
    if (name == "--notify-port") return ParseNumber<uint16_t>(value, 1, &o->notifyPort);
    return false;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    const auto apply = [o](const std::vector<std::string>& args, size_t* i) {
        return ApplyOption(args, i, o);
    };
    if (!tool_common::ParseArguments("agent-sim", kUsage, argc, argv, apply)) return false;
    auto& run = o->run;
    // Ids run from firstId to firstId + agentCount - 1. With 10 agents, for example, firstId may
    // be at most 4294967286; anything higher would make the last id wrap.
    if (run.firstId > std::numeric_limits<uint32_t>::max() - (run.agentCount - 1)) {
        std::cerr << "agent-sim: --first-id + --agents passes the largest computer id\n";
        return false;
    }
    // With the ramp ending before the bound, every agent gets a start time inside the run.
    if (run.rampMs >= run.durationMs) {
        std::cerr << "agent-sim: --ramp-ms must end before the time bound (--duration-s)\n";
        return false;
    }
    // Small runs always get one line per agent; larger runs get them only with --verbose.
    run.agentLines = o->verbose || run.agentCount <= kAgentLinesUpTo;
    run.log = PrintLine;
    run.cancel = &gCancel;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Exit status 2 for bad options, 1 when the listener cannot open or something was not as
    // expected, and 0 otherwise.
    if (!ParseOptions(argc, argv, &options)) return 2;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // The listener's deadline is taken just before the run's own, so listening ends about when the
    // run does.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.run.durationMs);
    // --listen-notify without --agents only listens; with --agents the tool both listens and
    // checks in.
    const bool listenOnly = !options.notifyAddress.empty() && !options.agentsGiven;
    const bool checkIn = !listenOnly;

    agent_sim::NotifyListener listener(
        [](const agent_sim::NotifyDatagram& d) { PrintLine(agent_sim::DescribeNotify(d)); });
    std::thread listening;
    if (!options.notifyAddress.empty()) {
        std::string error;
        if (!listener.Open(options.notifyAddress, options.notifyPort, &error)) {
            PrintLine("agent-sim: " + error);
            return 1;
        }
        PrintLine("listening for notifications on " + options.notifyAddress + ":" +
                  std::to_string(listener.Port()) + " (UDP) until the time bound");
        // The thread holds the listener by reference, and it is joined below while the listener is
        // still in scope.
        listening = std::thread([&listener, deadline] { listener.Run(deadline, &gCancel); });
    }

    bool expected = true;
    if (checkIn) {
        // Every open session holds a socket; a stall run keeps them all at once.
        const uint64_t needed = options.run.agentCount + kSpareDescriptors;
        // A lower limit is only reported. The run still goes ahead, and the shortfall shows up as
        // connect failures.
        const uint64_t limit = platform::RaiseOpenFileLimit(needed);
        if (limit < needed) {
            PrintLine("open-file limit " + std::to_string(limit) + ", below the " +
                      std::to_string(needed) + " wanted: some agents may fail to connect");
        }
        const agent_sim::Summary summary = agent_sim::RunAgents(options.run);
        PrintLine(summary.Text(options.run.fault));
        expected = summary.AllAsExpected(options.run.fault);
    }

    if (listening.joinable()) {
        listening.join();
        PrintLine("notifications: " + std::to_string(listener.Valid()) + " valid, " +
                  std::to_string(listener.Invalid()) + " ignored");
        // Any ignored notification also makes the exit status 1.
        expected = expected && listener.Invalid() == 0;
    }
    return expected ? 0 : 1;
}
