/*
 * Holds one text in up to three encodings and makes the missing ones on demand. A setter empties
 * the three forms, stores one and marks it in `valid`; a getter hands out a marked form, or makes
 * it from another one, then stores and marks it so that the next call finds it ready. The mask
 * alone says which forms exist, since a buffer may hold the remains of a failed conversion. Steps
 * to or from UTF-8 borrow a conversion object from the handle, while converted output for callers
 * goes through a separate work buffer outside the mask.
 */
#include "core/entry_string.h"

#include <cerrno>

#include "core/charset.h"
#include "core/handle.h"

namespace {

// A UTF-8 conversion object: the handle's cached one, or one made for this
// single use when there is no handle.
class utf8_conversion {
public:
    enum direction { from_utf8, to_utf8 };
    utf8_conversion(archive_handle *handle, direction d)
        : handle_(handle),
          sc_(d == from_utf8 ? charset_conversion_from(handle, "UTF-8", 1) : charset_conversion_to(handle, "UTF-8", 1))
    {
    }
    // With a handle, the object stays on the handle's list, which archive_handle_free_common
    // frees; freeing it here as well would leave that list dangling.
    ~utf8_conversion()
    {
        if (handle_ == nullptr)
            charset_conversion_free_list(sc_);
    }
    // A copy made without a handle would free the same conversion twice.
    utf8_conversion(const utf8_conversion &) = delete;
    utf8_conversion &operator=(const utf8_conversion &) = delete;
    charset_conversion *get() const { return sc_; }

private:
    archive_handle *handle_;
    charset_conversion *sc_;
};

// The outcome of making one form: on success the form is marked valid.
int settle(multi_form_string *mfs, uint32_t form, int result)
{
    // A failed form stays unmarked, so the next getter call tries again instead of handing out
    // partial text.
    if (result == 0)
        mfs->valid |= form;
    return result;
}

// Narrows errno to the two values the getters promise. ENOMEM must survive, because
// multi_form_update_utf8 ends the process on it.
int no_conversion()
{
    if (errno != ENOMEM)
        errno = EILSEQ;
    return -1;
}

int make_wcs_from_utf8(archive_handle *handle, multi_form_string *mfs)
{
    utf8_conversion sc(handle, utf8_conversion::from_utf8);
    if (sc.get() == nullptr)
        return no_conversion();
    // The conversion appends, so remains of an earlier failed attempt have to go first.
    archive_string_empty(&mfs->wcs);
    return settle(mfs, MULTI_FORM_WCS, wide_append_from_codepage(&mfs->wcs, mfs->utf8.s, mfs->utf8.length, sc.get()));
}

int make_mbs_from_wcs(multi_form_string *mfs)
{
    archive_string_empty(&mfs->mbs);
    const uint32_t code_page = charset_ansi_codepage(nullptr);
    const int result = narrow_append_in_codepage(&mfs->mbs, mfs->wcs.s, mfs->wcs.length, code_page);
    // Recorded only on success, for multi_form_get_converted to compare with the code page of its
    // own conversion.
    if (result == 0)
        mfs->mbs_code_page = code_page;
    return settle(mfs, MULTI_FORM_MBS, result);
}

}  // namespace

// Unlike multi_form_clear, this also releases the work area.
void multi_form_free(multi_form_string *mfs)
{
    archive_string_free(&mfs->mbs);
    archive_string_free(&mfs->utf8);
    archive_string_free(&mfs->wcs);
    archive_string_free(&mfs->narrow_in_locale);
    mfs->valid = 0;
    mfs->mbs_code_page = CHARSET_NO_CODEPAGE;
}

// dest and src must be different objects: the clear would otherwise wipe the mask before it is
// read. With src->valid 5 (narrow and wide), two buffers are copied and dest's UTF-8 form stays
// empty. The work area isn't copied, as it is refilled when needed.
void multi_form_copy(multi_form_string *dest, const multi_form_string *src)
{
    multi_form_clear(dest);
    if (src->valid & MULTI_FORM_MBS)
        archive_string_copy(&dest->mbs, &src->mbs);
    if (src->valid & MULTI_FORM_UTF8)
        archive_string_copy(&dest->utf8, &src->utf8);
    if (src->valid & MULTI_FORM_WCS)
        archive_string_copy(&dest->wcs, &src->wcs);
    dest->valid = src->valid;
    dest->mbs_code_page = src->mbs_code_page;
}

