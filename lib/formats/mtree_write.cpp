// The mtree writer: a text manifest of the entries, no file data. Entries
// are collected in a tree that mirrors the directories (missing parents are
// made up on the way); close writes the manifest directory by directory,
// either with full paths on every line or, in the classic layout, as one
// section per directory with /set lines for the most common values.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest.h"
#include "formats/mtree_fields.h"
#include "match/rb_tree.h"
#include "tessarolin/entry.h"
#include "write/write_handle.h"

namespace {

// Keyword bits.
constexpr uint32_t key_cksum = 0x1;
constexpr uint32_t key_device = 0x2;
constexpr uint32_t key_flags = 0x8;
constexpr uint32_t key_gid = 0x10;
constexpr uint32_t key_gname = 0x20;
constexpr uint32_t key_mode = 0x200;
constexpr uint32_t key_nlink = 0x400;
constexpr uint32_t key_size = 0x8000;
constexpr uint32_t key_link = 0x10000;
constexpr uint32_t key_time = 0x40000;
constexpr uint32_t key_type = 0x80000;
constexpr uint32_t key_uid = 0x100000;
constexpr uint32_t key_uname = 0x200000;
constexpr uint32_t key_inode = 0x4000000;
constexpr uint32_t key_resdevice = 0x8000000;
// Sum of the named bits from device to uname, without cksum, inode and resdevice; no digest bit is
// in it either, so checksums are computed only after an option asks for them.
constexpr uint32_t default_keys = 0x3D863A;

// The digest keywords, in the order they are written, with their kinds.
struct digest_keyword {
    // The same bit serves as the option's bit in keyword_names and as the test in
    // mtree_write_header. The position in the table matters too: sum_digest(i), the writer's
    // digests[i] and a record's digests[i] all use this index.
    uint32_t bit;
    int kind;
    const char *word;
};

constexpr digest_keyword digest_keywords[] = {
    {0x100, AE_DIGEST_MD5, " md5digest="},         {0x2000, AE_DIGEST_RMD160, " rmd160digest="},
    {0x4000, AE_DIGEST_SHA1, " sha1digest="},      {0x800000, AE_DIGEST_SHA256, " sha256digest="},
    {0x1000000, AE_DIGEST_SHA384, " sha384digest="}, {0x2000000, AE_DIGEST_SHA512, " sha512digest="},
};
constexpr size_t digest_count = sizeof digest_keywords / sizeof digest_keywords[0];
// What a /set line can carry: type, uid, uname, gid, gname, mode, flags.
constexpr uint32_t set_line_keys = 0x380238;

constexpr size_t flush_threshold = 32768;
constexpr size_t name_component_limit = 255;
// Room on an entry's line for everything but its texts of any length (the
// keywords with their numbers and digests).
constexpr size_t fixed_keyword_room = 2048;
constexpr int line_width = 62;  // keyword text per line after the 16 name columns

// One option name and the bits it switches. Several names may share a bit, so "md5" and
// "md5digest" are the same switch.
struct keyword_name {
    std::string_view name;
    uint32_t bits;
};

// "all" covers every bit, so turning it off and then turning "size" on leaves size as the one
// keyword. A new keyword needs its bit here as well as at the place that writes it.
constexpr keyword_name keyword_names[] = {
    {"all", 0xFFFFFFFFu},       {"cksum", key_cksum},        {"device", key_device},
    {"flags", key_flags},       {"gid", key_gid},            {"gname", key_gname},
    {"inode", key_inode},       {"link", key_link},          {"md5", 0x100},
    {"md5digest", 0x100},       {"mode", key_mode},          {"nlink", key_nlink},
    {"resdevice", key_resdevice}, {"ripemd160digest", 0x2000}, {"rmd160", 0x2000},
    {"rmd160digest", 0x2000},   {"sha1", 0x4000},            {"sha1digest", 0x4000},
    {"sha256", 0x800000},       {"sha256digest", 0x800000},  {"sha384", 0x1000000},
    {"sha384digest", 0x1000000}, {"sha512", 0x2000000},      {"sha512digest", 0x2000000},
    {"size", key_size},         {"time", key_time},          {"type", key_type},
    {"uid", key_uid},           {"uname", key_uname},
};

// ---- the POSIX cksum CRC ----

constexpr uint32_t cksum_polynomial = 0x04C11DB7;

// One entry for each possible top byte of the register, so cksum_update can take a whole byte per
// step instead of eight single bits. The constexpr constructor lets the table be built at compile
// time.
struct cksum_table {
    uint32_t entries[256];
    constexpr cksum_table() : entries()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            // The byte enters at the top because this CRC runs most significant bit first. For i =
            // 1 the bit reaches the top after seven shifts, and the eighth shifts it out and
            // leaves the polynomial itself, so entries[1] is 0x04C11DB7.
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000u) != 0 ? (c << 1) ^ cksum_polynomial : c << 1;
            entries[i] = c;
        }
    }
};

constexpr cksum_table cksum_crc_table;

// Carries the register over n bytes without any start or end step, so data may arrive in pieces of
// any size and give the same result. The caller starts at 0 and does the final length bytes and
// complement, as mtree_finish_entry does.
uint32_t cksum_update(uint32_t crc, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        crc = (crc << 8) ^ cksum_crc_table.entries[(crc >> 24) ^ p[i]];
    return crc;
}

// ---- the tree ----

struct mtree_node;

// What a directory node has beyond the common fields. The tree and the vector hold plain pointers;
// the nodes belong to the writer's all_nodes.
struct directory_record {
    rb_tree children;
    std::vector<mtree_node *> child_dirs;  // filled while writing
    // Set for a directory that no entry has named so far. merge_duplicate clears it when the real
    // entry arrives; while it is set, the full-path layout leaves out the directory's own line.
    bool is_virtual = false;
};

// What was computed over a regular file's data: bit 1 the cksum, then one
// bit per digest keyword (2 for the first).
struct checksum_record {
    // Tells which of the results below may be written; write_entry_line goes by these bits and not
    // by the keyword bits.
    uint32_t computed = 0;
    uint32_t cksum = 0;
    // Each slot has 64 bytes, the size of the longest digest here, SHA-512. Shorter digests fill
    // just the front of their slot.
    unsigned char digests[digest_count][64] = {};
};

constexpr uint32_t sum_cksum = 1;
// The first digest gets 2 and the sixth 64, which keeps bit 1 free for the cksum.
constexpr uint32_t sum_digest(size_t i) { return 2u << i; }

