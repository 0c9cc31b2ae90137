// Whole-file replacement that a crash cannot tear, and the size-and-checksum comparison that
// decides whether a copy is stale.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class ReplaceResult {
    kDone,
    kCannotCreate,  // the temporary file beside the target could not be created
    kCannotWrite,   // writing, flushing or renaming it failed; the target is unchanged
};

// Writes the content to "<path>.tmp", flushes it to the disk and renames it over path, then
// flushes the folder, so that the target holds either its old or its new content, whole, even
// when the process or the machine stops half-way. The file is readable and writable by its owner
// only: it holds password digests. A symlink at the temporary name is refused, never followed.
// modified, when given, becomes the file's last-write time (a copy keeps its original's). On
// failure errno tells why.
ReplaceResult ReplaceFileDurably(const std::string& path, const uint8_t* data, size_t size,
                                 const timespec* modified = nullptr);

// Takes away what older versions let other accounts read: the file and the temporary file of its
// replacement become readable by their owner only. A symlink at either name is left alone.
void KeepStoredFilePrivate(const std::string& path);

// True when both files have the same size and the same CRC-32 (zlib's, initial value 0) of their
// whole content. A file that is missing or cannot be read counts as size 0 and checksum 0.
bool SameSizeAndCrc(const std::string& first, const std::string& second);
