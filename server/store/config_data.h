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
    // Writes unsaved changes; a failure is reported as event-log message 1105.
    void Shutdown() override;

    // Writes the file when force is set or something changed since the last write. 0 on success
    // (or nothing to write), else the location of the failing step. Nothing is written while the
    // store holds no successfully loaded configuration.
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
    int WriteFile();
    // Saves and reports a failure as event-log message 1105; true when saved (or nothing to save).
    bool SaveAndReport(bool force);

    const std::string filePath_;
    const std::string backupPath_;
    mutable CLock lock_;
    StoredValues values_;
    bool dirty_ = false;
    // Set by a successful load only: what a failed load leaves behind is never written.
    bool loaded_ = false;
    // Keeps two backups from sharing the temporary file; guards nothing else.
    std::mutex backupMutex_;
};
