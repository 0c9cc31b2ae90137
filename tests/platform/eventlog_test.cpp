/*
 * Tests for the platform event log, where WriteEventRecord appends records under a source name and
 * ReadEventLog reads them back from the path EventLogPath gives, below the folder that
 * TESSIL3_HOME names. The fixture points TESSIL3_HOME at a fresh temporary folder for each test.
 * The tests check that each record stays one line and reads back unchanged whatever tabs, line
 * feeds or backslashes its fields hold, and that lines which do not parse are skipped. They check
 * that threads and forked processes neither tear nor lose records, and that the file rotates at
 * the bound set through TESSIL3_TEST_EVENTLOG_BYTES. They also check file and folder modes,
 * TightenEventLog, and the SignalSafeEventLog writer, which writes only after Prepare.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "platform/account.h"

#include "tests/support/process_runner.h"

namespace {

// "YYYY-MM-DD hh:mm:ss"
bool LooksLikeLocalTime(const std::string& time) {
    // Each '0' in the shape accepts any digit and every other character must match exactly; a
    // string one character too short or too long fails on the size check before any character is
    // looked at.
    const std::string shape = "0000-00-00 00:00:00";
    if (time.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast to unsigned char keeps isdigit defined for bytes above 127, which a plain char
        // would pass as negative.
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(time[i]))
                            : time[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

class EventLogTest : public testing::Test {
protected:
    // TearDown also unsets the rotation bound that some tests set, so a later test in the same
    // process writes with the default bound again.
    void SetUp() override { setenv("TESSIL3_HOME", home_.c_str(), 1); }
    void TearDown() override {
        unsetenv("TESSIL3_HOME");
        unsetenv("TESSIL3_TEST_EVENTLOG_BYTES");
    }
    testing_support::TempFolder folder_;
    // This initializer reads folder_, which works only because folder_ is declared first and is
    // therefore constructed first.
    const std::string home_ = folder_.Path();
};

TEST_F(EventLogTest, RecordsRoundTripWhateverTheTextHolds) {
    const std::string path = platform::EventLogPath("RIVALTSERVER3");
    EXPECT_EQ(path, home_ + "/EventLog/RIVALTSERVER3.log");

    // The text mixes a real tab, line feed and carriage return with a literal backslash followed
    // by 'n', so the encoding must keep an escaped line feed apart from the two characters
    // backslash and n.
    const std::string tricky = "tab\there\nnew line\r\\n literal backslash-n \\ end\t";
    platform::WriteEventRecord("RIVALTSERVER3", 4, 1000, "root", "Standby Server Version: 3.0.1.0");
    // The account carries a tab and a line feed as well, so the account field is escaped like the
    // text.
    platform::WriteEventRecord("RIVALTSERVER3", 1, 1002, "acc\tount\n", tricky);
    // Empty account and text must still produce a record that parses.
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

    // Counting raw lines shows that the tabs and line feeds inside the fields were escaped rather
    // than written as they are.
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
        // Each appended line breaks one rule of the five tab-separated fields (time, level, id,
        // account, text): no tabs at all, a level that is not a number, a negative id, six fields,
        // and an empty time.
        out << "garbage\n";
        out << "2024-01-01 00:00:00\tfour\t1\ta\tlevel not a number\n";
        out << "2024-01-01 00:00:00\t4\t-1\ta\tnegative id\n";
        out << "2024-01-01 00:00:00\t4\t1\ta\tb\textra field\n";
        out << "\t4\t1\ta\tno time\n";
    }
    // A record written after the foreign lines must still start on its own line and be read.
    platform::WriteEventRecord("SRC", 2, 2, "a", "second");
    // The last line has no line feed, so the reader treats it as torn and drops it.
    std::ofstream(path, std::ios::app) << "2024-01-01 00:00:00\t4\t3\ta\ttorn, no line feed";

    const auto records = platform::ReadEventLog(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "first");
    EXPECT_EQ(records[1].text, "second");
    // A missing file gives an empty list.
    EXPECT_TRUE(platform::ReadEventLog(home_ + "/missing.log").empty());
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleaveRecords) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 100;
    std::vector<std::thread> writers;
    // At 300 bytes a record is long enough that overlapping writes would show up as torn or merged
    // lines, which the reader would skip or return changed.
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
    // The '/' in the source becomes '_', so "../x" stays a plain file name inside the EventLog
    // folder.
    EXPECT_EQ(platform::EventLogPath("../x"), home_ + "/EventLog/.._x.log");
    platform::WriteEventRecord("../x", 4, 1, "a", "b");
    EXPECT_FALSE(std::filesystem::exists(home_ + "/x.log"));
    EXPECT_EQ(platform::ReadEventLog(platform::EventLogPath("../x")).size(), 1u);
}

// The modes the event log's files and folder must have: readable by the administrators' group
// when it exists, else by root alone.
mode_t ExpectedFileMode() { return platform::AdministratorsGroupId() ? 0640 : 0600; }
// The folder gets the execute bits as well, so the group, or root alone, can enter it.
mode_t ExpectedFolderMode() { return platform::AdministratorsGroupId() ? 0750 : 0700; }
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    // lstat does not follow a symbolic link, and the mask keeps the permission and special bits
    // while dropping the file type.
    return status.st_mode & 07777;
}

size_t SizeOf(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A file that is missing or cannot be measured counts as size 0.
    return error ? 0 : static_cast<size_t>(size);
}

// "<writer> <sequence>" padded to a fixed length, so that record sizes are known.
std::string Numbered(int writer, int sequence) {
    std::string text = std::to_string(writer) + " " + std::to_string(sequence) + " ";
    // resize pads with 'x' up to 60 characters, so "3 17 " becomes those five characters followed
    // by 55 'x'; it would also cut a longer text down to 60.
    text.resize(60, 'x');
    return text;
}

// A full file is moved aside before the next record, older files move on, the oldest goes: the
// log keeps at most the file and four rotated ones, each about one bound long, and the reader
// returns what they hold, oldest first, without a gap.
TEST_F(EventLogTest, RotatesAtTheBoundAndKeepsFourOlderFiles) {
    constexpr size_t kBound = 1000;
    setenv("TESSIL3_TEST_EVENTLOG_BYTES", std::to_string(kBound).c_str(), 1);
    const std::string path = platform::EventLogPath("SRC");
    size_t recordSize = 0;
    for (int i = 0; i < 200; ++i) {
        platform::WriteEventRecord("SRC", 4, 7, "a", Numbered(0, i));
        // The file is empty before the first record, so its size after one write is the size of
        // one record.
        if (i == 0) recordSize = SizeOf(path);
        // A record is about 87 bytes (19-character time, four tabs, one-character level, id and
        // account, 60-character text, line feed), so the 1000-byte bound is passed after about
        // twelve records; by the fifteenth, one rotation has happened, while a second would take
        // about twenty-four.
        if (i == 14) {
            EXPECT_TRUE(std::filesystem::exists(path + ".1")) << "rotated once full";
            EXPECT_FALSE(std::filesystem::exists(path + ".2"));
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home_ + "/EventLog"))
        names.push_back(entry.path().filename().string());
    // Sorting makes the comparison independent of the order the directory lists its entries in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SRC.log", "SRC.log.1", "SRC.log.2", "SRC.log.3",
                                               "SRC.log.4", "SRC.log.lock"}));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // A file can pass the bound by at most one record, because it is moved aside only before
        // the write that follows the one that filled it.
        EXPECT_LT(SizeOf(home_ + "/EventLog/" + name), kBound + recordSize);
        EXPECT_EQ(ModeOf(home_ + "/EventLog/" + name), ExpectedFileMode());
    }
    EXPECT_EQ(ModeOf(home_ + "/EventLog"), ExpectedFolderMode());

    const auto records = platform::ReadEventLog(path);
    // More than 4 × 1000 / 87, about 45, records must survive, which holds only if all four
    // rotated files are read and not just the current one.
    ASSERT_GT(records.size(), 4 * kBound / recordSize);
    for (size_t i = 0; i < records.size(); ++i) {
        // The reader keeps the newest records in order: with N records kept, record i must be
        // number 200 - N + i.
        EXPECT_EQ(records[i].text, Numbered(0, static_cast<int>(200 - records.size() + i)));
    }
}

// Writers in several processes and threads fill the log past several rotations: every record is
// found once, whole, whichever file it landed in.
TEST_F(EventLogTest, WritersOfSeveralProcessesLoseNothingAcrossRotations) {
    // 1500 records of roughly 90 bytes come to about 135 KB, which passes the 40000-byte bound
    // three times and leaves files .1 to .3.
    setenv("TESSIL3_TEST_EVENTLOG_BYTES", "40000", 1);
    constexpr int kProcesses = 3;
    constexpr int kThreads = 2;
    constexpr int kRecords = 250;  // about 135 KB in all: three rotations, nothing dropped
    const auto writeAll = [](int process) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([process, t] {
                for (int i = 0; i < kRecords; ++i)
                    platform::WriteEventRecord("SRC", 4, 1, "a", Numbered(process * 10 + t, i));
            });
        }
        for (auto& thread : threads)
            thread.join();
    };
    std::vector<pid_t> children;
    for (int process = 1; process < kProcesses; ++process) {
        // Every fork happens before this process starts any writer thread of its own, so each
        // child begins single-threaded.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            writeAll(process);
            // _exit skips the child's exit handlers, so the test framework does not finish or
            // report a second time.
            _exit(0);
        }
        children.push_back(child);
    }
    writeAll(0);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string path = platform::EventLogPath("SRC");
    EXPECT_TRUE(std::filesystem::exists(path + ".3"));
    // A .4 file would mean the next rotation drops records and the count below would miss some, so
    // the bound and the counts must keep the rotations at three.
    EXPECT_FALSE(std::filesystem::exists(path + ".4")) << "the test must not drop files";
    std::map<std::string, int> seen;
    for (const auto& record : platform::ReadEventLog(path))
        ++seen[record.text];
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kRecords));
    for (int process = 0; process < kProcesses; ++process) {
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kRecords; ++i)
                EXPECT_EQ(seen[Numbered(process * 10 + t, i)], 1) << process << " " << t << " " << i;
        }
    }
}

// Files an older version left readable by everyone: the folder, the file and its rotated files.
TEST_F(EventLogTest, TighteningTakesAwayWhatOthersCouldRead) {
    const std::string path = platform::EventLogPath("SRC");
    std::filesystem::create_directories(home_ + "/EventLog");
    ASSERT_EQ(chmod((home_ + "/EventLog").c_str(), 0755), 0);
    for (const std::string& file : {path, path + ".1", path + ".4"}) {
        // Each file holds one record, so three records afterwards show that tightening keeps
        // content, and that the reader finds .4 even though .2 and .3 are absent.
        std::ofstream(file) << "2024-01-01 00:00:00\t4\t1\ta\told\n";
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    platform::TightenEventLog("SRC");
    EXPECT_EQ(ModeOf(home_ + "/EventLog"), ExpectedFolderMode());
    for (const std::string& file : {path, path + ".1", path + ".4"})
        EXPECT_EQ(ModeOf(file), ExpectedFileMode()) << file;
    EXPECT_EQ(platform::ReadEventLog(path).size(), 3u);
}

// What a crash handler writes reads back like any record, with the account of the source; it
// creates the folder and the file when they are missing, and a text too long for its buffer is
// cut and still ends its line.
TEST_F(EventLogTest, SignalSafeWriterWritesOrdinaryRecords) {
    platform::SignalSafeEventLog log;
    // Before Prepare the writer has no source and writes nothing.
    EXPECT_FALSE(log.Write(1, 0, "before prepare"));
    log.Prepare("SRC", "acc\tount");
    const std::string tricky = "report\nwith\ttabs and \\ backslashes\r";
    ASSERT_TRUE(log.Write(1, 0, tricky));
    // The first Write created the missing folder and file, with the same modes the ordinary writer
    // uses.
    EXPECT_EQ(ModeOf(home_ + "/EventLog"), ExpectedFolderMode());
    EXPECT_EQ(ModeOf(platform::EventLogPath("SRC")), ExpectedFileMode());
    // An ordinary record in between shows that both writers append to the same file.
    platform::WriteEventRecord("SRC", 4, 1001, "b", "ordinary");
    // 200 KiB passes the writer's buffer: the stored text is cut to between 100 and 128 KiB, yet
    // the record still ends its line and parses.
    ASSERT_TRUE(log.Write(2, 1630, std::string(200 * 1024, 'y')));

    const auto records = platform::ReadEventLog(platform::EventLogPath("SRC"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].messageId, 0u);
    EXPECT_EQ(records[0].account, "acc\tount");
    EXPECT_EQ(records[0].text, tricky);
    EXPECT_TRUE(LooksLikeLocalTime(records[0].time)) << records[0].time;
    EXPECT_EQ(records[1].text, "ordinary");
    EXPECT_EQ(records[2].messageId, 1630u);
    EXPECT_GT(records[2].text.size(), 100u * 1024);
    EXPECT_LT(records[2].text.size(), 128u * 1024);

    // Renaming the file by hand stands in for a rotation; the next Write must land in a new file
    // at the path, not in the renamed one.
    std::filesystem::rename(platform::EventLogPath("SRC"), platform::EventLogPath("SRC") + ".1");
    ASSERT_TRUE(log.Write(1, 0, "after a rotation"));
    EXPECT_EQ(platform::ReadEventLog(platform::EventLogPath("SRC")).back().text,
              "after a rotation");

    // Preparing with an empty source switches the writer off again.
    log.Prepare("", "");
    EXPECT_FALSE(log.Write(1, 0, "switched off"));
}

}  // namespace
