/*
 * Reads, checks, loads, backs up and writes the enciphered directory files. ReadRaw takes a file's
 * bytes only after it proves to be a regular file no larger than kMaxDirectoryFileBytes.
 * ReadDirectoryFile then tells a legacy file (its first word is the magic) from a current one
 * (version word, magic word, then 3DES-CBC cipher text) and deciphers the current one. Load runs
 * each read through CheckContent, which parses or imports the content and requires the group
 * hierarchy to build; on damage it copies the backup over the file and reads again.
 * BackUpDirectoryFile copies only a current file that verifies, and WriteDirectoryFile refuses any
 * document whose file could exceed the read limit.
 */
#include "server/store/directory_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/zcp_frame.h"
#include "platform/text.h"
#include "server/host/event_log.h"
#include "server/store/directory_document.h"
#include "server/store/durable_file.h"
#include "server/store/group_tree.h"
#include "server/store/legacy_import.h"

namespace {

// Event-log locations of the file handling.
enum Location : int {
    // Passed to LogEvent as the location argument so each failing step can be told apart in the
    // log; the save locations also come back in DirectoryWrite.location, where 0 means written.
    kLocAccess = 101,
    kLocOpen = 102,
    kLocStat = 103,
    kLocNotRegular = 104,
    kLocTooLarge = 105,
    kLocRead = 106,
    kLocShortRead = 107,
    kLocFirstWord = 108,
    kLocHeader = 109,
    kLocMagic = 110,
    kLocDecipher = 111,
    kLocRestoreRead = 112,
    kLocRestoreWrite = 113,
    kLocGroupCycle = 114,
    kLocSaveCreate = 115,
    kLocSaveWrite = 116,
    kLocSaveTooLarge = 117,
    kLocSaveCipher = 118,
};

// The version word at offset 0 and the magic word at offset 4, both native-order uint32_t values.
constexpr size_t kHeaderSize = 8;
// What the cipher may add to the plain text: a random first block and the padding.
constexpr size_t kCipherRoom = 48;
constexpr uint32_t kMessageSaveOpen = 1430;
constexpr uint32_t kMessageSaveWrite = 1431;

// Owns one descriptor and closes it on destruction; a negative value, as a failed open leaves, is
// not closed. Copying is deleted, so no two objects close the same descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now, so that a failing close is seen: it may report a write that did not reach disk.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// memcpy avoids an unaligned load; callers check first that offset + 4 lies within bytes (the size
// tests in ReadDirectoryFile).
uint32_t U32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// bytes must already hold offset + 4 bytes; BuildDirectoryFile sizes the string before writing the
// header.
void PutU32(std::string& bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// A file's bytes as they are, or the step that failed and its errno.
struct RawFile {
    enum Step { kDone, kOpen, kStat, kNotRegular, kTooLarge, kRead, kShortRead };
    Step failed = kDone;
    int error = 0;
    std::string bytes;
    FileStamp stamp;
};

// Returns false only on a read error other than EINTR. A file that ends early is reported through
// shortRead instead, so a file that shrank after fstat is told apart from a failing read.
bool ReadAll(int fd, size_t size, std::string* bytes, bool* shortRead) {
    bytes->resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t count = read(fd, bytes->data() + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        // End of file before size bytes: the file held fewer bytes than fstat reported.
        if (count == 0) break;
        done += static_cast<size_t>(count);
    }
    *shortRead = done < size;
    return true;
}

// The size is checked before anything is allocated for the content. Non-blocking, so that a FIFO
// planted under the file's name cannot hang the reader.
RawFile ReadRaw(const std::string& path) {
    RawFile file;
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Zeroed, so when open or fstat fails the stamp below holds time zero and size 0.
    struct stat info {};
    bool shortRead = false;
    if (fd.Get() < 0) {
        file.failed = RawFile::kOpen;
    } else if (fstat(fd.Get(), &info) != 0) {
        file.failed = RawFile::kStat;
    } else if (!S_ISREG(info.st_mode)) {
        file.failed = RawFile::kNotRegular;
    } else if (static_cast<uint64_t>(info.st_size) > kMaxDirectoryFileBytes) {
        file.failed = RawFile::kTooLarge;
    } else if (!ReadAll(fd.Get(), static_cast<size_t>(info.st_size), &file.bytes, &shortRead)) {
        file.failed = RawFile::kRead;
    } else if (shortRead) {
        file.failed = RawFile::kShortRead;
    }
    // Taken before fd's destructor calls close, so errno still belongs to the failing open, fstat
    // or read. For kNotRegular, kTooLarge and kShortRead it holds whatever was left, and their
    // reports do not pass it on.
    file.error = file.failed == RawFile::kDone ? 0 : errno;
    // Filled in even on failure; callers use it only after a successful read.
    file.stamp = {info.st_mtim, info.st_size};
    return file;
}

// 1401 for a file that cannot be opened, 1404 for one that cannot be read, 1405 for one that is
// too large to be ours.
void ReportRawFailure(const RawFile& file, int dataType) {
    switch (file.failed) {
        case RawFile::kOpen:
            LogEvent(kEventError, 1401, dataType, kLocOpen, file.error, 0);
            break;
        case RawFile::kStat:
            LogEvent(kEventError, 1404, dataType, kLocStat, file.error, 0);
            break;
        case RawFile::kNotRegular:
            LogEvent(kEventError, 1404, dataType, kLocNotRegular, 0, 0);
            break;
        case RawFile::kTooLarge:
            LogEvent(kEventError, 1405, dataType, kLocTooLarge);
            break;
        case RawFile::kRead:
            LogEvent(kEventError, 1404, dataType, kLocRead, file.error, 0);
            break;
        case RawFile::kShortRead:
            LogEvent(kEventError, 1404, dataType, kLocShortRead, 0, 0);
            break;
        case RawFile::kDone:
            break;
    }
}

// plain is sized to the cipher text, the largest result allowed, and then cut to the length
// CipherDecrypt returns. A negative length fails the read.
bool Decipher(std::string_view cipher, std::string* plain) {
    plain->resize(cipher.size());
    const auto& key = DirectoryFileKeyBytes();
    const int length =
        comm::CipherDecrypt(comm::kCipher3DesCbc, key.data(), key.size(),
                            reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(),
                            reinterpret_cast<uint8_t*>(plain->data()));
    if (length < 0) return false;
    plain->resize(static_cast<size_t>(length));
    return true;
}

// Also true when stat fails for any reason other than ENOENT, such as EACCES. A path that cannot
// be examined therefore counts as present, and its read reports the fault instead of the backup
// silently replacing it.
bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool Stamp(const std::string& path, FileStamp* stamp) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    *stamp = {info.st_mtim, info.st_size};
    return true;
}

// Size and the last-write time to the nanosecond must all match. Because the backup is written
// with the file's own time, an unchanged file and its copy compare equal.
bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

// Computers have no parent links, so there is nothing to check.
bool HierarchyBuilds(const std::vector<AGENT_ITEM>&) { return true; }

// Our own saves never hold a parent cycle, since a commit with one is refused.
bool HierarchyBuilds(const std::vector<AGROUP_ITEM>& items) {
    // Adds each group with its parent id and lets Build decide whether the tree forms. A false
    // result makes CheckContent treat the content as damaged.
    CTGroupTree tree;
    for (const AGROUP_ITEM& item : items)
        tree.Add(item.id, item.parentId, nullptr);
    return tree.Build(nullptr);
}

// A kFailed read stays kDamaged. A loaded list whose hierarchy fails is cleared and logged at
// kLocGroupCycle, so Load falls back to the backup as it does for any other damage.
template <class Item>
ContentOutcome CheckContent(const DirectoryFileRead& read, const DirectoryGuid& identity,
                            DirectoryContent<Item>* content) {
    ContentOutcome outcome = ContentOutcome::kDamaged;
    if (read.status == DirectoryFileRead::kLegacy) {
        outcome = ImportLegacyDirectory(read.bytes, identity, content);
    } else if (read.status == DirectoryFileRead::kCurrent) {
        outcome = ParseDirectoryDocument(read.plain, identity, content);
    }
    if (outcome == ContentOutcome::kLoaded && !HierarchyBuilds(content->items)) {
        LogEvent(kEventError, 1405, kDataTypeOf<Item>, kLocGroupCycle);
        content->items.clear();
        return ContentOutcome::kDamaged;
    }
    return outcome;
}

template <class Item>
ContentOutcome ReadContent(const std::string& path, const DirectoryGuid& identity,
                           DirectoryContent<Item>* content) {
    DirectoryFileRead read = ReadDirectoryFile(path, kDataTypeOf<Item>);
    // Loading keeps only what it parses: the enciphered bytes go before the parser's copy comes.
    if (read.status == DirectoryFileRead::kCurrent) std::string().swap(read.bytes);
    return CheckContent(read, identity, content);
}

// A byte copy that keeps the backup's last-write time, so the next backup run sees the two
// files as equal and leaves the backup alone.
bool RestoreBackup(const std::string& backup, const std::string& path, int dataType) {
    // The backup passes the same checks as any file. Any read fault, including a backup that is
    // too large or not regular, is logged as 1401 at kLocRestoreRead rather than through
    // ReportRawFailure.
    const RawFile file = ReadRaw(backup);
    if (file.failed != RawFile::kDone) {
        LogEvent(kEventError, 1401, dataType, kLocRestoreRead, file.error, 0);
        return false;
    }
    if (!WriteFileAtomically(path, file.bytes, &file.stamp.modified)) {
        LogEvent(kEventError, 1401, dataType, kLocRestoreWrite, errno, 0);
        return false;
    }
    return true;
}

// Cases: no file and no backup gives kEmpty; no access gives kNoAccess before any read; a file
// that loads gives kLoaded. A kForeign outcome, or damage with no backup, gives kFailed. A missing
// or damaged file with a backup present is restored from the backup and read again.
template <class Item>
LoadResult Load(const std::string& path, const DirectoryGuid& identity,
                DirectoryContent<Item>* content) {
    constexpr int type = kDataTypeOf<Item>;
    const std::string backup = path + ".bak";
    KeepStoredFilePrivate(path);
    KeepStoredFilePrivate(backup);
    if (Exists(path)) {
        if (access(path.c_str(), R_OK | W_OK) != 0) {
            LogEvent(kEventError, 1400, type, kLocAccess);
            return LoadResult::kNoAccess;
        }
        const ContentOutcome outcome = ReadContent(path, identity, content);
        if (outcome == ContentOutcome::kLoaded) return LoadResult::kLoaded;
        if (outcome == ContentOutcome::kForeign || !Exists(backup)) return LoadResult::kFailed;
    } else if (!Exists(backup)) {
        return LoadResult::kEmpty;
    }
    if (!RestoreBackup(backup, path, type)) return LoadResult::kFailed;
    *content = {};
    return ReadContent(path, identity, content) == ContentOutcome::kLoaded ? LoadResult::kLoaded
                                                                           : LoadResult::kFailed;
}

template <class Item>
bool Verifies(const DirectoryFileRead& read, const DirectoryGuid& identity) {
    // The parsed content is thrown away; only whether it loads completely matters.
    DirectoryContent<Item> scratch;
    return CheckContent(read, identity, &scratch) == ContentOutcome::kLoaded;
}

}  // namespace

