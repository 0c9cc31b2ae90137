// The primary server's two object lists (computer groups and computers) as the simulator serves
// them: generated, or read from a small CSV file, and packed into page records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comm/zcp_frame.h"

namespace primary_sim {

inline constexpr uint32_t kKindGroups = 1;
inline constexpr uint32_t kKindComputers = 2;

using Guid = std::array<uint8_t, 16>;

struct Group {
    uint32_t id = 0;
    uint32_t parent = 0;
    std::u16string name;

    bool operator==(const Group&) const = default;
};

struct Computer {
    uint32_t id = 0;
    uint32_t group = 0;
    std::u16string name;
    std::u16string alias;
    uint32_t ip = 0;  // host order: the most significant byte is the first dotted part

    bool operator==(const Computer&) const = default;
};

struct ObjectLists {
    std::vector<Group> groups;
    std::vector<Computer> computers;

    size_t Count(uint32_t kind) const;
};

// computers records spread evenly over groups groups (at least one group when there are
// computers); generation tells regenerated lists apart by their names and addresses.
ObjectLists GenerateLists(uint32_t computers, uint32_t groups, uint32_t generation);

// One record per line: kind,id,parent-or-group,name,alias,ip with kind "group" or "computer";
// groups leave alias and ip empty. Blank lines and lines starting with '#' are skipped. Names are
// UTF-8. False with a message naming the line on the first bad line.
bool LoadListsCsv(const std::string& path, ObjectLists* lists, std::string* error);

// Appends the records [first, first + count) of the kind to body; a record's position is its
// index + 1, so the position of the last record sent is where the next page starts.
void AppendRecords(const ObjectLists& lists, uint32_t kind, size_t first, size_t count,
                   comm::Bytes* body);

Guid RandomGuid();

// Lenient: a malformed sequence yields what its bits give rather than failing.
std::u16string Utf8ToUtf16(std::string_view text);

const char* KindName(uint32_t kind);

}  // namespace primary_sim
