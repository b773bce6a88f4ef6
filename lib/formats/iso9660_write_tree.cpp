// The ISO 9660 writer's directory trees: canonical paths, insertion, the
// Joliet tree, Rock Ridge relocation of deep directories, the identifiers
// of both volumes with their collision counters, and directory numbering.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "core/charset.h"
#include "formats/iso9660_write.h"
#include "tessarolin/entry.h"

namespace iso9660_write {

namespace {

// Orders siblings by basename for the red-black tree. The cast from rb_node to node works only
// while the link sits at the very start of node.
int compare_children(const rb_node *x, const rb_node *y)
{
    return reinterpret_cast<const node *>(x)->key().compare(reinterpret_cast<const node *>(y)->key());
}

// The untyped key must point to a std::string, which is what find_child passes. The order has to
// match compare_children, or lookups would go down the wrong branch.
int compare_child_key(const rb_node *n, const void *key)
{
    return reinterpret_cast<const node *>(n)->key().compare(*static_cast<const std::string *>(key));
}

constexpr rb_tree_ops children_ops = {compare_children, compare_child_key};

// Hard link groups are keyed by their path, with the same cast rule as for nodes: the rb_node must
// be at the start of hardlink_group.
int compare_groups(const rb_node *x, const rb_node *y)
{
    return reinterpret_cast<const hardlink_group *>(x)->path.compare(reinterpret_cast<const hardlink_group *>(y)->path);
}

int compare_group_key(const rb_node *n, const void *key)
{
    return reinterpret_cast<const hardlink_group *>(n)->path.compare(*static_cast<const std::string *>(key));
}

constexpr rb_tree_ops group_ops = {compare_groups, compare_group_key};

// Joins the two halves that set_record_path splits. An entry directly under the root has an empty
// parentdir and gets no leading slash.
std::string path_of(const file_record *f)
{
    return f->parentdir.empty() ? f->basename : f->parentdir + "/" + f->basename;
}

node *find_child(node *dir, const std::string &name)
{
    return reinterpret_cast<node *>(rb_tree_find(&dir->children, &name));
}

// Puts the child in two indexes: the tree for lookup by name and child_list for ordered walks. The
// insert result is not looked at, so callers first make sure with find_child that the name is
// free. The child's file must already be set, because the tree compares through key().
void add_child(node *dir, node *child)
{
    child->parent = dir;
    rb_tree_insert(&dir->children, &child->link);
    dir->child_list.push_back(child);
}

}  // namespace

node::node() { rb_tree_init(&children, &children_ops); }

const std::string &node::key() const { return file->basename; }

void init_trees(state *s) { rb_tree_init(&s->group_tree, &group_ops); }

// Rebuilds the path one component at a time, dropping empty parts and "." parts, so leading,
// doubled and trailing slashes disappear. For example, "/a//b/./c" becomes "a/b/c", and an empty
// path stays empty. The tree walks below split on single slashes and rely on this form.
std::string canonical_path(std::string path)
{
    std::string out;
    std::vector<size_t> starts;  // where each kept component begins in out
    size_t at = 0;
    // The bound includes path.size() so that the last component is handled; at then becomes size +
    // 1 and ends the loop.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part(path.data() + at, end - at);
        if (part == "..") {
            // A trailing "/.." is only cut; an inner one removes the component before it.
            if (end != path.size() && !starts.empty()) {
                // Cuts the last component together with the slash before it. For "a/b/../c" the
                // starts are 0 and 2, so out shrinks from "a/b" to "a" and ends as "a/c". A
                // component starting at 0 has no slash before it, hence the separate case. With
                // nothing left to remove, ".." is simply dropped.
                out.resize(starts.back() == 0 ? 0 : starts.back() - 1);
                starts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            starts.push_back(out.size());
            out += part;
        }
        at = end + 1;
    }
    return out;
}

// Splits at the last slash: "a/b/c" gives parentdir "a/b" and basename "c", and a path without a
// slash gets an empty parentdir.
void set_record_path(file_record *file, const std::string &path)
{
    const size_t slash = path.rfind('/');
    file->parentdir = slash == std::string::npos ? std::string{} : path.substr(0, slash);
    file->basename = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The state owns every node through a unique_ptr, so the raw pointers kept in parents, child lists
// and queues stay valid while more nodes are added. The node is not linked anywhere yet.
node *new_node(state *s, file_record *file, bool is_dir)
{
    s->nodes.push_back(std::make_unique<node>());
    node *n = s->nodes.back().get();
    n->file = file;
    n->is_dir = is_dir;
    return n;
}

// Makes a directory record for which no entry was supplied: owned by 0/0, mode 0555, two links.
// Its path and Joliet name are left to the caller. It throws std::bad_alloc when no entry can be
// allocated, and the unique_ptr then releases the record.
file_record *new_virtual_dir(state *s)
{
    auto owned = std::make_unique<file_record>();
    owned->entry = archive_entry_new(nullptr);
    if (owned->entry == nullptr)
        throw std::bad_alloc();
    archive_entry_set_mode(owned->entry, AE_IFDIR | 0555);
    archive_entry_set_uid(owned->entry, 0);
    archive_entry_set_gid(owned->entry, 0);
    archive_entry_set_nlink(owned->entry, 2);
    s->files.push_back(std::move(owned));
    return s->files.back().get();
}

// UTF-8 text as UTF-16BE bytes, through its wide form; 0 or -1 as the
// conversions answer.
int utf16be_of_utf8(archive_write *a, const std::string &text, charset_conversion *to_utf16be, archive_string *out)
{
    charset_conversion *from_utf8 = charset_conversion_from(a, "UTF-8", 1);
    if (from_utf8 == nullptr)
        return -1;
    archive_wstring wide;
    // The second conversion runs only if the first returned 0, so a failure here leaves out
    // untouched.
    int r = wide_append_from_codepage(&wide, text.data(), text.size(), from_utf8);
    if (r == 0)
        r = narrow_append_from_codepage(out, wide.s, wide.length, to_utf16be);
    archive_string_free(&wide);
    return r;
}

// Fills basename_utf16be from the basename. A conversion failure other than lack of memory gives
// only AR_WARN, and whatever was converted is still kept; the callers here stop on AR_FATAL alone.
int set_joliet_name(archive_write *a, file_record *file)
{
    charset_conversion *sc = charset_conversion_to(a, "UTF-16BE", 1);
    if (sc == nullptr)
        return AR_FATAL;
    archive_string converted;
    // Cleared first and read straight after the conversion, so that neither an older errno nor one
    // set by the free below is taken for this conversion's ENOMEM.
    errno = 0;
    const int r = file->utf8_names
                      ? utf16be_of_utf8(a, file->basename, sc, &converted)
                      : archive_string_copy_converted(&converted, file->basename.data(), file->basename.size(), sc);
    const int error = errno;
    if (converted.s != nullptr)
        file->basename_utf16be.assign(converted.s, converted.length);
    archive_string_free(&converted);
    if (r == 0)
        return AR_OK;
    if (error == ENOMEM) {
        archive_set_error(a, ENOMEM, "Can't allocate memory for UTF-16BE");
        return AR_FATAL;
    }
    archive_set_error(a, AR_ERRNO_MISC,
                      "A filename cannot be converted to UTF-16BE;You should disable making Joliet extension");
    return AR_WARN;
}

// Walks parentdir from the root, creating virtual directories for the missing steps, then adds the
// file. For "a/b/c" in an empty tree it makes "a" and "a/b" first. If the name is already there
// with the same type, the two are merged and *existing is set to the surviving record; otherwise
// *existing stays null and the new node refers to file. The record's path must already be
// canonical, since an empty component would become a directory of its own.
int tree_insert(archive_write *a, state *s, file_record *file, file_record **existing)
{
    *existing = nullptr;
    node *dir = s->primary.root;
    std::string prefix;
    size_t at = 0;
    while (!file->parentdir.empty() && at <= file->parentdir.size()) {
        size_t end = file->parentdir.find('/', at);
        if (end == std::string::npos)
            end = file->parentdir.size();
        const std::string part = file->parentdir.substr(at, end - at);
        if (part.size() > 255) {
            archive_set_error(a, AR_ERRNO_MISC, "A name buffer is too small");
            return AR_FATAL;
        }
        node *child = find_child(dir, part);
        if (child == nullptr) {
            file_record *v = new_virtual_dir(s);
            set_record_path(v, prefix.empty() ? part : prefix + "/" + part);
            // The new directory's name is cut from this file's path, so it must be converted from
            // the same character set.
            v->utf8_names = file->utf8_names;
            if (s->opt.joliet != joliet_mode::off && set_joliet_name(a, v) == AR_FATAL)
                return AR_FATAL;
            child = new_node(s, v, true);
            child->is_virtual = true;
            add_child(dir, child);
        } else if (!child->is_dir) {
            archive_set_error(a, AR_ERRNO_MISC, "`%s' is not directory, we cannot insert `%s' ",
                              path_of(child->file).c_str(), path_of(file).c_str());
            return AR_FAILED;
        }
        prefix = prefix.empty() ? part : prefix + "/" + part;
        dir = child;
        at = end + 1;
    }
    node *found = find_child(dir, file->basename);
    if (found == nullptr) {
        add_child(dir, new_node(s, file, file->filetype() == AE_IFDIR));
        return AR_OK;
    }
    if (found->file->filetype() != file->filetype()) {
        archive_set_error(a, AR_ERRNO_MISC, "Found duplicate entries `%s' and its file type is different",
                          path_of(file).c_str());
        return AR_FAILED;
    }
    // The later entry's metadata replaces the earlier; the stored content stays.
    file_record *old = found->file;
    // Saved before the swap, because afterwards old->entry is the newcomer's entry and carries its
    // size.
    const int64_t size = archive_entry_size(old->entry);
    const bool size_set = archive_entry_size_is_set(old->entry) != 0;
    // A swap, not a copy: the caller's record ends up holding the replaced entry.
    std::swap(old->entry, file->entry);
    if (size_set)
        archive_entry_set_size(old->entry, size);
    else
        archive_entry_unset_size(old->entry);
    old->symlink = file->symlink;
    // A directory first made only as a step in some path now has an entry of its own.
    found->is_virtual = false;
    *existing = old;
    return AR_OK;
}

// Returns null as soon as one step is missing. A path running through a plain file also ends in
// null, because children are only ever added to directories. The path must be in canonical form.
node *tree_find(state *s, const std::string &path)
{
    node *n = s->primary.root;
    size_t at = 0;
    while (n != nullptr && at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        n = find_child(n, path.substr(at, end - at));
        at = end + 1;
    }
    return n;
}

// Copies the primary tree's shape into new nodes that share the file records, so each volume has
// its own identifiers, numbers and order. Only child_list is filled, so find_child does not work
// on the copies. It has to run before name_volumes, which relocates primary directories and, with
// Joliet on, starts from this root.
void build_joliet_tree(state *s)
{
    s->joliet.joliet = true;
    s->joliet.root = new_node(s, s->primary.root->file, true);
    // An explicit stack instead of recursion, so deep trees do not use up the call stack. Visiting
    // order does not matter, as each child list is copied in its own order.
    std::vector<std::pair<node *, node *>> todo{{s->primary.root, s->joliet.root}};
    while (!todo.empty()) {
        auto [from, to] = todo.back();
        todo.pop_back();
        for (node *c : from->child_list) {
            node *copy = new_node(s, c->file, c->is_dir);
            copy->parent = to;
            to->child_list.push_back(copy);
            if (c->is_dir)
                todo.emplace_back(c, copy);
        }
    }
}

namespace {

// ---- identifiers ----

// An identifier in its parts: name, separator, extension and version. The
// collision counter replaces the end of the name part.
struct naming {
    std::string name, dot, ext, version;
    size_t name_max = 0;  // in bytes
    std::string assembled() const { return name + dot + ext + version; }
};

// Compares ISO 9660 identifiers: name parts padded with spaces, then extensions.
int compare_iso(const std::string &x, const std::string &y)
{
    auto split = [](const std::string &id, std::string_view *name, std::string_view *ext) {
        std::string_view v(id);
        v = v.substr(0, v.find(';'));
        const size_t dot = v.find('.');
        *name = v.substr(0, dot);
        *ext = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
    };
    auto padded = [](std::string_view p, std::string_view q) {
        const size_t n = std::max(p.size(), q.size());
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = i < p.size() ? static_cast<unsigned char>(p[i]) : ' ';
            const unsigned char d = i < q.size() ? static_cast<unsigned char>(q[i]) : ' ';
            if (c != d)
                return c < d ? -1 : 1;
        }
        return 0;
    };
    std::string_view xn, xe, yn, ye;
    split(x, &xn, &xe);
    split(y, &yn, &ye);
    const int r = padded(xn, yn);
    return r != 0 ? r : padded(xe, ye);
}

// Compares Joliet identifiers with zero padding.
int compare_joliet(const std::string &x, const std::string &y)
{
    const size_t n = std::max(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
        const unsigned char d = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
        if (c != d)
            return c < d ? -1 : 1;
    }
    return 0;
}

bool is_d_character(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'; }

// A record shown as a directory: directories and relocation placeholders.
bool named_as_dir(const node *n) { return n->is_dir || n->relocated != nullptr; }

// Builds the primary identifier, already cut to the limits of the chosen level. Uniqueness is left
// to name_children, which needs name_max to know how far the name part may reach once a counter is
// added.
naming iso_naming(const node *n, const options &o)
{
    const bool dir = named_as_dir(n);
    std::string text = n->file->basename;
    naming out;
    if (o.iso_level == 4) {
        const size_t total = o.rockridge != rockridge_mode::off ? 193 : 207;
        for (char &c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F)
                c = '_';
        }
        const size_t dot = dir ? std::string::npos : text.rfind('.');
        out.name = text.substr(0, dot);
        if (dot != std::string::npos && dot + 1 < text.size()) {
            out.dot = ".";
            // Keeping at most total - 1 bytes leaves room for the dot, so the subtraction for
            // name_max cannot go below zero.
            out.ext = text.substr(dot + 1, total - 1);
        }
        out.name_max = total - out.dot.size() - out.ext.size();
        out.name.resize(std::min(out.name.size(), out.name_max));
        return out;
    }
    // Done before the search for the last dot, so a leading dot never starts an extension:
    // ".profile" becomes name "_PROFILE" with an empty extension.
    if (!text.empty() && text[0] == '.')
        text[0] = '_';
    // Only the last dot of a file survives as separator; others become '_'. "archive.tar.gz" gives
    // "ARCHIVE_TAR" and "GZ". For directories no index matches, so every dot is replaced.
    const size_t last_dot = dir ? std::string::npos : text.rfind('.');
    for (size_t i = 0; i < text.size(); ++i) {
        char &c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (i == last_dot)
            continue;
        else if (!is_d_character(static_cast<unsigned char>(c)))
            c = '_';
    }
    out.name = text.substr(0, last_dot);
    if (last_dot != std::string::npos)
        out.ext = text.substr(last_dot + 1);
    if (dir) {
        out.name_max = o.iso_level == 1 ? 8 : 31;
    } else {
        out.dot = ".";
        if (o.allow_vernum)
            out.version = ";1";
        if (o.iso_level == 1) {
            out.ext.resize(std::min<size_t>(out.ext.size(), 3));
            out.name_max = 8;
        } else if (out.ext.empty()) {
            out.name_max = 30;
        } else {
            out.ext.resize(std::min<size_t>(out.ext.size(), 30));
            // Name and extension share 30 characters at these levels: with "GZ" the name may take
            // 28.
            out.name_max = 30 - out.ext.size();
        }
    }
    out.name.resize(std::min(out.name.size(), out.name_max));
    return out;
}

// Cuts UTF-16BE text to `units` units without splitting a surrogate pair.
void cut_utf16(std::string &text, size_t units)
{
    if (text.size() <= units * 2)
        return;
    size_t keep = units * 2;
    // The last unit that would be kept. If it is a high surrogate, its partner lies past the cut,
    // so it goes too: at 64 units the text then ends at 126 bytes instead of 128. units must be at
    // least 1.
    const auto high = static_cast<unsigned char>(text[keep - 2]);
    if (high >= 0xD8 && high <= 0xDB)
        keep -= 2;
    text.resize(keep);
}

// Builds the Joliet identifier in whole two-byte units. Cutting comes before the search for the
// dot, so the offsets found stay valid and name, dot and extension together already fit.
naming joliet_naming(const node *n, const options &o)
{
    const size_t units = o.joliet == joliet_mode::long_names ? 103 : 64;
    std::string text = n->file->basename_utf16be;
    // Drops a lone odd byte, so the loops below can read in pairs.
    text.resize(text.size() & ~size_t{1});
    if (text.empty())
        text = std::string("\0_", 2);  // a name that could not be converted at all
    cut_utf16(text, units);
    size_t last_dot = std::string::npos;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const auto hi = static_cast<unsigned char>(text[i]);
        const auto lo = static_cast<unsigned char>(text[i + 1]);
        // Requiring a zero high byte keeps other characters intact, such as U+012A, whose low byte
        // equals '*'.
        if (hi == 0 && (lo < 0x20 || std::strchr("*/:;?\\", lo) != nullptr)) {
            text[i + 1] = '_';
        }
        if (hi == 0 && lo == '.' && !named_as_dir(n))
            last_dot = i;
    }
    naming out;
    out.name = text.substr(0, last_dot);
    if (last_dot != std::string::npos) {
        out.dot = text.substr(last_dot, 2);
        out.ext = text.substr(last_dot + 2);
    }
    // For "a.txt" at 64 units this is 128 - 2 - 6 = 120 bytes.
    out.name_max = units * 2 - out.dot.size() - out.ext.size();
    return out;
}

constexpr char base36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The number of values three base-36 digits can hold, 46656; a larger counter would repeat earlier
// digits.
constexpr int max_variants = 36 * 36 * 36;

// Names the children of one directory, resolving collisions after sorting,
// then orders them by identifier.
int name_children(archive_write *a, node *dir, const options &o, bool joliet)
{
    std::vector<node *> &kids = dir->child_list;
    std::vector<naming> names;
    names.reserve(kids.size());
    for (node *k : kids) {
        names.push_back(joliet ? joliet_naming(k, o) : iso_naming(k, o));
        k->identifier = names.back().assembled();
    }
    int (*compare)(const std::string &, const std::string &) = joliet ? compare_joliet : compare_iso;
    std::vector<size_t> order(kids.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return compare(kids[x]->identifier, kids[y]->identifier) < 0;
    });
    // Holds every initial identifier from the start, so a generated name cannot take one that a
    // later child already has.
    std::set<std::string> taken;
    for (node *k : kids)
        taken.insert(k->identifier);
    std::set<std::string> seen;
    std::map<std::string, int> next_counter;
    for (size_t i : order) {
        node *k = kids[i];
        if (seen.insert(k->identifier).second)
            continue;
        const naming &n = names[i];
        // One counter per original identifier, so a long run of duplicates does not start again
        // from zero. It is not advanced on success; the next duplicate finds that value in taken
        // and moves on.
        int &counter = next_counter[k->identifier];
        const size_t unit = joliet ? 2 : 1;
        // Leaves room for three digits. The test keeps the unsigned subtraction from wrapping
        // around.
        const size_t room = n.name_max >= 3 * unit ? n.name_max - 3 * unit : 0;
        std::string stem = n.name.substr(0, std::min(n.name.size(), room));
        stem.resize(stem.size() / unit * unit);
        for (;; ++counter) {
            if (counter >= max_variants) {
                archive_set_error(a, ERANGE, "Too many duplicated identifiers");
                return AR_FATAL;
            }
            std::string digits;
            // Takes the lowest digit first and inserts at the front, so 37 gives "011". For Joliet
            // a zero high byte goes before each digit.
            for (int v = counter, d = 0; d < 3; ++d, v /= 36) {
                digits.insert(digits.begin(), base36[v % 36]);
                if (joliet)
                    digits.insert(digits.begin(), '\0');
            }
            std::string candidate = stem + digits + n.dot + n.ext + n.version;
            if (taken.insert(candidate).second) {
                k->identifier = std::move(candidate);
                seen.insert(k->identifier);
                break;
            }
        }
    }
    // Sorted again because the new names may belong elsewhere; number_directories takes its order
    // from this list.
    std::stable_sort(kids.begin(), kids.end(),
                     [&](const node *x, const node *y) { return compare(x->identifier, y->identifier) < 0; });
    return AR_OK;
}