const std::array<uint8_t, 24>& DirectoryFileKeyBytes() {
    // Built once, on the first call; a function-local static is initialised once even when first
    // calls race. The 16 characters give 32 UTF-16LE bytes, of which the first 24 are kept.
    static const std::array<uint8_t, 24> key = [] {
        std::string text;
        platform::AppendUtf16Le(text, u"A4C20B39D17E5F86");
        std::array<uint8_t, 24> bytes{};
        std::memcpy(bytes.data(), text.data(), bytes.size());
        return bytes;
    }();
    return key;
}

// Example: a 1,000-byte document gives at most 8 + 1,000 + 48 = 1,056 file bytes.
size_t DirectoryFileBytesFor(size_t plainBytes) { return kHeaderSize + plainBytes + kCipherRoom; }

std::string BuildDirectoryFile(std::string_view plain) {
    // Sized for the worst case so CipherEncrypt can write straight after the header. The string is
    // then cut to the header plus the returned length; a negative length gives the empty string
    // that WriteDirectoryFile reports at kLocSaveCipher.
    std::string file(DirectoryFileBytesFor(plain.size()), '\0');
    PutU32(file, 0, kDirectoryFileVersion);
    PutU32(file, 4, kDirectoryFileMagic);
    const auto& key = DirectoryFileKeyBytes();
    const int length =
        comm::CipherEncrypt(comm::kCipher3DesCbc, key.data(), key.size(),
                            reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                            reinterpret_cast<uint8_t*>(file.data() + kHeaderSize));
    if (length < 0) return {};
    file.resize(kHeaderSize + static_cast<size_t>(length));
    return file;
}

