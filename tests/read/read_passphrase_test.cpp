/*
 * Checks the order in which a read handle offers its passphrases. Listed ones come first, in the
 * order they were added, and the callback is asked once they run out. Each round uses a fresh
 * handle, with and without a callback, and restarts the sequence as a new entry would.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "read/read_handle.h"

namespace {

struct read_handle_deleter {
    void operator()(archive_handle *h) const { archive_read_free(h); }
};

// Turns the null that marks the end of the candidates into text, so that it can be compared like a
// passphrase.
std::string next_of(archive_read *a)
{
    const char *p = __archive_read_passphrase_next(a);
    return p != nullptr ? p : "(none)";
}

TEST(ReadPassphrase, ListedOnesInTurnThenTheCallback)
{
    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback);
        std::unique_ptr<archive_handle, read_handle_deleter> h(archive_read_new());
        archive_read *a = as_read(h.get());
        EXPECT_EQ(archive_read_add_passphrase(h.get(), ""), AR_FAILED);
        EXPECT_STREQ(archive_error_string(h.get()), "Empty passphrase is unacceptable");
        EXPECT_EQ(archive_read_add_passphrase(h.get(), nullptr), AR_FAILED);
        ASSERT_EQ(archive_read_add_passphrase(h.get(), "A"), AR_OK);
        ASSERT_EQ(archive_read_add_passphrase(h.get(), "B"), AR_OK);
        // Static because a lambda passed as a plain function pointer cannot capture. It therefore
        // outlives a round and is reset for each one.
        static int asked = 0;
        asked = 0;
        if (callback)
            archive_read_set_passphrase_callback(h.get(), nullptr, [](archive_handle *, void *) -> const char * {
                return ++asked == 1 ? "C" : nullptr;
            });

        __archive_read_restart_passphrases(a);
        EXPECT_EQ(next_of(a), "A");
        EXPECT_EQ(next_of(a), "B");
        EXPECT_EQ(next_of(a), callback ? "C" : "(none)");
        // The callback's answer joins the list at its head and is tried
        // first for the next entry.
        __archive_read_restart_passphrases(a);
        EXPECT_EQ(next_of(a), callback ? "C" : "A");
    }
}

}  // namespace