// ---- relocation and depth ----

// The directory '/rr_moved', made when the first directory must move there.
int rr_moved_dir(archive_write *a, state *s, node **out)
{
    if (*out != nullptr)
        return AR_OK;
    node *root = s->primary.root;
    node *found = find_child(root, "rr_moved");
    if (found != nullptr && !found->is_dir) {
        archive_set_error(a, AR_ERRNO_MISC,
                          "Unable to relocate directories into rr_moved: the existing entry is not a directory");
        return AR_FATAL;
    }
    if (found == nullptr) {
        file_record *f = new_virtual_dir(s);
        f->basename = "rr_moved";
        archive_entry_set_mtime(f->entry, s->volume_time, 0);
        archive_entry_set_atime(f->entry, s->volume_time, 0);
        archive_entry_set_ctime(f->entry, s->volume_time, 0);
        if (s->opt.joliet != joliet_mode::off && set_joliet_name(a, f) == AR_FATAL)
            return AR_FATAL;
        found = new_node(s, f, true);
        add_child(root, found);
        // Set by hand, because the root was already processed by limit_depth and this node never
        // enters its queue.
        found->level = 1;
    }
    *out = found;
    return AR_OK;
}

// Breadth first: directories below the depth limit move into rr_moved with
// Rock Ridge, leaving a placeholder; without it they are left out.
int limit_depth(archive_write *a, state *s)
{
    const bool limited = s->opt.limit_depth && s->opt.iso_level != 4;
    const uint32_t limit = limited ? 8 : UINT32_MAX;
    const bool rockridge = s->opt.rockridge != rockridge_mode::off;
    node *rr_moved = nullptr;
    // Levels count as path depths do: the root's children are at level 1.
    std::vector<node *> queue{s->primary.root};
    s->primary.root->level = 0;
    int status = AR_OK;
    // Indexed because the queue grows inside the loop, and push_back may invalidate iterators.
    for (size_t qi = 0; qi < queue.size(); ++qi) {
        node *d = queue[qi];
        std::vector<node *> kept;
        for (node *c : d->child_list) {
            if (!c->is_dir || c == rr_moved) {
                kept.push_back(c);
                continue;
            }
            if (d->level < limit) {
                c->level = d->level + 1;
                queue.push_back(c);
                kept.push_back(c);
                continue;
            }
            if (!rockridge) {
                if (s->first_too_deep.empty())
                    s->first_too_deep = path_of(c->file);
                // The directory is not kept or queued, so its whole subtree drops out of the
                // primary volume. Only the first such path is recorded.
                status = AR_WARN;
                continue;
            }
            if (rr_moved_dir(a, s, &rr_moved) != AR_OK)
                return AR_FATAL;
            // Shares the directory's file record and points to it both ways. With is_dir false,
            // number_directories does not descend into it or number it.
            node *placeholder = new_node(s, c->file, false);
            placeholder->parent = d;
            placeholder->relocated = c;
            c->placeholder = placeholder;
            kept.push_back(placeholder);
            c->parent = rr_moved;
            // Does not disturb the list being walked: d is at the depth limit here, while rr_moved
            // is at level 1.
            rr_moved->child_list.push_back(c);
            c->level = rr_moved->level + 1;
            queue.push_back(c);
        }
        d->child_list = std::move(kept);
    }
    return status;
}

