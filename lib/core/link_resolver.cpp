/*
 * Turns the extra names of a multi-link file into hard links, recognising the group by device and
 * inode. link_resolver_linkify takes one entry at a time and, unless the strategy leaves links
 * alone, looks it up in a chained hash table. A record stays there until the names promised by the
 * link count have been seen or its held entry is drained; it then becomes the spare, still
 * readable until the next lookup or drain releases it. In the new cpio style entries are held
 * back, so a caller ends by passing a null entry repeatedly until it stays null.
 */
#include "core/link_resolver.h"

#include <cstdlib>
#include <new>

#include "tessarolin/handle.h"

namespace {

constexpr size_t initial_bucket_count = 1024;

void release_record(link_record *record)
{
    if (record == nullptr)
        return;
    archive_entry_free(record->canonical);
    archive_entry_free(record->entry);
    delete record;
}

void release_spare(link_resolver *resolver)
{
    release_record(resolver->spare);
    resolver->spare = nullptr;
}

// The mask stands in for a modulo and needs a power-of-two count, which 1024 and doubling keep:
// hash 1029 gives bucket 5 with 1024 buckets and bucket 1029 with 2048.
size_t bucket_of(const link_resolver *resolver, size_t hash) { return hash & (resolver->bucket_count - 1); }

void push_front(link_record **bucket, link_record *record)
{
    record->previous = nullptr;
    record->next = *bucket;
    if (*bucket != nullptr)
        (*bucket)->previous = record;
    *bucket = record;
}

// Takes the record out of its chain and the count, and keeps it as the spare.
void retire(link_resolver *resolver, link_record *record)
{
    // A record with no predecessor heads its chain, so the bucket pointer is what has to move on.
    if (record->previous != nullptr)
        record->previous->next = record->next;
    else
        resolver->buckets[bucket_of(resolver, record->hash)] = record->next;
    if (record->next != nullptr)
        record->next->previous = record->previous;
    record->next = record->previous = nullptr;
    --resolver->entry_count;
    // The old spare is overwritten, not freed, so callers must run release_spare first.
    resolver->spare = record;
}

bool has_identity(archive_entry *entry) { return archive_entry_dev_is_set(entry) && archive_entry_ino_is_set(entry); }

size_t identity_hash(archive_entry *entry)
{
    return static_cast<size_t>(archive_entry_dev(entry)) ^ static_cast<size_t>(archive_entry_ino(entry));
}

link_record *find_record(link_resolver *resolver, archive_entry *entry)
{
    if (!has_identity(entry))
        return nullptr;
    release_spare(resolver);
    size_t hash = identity_hash(entry);
    for (link_record *record = resolver->buckets[bucket_of(resolver, hash)]; record != nullptr; record = record->next) {
        if (record->hash != hash || archive_entry_dev(record->canonical) != archive_entry_dev(entry) ||
            archive_entry_ino(record->canonical) != archive_entry_ino(entry))
            continue;
        // A link count of 3 is stored as 2; the second name lowers it to 1 and the third to 0,
        // which retires the record. The returned pointer stays good because the spare keeps the
        // record alive.
        if (record->links > 0)
            --record->links;
        if (record->links == 0)
            retire(resolver, record);
        return record;
    }
    return nullptr;
}

// Doubles the table; on a failed allocation the old one stays.
void grow_table(link_resolver *resolver)
{
    size_t new_count = resolver->bucket_count * 2;
    auto **grown = static_cast<link_record **>(std::calloc(new_count, sizeof(link_record *)));
    if (grown == nullptr)
        return;
    for (size_t i = 0; i < resolver->bucket_count; ++i) {
        while (link_record *record = resolver->buckets[i]) {
            resolver->buckets[i] = record->next;
            push_front(&grown[record->hash & (new_count - 1)], record);
        }
    }
    std::free(resolver->buckets);
    resolver->buckets = grown;
    resolver->bucket_count = new_count;
}

link_record *insert_record(link_resolver *resolver, archive_entry *entry)
{
    if (!has_identity(entry))
        return nullptr;
    auto *record = new (std::nothrow) link_record;
    if (record == nullptr)
        return nullptr;
    // The clone preserves the first name, whatever the caller does with its own entry afterwards.
    record->canonical = archive_entry_clone(entry);
    if (record->canonical == nullptr) {
        delete record;
        return nullptr;
    }
    // Growth starts once chains average more than two records, with 2050 records present for 1024
    // buckets. It has to precede the bucket lookup below, since it changes both table and mask.
    if (resolver->entry_count / 2 > resolver->bucket_count)
        grow_table(resolver);
    record->hash = identity_hash(entry);
    // link_resolver_linkify lets through only counts above 1, so this cannot wrap below zero.
    record->links = archive_entry_nlink(entry) - 1;
    push_front(&resolver->buckets[bucket_of(resolver, record->hash)], record);
    ++resolver->entry_count;
    return record;
}

// Makes `entry` a hard link to the group's first name.
void link_to_canonical(archive_entry *entry, const link_record *record)
{
    const wchar16 *target = archive_entry_pathname_w(record->canonical);
    if (target != nullptr)
        archive_entry_copy_hardlink_w(entry, target);
    else
        archive_entry_copy_hardlink(entry, archive_entry_pathname(record->canonical));
}

bool never_links(archive_entry *entry)
{
    uint32_t type = archive_entry_filetype(entry);
    return archive_entry_nlink(entry) <= 1 || type == AE_IFDIR || type == AE_IFBLK || type == AE_IFCHR;
}

// Keeps the newest name in the record and gives out the one before. With names a, b and c, the
// call for a returns nothing, the call for b returns a without a size, and the call for c returns
// b without a size plus c in second, with its size untouched. If no record can be made, the entry
// passes through unchanged.
void linkify_new_cpio(link_resolver *resolver, archive_entry **entry, archive_entry **second)
{
    link_record *record = find_record(resolver, *entry);
    if (record == nullptr) {
        record = insert_record(resolver, *entry);
        if (record != nullptr) {
            record->entry = *entry;
            *entry = nullptr;
        }
        return;
    }
    archive_entry *held = record->entry;
    record->entry = *entry;
    *entry = held;
    if (held != nullptr) {
        archive_entry_unset_size(held);
        link_to_canonical(held, record);
    }
    if (record->links == 0) {
        *second = record->entry;
        // The caller owns the entry now; a pointer left here would be freed again with the spare.
        record->entry = nullptr;
    }
}

// Hands out the first held entry in table order, or none.
void drain_one(link_resolver *resolver, archive_entry **entry)
{
    release_spare(resolver);
    for (size_t i = 0; i < resolver->bucket_count; ++i) {
        for (link_record *record = resolver->buckets[i]; record != nullptr; record = record->next) {
            if (record->entry == nullptr)
                continue;
            retire(resolver, record);
            *entry = record->entry;
            record->entry = nullptr;
            return;
        }
    }
}

}  // namespace

