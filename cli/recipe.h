// The output recipe: a format name and the ordered filters that wrap it.
#ifndef FENNOX_RECIPE_H
#define FENNOX_RECIPE_H

#include <cstddef>

struct recipe_filter {
    bool is_program;  // an external command line rather than a built-in filter name
    char *text;
};

struct archive_recipe {
    char *format = nullptr;
    recipe_filter *filters = nullptr;
    size_t filter_count = 0;
};

void recipe_set_format(archive_recipe *recipe, const char *name);
const char *recipe_format(const archive_recipe *recipe);
void recipe_add_filter(archive_recipe *recipe, const char *name);
void recipe_add_program(archive_recipe *recipe, const char *command_line);
// 1 when the archive name's suffixes name at least one filter (which then
// replace the recipe's filters), else 0; a format named there is kept either way.
int recipe_guess_from_name(archive_recipe *recipe, const char *archive_name);
void recipe_free(archive_recipe *recipe);

#endif
