// CAgentAndGroupData (stage 1400): the standby server's copy of the primary server's computer
// directory. Two kinds, computers and computer groups, each with its records in order of last
// change, change serials for the console's incremental reads, tombstones that tell those readers
// of removals, and an enciphered file with a verified backup. The groups' hierarchy is checked by
// a CTGroupTree. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/runtime/component.h"
#include "server/runtime/lock.h"
#include "server/store/directory_file.h"
#include "server/store/directory_list.h"
#include "server/store/directory_records.h"
#include "server/store/group_tree.h"
#include "server/store/save_failure_run.h"

class CAgentAndGroupData : public CComponent {
public:
    using TickSource = std::function<uint64_t()>;
    using DateSource = std::function<double()>;
    using IdentitySource = std::function<DirectoryGuid()>;

    // How long a removed record stays visible to incremental readers.
    static constexpr uint64_t kTombstoneLifetimeMs = 180000;

    struct Options {
        std::string homeFolder;    // where the files live; empty: platform::HomeFolder()
        TickSource tick;           // milliseconds; empty: GetTick64
        DateSource date;           // OLE dates of the sync times; empty: platform::OleDateNow
        uint32_t firstSerial = 1;  // tests start the serial counters close to their wrap
    };

    // What a check-in reports of a computer; values left empty stay as they are.
    struct AgentUpdate {
        std::optional<uint32_t> groupId{};
        std::optional<std::u16string> name{};
        std::optional<std::u16string> alias{};
        std::optional<uint32_t> ip{};
        std::optional<double> lastLogin{};
    };

    CAgentAndGroupData();
    explicit CAgentAndGroupData(Options options);
    ~CAgentAndGroupData() override;
    CAgentAndGroupData(const CAgentAndGroupData&) = delete;
    CAgentAndGroupData& operator=(const CAgentAndGroupData&) = delete;

    // The installation identifier (the configuration store's GUID_IDENTIFY) that the files must
    // carry. Set it before Startup; until then the identifier is 16 zero bytes.
    void SetIdentitySource(IdentitySource source);

    // Loads both files (each falling back to its backup). A file that is damaged or foreign leaves
    // its kind empty with a random GUID, so the next GUID check downloads it again; false only when
    // a file is there but may not be read and written.
    bool Startup() override;
    // Saves the dirty kinds, then frees every record; nothing is written after it. A kind that
    // cannot be written is reported as an error: its changes are lost.
    void Shutdown() override;

    // Timer task 7: writes each changed kind. True when nothing is left unsaved. A kind that cannot
    // be written (the disk is full, or its file would be too large to be read back) stays changed
    // for the next run; the first failure of a run of failures is reported as a warning.
    bool SaveDirty();
    // Timer task 8, the one-minute step: frees the tombstones older than kTombstoneLifetimeMs.
    void PurgeTombstones();
    // Timer task 10: refreshes each backup from its file when the file changed and loads
    // completely.
    void BackUp();

    // The GUID of the primary server's list that the kind holds, and when it was last synchronised
    // (OLE date, 0 = never).
    void GetGuidAndSyncTime(DirectoryKind kind, DirectoryGuid* guid, double* syncTime) const;
    // The primary server's list still has this GUID: when it is the kind's, its sync time is now.
    void Confirm(DirectoryKind kind, const DirectoryGuid& guid);

    // A downloaded list replaces the kind: changed and returning records get new serials, records
    // missing from it become tombstones. Computers always succeed; groups fail, leaving no groups
    // and a random GUID, when their parents form a cycle.
    bool ReplaceAgents(const DirectoryGuid& guid, const std::vector<AGENT_ITEM>& items);
    bool ReplaceGroups(const DirectoryGuid& guid, const std::vector<AGROUP_ITEM>& items);

    // A check-in of computer `id`: true when it is a live computer (whether or not anything
    // changed), false otherwise.
    bool UpdateAgent(uint32_t id, const AgentUpdate& update);

    // The console records of every record changed after `since`, tombstones included, in list
    // order; every record when `since` is above the counter (the counter started again).
    std::vector<uint8_t> ReadAgentsSince(uint32_t since) const;
    std::vector<uint8_t> ReadGroupsSince(uint32_t since) const;

private:
    template <class Record>
    struct Kind {
        Kind(DirectoryKind dataType, std::string filePath, uint32_t firstSerial)
            : type(dataType), path(std::move(filePath)), list(firstSerial) {}

        const DirectoryKind type;
        const std::string path;
        mutable CLock lock;
        DirectoryList<Record> list;
        DirectoryGuid guid{};
        double syncTime = 0;
        bool dirty = false;
        // Counts the changes that made the kind dirty, so that a save can tell whether the list
        // changed while it was writing the file.
        uint64_t changes = 0;
        // Set when a load failed, a group commit was refused, or the store was shut down: memory
        // then holds a fragment (or nothing), and the files (damaged, another installation's, or
        // the last good list) are not overwritten with it until a download has replaced it.
        bool held = false;
        // One writer of the file at a time (a save, or the restore from the backup while loading):
        // they share "<file>.tmp". Taken before the lock. One backup run at a time writes
        // "<file>.bak.tmp".
        std::mutex saveMutex;
        std::mutex backupMutex;
        SaveFailureRun saveFailures;  // guarded by saveMutex
    };

    // Runs function on the kind's state (self is *this, const or not).
    template <class Self, class Function>
    static auto WithKind(Self& self, DirectoryKind kind, Function function);

    template <class Item, class Record>
    LoadResult LoadKind(Kind<Record>& kind);
    template <class Record, class Item>
    void Merge(Kind<Record>& kind, const DirectoryGuid& guid, const std::vector<Item>& items);
    template <class Record>
    static void MarkDirty(Kind<Record>& kind);
    bool SaveAll(SaveOccasion occasion);
    template <class Record>
    bool SaveKind(Kind<Record>& kind, const DirectoryGuid& identity, SaveOccasion occasion);
    template <class Record>
    std::vector<uint8_t> ReadSince(const Kind<Record>& kind, uint32_t since) const;

    // Rebuilds the tree from the live groups; the groups it moved to the top level get parent 0.
    bool RebuildTree();
    // A refused hierarchy: no groups at all, and a GUID that matches no list of the primary server.
    void DropGroups();

    uint64_t Now() const { return tick_(); }
    double Today() const { return date_(); }
    DirectoryGuid Identity() const;

    TickSource tick_;
    DateSource date_;
    IdentitySource identity_;
    Kind<AGENT_ITEM_EX> agents_;
    Kind<AGROUP_ITEM_EX> groups_;
    CTGroupTree tree_;  // guarded by the groups' lock
};
