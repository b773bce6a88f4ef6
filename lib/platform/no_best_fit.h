// Narrowing wide text without look-alikes.
#ifndef TESSAROLIN_PLATFORM_NO_BEST_FIT_H
#define TESSAROLIN_PLATFORM_NO_BEST_FIT_H

// The WideCharToMultiByte flags for a code page that make a character it
// lacks the default character (reported through lpUsedDefaultChar) instead
// of a best-fit look-alike: a fullwidth full stop must never become a real
// '.', nor a fullwidth quotation mark a real '"'. UTF-8 has no best fit, and
// GB18030, the stateful encodings, ISCII, UTF-7 and Symbol refuse the flag.
inline DWORD no_best_fit_flags(UINT code_page)
{
    if (code_page == CP_ACP || code_page == CP_THREAD_ACP)
        code_page = GetACP();
    else if (code_page == CP_OEMCP)
        code_page = GetOEMCP();
    switch (code_page) {
    case CP_UTF8: case 54936: case 42: case 50220: case 50221: case 50222: case 50225: case 50227: case 50229:
    case 65000:
        return 0;
    default:
        return code_page >= 57002 && code_page <= 57011 ? 0 : WC_NO_BEST_FIT_CHARS;
    }
}

#endif
