/*
 * Runs option strings through archive_apply_options against made-up format and filter modules.
 * Each table row pairs a text with the expected result, error message and exact sequence of module
 * calls. Both callbacks go through offer, which appends to the global call_log, so the log has to
 * be cleared before each row.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A pretend handle with format modules and filter modules. Each module
// answers a few options and logs every call.
struct fake_module {
    const char *name;
    std::vector<std::pair<std::string, int>> answers;  // option -> result; others: AR_WARN
};

const std::vector<fake_module> fake_formats = {
    {"tar", {{"x", AR_OK}, {"y", AR_OK}, {"compression-level", AR_OK}, {"refuse", AR_FAILED},
             {"custom", AR_FAILED}, {"fatal", AR_FATAL}}},
};
const std::vector<fake_module> fake_filters = {
    {"gzip", {{"compression-level", AR_OK}}},
    {"xz", {{"compression-level", AR_OK}}},
};

std::string call_log;

// Merges the answers of the modules that match. AR_WARN means nobody used the option, AR_OK from
// one module outweighs a refusal by another, and AR_FATAL ends the search at once. A null module
// offers the option to the whole list; a named module that is not in the list gives
// AR_OPTION_UNKNOWN_MODULE.
int offer(archive_handle *handle, const std::vector<fake_module> &modules, const char *module, const char *option,
          const char *value)
{
    int result = AR_WARN;
    bool matched = false;
    for (const fake_module &m : modules) {
        if (module != nullptr && std::strcmp(module, m.name) != 0)
            continue;
        matched = true;
        // Logged before the answer is looked up, so options that a module does not know appear
        // too. A null value shows as "(none)" and an empty one as nothing.
        call_log += std::string(m.name) + "." + option + "=" + (value != nullptr ? value : "(none)") + " ";
        for (const auto &[name, answer] : m.answers) {
            if (name != option)
                continue;
            // Leaves a message of the module's own, which the "tar:custom" row expects to see
            // instead of the general "Undefined option" text.
            if (name == "custom")
                archive_set_error(handle, AR_ERRNO_MISC, "tar refuses custom");
            if (answer == AR_FATAL)
                return AR_FATAL;
            // AR_OK replaces a refusal, but a refusal replaces only the initial AR_WARN.
            if (answer == AR_OK || result == AR_WARN)
                result = answer;
        }
    }
    return module != nullptr && !matched ? AR_OPTION_UNKNOWN_MODULE : result;
}

int offer_formats(archive_handle *h, const char *module, const char *option, const char *value)
{
    return offer(h, fake_formats, module, option, value);
}

int offer_filters(archive_handle *h, const char *module, const char *option, const char *value)
{
    return offer(h, fake_filters, module, option, value);
}

struct test_handle : archive_handle {
    test_handle() { magic = AR_MAGIC_WRITE; }
    ~test_handle() { archive_string_free(&error_string); }
};

struct option_case {
    const char *text;
    int result;
    const char *error;  // none: no message
    const char *calls;
};

// The expected calls show formats being asked before filters, and an item without '=' arriving
// with the value "1". Each logged call ends in a space, so the last one does too.
const option_case option_cases[] = {
    {"", AR_OK, nullptr, ""},
    {",,,", AR_OK, nullptr, ""},
    {"x=1,y", AR_OK, nullptr, "tar.x=1 gzip.x=1 xz.x=1 tar.y=1 gzip.y=1 xz.y=1 "},
    // Refused without a module, used otherwise: a warning, and the rest still runs.
    {"refuse,y", AR_WARN, "Undefined option: `refuse'", "tar.refuse=1 gzip.refuse=1 xz.refuse=1 tar.y=1 gzip.y=1 xz.y=1 "},
    {"refuse", AR_FAILED, "Undefined option: `refuse'", "tar.refuse=1 gzip.refuse=1 xz.refuse=1 "},
    {"gzip:compression-level=9", AR_OK, nullptr, "gzip.compression-level=9 "},
    {"compression-level=9", AR_OK, nullptr, "tar.compression-level=9 gzip.compression-level=9 xz.compression-level=9 "},
    {"bzip2:compression-level=9", AR_FAILED, "Unknown module name: `bzip2'", ""},
    {"__ignore_wrong_module_name__,xyz:foo", AR_OK, nullptr, ""},
    {"__ignore_wrong_module_name__,tar:nosuchoption", AR_FAILED, "Undefined option: `tar:nosuchoption'",
     "tar.nosuchoption=1 "},
    {"!__ignore_wrong_module_name__,xyz:foo", AR_FAILED, "Unknown module name: `xyz'", ""},
    // Stops at the first item that fails for good.
    {"tar:refuse,x", AR_FAILED, "Undefined option: `tar:refuse'", "tar.refuse=1 "},
    {"tar:custom", AR_FAILED, "tar refuses custom", "tar.custom=1 "},
    {"fatal,x", AR_FATAL, nullptr, "tar.fatal=1 "},
    // Value forms: switched off, empty, and a value holding ':' and '='.
    {"tar:!x,tar:y=", AR_OK, nullptr, "tar.x=(none) tar.y= "},
    {"x=a:b=c", AR_OK, nullptr, "tar.x=a:b=c gzip.x=a:b=c xz.x=a:b=c "},
    // An item without an option name fails with a message of its own.
    {"=x", AR_FAILED, "Undefined option: `'", ""},
    {"gzip:=x", AR_FAILED, "Undefined option: `gzip:'", ""},
};

TEST(OptionStrings, TableOfTexts)
{
    for (const option_case &c : option_cases) {
        SCOPED_TRACE(c.text);
        // A new handle for each row keeps an earlier error from showing up in the next.
        test_handle h;
        call_log.clear();
        EXPECT_EQ(archive_apply_options(&h, c.text, offer_formats, offer_filters), c.result);
        const char *error = archive_error_string(&h);
        // EXPECT_STREQ takes two null pointers as equal, so rows without a message need no special
        // case.
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(call_log, c.calls);
    }
}

TEST(OptionStrings, NoTextIsFine)
{
    test_handle h;
    EXPECT_EQ(archive_apply_options(&h, nullptr, offer_formats, offer_filters), AR_OK);
}

}  // namespace
