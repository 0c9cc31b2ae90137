/*
 * Checks that TickExtender widens a 32-bit tick source to 64 bits by adding 1<<32 each time a
 * reading is lower than the one before. For example, 0xFFFFFFFF then 0x10 gives (1<<32)+0x10, and
 * 0x20 then 0x5 is a second wrap. It also checks that the process tick GetTick64 never goes
 * backwards.
 */
#include "server/runtime/tick.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(TickExtender, CarriesTheWrapOfTheThirtyTwoBitSourceIntoTheHighWord) {
    std::vector<uint32_t> readings{0xFFFFFF00u, 0xFFFFFFFFu, 0x10u, 0x10u, 0x20u, 0x5u};
    size_t next = 0;
    TickExtender tick([&] { return readings[next++]; });
    EXPECT_EQ(tick.Now(), 0xFFFFFF00ull);
    EXPECT_EQ(tick.Now(), 0xFFFFFFFFull);
    EXPECT_EQ(tick.Now(), (1ull << 32) + 0x10);
    EXPECT_EQ(tick.Now(), (1ull << 32) + 0x10);  // an equal reading is no wrap
    EXPECT_EQ(tick.Now(), (1ull << 32) + 0x20);
    EXPECT_EQ(tick.Now(), (2ull << 32) + 0x5);
}

TEST(TickExtender, ProcessTickNeverGoesBackwards) {
    uint64_t last = GetTick64();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = GetTick64();
        ASSERT_GE(now, last);
        last = now;
    }
}
