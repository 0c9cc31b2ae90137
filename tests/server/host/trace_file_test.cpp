#include "server/host/trace_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/text.h"
#include "tests/server/host/trace_text.h"
#include "tests/support/process_runner.h"

namespace {

using testing_support::TempFolder;

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TraceFile, StartsWithOneByteOrderMarkAndAppendsUtf16Lines) {
    TempFolder folder;
    {
        TraceFile file(folder.Path(), "D_MardokInfo", 1 << 20);
        EXPECT_TRUE(file.Append("first\r\n"));
        EXPECT_TRUE(file.Append("caf\xC3\xA9 \xF0\x9F\x98\x80\r\n"));  // é and a surrogate pair
    }
    // A later writer (the next service run) appends to the same file without a second mark.
    TraceFile again(folder.Path(), "D_MardokInfo", 1 << 20);
    EXPECT_TRUE(again.Append("third\r\n"));

    std::string expected("\xFF\xFE", 2);
    platform::AppendUtf16Le(expected, u"first\r\ncaf\u00E9 \U0001F600\r\nthird\r\n");
    EXPECT_EQ(testing_support::ReadFile(folder.File("D_MardokInfo.log")), expected);
}

TEST(TraceFile, RotatesAtTheLimitAndKeepsTheNewestNineRotatedFiles) {
    TempFolder folder;
    // Ten older rotated files with distinct time stamps, and a neighbour channel's rotated file
    // that must not be touched.
    for (int i = 1; i <= 10; ++i) {
        WriteBytes(folder.File(platform::Format("D_CycleThread_200001010000%02d.log", i)), "old");
    }
    WriteBytes(folder.File("D_CycleThreadX_20000101000000.log"), "other");
    WriteBytes(folder.File("D_MardokInfo_20000101000000.log"), "other");

    const std::string line = "0123456789\r\n";  // 24 bytes as UTF-16
    // Room for the mark and two lines: the second fills the file exactly to the limit.
    TraceFile file(folder.Path(), "D_CycleThread", 2 + 2 * 24);
    ASSERT_TRUE(file.Append(line));
    ASSERT_TRUE(file.Append(line));
    EXPECT_EQ(FilesStartingWith(folder.Path(), "D_CycleThread_").size(),
              10u);                         // below: no rotation
    ASSERT_TRUE(file.Append("third\r\n"));  // at the limit: rotate first

    EXPECT_EQ(ReadTraceText(folder.File("D_CycleThread.log")), "third\r\n");
    const auto rotated = FilesStartingWith(folder.Path(), "D_CycleThread_");
    ASSERT_EQ(rotated.size(), 9u);
    // The two oldest fixtures went; the new rotated file sorts last and holds the two lines.
    EXPECT_EQ(rotated.front(), "D_CycleThread_20000101000003.log");
    EXPECT_EQ(rotated[7], "D_CycleThread_20000101000010.log");
    EXPECT_EQ(ReadTraceText(folder.File(rotated.back())), line + line);
    EXPECT_TRUE(std::filesystem::exists(folder.File("D_CycleThreadX_20000101000000.log")));
    EXPECT_TRUE(std::filesystem::exists(folder.File("D_MardokInfo_20000101000000.log")));
}

TEST(TraceFile, RotationsWithinOneSecondLoseNoLine) {
    TempFolder folder;
    TraceFile file(folder.Path(), "D_TimerThread", 1);  // every line after the first rotates
    std::multiset<std::string> written;
    for (int i = 0; i < 8; ++i) {  // 7 rotations: none is old enough to be deleted
        const std::string line = platform::Format("line %d\r\n", i);
        ASSERT_TRUE(file.Append(line));
        written.insert(line);
    }

    std::multiset<std::string> found;
    const auto names = FilesStartingWith(folder.Path(), "D_TimerThread");
    EXPECT_EQ(names.size(), 8u);
    for (const auto& name : names) {
        std::istringstream text(ReadTraceText(folder.File(name)));
        for (std::string line; std::getline(text, line);)
            found.insert(line + "\n");
    }
    EXPECT_EQ(found, written);
}

TEST(TraceFile, DropsTheLineWhenTheFileCannotBeOpenedAndRecoversLater) {
    TempFolder folder;
    const std::string path = folder.File("D_ASCMDisposal.log");
    std::filesystem::create_directory(path);  // a directory where the file belongs
    TraceFile file(folder.Path(), "D_ASCMDisposal", 1 << 20);
    EXPECT_FALSE(file.Append("lost\r\n"));

    std::filesystem::remove(path);
    EXPECT_TRUE(file.Append("kept\r\n"));
    EXPECT_EQ(ReadTraceText(path), "kept\r\n");
}

}  // namespace
