// El Torito for the ISO 9660 writer: the boot image chosen by "boot", the
// boot catalog file, the boot record descriptor and the boot information
// table patched into the image.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "formats/iso9660_write.h"
#include "tessarolin/entry.h"

namespace iso9660_write {

namespace {

// Handles the bootable image in stages around the layout. prepare_boot finds the boot file in the
// primary tree, takes it out of the ordinary data files, picks the emulation type and adds the
// catalog file through make_catalog. patch_boot_info_table and the two write functions use block
// numbers held in the state, so these have to be assigned before they run. The patch changes the
// temporary file and must therefore come before the contents are copied into the image.
constexpr int64_t floppy_1200k = 1228800;
constexpr int64_t floppy_1440k = 1474560;
constexpr int64_t floppy_2880k = 2949120;

// The catalog file at its path: a new record, or the entry already there.
int make_catalog(archive_write *a, state *s)
{
    const std::string path = option_path(s->opt.boot_catalog);
    auto owned = std::make_unique<file_record>();
    file_record *catalog = owned.get();
    catalog->entry = archive_entry_new(nullptr);
    if (catalog->entry == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    archive_entry_copy_pathname(catalog->entry, path.c_str());
    archive_entry_set_mode(catalog->entry, AE_IFREG | 0444);
    archive_entry_set_size(catalog->entry, block);
    archive_entry_set_uid(catalog->entry, 0);
    archive_entry_set_gid(catalog->entry, 0);
    archive_entry_set_nlink(catalog->entry, 1);
    archive_entry_set_mtime(catalog->entry, s->volume_time, 0);
    archive_entry_set_atime(catalog->entry, s->volume_time, 0);
    archive_entry_set_ctime(catalog->entry, s->volume_time, 0);
    archive_entry_set_birthtime(catalog->entry, s->volume_time, 0);
    set_record_path(catalog, path);
    // AR_WARN means that characters of the name were replaced, which is accepted here.
    if (s->opt.joliet != joliet_mode::off && set_joliet_name(a, catalog) == AR_FATAL)
        return AR_FATAL;
    file_record *existing = nullptr;
    if (tree_insert(a, s, catalog, &existing) != AR_OK)
        return AR_FATAL;
    if (existing != nullptr) {
        // An entry of that name gives way to the catalog.
        catalog = existing;
        // The data stored for that entry must not be laid out as ordinary content, and resetting
        // the owner cuts a hard link to another record's content. The record made above is freed
        // when owned goes out of scope.
        std::erase(s->data_files, catalog);
        catalog->content_owner = catalog;
    } else {
        s->files.push_back(std::move(owned));
    }
    s->boot_catalog = catalog;
    return AR_OK;
}

}  // namespace

int prepare_boot(archive_write *a, state *s)
{
    if (s->opt.boot.empty())
        return AR_OK;
    node *n = tree_find(s, option_path(s->opt.boot));
    if (n == nullptr || n->file->filetype() != AE_IFREG) {
        archive_set_error(a, AR_ERRNO_MISC, "Can't find the boot image file ``%s''", s->opt.boot.c_str());
        return AR_FATAL;
    }
    // The option may name a later member of a hard-link group, so the record that owns the content
    // is taken.
    file_record *image = n->file->content_owner;
    std::erase(s->data_files, image);
    s->boot_image = image;
    const int64_t size = image->content_size();
    switch (s->opt.boot_type) {
    case options::boot_type::no_emulation: s->media = boot_media::no_emulation; break;
    case options::boot_type::hard_disk: s->media = boot_media::hard_disk; break;
    case options::boot_type::fd:
        // Takes the smallest floppy that holds the image: 1300000 bytes become a 1440k floppy.
        // With the automatic type the size has to match a floppy exactly, so the same image gets
        // no emulation.
        if (size <= floppy_1200k) {
            s->media = boot_media::floppy_1200k;
        } else if (size <= floppy_1440k) {
            s->media = boot_media::floppy_1440k;
        } else if (size <= floppy_2880k) {
            s->media = boot_media::floppy_2880k;
        } else {
            archive_set_error(a, AR_ERRNO_MISC, "Boot image file(``%s'') size is too big for fd type",
                              s->opt.boot.c_str());
            return AR_FATAL;
        }
        break;
    case options::boot_type::automatic:
        s->media = size == floppy_1200k   ? boot_media::floppy_1200k
                   : size == floppy_1440k ? boot_media::floppy_1440k
                   : size == floppy_2880k ? boot_media::floppy_2880k
                                          : boot_media::no_emulation;
        break;
    }
    // A floppy counts with the full size of its medium, so the 1300000-byte image above is given
    // 1474560 bytes. Hard disk and no emulation keep the size of the content.
    switch (s->media) {
    case boot_media::floppy_1200k: s->boot_image_size = floppy_1200k; break;
    case boot_media::floppy_1440k: s->boot_image_size = floppy_1440k; break;
    case boot_media::floppy_2880k: s->boot_image_size = floppy_2880k; break;
    default: s->boot_image_size = size; break;
    }
    return make_catalog(a, s);
}

int patch_boot_info_table(archive_write *a, state *s)
{
    if (!s->opt.boot_info_table || s->boot_image == nullptr)
        return AR_OK;
    const int64_t size = s->boot_image->content_size();
    // The table covers bytes 8 to 63 and the checksum starts at byte 64, so there must be content
    // beyond that.
    if (size <= 64) {
        archive_set_error(a, AR_ERRNO_MISC, "Boot file(%jd) is too small", static_cast<intmax_t>(size));
        return AR_FATAL;
    }
    // Reading runs on from the first extent's offset, so the content has to lie in one stretch of
    // the temporary file.
    const int64_t start = s->boot_image->content.front().offset;
    uint32_t sum = 0;
    std::vector<unsigned char> chunk(65536);
    for (int64_t at = 64; at < size;) {
        // 65536 is a multiple of 4, so a short word can occur in the last piece alone. With a size
        // of 70 the words are bytes 64 to 67, then bytes 68 and 69 followed by two zeros.
        const size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - at));
        if (temp_read_at(a, s, start + at, chunk.data(), piece) != AR_OK)
            return AR_FATAL;
        // Chunks hold whole words; the last word is padded with zeros.
        for (size_t i = 0; i < piece; i += 4) {
            unsigned char word[4] = {};
            std::memcpy(word, chunk.data() + i, std::min<size_t>(4, piece - i));
            sum += load_le32(word);
        }
        at += static_cast<int64_t>(piece);
    }
    unsigned char table[56] = {};
    store_le32(table, iso9660::first_descriptor_block);
    store_le32(table + 4, s->boot_image_block);
    store_le32(table + 8, static_cast<uint32_t>(s->boot_image_size));
    store_le32(table + 12, sum);
    // Four words are filled in and the other 40 bytes are zero. The sum leaves this region out, so
    // writing it does not spoil the checksum.
    return temp_write_at(a, s, start + 8, table, sizeof table);
}

