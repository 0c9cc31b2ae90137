// CConfigData (stage 1300): the standby server's own settings and the installation identifier,
// kept in RivaltServer.cfg in the home folder with RivaltServer.cfg.bak as its backup. Any thread
// may call it: readers share its CLock, writers hold it exclusively, and a save holds it for the
// whole build-encipher-write sequence.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "server/runtime/component.h"
#include "server/runtime/lock.h"
#include "server/store/config_types.h"
#include "server/store/save_failure_run.h"

class CConfigData : public CComponent {
public:
    // The outcome of a login-password change: whether the old digest matched, and whether the
    // new one reached the disk (a failed save is reported as event-log message 1105).
    struct PasswordChange {
        bool matched = false;
        bool saved = false;
    };

    explicit CConfigData(std::string folder = platform::HomeFolder());

    // Loads the file (restoring it from the backup when it cannot be read) and gives a new
    // installation an identifier, saving at once. False, after the event-log message that says
    // why, when the settings cannot be loaded.
    bool Startup() override;
    // Writes unsaved changes; a failure is reported as an error (event-log message 1103 with the
    // system error when the file could not be written, then 1105): the changes are lost.
    void Shutdown() override;

    // Writes the file when force is set or something changed since the last write. 0 on success
    // (or nothing to write), else the location of the failing step. Nothing is written while the
    // store holds no successfully loaded configuration. A failure keeps the changes for the next
    // save and is reported by the store itself, once per run of failures, as a warning: 1103 with
    // the system error when the file could not be written (EFBIG: too large to be read back),
    // else 1105.
    int Save(bool force);
    // Copies the file over the backup when the two differ by size or CRC-32 and the file loads
    // cleanly. 1 when the backup was written, 0 otherwise.
    int Backup();

    ConnectionSettings GetConnectionSettings() const;
    bool CheckLoginPassword(const Digest16& digest) const;
    PasswordChange ChangeLoginPassword(const Digest16& oldDigest, const Digest16& newDigest);
    // Replaces each value given and saves at once; false (after event-log message 1105) when the
    // save fails. The new values stay in effect and are written by a later save.
    bool SetConnection(std::optional<std::u16string> serverAddress,
                       std::optional<Digest16> connectionPassword,
                       std::optional<std::vector<ADDRESS_EX>> announcedAddresses);
    bool SetUdpNotify(bool enabled, std::vector<IPADDRRANGE> ranges);
    // Kept in memory and written by the next Save, forced or not.
    void SetSyncInfo(const SyncInfo& sync);
    SyncInfo GetSyncInfo() const;
    Guid GetInstallationId() const;

    const std::string& FilePath() const { return filePath_; }
    const std::string& BackupPath() const { return backupPath_; }

private:
    enum class Source { kFile, kNothing, kFailed };

    bool Load();
    Source ReadWithFallback(ConfigDocuments& documents);
    bool RestoreFromBackup(bool keepDamagedFile, ConfigDocuments& documents);
    bool EnsureInstallationId();

    // Why a save did not write the file: its location, and the system error when writing the file
    // failed (0 when no file was touched).
    struct SaveFailure {
        int location = 0;
        int error = 0;
    };
    SaveFailure SaveUnreported(bool force);
    SaveFailure WriteFile();
    // The system error of a failed write as 1103, once per run of failures (always at stop);
    // summary adds 1105 as an error, as the console's setters and the stop give it, while without
    // it 1105 stands in for a failure that touched no file.
    void ReportSaveFailure(const SaveFailure& failure, SaveOccasion occasion, bool summary);
    // Saves and reports a failure with its summary; true when saved (or nothing to save).
    bool SaveAndReport(bool force, SaveOccasion occasion = SaveOccasion::kRunning);

    const std::string filePath_;
    const std::string backupPath_;
    mutable CLock lock_;
    StoredValues values_;
    bool dirty_ = false;
    // Set by a successful load only: what a failed load leaves behind is never written.
    bool loaded_ = false;
    SaveFailureRun saveFailures_;  // guarded by lock_
    // Keeps two backups from sharing the temporary file; guards nothing else.
    std::mutex backupMutex_;
};
