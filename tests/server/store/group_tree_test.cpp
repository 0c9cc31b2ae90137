/*
 * Checks CTGroupTree, which collects groups by id and parent id and then, in Build, turns them
 * into a tree. A parent that is not present makes a group top level (parent 0), a group deeper
 * than ten levels is lifted to the top, and a cycle makes Build fail. The parameterized test adds
 * each case, builds it, and compares the Moved reports and every Find result with what the case
 * expects. The plain tests cover the order of calls: Add works only before Build, Find only after
 * a successful Build, and Clear returns the tree to its empty, unbuilt state.
 */
#include "server/store/group_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

// One input row: a group id and its parent id, where 0 is the top level.
struct Group {
    uint32_t id;
    uint32_t parent;
};

// A chain first, first+1, ... first+count-1, each the child of the one before; the first hangs
// under `top`.
std::vector<Group> Chain(uint32_t first, uint32_t count, uint32_t top) {
    std::vector<Group> groups;
    // For Chain(2, 3, 99) the rows are {2, 99}, {3, 2} and {4, 3}.
    for (uint32_t i = 0; i < count; ++i)
        groups.push_back({first + i, i == 0 ? top : first + i - 1});
    return groups;
}

// The first list is taken by value so it can be extended and returned.
std::vector<Group> Join(std::vector<Group> a, const std::vector<Group>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TreeCase {
    const char* name;
    std::vector<Group> groups;
    // Whether Build is expected to succeed; when it is false, moved and the Find checks go unused.
    bool builds;
    std::set<uint32_t> moved;  // their parent must read 0 afterwards
};

class GroupTreeBuild : public testing::TestWithParam<TreeCase> {};

TEST_P(GroupTreeBuild, RepairsOrphansAndDepthAndRefusesCycles) {
    const TreeCase& c = GetParam();
    // Sized once before any Add, because the tree keeps the address of each record and Find must
    // hand back that same address, which a vector growing later would move.
    std::vector<AGROUP_ITEM_EX> records(c.groups.size());
    CTGroupTree tree;
    for (size_t i = 0; i < c.groups.size(); ++i) {
        records[i].id = c.groups[i].id;
        ASSERT_TRUE(tree.Add(c.groups[i].id, c.groups[i].parent, &records[i]));
    }
    std::vector<CTGroupTree::Moved> moved;
    ASSERT_EQ(tree.Build(&moved), c.builds);
    EXPECT_EQ(tree.IsBuilt(), c.builds);
    if (!c.builds) return;

    std::set<uint32_t> movedIds;
    for (const CTGroupTree::Moved& group : moved) {
        // A group is reported with its new parent, the top level.
        EXPECT_EQ(group.parentId, 0u);
        ASSERT_NE(group.data, nullptr);
        EXPECT_EQ(group.data->id, group.id) << "the report carries the group's own record";
        EXPECT_TRUE(movedIds.insert(group.id).second) << "group " << group.id << " reported twice";
    }
    // The moved ids must match exactly, so a missing report fails as surely as an extra one.
    EXPECT_EQ(movedIds, c.moved);
    for (size_t i = 0; i < c.groups.size(); ++i) {
        // Starts at a value no case expects, so a Find that reports success without writing the
        // parent still fails the comparison below.
        uint32_t parent = 0xFFFFFFFF;
        AGROUP_ITEM_EX* data = nullptr;
        ASSERT_TRUE(tree.Find(c.groups[i].id, &parent, &data));
        EXPECT_EQ(data, &records[i]);
        // Moved groups read 0 afterwards; every other group keeps the parent it was added with.
        const uint32_t expected = c.moved.count(c.groups[i].id) != 0 ? 0 : c.groups[i].parent;
        EXPECT_EQ(parent, expected) << "group " << c.groups[i].id;
    }
}

// Inclusive at both ends: Range(11, 100000) holds 99,990 ids.
std::set<uint32_t> Range(uint32_t first, uint32_t last) {
    std::set<uint32_t> ids;
    for (uint32_t id = first; id <= last; ++id)
        ids.insert(id);
    return ids;
}

// The lambda at the end makes each case's name the test name, so the names must stay unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupTreeBuild,
    testing::Values(
        TreeCase{"Plain", {{1, 0}, {2, 1}, {3, 1}, {4, 3}, {5, 0}}, true, {}},
        TreeCase{"Empty", {}, true, {}},
        TreeCase{"OrphanToTopLevel", {{1, 0}, {2, 99}, {3, 2}}, true, {2}},
        TreeCase{"TenLevelsStay", Chain(1, 10, 0), true, {}},
        // Levels 11 and 12 of a 12-level chain both go to the top level.
        TreeCase{"TwelveLevelsLiftTheLastTwo", Chain(1, 12, 0), true, {11, 12}},
        // The orphan itself counts as level 1 once it is at the top.
        TreeCase{"OrphanHeadedChain", Chain(2, 11, 99), true, {2, 12}},
        TreeCase{"DeepChainUnderEachOfTwoRoots",
                 Join(Chain(1, 11, 0), Chain(101, 11, 0)),
                 true,
                 {11, 111}},
        TreeCase{"TwoGroupCycle", {{1, 2}, {2, 1}}, false, {}},
        TreeCase{"OwnParent", {{1, 1}}, false, {}},
        TreeCase{"CycleBesideAGoodTree", {{1, 0}, {2, 1}, {3, 4}, {4, 3}}, false, {}},
        TreeCase{"TreeHangingOffACycle", {{1, 2}, {2, 1}, {3, 1}, {4, 0}}, false, {}},
        // A long chain is walked without recursion; everything below level 10 is lifted.
        TreeCase{"LongChain", Chain(1, 100000, 0), true, Range(11, 100000)}),
    [](const testing::TestParamInfo<TreeCase>& test) { return test.param.name; });

