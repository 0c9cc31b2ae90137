#include "comm/host_info.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

struct ParseCase {
    const char* text;
    uint32_t expected;
};

// Narrow and wide text must agree: both programs parse addresses typed by people.
TEST(IpTextToAddress, AcceptsOnlyStrictDottedQuads) {
    const ParseCase cases[] = {
        {"192.168.1.10", 0xC0A8010A},
        {" 192.168.1.10", 0xC0A8010A},
        {" \t 192.168.1.10", 0xC0A8010A},
        {"10.0.0.0", 0x0A000000},  // 0 is a valid number
        {"0.0.0.1", 0x00000001},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},  // valid text, but the value doubles as "no address"
        {"192.168.1.10 ", 0},
        {"10.0.0", 0},
        {"10..0.1", 0},
        {"256.1.1.1", 0},
        {"10.01.0.1", 0},
        {"10.0.0.00", 0},
        {".10.0.0.1", 0},
        {"10.0.0.1.", 0},
        {"10.0.0.1.5", 0},
        {"1000.0.0.1", 0},
        {"4294967306.0.0.1", 0},  // would wrap to 10 in a 32-bit accumulator
        {"+10.0.0.1", 0},
        {"10.0.0.-1", 0},
        {"10.0.0.1x", 0},
        {"\xEF\xBC\x91"
         "0.0.0.1",
         0},  // a full-width digit is no digit
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(comm::IpTextToAddress(std::string_view(c.text)), c.expected);
        EXPECT_EQ(comm::IpTextToAddress(platform::Utf8ToUtf16(c.text)), c.expected);
    }
    EXPECT_EQ(comm::IpTextToAddress(std::string_view()), 0u);
    EXPECT_EQ(comm::IpTextToAddress(std::string_view("10.0.0.1\0", 9)), 0u);
}

TEST(IpAddressToText, FormatsHighByteFirstAndRoundTrips) {
    EXPECT_EQ(comm::IpAddressToText(0xC0A8010A), "192.168.1.10");
    EXPECT_EQ(comm::IpAddressToText(0), "0.0.0.0");
    EXPECT_EQ(comm::IpAddressToText(0xFFFFFFFF), "255.255.255.255");
    for (const uint32_t address : {0x0A000001u, 0x7F000001u, 0x01020304u, 0xFF00FF00u}) {
        EXPECT_EQ(comm::IpTextToAddress(comm::IpAddressToText(address)), address);
    }
}

}  // namespace
