// One channel's trace file in the Debug folder: lines appended as UTF-16LE behind a byte-order
// mark, and a file that has reached its size limit moved aside under a time-stamped name, keeping
// the newest few of those. Files are readable by root and the administrators' group only. Used by
// the trace writer thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/private_files.h"

class TraceFile {
public:
    static constexpr size_t kKeptRotatedFiles = 9;

    // baseName without extension, e.g. "D_CycleThread" for <folder>/D_CycleThread.log.
    TraceFile(std::string folder, std::string baseName, uint64_t rotateBytes);

    // Appends one UTF-8 line (with its own line end). False, after a debugger-output message, when
    // the file cannot be created or opened; the line is then dropped and the next line tries again.
    bool Append(std::string_view line);

    const std::string& Path() const { return path_; }

private:
    bool Rotate();
    void DeleteOldRotatedFiles();

    std::string folder_;
    std::string baseName_;
    std::string path_;
    uint64_t rotateBytes_;
    platform::FileAccess access_;
    std::string lastStamp_;      // time stamp and sequence of the last rotation, so that rotations
    unsigned lastSequence_ = 0;  // within one second get increasing names
};
