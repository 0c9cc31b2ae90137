// INI ("profile") files: sections and keys match without regard to case, a missing or unreadable
// file reads as defaults, and writes create the file. Files are UTF-8 (a UTF-16LE file with its
// byte-order mark is read too and written back as UTF-16LE). Writes replace the file atomically,
// so a reader never sees half a file; the new file is readable by root and the administrators'
// group only (never by more accounts than the file it replaces).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// One snapshot of a profile file, for reading several keys at once.
class ProfileSnapshot {
public:
    static ProfileSnapshot Load(const std::string& path);

    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view fallback) const;
    // The leading decimal integer of the value; 0 when the value has none; the fallback when the
    // key is missing.
    int GetInt(std::string_view section, std::string_view key, int fallback) const;

private:
    friend class ProfileEditor;
    std::vector<std::string> lines_;
    bool utf16_ = false;
};

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view fallback);
int GetProfileInt(const std::string& path, std::string_view section, std::string_view key,
                  int fallback);

// Sets one key, adding the section and the key when missing. False when the file cannot be written.
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);
// Replaces a whole section with the given keys in order.
bool WriteProfileSection(const std::string& path, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace platform