DirectoryFileRead ReadDirectoryFile(const std::string& path, int dataType) {
    DirectoryFileRead read;
    RawFile file = ReadRaw(path);
    if (file.failed != RawFile::kDone) {
        ReportRawFailure(file, dataType);
        return read;
    }
    read.stamp = file.stamp;
    read.bytes = std::move(file.bytes);
    const std::string_view bytes = read.bytes;
    if (bytes.size() < sizeof(uint32_t)) {
        LogEvent(kEventError, 1404, dataType, kLocFirstWord, 0, 0);
        return read;
    }
    // The legacy test comes before the header-size test, so a file of only 4 to 7 bytes whose
    // first word is the magic is still read as kLegacy.
    if (U32(bytes, 0) == kDirectoryFileMagic) {
        read.status = DirectoryFileRead::kLegacy;
        return read;
    }
    if (bytes.size() < kHeaderSize) {
        LogEvent(kEventError, 1405, dataType, kLocHeader);
    } else if (U32(bytes, 4) != kDirectoryFileMagic) {
        // Message 1407 carries the expected and the found magic in place of the data type.
        LogEvent(kEventError, 1407, static_cast<int>(kDirectoryFileMagic),
                 static_cast<int>(U32(bytes, 4)), kLocMagic);
    } else if (U32(bytes, 0) != kDirectoryFileVersion) {
        LogEvent(kEventError, 1403, dataType);
    } else if (!Decipher(bytes.substr(kHeaderSize), &read.plain)) {
        LogEvent(kEventError, 1405, dataType, kLocDecipher);
    } else {
        read.status = DirectoryFileRead::kCurrent;
    }
    return read;
}

