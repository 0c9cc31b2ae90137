#include "server/host/trace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr char kExtension[] = ".log";
constexpr char kByteOrderMark[] = "\xFF\xFE";  // U+FEFF, little-endian

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

TraceFile::TraceFile(std::string folder, std::string baseName, uint64_t rotateBytes)
    : folder_(std::move(folder)),
      baseName_(std::move(baseName)),
      path_(platform::JoinPath(folder_, baseName_ + kExtension)),
      rotateBytes_(rotateBytes),
      access_(platform::FileAccess::For(platform::Readers::kAdministrators)) {}

bool TraceFile::Append(std::string_view line) {
    std::string bytes;
    platform::AppendUtf16Le(bytes, platform::Utf8ToUtf16(line));

    // At most one rotation per line: when the file could not be moved aside, the line still goes
    // into the full file rather than rotating forever or being lost.
    for (bool rotated = false;;) {
        const int fd =
            platform::OpenPrivateFile(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, access_);
        // Another writer holding the file (a second server on the same folder) counts as "cannot
        // open": two writers would interleave half lines of UTF-16.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0) ::close(fd);
            platform::OutputDebug(
                platform::Format("Fail in create or open file '%s'\r\n", path_.c_str()));
            return false;
        }
        struct stat status {};
        const uint64_t size = ::fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
        // An empty file always takes the line, so even a limit smaller than one line makes
        // progress.
        if (size == 0 || size < rotateBytes_ || rotated) {
            const bool ok =
                WriteAll(fd, size == 0 ? std::string(kByteOrderMark, 2) + bytes : bytes);
            ::close(fd);
            return ok;
        }
        ::close(fd);
        Rotate();
        rotated = true;
    }
}

bool TraceFile::Rotate() {
    std::string stamp = platform::FormatLocalTime("%Y%m%d%H%M%S");
    if (stamp.empty()) stamp = "00000000000000";
    // A second rotation within the same second would otherwise move the new file onto the name of
    // the first one and lose it; later ones get "-2", "-3", … behind the time stamp.
    unsigned sequence = stamp == lastStamp_ ? lastSequence_ + 1 : 1;
    std::string target;
    for (;; ++sequence) {
        const std::string suffix = sequence > 1 ? platform::Format("-%u", sequence) : "";
        target = platform::JoinPath(folder_, baseName_ + "_" + stamp + suffix + kExtension);
        if (!Exists(target)) break;
        if (sequence >= 10000) return false;  // a folder full of stale names: keep writing on
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        platform::OutputDebug(
            platform::Format("Fail in rotating file '%s' (errno %d)\r\n", path_.c_str(), errno));
        return false;
    }
    lastStamp_ = std::move(stamp);
    lastSequence_ = sequence;
    DeleteOldRotatedFiles();
    return true;
}

void TraceFile::DeleteOldRotatedFiles() {
    // A rotated file is known by what lies between its last '_' and its first '.': the time stamp
    // (with its sequence). Ordering those parts without regard to case puts the oldest first.
    struct Rotated {
        std::string part;
        std::filesystem::path path;
    };
    std::vector<Rotated> rotated;
    const std::string prefix = baseName_ + "_";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with(kExtension)) {
            continue;
        }
        const size_t underscore = name.rfind('_');
        const size_t dot = name.find('.');
        if (dot == std::string::npos || dot < underscore) continue;
        rotated.push_back({name.substr(underscore, dot - underscore), entry.path()});
    }
    if (error || rotated.size() <= kKeptRotatedFiles) return;

    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
        const std::string upperA = platform::ToUpper(a.part);
        const std::string upperB = platform::ToUpper(b.part);
        return upperA != upperB ? upperA < upperB : a.path < b.path;
    });
    // The listed file itself is deleted (not a name rebuilt from its part), so a stray file whose
    // name holds a second '_' can never make another file go.
    for (size_t i = 0; i + kKeptRotatedFiles < rotated.size(); ++i) {
        std::filesystem::remove(rotated[i].path, error);
    }
}
