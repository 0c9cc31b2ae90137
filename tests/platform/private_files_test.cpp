#include "platform/private_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "tests/support/process_runner.h"

namespace {

using platform::FileAccess;
using platform::Readers;

// A group this process may give its files: as root any group at all (one no account is in), else
// the process's own.
gid_t GivableGroup() { return geteuid() == 0 ? 4242 : getegid(); }

FileAccess Access(Readers readers, bool withGroup) {
    FileAccess access;
    access.readers = readers;
    access.hasGroup = withGroup;
    access.group = GivableGroup();
    return access;
}

struct stat StatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

void MakeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "content";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
    ~UmaskScope() { umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateFiles, CreatedFilesAndFoldersTakeTheirReadersModeWhateverTheUmask) {
    const struct {
        const char* what;
        Readers readers;
        bool withGroup;
        mode_t file, folder;
        bool groupGiven;
    } cases[] = {
        {"owner only", Readers::kOwner, true, 0600, 0700, false},
        {"administrators", Readers::kAdministrators, true, 0640, 0750, true},
        {"administrators without their group", Readers::kAdministrators, false, 0600, 0700, false},
    };
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", umask " + std::to_string(mask));
            testing_support::TempFolder home;
            const UmaskScope scope(mask);
            const FileAccess access = Access(c.readers, c.withGroup);
            const std::string file = home.File("file");
            const int fd = platform::OpenPrivateFile(file.c_str(), O_WRONLY | O_CREAT, access);
            ASSERT_GE(fd, 0) << errno;
            close(fd);
            EXPECT_EQ(ModeOf(file), c.file);
            const std::string folder = home.File("folder");
            ASSERT_EQ(platform::EnsurePrivateFolder(folder, access), 0);
            EXPECT_EQ(ModeOf(folder), c.folder);
            if (c.groupGiven) {
                EXPECT_EQ(StatOf(file).st_gid, GivableGroup());
                EXPECT_EQ(StatOf(folder).st_gid, GivableGroup());
            }
        }
    }
}

// What an older version left behind loses what its readers may not have, and never gains a bit.
TEST(PrivateFiles, TighteningTakesAwayAndNeverWidens) {
    const struct {
        const char* what;
        bool folder;
        mode_t before;
        Readers readers;
        mode_t after;
    } cases[] = {
        {"world-readable log", false, 0644, Readers::kAdministrators, 0640},
        {"owner-only log stays so", false, 0600, Readers::kAdministrators, 0600},
        {"others' bits only", false, 0604, Readers::kAdministrators, 0600},
        {"group may write", false, 0664, Readers::kAdministrators, 0640},
        {"set-user-id dropped", false, 04755, Readers::kAdministrators, 0640},
        {"world-readable settings", false, 0644, Readers::kOwner, 0600},
        {"write-only owner", false, 0200, Readers::kOwner, 0200},
        {"open folder", true, 0755, Readers::kAdministrators, 0750},
        {"world-writable folder", true, 0777, Readers::kOwner, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempFolder home;
        const std::string path = home.File("target");
        if (c.folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        } else {
            MakeFile(path, c.before);
        }
        if (geteuid() != 0 && (c.before & 0400) == 0) continue;  // only root opens it to tighten
        ASSERT_EQ(platform::TightenPrivate(path, Access(c.readers, true)), 0);
        EXPECT_EQ(ModeOf(path), c.after);
        if (c.readers == Readers::kAdministrators) {
            EXPECT_EQ(StatOf(path).st_gid, GivableGroup());
        }
    }
    testing_support::TempFolder home;
    EXPECT_EQ(platform::TightenPrivate(home.File("missing"), Access(Readers::kOwner, false)), 0);
}

// A symlink at a name is never followed: neither tightened through nor written through, so a
// link planted by someone else cannot turn the server's writes or its chmod on another file.
// A file with a second name (a hard link) and anything that is not a file or folder keep their
// mode too.
TEST(PrivateFiles, LinksAndSpecialFilesAreLeftAlone) {
    testing_support::TempFolder home;
    const FileAccess access = Access(Readers::kOwner, false);
    const std::string target = home.File("target");
    MakeFile(target, 0644);
    const std::string link = home.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(platform::TightenPrivate(link, access), 0);
    EXPECT_EQ(platform::OpenPrivateFile(link.c_str(), O_WRONLY | O_CREAT | O_TRUNC, access), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(platform::OpenPrivateFile(link.c_str(), O_RDONLY, access), -1);
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(testing_support::ReadFile(target), "content");

    const std::string second = home.File("second-name");
    ASSERT_EQ(::link(target.c_str(), second.c_str()), 0);
    EXPECT_EQ(platform::TightenPrivate(second, access), 0);
    const int fd = platform::OpenPrivateFile(second.c_str(), O_RDONLY, access);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf(target), 0644u);

    const std::string fifo = home.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(platform::TightenPrivate(fifo, access), 0);  // and does not wait for a writer
    EXPECT_EQ(ModeOf(fifo), 0644u);

    // A folder reached through a symlink is the operator's choice of place: used, not changed.
    const std::string folder = home.File("real-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string folderLink = home.File("folder-link");
    ASSERT_EQ(symlink(folder.c_str(), folderLink.c_str()), 0);
    EXPECT_EQ(platform::EnsurePrivateFolder(folderLink, access), 0);
    EXPECT_EQ(ModeOf(folder), 0755u);
    EXPECT_EQ(platform::EnsurePrivateFolder(target, access), ENOTDIR);
}

// Runs the check as an account that cannot give its files the group (nobody, when this process is
// root; this process itself otherwise, since it is no member of group 4242).
template <typename Check>
void AsAccountOutsideTheGroup(const std::string& folder, Check check) {
    if (geteuid() != 0) {
        check();
        return;
    }
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PrivateFiles, WithoutTheGroupAFileIsKeptToItsOwner) {
    testing_support::TempFolder home;
    ASSERT_EQ(chmod(home.Path().c_str(), 0755), 0);
    FileAccess access = Access(Readers::kAdministrators, true);
    access.group = 4242;
    const std::string file = home.File("log");
    AsAccountOutsideTheGroup(home.Path(), [&] {
        const int fd = platform::OpenPrivateFile(file.c_str(), O_WRONLY | O_CREAT, access);
        if (fd < 0) return false;
        close(fd);
        return true;
    });
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_NE(StatOf(file).st_gid, 4242u);
}

// Root's files belong to root: an owner an older installation left keeps no access through the
// owner bits.
TEST(PrivateFiles, RootTakesOverFilesOfOtherOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "only root gives a file to another owner";
    testing_support::TempFolder home;
    const std::string file = home.File("cfg");
    MakeFile(file, 0644);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(platform::TightenPrivate(file, Access(Readers::kOwner, false)), 0);
    EXPECT_EQ(StatOf(file).st_uid, 0u);
    EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(PrivateFiles, FileLockIsExclusiveAndBounded) {
    testing_support::TempFolder home;
    const std::string path = home.File("lock");
    const FileAccess access = Access(Readers::kOwner, false);
    bool busy = true;
    const int first = platform::TakeFileLock(path, access, 1000, &busy);
    ASSERT_GE(first, 0);
    EXPECT_FALSE(busy);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(platform::TakeFileLock(path, access, 100, &busy), -1);
    EXPECT_TRUE(busy);
    close(first);
    const int again = platform::TakeFileLock(path, access, 100, &busy);
    EXPECT_GE(again, 0);
    close(again);
}

}  // namespace
