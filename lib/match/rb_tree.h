// The ordered tree: a red-black tree of nodes that embed their links, ordered
// by two comparisons the caller supplies (node against node, node against key).
#ifndef TESSAROLIN_MATCH_RB_TREE_H
#define TESSAROLIN_MATCH_RB_TREE_H

#include <cstdint>

constexpr int RB_DIR_LEFT = 0;   // towards smaller nodes
constexpr int RB_DIR_RIGHT = 1;  // towards larger nodes

// Embed one of these in each record the tree holds. The parent pointer keeps
// the node's colour (bit 0, set for red) and its side below the parent (bit 1,
// set for a right child) in its low bits.
struct rb_node {
    rb_node *child[2] = {nullptr, nullptr};
    uintptr_t parent_and_bits = 0;
};

// Each answers below 0, 0 or above 0 as the node sorts before, with or after
// the other node or the key.
struct rb_tree_ops {
    int (*compare_nodes)(const rb_node *a, const rb_node *b);
    int (*compare_key)(const rb_node *node, const void *key);
};

struct rb_tree {
    rb_node *root = nullptr;
    const rb_tree_ops *ops = nullptr;
};

void rb_tree_init(rb_tree *tree, const rb_tree_ops *ops);

// The node whose key equals `key`, or none.
rb_node *rb_tree_find(const rb_tree *tree, const void *key);

// Links the node in; false (tree unchanged) when a node with an equal key is
// already there.
bool rb_tree_insert(rb_tree *tree, rb_node *node);

// Unlinks a node the tree holds; the node's memory stays the caller's.
void rb_tree_remove(rb_tree *tree, rb_node *node);

// The neighbour of `from` in `direction`, or from none the extreme node in
// that direction: rb_tree_iterate(t, nullptr, RB_DIR_LEFT) is the smallest,
// and RB_DIR_RIGHT from there walks up in order.
rb_node *rb_tree_iterate(const rb_tree *tree, rb_node *from, int direction);

// The node's links, for walking the tree's shape.
inline rb_node *rb_node_parent(const rb_node *node)
{
    return reinterpret_cast<rb_node *>(node->parent_and_bits & ~uintptr_t{3});
}
inline bool rb_node_is_red(const rb_node *node) { return node != nullptr && (node->parent_and_bits & 1) != 0; }
inline int rb_node_side(const rb_node *node) { return (node->parent_and_bits & 2) != 0 ? RB_DIR_RIGHT : RB_DIR_LEFT; }

#endif
