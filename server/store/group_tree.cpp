/*
 * Builds the group hierarchy in two phases under one mutex. Add records nodes and their parent ids
 * while the state is building; Build links them, lifts misplaced groups and switches to built;
 * only after that does Find answer. Nodes live in a deque, so the pointers in byId_ and in the
 * links stay valid as more nodes are added. Clear resets everything, including the root's child
 * list, and returns the tree to building.
 */
#include "server/store/group_tree.h"

#include <utility>

CTGroupTree::CTGroupTree() = default;

void CTGroupTree::Clear() {
    std::lock_guard lock(mutex_);
    nodes_.clear();
    byId_.clear();
    parentIds_.clear();
    root_ = NODE{};
    state_.store(kBuilding);
}

bool CTGroupTree::Add(uint32_t id, uint32_t parentId, AGROUP_ITEM_EX* data) {
    std::lock_guard lock(mutex_);
    if (state_.load() != kBuilding || byId_.count(id) != 0) return false;
    NODE& node = nodes_.emplace_back();
    node.id = id;
    node.data = data;
    byId_.emplace(id, &node);
    parentIds_.emplace(id, parentId);
    return true;
}

bool CTGroupTree::Build(std::vector<Moved>* moved) {
    std::lock_guard lock(mutex_);
    if (state_.load() != kBuilding) return false;
    AttachAll(moved);
    // Nodes in a parent cycle are never linked below the root, so the walk reaches fewer nodes
    // than were added.
    if (WalkAndLiftDeepNodes(moved) != nodes_.size()) return false;
    parentIds_.clear();
    state_.store(kBuilt);
    return true;
}

bool CTGroupTree::Find(uint32_t id, uint32_t* parentId, AGROUP_ITEM_EX** data) const {
    std::lock_guard lock(mutex_);
    if (state_.load() != kBuilt) return false;
    const auto found = byId_.find(id);
    if (found == byId_.end()) return false;
    const NODE* node = found->second;
    // A node that hangs directly under the invisible root reports parent 0.
    if (parentId != nullptr) *parentId = node->parent == &root_ ? 0 : node->parent->id;
    if (data != nullptr) *data = node->data;
    return true;
}

void CTGroupTree::Attach(NODE* node, NODE* parent) {
    node->parent = parent;
    // Children are prepended, so a parent's list runs in the reverse of the order in which they
    // were attached.
    node->nextSibling = parent->firstChild;
    parent->firstChild = node;
}

void CTGroupTree::AttachAll(std::vector<Moved>* moved) {
    for (NODE& node : nodes_) {
        const uint32_t parentId = parentIds_.at(node.id);
        NODE* parent = &root_;
        // Parent id 0 and an unknown parent id both put the node under the root, but only the
        // unknown one is reported as moved. A node that names itself as its parent links to itself
        // and is never reached from the root.
        if (parentId != 0) {
            const auto found = byId_.find(parentId);
            if (found != byId_.end()) {
                parent = found->second;
            } else if (moved != nullptr) {
                moved->push_back({node.id, 0, node.data});
            }
        }
        Attach(&node, parent);
    }
}

// Iterative, so that a long parent chain cannot exhaust the stack. A lifted node keeps the depth it
// was found at, so every group found below the depth limit ends up at the top level, not only the
// first of an over-deep chain.
size_t CTGroupTree::WalkAndLiftDeepNodes(std::vector<Moved>* moved) {
    std::vector<std::pair<NODE*, int>> pending = {{&root_, 0}};
    size_t reached = 0;
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        NODE* previous = nullptr;
        for (NODE* child = node->firstChild; child != nullptr;) {
            NODE* next = child->nextSibling;
            // Example: in a chain where A1 is under the root, A2 under A1 and so on, A10 sits at
            // depth 10 and stays. A11 at depth 11 is lifted, and because it is still pushed with
            // depth 11, A12 at depth 12 is lifted too. Lifted nodes are prepended to the root's
            // list after the root was walked, so none of them is counted twice.
            if (depth + 1 > kMaxDepth) {
                (previous == nullptr ? node->firstChild : previous->nextSibling) = next;
                Attach(child, &root_);
                if (moved != nullptr) moved->push_back({child->id, 0, child->data});
            } else {
                previous = child;
            }
            ++reached;
            pending.emplace_back(child, depth + 1);
            child = next;
        }
    }
    return reached;
}
