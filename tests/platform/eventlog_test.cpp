#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"

namespace {

// "YYYY-MM-DD hh:mm:ss"
bool LooksLikeLocalTime(const std::string& time) {
    const std::string shape = "0000-00-00 00:00:00";
    if (time.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(time[i]))
                            : time[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

class EventLogTest : public testing::Test {
protected:
    void SetUp() override { setenv("TESSIL3_HOME", home_.c_str(), 1); }
    void TearDown() override { unsetenv("TESSIL3_HOME"); }
    testing_support::TempFolder folder_;
    const std::string home_ = folder_.Path();
};

TEST_F(EventLogTest, RecordsRoundTripWhateverTheTextHolds) {
    const std::string path = platform::EventLogPath("RIVALTSERVER3");
    EXPECT_EQ(path, home_ + "/EventLog/RIVALTSERVER3.log");

    const std::string tricky = "tab\there\nnew line\r\\n literal backslash-n \\ end\t";
    platform::WriteEventRecord("RIVALTSERVER3", 4, 1000, "root", "Standby Server Version: 3.0.1.0");
    platform::WriteEventRecord("RIVALTSERVER3", 1, 1002, "acc\tount\n", tricky);
    platform::WriteEventRecord("RIVALTSERVER3", 2, 1106, "", "");

    const auto records = platform::ReadEventLog(path);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[0].messageId, 1000u);
    EXPECT_EQ(records[0].account, "root");
    EXPECT_EQ(records[0].text, "Standby Server Version: 3.0.1.0");
    EXPECT_TRUE(LooksLikeLocalTime(records[0].time)) << records[0].time;
    EXPECT_EQ(records[1].level, 1);
    EXPECT_EQ(records[1].account, "acc\tount\n");
    EXPECT_EQ(records[1].text, tricky);
    EXPECT_EQ(records[2].messageId, 1106u);
    EXPECT_EQ(records[2].text, "");

    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_EQ(lines, 3) << "every record is exactly one line";
}

TEST_F(EventLogTest, ReaderSkipsLinesThatDoNotParse) {
    platform::WriteEventRecord("SRC", 4, 1, "a", "first");
    const std::string path = platform::EventLogPath("SRC");
    {
        std::ofstream out(path, std::ios::app);
        out << "garbage\n";
        out << "2024-01-01 00:00:00\tfour\t1\ta\tlevel not a number\n";
        out << "2024-01-01 00:00:00\t4\t-1\ta\tnegative id\n";
        out << "2024-01-01 00:00:00\t4\t1\ta\tb\textra field\n";
        out << "\t4\t1\ta\tno time\n";
    }
    platform::WriteEventRecord("SRC", 2, 2, "a", "second");
    std::ofstream(path, std::ios::app) << "2024-01-01 00:00:00\t4\t3\ta\ttorn, no line feed";

    const auto records = platform::ReadEventLog(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "first");
    EXPECT_EQ(records[1].text, "second");
    EXPECT_TRUE(platform::ReadEventLog(home_ + "/missing.log").empty());
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleaveRecords) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 100;
    std::vector<std::thread> writers;
    const std::string text(300, 'x');
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                platform::WriteEventRecord("SRC", 4, static_cast<uint32_t>(t), "a", text);
        });
    }
    for (auto& writer : writers)
        writer.join();
    const auto records = platform::ReadEventLog(platform::EventLogPath("SRC"));
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
    for (const auto& record : records)
        EXPECT_EQ(record.text, text);
}

TEST_F(EventLogTest, SourceNameCannotLeaveTheEventLogFolder) {
    EXPECT_EQ(platform::EventLogPath("../x"), home_ + "/EventLog/.._x.log");
    platform::WriteEventRecord("../x", 4, 1, "a", "b");
    EXPECT_FALSE(std::filesystem::exists(home_ + "/x.log"));
    EXPECT_EQ(platform::ReadEventLog(platform::EventLogPath("../x")).size(), 1u);
}

}  // namespace
