// The configuration file's format: a version word and a magic word, then the enciphered payload of
// named UTF-16 blocks that carry the three XML documents. Reading reports every failure to the
// event log with the location of the failing step.
#pragma once

#include <cstddef>
#include <string>

#include "comm/zcp_frame.h"
#include "server/store/config_types.h"

namespace config_file {

inline constexpr char kFileName[] = "RivaltServer.cfg";
inline constexpr char kBackupSuffix[] = ".bak";

// A real configuration is a few kilobytes. Larger files are refused when read (location 1527,
// error EFBIG) and never written, so a damaged or hostile file cannot make the server allocate
// much, and the server never writes a file it would refuse to read back.
inline constexpr size_t kMaxFileSize = size_t{1} << 20;

// Save's locations.
inline constexpr int kSaveIdentify = 1303;
inline constexpr int kSaveCfg = 1311;
inline constexpr int kSaveStatus = 1319;
inline constexpr int kSaveCipher = 1333;
inline constexpr int kSaveOpen = 1349;
inline constexpr int kSaveWrite = 1368;

// The whole file for the three documents: 0, or the save location of the failing step
// (kSaveWrite: the file would be larger than kMaxFileSize).
int EncodeFile(const ConfigDocuments& documents, comm::Bytes& file);

// Reads the whole file (version, magic and payload checked for presence and size only). False
// after event-log message 1103 with the location, 0 and the error number.
bool ReadFileBytes(const std::string& path, comm::Bytes& file);

// Deciphers what ReadFileBytes returned, checks the version and finds the three documents.
// False after event-log message 1103 (undecipherable, a document missing or empty) or 1104 (a
// version other than 1).
bool DecodeFile(const comm::Bytes& file, ConfigDocuments& documents);

}  // namespace config_file
