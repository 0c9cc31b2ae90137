#include "server/host/trace_settings.h"

#include "comm/host_info.h"
#include "platform/text.h"

namespace {

constexpr int kAgentCheckChannel = 1;
constexpr int kTimerThreadChannel = 5;

// The strict parser answers 0 both for garbage and for 0.0.0.0, and only "0.0.0.0" itself parses
// to 0 (leading zeros are refused). Telling the two apart keeps a typing error such as "10.0.0"
// from silently widening a range down to address 0.
std::optional<uint32_t> ParseAddress(std::string_view text) {
    text = platform::Trim(text);
    const uint32_t address = comm::IpTextToAddress(text);
    if (address == 0 && text != "0.0.0.0") return std::nullopt;
    return address;
}

std::optional<AddressRange> ParseRange(std::string_view entry) {
    const size_t hyphen = entry.find('-');
    const auto first = ParseAddress(entry.substr(0, hyphen));
    if (!first) return std::nullopt;
    if (hyphen == std::string_view::npos) {
        // A lone 0.0.0.0 would be "no address": it matches nothing any agent can have.
        if (*first == 0) return std::nullopt;
        return AddressRange{*first, *first};
    }
    const auto last = ParseAddress(entry.substr(hyphen + 1));  // a second hyphen fails here
    if (!last || *last < *first || *last == 0) return std::nullopt;
    return AddressRange{*first, *last};
}

bool IsTrue(const std::map<std::string, std::string>& pairs, const char* key) {
    const auto found = pairs.find(key);
    return found != pairs.end() && platform::EqualsNoCase(found->second, "TRUE");
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseTracePairs(std::string_view text) {
    std::map<std::string, std::string> pairs;
    for (;;) {
        const size_t bar = text.find('|');
        const std::string_view pair = text.substr(0, bar);
        const size_t colon = pair.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view key = platform::Trim(pair.substr(0, colon));
        const std::string_view value = platform::Trim(pair.substr(colon + 1));
        if (key.empty() || value.empty()) return std::nullopt;
        pairs[platform::ToUpper(key)] = std::string(value);
        if (bar == std::string_view::npos) return pairs;
        text.remove_prefix(bar + 1);
    }
}

std::optional<std::vector<AddressRange>> ParseAgentFilter(std::string_view value) {
    value = platform::Trim(value);
    if (platform::EqualsNoCase(value, "ALL")) return std::vector<AddressRange>{{0, UINT32_MAX}};
    std::vector<AddressRange> ranges;
    for (;;) {
        const size_t semicolon = value.find(';');
        const std::string_view entry = platform::Trim(value.substr(0, semicolon));
        // Empty entries ("a;;b", a trailing ';') are skipped: they name no address either way.
        if (!entry.empty()) {
            const auto range = ParseRange(entry);
            if (!range) return std::nullopt;
            ranges.push_back(*range);
        }
        if (semicolon == std::string_view::npos) break;
        value.remove_prefix(semicolon + 1);
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

std::optional<TraceSettings> ParseTraceSettings(int channel, std::string_view text) {
    const auto pairs = ParseTracePairs(text);
    if (!pairs) return std::nullopt;
    TraceSettings settings;
    if (channel == kAgentCheckChannel) {
        // The address filter alone decides; OPEN means nothing on this channel.
        const auto ip = pairs->find("IP");
        if (ip == pairs->end()) return std::nullopt;
        auto filter = ParseAgentFilter(ip->second);
        if (!filter) return std::nullopt;
        settings.agentFilter = std::move(*filter);
        return settings;
    }
    if (!IsTrue(*pairs, "OPEN")) return std::nullopt;
    settings.outputInfo = channel == kTimerThreadChannel && IsTrue(*pairs, "OUTPUT_INFO");
    return settings;
}
