/*
 * Table tests for trace setting parsing: ParseTracePairs splits the "KEY:VALUE|..." text,
 * ParseAgentFilter reads the IP value into address ranges, and ParseTraceSettings combines both
 * for a channel. std::nullopt means the whole text is rejected.
 */
#include "server/host/trace_settings.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::map<std::string, std::string>;

// Pairs are split on '|' and each pair at its first ':'. Keys are trimmed and upper-cased; values
// are trimmed but keep their case, and a later duplicate overwrites an earlier one. A missing
// colon, an empty key, value or pair, or empty text rejects everything.
TEST(ParseTracePairs, SplitsTrimsAndUpperCasesKeys) {
    struct Case {
        const char* text;
        std::optional<Pairs> expected;
    };
    const Case cases[] = {
        {"OPEN:TRUE", Pairs{{"OPEN", "TRUE"}}},
        {" open : True ", Pairs{{"OPEN", "True"}}},
        {"OPEN:TRUE|OUTPUT_INFO:TRUE", Pairs{{"OPEN", "TRUE"}, {"OUTPUT_INFO", "TRUE"}}},
        {"OPEN:TRUE|Open:FALSE", Pairs{{"OPEN", "FALSE"}}},  // a later duplicate wins
        {"IP:a:b", Pairs{{"IP", "a:b"}}},                    // split at the first colon
        {"OPEN", std::nullopt},
        {"OPEN:", std::nullopt},
        {"OPEN:   ", std::nullopt},
        {":TRUE", std::nullopt},
        {"OPEN:TRUE|", std::nullopt},
        {"OPEN:TRUE||X:Y", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseTracePairs(c.text), c.expected);
    }
}

TEST(ParseAgentFilter, AcceptsAllOrValidRangesOnly) {
    using Ranges = std::vector<AddressRange>;
    struct Case {
        const char* value;
        std::optional<Ranges> expected;
    };
    const Case cases[] = {
        {"ALL", Ranges{{0, 0xFFFFFFFF}}},
        {"all", Ranges{{0, 0xFFFFFFFF}}},
        {"10.0.0.1-10.0.0.9", Ranges{{0x0A000001, 0x0A000009}}},
        {" 10.0.0.1 - 10.0.0.9 ; 10.1.0.5 ",
         Ranges{{0x0A000001, 0x0A000009}, {0x0A010005, 0x0A010005}}},
        {"10.0.0.5-10.0.0.5", Ranges{{0x0A000005, 0x0A000005}}},
        {"10.0.0.1-200.0.0.1", Ranges{{0x0A000001, 0xC8000001}}},  // unsigned, not signed order
        {"0.0.0.0-10.0.0.5", Ranges{{0, 0x0A000005}}},
        {"10.0.0.1;", Ranges{{0x0A000001, 0x0A000001}}},
        {"10.0.0.9-10.0.0.1", std::nullopt},
        {"200.0.0.1-10.0.0.1", std::nullopt},
        {"0.0.0.0-0.0.0.0", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"10.0.0-10.0.0.5", std::nullopt},  // a typo must not widen the range down to 0
        {"10.0.0.1;garbage", std::nullopt},
        {"10.0.0.1-", std::nullopt},
        {"1.1.1.1-2.2.2.2-3.3.3.3", std::nullopt},
        {"ALL;10.0.0.1", std::nullopt},
        {";", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ParseAgentFilter(c.value), c.expected);
    }
}

// OPEN is matched without regard to case, and the last OPEN wins; a broken pair disables. Channel
// 1 switches on through a valid IP filter alone, even with OPEN:FALSE. outputInfo holds only for
// channel 5, the timer channel according to the row comment.
TEST(ParseTraceSettings, OnlyTextsThatSwitchTheChannelOnYieldSettings) {
    struct Case {
        int channel;
        const char* text;
        bool enables;
        bool outputInfo;
    };
    const Case cases[] = {
        {6, "OPEN:TRUE", true, false},
        {2, "open:true", true, false},
        {2, "OPEN:FALSE", false, false},
        {2, "OPEN:FALSE|OPEN:TRUE", true, false},
        {3, "OPEN:TRUE|OPEN:FALSE", false, false},
        {4, "OPEN:TRUE|broken", false, false},
        {4, "OTHER:1", false, false},
        {5, "OPEN:TRUE|OUTPUT_INFO:true", true, true},
        {5, "OPEN:TRUE|OUTPUT_INFO:FALSE", true, false},
        {5, "OUTPUT_INFO:TRUE", false, false},
        {6, "OPEN:TRUE|OUTPUT_INFO:TRUE", true, false},  // only the timer channel dumps
        {1, "OPEN:TRUE", false, false},                  // AgentCheck needs its address filter
        {1, "IP:ALL|OPEN:FALSE", true, false},
        {1, "IP:10.0.0.9-10.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " " << c.text);
        const auto settings = ParseTraceSettings(c.channel, c.text);
        ASSERT_EQ(settings.has_value(), c.enables);
        if (!settings) continue;
        EXPECT_EQ(settings->outputInfo, c.outputInfo);
        // The agent filter is filled for channel 1 and left empty for every other channel.
        EXPECT_EQ(settings->agentFilter.empty(), c.channel != 1);
    }
}

}  // namespace
