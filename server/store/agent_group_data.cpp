#include "server/store/agent_group_data.h"

#include <cstring>
#include <random>
#include <unordered_set>
#include <utility>

#include "platform/clock.h"
#include "platform/paths.h"
#include "server/runtime/tick.h"
#include "server/store/directory_document.h"

namespace {

// A GUID that matches no list of the primary server, so the next GUID check downloads the kind.
DirectoryGuid RandomGuid() {
    std::random_device source;
    DirectoryGuid guid{};
    for (size_t i = 0; i < guid.size(); i += sizeof(uint32_t)) {
        const uint32_t word = source();
        std::memcpy(guid.data() + i, &word, sizeof(word));
    }
    return guid;
}

template <class T>
bool Assign(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

// The fields a download may change. lastLogin is not among them for computers: pages carry 0 and
// the value belongs to the check-ins at this server.
bool CopyChanges(AGENT_ITEM_EX& stored, const AGENT_ITEM& item) {
    bool changed = Assign(stored.groupId, item.groupId);
    changed |= Assign(stored.ip, item.ip);
    changed |= Assign(stored.name, item.name);
    changed |= Assign(stored.alias, item.alias);
    return changed;
}

bool CopyChanges(AGROUP_ITEM_EX& stored, const AGROUP_ITEM& item) {
    bool changed = Assign(stored.parentId, item.parentId);
    changed |= Assign(stored.name, item.name);
    return changed;
}

template <class Record, class Item>
Record NewRecord(const Item& item) {
    Record record;
    static_cast<Item&>(record) = item;
    return record;
}

template <class T>
void AppendValue(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(value));
    std::memcpy(out.data() + at, &value, sizeof(value));
}

// UTF-16LE characters and the terminating zero character.
void AppendText(std::vector<uint8_t>& out, const std::u16string& text) {
    for (const char16_t c : text)
        AppendValue<uint16_t>(out, c);
    AppendValue<uint16_t>(out, 0);
}

void AppendConsoleRecord(std::vector<uint8_t>& out, const AGENT_ITEM_EX& agent) {
    AppendValue(out, agent.serial);
    AppendValue(out, agent.removed);
    AppendValue(out, agent.id);
    AppendValue(out, agent.groupId);
    AppendValue(out, static_cast<uint32_t>(agent.name.size()));
    AppendValue(out, static_cast<uint32_t>(agent.alias.size()));
    AppendValue(out, agent.ip);
    AppendValue(out, uint32_t{0});
    AppendValue(out, agent.lastLogin);
    AppendText(out, agent.name);
    AppendText(out, agent.alias);
}

void AppendConsoleRecord(std::vector<uint8_t>& out, const AGROUP_ITEM_EX& group) {
    AppendValue(out, group.serial);
    AppendValue(out, group.removed);
    AppendValue(out, group.id);
    AppendValue(out, group.parentId);
    AppendValue(out, static_cast<uint32_t>(group.name.size()));
    AppendText(out, group.name);
}

std::string FolderOf(const CAgentAndGroupData::Options& options) {
    return options.homeFolder.empty() ? platform::HomeFolder() : options.homeFolder;
}

}  // namespace

CAgentAndGroupData::CAgentAndGroupData() : CAgentAndGroupData(Options{}) {}

CAgentAndGroupData::CAgentAndGroupData(Options options)
    : tick_(options.tick ? std::move(options.tick) : TickSource(GetTick64)),
      date_(options.date ? std::move(options.date) : DateSource(platform::OleDateNow)),
      agents_(kDirectoryAgents, platform::JoinPath(FolderOf(options), "RivaltAgent.dat"),
              options.firstSerial),
      groups_(kDirectoryGroups, platform::JoinPath(FolderOf(options), "RivaltAGroup.dat"),
              options.firstSerial) {}

CAgentAndGroupData::~CAgentAndGroupData() = default;

void CAgentAndGroupData::SetIdentitySource(IdentitySource source) { identity_ = std::move(source); }

bool CAgentAndGroupData::Startup() {
    LoadResult agents;
    LoadResult groups;
    {
        std::lock_guard saving(agents_.saveMutex);
        LOCK_EXCLUSIVE(agents_.lock);
        agents = LoadKind<AGENT_ITEM>(agents_);
    }
    {
        std::lock_guard saving(groups_.saveMutex);
        LOCK_EXCLUSIVE(groups_.lock);
        groups = LoadKind<AGROUP_ITEM>(groups_);
        if (!RebuildTree()) DropGroups();
    }
    return agents != LoadResult::kNoAccess && groups != LoadResult::kNoAccess;
}