// One path of the manifest. A directory has dir, a regular file has reg and other types have
// neither, so code tests these pointers instead of the type. The name fields must not change once
// the node is in a tree, since basename is the sort key there.
struct mtree_node {
    rb_node links;  // first: the tree's nodes are these records
    // The top directory is its own parent, so this is not null for a node that is in the tree.
    mtree_node *parent = nullptr;
    mtree_node *next_sibling = nullptr;  // in the parent's child_dirs while writing
    std::unique_ptr<directory_record> dir;
    std::unique_ptr<checksum_record> reg;
    std::string parentdir, basename, pathname, symlink, uname, gname, fflags_text;
    uint32_t nlink = 0;
    uint32_t filetype = 0;
    uint32_t mode = 0;
    int64_t size = 0, uid = 0, gid = 0;
    int64_t mtime = 0;
    int32_t mtime_nsec = 0;
    uint32_t fflags_set = 0, fflags_clear = 0;
    uint32_t rdevmajor = 0, rdevminor = 0, devmajor = 0, devminor = 0;
    int64_t ino = 0;
};

int compare_nodes(const rb_node *a, const rb_node *b)
{
    // The cast from rb_node to mtree_node holds only while links is the first member. The strings
    // compare as unsigned bytes, so the order does not depend on the locale, and the same name
    // gives 0, which is how duplicates are found.
    return reinterpret_cast<const mtree_node *>(a)->basename.compare(reinterpret_cast<const mtree_node *>(b)->basename);
}

int compare_node_key(const rb_node *node, const void *key)
{
    // The key must be a std::string, as find_child passes it, and must order names exactly as
    // compare_nodes does, or lookups would miss nodes that are in the tree.
    return reinterpret_cast<const mtree_node *>(node)->basename.compare(*static_cast<const std::string *>(key));
}

constexpr rb_tree_ops children_ops = {compare_nodes, compare_node_key};

// The children of a directory in ascending name order.
template <typename Visit>
void for_each_child(const directory_record &dir, Visit visit)
{
    // The step to the next node starts from n after visit has returned, so visit must not remove
    // or free the child it is given.
    for (rb_node *n = rb_tree_iterate(&dir.children, nullptr, RB_DIR_LEFT); n != nullptr;
         n = rb_tree_iterate(&dir.children, n, RB_DIR_RIGHT))
        visit(reinterpret_cast<mtree_node *>(n));
}

// How often each value occurs among a directory's children, and the value
// that first reached the highest count, with the first child that had it.
struct value_counter {
    struct tally {
        uint32_t count = 0;
        const mtree_node *first = nullptr;
    };
    // Keyed by the value as 64 unsigned bits; signed ids are cast on the way in and cast back when
    // the /set line is made, so negative ones survive.
    std::unordered_map<uint64_t, tally> counts;
    const mtree_node *front = nullptr;
    uint64_t front_value = 0;
    uint32_t front_count = 0;

    // front_value keeps its old number here. It means nothing while front is null, so callers have
    // to ask empty() first.
    void clear()
    {
        counts.clear();
        front = nullptr;
        front_count = 0;
    }
    void count(uint64_t value, const mtree_node *child)
    {
        tally &t = counts[value];
        if (t.first == nullptr)
            t.first = child;
        // Strictly greater, so a tie keeps the value that got there first. With 5, 7, 7, 5 the
        // front is 5, then 7 at its second occurrence, and the last 5 only draws level and changes
        // nothing.
        if (++t.count > front_count) {
            front = t.first;
            front_value = value;
            front_count = t.count;
        }
    }
    bool empty() const { return front == nullptr; }
};

// Packs both flag words into one key, the set bits above the clear bits, so two children count as
// equal only when both words match. write_set_line packs the values in force the same way to
// compare them.
uint64_t flags_value(const mtree_node *n) { return (uint64_t{n->fflags_set} << 32) | n->fflags_clear; }

struct mtree_writer {
    // The node whose data is being written, from mtree_write_header to mtree_finish_entry. It is
    // null for an entry that is left out, and the data is then counted but not summed.
    mtree_node *current = nullptr;
    mtree_node *root = nullptr;
    // The directory that parent_directory found last, with its path in cur_dirstr. Entries that
    // come directory by directory then skip the walk from the top.
    mtree_node *cur_dirent = nullptr;
    std::string cur_dirstr;
    // Owns every node of the tree. The other node pointers, such as root, parent and the tree
    // links, only refer to them, so nodes live until the writer is deleted.
    std::vector<std::unique_ptr<mtree_node>> all_nodes;
    // Holds a single line before format_line lays it out; buf collects finished output until it is
    // emitted.
    archive_string ebuf;
    archive_string buf;
    bool first = true;
    uint64_t entry_bytes_remaining = 0;
    // True once a first /set has been worked out. Later ones then state just the differences from
    // the set_ fields below, which remember the values in force.
    bool set_processed = false;
    uint32_t set_type = 0;
    uint32_t set_keys = 0;
    int64_t set_uid = 0, set_gid = 0;
    uint32_t set_mode = 0;
    uint32_t set_fflags_set = 0, set_fflags_clear = 0;
    value_counter uid_counts, gid_counts, mode_counts, fflags_counts;
    bool classic = false;
    // Counts the nesting when indenting. Without indent it is 1 while a directory's files are
    // written and 0 otherwise, which is what format_line uses to shift the files by four columns.
    int32_t depth = 0;
    // The sums running for the current file, in the bits of sum_cksum and sum_digest. It may still
    // hold the last file's bits during an entry that is no regular file, so reg has to be tested
    // before it.
    uint32_t compute_sum = 0;
    std::unique_ptr<message_digest> digests[digest_count];
    uint32_t crc = 0;
    uint64_t crc_len = 0;
    uint32_t keys = default_keys;
    bool dironly = false;
    bool indent = false;
    bool output_global_set = false;

    ~mtree_writer()
    {
        archive_string_free(&ebuf);
        archive_string_free(&buf);
    }
};

mtree_writer *state_of(archive_write *a) { return static_cast<mtree_writer *>(a->format_data); }

// ---- canonical names ----

// The entry's path with "/" separators: the narrow form, unless it mixes
// backslashes with bytes above 0x7F (which may belong to a multibyte
// character), when the wide form is converted instead.
std::string slashed_path(archive_entry *entry)
{
    std::string path = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    bool high = false;
    // Backslashes are replaced only up to the first byte above 0x7F. After that a backslash byte
    // may be the second half of a multibyte character, and replacing it would damage the name.
    for (char &c : path) {
        if ((static_cast<unsigned char>(c) & 0x80) != 0)
            high = true;
        else if (c == '\\' && !high)
            c = '/';
    }
    // A high byte alone is no trouble. Only a backslash left over after one makes the wide form
    // necessary, because there a backslash is a character of its own.
    if (!high || path.find('\\') == std::string::npos)
        return path;
    const wchar16 *wide = archive_entry_pathname_w(entry);
    if (wide == nullptr)
        return path;
    std::u16string w(reinterpret_cast<const char16_t *>(wide));
    for (char16_t &c : w) {
        if (c == u'\\')
            c = u'/';
    }
    // A scratch entry does the conversion back to the narrow form. Where any step of this fails,
    // the path from the first pass is returned, with the later backslashes still in it.
    archive_entry *scratch = archive_entry_new(nullptr);
    if (scratch == nullptr)
        return path;
    archive_entry_copy_pathname_w(scratch, reinterpret_cast<const wchar16 *>(w.c_str()));
    if (archive_entry_pathname(scratch) != nullptr)
        path = archive_entry_pathname(scratch);
    archive_entry_free(scratch);
    return path;
}

