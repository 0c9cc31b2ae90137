// CTGroupTree: the hierarchy of the computer groups, built from (id, parent id) pairs under an
// invisible root. Building repairs what the primary server's list may get wrong (a parent that does
// not exist, a chain deeper than the console can show) and refuses what cannot be repaired (a
// parent cycle). The tree does not own the group records it points to.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/store/directory_records.h"

class CTGroupTree {
public:
    // Nodes found deeper than this below the root are moved to the top level.
    static constexpr int kMaxDepth = 10;

    // A group that the build moved to the top level: its parent is now 0.
    struct Moved {
        uint32_t id;
        uint32_t parentId;
        AGROUP_ITEM_EX* data;
    };

    CTGroupTree();
    CTGroupTree(const CTGroupTree&) = delete;
    CTGroupTree& operator=(const CTGroupTree&) = delete;

    // Frees every node and starts building again.
    void Clear();
    // While building: a node for the group; false when the id is already in the tree or the tree
    // is built.
    bool Add(uint32_t id, uint32_t parentId, AGROUP_ITEM_EX* data);
    // Attaches every node under its parent and checks the depth. Orphans and nodes deeper than
    // kMaxDepth go to the top level and are appended to *moved (when given). False, leaving the
    // tree building, when some node cannot be reached from the root: its parents form a cycle.
    bool Build(std::vector<Moved>* moved);
    // Once built: the group's parent id (0 at the top level) and its record.
    bool Find(uint32_t id, uint32_t* parentId, AGROUP_ITEM_EX** data) const;
    bool IsBuilt() const { return state_.load() == kBuilt; }

private:
    enum State : int { kBuilding, kBuilt };

    struct NODE {
        uint32_t id = 0;
        AGROUP_ITEM_EX* data = nullptr;
        NODE* parent = nullptr;
        NODE* firstChild = nullptr;
        NODE* nextSibling = nullptr;
    };

    static void Attach(NODE* node, NODE* parent);
    void AttachAll(std::vector<Moved>* moved);
    // The depth-first walk: returns how many nodes it reached.
    size_t WalkAndLiftDeepNodes(std::vector<Moved>* moved);

    mutable std::mutex mutex_;
    std::atomic<int> state_{kBuilding};
    NODE root_;
    std::deque<NODE> nodes_;  // stable addresses, in the order the groups were added
    std::unordered_map<uint32_t, NODE*> byId_;
    std::unordered_map<uint32_t, uint32_t> parentIds_;  // only while building
};