// recordBytes_ only grows until Clear, so once Fits fails, every later Add also returns false.
bool DirectoryFileBudget::Add(const AGENT_ITEM& item) {
    recordBytes_ += DirectoryRecordBytes(item);
    return Fits();
}

bool DirectoryFileBudget::Add(const AGROUP_ITEM& item) {
    recordBytes_ += DirectoryRecordBytes(item);
    return Fits();
}

size_t DirectoryFileBudget::FileBytes() const {
    return DirectoryFileBytesFor(DirectoryDocumentBaseBytes(kind_) + recordBytes_);
}

// Uses the same bound as BuildDirectoryFile's allocation, which is never below the real file size,
// so a file written here always passes ReadRaw's size check. Example: a document of 128 MiB − 40
// bytes gives 128 MiB + 16 and is refused with EFBIG.
DirectoryWrite WriteDirectoryFile(const std::string& path, std::string plain) {
    const size_t largest = DirectoryFileBytesFor(plain.size());
    if (largest > kMaxDirectoryFileBytes) return {kLocSaveTooLarge, EFBIG, largest};
    const std::string file = BuildDirectoryFile(plain);
    // plain was taken by value, so this releases the document before the write; during the write,
    // the enciphered copy is the only large buffer held.
    std::string().swap(plain);
    if (file.empty()) return {kLocSaveCipher, 0, 0};
    switch (ReplaceFileDurably(path, reinterpret_cast<const uint8_t*>(file.data()), file.size())) {
        case ReplaceResult::kDone:
            return {};
        case ReplaceResult::kCannotCreate:
            return {kLocSaveCreate, errno, 0};
        case ReplaceResult::kCannotWrite:
            break;
    }
    return {kLocSaveWrite, errno, 0};
}

// fileBytes >> 10 turns bytes into KiB and is 0 unless a document was refused. Example:
// 134,217,744 bytes log as 131,072.
void ReportDirectoryWriteFailure(const DirectoryWrite& write, int dataType, int level) {
    const uint32_t message =
        write.location == kLocSaveCreate ? kMessageSaveOpen : kMessageSaveWrite;
    LogEvent(level, message, dataType, write.location, write.error,
             static_cast<int>(write.fileBytes >> 10));
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         const timespec* modified) {
    return ReplaceFileDurably(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              modified) == ReplaceResult::kDone;
}

LoadResult LoadDirectoryFile(const std::string& path, const DirectoryGuid& identity,
                             DirectoryContent<AGENT_ITEM>* content) {
    return Load(path, identity, content);
}

LoadResult LoadDirectoryFile(const std::string& path, const DirectoryGuid& identity,
                             DirectoryContent<AGROUP_ITEM>* content) {
    return Load(path, identity, content);
}

// Nothing is copied when the file cannot be stamped, when its stamp equals the backup's, or when
// the read is legacy or failed. The bytes written are the very bytes that were verified, with
// their own last-write time, not a second read of the path.
void BackUpDirectoryFile(const std::string& path, const DirectoryGuid& identity, int dataType) {
    const std::string backup = path + ".bak";
    FileStamp file;
    FileStamp copy;
    if (!Stamp(path, &file)) return;
    if (Stamp(backup, &copy) && SameStamp(file, copy)) return;
    DirectoryFileRead read = ReadDirectoryFile(path, dataType);
    if (read.status != DirectoryFileRead::kCurrent) return;
    const bool verified = dataType == kDirectoryAgents ? Verifies<AGENT_ITEM>(read, identity)
                                                       : Verifies<AGROUP_ITEM>(read, identity);
    read.plain.clear();
    if (verified) WriteFileAtomically(backup, read.bytes, &read.stamp.modified);
}