// "./" and the path's components without empty, "." and ".." ones (a ".."
// takes the component before it with it); "." alone for the top directory.
// A trailing "/.." only goes away itself.
std::string canonical_path(std::string path)
{
    if (path == ".")
        return path;
    // Repeats because removing one ending can uncover another: "a/b/./" becomes "a/b/." and then
    // "a/b". A trailing "/.." is cut here before the loop below could drop a component for it, so
    // "a/b/.." gives "./a/b".
    while (true) {
        if (path.ends_with("/"))
            path.pop_back();
        else if (path.ends_with("/."))
            path.resize(path.size() - 2);
        else if (path.ends_with("/.."))
            path.resize(path.size() - 3);
        else
            break;
    }
    // The parts are views into path, so path must not be changed from here on.
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        // With nothing left to remove, a ".." just disappears, so "../x" becomes "./x" and no path
        // climbs above the top. In the same way "/a/../b//c" becomes "./b/c".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // An empty path, "/" and ".." all end here and name the top directory.
    if (parts.empty())
        return ".";
    std::string out = ".";
    for (std::string_view part : parts) {
        out += '/';
        out.append(part);
    }
    return out;
}

// Copies what the manifest needs out of the entry, so the node does not depend on the entry
// afterwards. Text fields stay empty where the entry has none, and the line writer takes empty to
// mean absent for the names and flags.
std::unique_ptr<mtree_node> make_node(archive_entry *entry)
{
    auto node = std::make_unique<mtree_node>();
    node->filetype = archive_entry_filetype(entry);
    // A target the code page cannot express goes in its UTF-8 form, as the
    // path does (the narrow path getter falls back to it).
    if (node->filetype == AE_IFLNK) {
        const char *target = archive_entry_symlink(entry);
        if (target == nullptr)
            target = archive_entry_symlink_utf8(entry);
        if (target != nullptr)
            node->symlink = target;
    }
    node->nlink = archive_entry_nlink(entry);
    // Keeps the twelve permission bits; the type bits are already in filetype. The mask matches
    // the 0x0FFF used when modes are counted, so a mode can be compared directly with the one in a
    // /set line.
    node->mode = archive_entry_mode(entry) & 07777;
    node->uid = archive_entry_uid(entry);
    node->gid = archive_entry_gid(entry);
    if (archive_entry_uname(entry) != nullptr)
        node->uname = archive_entry_uname(entry);
    if (archive_entry_gname(entry) != nullptr)
        node->gname = archive_entry_gname(entry);
    if (archive_entry_fflags_text(entry) != nullptr)
        node->fflags_text = archive_entry_fflags_text(entry);
    archive_entry_fflags(entry, &node->fflags_set, &node->fflags_clear);
    node->mtime = archive_entry_mtime(entry);
    node->mtime_nsec = archive_entry_mtime_nsec(entry);
    node->rdevmajor = archive_entry_rdevmajor(entry);
    node->rdevminor = archive_entry_rdevminor(entry);
    node->devmajor = archive_entry_devmajor(entry);
    node->devminor = archive_entry_devminor(entry);
    node->ino = archive_entry_ino(entry);
    node->size = archive_entry_size(entry);
    if (node->filetype == AE_IFDIR) {
        node->dir = std::make_unique<directory_record>();
        // The tree needs its comparison functions before the first child is looked up or inserted.
        rb_tree_init(&node->dir->children, &children_ops);
    } else if (node->filetype == AE_IFREG) {
        node->reg = std::make_unique<checksum_record>();
    }
    node->pathname = slashed_path(entry);
    // The canonical form is "." or starts with "./", so only the top directory has no slash and
    // gets an empty parentdir. "./a/b" splits into "./a" and "b", and "./a" into "." and "a".
    std::string canonical = canonical_path(node->pathname);
    size_t slash = canonical.rfind('/');
    if (slash == std::string::npos) {
        node->basename = canonical;
    } else {
        node->parentdir = canonical.substr(0, slash);
        node->basename = canonical.substr(slash + 1);
    }
    return node;
}

// The reader takes lines of a bounded length: an entry whose texts would
// pass it (its path on the directory comment line or its own line, with
// the link target and the names) is refused rather than written unreadable.
bool fits_a_line(const mtree_node &node)
{
    // Measures the escaped lengths, since escaping can make a text longer. The names, flags and
    // link count even when their keywords are switched off, so the answer does not depend on the
    // options.
    size_t texts = mtree::escaped_length(node.parentdir) + 1 + mtree::escaped_length(node.basename) +
                   mtree::escaped_length(node.symlink) + mtree::escaped_length(node.uname) +
                   mtree::escaped_length(node.gname) + mtree::escaped_length(node.fflags_text);
    return texts + fixed_keyword_room < mtree::logical_line_limit;
}

// ---- insertion ----

mtree_node *find_child(mtree_node *dir, const std::string &name)
{
    // Returns null when there is no such child. dir must be a directory node, as its dir record is
    // used unchecked.
    return reinterpret_cast<mtree_node *>(rb_tree_find(&dir->dir->children, &name));
}

// The existing node takes the new one's attributes; AR_WARN, or AR_FAILED
// when the types differ.
int merge_duplicate(archive_write *a, mtree_writer *w, mtree_node *existing, const mtree_node &added)
{
    // The types have to agree because dir and reg were created for the old type; changing it would
    // leave a file with children or a directory with digests.
    if (existing->filetype != added.filetype) {
        archive_set_error(a, AR_ERRNO_MISC, "Found duplicate entries for `%s' with differing file types",
                          existing->pathname.c_str());
        return AR_FAILED;
    }
    // The attributes are replaced one by one, so a new attribute in mtree_node must be added here
    // as well. The names, the parent and the children stay as they are: the node keeps its place
    // in the tree.
    existing->symlink = added.symlink;
    existing->uname = added.uname;
    existing->gname = added.gname;
    existing->fflags_text = added.fflags_text;
    existing->nlink = added.nlink;
    existing->filetype = added.filetype;
    existing->mode = added.mode;
    existing->size = added.size;
    existing->uid = added.uid;
    existing->gid = added.gid;
    existing->fflags_set = added.fflags_set;
    existing->fflags_clear = added.fflags_clear;
    existing->mtime = added.mtime;
    existing->mtime_nsec = added.mtime_nsec;
    existing->rdevmajor = added.rdevmajor;
    existing->rdevminor = added.rdevminor;
    existing->devmajor = added.devmajor;
    existing->devminor = added.devminor;
    existing->ino = added.ino;
    if (existing->dir != nullptr)
        existing->dir->is_virtual = false;
    w->current = existing;
    return AR_WARN;
}

