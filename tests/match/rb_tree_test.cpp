/*
 * Drives an intrusive red-black tree with items that embed their node, and compares it with a
 * std::set holding the same keys. The main test inserts random keys, then removes them in shuffled
 * order, checking links, colours, black heights and iteration both ways as it goes. A second test
 * covers duplicates. The nodes belong to the tests, so an item must stay at its address while it
 * is linked.
 */
#include "match/rb_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

struct item {
    rb_node node;  // first, so that a node pointer is the item's
    int key;
};

const item *item_of(const rb_node *n) { return reinterpret_cast<const item *>(n); }

// Compares instead of subtracting, so that keys far apart cannot overflow an int.
int compare_items(const rb_node *a, const rb_node *b)
{
    return item_of(a)->key < item_of(b)->key ? -1 : item_of(a)->key > item_of(b)->key ? 1 : 0;
}

int compare_item_key(const rb_node *n, const void *key)
{
    int k = *static_cast<const int *>(key);
    return item_of(n)->key < k ? -1 : item_of(n)->key > k ? 1 : 0;
}

constexpr rb_tree_ops item_ops = {compare_items, compare_item_key};

// Checks the links and the red-black rules below `n`; returns the black height.
int check_subtree(const rb_node *n, const rb_node *parent, int side)
{
    // An empty subtree counts 1, so a black leaf returns 2 and a red leaf 1.
    if (n == nullptr)
        return 1;
    EXPECT_EQ(rb_node_parent(n), parent);
    // The root hangs on no side, so the `side` passed for it is ignored.
    if (parent != nullptr) {
        EXPECT_EQ(rb_node_side(n), side);
    }
    if (rb_node_is_red(n)) {
        EXPECT_FALSE(rb_node_is_red(n->child[RB_DIR_LEFT]));
        EXPECT_FALSE(rb_node_is_red(n->child[RB_DIR_RIGHT]));
    }
    int left = check_subtree(n->child[RB_DIR_LEFT], n, RB_DIR_LEFT);
    int right = check_subtree(n->child[RB_DIR_RIGHT], n, RB_DIR_RIGHT);
    EXPECT_EQ(left, right);
    return left + (rb_node_is_red(n) ? 0 : 1);
}

std::vector<int> walk(const rb_tree &tree, int direction)
{
    std::vector<int> keys;
    // A null position with the opposite direction yields the starting end: an ascending walk asks
    // for the left side first, then steps right. The subtraction needs the two direction constants
    // to add up to 1.
    for (rb_node *n = rb_tree_iterate(&tree, nullptr, 1 - direction); n != nullptr;
         n = rb_tree_iterate(&tree, n, direction))
        keys.push_back(item_of(n)->key);
    return keys;
}

TEST(RbTree, RandomInsertsAndRemovalsKeepOrderAndBalance)
{
    std::mt19937 random(7);
    std::vector<std::unique_ptr<item>> items;
    // 2000 draws from 1500 possible keys guarantee at least 500 duplicates.
    for (int i = 0; i < 2000; ++i)
        items.push_back(std::make_unique<item>(item{{}, static_cast<int>(random() % 1500)}));

    rb_tree tree;
    rb_tree_init(&tree, &item_ops);
    std::set<int> model;
    std::vector<item *> linked;
    for (auto &it : items) {
        bool fresh = model.insert(it->key).second;
        EXPECT_EQ(rb_tree_insert(&tree, &it->node), fresh);
        // Refused items were never linked, so they must not reach the removal loop.
        if (fresh)
            linked.push_back(it.get());
    }
    EXPECT_FALSE(rb_node_is_red(tree.root));
    check_subtree(tree.root, nullptr, RB_DIR_LEFT);
    std::vector<int> ascending(model.begin(), model.end());
    EXPECT_EQ(walk(tree, RB_DIR_RIGHT), ascending);
    std::vector<int> descending(model.rbegin(), model.rend());
    EXPECT_EQ(walk(tree, RB_DIR_LEFT), descending);

    std::shuffle(linked.begin(), linked.end(), random);
    for (size_t i = 0; i < linked.size(); ++i) {
        int key = linked[i]->key;
        ASSERT_EQ(rb_tree_find(&tree, &key), &linked[i]->node);
        rb_tree_remove(&tree, &linked[i]->node);
        model.erase(key);
        EXPECT_EQ(rb_tree_find(&tree, &key), nullptr);
        // A full check visits the whole tree, so it runs on the first removal and then on each
        // 97th.
        if (i % 97 == 0) {
            check_subtree(tree.root, nullptr, RB_DIR_LEFT);
            EXPECT_EQ(walk(tree, RB_DIR_RIGHT), std::vector<int>(model.begin(), model.end()));
        }
    }
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(rb_tree_iterate(&tree, nullptr, RB_DIR_LEFT), nullptr);
}

TEST(RbTree, RefusedDuplicateLeavesTheTreeAlone)
{
    rb_tree tree;
    rb_tree_init(&tree, &item_ops);
    item a{{}, 5}, b{{}, 5}, c{{}, 9};
    EXPECT_TRUE(rb_tree_insert(&tree, &a.node));
    EXPECT_TRUE(rb_tree_insert(&tree, &c.node));
    EXPECT_FALSE(rb_tree_insert(&tree, &b.node));
    int five = 5;
    EXPECT_EQ(rb_tree_find(&tree, &five), &a.node);
    EXPECT_EQ(walk(tree, RB_DIR_RIGHT), (std::vector<int>{5, 9}));
    // The removed node can be linked again.
    rb_tree_remove(&tree, &a.node);
    EXPECT_TRUE(rb_tree_insert(&tree, &b.node));
    EXPECT_EQ(rb_tree_find(&tree, &five), &b.node);
}

}  // namespace