// The emptied kinds are held: a timer work item still queued in the thread pool may call
// SaveDirty after this, and an empty list must never replace the files.
void CAgentAndGroupData::Shutdown() {
    SaveAll(SaveOccasion::kFinal);
    {
        LOCK_EXCLUSIVE(agents_.lock);
        agents_.list.Clear();
        agents_.held = true;
    }
    LOCK_EXCLUSIVE(groups_.lock);
    tree_.Clear();
    groups_.list.Clear();
    groups_.held = true;
}

bool CAgentAndGroupData::SaveDirty() { return SaveAll(SaveOccasion::kRunning); }

bool CAgentAndGroupData::SaveAll(SaveOccasion occasion) {
    const DirectoryGuid identity = Identity();
    const bool agents = SaveKind(agents_, identity, occasion);
    const bool groups = SaveKind(groups_, identity, occasion);
    return agents && groups;
}

void CAgentAndGroupData::PurgeTombstones() {
    {
        LOCK_EXCLUSIVE(agents_.lock);
        agents_.list.PurgeRemoved(Now(), kTombstoneLifetimeMs);
    }
    LOCK_EXCLUSIVE(groups_.lock);
    groups_.list.PurgeRemoved(Now(), kTombstoneLifetimeMs);
}

// The backup run reads the file, not the records in memory, so it takes no kind lock: a save
// replaces the file whole, and the run copies exactly the bytes it verified.
void CAgentAndGroupData::BackUp() {
    const DirectoryGuid identity = Identity();
    {
        std::lock_guard lock(agents_.backupMutex);
        BackUpDirectoryFile(agents_.path, identity, agents_.type);
    }
    std::lock_guard lock(groups_.backupMutex);
    BackUpDirectoryFile(groups_.path, identity, groups_.type);
}

template <class Self, class Function>
auto CAgentAndGroupData::WithKind(Self& self, DirectoryKind kind, Function function) {
    if (kind == kDirectoryAgents) return function(self.agents_);
    return function(self.groups_);
}

void CAgentAndGroupData::GetGuidAndSyncTime(DirectoryKind kind, DirectoryGuid* guid,
                                            double* syncTime) const {
    WithKind(*this, kind, [&](const auto& state) {
        LOCK_SHARED(state.lock);
        *guid = state.guid;
        *syncTime = state.syncTime;
    });
}

void CAgentAndGroupData::Confirm(DirectoryKind kind, const DirectoryGuid& guid) {
    WithKind(*this, kind, [&](auto& state) {
        LOCK_EXCLUSIVE(state.lock);
        if (state.guid == guid) state.syncTime = Today();
    });
}

bool CAgentAndGroupData::ReplaceAgents(const DirectoryGuid& guid,
                                       const std::vector<AGENT_ITEM>& items) {
    LOCK_EXCLUSIVE(agents_.lock);
    Merge(agents_, guid, items);
    return true;
}

bool CAgentAndGroupData::ReplaceGroups(const DirectoryGuid& guid,
                                       const std::vector<AGROUP_ITEM>& items) {
    LOCK_EXCLUSIVE(groups_.lock);
    Merge(groups_, guid, items);
    if (RebuildTree()) return true;
    DropGroups();
    return false;
}

bool CAgentAndGroupData::UpdateAgent(uint32_t id, const AgentUpdate& update) {
    LOCK_EXCLUSIVE(agents_.lock);
    AGENT_ITEM_EX* agent = agents_.list.Live(id);
    if (agent == nullptr) return false;
    bool changed = false;
    if (update.groupId) changed |= Assign(agent->groupId, *update.groupId);
    if (update.name) changed |= Assign(agent->name, *update.name);
    if (update.alias) changed |= Assign(agent->alias, *update.alias);
    if (update.ip) changed |= Assign(agent->ip, *update.ip);
    if (update.lastLogin) changed |= Assign(agent->lastLogin, *update.lastLogin);
    if (changed) {
        MarkDirty(agents_);
        agents_.list.MarkChanged(id, Now());
    }
    return true;
}

std::vector<uint8_t> CAgentAndGroupData::ReadAgentsSince(uint32_t since) const {
    return ReadSince(agents_, since);
}

std::vector<uint8_t> CAgentAndGroupData::ReadGroupsSince(uint32_t since) const {
    return ReadSince(groups_, since);
}

