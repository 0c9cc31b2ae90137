/*
 * Tests the platform text and clock helpers: UTF-8/UTF-16 conversion in both directions with
 * replacement of malformed input, little-endian UTF-16 byte packing, trimming, case-insensitive
 * comparison and printf-style formatting, OLE dates and the monotonic tick. The OleDate fixture
 * switches the process time zone to one with daylight saving for each test and restores the
 * previous TZ afterwards, so its cases are built with mktime in that zone. Text cases are checked
 * in both directions, so the two converters must agree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "platform/clock.h"
#include "platform/text.h"

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

TEST(Utf16Text, RoundTripsEveryPlaneAndReplacesBrokenInput) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain ASCII", u"plain ASCII"},
        {"caf\xC3\xA9 \xE5\xBE\x85\xE6\xA9\x9F", u"caf\u00E9 \u5F85\u6A5F"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
    // Truncated, overlong and stray continuation bytes, and a lone surrogate, never throw or
    // swallow the text around them.
    EXPECT_EQ(Utf8ToUtf16("a\xE5\xBE"), u"a\uFFFD\uFFFD");
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAFx"), u"\uFFFDx");
    EXPECT_EQ(Utf8ToUtf16("\x80z"), u"\uFFFDz");
    // A lone high surrogate becomes U+FFFD, encoded as its three UTF-8 bytes, and the following
    // 'k' is kept.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"k"), "\xEF\xBF\xBDk");
}

TEST(Utf16Text, LittleEndianBytesRoundTrip) {
    std::string bytes;
    platform::AppendUtf16Le(bytes, u"A\u5F85");
    // Each code unit is written low byte first: 'A' gives 0x41 0x00 and U+5F85 gives 0x85 0x5F.
    EXPECT_EQ(bytes, std::string("A\0\x85\x5F", 4));
    EXPECT_EQ(platform::FromUtf16Le(bytes + "\x01"), u"A\u5F85");  // odd byte dropped
}

TEST(TextHelpers, TrimCaseAndFormat) {
    EXPECT_EQ(platform::Trim(" \t -install \r\n"), "-install");
    EXPECT_TRUE(platform::EqualsNoCase("-Install", "-INSTALL"));
    EXPECT_FALSE(platform::EqualsNoCase("-install", "-instal"));
    EXPECT_TRUE(platform::StartsWithNoCase("error: x", "ERROR:"));
    EXPECT_EQ(platform::Format("%d.%d.%s", 3, 0, "x"), "3.0.x");
    // The check expects all 5000 characters back, so a long result must not be cut short.
    EXPECT_EQ(platform::Format("%s", std::string(5000, 'a').c_str()).size(), 5000u);
}

class OleDate : public testing::Test {
protected:
    // Local-time conversions are checked in a zone with daylight saving, where they go wrong.
    void SetUp() override {
        const char* zone = getenv("TZ");
        // Whether TZ was set is kept apart from its value, so TearDown can tell an unset zone from
        // an empty one.
        savedZone_ = zone == nullptr ? "" : zone;
        hadZone_ = zone != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        // mktime and localtime only see the new TZ after tzset.
        tzset();
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // -1 lets mktime work out whether daylight saving applies, so summer dates get the summer
        // offset.
        t.tm_isdst = -1;
        return std::mktime(&t);
    }
    std::string savedZone_;
    bool hadZone_ = false;
};

TEST_F(OleDate, CountsLocalDaysFrom1899December30) {
    const struct {
        int year, month, day, hour, minute, second;
        double ole;
    } cases[] = {
        {1899, 12, 30, 0, 0, 0, 0.0},
        {1900, 1, 1, 0, 0, 0, 2.0},
        {2000, 1, 1, 12, 0, 0, 36526.5},
        {2024, 7, 1, 6, 0, 0, 45474.25},  // summer time: still local wall-clock time
        {2026, 12, 12, 18, 0, 0, 46368.75},
    };
    for (const auto& c : cases) {
        const std::time_t when = Local(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_DOUBLE_EQ(platform::OleDateFromTime(when), c.ole) << c.year << "-" << c.month;
        EXPECT_EQ(platform::TimeFromOleDate(c.ole), when) << c.year << "-" << c.month;
    }
}

TEST(MonotonicTick, NeverGoesBackwardsAndTheLowWordFollowsIt) {
    const uint64_t first = platform::MonotonicMs();
    platform::SleepMs(20);
    const uint64_t second = platform::MonotonicMs();
    EXPECT_GE(second - first, 20u);
    // The subtraction is unsigned, so a tick that was behind the low word would wrap to a huge
    // value and fail.
    EXPECT_EQ(platform::TickCount32() - static_cast<uint32_t>(second) < 1000u, true);
}
