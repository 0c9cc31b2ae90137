// The content the directory crash helper saves in round r, which the crash test recomputes to
// check that whatever it finds on disk is one round's content, whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"
#include "server/store/directory_records.h"

namespace directory_crash {

inline constexpr DirectoryGuid kIdentity = {0x5A, 0x5A, 0x5A, 0x5A, 0x11, 0x22, 0x33, 0x44,
                                            0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

// The list GUID of round r: its number in the first four bytes.
inline DirectoryGuid GuidFor(uint32_t round) {
    DirectoryGuid guid{};
    for (size_t i = 0; i < 4; ++i)
        guid[i] = static_cast<uint8_t>(round >> (8 * i));
    guid[15] = 0xC5;
    return guid;
}

// Sizes change from round to round, so a file cut short or mixed from two rounds cannot pass as
// a whole one.
inline uint32_t AgentCount(uint32_t round) { return 1000 + (round % 7) * 150; }
inline uint32_t GroupCount(uint32_t round) { return 40 + round % 5; }

inline std::u16string NameFor(const char* prefix, uint32_t id, uint32_t round) {
    return platform::Utf8ToUtf16(platform::Format("%s-%u-r%u", prefix, id, round));
}

inline std::vector<AGENT_ITEM> AgentsFor(uint32_t round) {
    std::vector<AGENT_ITEM> agents(AgentCount(round));
    for (uint32_t i = 0; i < agents.size(); ++i) {
        agents[i].id = i + 1;
        agents[i].groupId = 1 + i % GroupCount(round);
        agents[i].name = NameFor("PC", i + 1, round);
        agents[i].ip = 0x7F000000 + i;
    }
    return agents;
}

inline std::vector<AGROUP_ITEM> GroupsFor(uint32_t round) {
    std::vector<AGROUP_ITEM> groups(GroupCount(round));
    for (uint32_t i = 0; i < groups.size(); ++i) {
        groups[i].id = i + 1;
        groups[i].parentId = i / 4;  // four per parent, under the group before
        groups[i].name = NameFor("G", i + 1, round);
    }
    return groups;
}

}  // namespace directory_crash