link_resolver *link_resolver_create(void)
{
    auto *resolver = new (std::nothrow) link_resolver;
    if (resolver == nullptr)
        return nullptr;
    resolver->buckets = static_cast<link_record **>(std::calloc(initial_bucket_count, sizeof(link_record *)));
    if (resolver->buckets == nullptr) {
        delete resolver;
        return nullptr;
    }
    resolver->bucket_count = initial_bucket_count;
    return resolver;
}

void link_resolver_set_strategy(link_resolver *resolver, int format_code)
{
    // The mask leaves the format family, so 0x30000 plus any low 16 bits selects the tar style.
    switch (format_code & 0xFF0000) {
    case 0x10000:  // cpio: only the SVR4 forms put the data on the last name
        resolver->strategy = format_code == 0x10004 || format_code == 0x10005 ? LINK_NEW_CPIO_STYLE : LINK_OLD_CPIO_STYLE;
        break;
    case 0x20000:  // shar
    case 0x30000:  // tar
    case 0x40000:  // ISO 9660
    case 0xA0000:  // xar
        resolver->strategy = LINK_TAR_STYLE;
        break;
    case 0x80000:  // mtree
        resolver->strategy = LINK_MTREE_STYLE;
        break;
    default:
        resolver->strategy = LINK_OLD_CPIO_STYLE;
        break;
    }
}

void link_resolver_linkify(link_resolver *resolver, archive_entry **entry, archive_entry **second)
{
    *second = nullptr;
    if (*entry == nullptr) {
        drain_one(resolver, entry);
        return;
    }
    if (never_links(*entry))
        return;
    switch (resolver->strategy) {
    case LINK_TAR_STYLE:
    case LINK_MTREE_STYLE:
        if (const link_record *record = find_record(resolver, *entry)) {
            if (resolver->strategy == LINK_TAR_STYLE)
                archive_entry_unset_size(*entry);
            link_to_canonical(*entry, record);
        } else {
            insert_record(resolver, *entry);
        }
        break;
    case LINK_NEW_CPIO_STYLE:
        linkify_new_cpio(resolver, entry, second);
        break;
    default:
        break;
    }
}

void link_resolver_free(link_resolver *resolver)
{
    if (resolver == nullptr)
        return;
    // The spare is in no chain, so the loop below would miss it.
    release_spare(resolver);
    for (size_t i = 0; i < resolver->bucket_count; ++i) {
        while (link_record *record = resolver->buckets[i]) {
            resolver->buckets[i] = record->next;
            release_record(record);
        }
    }
    std::free(resolver->buckets);
    delete resolver;
}
