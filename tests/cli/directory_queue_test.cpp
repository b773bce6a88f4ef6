#include <gtest/gtest.h>

#include "parse_support.h"

namespace {

using cli_testing::parsed_command;

TEST(DirectoryQueue, LaterDirectoriesJoinEarlierOnes)
{
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"-C", "a", "-C", "b"}, "a/b"},
        {{"-C", "a/", "-C", "b"}, "a/b"},
        {{"-C", "a", "-C", "/b"}, "/b"},
        {{"-C", "a", "-C", "\\b", "-C", "c"}, "\\b/c"},
        {{"-C", "a", "-C", "C:\\x"}, "C:\\x"},
        {{"-C", "a", "-C", "c:/x", "-C", ".."}, "c:/x/.."},
        {{"-C", "a", "-C", "C:x"}, "a/C:x"},  // drive-relative: no separator after the colon
    };
    for (const auto &[args, queued] : rows) {
        parsed_command p(args);
        ASSERT_NE(p.settings.pending_dir, nullptr);
        EXPECT_EQ(p.settings.pending_dir, queued) << testing::PrintToString(args);
    }
}

}  // namespace
