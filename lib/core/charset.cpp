#include "core/charset.h"

#include <cerrno>
#include <cstdlib>

void charset_conversion_free_list(charset_conversion *list)
{
    while (list != nullptr) {
        charset_conversion *next = list->next;
        std::free(list->from_charset);
        std::free(list->to_charset);
        archive_string_free(&list->utf16_work);
        delete list;
        list = next;
    }
}

// The current locale is UTF-8 until code pages are in: encode UTF-16 as
// UTF-8, replacing a lone surrogate with '?'.
int narrow_append_from_codepage(archive_string *dest, const wchar16 *units, size_t count, charset_conversion *)
{
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
            result = -1;
        }
        char bytes[4];
        size_t n;
        if (c < 0x80) {
            bytes[0] = static_cast<char>(c);
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
            n = 4;
        }
        if (archive_string_append(dest, bytes, n) == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    return result;
}
