/*
 * Stores a whole file so that a crash cannot leave it half-written: the bytes go to a temporary
 * file beside the target, are flushed, and the temporary is renamed over the target before the
 * folder itself is flushed. KeepStoredFilePrivate restricts access on both the target and the
 * temporary name, because a replacement that stopped before its rename leaves the temporary file
 * behind. SameSizeAndCrc compares two files by size first, and reads both in pieces for a zlib
 * CRC-32 only when the sizes agree.
 */
#include "server/store/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/private_files.h"

namespace {

constexpr size_t kCrcPiece = 8192;
constexpr char kTemporarySuffix[] = ".tmp";

platform::FileAccess OwnerOnly() { return platform::FileAccess::For(platform::Readers::kOwner); }

// write may store fewer bytes than asked, so the loop advances until every byte is out. EINTR
// retries the call, and a return of 0 counts as failure so that the loop cannot spin forever.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The rename itself lives in the folder; without this a power loss may forget it.
void SyncFolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current folder. A failure to
    // open or flush the folder is ignored, because the file's own content was already flushed.
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

uint64_t SizeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

uint32_t CrcOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    // With a null buffer, crc32 returns its starting value, which is 0.
    uLong crc = crc32(0, nullptr, 0);
    Bytef piece[kCrcPiece];
    for (;;) {
        const ssize_t got = read(fd, piece, sizeof(piece));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        crc = crc32(crc, piece, static_cast<uInt>(got));
    }
    close(fd);
    return static_cast<uint32_t>(crc);
}

}  // namespace

ReplaceResult ReplaceFileDurably(const std::string& path, const uint8_t* data, size_t size,
                                 const timespec* modified) {
    const std::string temporary = path + kTemporarySuffix;
    const int fd =
        platform::OpenPrivateFile(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, OwnerOnly());
    if (fd < 0) return ReplaceResult::kCannotCreate;
    // Index 0 is the access time, which UTIME_OMIT leaves as it is. Index 1 is the last-write
    // time; it is set before fsync so that the new time is flushed together with the data.
    const timespec times[2] = {{0, UTIME_OMIT}, modified != nullptr ? *modified : timespec{}};
    const bool written = WriteAll(fd, data, size) &&
                         (modified == nullptr || futimens(fd, times) == 0) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is saved around unlink so that the caller sees the error of the step that failed,
        // not that of the cleanup.
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return ReplaceResult::kCannotWrite;
    }
    SyncFolderOf(path);
    return ReplaceResult::kDone;
}

void KeepStoredFilePrivate(const std::string& path) {
    platform::TightenPrivate(path, OwnerOnly());
    platform::TightenPrivate(path + kTemporarySuffix, OwnerOnly());
}

bool SameSizeAndCrc(const std::string& first, const std::string& second) {
    // Equal sizes are rare after a change, so the checksums are read only when they match.
    return SizeOf(first) == SizeOf(second) && CrcOf(first) == CrcOf(second);
}
