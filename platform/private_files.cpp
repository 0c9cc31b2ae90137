/*
 * Creates, opens and narrows files and folders so that only their owner, or also the
 * administrators' group, can read them. Each path ends in TightenOpenFile on an open descriptor.
 * Under root it hands the file to root, gives the group where asked, and then sets or narrows the
 * mode. TakeFileLock opens through OpenPrivateFile and polls flock until a time-out.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/account.h"
#include "platform/clock.h"

namespace platform {

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr uint32_t kLockRetryMs = 10;

// Group members get read access (and search on folders) but never write; without the group, only
// the owner keeps any bits.
mode_t AllowedMode(bool folder, bool groupMayRead) {
    if (groupMayRead) return folder ? 0750 : 0640;
    return folder ? 0700 : 0600;
}

// Root's files belong to root: an older installation or a copy by hand may have left another
// owner, who would keep reading them through the owner bits.
uid_t WantedOwner(const struct stat& status) {
    // A uid of -1 tells fchown to leave the owner as it is, so only a root process changes owners,
    // and only of files root does not own.
    return ::geteuid() == 0 && status.st_uid != 0 ? 0 : static_cast<uid_t>(-1);
}

// True when the file now carries the administrators' group.
bool GiveGroup(int fd, const struct stat& status, const FileAccess& access) {
    const uid_t owner = WantedOwner(status);
    if (status.st_gid == access.group && owner == static_cast<uid_t>(-1)) return true;
    return ::fchown(fd, owner, access.group) == 0;
}

}  // namespace

FileAccess FileAccess::For(Readers readers) {
    FileAccess access;
    access.readers = readers;
    if (readers == Readers::kAdministrators) {
        if (const auto group = AdministratorsGroupId()) {
            access.hasGroup = true;
            access.group = *group;
        }
    }
    return access;
}

int TightenOpenFile(int fd, const FileAccess& access, bool created) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    const bool folder = S_ISDIR(status.st_mode);
    if (!folder && !S_ISREG(status.st_mode)) return 0;
    // A hard-linked file shares its mode with its other names, so it is left as found and counts
    // as success, like devices, sockets and other non-regular files.
    if (!folder && status.st_nlink > 1) return 0;

    bool groupMayRead = false;
    if (access.readers == Readers::kAdministrators && access.hasGroup) {
        // When the group cannot be given, groupMayRead stays false and the group bits are stripped
        // instead.
        groupMayRead = GiveGroup(fd, status, access);
    } else if (const uid_t owner = WantedOwner(status); owner != static_cast<uid_t>(-1)) {
        if (::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) return errno;
    }
    const mode_t allowed = AllowedMode(folder, groupMayRead);
    const mode_t current = status.st_mode & kPermissionBits;
    // A new file takes the full allowed mode whatever the umask; an existing one only loses bits.
    // For example, 0664 against 0640 becomes 0640, while 0600 stays 0600 even when the group may
    // read.
    const mode_t wanted = created ? allowed : current & allowed;
    if (wanted != current && ::fchmod(fd, wanted) != 0) return errno;
    return 0;
}

int OpenPrivateFile(const char* path, int flags, const FileAccess& access) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const bool mayCreate = (flags & O_CREAT) != 0;
    const bool mustCreate = mayCreate && (flags & O_EXCL) != 0;
    // Only an exclusive create tells a file made here (which takes the full mode) from one that
    // was there (whose mode is never widened). A file that comes or goes in between is tried
    // again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool created = false;
        int fd = mustCreate ? -1 : ::open(path, flags & ~O_CREAT);
        if (fd < 0 && mayCreate && (mustCreate || errno == ENOENT)) {
            fd = ::open(path, flags | O_EXCL, 0600);
            created = fd >= 0;
            // Another process created the file between the two opens, so the loop opens it as
            // existing. After three such races, the last open's EEXIST is left in errno for the
            // caller.
            if (fd < 0 && errno == EEXIST && !mustCreate) continue;
        }
        if (fd < 0) return -1;
        if (const int error = TightenOpenFile(fd, access, created); error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    return -1;
}

int EnsurePrivateFolder(const std::string& folder, const FileAccess& access) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
        if (error) return error.value();
    }
    const bool created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return errno;
    // A umask without the owner's bits would leave a folder we cannot even open to set its mode.
    if (created && ::fchmodat(AT_FDCWD, folder.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return errno;
    if (S_ISLNK(status.st_mode)) return std::filesystem::is_directory(folder, error) ? 0 : ENOTDIR;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = TightenOpenFile(fd, access, created);
    ::close(fd);
    return result;
}

int TightenPrivate(const std::string& path, const FileAccess& access) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return 0;
    // The type may change after lstat; these flags keep a swapped-in FIFO or terminal from
    // blocking the open or becoming a controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    const int result = TightenOpenFile(fd, access);
    ::close(fd);
    return result;
}

int TakeFileLock(const std::string& path, const FileAccess& access, uint32_t timeoutMs,
                 bool* busy) {
    *busy = false;
    const int fd = OpenPrivateFile(path.c_str(), O_RDWR | O_CREAT, access);
    if (fd < 0) return -1;
    const uint64_t start = MonotonicMs();
    for (;;) {
        // The lock lives on the returned descriptor and ends when the caller closes it. With
        // timeoutMs 0 there is exactly one try before *busy is set.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (MonotonicMs() - start >= timeoutMs) {
            *busy = true;
            break;
        }
        SleepMs(kLockRetryMs);
    }
    ::close(fd);
    return -1;
}

}  // namespace platform
