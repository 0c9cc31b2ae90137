/*
 * Reads and rewrites INI profile files kept as a vector of text lines, so a rewrite leaves lines
 * outside the edited entries, comments included, with their text intact. ProfileSnapshot::Load
 * decodes the file into lines once, and Find walks them through FindSection and KeyValue; the free
 * Get functions load a fresh snapshot on every call. Writers go through ProfileEditor, which takes
 * the lock file before loading, lets the caller edit Lines() in place, and in Commit writes the
 * whole text to a temporary file and renames it over the original. The lock has to be held from
 * load to commit, or another writer's change made in between would be overwritten.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/text.h"

namespace platform {

namespace {

// A missing or unreadable file yields an empty string, so it loads as a profile with no lines.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Only the first ']' closes the name and anything after it is ignored, so "[ Service ] ; note"
// names the section "Service"; "x=[a]" is no header because the trimmed line must start with '['.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

// Splits "key=value"; comment lines and lines without '=' have no key.
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') return std::nullopt;
    // Splits at the first '=', so "Args = a=b" gives key "Args" and value "a=b".
    const size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return std::make_pair(Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1)));
}

std::string_view Unquote(std::string_view value) {
    // Only one matching pair at both ends is removed: "\"a\"" gives a, "'a\"" stays as it is, and
    // a lone quote character is kept because two characters are needed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Half-open line range [begin, end) of a section's body; begin is npos when it is missing.
struct SectionRange {
    // Index of the header line itself; the body starts on the next line, and end is the next
    // header of any section or the line count.
    size_t header = std::string::npos;
    size_t end = 0;
};

// Only the first section with the name counts, because the search stops at the header after it; a
// later section of the same name is never read or written. Lines before any header belong to no
// section.
SectionRange FindSection(const std::vector<std::string>& lines, std::string_view section) {
    SectionRange range;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto name = SectionName(lines[i]);
        if (!name) continue;
        if (range.header != std::string::npos) {
            range.end = i;
            return range;
        }
        if (EqualsNoCase(*name, section)) range.header = i;
    }
    range.end = lines.size();
    return range;
}

}  // namespace

ProfileSnapshot ProfileSnapshot::Load(const std::string& path) {
    ProfileSnapshot snapshot;
    std::string content = ReadWholeFile(path);
    // A UTF-16LE file is recognised only by its byte-order mark; utf16_ makes Commit encode it
    // back the same way. A UTF-8 mark is stripped and not written back.
    if (content.size() >= 2 && content[0] == '\xFF' && content[1] == '\xFE') {
        snapshot.utf16_ = true;
        content = Utf16ToUtf8(FromUtf16Le(std::string_view(content).substr(2)));
    } else if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
        content.erase(0, 3);
    }
    std::istringstream stream(content);
    for (std::string line; std::getline(stream, line);) {
        // Drops the CR of CRLF endings so LF and CRLF files parse alike; a final line break adds
        // no empty line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        snapshot.lines_.push_back(std::move(line));
    }
    return snapshot;
}

std::optional<std::string> ProfileSnapshot::Find(std::string_view section,
                                                 std::string_view key) const {
    const SectionRange range = FindSection(lines_, section);
    if (range.header == std::string::npos) return std::nullopt;
    // The first matching key in the section wins, and WriteProfileString likewise changes only
    // that one.
    for (size_t i = range.header + 1; i < range.end; ++i) {
        const auto entry = KeyValue(lines_[i]);
        if (entry && EqualsNoCase(entry->first, key)) return std::string(Unquote(entry->second));
    }
    return std::nullopt;
}

std::string ProfileSnapshot::GetString(std::string_view section, std::string_view key,
                                       std::string_view fallback) const {
    return Find(section, key).value_or(std::string(fallback));
}

int ProfileSnapshot::GetInt(std::string_view section, std::string_view key, int fallback) const {
    const auto value = Find(section, key);
    if (!value) return fallback;
    return static_cast<int>(std::strtol(value->c_str(), nullptr, 10));
}

// Read-modify-write of one profile file, serialised between processes by a lock file in its
// folder. The lock file is the administrators' alone: a lock on the folder itself could be held by
// any account that may open the folder, and would stop every write for as long as it liked.
class ProfileEditor {
public:
    // Locking before loading means no other editor can commit between this load and this commit.
    // When the lock cannot be taken the file is still loaded, but Commit refuses to write.
    explicit ProfileEditor(const std::string& path) : path_(path) {
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        bool busy = false;
        lockFd_ = TakeFileLock(JoinPath(folder.empty() ? "." : folder.string(), kLockName),
                               FileAccess::For(Readers::kAdministrators), kLockWaitMs, &busy);
        snapshot_ = ProfileSnapshot::Load(path);
    }
    ~ProfileEditor() {
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    ProfileEditor(const ProfileEditor&) = delete;
    ProfileEditor& operator=(const ProfileEditor&) = delete;

    std::vector<std::string>& Lines() { return snapshot_.lines_; }

    // Returns the index just past the section's last non-blank line, adding the section if missing.
    size_t InsertionPoint(std::string_view section) {
        auto& lines = Lines();
        SectionRange range = FindSection(lines, section);
        if (range.header == std::string::npos) {
            // A missing section goes at the end, after one blank separator line unless the file is
            // empty or already ends blank; the returned index is just past the new header.
            if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
            lines.push_back("[" + std::string(section) + "]");
            return lines.size();
        }
        // Blank lines ending the section stay after the inserted key: for "[A]", "x=1", "", "[B]"
        // the range ends at 3, the loop backs to 2, and the new key lands between x=1 and the
        // blank line.
        size_t end = range.end;
        while (end > range.header + 1 && Trim(lines[end - 1]).empty())
            --end;
        return end;
    }

    bool Commit() {
        // Checked first, so the shared temporary name below is only written while the lock is
        // held.
        if (lockFd_ < 0) return false;
        std::string text;
        for (const auto& line : Lines())
            text += line + "\r\n";
        std::string bytes;
        if (snapshot_.utf16_) {
            bytes = "\xFF\xFE";
            AppendUtf16Le(bytes, Utf8ToUtf16(text));
        } else {
            bytes = std::move(text);
        }
        const std::string temporary = path_ + ".tmp";
        const int fd = OpenPrivateFile(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       FileAccess::For(Readers::kAdministrators));
        if (fd < 0) return false;
        const bool written =
            KeepNoWiderThanTarget(fd) &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
        ::close(fd);
        // rename swaps the file in one step, so readers see the old or the new content; on any
        // failure the temporary is removed and the original stays untouched.
        if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
            std::remove(temporary.c_str());
            return false;
        }
        return true;
    }

private:
    // An operator who made the file more private than usual keeps it so across our rewrites.
    bool KeepNoWiderThanTarget(int fd) const {
        struct stat target {};
        struct stat replacement {};
        if (::stat(path_.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return true;
        if (::fstat(fd, &replacement) != 0) return false;
        // Keeps only bits both files have: a new 0640 file over a 0600 original becomes 0600, over
        // a 0644 original it stays 0640. Only the mode is matched, not owner or group; with no
        // regular target the access's mode stays.
        const mode_t mode = replacement.st_mode & target.st_mode & 07777;
        return mode == (replacement.st_mode & 07777) || ::fchmod(fd, mode) == 0;
    }

    static constexpr char kLockName[] = ".profile.lock";
    static constexpr uint32_t kLockWaitMs = 5000;

    std::string path_;
    int lockFd_ = -1;
    ProfileSnapshot snapshot_;
};

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view fallback) {
    // Each call loads and parses the whole file again; a ProfileSnapshot reads several keys from
    // one load.
    return ProfileSnapshot::Load(path).GetString(section, key, fallback);
}

int GetProfileInt(const std::string& path, std::string_view section, std::string_view key,
                  int fallback) {
    return ProfileSnapshot::Load(path).GetInt(section, key, fallback);
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    ProfileEditor editor(path);
    auto& lines = editor.Lines();
    const std::string line = std::string(key) + "=" + std::string(value);
    const SectionRange range = FindSection(lines, section);
    if (range.header != std::string::npos) {
        for (size_t i = range.header + 1; i < range.end; ++i) {
            const auto entry = KeyValue(lines[i]);
            if (entry && EqualsNoCase(entry->first, key)) {
                // The key keeps its spelling from the file; the value is stored as given,
                // unquoted, and the whole line is rebuilt, so "key = old" becomes "key=new".
                lines[i] = std::string(entry->first) + "=" + std::string(value);
                return editor.Commit();
            }
        }
    }
    const size_t at = editor.InsertionPoint(section);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    return editor.Commit();
}

bool WriteProfileSection(const std::string& path, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
    ProfileEditor editor(path);
    auto& lines = editor.Lines();
    const SectionRange range = FindSection(lines, section);
    if (range.header != std::string::npos) {
        // Erases the whole body, comments and blank lines included, keeping the header;
        // InsertionPoint then returns the line right after it, so the entries follow the header
        // directly with the next section straight after them.
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(range.header) + 1,
                    lines.begin() + static_cast<std::ptrdiff_t>(range.end));
    }
    size_t at = editor.InsertionPoint(section);
    for (const auto& [key, value] : entries) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at++), key + "=" + value);
    }
    return editor.Commit();
}

}  // namespace platform
