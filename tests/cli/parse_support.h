// Runs the option scan (and validation) in-process over a list of words.
#ifndef TESTS_CLI_PARSE_SUPPORT_H
#define TESTS_CLI_PARSE_SUPPORT_H

#include <string>
#include <vector>

#include "options.h"
#include "program.h"
#include "recipe.h"
#include "selection.h"

namespace cli_testing {

// Owns the argument words the settings point into.
struct parsed_command {
    explicit parsed_command(std::vector<std::string> args, bool validate = false) : words(std::move(args))
    {
        // The program name must go in before any pointer is taken, because the insertion moves the
        // strings and short ones keep their text inside the object.
        words.insert(words.begin(), "fennox");
        for (auto &word : words)
            argv.push_back(word.data());
        // Closes the list as in main(); the count passed to the scan leaves this null out.
        argv.push_back(nullptr);
        // Stands for "no -f given"; validation turns "-" into a null name.
        settings.archive_name = "-";
        selection_start(&settings);
        start_option_scan(&settings, static_cast<int>(words.size()), argv.data());
        apply_options(&settings);
        if (validate)
            validate_settings(&settings);
    }
    // Runs before the members are destroyed, so pointers from the settings into words are still
    // valid during the cleanup.
    ~parsed_command() { finish_run(&settings); }

    std::vector<std::string> filters() const
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < settings.recipe.filter_count; ++i)
            names.push_back(std::string(settings.recipe.filters[i].is_program ? "!" : "") +
                            settings.recipe.filters[i].text);
        return names;
    }
    std::string format() const { return settings.recipe.format != nullptr ? settings.recipe.format : ""; }

    // Must not change after construction, since argv and settings point into these strings.
    std::vector<std::string> words;
    std::vector<char *> argv;
    run_settings settings;
};

}  // namespace cli_testing

#endif
