// The PPMd model memory: a text area growing up from the bottom and 12-byte
// units handed out from a free gap (contexts from its top, symbol arrays
// from its bottom) and from free lists per unit-count class.
#include "formats/ppmd_units.h"

#include <cstdlib>

#include "formats/ppmd.h"

namespace ppmd {

namespace {

// Variant H's free block while gluing; outside gluing only the first 4
// bytes (the free-list link) are meaningful. Stamp 0 marks a free block.
struct PPMD_MAY_ALIAS linked_node {
    uint16_t stamp;
    uint16_t nu;
    uint32_t next;
    uint32_t prev;
};

// Variant I's free block, stamped as free for as long as it is listed.
struct PPMD_MAY_ALIAS stamped_node {
    uint32_t stamp;
    uint32_t next;
    uint32_t nu;
};
constexpr uint32_t empty_stamp = 0xFFFFFFFF;

static_assert(sizeof(linked_node) == unit_size && sizeof(stamped_node) == unit_size);

}  // namespace

bool unit_memory::allocate(uint32_t size) {
    if (base_ != nullptr && size_ == size)
        return true;
    release();
    // Offsets within the block, the spare unit past its end included, are
    // 32-bit.
    if (size < ppmd_min_memory || size > ppmd_max_memory)
        return false;
    align_offset_ = 4 - (size & 3);
    // Variant H's gluing uses one more unit past the end as its list head.
    size_t extra = layout_ == free_block_layout::h ? unit_size : 0;
    base_ = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(align_offset_) + size + extra));
    if (base_ == nullptr)
        return false;
    size_ = size;
    return true;
}

void unit_memory::release() {
    std::free(base_);
    base_ = nullptr;
    size_ = 0;
}

void unit_memory::reset() {
    std::memset(free_list_, 0, sizeof free_list_);
    std::memset(stamps_, 0, sizeof stamps_);
    text = base_ + align_offset_;
    hi_unit = text + size_;
    lo_unit = units_start = hi_unit - size_ / 8 / unit_size * 7 * unit_size;
    glue_count_ = 0;
}

void unit_memory::insert_node(void *node, unsigned indx) {
    if (layout_ == free_block_layout::h) {
        std::memcpy(node, &free_list_[indx], sizeof(uint32_t));
    } else {
        auto *n = static_cast<stamped_node *>(node);
        n->stamp = empty_stamp;
        n->next = free_list_[indx];
        n->nu = i2u(indx);
        stamps_[indx]++;
    }
    free_list_[indx] = ref(node);
}

void *unit_memory::remove_node(unsigned indx) {
    uint8_t *node = ptr(free_list_[indx]);
    if (layout_ == free_block_layout::h) {
        std::memcpy(&free_list_[indx], node, sizeof(uint32_t));
    } else {
        free_list_[indx] = reinterpret_cast<stamped_node *>(node)->next;
        stamps_[indx]--;
    }
    return node;
}

void unit_memory::split_block(void *ptr, unsigned old_indx, unsigned new_indx) {
    unsigned nu = i2u(old_indx) - i2u(new_indx);
    insert_block(static_cast<uint8_t *>(ptr) + unit_size * i2u(new_indx), nu);
}

// Lists a free block of nu units: pieces of 128, then the rest in the class
// below its size with what is left over in the class that fits it.
void unit_memory::insert_block(void *ptr, unsigned nu) {
    uint8_t *p = static_cast<uint8_t *>(ptr);
    for (; nu > 128; nu -= 128, p += 128 * unit_size)
        insert_node(p, num_indexes - 1);
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
        unsigned k = i2u(--i);
        insert_node(p + unit_size * k, nu - k - 1);
    }
    insert_node(p, i);
}

void unit_memory::glue_free_blocks() {
    if (layout_ == free_block_layout::h)
        glue_linked();
    else
        glue_stamped();
}

// Builds one doubly linked list of all free blocks (the head sits in the
// spare unit past the end), merges each with the free blocks that follow it
// in memory, then lists the merged blocks again by class.
void unit_memory::glue_linked() {
    auto node_at = [this](uint32_t r) { return reinterpret_cast<linked_node *>(ptr(r)); };
    const uint32_t head = align_offset_ + size_;
    uint32_t n = head;
    glue_count_ = 255;

    for (unsigned i = 0; i < num_indexes; i++) {
        uint16_t nu = static_cast<uint16_t>(i2u(i));
        uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next != 0) {
            linked_node *node = node_at(next);
            node->next = n;
            node_at(n)->prev = next;
            n = next;
            std::memcpy(&next, node, sizeof next);
            node->stamp = 0;
            node->nu = nu;
        }
    }
    node_at(head)->stamp = 1;
    node_at(head)->next = n;
    node_at(n)->prev = head;
    if (lo_unit != hi_unit)
        reinterpret_cast<linked_node *>(lo_unit)->stamp = 1;

    while (n != head) {
        linked_node *node = node_at(n);
        uint32_t nu = node->nu;
        for (;;) {
            linked_node *node2 = node + nu;
            nu += node2->nu;
            if (node2->stamp != 0 || nu >= 0x10000)
                break;
            node_at(node2->prev)->next = node2->next;
            node_at(node2->next)->prev = node2->prev;
            node->nu = static_cast<uint16_t>(nu);
        }
        n = node->next;
    }

    for (n = node_at(head)->next; n != head;) {
        linked_node *node = node_at(n);
        uint32_t next = node->next;
        insert_block(node, node->nu);
        n = next;
    }
}

