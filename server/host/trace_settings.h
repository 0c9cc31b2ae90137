// The settings text an administrator writes per trace channel into the INI file:
// "KEY:VALUE|KEY:VALUE". Turns it into the settings that switch a channel on, or refuses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Agent addresses from first to last, both ends included, host order.
struct AddressRange {
    uint32_t first = 0;
    uint32_t last = 0;
    bool operator==(const AddressRange&) const = default;
};

struct TraceSettings {
    std::vector<AddressRange> agentFilter;  // AgentCheck only: never empty once parsed
    bool outputInfo = false;                // TimerThread only: dump the timer tasks once
};

// Pairs separated by '|', key and value split at the first ':' and trimmed, keys upper-cased;
// a later pair replaces an earlier one with the same key. Nothing when a pair has no colon or an
// empty key or value.
std::optional<std::map<std::string, std::string>> ParseTracePairs(std::string_view text);

// The AgentCheck IP value: "ALL" (any case) for every address, else a ';'-separated list of single
// addresses and "first-last" ranges. Nothing when any entry is invalid or no entry is left.
std::optional<std::vector<AddressRange>> ParseAgentFilter(std::string_view value);

// The settings of a channel (1 = AgentCheck … 6 = CycleThread) when the text parses and switches
// the channel on; nothing otherwise, which the caller reports back as an error.
std::optional<TraceSettings> ParseTraceSettings(int channel, std::string_view text);