void multi_form_set_mbs(multi_form_string *mfs, const char *text)
{
    multi_form_set_mbs_len(mfs, text, text == nullptr ? 0 : SIZE_MAX);
}

// Null makes the text absent (valid 0), whereas "" makes it present with length 0. The old forms
// are cleared before `text` is read, so it must not point into this string's own buffers.
void multi_form_set_mbs_len(multi_form_string *mfs, const char *text, size_t length)
{
    multi_form_clear(mfs);
    if (text == nullptr)
        return;
    archive_strncat(&mfs->mbs, text, length);
    mfs->valid = MULTI_FORM_MBS;
}

void multi_form_set_wcs(multi_form_string *mfs, const wchar16 *text)
{
    multi_form_set_wcs_len(mfs, text, text == nullptr ? 0 : SIZE_MAX);
}

void multi_form_set_wcs_len(multi_form_string *mfs, const wchar16 *text, size_t length)
{
    multi_form_clear(mfs);
    if (text == nullptr)
        return;
    archive_strncat(&mfs->wcs, text, length);
    mfs->valid = MULTI_FORM_WCS;
}

void multi_form_set_wcs_counted(multi_form_string *mfs, const wchar16 *text, size_t length)
{
    multi_form_clear(mfs);
    if (text == nullptr)
        return;
    // This append reports shortage by returning null, so the setter has to end the process itself.
    if (archive_string_append(&mfs->wcs, text, length) == nullptr)
        archive_fatal_error(1, "Out of memory");
    mfs->valid = MULTI_FORM_WCS;
}

int multi_form_set_converted(multi_form_string *mfs, const char *text, size_t length, charset_conversion *sc)
{
    if (sc == nullptr) {
        multi_form_set_mbs_len(mfs, text, text == nullptr ? 0 : length);
        return 0;
    }
    multi_form_clear(mfs);
    if (text == nullptr)
        return 0;
    // The clear above left valid at 0, so a failed decode leaves the text absent; emptying drops
    // whatever was decoded before the error.
    if (wide_append_from_codepage(&mfs->wcs, text, length, sc) != 0) {
        archive_string_empty(&mfs->wcs);
        return -1;
    }
    mfs->valid = MULTI_FORM_WCS;
    return 0;
}

int multi_form_update_utf8(archive_handle *handle, multi_form_string *mfs, const char *text)
{
    multi_form_clear(mfs);
    if (text == nullptr)
        return 1;
    archive_strcat(&mfs->utf8, text);
    mfs->valid = MULTI_FORM_UTF8;
    // The order matters, as the narrow form is made from the wide one. If only the narrow step
    // fails, the result is 0 but valid is 2 | 4 = 6, and the UTF-8 and wide forms remain usable.
    if (make_wcs_from_utf8(handle, mfs) != 0 || make_mbs_from_wcs(mfs) != 0) {
        if (errno == ENOMEM)
            archive_fatal_error(1, "No memory");
        return 0;
    }
    return 1;
}

int multi_form_get_mbs(archive_handle *handle, multi_form_string *mfs, const char **text)
{
    *text = nullptr;
    int result = 0;
    if (mfs->valid & MULTI_FORM_MBS) {
        // Already there.
    } else if (mfs->valid & MULTI_FORM_WCS) {
        result = make_mbs_from_wcs(mfs);
    } else if (mfs->valid & MULTI_FORM_UTF8) {
        // Converts straight to narrow without making the wide form. mbs_code_page stays
        // CHARSET_NO_CODEPAGE, so multi_form_get_converted won't take its shortcut with this text.
        utf8_conversion sc(handle, utf8_conversion::from_utf8);
        if (sc.get() == nullptr)
            return no_conversion();
        result = settle(mfs, MULTI_FORM_MBS,
                        archive_string_copy_converted(&mfs->mbs, mfs->utf8.s, mfs->utf8.length, sc.get()));
    } else {
        // An absent text is a success with a null pointer, so callers have to test the pointer as
        // well as the result.
        return 0;
    }
    if (result == 0)
        *text = mfs->mbs.s;
    return result;
}

