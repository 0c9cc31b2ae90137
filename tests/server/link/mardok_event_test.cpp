/*
 * Checks the request registry of the link against a clock the fixture owns: each test moves time
 * by adding to `now`, which the registry reads through the lambda at every call. The tests cover
 * four things: how long a code stays blocked while outstanding, which states take a result, how
 * ids wrap, and what the registry returns once closed. They also check how the oldest outstanding
 * request is picked for the answer time-out.
 */
#include "server/link/mardok_event.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

class MardokEventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(events.Startup()); }
    uint64_t now = 1000000;
    // `now` is declared before `events`, so it is initialized before the registry that reads it.
    CMardokEvent events{[this] { return now; }};
};

TEST_F(MardokEventTest, OutstandingCodeIsRefusedForThirtySecondsThenReissued) {
    const uint32_t first = events.Register(0xA030);
    ASSERT_NE(first, 0u);
    // Registered at 1000000, the code is still refused at 1030000 and reissued at 1030001.
    now += 30000;
    EXPECT_EQ(events.Register(0xA030), 0u) << "still within 30 s";
    EXPECT_NE(events.Register(0xA010), 0u) << "another code is independent";
    now += 1;
    const uint32_t second = events.Register(0xA030);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    // The late answer to the first id finds nothing and changes nothing.
    EXPECT_EQ(events.SetResult(first, CMardokEvent::kAnswered), 0);
    int32_t result = 0;
    ASSERT_TRUE(events.ResultOf(second, &result));
    EXPECT_EQ(result, CMardokEvent::kOutstanding);
}

TEST_F(MardokEventTest, AnsweredOrResetCodeRegistersAgainAtOnce) {
    const uint32_t id = events.Register(0xA020);
    EXPECT_EQ(events.SetResult(id, CMardokEvent::kAnswered), 1);
    const uint32_t again = events.Register(0xA020);
    ASSERT_NE(again, 0u);
    // ResetAll turns every outstanding entry into kFailed, and the code can be registered again.
    events.ResetAll();
    int32_t result = 0;
    ASSERT_TRUE(events.ResultOf(again, &result));
    EXPECT_EQ(result, CMardokEvent::kFailed);
    // SetResult reports 1 here but leaves the failed entry as it was.
    EXPECT_EQ(events.SetResult(again, CMardokEvent::kAnswered), 1);
    ASSERT_TRUE(events.ResultOf(again, &result));
    EXPECT_EQ(result, CMardokEvent::kFailed) << "only an outstanding request takes a result";
    EXPECT_NE(events.Register(0xA020), 0u);
}

TEST_F(MardokEventTest, IdsWrapFromFFFFFFFEToOne) {
    events.SetNextIdForTests(0xFFFFFFFEu);
    EXPECT_EQ(events.Register(0xA000), 0xFFFFFFFEu);
    // After 0xFFFFFFFE the next id is 1, so neither 0xFFFFFFFF nor 0 is issued.
    EXPECT_EQ(events.Register(0xA010), 1u);
    EXPECT_EQ(events.Register(0xA020), 2u);
}

TEST_F(MardokEventTest, ClosedRegistryHandsOutOneAndIgnoresResults) {
    const uint32_t id = events.Register(0xA000);
    events.Shutdown();
    // After Shutdown, Register answers 1 for any code, and SetResult answers 1 for any id, known
    // or not.
    EXPECT_EQ(events.Register(0xA000), 1u);
    EXPECT_EQ(events.SetResult(id + 100, CMardokEvent::kAnswered), 1);
}

// The link's answer time-out looks at requests sent after the last frame it received: the
// oldest of those still outstanding, by its registration tick.
TEST_F(MardokEventTest, OldestOutstandingAfterSkipsAnsweredAndEarlierRequests) {
    const uint32_t early = events.Register(0xA010);  // at 1000000
    now += 10;
    const uint32_t answered = events.Register(0xA020);  // at 1000010
    now += 10;
    events.Register(0xA030);  // at 1000020
    now += 10;
    events.Register(0xA040);  // at 1000030
    ASSERT_EQ(events.SetResult(answered, CMardokEvent::kAnswered), 1);
    const struct {
        uint64_t after;
        std::optional<uint64_t> oldest;
    } cases[] = {
        {999999, 1000000},   // everything counts
        {1000000, 1000020},  // the first was sent at that very tick; the next is answered
        {1000025, 1000030},
        {1000030, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(events.OldestOutstandingAfter(c.after), c.oldest) << c.after;
    }
    // With the earliest failed and the second answered, the oldest outstanding is the third, at
    // 1000020.
    events.SetResult(early, CMardokEvent::kFailed);
    EXPECT_EQ(events.OldestOutstandingAfter(0), 1000020u);
    events.ResetAll();
    EXPECT_EQ(events.OldestOutstandingAfter(0), std::nullopt);
}

}  // namespace