// Walks the free lists once, merging each block with the free blocks that
// follow it in memory (a merged-away block keeps a size of 0), then lists
// the merged blocks again by class.
void unit_memory::glue_stamped() {
    auto node_at = [this](uint32_t r) { return reinterpret_cast<stamped_node *>(ptr(r)); };
    uint32_t head = 0;
    uint32_t *prev = &head;
    glue_count_ = 1 << 13;
    std::memset(stamps_, 0, sizeof stamps_);
    if (lo_unit != hi_unit)
        reinterpret_cast<stamped_node *>(lo_unit)->stamp = 0;

    for (unsigned i = 0; i < num_indexes; i++) {
        uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next != 0) {
            stamped_node *node = node_at(next);
            if (node->nu != 0) {
                *prev = next;
                prev = &node->next;
                stamped_node *node2;
                while ((node2 = node + node->nu)->stamp == empty_stamp && node->nu + node2->nu < 0x10000) {
                    node->nu += node2->nu;
                    node2->nu = 0;
                }
            }
            next = node->next;
        }
    }
    *prev = 0;

    while (head != 0) {
        stamped_node *node = node_at(head);
        head = node->next;
        if (node->nu != 0)
            insert_block(node, node->nu);
    }
}

void *unit_memory::alloc_units_rare(unsigned indx) {
    if (glue_count_ == 0) {
        glue_free_blocks();
        if (free_list_[indx] != 0)
            return remove_node(indx);
    }
    unsigned i = indx;
    do {
        if (++i == num_indexes) {
            uint32_t num_bytes = unit_size * i2u(indx);
            glue_count_--;
            if (static_cast<uint32_t>(units_start - text) > num_bytes) {
                units_start -= num_bytes;
                return units_start;
            }
            return nullptr;
        }
    } while (free_list_[i] == 0);
    void *block = remove_node(i);
    split_block(block, i, indx);
    return block;
}

void *unit_memory::alloc_units(unsigned indx) {
    if (free_list_[indx] != 0)
        return remove_node(indx);
    uint32_t num_bytes = unit_size * i2u(indx);
    if (num_bytes <= static_cast<uint32_t>(hi_unit - lo_unit)) {
        void *block = lo_unit;
        lo_unit += num_bytes;
        return block;
    }
    return alloc_units_rare(indx);
}

void *unit_memory::alloc_context() {
    if (hi_unit != lo_unit)
        return hi_unit -= unit_size;
    if (free_list_[0] != 0)
        return remove_node(0);
    return alloc_units_rare(0);
}

void *unit_memory::expand_units(void *old, unsigned old_nu) {
    unsigned i = u2i(old_nu);
    if (i == u2i(old_nu + 1))
        return old;
    void *block = alloc_units(i + 1);
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, old, old_nu * unit_size);
    insert_node(old, i);
    return block;
}

void *unit_memory::shrink_units(void *old, unsigned old_nu, unsigned new_nu) {
    unsigned i0 = u2i(old_nu);
    unsigned i1 = u2i(new_nu);
    if (i0 == i1)
        return old;
    if (free_list_[i1] != 0) {
        void *block = remove_node(i1);
        std::memcpy(block, old, new_nu * unit_size);
        insert_node(old, i0);
        return block;
    }
    split_block(old, i0, i1);
    return old;
}

void unit_memory::special_free_unit(void *p) {
    if (p != units_start)
        insert_node(p, 0);
    else
        units_start += unit_size;
}

// Moves a block near the bottom of the units down into a free block lower
// still, so that the text area can grow over the space it leaves.
void *unit_memory::move_units_up(void *old, unsigned nu) {
    unsigned indx = u2i(nu);
    if (static_cast<uint8_t *>(old) > units_start + 16 * 1024 || ref(old) > free_list_[indx])
        return old;
    void *block = remove_node(indx);
    std::memcpy(block, old, nu * unit_size);
    if (old != units_start)
        insert_node(old, indx);
    else
        units_start += unit_size * i2u(indx);
    return block;
}

// Gives the free blocks at the bottom of the units back to the text area.
void unit_memory::expand_text_area() {
    uint32_t count[num_indexes] = {};
    if (lo_unit != hi_unit)
        reinterpret_cast<stamped_node *>(lo_unit)->stamp = 0;
    auto *node = reinterpret_cast<stamped_node *>(units_start);
    for (; node->stamp == empty_stamp; node += node->nu) {
        node->stamp = 0;
        count[u2i(node->nu)]++;
    }
    units_start = reinterpret_cast<uint8_t *>(node);

    for (unsigned i = 0; i < num_indexes; i++) {
        uint32_t *next = &free_list_[i];
        while (count[i] != 0) {
            auto *n = reinterpret_cast<stamped_node *>(ptr(*next));
            while (n->stamp == 0) {
                *next = n->next;
                n = reinterpret_cast<stamped_node *>(ptr(*next));
                stamps_[i]--;
                if (--count[i] == 0)
                    break;
            }
            next = &n->next;
        }
    }
}

uint32_t unit_memory::used_memory() const {
    uint32_t units = 0;
    for (unsigned i = 0; i < num_indexes; i++)
        units += stamps_[i] * i2u(i);
    return size_ - static_cast<uint32_t>(hi_unit - lo_unit) - static_cast<uint32_t>(units_start - text) -
           units * unit_size;
}

}  // namespace ppmd