int multi_form_get_wcs(archive_handle *handle, multi_form_string *mfs, const wchar16 **text)
{
    *text = nullptr;
    int result = 0;
    if (mfs->valid & MULTI_FORM_WCS) {
        // Already there.
    } else if (mfs->valid & MULTI_FORM_UTF8) {
        result = make_wcs_from_utf8(handle, mfs);
    } else if (mfs->valid & MULTI_FORM_MBS) {
        archive_string_empty(&mfs->wcs);
        result = settle(mfs, MULTI_FORM_WCS, wide_append_from_codepage(&mfs->wcs, mfs->mbs.s, mfs->mbs.length, nullptr));
    } else {
        return 0;
    }
    if (result == 0)
        *text = mfs->wcs.s;
    return result;
}

int multi_form_get_utf8(archive_handle *handle, multi_form_string *mfs, const char **text)
{
    *text = nullptr;
    int result = 0;
    if (mfs->valid & MULTI_FORM_UTF8) {
        // Already there.
    } else if (mfs->valid & (MULTI_FORM_WCS | MULTI_FORM_MBS)) {
        utf8_conversion sc(handle, utf8_conversion::to_utf8);
        if (sc.get() == nullptr)
            return no_conversion();
        archive_string_empty(&mfs->utf8);
        if (mfs->valid & MULTI_FORM_WCS)
            result = narrow_append_from_codepage(&mfs->utf8, mfs->wcs.s, mfs->wcs.length, sc.get());
        else
            result = archive_string_append_converted(&mfs->utf8, mfs->mbs.s, mfs->mbs.length, sc.get());
        // The return value can be dropped, as `result` already holds it.
        settle(mfs, MULTI_FORM_UTF8, result);
    } else {
        return 0;
    }
    if (result == 0)
        *text = mfs->utf8.s;
    return result;
}

int multi_form_get_converted(archive_handle *handle, multi_form_string *mfs, const char **text, size_t *length,
                             charset_conversion *sc)
{
    *text = nullptr;
    *length = 0;
    if (sc == nullptr) {
        int result = multi_form_get_mbs(handle, mfs, text);
        *length = *text != nullptr ? mfs->mbs.length : 0;
        return result;
    }
    if (mfs->valid == 0)
        return 0;
    // For example, a narrow form encoded in code page 1252 is returned as it is when `sc` encodes
    // wide text in 1252 too. The CHARSET_NO_CODEPAGE test keeps out narrow text whose code page
    // was not recorded.
    if ((mfs->valid & MULTI_FORM_MBS) && mfs->mbs_code_page != CHARSET_NO_CODEPAGE &&
        mfs->mbs_code_page == charset_wide_target_codepage(sc)) {
        *text = mfs->mbs.s;
        *length = mfs->mbs.length;
        return 0;
    }
    // Only the UTF-8 form: make the wide one to convert from.
    const wchar16 *ignored;
    if ((mfs->valid & (MULTI_FORM_WCS | MULTI_FORM_MBS)) == 0 && multi_form_get_wcs(handle, mfs, &ignored) != 0)
        return -1;
    // The result depends on `sc`, so it gets no valid bit and is remade here on each call; text
    // returned from this buffer earlier doesn't survive that.
    archive_string_empty(&mfs->narrow_in_locale);
    int result = (mfs->valid & MULTI_FORM_WCS)
                     ? narrow_append_from_codepage(&mfs->narrow_in_locale, mfs->wcs.s, mfs->wcs.length, sc)
                     : archive_string_append_converted(&mfs->narrow_in_locale, mfs->mbs.s, mfs->mbs.length, sc);
    // Gives an empty text a non-null pointer, so that it can be told from an absent one.
    if (mfs->narrow_in_locale.s == nullptr)
        archive_strncat(&mfs->narrow_in_locale, "", 0);
    *text = mfs->narrow_in_locale.s;
    *length = mfs->narrow_in_locale.length;
    return result;
}
