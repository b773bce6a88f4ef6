// The standard user and group lookups: a small cache per table that makes
// the first id seen for a name stick. No system database is consulted.
#include <cstdlib>
#include <cstring>
#include <new>

#include "disk/disk_write.h"

namespace {

constexpr size_t bucket_count = 127;

// A null name marks an empty bucket. Each bucket holds one name, which it owns.
struct lookup_bucket {
    char *name = nullptr;
    uint32_t hash = 0;
    int16_t id = 0;
};

struct lookup_table {
    lookup_bucket buckets[bucket_count];
};

uint32_t name_hash(const char *name)
{
    uint32_t h = 0;
    for (const char *p = name; *p != 0; ++p) {
        // The byte is sign-extended, so the hash does not depend on whether plain char is signed.
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        // The top four bits fold into bits 4 to 7, keeping the hash within 28 bits. "ab" gives
        // 0x672, or 1650, which lands in bucket 126.
        uint32_t top = h & 0xF0000000u;
        if (top != 0)
            h = (h ^ (top >> 24)) & 0x0FFFFFFFu;
    }
    return h;
}

// If "staff" comes with 20 and later with 50, both calls return 20, unless another name has taken
// the bucket in between.
int64_t cached_id(void *data, const char *name, int64_t id)
{
    if (name == nullptr || *name == 0)
        return id;
    uint32_t h = name_hash(name);
    lookup_bucket &bucket = static_cast<lookup_table *>(data)->buckets[h % bucket_count];
    if (bucket.name != nullptr && bucket.hash == h && std::strcmp(bucket.name, name) == 0)
        return bucket.id;
    // Copying before the old name is freed leaves the bucket intact when memory runs out.
    char *copy = static_cast<char *>(std::malloc(std::strlen(name) + 1));
    if (copy == nullptr)
        return id;
    std::strcpy(copy, name);
    std::free(bucket.name);
    bucket.name = copy;
    bucket.hash = h;
    bucket.id = static_cast<int16_t>(id);
    return id;
}

void free_table(void *data)
{
    auto *table = static_cast<lookup_table *>(data);
    for (lookup_bucket &bucket : table->buckets)
        std::free(bucket.name);
    delete table;
}

}  // namespace

int archive_write_disk_use_standard_lookup(archive_handle *handle)
{
    auto *groups = new (std::nothrow) lookup_table;
    auto *users = new (std::nothrow) lookup_table;
    if (groups == nullptr || users == nullptr) {
        delete groups;
        delete users;
        return AR_FATAL;
    }
    if (archive_write_disk_set_group_lookup(handle, groups, cached_id, free_table) != AR_OK) {
        delete groups;
        delete users;
        return AR_FATAL;
    }
    // The groups table is already registered with its cleanup function, so only the users table is
    // deleted here.
    if (archive_write_disk_set_user_lookup(handle, users, cached_id, free_table) != AR_OK) {
        delete users;
        return AR_FATAL;
    }
    return AR_OK;
}
