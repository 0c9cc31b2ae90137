/*
 * Tests the INI profile functions: lookups that ignore case, defaults for missing or unreadable
 * files, writes that change one key and keep every other line, UTF-16 files that stay UTF-16, and
 * the file modes and lock file a write leaves. Each test works in its own TempFolder, builds its
 * input with Write, and checks modes with ModeOf.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/account.h"
#include "platform/text.h"
#include "tests/support/process_runner.h"

using testing_support::ReadFile;
using testing_support::TempFolder;

namespace {

// Opens in binary mode so CRLF pairs and NUL bytes reach the file unchanged. The unnamed stream is
// destroyed at the end of the statement, which flushes and closes the file before the caller reads
// it.
void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Uses EXPECT, not ASSERT, because ASSERT cannot return a value. If lstat fails, the zeroed struct
// makes the result 0.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    // lstat reports a symlink's own mode rather than its target's, and the 07777 mask drops the
    // file-type bits, leaving only permission, setuid, setgid and sticky bits.
    return status.st_mode & 07777;
}

}  // namespace

// The file shows the parsing rules. Spaces around keys and '=' are trimmed ("MAX_CONNECTION = 700"
// gives "700"), surrounding double quotes are removed, a line without '=' is skipped, and ';'
// starts a comment only at the start of a line, so "AgentCheck" keeps "; not a comment" in its
// value.
TEST(Profile, ReadsSectionsAndKeysWithoutRegardToCase) {
    TempFolder folder;
    const std::string ini = folder.File("RivaltServer3.ini");
    Write(ini,
          "; operator switches\r\n"
          "[config]\r\nMAX_CONNECTION = 700\r\n\r\n"
          "[Debug]\r\n  trace=1\r\nCycleThread = \"OPEN:TRUE\"\r\nbroken line\r\n"
          "AgentCheck=IP:ALL ; not a comment\r\n");
    const struct {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"CONFIG", "max_connection", "700"},   {"DEBUG", "TRACE", "1"},
        {"debug", "cyclethread", "OPEN:TRUE"}, {"DEBUG", "AgentCheck", "IP:ALL ; not a comment"},
        {"DEBUG", "missing", "fallback"},      {"NOSECTION", "TRACE", "fallback"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::GetProfileString(ini, c.section, c.key, "fallback"), c.expected)
            << c.section << "/" << c.key;
    }
    EXPECT_EQ(platform::GetProfileInt(ini, "CONFIG", "MAX_CONNECTION", 500), 700);
    EXPECT_EQ(platform::GetProfileInt(ini, "CONFIG", "MISSING", 500), 500);
    // A key that exists but holds no number reads as 0, not as the default: "OPEN:TRUE" gives 0
    // even though 9 was passed.
    EXPECT_EQ(platform::GetProfileInt(ini, "DEBUG", "CycleThread", 9), 0);  // not a number
}

TEST(Profile, MissingOrUnreadableFileReadsAsDefaults) {
    TempFolder folder;
    EXPECT_EQ(platform::GetProfileInt(folder.File("absent.ini"), "DEBUG", "TRACE", 7), 7);
    // A folder where a file should be, and binary garbage, both read as defaults.
    EXPECT_EQ(platform::GetProfileString(folder.Path(), "DEBUG", "TRACE", "d"), "d");
    // The explicit length of 10 keeps every byte, including the leading NUL, which the const char*
    // constructor alone would treat as the end of the string.
    Write(folder.File("garbage.ini"), std::string("\0\xFF[\x01=\x02\n=\n[", 10));
    EXPECT_EQ(platform::GetProfileInt(folder.File("garbage.ini"), "DEBUG", "TRACE", 3), 3);
}

// Expected result, traced step by step. The first write creates "[DEBUG]\r\nTRACE=1\r\n". "debug"
// matches DEBUG, and MardokInfo goes after the section's last non-blank line, which is the "; keep
// me" comment. TRACE is replaced in place and keeps its stored spelling. The unknown section NEW
// is appended after a blank line.
TEST(Profile, WritesReplaceOneKeyAndKeepEverythingElse) {
    TempFolder folder;
    const std::string ini = folder.File("RivaltServer3.ini");
    ASSERT_TRUE(platform::WriteProfileString(ini, "DEBUG", "TRACE", "1"));  // creates the file
    Write(ini, ReadFile(ini) + "; keep me\r\n\r\n[CONFIG]\r\nMAX_CONNECTION=500\r\n");
    ASSERT_TRUE(platform::WriteProfileString(ini, "debug", "MardokInfo", "ERROR: OPEN:FALSE"));
    ASSERT_TRUE(platform::WriteProfileString(ini, "DEBUG", "trace", "0"));
    ASSERT_TRUE(platform::WriteProfileString(ini, "NEW", "Key", "v"));

    EXPECT_EQ(ReadFile(ini),
              "[DEBUG]\r\nTRACE=0\r\n; keep me\r\nMardokInfo=ERROR: OPEN:FALSE\r\n\r\n"
              "[CONFIG]\r\nMAX_CONNECTION=500\r\n\r\n[NEW]\r\nKey=v\r\n");
    // A file whose parent folder does not exist cannot be created, so the write returns false.
    EXPECT_FALSE(platform::WriteProfileString(folder.File("no/such/folder.ini"), "A", "B", "C"));
}

// The file starts with the UTF-16LE byte-order mark FF FE. After a write the mark is still there,
// and the new value reads back.
TEST(Profile, Utf16FileIsReadAndStaysUtf16WhenWritten) {
    TempFolder folder;
    const std::string ini = folder.File("wide.ini");
    std::string bytes = "\xFF\xFE";
    platform::AppendUtf16Le(bytes, u"[DEBUG]\r\nTRACE=1\r\n");
    Write(ini, bytes);
    EXPECT_EQ(platform::GetProfileInt(ini, "DEBUG", "TRACE", 0), 1);
    ASSERT_TRUE(platform::WriteProfileString(ini, "DEBUG", "TRACE", "2"));
    const std::string written = ReadFile(ini);
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(platform::GetProfileInt(ini, "DEBUG", "TRACE", 0), 2);
}

// The INI names agents and accounts: a write leaves a file the administrators' group may read
// and no other account, but never opens up a file its operator made more private; a symlink
// planted at the temporary name is not written through.
TEST(Profile, WrittenFilesAreKeptFromOtherAccounts) {
    // The expected mode is 0640 when AdministratorsGroupId returns nonzero, otherwise 0600. A 0644
    // file is narrowed to that mode, but a 0600 file is not widened to 0640.
    const mode_t usual = platform::AdministratorsGroupId() ? 0640 : 0600;
    const struct {
        const char* what;
        int before;  // -1: no file yet
        mode_t after;
    } cases[] = {
        {"new file", -1, usual},
        {"world-readable file", 0644, usual},
        {"owner-only file", 0600, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string ini = folder.File("RivaltServer3.ini");
        if (c.before >= 0) {
            Write(ini, "[CONFIG]\r\n");
            ASSERT_EQ(chmod(ini.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        ASSERT_TRUE(platform::WriteProfileString(ini, "CONFIG", "TryToCrashOnce", "0"));
        EXPECT_EQ(ModeOf(ini), c.after);
    }

    TempFolder folder;
    const std::string ini = folder.File("RivaltServer3.ini");
    const std::string elsewhere = folder.File("elsewhere");
    // The symlink points at a path that does not exist yet. The write must fail, and no file must
    // appear at that path.
    ASSERT_EQ(symlink(elsewhere.c_str(), (ini + ".tmp").c_str()), 0);
    EXPECT_FALSE(platform::WriteProfileString(ini, "CONFIG", "TryToCrashOnce", "0"));
    EXPECT_FALSE(std::ifstream(elsewhere).good());
}

// Writers serialise on a lock file only the administrators may open: an account that can merely
// enter the folder and lock it (as a lock on the folder itself would allow) blocks nothing.
TEST(Profile, LockOnTheFolderBlocksNoWrite) {
    // flock locks are held per open file description, so a lock taken through this descriptor
    // would conflict even with a lock taken by this same process. The write succeeding therefore
    // shows the writer locks a separate file, ".profile.lock", which gets the same narrow mode
    // rule.
    TempFolder folder;
    const int folderFd = open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    ASSERT_EQ(flock(folderFd, LOCK_EX), 0);
    const std::string ini = folder.File("RivaltServer3.ini");
    EXPECT_TRUE(platform::WriteProfileString(ini, "CONFIG", "MAX_CONNECTION", "700"));
    EXPECT_EQ(platform::GetProfileInt(ini, "CONFIG", "MAX_CONNECTION", 0), 700);
    EXPECT_EQ(ModeOf(folder.File(".profile.lock")),
              platform::AdministratorsGroupId() ? 0640u : 0600u);
    close(folderFd);
}