// Under the kind's writer lock. Every load starts from an empty kind with a random GUID; only a
// file that loads completely supplies the GUID and sync time, while the records of a failed load
// stay, as far as they were read.
template <class Item, class Record>
LoadResult CAgentAndGroupData::LoadKind(Kind<Record>& kind) {
    kind.list.Clear();
    kind.guid = RandomGuid();
    kind.syncTime = 0;
    kind.dirty = false;
    DirectoryContent<Item> content;
    const LoadResult result = LoadDirectoryFile(kind.path, Identity(), &content);
    if (result == LoadResult::kLoaded) {
        kind.guid = content.guid;
        kind.syncTime = content.syncTime;
    }
    kind.held = result == LoadResult::kFailed || result == LoadResult::kNoAccess;
    const uint64_t now = Now();
    for (const Item& item : content.items)
        kind.list.AppendLive(NewRecord<Record>(item), now);
    return result;
}

// Under the kind's writer lock: the download's records in download order, then every live record
// the download no longer holds becomes a tombstone.
template <class Record, class Item>
void CAgentAndGroupData::Merge(Kind<Record>& kind, const DirectoryGuid& guid,
                               const std::vector<Item>& items) {
    kind.guid = guid;
    MarkDirty(kind);
    kind.held = false;
    kind.syncTime = Today();
    const uint64_t now = Now();
    std::unordered_set<uint32_t> downloaded(items.size());
    for (const Item& item : items) {
        downloaded.insert(item.id);
        Record* stored = kind.list.Live(item.id);
        const bool live = stored != nullptr;
        if (!live) stored = kind.list.Removed(item.id);
        if (stored == nullptr) {
            kind.list.AppendLive(NewRecord<Record>(item), now);
        } else if (CopyChanges(*stored, item) || !live) {
            kind.list.MarkChanged(item.id, now);
        }
    }
    kind.list.RemoveLiveIf([&](const Record& record) { return downloaded.count(record.id) == 0; },
                           now);
}

template <class Record>
void CAgentAndGroupData::MarkDirty(Kind<Record>& kind) {
    kind.dirty = true;
    ++kind.changes;
}

// The document is built under the reader lock, which gives a consistent picture of the list; the
// encipherment (3DES, about a second for 100,000 computers) and the write run without the lock, so
// check-ins and console reads do not wait for the disk. The kind is clean afterwards only if
// nothing changed meanwhile; a failed write leaves it dirty, and the file as it was.
template <class Record>
bool CAgentAndGroupData::SaveKind(Kind<Record>& kind, const DirectoryGuid& identity,
                                  SaveOccasion occasion) {
    std::lock_guard saving(kind.saveMutex);
    std::string plain;
    uint64_t changes = 0;
    {
        LOCK_SHARED(kind.lock);
        if (!kind.dirty) return true;
        if (kind.held) return false;
        plain = BuildDirectoryDocument(identity, kind.guid, kind.syncTime, kind.list.Records());
        changes = kind.changes;
    }
    const DirectoryWrite write = WriteDirectoryFile(kind.path, std::move(plain));
    if (write.location != 0) {
        if (const int level = kind.saveFailures.Failed(occasion); level != 0) {
            ReportDirectoryWriteFailure(write, kind.type, level);
        }
        return false;
    }
    kind.saveFailures.Succeeded();
    LOCK_EXCLUSIVE(kind.lock);
    if (kind.changes == changes) kind.dirty = false;
    return true;
}

template <class Record>
std::vector<uint8_t> CAgentAndGroupData::ReadSince(const Kind<Record>& kind, uint32_t since) const {
    LOCK_SHARED(kind.lock);
    const bool everything = since > kind.list.Counter();
    std::vector<uint8_t> out;
    for (const Record& record : kind.list.Records()) {
        if (everything || record.serial > since) AppendConsoleRecord(out, record);
    }
    return out;
}

bool CAgentAndGroupData::RebuildTree() {
    tree_.Clear();
    for (AGROUP_ITEM_EX& group : groups_.list.Records()) {
        if (group.removed == 0 && !tree_.Add(group.id, group.parentId, &group)) return false;
    }
    std::vector<CTGroupTree::Moved> moved;
    if (!tree_.Build(&moved)) return false;
    for (const CTGroupTree::Moved& group : moved)
        group.data->parentId = 0;
    return true;
}

void CAgentAndGroupData::DropGroups() {
    tree_.Clear();
    groups_.list.Clear();
    groups_.guid = RandomGuid();
    groups_.held = true;
}

DirectoryGuid CAgentAndGroupData::Identity() const {
    return identity_ ? identity_() : DirectoryGuid{};
}
