#include "match/rb_tree.h"

namespace {

constexpr uintptr_t red_bit = 1;
constexpr uintptr_t right_bit = 2;

void set_parent(rb_node *node, rb_node *parent, int side)
{
    node->parent_and_bits = reinterpret_cast<uintptr_t>(parent) | (node->parent_and_bits & red_bit) |
                            (side == RB_DIR_RIGHT ? right_bit : 0);
}

void set_red(rb_node *node, bool red)
{
    node->parent_and_bits = (node->parent_and_bits & ~red_bit) | (red ? red_bit : 0);
}

void set_black(rb_node *node)
{
    if (node != nullptr)
        set_red(node, false);
}

void set_child(rb_node *parent, int side, rb_node *child)
{
    parent->child[side] = child;
    if (child != nullptr)
        set_parent(child, parent, side);
}

// Puts `node` where the child `side` of `parent` (the root without a parent) was.
void replace_child(rb_tree *tree, rb_node *parent, int side, rb_node *node)
{
    if (parent != nullptr) {
        set_child(parent, side, node);
        return;
    }
    tree->root = node;
    if (node != nullptr)
        set_parent(node, nullptr, RB_DIR_LEFT);
}

// Turns the subtree at x in `direction`: its child on the other side rises.
void rotate(rb_tree *tree, rb_node *x, int direction)
{
    int other = 1 - direction;
    rb_node *y = x->child[other];
    rb_node *parent = rb_node_parent(x);
    int side = rb_node_side(x);
    set_child(x, other, y->child[direction]);
    set_child(y, direction, x);
    replace_child(tree, parent, side, y);
}

rb_node *extreme(rb_node *node, int direction)
{
    while (node->child[direction] != nullptr)
        node = node->child[direction];
    return node;
}

void insert_fixup(rb_tree *tree, rb_node *node)
{
    rb_node *parent;
    while ((parent = rb_node_parent(node)) != nullptr && rb_node_is_red(parent)) {
        rb_node *grandparent = rb_node_parent(parent);  // a red node is never the root
        int side = rb_node_side(parent);
        rb_node *uncle = grandparent->child[1 - side];
        if (rb_node_is_red(uncle)) {
            set_black(parent);
            set_black(uncle);
            set_red(grandparent, true);
            node = grandparent;
            continue;
        }
        if (rb_node_side(node) != side) {
            rotate(tree, parent, side);
            node = parent;
            parent = rb_node_parent(node);
        }
        set_black(parent);
        set_red(grandparent, true);
        rotate(tree, grandparent, 1 - side);
    }
    set_black(tree->root);
}

// Restores the black heights after a black node left the position `side`
// below `parent`, where `node` (possibly none) now stands.
void remove_fixup(rb_tree *tree, rb_node *node, rb_node *parent, int side)
{
    while (node != tree->root && !rb_node_is_red(node)) {
        int other = 1 - side;
        rb_node *sibling = parent->child[other];
        if (rb_node_is_red(sibling)) {
            set_black(sibling);
            set_red(parent, true);
            rotate(tree, parent, side);
            sibling = parent->child[other];
        }
        if (!rb_node_is_red(sibling->child[RB_DIR_LEFT]) && !rb_node_is_red(sibling->child[RB_DIR_RIGHT])) {
            set_red(sibling, true);
            node = parent;
            parent = rb_node_parent(node);
            side = rb_node_side(node);
            continue;
        }
        if (!rb_node_is_red(sibling->child[other])) {
            set_black(sibling->child[side]);
            set_red(sibling, true);
            rotate(tree, sibling, other);
            sibling = parent->child[other];
        }
        set_red(sibling, rb_node_is_red(parent));
        set_black(parent);
        set_black(sibling->child[other]);
        rotate(tree, parent, side);
        node = tree->root;
    }
    set_black(node);
}

}  // namespace

void rb_tree_init(rb_tree *tree, const rb_tree_ops *ops)
{
    tree->root = nullptr;
    tree->ops = ops;
}

rb_node *rb_tree_find(const rb_tree *tree, const void *key)
{
    rb_node *node = tree->root;
    while (node != nullptr) {
        int order = tree->ops->compare_key(node, key);
        if (order == 0)
            return node;
        node = node->child[order < 0 ? RB_DIR_RIGHT : RB_DIR_LEFT];
    }
    return nullptr;
}

bool rb_tree_insert(rb_tree *tree, rb_node *node)
{
    rb_node *parent = nullptr;
    int side = RB_DIR_LEFT;
    for (rb_node *at = tree->root; at != nullptr; at = at->child[side]) {
        int order = tree->ops->compare_nodes(node, at);
        if (order == 0)
            return false;
        parent = at;
        side = order > 0 ? RB_DIR_RIGHT : RB_DIR_LEFT;
    }
    node->child[RB_DIR_LEFT] = node->child[RB_DIR_RIGHT] = nullptr;
    node->parent_and_bits = red_bit;
    replace_child(tree, parent, side, node);
    insert_fixup(tree, node);
    return true;
}

void rb_tree_remove(rb_tree *tree, rb_node *node)
{
    bool removed_black = !rb_node_is_red(node);
    rb_node *moved;  // what takes the removed position
    rb_node *moved_parent;
    int moved_side;
    if (node->child[RB_DIR_LEFT] == nullptr || node->child[RB_DIR_RIGHT] == nullptr) {
        moved = node->child[node->child[RB_DIR_LEFT] != nullptr ? RB_DIR_LEFT : RB_DIR_RIGHT];
        moved_parent = rb_node_parent(node);
        moved_side = rb_node_side(node);
        replace_child(tree, moved_parent, moved_side, moved);
    } else {
        // The successor, which has no left child, takes the node's place.
        rb_node *successor = extreme(node->child[RB_DIR_RIGHT], RB_DIR_LEFT);
        removed_black = !rb_node_is_red(successor);
        moved = successor->child[RB_DIR_RIGHT];
        if (rb_node_parent(successor) == node) {
            moved_parent = successor;
            moved_side = RB_DIR_RIGHT;
        } else {
            moved_parent = rb_node_parent(successor);
            moved_side = RB_DIR_LEFT;
            set_child(moved_parent, RB_DIR_LEFT, moved);
            set_child(successor, RB_DIR_RIGHT, node->child[RB_DIR_RIGHT]);
        }
        replace_child(tree, rb_node_parent(node), rb_node_side(node), successor);
        set_child(successor, RB_DIR_LEFT, node->child[RB_DIR_LEFT]);
        set_red(successor, rb_node_is_red(node));
    }
    node->child[RB_DIR_LEFT] = node->child[RB_DIR_RIGHT] = nullptr;
    node->parent_and_bits = 0;
    if (removed_black)
        remove_fixup(tree, moved, moved_parent, moved_side);
}

rb_node *rb_tree_iterate(const rb_tree *tree, rb_node *from, int direction)
{
    if (from == nullptr)
        return tree->root != nullptr ? extreme(tree->root, direction) : nullptr;
    if (from->child[direction] != nullptr)
        return extreme(from->child[direction], 1 - direction);
    while (rb_node_parent(from) != nullptr && rb_node_side(from) == direction)
        from = rb_node_parent(from);
    return rb_node_parent(from);
}
