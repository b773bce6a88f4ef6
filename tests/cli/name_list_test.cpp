/*
 * Writes a list of names to a temporary file, reads it back through the list reader and compares
 * the items. The reader is opened, asked for items until it returns null, then closed. In newline
 * mode a NUL also ends an item and empty items are dropped, while NUL mode keeps empty items and
 * line ends as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "name_list.h"
#include "support/harness.h"

namespace {

std::vector<std::string> read_all(const std::string &content, bool nul_separated)
{
    testing_support::scratch_dir dir;
    auto path = dir.write("list", content);
    name_list_reader *reader = name_list_open(path.c_str(), nul_separated);
    std::vector<std::string> items;
    // Each item is copied before the next is requested, so the result does not depend on how long
    // the reader keeps its text valid.
    for (const char *item; (item = name_list_next(reader)) != nullptr;)
        items.emplace_back(item);
    name_list_close(reader);
    return items;
}

using list = std::vector<std::string>;

TEST(NameList, NewlineMode)
{
    EXPECT_EQ(read_all("a\r\nb c\r\n\r\nd", false), (list{"a", "b c", "d"}));
    EXPECT_EQ(read_all("\n\nx\n\n", false), (list{"x"}));
    // The length is passed because the text holds a NUL, where construction from a plain literal
    // would stop.
    EXPECT_EQ(read_all(std::string("one\0two\n", 8), false), (list{"one", "two"}));
    EXPECT_EQ(read_all("", false), list{});
}

TEST(NameList, NulMode)
{
    // Twelve characters are written out and the 13th is the literal's own closing NUL. It ends "e"
    // and adds no empty item after it.
    EXPECT_EQ(read_all(std::string("a b\r\n\0\0c\nd\0e", 13), true), (list{"a b\r\n", "", "c\nd", "e"}));
    EXPECT_EQ(read_all(std::string("x\0", 2), true), (list{"x"}));
}

TEST(NameList, LinesLongerThanTheBuffer)
{
    // 20 KiB lines across the first buffer's end, and one that needs two growths.
    std::string a(20 * 1024, 'a'), b(20 * 1024, 'b'), c(40 * 1024, 'c');
    EXPECT_EQ(read_all("short\n" + a + "\n" + b + "\n" + c, false), (list{"short", a, b, c}));
    std::string lines;
    list expected;
    // These lines add up to 43890 bytes, so many short items also have to survive the reader's
    // refills.
    for (int i = 0; i < 5000; ++i) {
        expected.push_back("line" + std::to_string(i));
        lines += expected.back() + "\n";
    }
    EXPECT_EQ(read_all(lines, false), expected);
}

TEST(NameList, MissingFileIsFatal)
{
    EXPECT_EXIT(name_list_open("/nonexistent/list", false), testing::ExitedWithCode(1),
                "Couldn't open /nonexistent/list: No such file or directory");
}

}  // namespace
