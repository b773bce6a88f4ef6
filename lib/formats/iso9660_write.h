// The ISO 9660 writer's state, shared by its files: the options, the file
// records and the two directory trees (primary and Joliet) built from them,
// and the steps of the image build at close.
//
// Entries arrive as header and data: each becomes a file record (a clone of
// the entry) placed in the primary tree; data goes to a temporary file. At
// close the trees are named for their volumes, laid out in blocks and the
// image is written in one pass, file contents copied from the temporary file.
#ifndef TESSAROLIN_FORMATS_ISO9660_WRITE_H
#define TESSAROLIN_FORMATS_ISO9660_WRITE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/iso9660_format.h"
#include "match/rb_tree.h"
#include "write/write_handle.h"

namespace iso9660_write {

constexpr uint32_t block = static_cast<uint32_t>(iso9660::block_size);
// The largest extent of a file stored in several extents.
constexpr int64_t max_extent_size = 0xFFFFF800;

enum class rockridge_mode : uint8_t { off, useful, strict };
enum class joliet_mode : uint8_t { off, on, long_names };
enum class boot_media : int8_t { automatic = -1, no_emulation = 0, floppy_1200k = 1, floppy_1440k = 2, floppy_2880k = 3, hard_disk = 4 };

struct options {
    std::string abstract_file, application_id, biblio_file, copyright_file, publisher;
    std::string volume_id = "CDROM";
    std::string boot, boot_catalog = "boot.catalog";
    bool application_id_set = false;  // otherwise the library's version text
    bool allow_vernum = true;
    bool boot_info_table = false;
    bool limit_depth = true;
    bool limit_dirs = true;
    bool pad = true;
    bool zisofs = false;
    uint16_t boot_load_seg = 0;
    uint16_t boot_load_size = 4;
    // "boot-type" given: no-emulation, fd (a floppy type chosen by size) or hard-disk.
    enum class boot_type : uint8_t { automatic, no_emulation, fd, hard_disk } boot_type = boot_type::automatic;
    int compression_level = 9;
    int iso_level = 1;
    joliet_mode joliet = joliet_mode::on;
    rockridge_mode rockridge = rockridge_mode::useful;
};

// One stretch of a file's content in the temporary file and in the image.
struct extent {
    int64_t offset = 0;  // in the temporary file
    int64_t size = 0;
    uint32_t blocks = 0;
    uint32_t location = 0;  // block in the image
};

struct hardlink_group;

struct file_record {
    archive_entry *entry = nullptr;  // owned clone
    std::string parentdir, basename;
    std::string basename_utf16be;  // Joliet; empty when Joliet is off
    // parentdir and basename hold the UTF-8 form of a path the code page
    // cannot express (what the narrow path getter gives for it).
    bool utf8_names = false;
    std::string symlink;
    hardlink_group *group = nullptr;
    // Whose content this record shows: itself, or the first of its hard-link group.
    file_record *content_owner = this;
    std::vector<extent> content;
    // zisofs: set when the content is a zisofs stream with a "ZF" entry.
    bool zisofs = false;
    uint8_t zisofs_log2 = 0;
    uint32_t zisofs_size = 0;  // uncompressed
    uint32_t nlink = 1;
    uint32_t serial = 0;  // the extent location of a record without data
    ~file_record();

    uint32_t filetype() const;
    int64_t content_size() const;
    uint32_t location() const;  // first extent, or the serial of a record without data
};

struct node {
    rb_node link;  // first member: the parent's children tree holds nodes by this
    file_record *file = nullptr;
    node *parent = nullptr;
    rb_tree children;
    std::vector<node *> child_list;  // in insertion order, then in identifier order once named
    bool is_virtual = false;  // made only as a parent
    bool is_dir = false;
    // Rock Ridge relocation: a placeholder's directory, and a relocated
    // directory's placeholder.
    node *relocated = nullptr;
    node *placeholder = nullptr;
    std::string identifier;  // ISO 9660 bytes, or UTF-16BE for Joliet
    // Directories, set by the layout.
    uint32_t number = 0;
    uint32_t level = 0;  // path depth: 0 for the root
    uint32_t location = 0;
    uint32_t blocks = 0;         // directory extent
    uint32_t continuation_blocks = 0;  // Rock Ridge continuation blocks after it