// A directory made up as the parent of other entries.
std::unique_ptr<mtree_node> make_virtual_directory(const std::string &path)
{
    archive_entry *entry = archive_entry_new(nullptr);
    if (entry == nullptr)
        return nullptr;
    archive_entry_copy_pathname(entry, path.c_str());
    archive_entry_set_mode(entry, AE_IFDIR | 0755);
    // There is no entry to take a time from, so the directory gets the present one. It shows up in
    // the classic layout, which writes made-up directories too.
    archive_entry_set_mtime(entry, static_cast<int64_t>(std::time(nullptr)), 0);
    auto node = make_node(entry);
    archive_entry_free(entry);
    node->dir->is_virtual = true;
    return node;
}

// The directory named by parentdir, made up where missing; none after an error.
mtree_node *parent_directory(archive_write *a, mtree_writer *w, const mtree_node &node, int *status)
{
    // Both sides are canonical paths without a trailing slash, so plain equality is enough.
    if (w->cur_dirent != nullptr && node.parentdir == w->cur_dirstr)
        return w->cur_dirent;
    mtree_node *dir = w->root;
    std::string_view rest(node.parentdir);
    size_t consumed = 0;
    bool at_root = true;
    // Walk down the existing directories.
    while (dir != nullptr && consumed < node.parentdir.size()) {
        size_t slash = rest.find('/');
        std::string component(rest.substr(0, slash));
        if (component.size() > name_component_limit) {
            archive_set_error(a, AR_ERRNO_MISC, "A name buffer is too small");
            *status = AR_FATAL;
            return nullptr;
        }
        // The leading "." stands for the top directory, where the walk already is, and is stepped
        // over instead of being looked up as a child.
        if (!(at_root && component == ".")) {
            mtree_node *found = find_child(dir, component);
            // Leaves consumed and rest at the first missing component, which is where the second
            // loop goes on. From there down everything is missing, so that loop does not search.
            if (found == nullptr)
                break;
            if (found->dir == nullptr) {
                archive_set_error(a, AR_ERRNO_MISC, "`%s' is not a directory, we cannot insert `%s' ",
                                  found->pathname.c_str(), node.pathname.c_str());
                *status = AR_FAILED;
                return nullptr;
            }
            dir = found;
        }
        at_root = false;
        // Counts the slash with the component, except after the last one, so that consumed reaches
        // the full length exactly when the walk is done.
        consumed += component.size() + (slash == std::string_view::npos ? 0 : 1);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // Make up the rest, the top directory "." included.
    while (consumed < node.parentdir.size() || dir == nullptr) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component.size() > name_component_limit) {
            archive_set_error(a, AR_ERRNO_MISC, "A name buffer is too small");
            *status = AR_FATAL;
            return nullptr;
        }
        // The new directory's path is parentdir up to the end of this component. For "./x/y" in an
        // empty tree the loop makes ".", "./x" and "./x/y" in turn, each the parent of the next.
        size_t end = consumed + component.size();
        auto made = make_virtual_directory(node.parentdir.substr(0, end));
        if (made == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate memory");
            *status = AR_FATAL;
            return nullptr;
        }
        mtree_node *added = made.get();
        // Only "." has an empty parentdir, and it is made only when there was no root, so dir is
        // still null here and must not be used.
        if (added->parentdir.empty()) {
            added->parent = added;
            w->root = added;
        } else {
            rb_tree_insert(&dir->dir->children, &added->links);
            added->parent = dir;
        }
        w->all_nodes.push_back(std::move(made));
        dir = added;
        consumed = end + (slash == std::string_view::npos ? 0 : 1);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    w->cur_dirent = dir;
    // Rebuilt in the form that parentdir has, "." for the top directory and "./a/b" below it, so
    // that the comparison at the start of the next call can match.
    w->cur_dirstr = dir->parentdir.empty() ? dir->basename : dir->parentdir + "/" + dir->basename;
    return dir;
}

// Puts the node into the tree (taking ownership). AR_OK, AR_WARN for a path
// seen before (its node is now current), or an error.
int insert_node(archive_write *a, mtree_writer *w, std::unique_ptr<mtree_node> node)
{
    if (node->parentdir.empty()) {
        if (node->basename != ".") {
            archive_set_error(a, AR_ERRNO_MISC, "Internal programming error in generating canonical name for %s",
                              node->pathname.c_str());
            return AR_FAILED;
        }
        // Everything else hangs below the root, so it must have a directory record for its
        // children.
        if (node->filetype != AE_IFDIR) {
            archive_set_error(a, AR_ERRNO_MISC, "Root entry '.' must be a directory");
            return AR_FAILED;
        }
        // The root may be there already, made up for an earlier entry. The real "." entry then
        // hands over its attributes and the children stay in place.
        if (w->root != nullptr)
            return merge_duplicate(a, w, w->root, *node);
        node->parent = node.get();
        w->root = w->current = node.get();
        w->all_nodes.push_back(std::move(node));
        return AR_OK;
    }
    int status = AR_OK;
    mtree_node *dir = parent_directory(a, w, *node, &status);
    if (dir == nullptr)
        return status;
    // The insert refuses a name the directory already has. The new node is then just a source of
    // attributes and is freed on return.
    if (!rb_tree_insert(&dir->dir->children, &node->links))
        return merge_duplicate(a, w, find_child(dir, node->basename), *node);
    node->parent = dir;
    w->current = node.get();
    w->all_nodes.push_back(std::move(node));
    return AR_OK;
}

// ---- writing the manifest ----

int flush_if_full(archive_write *a, mtree_writer *w)
{
    // Output gathers until it passes 32768 bytes, so most lines cause no write. The last part is
    // below that and is emitted by mtree_close.
    if (w->buf.length <= flush_threshold)
        return AR_OK;
    int r = __archive_write_emit(a, w->buf.s, w->buf.length);
    archive_string_empty(&w->buf);
    return r;
}

void append_spaces(archive_string *out, int n)
{
    for (int i = 0; i < n; ++i)
        archive_strappend_char(out, ' ');
}

void append_continuation(archive_string *out, int a)
{
    archive_strcat(out, " \\\n");
    append_spaces(out, a + 16);
}

