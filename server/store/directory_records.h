// The computer directory's records: the transfer forms that downloads, files and commits carry, and
// the stored forms with their change bookkeeping. Peers know the transfer forms as _AGENT_ITEM and
// _AGROUP_ITEM; the leading underscore is dropped here because C++ reserves such names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The 16 bytes of a list GUID or of the installation identifier, in memory order.
using DirectoryGuid = std::array<uint8_t, 16>;

// The data type numbers that the files and the event-log records carry.
enum DirectoryKind : int { kDirectoryAgents = 1, kDirectoryGroups = 2 };

struct AGENT_ITEM {
    uint32_t id = 0;
    uint32_t groupId = 0;
    std::u16string name;
    std::u16string alias;
    uint32_t ip = 0;
    double lastLogin = 0;  // OLE automation date, 0 = never checked in here
};

struct AGROUP_ITEM {
    uint32_t id = 0;
    uint32_t parentId = 0;  // 0 = top level
    std::u16string name;
};

// Stored records: removed = 1 marks a tombstone kept so that incremental readers learn of the
// removal; serial and changedTick date the last change.
struct AGENT_ITEM_EX : AGENT_ITEM {
    uint32_t removed = 0;
    uint32_t serial = 0;
    uint64_t changedTick = 0;
};

struct AGROUP_ITEM_EX : AGROUP_ITEM {
    uint32_t removed = 0;
    uint32_t serial = 0;
    uint64_t changedTick = 0;
};

// What a directory file holds: the list's GUID and sync time and its records in file order.
template <class Item>
struct DirectoryContent {
    DirectoryGuid guid{};
    double syncTime = 0;
    std::vector<Item> items;
};

// How reading a file's content ended. Damaged content is worth replacing from the backup; a
// foreign file (another installation's, or the other kind's) is intact, so its backup would only
// say the same.
enum class ContentOutcome { kLoaded, kDamaged, kForeign };

// The data type of a kind's transfer records.
template <class Item>
inline constexpr int kDataTypeOf = 0;
template <>
inline constexpr int kDataTypeOf<AGENT_ITEM> = kDirectoryAgents;
template <>
inline constexpr int kDataTypeOf<AGROUP_ITEM> = kDirectoryGroups;
