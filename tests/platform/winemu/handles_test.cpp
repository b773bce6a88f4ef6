// The handle table: handle values, closed and foreign handles, reuse of
// slots, and handles made and closed from several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "win.h"

namespace {

// Drives the handle table through events, which need no files. value_of turns a handle into a
// number, so that alignment and range can be checked and foreign handles built by arithmetic. One
// test takes a slot through closing and reuse, one keeps thousands of handles open together, and
// one lets threads create and close their own at the same time.
uintptr_t value_of(HANDLE h)
{
    return reinterpret_cast<uintptr_t>(h);
}

TEST(handles, closed_and_foreign_handles_are_invalid)
{
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(value_of(first) % 4, 0u);
    EXPECT_LT(value_of(first), uintptr_t{1} << 31);  // a handle fits 32 bits, as on Windows
    ASSERT_TRUE(CloseHandle(first));

    // The closed handle's slot serves the next object under another value.
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(second, nullptr);
    // If the value came back unchanged, the stale first would act on the new event and the checks
    // below would fail.
    EXPECT_NE(second, first);
    // Cleared so that the code read next must come from the failing call.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(second));

    // Null, the invalid marker, a value well past the one in use, the highest multiple of four
    // below 2^31, and a stack address.
    for (HANDLE foreign : {HANDLE(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(value_of(second) + 4096),
                           reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFFFC}), reinterpret_cast<HANDLE>(&second)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(foreign)) << value_of(foreign);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << value_of(foreign);
    }
    // An event is no file.
    EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(second), 0), -1);
    EXPECT_TRUE(CloseHandle(second));
}

TEST(handles, many_open_at_once)
{
    std::vector<HANDLE> open;
    std::set<HANDLE> values;
    for (int i = 0; i < 5000; ++i) {
        // Even entries start signalled, which gives neighbours different states. Manual reset
        // keeps a wait from clearing them.
        open.push_back(CreateEventW(nullptr, TRUE, i % 2 == 0, nullptr));
        ASSERT_NE(open.back(), nullptr);
        values.insert(open.back());
    }
    // The set drops duplicates, so equal sizes mean that no two open handles share a value.
    EXPECT_EQ(values.size(), open.size());
    for (size_t i = 0; i < open.size(); ++i)
        ASSERT_EQ(WaitForSingleObject(open[i], 0), i % 2 == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << i;
    for (size_t i = 0; i < open.size(); i += 2)
        ASSERT_TRUE(CloseHandle(open[i]));
    // Closing the even handles must leave the odd ones working. No handle is created in between,
    // so no slot is reused.
    for (size_t i = 0; i < open.size(); ++i)
        ASSERT_EQ(SetEvent(open[i]) != FALSE, i % 2 == 1) << i;
    for (size_t i = 1; i < open.size(); i += 2)
        ASSERT_TRUE(CloseHandle(open[i]));
}

TEST(handles, threads_make_use_and_close_their_own)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is read after the joins, so no lock
    // is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 2000; ++i) {
                HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                if (h == nullptr || !SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || !CloseHandle(h))
                    ++failures[t];
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
