#include "server/agents/connection_list.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint32_t kA = 0x7F000002;
constexpr uint32_t kB = 0x7F000003;
constexpr uint32_t kC = 0x7F000004;

struct ConsoleRecord {
    uint32_t serial, removed, ip, result, detail, location;
    double time;
};

std::vector<ConsoleRecord> Parse(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(bytes.size() % ConnectionList::kConsoleRecordSize, 0u);
    std::vector<ConsoleRecord> records(bytes.size() / ConnectionList::kConsoleRecordSize);
    static_assert(sizeof(ConsoleRecord) == ConnectionList::kConsoleRecordSize);
    if (!bytes.empty()) std::memcpy(records.data(), bytes.data(), bytes.size());
    return records;
}

class ConnectionListTest : public ::testing::Test {
protected:
    uint64_t now_ = 1000000;
    ConnectionList list_{[this] { return now_; }, [] { return 46000.5; }};
};

TEST_F(ConnectionListTest, OneRecordPerAddressMovesToTheEndWithANewSerial) {
    list_.Record(kA, kCheckRunning);
    list_.Record(kB, kCheckOverload);
    list_.Record(kA, kCheckStepFailed, 0, 14);
    const auto all = Parse(list_.ReadSince(0));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].ip, kB);
    EXPECT_EQ(all[0].serial, 2u);
    EXPECT_EQ(all[1].ip, kA);
    EXPECT_EQ(all[1].serial, 3u);
    EXPECT_EQ(all[1].result, kCheckStepFailed);
    EXPECT_EQ(all[1].location, 14u);
    EXPECT_EQ(all[1].time, 46000.5);

    const auto changed = Parse(list_.ReadSince(2));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].ip, kA);
    EXPECT_TRUE(Parse(list_.ReadSince(3)).empty());
    EXPECT_EQ(Parse(list_.ReadSince(99)).size(), 2u) << "a reader ahead of the counter reads all";
}

// An expired record is first reported as removed (readers since its last serial see it), then
// deleted by a later purge; the walk stops at the first record still young.
TEST_F(ConnectionListTest, ExpiredRecordIsReportedRemovedThenDeleted) {
    list_.Record(kA, kCheckCompleted);
    list_.Record(kB, kCheckCompleted);
    now_ += 10 * 60 * 1000;
    list_.Record(kC, kCheckCompleted);
    now_ += ConnectionList::kLifetimeMs - 10 * 60 * 1000;  // A and B exactly 30 min old

    list_.Purge();
    auto all = Parse(list_.ReadSince(0));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].ip, kC);
    EXPECT_EQ(all[0].removed, 0u);
    EXPECT_EQ(all[1].ip, kA);
    EXPECT_EQ(all[1].removed, 1u);
    EXPECT_EQ(all[2].ip, kB);
    EXPECT_EQ(all[2].removed, 1u);
    EXPECT_EQ(Parse(list_.ReadSince(3)).size(), 2u) << "the removals carry new serials";

    list_.Purge();
    EXPECT_EQ(Parse(list_.ReadSince(0)).size(), 3u) << "the younger C still stops the walk";

    now_ += 10 * 60 * 1000;  // C expires too: reported; A and B, reported before, go
    list_.Purge();
    all = Parse(list_.ReadSince(0));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ip, kC);
    EXPECT_EQ(all[0].removed, 1u);
    list_.Purge();
    EXPECT_TRUE(list_.ReadSince(0).empty());

    list_.Record(kA, kCheckRunning);  // an address coming back starts a new live record
    EXPECT_EQ(Parse(list_.ReadSince(0)).back().removed, 0u);
}

TEST(ConnectionListSerials, CounterWrapRenumbersInListOrder) {
    ConnectionList list([] { return uint64_t{5000}; }, [] { return 0.0; },
                        ConnectionList::kSerialLimit - 2);
    list.Record(kA, kCheckRunning);  // serial limit - 2
    list.Record(kB, kCheckRunning);  // the counter reaches the limit: renumber
    const auto all = Parse(list.ReadSince(0));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].serial, 1u);
    EXPECT_EQ(all[1].serial, 2u);
    EXPECT_EQ(list.Counter(), 3u);
}

}  // namespace
