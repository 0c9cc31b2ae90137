// Shared by the shared-memory transport tests and their peer program: a private namespace for
// the named objects of one test process (and the children it starts), the files left in it, and
// the byte pattern that stream tests send and check.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace mem_test {

// Every named object of this process and of the peers it starts (they inherit the environment)
// lives under this suffix, so parallel test processes never meet.
inline const std::string& UseOwnNamespace() {
    static const std::string name = [] {
        std::string value = "memtest" + std::to_string(::getpid());
        ::setenv("TESSIL3_NAMESPACE", value.c_str(), 1);
        return value;
    }();
    return name;
}

// A system name no other test of this process uses.
inline std::string FreshSystemName() {
    static std::atomic<int> counter{0};
    return "MEMT" + std::to_string(++counter);
}

// Files of the namespace still under /dev/shm.
inline std::vector<std::filesystem::path> NamespaceFiles(const std::string& space) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > space.size() && name.ends_with("." + space))
            files.push_back(entry.path());
    }
    return files;
}

inline void RemoveNamespaceFiles(const std::string& space) {
    std::error_code ignored;
    for (const auto& file : NamespaceFiles(space))
        std::filesystem::remove(file, ignored);
}

// Position-dependent bytes, so that a lost, repeated or reordered stretch shows.
inline uint8_t PatternByte(uint64_t position) {
    uint64_t x = position * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x ^ (position >> 8));
}

}  // namespace mem_test
