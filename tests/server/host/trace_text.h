// Reading trace files back in tests: UTF-16LE behind exactly one byte-order mark.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "tests/support/process_runner.h"

// The file's lines as UTF-8 (with their line ends); a missing or empty file yields nothing.
// Fails the test when the byte-order mark is missing or appears more than once.
inline std::string ReadTraceText(const std::string& path) {
    const std::string bytes = testing_support::ReadFile(path);
    if (bytes.empty()) return {};
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE")) << path;
    const std::u16string text = platform::FromUtf16Le(bytes.substr(2));
    EXPECT_EQ(text.find(u'\xFEFF'), std::u16string::npos) << "second byte-order mark in " << path;
    return platform::Utf16ToUtf8(text);
}

// Replaces the local time that starts a line ("2024-01-31 23:59:59") by "<time>", so that whole
// trace texts can be compared.
inline std::string MaskTimeStamps(const std::string& text) {
    constexpr std::string_view kPattern = "0000-00-00 00:00:00";
    std::string out;
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        std::string line = text.substr(start, end - start);
        bool stamped = line.size() >= kPattern.size();
        for (size_t i = 0; stamped && i < kPattern.size(); ++i) {
            stamped =
                kPattern[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kPattern[i];
        }
        out += stamped ? "<time>" + line.substr(kPattern.size()) : line;
        start = end;
    }
    return out;
}

// Names of the files in a folder that start with the prefix, sorted.
inline std::vector<std::string> FilesStartingWith(const std::string& folder,
                                                  const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}