// Moves the line in ebuf into buf: the name in 16 columns, then the
// keywords, wrapped with backslash-newline where a line would pass the width.
void format_line(mtree_writer *w)
{
    // a is the indent that every line of the entry gets; b shifts the name alone and is taken out
    // of the padding again, so the keywords stay in their column.
    int a = 0, b = 0;
    if (w->classic) {
        if (w->indent)
            a = w->depth * 4;
        else if (w->depth != 0)
            b = 4;
    }
    std::string_view text(w->ebuf.s != nullptr ? w->ebuf.s : "", w->ebuf.length);
    while (!text.empty() && text[0] == ' ')
        text.remove_prefix(1);
    // The first space ends the name, so a space that belongs to a name has to be escaped before it
    // gets here. Lines without any keyword, such as the "..", are copied as they are.
    size_t name_end = text.find(' ');
    append_spaces(&w->buf, a + b);
    if (name_end == std::string_view::npos) {
        archive_strncat(&w->buf, text.data(), text.size());
        archive_string_empty(&w->ebuf);
        return;
    }
    archive_strncat(&w->buf, text.data(), name_end);
    // A short name is padded: "lib" with b = 4 gets 9 spaces, and 4 + 3 + 9 makes 16. A name that
    // fills the columns goes on a line of its own and the keywords start on the next, so at least
    // one space separates them in either case.
    if (static_cast<int>(name_end) + b < 16)
        append_spaces(&w->buf, 16 - static_cast<int>(name_end) - b);
    else
        append_continuation(&w->buf, a);
    // The indent is taken from the keyword width, so the right edge stays put: at depth 2, 8 + 16
    // + 54 is column 78, the same as 16 + 62 without indent. The " \" of a wrapped line then ends
    // at column 80.
    const size_t limit = static_cast<size_t>(line_width - a);
    size_t start = name_end + 1;
    size_t fit = std::string_view::npos;  // the last space where the text since start fits
    for (size_t x = text.find(' ', start); x != std::string_view::npos; x = text.find(' ', x + 1)) {
        if (x - start > limit) {
            // Cuts at the last space that still fitted. If there was none, the single word since
            // start is already too long, and it is put out whole, since a keyword is not split.
            size_t cut = fit != std::string_view::npos ? fit : x;
            archive_strncat(&w->buf, text.data() + start, cut - start);
            append_continuation(&w->buf, a);
            start = cut + 1;
            fit = std::string_view::npos;
            if (cut == x)
                continue;
            if (x - start > limit) {  // a word longer than a line gets one of its own
                archive_strncat(&w->buf, text.data() + start, x - start);
                append_continuation(&w->buf, a);
                start = x + 1;
                continue;
            }
        }
        fit = x;
    }
    // The last word has no space after it, so the loop never measured it. The text still ends in
    // its newline, which counts here: without indent, 61 characters and the newline stay on the
    // line, and one more moves the last word down.
    if (fit != std::string_view::npos && text.size() - start + static_cast<size_t>(a) > static_cast<size_t>(line_width)) {
        archive_strncat(&w->buf, text.data() + start, fit - start);
        append_continuation(&w->buf, a);
        start = fit + 1;
    }
    archive_strncat(&w->buf, text.data() + start, text.size() - start);
    archive_string_empty(&w->ebuf);
}

void count_children(archive_write *, mtree_writer *w, mtree_node *dir)
{
    // The counters are shared by all directories, so they start afresh for each and are valid only
    // until the next call. write_set_line must run before that.
    w->uid_counts.clear();
    w->gid_counts.clear();
    w->mode_counts.clear();
    w->fflags_counts.clear();
    for_each_child(*dir->dir, [&](mtree_node *child) {
        // Ids are counted even if only the names are wanted, because the name in a /set line is
        // that of the first child with the most common id.
        if ((w->keys & (key_uid | key_uname)) != 0)
            w->uid_counts.count(static_cast<uint64_t>(child->uid), child);
        if ((w->keys & (key_gid | key_gname)) != 0)
            w->gid_counts.count(static_cast<uint64_t>(child->gid), child);
        if ((w->keys & key_mode) != 0)
            w->mode_counts.count(child->mode & 0x0FFF, child);
        if ((w->keys & key_flags) != 0)
            w->fflags_counts.count(flags_value(child), child);
    });
}

// A value keyword of a later /set stays out when the one in force already
// fits: nothing counted, or the most common value is rare or unchanged.
bool keep_previous(const mtree_writer *w, uint32_t bits, const value_counter &c, bool unchanged)
{
    // With uid=0 in force, two children with uids 1000 and 1001 have a highest count of 1, so
    // uid=0 stays and both state their own. Two children with 1000 make a new uid=1000 worthwhile.
    return c.empty() || ((w->set_keys & bits) != 0 && (c.front_count < 2 || unchanged));
}

// Builds the /unset and /set lines from the counts of the directory at hand, and records what is
// in force for write_entry_line to compare with. It needs count_children to have run for the same
// directory.
void write_set_line(mtree_writer *w)
{
    uint32_t keys = w->keys & set_line_keys;
    if (!w->set_processed) {
        if (w->uid_counts.empty())
            keys &= ~(key_uid | key_uname);
        if (w->gid_counts.empty())
            keys &= ~(key_gid | key_gname);
        if (w->mode_counts.empty())
            keys &= ~key_mode;
        if (w->fflags_counts.empty())
            keys &= ~key_flags;
    }
    // keys is what will count as set afterwards, while write is the part this line has to spell
    // out. The type is spelled out the first time and never changes, so later lines leave it out.
    uint32_t write = keys;
    if (w->set_processed) {
        write &= ~key_type;
        // The comparison uses front_value even if nothing was counted; keep_previous asks empty()
        // first, so a stale number has no effect.
        if (keep_previous(w, key_uid | key_uname, w->uid_counts,
                          static_cast<int64_t>(w->uid_counts.front_value) == w->set_uid))
            write &= ~(key_uid | key_uname);
        if (keep_previous(w, key_gid | key_gname, w->gid_counts,
                          static_cast<int64_t>(w->gid_counts.front_value) == w->set_gid))
            write &= ~(key_gid | key_gname);
        if (keep_previous(w, key_mode, w->mode_counts, w->mode_counts.front_value == w->set_mode))
            write &= ~key_mode;
        if (keep_previous(w, key_flags, w->fflags_counts,
                          w->fflags_counts.front_value == ((uint64_t{w->set_fflags_set} << 32) | w->set_fflags_clear)))
            write &= ~key_flags;
    }
    archive_string set_text{}, unset_text{};
    uint32_t dropped = 0;
    if ((write & key_type) != 0) {
        archive_strcat(&set_text, w->dironly ? " type=dir" : " type=file");
        w->set_type = w->dironly ? AE_IFDIR : AE_IFREG;
    }
    // A name keyword without a name is unset rather than written.
    auto name_keyword = [&](uint32_t bit, const char *word, const std::string &name) {
        if ((write & bit) == 0)
            return;
        if (!name.empty()) {
            archive_strcat(&set_text, " ");
            archive_strcat(&set_text, word);
            archive_strcat(&set_text, "=");
            mtree::append_escaped(&set_text, name);
            return;
        }
        dropped |= bit;
        // /unset is needed only if an earlier /set put the keyword in force; otherwise there is
        // nothing to cancel.
        if ((w->set_keys & bit) != 0) {
            archive_strcat(&unset_text, " ");
            archive_strcat(&unset_text, word);
        }
    };
    // The test is repeated outside name_keyword because the argument already goes through front,
    // which is null when nothing was counted. In that case the bit has been taken out of write
    // above.
    if ((write & key_uname) != 0)
        name_keyword(key_uname, "uname", w->uid_counts.front->uname);
    if ((write & key_uid) != 0) {
        w->set_uid = static_cast<int64_t>(w->uid_counts.front_value);
        archive_string_sprintf(&set_text, " uid=%jd", static_cast<intmax_t>(w->set_uid));
    }
    if ((write & key_gname) != 0)
        name_keyword(key_gname, "gname", w->gid_counts.front->gname);
    if ((write & key_gid) != 0) {
        w->set_gid = static_cast<int64_t>(w->gid_counts.front_value);
        archive_string_sprintf(&set_text, " gid=%jd", static_cast<intmax_t>(w->set_gid));
    }
    if ((write & key_mode) != 0) {
        w->set_mode = static_cast<uint32_t>(w->mode_counts.front_value);
        archive_string_sprintf(&set_text, " mode=%o", w->set_mode);
    }
    if ((write & key_flags) != 0) {
        const mtree_node *front = w->fflags_counts.front;
        name_keyword(key_flags, "flags", front->fflags_text);
        if (!front->fflags_text.empty()) {
            w->set_fflags_set = front->fflags_set;
            w->set_fflags_clear = front->fflags_clear;
        }
    }
    // /unset comes first, so it cancels the old values before the new ones are set.
    if (unset_text.length != 0)
        archive_string_sprintf(&w->buf, "/unset%s\n", unset_text.s);
    if (set_text.length != 0)
        archive_string_sprintf(&w->buf, "/set%s\n", set_text.s);
    archive_string_free(&set_text);
    archive_string_free(&unset_text);
    w->set_keys = keys & ~dropped;
    w->set_processed = true;
}