TEST(GroupTree, AddRefusesDuplicatesAndBuiltTrees) {
    CTGroupTree tree;
    EXPECT_TRUE(tree.Add(1, 0, nullptr));
    EXPECT_FALSE(tree.Add(1, 5, nullptr)) << "an id is added once";
    // Build accepts a null report pointer when the caller does not want the moved groups.
    EXPECT_TRUE(tree.Build(nullptr));
    EXPECT_FALSE(tree.Add(2, 0, nullptr)) << "a built tree takes no more groups";
    EXPECT_FALSE(tree.Build(nullptr)) << "a built tree is not built again";
}

// Find fails before Build even for an id that was added, and after Build for an id never added.
TEST(GroupTree, FindAnswersOnlyWhenBuiltAndClearStartsOver) {
    CTGroupTree tree;
    ASSERT_TRUE(tree.Add(7, 0, nullptr));
    ASSERT_TRUE(tree.Add(8, 7, nullptr));
    uint32_t parent = 0;
    EXPECT_FALSE(tree.Find(8, &parent, nullptr)) << "not built yet";
    ASSERT_TRUE(tree.Build(nullptr));
    ASSERT_TRUE(tree.Find(8, &parent, nullptr));
    EXPECT_EQ(parent, 7u);
    EXPECT_FALSE(tree.Find(9, &parent, nullptr));

    tree.Clear();
    EXPECT_FALSE(tree.IsBuilt());
    EXPECT_FALSE(tree.Find(8, &parent, nullptr));
    EXPECT_TRUE(tree.Add(8, 0, nullptr)) << "the old ids are gone";
}

// A Build that finds a cycle leaves the tree unusable: Find still fails, and only Clear lets new
// groups be added and built.
TEST(GroupTree, FailedBuildStaysBuildingUntilCleared) {
    CTGroupTree tree;
    ASSERT_TRUE(tree.Add(1, 2, nullptr));
    ASSERT_TRUE(tree.Add(2, 1, nullptr));
    EXPECT_FALSE(tree.Build(nullptr));
    EXPECT_FALSE(tree.Find(1, nullptr, nullptr));
    tree.Clear();
    ASSERT_TRUE(tree.Add(1, 0, nullptr));
    EXPECT_TRUE(tree.Build(nullptr));
}

}  // namespace
