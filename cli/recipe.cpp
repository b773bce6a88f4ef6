/*
 * Builds and releases the archive recipe: one format name and an ordered list of filters, each a
 * built-in name or a program's command line. The recipe owns copies of its texts, and running out
 * of memory ends the run, so callers get no failure to handle. Filters are appended one by one, or
 * replaced as a set when the suffixes of an archive name call for some.
 */
#include "recipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "diagnostics.h"

namespace {

char *copy_text(const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr)
        fail_message(1, errno, "No memory");
    return copy;
}

// realloc on a null list acts as malloc, so a recipe emptied by free_filters can grow again.
void append_filter(archive_recipe *recipe, bool is_program, const char *text)
{
    // The list grows by one element at a time.
    auto *grown = static_cast<recipe_filter *>(
        std::realloc(recipe->filters, (recipe->filter_count + 1) * sizeof(recipe_filter)));
    if (grown == nullptr)
        fail_message(1, errno, "No memory");
    recipe->filters = grown;
    recipe->filters[recipe->filter_count++] = {is_program, copy_text(text)};
}

void free_filters(archive_recipe *recipe)
{
    for (size_t i = 0; i < recipe->filter_count; ++i)
        std::free(recipe->filters[i].text);
    std::free(recipe->filters);
    recipe->filters = nullptr;
    recipe->filter_count = 0;
}

// A null format or filter means that the suffix does not decide it; .tgz decides both.
struct suffix_row {
    std::string_view suffix;
    const char *format;
    const char *filter;
};

// Case counts: .taz means gzip but .taZ means compress. Whole suffixes are compared, so the order
// of the rows does not matter.
constexpr suffix_row suffix_table[] = {
    {".7z", "7zip", nullptr},       {".ar", "arbsd", nullptr},      {".bz2", nullptr, "bzip2"},
    {".cpio", "cpio", nullptr},     {".grz", nullptr, "grzip"},     {".gz", nullptr, "gzip"},
    {".iso", "iso9660", nullptr},   {".lrz", nullptr, "lrzip"},     {".lz4", nullptr, "lz4"},
    {".lzma", nullptr, "lzma"},     {".lz", nullptr, "lzip"},       {".lzo", nullptr, "lzop"},
    {".mtree", "mtree", nullptr},   {".shar", "shar", nullptr},     {".tar", "paxr", nullptr},
    {".taZ", "paxr", "compress"},   {".taz", "paxr", "gzip"},       {".tbz2", "paxr", "bzip2"},
    {".tbz", "paxr", "bzip2"},      {".tgz", "paxr", "gzip"},       {".tlz", "paxr", "lzma"},
    {".txz", "paxr", "xz"},         {".tz2", "paxr", "bzip2"},      {".tzo", "paxr", "lzop"},
    {".tZ", "paxr", "compress"},    {".tzst", "paxr", "zstd"},      {".uu", nullptr, "uuencode"},
    {".warc", "warc", nullptr},     {".xar", "xar", nullptr},       {".xz", nullptr, "xz"},
    {".zip", "zip", nullptr},       {".Z", nullptr, "compress"},    {".zst", nullptr, "zstd"},
};

const suffix_row *find_suffix(std::string_view suffix)
{
    for (const auto &row : suffix_table)
        if (row.suffix == suffix)
            return &row;
    return nullptr;
}

}  // namespace

void recipe_set_format(archive_recipe *recipe, const char *name)
{
    // Copied before the old text is freed, so name may point to the current format.
    char *copy = copy_text(name);
    std::free(recipe->format);
    recipe->format = copy;
}

const char *recipe_format(const archive_recipe *recipe) { return recipe->format; }

void recipe_add_filter(archive_recipe *recipe, const char *name) { append_filter(recipe, false, name); }

void recipe_add_program(archive_recipe *recipe, const char *command_line) { append_filter(recipe, true, command_line); }

// For "a.tar.gz.uu" the loop collects uuencode and gzip, then .tar sets paxr and ends it;
// reversed, the list is gzip, uuencode. The result is 1 when the filters were replaced. "a.zip"
// sets the format but returns 0 and leaves the filters alone. The name must not be null.
int recipe_guess_from_name(archive_recipe *recipe, const char *archive_name)
{
    // Suffixes are read from the end inwards; the filters found are collected
    // outermost first and reversed at the end, so the one nearest the base
    // name is applied first.
    std::string_view rest = archive_name;
    archive_recipe found;
    for (;;) {
        size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos)
            break;
        const suffix_row *row = find_suffix(rest.substr(dot));
        if (row == nullptr)
            break;
        if (row->filter != nullptr)
            recipe_add_filter(&found, row->filter);
        if (row->format != nullptr) {
            recipe_set_format(recipe, row->format);
            break;
        }
        rest = rest.substr(0, dot);
    }
    if (found.filter_count == 0)
        return 0;
    free_filters(recipe);
    // The count is at least 1 here, so the unsigned subtraction cannot wrap.
    for (size_t i = 0, j = found.filter_count - 1; i < j; ++i, --j)
        std::swap(found.filters[i], found.filters[j]);
    // The array passes to the recipe as it is, so it must not be freed through found.
    recipe->filters = found.filters;
    recipe->filter_count = found.filter_count;
    return 1;
}

void recipe_free(archive_recipe *recipe)
{
    free_filters(recipe);
    std::free(recipe->format);
    recipe->format = nullptr;
}
