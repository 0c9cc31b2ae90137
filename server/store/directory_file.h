// The directory files on disk (RivaltAgent.dat, RivaltAGroup.dat and their ".bak" copies): the
// envelope (version 1, magic 13398, the document enciphered under DirectoryFileKey), reading with
// every fault reported to the event log, loading with the fall-back to the backup, the verified
// backup copy, and writes that replace a file whole or not at all.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "server/store/directory_records.h"

inline constexpr uint32_t kDirectoryFileVersion = 1;
inline constexpr uint32_t kDirectoryFileMagic = 13398;
// Far above what a real directory needs (100,000 computers take about 30 MB), low enough that a
// hostile file cannot make the server allocate without bound.
inline constexpr size_t kMaxDirectoryFileBytes = size_t{128} << 20;

// The key bytes of the text "A4C20B39D17E5F86": the first 24 bytes of its UTF-16LE form.
const std::array<uint8_t, 24>& DirectoryFileKeyBytes();

// The largest file a document of plainBytes bytes can make: the envelope, the cipher's random
// first block and its padding.
size_t DirectoryFileBytesFor(size_t plainBytes);

// The whole file for a document's plain text (UTF-16LE with its terminating zero character);
// empty when the cipher fails.
std::string BuildDirectoryFile(std::string_view plain);

// What a list will make of its directory file, counted record by record as the list arrives, so
// that a list whose file the reader would refuse is turned away before any of it is taken over.
class DirectoryFileBudget {
public:
    explicit DirectoryFileBudget(DirectoryKind kind) : kind_(kind) {}
    // Counts the record; false once the file of the records counted would be larger than
    // kMaxDirectoryFileBytes.
    bool Add(const AGENT_ITEM& item);
    bool Add(const AGROUP_ITEM& item);
    void Clear() { recordBytes_ = 0; }
    // The largest file the records counted so far can make.
    size_t FileBytes() const;

private:
    bool Fits() const { return FileBytes() <= kMaxDirectoryFileBytes; }

    DirectoryKind kind_;
    size_t recordBytes_ = 0;
};

// Why a save did not write a directory file: the event-log location of the failing step and the
// system error (EFBIG for a document whose file the reader would refuse). location 0: written.
struct DirectoryWrite {
    int location = 0;
    int error = 0;
    size_t fileBytes = 0;  // the size the refused file would have had
};

// Enciphers the document and replaces the file with it, whole. A document whose file would be
// larger than kMaxDirectoryFileBytes is refused before anything is written: the file could never
// be loaded again. The document is freed before the file is written.
DirectoryWrite WriteDirectoryFile(const std::string& path, std::string plain);

// Event-log message 1430 (the file could not be created) or 1431 (anything else) for a failed
// save, with the data type, the location and the error; a refused document also gives the size
// its file would have had, in KiB.
void ReportDirectoryWriteFailure(const DirectoryWrite& write, int dataType, int level);

// When and how large a file was, as the backup compares them.
struct FileStamp {
    timespec modified{};
    off_t size = -1;
};

struct DirectoryFileRead {
    enum Status { kFailed, kCurrent, kLegacy };
    Status status = kFailed;
    std::string bytes;  // the file as read
    std::string plain;  // the deciphered document (kCurrent)
    FileStamp stamp;
};

// Reads and deciphers a directory file. Every failure is reported to the event log with the data
// type; a legacy file is returned undeciphered.
DirectoryFileRead ReadDirectoryFile(const std::string& path, int dataType);

// Writes the bytes to "<path>.tmp" in the same folder, flushes it to disk and renames it over the
// path, so that a crash at any moment leaves either the old file or the new one. modified, when
// given, becomes the file's last-write time. False (errno set) when the file could not be written.
bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         const timespec* modified = nullptr);

// kEmpty: neither the file nor its backup exists, which starts an empty list.
enum class LoadResult { kLoaded, kEmpty, kFailed, kNoAccess };

// Loads a kind's file, falling back to its backup when the file is missing, unreadable or damaged;
// restoring copies the backup over the file first. On failure *content holds what the last attempt
// read.
LoadResult LoadDirectoryFile(const std::string& path, const DirectoryGuid& identity,
                             DirectoryContent<AGENT_ITEM>* content);
LoadResult LoadDirectoryFile(const std::string& path, const DirectoryGuid& identity,
                             DirectoryContent<AGROUP_ITEM>* content);

// Copies the file over "<path>.bak" when it changed since the backup was taken and it loads
// completely (a legacy file is never copied). The copy keeps the file's last-write time, so an
// unchanged file is not copied again.
void BackUpDirectoryFile(const std::string& path, const DirectoryGuid& identity, int dataType);
