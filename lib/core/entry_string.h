// The entry record's multi-form string: one text kept in the locale's narrow
// form, in UTF-8 and in UTF-16, each form made from another when first asked.
#ifndef TESSAROLIN_CORE_ENTRY_STRING_H
#define TESSAROLIN_CORE_ENTRY_STRING_H

#include <cstddef>
#include <cstdint>

#include "core/archive_string.h"
#include "core/charset.h"

struct archive_handle;
struct charset_conversion;

constexpr uint32_t MULTI_FORM_MBS = 1;
constexpr uint32_t MULTI_FORM_UTF8 = 2;
constexpr uint32_t MULTI_FORM_WCS = 4;

struct multi_form_string {
    archive_string mbs;               // narrow, in the current locale
    archive_string utf8;
    archive_wstring wcs;              // UTF-16
    archive_string narrow_in_locale;  // work area of multi_form_get_converted
    uint32_t valid = 0;               // MULTI_FORM_* bits; 0: the text is absent
    // The code page the narrow form was encoded in from the wide one, when it
    // was: a conversion to that code page gives the narrow form again.
    uint32_t mbs_code_page = CHARSET_NO_CODEPAGE;
};

void multi_form_free(multi_form_string *mfs);
// All three forms and their valid bits.
void multi_form_copy(multi_form_string *dest, const multi_form_string *src);
inline void multi_form_clear(multi_form_string *mfs)
{
    archive_string_empty(&mfs->mbs);
    archive_string_empty(&mfs->utf8);
    archive_string_empty(&mfs->wcs);
    mfs->valid = 0;
    mfs->mbs_code_page = CHARSET_NO_CODEPAGE;
}

// Setters; none makes the text absent. Memory shortage ends the process.
void multi_form_set_mbs(multi_form_string *mfs, const char *text);
void multi_form_set_mbs_len(multi_form_string *mfs, const char *text, size_t length);
void multi_form_set_wcs(multi_form_string *mfs, const wchar16 *text);
void multi_form_set_wcs_len(multi_form_string *mfs, const wchar16 *text, size_t length);
// Exactly `length` units that hold no zero (a text whose length is known:
// nothing is scanned).
void multi_form_set_wcs_counted(multi_form_string *mfs, const wchar16 *text, size_t length);
// Without a conversion: the bytes (to the first zero or `length`) become the
// narrow form. With one: they are decoded into the wide form. 0, or -1 (the
// text is then absent; errno ENOMEM or EILSEQ).
int multi_form_set_converted(multi_form_string *mfs, const char *text, size_t length, charset_conversion *sc);
// Stores UTF-8 and derives the wide and narrow forms: 1 when all three were
// made, 0 otherwise. Memory shortage ends the process ("No memory").
int multi_form_update_utf8(archive_handle *handle, multi_form_string *mfs, const char *text);

// Getters: 0 with the text (none when absent), or -1 with errno when the form
// cannot be made (ENOMEM, EILSEQ).
int multi_form_get_mbs(archive_handle *handle, multi_form_string *mfs, const char **text);
int multi_form_get_wcs(archive_handle *handle, multi_form_string *mfs, const wchar16 **text);
int multi_form_get_utf8(archive_handle *handle, multi_form_string *mfs, const char **text);
// The text converted with `sc` into narrow_in_locale (without one, the narrow
// form; the narrow form too when it was encoded from the wide form in the code
// page `sc` encodes wide text in). On -1 the text and length still show what
// the conversion produced.
int multi_form_get_converted(archive_handle *handle, multi_form_string *mfs, const char **text, size_t *length,
                             charset_conversion *sc);

#endif
