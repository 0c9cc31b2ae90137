#include "server/store/config_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "comm/t_crypto.h"
#include "server/host/event_log.h"
#include "server/store/config_file.h"
#include "server/store/config_xml.h"
#include "server/store/durable_file.h"

namespace {

// A file that could not be read is kept under this suffix when the backup replaces it: it may
// have been written by a newer version or be recoverable by hand.
constexpr char kDamagedSuffix[] = ".bad";
// The value event-log message 1102 carries when no installation identifier can be created.
constexpr int kIdentifierFailure = 48;

// Anything but a plain "no such file" counts as present, so that a file hidden behind a
// permission problem is reported rather than replaced by an empty configuration.
bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool CanOpenForUpdate(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The whole read: file, cipher, version, blocks and the three documents.
bool ReadsCleanly(const std::string& path, comm::Bytes& file) {
    ConfigDocuments documents;
    StoredValues scratch;
    return config_file::ReadFileBytes(path, file) && config_file::DecodeFile(file, documents) &&
           config_xml::ParseDocuments(documents, scratch) == 0;
}

}  // namespace

CConfigData::CConfigData(std::string folder)
    : filePath_(platform::JoinPath(folder, config_file::kFileName)),
      backupPath_(filePath_ + config_file::kBackupSuffix) {}

bool CConfigData::Startup() {
    LOCK_EXCLUSIVE(lock_);
    return Load() && EnsureInstallationId();
}

void CConfigData::Shutdown() { SaveAndReport(false, SaveOccasion::kFinal); }

bool CConfigData::Load() {
    LOCK_EXCLUSIVE(lock_);
    values_ = StoredValues();
    dirty_ = false;
    loaded_ = false;
    ConfigDocuments documents;
    switch (ReadWithFallback(documents)) {
        case Source::kFailed:
            return false;
        case Source::kNothing:
            break;
        case Source::kFile:
            // The backup is not tried here: it holds an older copy of the same documents.
            if (config_xml::ParseDocuments(documents, values_) != 0) return false;
            break;
    }
    loaded_ = true;
    return true;
}

CConfigData::Source CConfigData::ReadWithFallback(ConfigDocuments& documents) {
    for (const std::string& path : {filePath_, backupPath_, filePath_ + kDamagedSuffix})
        KeepStoredFilePrivate(path);
    const bool fileExists = Exists(filePath_);
    if (fileExists) {
        if (access(filePath_.c_str(), R_OK | W_OK) != 0) {
            LogEvent(kEventError, 1100);
            return Source::kFailed;
        }
        comm::Bytes file;
        if (config_file::ReadFileBytes(filePath_, file) &&
            config_file::DecodeFile(file, documents)) {
            return Source::kFile;
        }
    }
    // Neither file: a new installation, which starts empty.
    if (!Exists(backupPath_)) return fileExists ? Source::kFailed : Source::kNothing;
    return RestoreFromBackup(fileExists, documents) ? Source::kFile : Source::kFailed;
}

// The backup replaces the file only once it has read cleanly itself, so two bad copies never
// destroy the one that might still be rescued.
bool CConfigData::RestoreFromBackup(bool keepDamagedFile, ConfigDocuments& documents) {
    comm::Bytes file;
    if (!config_file::ReadFileBytes(backupPath_, file) ||
        !config_file::DecodeFile(file, documents)) {
        return false;
    }
    if (keepDamagedFile) {
        std::rename(filePath_.c_str(), (filePath_ + kDamagedSuffix).c_str());
    }
    return ReplaceFileDurably(filePath_, file.data(), file.size()) == ReplaceResult::kDone;
}

bool CConfigData::EnsureInstallationId() {
    if (values_.installationId != Guid{}) return true;
    if (!comm::CreateUuid(values_.installationId)) {
        LogEvent(kEventError, 1102, kIdentifierFailure);
        return false;
    }
    SaveAndReport(true);  // a failure is reported but does not stop the server
    return true;
}

int CConfigData::Save(bool force) {
    LOCK_EXCLUSIVE(lock_);
    const SaveFailure failure = SaveUnreported(force);
    if (failure.location != 0) ReportSaveFailure(failure, SaveOccasion::kRunning, false);
    return failure.location;
}

CConfigData::SaveFailure CConfigData::SaveUnreported(bool force) {
    LOCK_EXCLUSIVE(lock_);
    if (!force && !dirty_) return {};
    // Writing what a failed load left behind would replace a file that may still be rescued, and
    // with the next backup its backup too, by defaults. A zero identifier is refused by the
    // reader, so such a file could never be loaded again either.
    if (!loaded_ || values_.installationId == Guid{}) return {config_file::kSaveIdentify, 0};
    const SaveFailure failure = WriteFile();
    if (failure.location != 0) return failure;
    dirty_ = false;
    saveFailures_.Succeeded();
    return {};
}

CConfigData::SaveFailure CConfigData::WriteFile() {
    comm::Bytes file;
    const int location = config_file::EncodeFile(config_xml::BuildDocuments(values_), file);
    // The one write failure of the encoding is a file too large to be read back.
    if (location != 0) return {location, location == config_file::kSaveWrite ? EFBIG : 0};
    switch (ReplaceFileDurably(filePath_, file.data(), file.size())) {
        case ReplaceResult::kDone:
            return {};
        case ReplaceResult::kCannotCreate:
            return {config_file::kSaveOpen, errno};
        case ReplaceResult::kCannotWrite:
            break;
    }
    return {config_file::kSaveWrite, errno};
}

void CConfigData::ReportSaveFailure(const SaveFailure& failure, SaveOccasion occasion,
                                    bool summary) {
    const int level = saveFailures_.Failed(occasion);
    if (level != 0 && failure.error != 0) {
        LogEvent(level, 1103, failure.location, 0, failure.error);
    }
    if (summary) {
        LogEvent(kEventError, 1105, failure.location);
    } else if (level != 0 && failure.error == 0) {
        LogEvent(level, 1105, failure.location);
    }
}

bool CConfigData::SaveAndReport(bool force, SaveOccasion occasion) {
    LOCK_EXCLUSIVE(lock_);
    const SaveFailure failure = SaveUnreported(force);
    if (failure.location != 0) ReportSaveFailure(failure, occasion, true);
    return failure.location == 0;
}

int CConfigData::Backup() {
    std::lock_guard guard(backupMutex_);
    if (!CanOpenForUpdate(filePath_) || SameSizeAndCrc(filePath_, backupPath_)) return 0;
    // The bytes checked are the bytes copied: a save may replace the file meanwhile.
    comm::Bytes file;
    if (!ReadsCleanly(filePath_, file)) return 0;
    return ReplaceFileDurably(backupPath_, file.data(), file.size()) == ReplaceResult::kDone ? 1
                                                                                             : 0;
}

ConnectionSettings CConfigData::GetConnectionSettings() const {
    LOCK_SHARED(lock_);
    return values_.settings;
}

bool CConfigData::CheckLoginPassword(const Digest16& digest) const {
    LOCK_SHARED(lock_);
    return digest == values_.settings.loginPassword;
}

CConfigData::PasswordChange CConfigData::ChangeLoginPassword(const Digest16& oldDigest,
                                                             const Digest16& newDigest) {
    LOCK_EXCLUSIVE(lock_);
    PasswordChange change;
    change.matched = oldDigest == values_.settings.loginPassword;
    if (!change.matched) return change;
    values_.settings.loginPassword = newDigest;
    dirty_ = true;
    change.saved = SaveAndReport(true);
    return change;
}

bool CConfigData::SetConnection(std::optional<std::u16string> serverAddress,
                                std::optional<Digest16> connectionPassword,
                                std::optional<std::vector<ADDRESS_EX>> announcedAddresses) {
    LOCK_EXCLUSIVE(lock_);
    ConnectionSettings& settings = values_.settings;
    if (serverAddress) settings.serverAddress = std::move(*serverAddress);
    if (connectionPassword) settings.connectionPassword = *connectionPassword;
    if (announcedAddresses) settings.announcedAddresses = std::move(*announcedAddresses);
    dirty_ = true;
    return SaveAndReport(true);
}

bool CConfigData::SetUdpNotify(bool enabled, std::vector<IPADDRRANGE> ranges) {
    LOCK_EXCLUSIVE(lock_);
    values_.settings.udpNotify = enabled;
    values_.settings.notifyRanges = std::move(ranges);
    dirty_ = true;
    return SaveAndReport(true);
}

void CConfigData::SetSyncInfo(const SyncInfo& sync) {
    LOCK_EXCLUSIVE(lock_);
    values_.sync = sync;
    dirty_ = true;
}

SyncInfo CConfigData::GetSyncInfo() const {
    LOCK_SHARED(lock_);
    return values_.sync;
}

Guid CConfigData::GetInstallationId() const {
    LOCK_SHARED(lock_);
    return values_.installationId;
}