bool is_special(uint32_t type)
{
    return type == AE_IFIFO || type == AE_IFCHR || type == AE_IFBLK || type == AE_IFLNK || type == AE_IFSOCK;
}

void append_escaped_keyword(archive_string *out, const char *word, const std::string &value)
{
    archive_strcat(out, word);
    mtree::append_escaped(out, value);
}

// Writes the line of one node, and for a directory the section head and the /set line before it.
// The order matters: write_set_line changes the values in force, and the keyword choice below
// compares against the new ones.
int write_entry_line(archive_write *a, mtree_writer *w, mtree_node *n)
{
    if (n->dir != nullptr) {
        if (w->classic) {
            if (!w->dironly)
                archive_strappend_char(&w->buf, '\n');
            // The path is escaped so that no name can end the comment line.
            archive_strcat(&w->buf, "# ");
            if (!n->parentdir.empty()) {
                mtree::append_escaped(&w->buf, n->parentdir);
                archive_strappend_char(&w->buf, '/');
            }
            mtree::append_escaped(&w->buf, n->basename);
            archive_strappend_char(&w->buf, '\n');
        }
        if (w->output_global_set)
            write_set_line(w);
    }
    // A line that will be laid out goes to ebuf, so that format_line can measure it whole;
    // otherwise it is added to buf directly.
    bool formatted = w->classic || w->indent;
    archive_string *out = formatted ? &w->ebuf : &w->buf;
    if (w->classic) {
        mtree::append_escaped(out, n->basename);
    } else {
        // The top directory has no parentdir and gets no slash, so it comes out as "." alone,
        // while others come out as "./a/b".
        if (!n->parentdir.empty())
            mtree::append_escaped(out, n->parentdir);
        if (n->basename != ".")
            archive_strappend_char(out, '/');
        mtree::append_escaped(out, n->basename);
    }
    uint32_t keys = w->keys;
    if (w->set_keys != 0) {
        uint32_t s = w->set_keys;
        // An id and its name go together: if the id matches the one in force, both keywords are
        // left out, since equal ids are taken to have equal names.
        if ((s & (key_gid | key_gname)) != 0 && n->gid == w->set_gid)
            keys &= ~(key_gid | key_gname);
        if ((s & (key_uid | key_uname)) != 0 && n->uid == w->set_uid)
            keys &= ~(key_uid | key_uname);
        if ((s & key_flags) != 0 && n->fflags_set == w->set_fflags_set && n->fflags_clear == w->set_fflags_clear)
            keys &= ~key_flags;
        if ((s & key_mode) != 0 && n->mode == w->set_mode)
            keys &= ~key_mode;
        // type=file in force covers every type that the switch below would write as a file by
        // default, not just regular ones.
        if ((s & key_type) != 0 && ((w->set_type == AE_IFDIR && n->dir != nullptr) ||
                                    (w->set_type == AE_IFREG && !is_special(n->filetype) && n->filetype != AE_IFDIR)))
            keys &= ~key_type;
    }
    // A count of 1 says nothing about a file, and for directories the count is left out
    // altogether.
    if ((keys & key_nlink) != 0 && n->nlink >= 2 && n->filetype != AE_IFDIR)
        archive_string_sprintf(out, " nlink=%u", n->nlink);
    if ((keys & key_gname) != 0 && !n->gname.empty())
        append_escaped_keyword(out, " gname=", n->gname);
    if ((keys & key_uname) != 0 && !n->uname.empty())
        append_escaped_keyword(out, " uname=", n->uname);
    if ((keys & key_flags) != 0) {
        if (!n->fflags_text.empty())
            append_escaped_keyword(out, " flags=", n->fflags_text);
        else if (w->set_processed && (w->set_keys & key_flags) != 0)
            archive_strcat(out, " flags=none");
    }
    if ((keys & key_time) != 0)
        archive_string_sprintf(out, " time=%jd.%jd", static_cast<intmax_t>(n->mtime),
                               static_cast<intmax_t>(n->mtime_nsec));
    if ((keys & key_mode) != 0)
        archive_string_sprintf(out, " mode=%o", n->mode);
    if ((keys & key_gid) != 0)
        archive_string_sprintf(out, " gid=%jd", static_cast<intmax_t>(n->gid));
    if ((keys & key_uid) != 0)
        archive_string_sprintf(out, " uid=%jd", static_cast<intmax_t>(n->uid));
    if ((keys & key_inode) != 0)
        archive_string_sprintf(out, " inode=%jd", static_cast<intmax_t>(n->ino));
    if ((keys & key_resdevice) != 0)
        archive_string_sprintf(out, " resdevice=native,%ju,%ju", static_cast<uintmax_t>(n->devmajor),
                               static_cast<uintmax_t>(n->devminor));
    auto type_word = [&](const char *word) {
        if ((keys & key_type) != 0)
            archive_strcat(out, word);
    };
    auto device_words = [&] {
        if ((keys & key_device) != 0)
            archive_string_sprintf(out, " device=native,%ju,%ju", static_cast<uintmax_t>(n->rdevmajor),
                                   static_cast<uintmax_t>(n->rdevminor));
    };
    // The keywords that depend on the type come here: device numbers for character and block
    // devices, the target for links, and the size for files.
    switch (n->filetype) {
    case AE_IFIFO: type_word(" type=fifo"); break;
    case AE_IFCHR: type_word(" type=char"); device_words(); break;
    case AE_IFDIR: type_word(" type=dir"); break;
    case AE_IFBLK: type_word(" type=block"); device_words(); break;
    case AE_IFLNK:
        type_word(" type=link");
        if ((keys & key_link) != 0)
            append_escaped_keyword(out, " link=", n->symlink);
        break;
    case AE_IFSOCK: type_word(" type=socket"); break;
    default:
        type_word(" type=file");
        if ((keys & key_size) != 0)
            archive_string_sprintf(out, " size=%jd", static_cast<intmax_t>(n->size));
        break;
    }
    // The sums follow computed, the bits that were really run for this file, so a keyword without
    // a result is not written.
    if (n->reg != nullptr && (n->reg->computed & sum_cksum) != 0)
        archive_string_sprintf(out, " cksum=%ju", static_cast<uintmax_t>(n->reg->cksum));
    for (size_t i = 0; n->reg != nullptr && i < digest_count; ++i) {
        if ((n->reg->computed & sum_digest(i)) == 0)
            continue;
        archive_strcat(out, digest_keywords[i].word);
        const unsigned char *d = n->reg->digests[i];
        for (size_t j = 0; j < message_digest::size_of(digest_keywords[i].kind); ++j) {
            // High half first, then the low half, so the byte 0xA7 becomes "a7".
            archive_strappend_char(out, "0123456789abcdef"[d[j] >> 4]);
            archive_strappend_char(out, "0123456789abcdef"[d[j] & 15]);
        }
    }
    // The newline goes in before format_line, which treats it as part of the last word.
    archive_strappend_char(out, '\n');
    if (formatted)
        format_line(w);
    return flush_if_full(a, w);
}