int write_boot_record(archive_write *a, state *s)
{
    unsigned char d[block] = {0, 'C', 'D', '0', '0', '1', 1};
    static constexpr char system_id[] = "EL TORITO SPECIFICATION";
    std::memcpy(d + 7, system_id, sizeof system_id - 1);
    store_le32(d + 71, s->boot_catalog_block);
    return wb_write(a, s, d, block);
}

int write_boot_catalog(archive_write *a, state *s)
{
    if (s->boot_image == nullptr)
        return AR_OK;
    unsigned char c[block] = {};
    // Validation entry: header 1, platform 0 (x86), identifier, checksum, key.
    c[0] = 1;
    // At most 23 bytes are copied, so the 24-byte identifier field ends in a zero.
    std::memcpy(c + 4, s->opt.publisher.data(), std::min<size_t>(23, s->opt.publisher.size()));
    c[30] = 0x55;
    c[31] = 0xAA;
    uint16_t sum = 0;
    for (size_t i = 0; i < 32; i += 2)
        sum = static_cast<uint16_t>(sum + load_le16(c + i));
    // Makes the sixteen words of the entry add up to 0 modulo 65536; the checksum field must still
    // be zero while they are summed. If bytes 4 to 27 are zero, the sum is 0x0001 + 0xAA55 =
    // 0xAA56 and the checksum is 0x55AA.
    store_le16(c + 28, static_cast<uint16_t>(0x10000 - sum));
    // Default entry: bootable, media type, load segment, system type 0,
    // sector count and the image's block.
    const bool no_emulation = s->media == boot_media::no_emulation;
    c[32] = 0x88;
    c[33] = static_cast<unsigned char>(s->media);
    // The load options apply without emulation; an emulated medium gets segment 0, which leaves
    // the choice to the BIOS, and a count of one sector.
    store_le16(c + 34, no_emulation ? s->opt.boot_load_seg : 0);
    store_le16(c + 38, no_emulation ? s->opt.boot_load_size : 1);
    store_le32(c + 40, s->boot_image_block);
    return wb_write(a, s, c, block);
}

}  // namespace iso9660_write
