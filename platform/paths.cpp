/*
 * Works out where the running program and its data live, from /proc/self/exe and the TESSIL3_HOME
 * variable, and creates folders.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

std::string ExecutablePath() {
    std::error_code error;
    // On any failure, such as /proc being unavailable, the result is empty, and ProgramFolder then
    // returns an empty string too.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

std::string ProgramFolder() {
    return std::filesystem::path(ExecutablePath()).parent_path().string();
}

std::string HomeFolder() {
    const char* home = std::getenv("TESSIL3_HOME");
    if (home != nullptr && *home != '\0')
        return std::filesystem::absolute(home).lexically_normal().string();
    return ProgramFolder();
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    return (std::filesystem::path(folder) / name).string();
}

int EnsureFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error.value();
    // This check turns a path that exists but is not a folder into ENOTDIR.
    return std::filesystem::is_directory(folder, error) ? 0 : ENOTDIR;
}

}  // namespace platform