// Closes a directory's section in the classic layout with ".." and, except for the top directory,
// a comment line naming the directory that ends.
int write_directory_end(archive_write *a, mtree_writer *w, mtree_node *d)
{
    if (d != w->root) {
        if (w->indent)
            append_spaces(&w->buf, w->depth * 4);
        archive_strcat(&w->buf, "# ");
        mtree::append_escaped(&w->buf, d->parentdir);
        archive_strappend_char(&w->buf, '/');
        mtree::append_escaped(&w->buf, d->basename);
        archive_strappend_char(&w->buf, '\n');
    }
    const char *end = w->dironly ? "..\n" : "..\n\n";
    // With indent the ".." passes through format_line to get the same indent as the comment line
    // above it.
    if (w->indent) {
        archive_strcat(&w->ebuf, end);
        format_line(w);
    } else {
        archive_strcat(&w->buf, end);
    }
    return flush_if_full(a, w);
}

// Depth first from the top directory: each directory's line, its files,
// then its subdirectories, all in ascending byte order of their names.
int write_tree(archive_write *a, mtree_writer *w)
{
    mtree_node *d = w->root;
    w->depth = 0;
    while (true) {
        // The counts are taken over this directory's children before its own line, as the /set
        // line comes ahead of both.
        if (w->output_global_set)
            count_children(a, w, d);
        int r = AR_OK;
        // The full-path layout skips a made-up directory, because its path appears in the lines of
        // its children. Their /set line is still written, since the children are compared against
        // it.
        if (!d->dir->is_virtual || w->classic)
            r = write_entry_line(a, w, d);
        else if (w->output_global_set)
            write_set_line(w);
        if (r != AR_OK)
            return r;
        ++w->depth;
        // Subdirectories are only noted in this pass. Their sections must come after all files, so
        // that the files stay under their own directory and its /set values.
        d->dir->child_dirs.clear();
        mtree_node *last_dir = nullptr;
        for_each_child(*d->dir, [&](mtree_node *child) {
            if (child->dir != nullptr) {
                // The link may be left from an earlier chain, so it is cleared; the last child
                // keeps null, which tells the climb below that no sibling follows.
                child->next_sibling = nullptr;
                if (last_dir != nullptr)
                    last_dir->next_sibling = child;
                last_dir = child;
                d->dir->child_dirs.push_back(child);
            } else if (r == AR_OK) {
                // The visit cannot be stopped early, so after an error the remaining files are
                // passed over and r keeps the first failure.
                r = write_entry_line(a, w, child);
            }
        });
        --w->depth;
        if (r != AR_OK)
            return r;
        // Goes down without recursion, so deeply nested paths use no call stack. The way back is
        // found through next_sibling and parent.
        if (!d->dir->child_dirs.empty()) {
            if (w->indent)
                ++w->depth;
            d = d->dir->child_dirs.front();
            continue;
        }
        if (w->classic && (r = write_directory_end(a, w, d)) != AR_OK)
            return r;
        if (d == w->root)
            return AR_OK;
        // Climbs until a sibling is waiting, ending each parent on the way. With "a" holding "c",
        // and "b" beside "a", the ends come as c, a, then b is written and ended, then the top
        // directory.
        while (d->next_sibling == nullptr) {
            if (w->indent)
                --w->depth;
            d = d->parent;
            if (w->classic && (r = write_directory_end(a, w, d)) != AR_OK)
                return r;
            if (d == w->root)
                return AR_OK;
        }
        d = d->next_sibling;
    }
}

// ---- the format operations ----

int mtree_options(archive_write *a, const char *key, const char *value)
{
    mtree_writer *w = state_of(a);
    bool on = value != nullptr;
    // Every name handled below starts with a letter from a to u, so other keys are turned away at
    // once. A new option outside that range would need this test changed.
    if (key[0] < 'a' || key[0] > 'u')
        return AR_WARN;
    for (const auto &k : keyword_names) {
        if (k.name == key) {
            // A null value means the option is switched off. Options add up in the order they are
            // given, starting from default_keys.
            w->keys = on ? (w->keys | k.bits) : (w->keys & ~k.bits);
            return AR_OK;
        }
    }
    if (std::strcmp(key, "dironly") == 0)
        w->dironly = on;
    else if (std::strcmp(key, "indent") == 0)
        w->indent = on;
    else if (std::strcmp(key, "use-set") == 0)
        w->output_global_set = on;
    else
        return AR_WARN;
    return AR_OK;
}