// Numbers the directories level by level (each level by parent number, then
// identifier), names every directory's children and lists them in that order.
int number_directories(archive_write *a, state *s, volume &v)
{
    v.directories.clear();
    v.directories.push_back(v.root);
    v.root->number = 1;
    for (size_t i = 0; i < v.directories.size(); ++i) {
        node *d = v.directories[i];
        if (name_children(a, d, s->opt, v.joliet) != AR_OK)
            return AR_FATAL;
        for (node *c : d->child_list) {
            if (c->is_dir) {
                c->parent = d;
                v.directories.push_back(c);
                // Taken after the push, so numbers start at 1 with the root and equal the index
                // plus one.
                c->number = static_cast<uint32_t>(v.directories.size());
            }
        }
    }
    // Parent numbers in an ISO 9660 path table are 16 bits wide.
    if (s->opt.limit_dirs && v.directories.size() > 65535) {
        archive_set_error(a, AR_ERRNO_MISC, "Too many directories(%d) over 65535",
                          static_cast<int>(v.directories.size()));
        return AR_FATAL;
    }
    return AR_OK;
}

// Joliet limits the full path of every name to 240 bytes.
int check_joliet_paths(archive_write *a, state *s)
{
    std::map<const node *, size_t> length{{s->joliet.root, 0}};
    for (node *d : s->joliet.directories) {
        const size_t base = length[d];
        for (node *c : d->child_list) {
            // The separator counts as one two-byte unit, except directly under the root. A
            // 120-byte directory holding a 118-byte name gives exactly 240 and passes; a 120-byte
            // name gives 242 and fails.
            const size_t total = base + (base == 0 ? 0 : 2) + c->identifier.size();
            if (total > 240) {
                archive_set_error(a, AR_ERRNO_MISC,
                                  "The regulation of Joliet extensions; A length of a full-pathname of `%s' is "
                                  "longer than 240 bytes, (p=%d, b=%d)",
                                  path_of(c->file).c_str(), static_cast<int>(total),
                                  static_cast<int>(c->identifier.size()));
                return AR_FATAL;
            }
            if (c->is_dir)
                length[c] = total;
        }
    }
    return AR_OK;
}

}  // namespace

// Runs the steps in their required order: depth limiting first, since it changes which directories
// exist, then numbering and naming of each volume. With Joliet on, build_joliet_tree must have run
// already.
int name_volumes(archive_write *a, state *s)
{
    const int status = limit_depth(a, s);
    // A warning about directories left out does not stop the work; it is carried through to the
    // final return.
    if (status < AR_WARN)
        return status;
    for (const auto &g : s->groups) {
        for (file_record *f : g->members)
            f->nlink = static_cast<uint32_t>(g->members.size());
    }
    if (number_directories(a, s, s->primary) != AR_OK)
        return AR_FATAL;
    if (s->opt.joliet != joliet_mode::off &&
        (number_directories(a, s, s->joliet) != AR_OK || check_joliet_paths(a, s) != AR_OK))
        return AR_FATAL;
    return status;
}

}  // namespace iso9660_write