    node();
    const std::string &key() const;  // the name children are ordered by
};

struct hardlink_group {
    rb_node link;
    std::string path;
    std::vector<file_record *> members;
};

// One volume's tree and its directories in path-table order.
struct volume {
    node *root = nullptr;
    std::vector<node *> directories;
    uint32_t path_table_size = 0;
    uint32_t path_table_blocks = 0;  // each of L and M
    uint32_t path_table_l = 0, path_table_m = 0;
    bool joliet = false;
};

struct zisofs_writer {
    bool active = false;     // compressing the current file
    bool detecting = false;  // the first bytes decide whether the data already is zisofs
    bool candidate = false;  // stored raw: its header announces a zisofs stream
    std::string head;        // collected while detecting
    int64_t content_start = 0;
    uint64_t uncompressed = 0;
    uint32_t block_count = 0;
    std::vector<uint32_t> pointers;
    uint32_t pointer_index = 0;  // blocks compressed so far
    std::vector<unsigned char> block_buffer;
    size_t block_fill = 0;
    std::vector<unsigned char> out;
    z_stream stream{};
    bool stream_ready = false;
};

struct state {
    options opt;
    std::vector<std::unique_ptr<file_record>> files;
    std::vector<std::unique_ptr<node>> nodes;
    std::vector<std::unique_ptr<hardlink_group>> groups;
    rb_tree group_tree;
    std::vector<file_record *> data_files;  // in the order they were finished
    volume primary, joliet;
    file_record *current = nullptr;  // the regular file being stored
    int64_t entry_bytes_remaining = 0;
    bool multi_extent = false;  // levels 3 and 4 store files above 4 GiB in several extents
    int temp_fd = -1;
    int64_t temp_end = 0;
    zisofs_writer z;
    int64_t volume_time = 0;
    int32_t volume_offset = 0;  // local time's offset from UTC in 15-minute units
    uint32_t next_serial = 0xFFFFFFF0;
    // Boot.
    file_record *boot_image = nullptr;
    file_record *boot_catalog = nullptr;
    boot_media media = boot_media::no_emulation;
    int64_t boot_image_size = 0;  // as laid out
    uint32_t boot_catalog_block = 0, boot_image_block = 0;
    // Layout.
    uint32_t er_block = 0;
    uint32_t volume_blocks = 0;
    std::string first_too_deep;
    // The 64 KiB write buffer before __archive_write_emit.
    std::vector<unsigned char> wbuff;
    ~state();
};

inline state *state_of(archive_write *a) { return static_cast<state *>(a->format_data); }

// ---- the temporary file (iso9660_write.cpp) ----
int temp_write(archive_write *a, state *s, const void *bytes, size_t length);
int temp_read_at(archive_write *a, state *s, int64_t offset, void *bytes, size_t length);
int temp_write_at(archive_write *a, state *s, int64_t offset, const void *bytes, size_t length);

// ---- the write buffer (iso9660_write.cpp) ----
int wb_write(archive_write *a, state *s, const void *bytes, size_t length);
int wb_zeros(archive_write *a, state *s, size_t length);
int wb_flush(archive_write *a, state *s);

// ---- tree and naming (iso9660_write_tree.cpp) ----
// The canonical form of an entry path: '/' separators, no leading '/', './'
// or '../', no empty or '.' components. Empty when nothing is left.
std::string canonical_path(std::string path);
// The canonical form of a path given in an option ("boot", "boot-catalog"),
// its '\' made '/' as in entry paths: through the wide form when the text
// holds multibyte characters, whose second byte may be that of '\'.
std::string option_path(const std::string &text);
// The root's and the hard-link groups' trees.
void init_trees(state *s);
node *new_node(state *s, file_record *file, bool is_dir);
// A directory record made only as a parent (or the root): mode 040555,
// uid and gid 0, nlink 2, no times.
file_record *new_virtual_dir(state *s);
// The record's base name in UTF-16BE: AR_OK, AR_WARN (replaced characters)
// or AR_FATAL, with a message.
int set_joliet_name(archive_write *a, file_record *file);
// Sets the record's parent path and base name from its canonical path.
void set_record_path(file_record *file, const std::string &path);
// Inserts a record into the primary tree: AR_OK with *existing none when it
// was added, AR_OK with *existing set when the path was there already (its
// record updated), AR_FAILED or AR_FATAL with a message.
int tree_insert(archive_write *a, state *s, file_record *file, file_record **existing);
node *tree_find(state *s, const std::string &path);
// The Joliet tree over the primary tree's records.
void build_joliet_tree(state *s);
// Depth limit, relocation, link counts, identifiers and numbering of both trees.
int name_volumes(archive_write *a, state *s);

// ---- records, tables and descriptors (iso9660_write_records.cpp) ----
// Sizes every directory of a volume (blocks and continuation blocks).
void size_directories(state *s, volume &v);
void size_path_table(volume &v);
int write_descriptors(archive_write *a, state *s);
int write_info_block(archive_write *a, state *s);
int write_path_tables(archive_write *a, state *s, volume &v);
int write_directories(archive_write *a, state *s, volume &v);
int write_er_block(archive_write *a, state *s);
// The 7-byte directory-record date of a time, in local time.
void record_date(unsigned char *out, int64_t t);
int32_t local_offset_quarters(int64_t t);

// ---- zisofs (iso9660_write_zisofs.cpp) ----
// Prepares the current file; its data then goes through zisofs_data.
int zisofs_begin(archive_write *a, state *s, file_record *file);
int zisofs_data(archive_write *a, state *s, const unsigned char *bytes, size_t length);
int zisofs_finish(archive_write *a, state *s, file_record *file);
int zisofs_free(archive_write *a, state *s);

// ---- El Torito (iso9660_write_boot.cpp) ----
int prepare_boot(archive_write *a, state *s);
int patch_boot_info_table(archive_write *a, state *s);
int write_boot_record(archive_write *a, state *s);
int write_boot_catalog(archive_write *a, state *s);

}  // namespace iso9660_write

#endif
