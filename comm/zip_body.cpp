#include "comm/zip_body.h"

#include <zip.h>

#include <memory>
#include <mutex>

#include "comm/growing_buffer.h"

namespace comm {

namespace {

constexpr char kEntryName[] = "Memory";
// The body buffer grows as data actually arrives, so an archive that only claims a large entry
// costs no memory.
constexpr size_t kFirstChunk = 64 * 1024;

// Extraction is rare and old peers' archives are small; one lock keeps it simple.
std::mutex extractionLock;

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using EntryFile = std::unique_ptr<zip_file_t, FileClose>;

Archive OpenArchive(const uint8_t* data, size_t length) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, length, 0, &error);
    zip_t* archive = nullptr;
    if (source != nullptr) {
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (archive == nullptr) zip_source_free(source);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

// Reads exactly `size` bytes and then insists on the end of the entry: libzip checks the CRC
// (and with it the password) only there, and an entry that yields more than it declared is
// corrupt.
bool ReadEntry(zip_file_t* file, size_t size, Bytes* out) {
    Bytes data;
    size_t filled = 0;
    while (filled < size) {
        if (filled == data.size()) GrowTowards(&data, size, kFirstChunk);
        const zip_int64_t got = zip_fread(file, data.data() + filled, data.size() - filled);
        if (got <= 0) return false;
        filled += static_cast<size_t>(got);
    }
    uint8_t beyond = 0;
    if (zip_fread(file, &beyond, 1) != 0) return false;
    *out = std::move(data);
    return true;
}

}  // namespace

bool ExtractZipBody(const uint8_t* archive, size_t length, const char* password, size_t maxEntry,
                    Bytes* body) {
    std::lock_guard<std::mutex> lock(extractionLock);
    Archive zip = OpenArchive(archive, length);
    if (!zip) return false;
    const zip_int64_t index = zip_name_locate(zip.get(), kEntryName, 0);
    if (index < 0) {
        body->clear();
        return true;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        stat.size > maxEntry) {
        return false;
    }
    EntryFile file(zip_fopen_index_encrypted(zip.get(), index, 0, password));
    return file && ReadEntry(file.get(), stat.size, body);
}

}  // namespace comm