int mtree_write_header(archive_write *a, archive_entry *entry)
{
    mtree_writer *w = state_of(a);
    // Waits for the first entry because the options may still change until then. Without any entry
    // the "#mtree" line is not written.
    if (w->first) {
        w->first = false;
        archive_strcat(&w->buf, "#mtree\n");
        // If none of the chosen keywords can stand in a /set line, the lines and the counting for
        // them are switched off for the whole manifest.
        if ((w->keys & set_line_keys) == 0)
            w->output_global_set = false;
    }
    int64_t size = archive_entry_size(entry);
    // Set before a dironly entry is left out, so that the data of such an entry is still accepted
    // up to its size. A negative size counts as 0.
    w->entry_bytes_remaining = size > 0 ? static_cast<uint64_t>(size) : 0;
    w->current = nullptr;
    if (w->dironly && archive_entry_filetype(entry) != AE_IFDIR)
        return AR_OK;
    std::unique_ptr<mtree_node> node;
    int r;
    try {
        node = make_node(entry);
        // Checked before the node enters the tree, so a refused entry leaves no trace there and
        // the entries after it can go on.
        if (!fits_a_line(*node)) {
            archive_set_error(a, AR_ERRNO_MISC, "Pathname too long for the mtree format");
            return AR_FAILED;
        }
        r = insert_node(a, w, std::move(node));
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for a mtree entry");
        return AR_FATAL;
    }
    // AR_WARN from a merged duplicate is not passed on: the entry continues like a new one and the
    // caller gets AR_OK. For a repeated file the sums are computed again and replace the old ones.
    if (r < AR_WARN)
        return r;
    if (w->current->reg != nullptr) {
        w->compute_sum = 0;
        if ((w->keys & key_cksum) != 0) {
            w->crc = 0;
            w->crc_len = 0;
            w->compute_sum = sum_cksum;
        }
        for (size_t i = 0; i < digest_count; ++i) {
            // Drops a state left by an earlier entry, so each file starts from a fresh one.
            w->digests[i].reset();
            if ((w->keys & digest_keywords[i].bit) == 0)
                continue;
            w->digests[i].reset(new (std::nothrow) message_digest(digest_keywords[i].kind));
            if (w->digests[i] == nullptr) {
                archive_set_error(a, ENOMEM, "Can't allocate memory");
                return AR_FATAL;
            }
            // The bit is set only after the object exists, so a set bit means that digests[i] is
            // not null. The write and finish steps rely on this.
            w->compute_sum |= sum_digest(i);
        }
        w->current->reg->computed = w->compute_sum;
    }
    return AR_OK;
}

ar_ssize_t mtree_write_data(archive_write *a, const void *buffer, size_t length)
{
    mtree_writer *w = state_of(a);
    // Takes no more than the entry's stated size. With a size of 10 and two writes of 8 bytes, the
    // calls return 8 and 2, and the sums cover exactly those 10 bytes.
    size_t n = length < w->entry_bytes_remaining ? length : static_cast<size_t>(w->entry_bytes_remaining);
    w->entry_bytes_remaining -= n;
    if (w->current != nullptr && w->current->reg != nullptr) {
        if ((w->compute_sum & sum_cksum) != 0) {
            w->crc = cksum_update(w->crc, static_cast<const unsigned char *>(buffer), n);
            w->crc_len += n;
        }
        for (size_t i = 0; i < digest_count; ++i) {
            if ((w->compute_sum & sum_digest(i)) != 0)
                w->digests[i]->update(buffer, n);
        }
    }
    return static_cast<ar_ssize_t>(n);
}

int mtree_finish_entry(archive_write *a)
{
    mtree_writer *w = state_of(a);
    mtree_node *n = w->current;
    if (n == nullptr)
        return AR_OK;
    // Cleared first, so a second call for the same entry does nothing and cannot finish the sums
    // twice.
    w->current = nullptr;
    if (n->reg == nullptr)
        return AR_OK;
    if ((w->compute_sum & sum_cksum) != 0) {
        // The POSIX cksum also covers the length, lowest byte first and without leading zero
        // bytes: 300 is 0x12C and adds 0x2C and then 0x01. An empty file adds nothing, so its
        // result is ~0, or 4294967295.
        for (uint64_t len = w->crc_len; len != 0; len >>= 8) {
            unsigned char byte = static_cast<unsigned char>(len & 0xFF);
            w->crc = cksum_update(w->crc, &byte, 1);
        }
        n->reg->cksum = ~w->crc;
    }
    for (size_t i = 0; i < digest_count; ++i) {
        if ((w->compute_sum & sum_digest(i)) != 0)
            w->digests[i]->finish(n->reg->digests[i]);
        w->digests[i].reset();
    }
    n->reg->computed = w->compute_sum;
    return AR_OK;
}

int mtree_close(archive_write *a)
{
    mtree_writer *w = state_of(a);
    // There is no root if no entry was collected. Nothing but the text already in buf, if any, is
    // then emitted.
    if (w->root != nullptr) {
        int r;
        try {
            r = write_tree(a, w);
        } catch (const std::bad_alloc &) {
            archive_set_error(a, ENOMEM, "Can't allocate memory");
            r = AR_FATAL;
        }
        // Any failure in the tree is made fatal here, since part of the manifest may already have
        // gone out.
        if (r != AR_OK)
            return AR_FATAL;
    }
    // A last block size of 1 keeps the output from being padded, so the text ends with its last
    // line.
    archive_write_set_bytes_in_last_block(a, 1);
    return __archive_write_emit(a, w->buf.s, w->buf.length);
}

int mtree_free(archive_write *a)
{
    delete state_of(a);
    // Cleared so that no later call finds the deleted writer; deleting a null pointer would do
    // nothing.
    a->format_data = nullptr;
    return AR_OK;
}

constexpr write_format_ops mtree_ops = {
    .options = mtree_options,
    .write_header = mtree_write_header,
    .write_data = mtree_write_data,
    .finish_entry = mtree_finish_entry,
    .close = mtree_close,
    .free = mtree_free,
};

int select_mtree(archive_handle *handle, const char *function, bool classic)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, function) == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    // A format chosen earlier is released before the new one takes its place, or its state would
    // be lost when format_data is overwritten.
    __archive_write_release_format(a);
    auto *w = new (std::nothrow) mtree_writer;
    if (w == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate mtree data");
        return AR_FATAL;
    }
    w->classic = classic;
    // The classic layout uses /set lines from the start and the other one does not; the "use-set"
    // option can change either before the first entry.
    w->output_global_set = classic;
    a->format_data = w;
    a->format_name = "mtree";
    a->format = mtree_ops;
    a->archive_format = AR_FORMAT_MTREE;
    a->archive_format_name = "mtree";
    return AR_OK;
}

}  // namespace

int archive_write_set_format_mtree(archive_handle *handle)
{
    return select_mtree(handle, "archive_write_set_format_mtree", false);
}

int archive_write_set_format_mtree_classic(archive_handle *handle)
{
    return select_mtree(handle, "archive_write_set_format_mtree_classic", true);
}
