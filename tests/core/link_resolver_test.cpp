/*
 * Checks how the link resolver treats several names of one file, for each strategy that a format
 * code can select. Entries go in through feed, which gives them to the resolver and takes
 * ownership of the one or two that come back, while drain asks for entries still held. The tests
 * then tell plain entries, which have a size and no link target, from link entries, and watch
 * entry_count to see when a group is forgotten.
 */
#include "core/link_resolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct resolver_deleter {
    void operator()(link_resolver *resolver) const { link_resolver_free(resolver); }
};
using resolver_ptr = std::unique_ptr<link_resolver, resolver_deleter>;

// unique_ptr skips its deleter when it holds null, so an empty slot never reaches
// archive_entry_free.
struct entry_deleter {
    void operator()(archive_entry *entry) const { archive_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

resolver_ptr make_resolver(int format_code)
{
    resolver_ptr resolver(link_resolver_create());
    link_resolver_set_strategy(resolver.get(), format_code);
    return resolver;
}

// Size 100 is what expect_plain looks for, and device 7 is shared so that the inode alone
// separates groups. nlink is the number of names the group claims to have, which may be more than
// a test feeds. The caller owns the result until it passes it to feed.
archive_entry *make_file(const char *path, uint32_t nlink, int64_t ino, uint32_t type = AE_IFREG)
{
    archive_entry *entry = archive_entry_new(nullptr);
    archive_entry_copy_pathname(entry, path);
    archive_entry_set_filetype(entry, type);
    archive_entry_set_size(entry, 100);
    archive_entry_set_nlink(entry, nlink);
    archive_entry_set_dev(entry, 7);
    archive_entry_set_ino(entry, ino);
    return entry;
}

// One linkify call: what comes back in both slots.
struct linkified {
    entry_ptr first, second;
};

// The resolver may replace both pointers: null if it keeps the entry, or another entry it held
// before. Ownership is therefore taken from the pointers as they stand after the call, not from
// the argument.
linkified feed(link_resolver *resolver, archive_entry *entry)
{
    archive_entry *second = nullptr;
    link_resolver_linkify(resolver, &entry, &second);
    return {entry_ptr(entry), entry_ptr(second)};
}

// A null entry on input asks for one held entry; a null result means that none is left.
entry_ptr drain(link_resolver *resolver)
{
    archive_entry *entry = nullptr;
    archive_entry *second = nullptr;
    link_resolver_linkify(resolver, &entry, &second);
    EXPECT_EQ(second, nullptr);
    return entry_ptr(entry);
}

std::string hardlink_of(archive_entry *entry)
{
    const char *target = archive_entry_hardlink(entry);
    return target != nullptr ? target : "";
}

// ASSERT_NE leaves just this helper when the entry is null, which protects the lines below it; the
// calling test goes on.
void expect_plain(archive_entry *entry, const char *path)
{
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(archive_entry_pathname(entry), path);
    EXPECT_TRUE(archive_entry_size_is_set(entry));
    EXPECT_EQ(archive_entry_size(entry), 100);
    EXPECT_EQ(archive_entry_hardlink(entry), nullptr);
}

// keeps_size separates the two link forms: tar and new cpio links lose their size, mtree links
// keep it.
void expect_link(archive_entry *entry, const char *path, const char *target, bool keeps_size)
{
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(archive_entry_pathname(entry), path);
    EXPECT_EQ(hardlink_of(entry), target);
    EXPECT_EQ(archive_entry_size_is_set(entry) != 0, keeps_size);
}

TEST(LinkResolverStrategy, FollowsTheFormatFamily)
{
    // The low digits change the answer only within the 0x1xxxx codes here: 0x10004 and 0x10005
    // give the new cpio strategy, 0x10000 and 0x10001 the old one.
    const struct {
        int code;
        int strategy;
    } cases[] = {
        {0x30003, LINK_TAR_STYLE},      {0x30001, LINK_TAR_STYLE},      {0x20001, LINK_TAR_STYLE},
        {0x40000, LINK_TAR_STYLE},      {0xA0000, LINK_TAR_STYLE},      {0x80000, LINK_MTREE_STYLE},
        {0x10004, LINK_NEW_CPIO_STYLE}, {0x10005, LINK_NEW_CPIO_STYLE}, {0x10001, LINK_OLD_CPIO_STYLE},
        {0x10000, LINK_OLD_CPIO_STYLE}, {0x50000, LINK_OLD_CPIO_STYLE}, {0xE0000, LINK_OLD_CPIO_STYLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(make_resolver(c.code)->strategy, c.strategy) << std::hex << c.code;
}

TEST(LinkResolverTar, LaterNamesLinkToTheFirstWithoutData)
{
    auto resolver = make_resolver(0x30003);
    // The temporary result owns the entry until the end of the full statement, so the raw pointer
    // stays valid during the check.
    expect_plain(feed(resolver.get(), make_file("a", 3, 11)).first.get(), "a");
    auto b = feed(resolver.get(), make_file("b", 3, 11));
    expect_link(b.first.get(), "b", "a", false);
    EXPECT_EQ(b.second, nullptr);
    expect_link(feed(resolver.get(), make_file("c", 3, 11)).first.get(), "c", "a", false);
    // The third of three names completes the group, and the resolver drops it.
    EXPECT_EQ(resolver->entry_count, 0u);
    EXPECT_EQ(drain(resolver.get()), nullptr);
}

TEST(LinkResolverTar, MissingNamesLeaveNothingToDrain)
{
    auto resolver = make_resolver(0x30003);
    expect_plain(feed(resolver.get(), make_file("a", 3, 11)).first.get(), "a");
    expect_link(feed(resolver.get(), make_file("b", 3, 11)).first.get(), "b", "a", false);
    // Two of three names were seen, so the group is still recorded. Tar style has already handed
    // out both entries, which is why the drain finds nothing.
    EXPECT_EQ(resolver->entry_count, 1u);
    EXPECT_EQ(drain(resolver.get()), nullptr);
}

TEST(LinkResolverTar, OnlyTheSameDeviceAndInodeLink)
{
    auto resolver = make_resolver(0x30003);
    expect_plain(feed(resolver.get(), make_file("a", 2, 11)).first.get(), "a");
    archive_entry *other_device = make_file("b", 2, 11);
    archive_entry_set_dev(other_device, 8);
    expect_plain(feed(resolver.get(), other_device).first.get(), "b");
    // Built by hand because make_file always sets an inode. The device and link count match the
    // first file, so the missing inode is the only thing that can prevent a link.
    archive_entry *no_inode = archive_entry_new(nullptr);
    archive_entry_copy_pathname(no_inode, "c");
    archive_entry_set_filetype(no_inode, AE_IFREG);
    archive_entry_set_size(no_inode, 100);
    archive_entry_set_nlink(no_inode, 2);
    archive_entry_set_dev(no_inode, 7);
    expect_plain(feed(resolver.get(), no_inode).first.get(), "c");
    expect_plain(feed(resolver.get(), make_file("d", 2, 12)).first.get(), "d");
    // The group of "a" must have survived the three unrelated entries fed in between.
    expect_link(feed(resolver.get(), make_file("e", 2, 11)).first.get(), "e", "a", false);
}

TEST(LinkResolverMtree, LaterNamesKeepTheirSize)
{
    auto resolver = make_resolver(0x80000);
    expect_plain(feed(resolver.get(), make_file("a", 2, 11)).first.get(), "a");
    auto b = feed(resolver.get(), make_file("b", 2, 11));
    expect_link(b.first.get(), "b", "a", true);
    EXPECT_EQ(archive_entry_size(b.first.get()), 100);
}

TEST(LinkResolverOldCpio, EveryNameKeepsItsData)
{
    auto resolver = make_resolver(0x10001);
    for (const char *name : {"a", "b", "c"})
        expect_plain(feed(resolver.get(), make_file(name, 3, 11)).first.get(), name);
    EXPECT_EQ(drain(resolver.get()), nullptr);
}

TEST(LinkResolverNewCpio, TheLastNameCarriesTheData)
{
    auto resolver = make_resolver(0x10004);
    // The raw pointer is kept for comparing identity later; feed takes over the ownership.
    archive_entry *a = make_file("a", 2, 11);
    auto first = feed(resolver.get(), a);
    EXPECT_EQ(first.first, nullptr);
    EXPECT_EQ(first.second, nullptr);

    archive_entry *b = make_file("b", 2, 11);
    auto second = feed(resolver.get(), b);
    EXPECT_EQ(second.first.get(), a);  // the held entry itself comes back
    // The link target is the first name of the group, so the first entry comes out as a link to
    // itself.
    expect_link(second.first.get(), "a", "a", false);
    // With nlink 2, "b" is the last name and is released in the same call, in the second slot and
    // with its size.
    EXPECT_EQ(second.second.get(), b);
    expect_plain(second.second.get(), "b");
    EXPECT_EQ(drain(resolver.get()), nullptr);
}

TEST(LinkResolverNewCpio, TheDrainReturnsTheLastNameSeen)
{
    auto resolver = make_resolver(0x10005);
    EXPECT_EQ(feed(resolver.get(), make_file("a", 3, 11)).first, nullptr);
    EXPECT_EQ(feed(resolver.get(), make_file("x", 2, 12)).first, nullptr);
    auto b = feed(resolver.get(), make_file("b", 3, 11));
    // "b" is the second of three names, so it takes the place of "a" as the held entry and "a"
    // leaves as a link without data.
    expect_link(b.first.get(), "a", "a", false);
    EXPECT_EQ(b.second, nullptr);

    // Both unfinished groups come out with their data, then nothing.
    std::string drained;
    while (entry_ptr held = drain(resolver.get())) {
        expect_plain(held.get(), archive_entry_pathname(held.get()));
        drained += archive_entry_pathname(held.get());
    }
    // Two characters holding both 'b' and 'x' mean each came out once; the order of the drain is
    // left open.
    EXPECT_EQ(drained.size(), 2u);
    EXPECT_NE(drained.find('b'), std::string::npos);
    EXPECT_NE(drained.find('x'), std::string::npos);
    EXPECT_EQ(resolver->entry_count, 0u);
}

TEST(LinkResolver, DirectoriesAndDevicesNeverLink)
{
    // One code for each of the four strategies.
    for (int code : {0x30003, 0x80000, 0x10001, 0x10004}) {
        auto resolver = make_resolver(code);
        for (uint32_t type : {AE_IFDIR, AE_IFBLK, AE_IFCHR}) {
            for (const char *name : {"d1", "d2"}) {
                // A link count of 5 and a shared inode would make regular files a group, so the
                // type alone must keep these out.
                auto result = feed(resolver.get(), make_file(name, 5, 11, type));
                expect_plain(result.first.get(), name);
                EXPECT_EQ(result.second, nullptr);
            }
        }
        EXPECT_EQ(resolver->entry_count, 0u) << std::hex << code;
    }
}

TEST(LinkResolver, TheTableDoublesAsGroupsAccumulate)
{
    auto resolver = make_resolver(0x30003);
    for (int64_t ino = 1; ino <= 5000; ++ino) {
        // Each inode is fed once with nlink 2, so its group stays open and the table keeps
        // growing. The returned entry is freed at the end of the statement.
        feed(resolver.get(), make_file("f", 2, ino));
        // 1024 buckets hold out through group 2050, just above two groups per bucket, and the next
        // one doubles the table. A second doubling explains the 4096 after 5000 groups.
        if (ino == 2050) {
            EXPECT_EQ(resolver->bucket_count, 1024u);
        } else if (ino == 2051) {
            EXPECT_EQ(resolver->bucket_count, 2048u);
        }
    }
    EXPECT_EQ(resolver->bucket_count, 4096u);
    EXPECT_EQ(resolver->entry_count, 5000u);
    // Every group is still found after the moves.
    for (int64_t ino = 1; ino <= 5000; ++ino)
        expect_link(feed(resolver.get(), make_file("g", 2, ino)).first.get(), "g", "f", false);
    // The second name completed each group, so the table is empty again.
    EXPECT_EQ(resolver->entry_count, 0u);
}

}  // namespace
