#include "match/path_match.h"

#include <array>
#include <cstddef>

namespace {

// Stars nest at most this deep; one level more answers -1.
constexpr int max_star_depth = 100;

// Characters compare as signed bytes in the narrow form, as units in the wide one.
inline int unit_value(char c) { return static_cast<signed char>(c); }
inline int unit_value(wchar16 c) { return static_cast<int>(c); }

template <typename Unit>
inline bool is_path_separator(Unit c)
{
    return c == '/' || c == '\\';
}

// The path's '\' counts as '/' in every comparison.
template <typename Unit>
inline int folded_value(Unit c)
{
    return c == '\\' ? '/' : unit_value(c);
}

// Passes over separators and over every '.' that ends an element.
template <typename Unit>
const Unit *skip_path_separators(const Unit *s)
{
    for (;;) {
        if (is_path_separator(*s))
            ++s;
        else if (*s == '.' && (is_path_separator(s[1]) || s[1] == 0))
            ++s;
        else
            return s;
    }
}

template <typename Unit>
const Unit *skip_pattern_separators(const Unit *p)
{
    for (;;) {
        if (*p == '/')
            ++p;
        else if (*p == '.' && (p[1] == '/' || p[1] == 0))
            ++p;
        else
            return p;
    }
}

// True when the path is at its end, or at a separator from which only
// separators and "." steps remain. 'abc.' does not end after 'abc'.
template <typename Unit>
bool path_ends_here(const Unit *s)
{
    if (is_path_separator(*s))
        s = skip_path_separators(s);
    return *s == 0;
}

// The end of a class that starts at p (just after '['): its ']', or none.
template <typename Unit>
const Unit *class_end(const Unit *p)
{
    for (; *p != 0; ++p) {
        if (*p == ']')
            return p;
        if (*p == '\\' && p[1] != 0)
            ++p;
    }
    return nullptr;
}

// Does path character c (already folded) belong to the class [p, end)?
template <typename Unit>
bool class_matches(const Unit *p, const Unit *end, int c)
{
    bool negated = false;
    if (p < end && (*p == '!' || *p == '^')) {
        negated = true;
        ++p;
    }
    bool hit = false;
    const Unit *range_start = nullptr;
    for (; p < end && !hit; ++p) {
        if (*p == '-' && range_start != nullptr && p + 1 < end) {
            const Unit *range_end = p + 1;
            if (*range_end == '\\' && range_end + 1 < end)
                ++range_end;
            hit = folded_value(*range_start) <= c && c <= folded_value(*range_end);
            p = range_end;
            range_start = nullptr;
            continue;
        }
        if (*p == '\\' && p + 1 < end)
            ++p;
        hit = folded_value(*p) == c;
        range_start = p;
    }
    return hit != negated;
}

template <typename Unit>
class matcher {
public:
    explicit matcher(int flags) : flags_(flags) { exhausted_from_.fill(nullptr); }

    // Matches the pattern at p against the path at s, both anchored.
    int here(const Unit *p, const Unit *s, int depth)
    {
        if (depth > max_star_depth)
            return -1;
        if (s[0] == '.' && is_path_separator(s[1]))
            s = skip_path_separators(s + 1);
        if (p[0] == '.' && p[1] == '/')
            p = skip_pattern_separators(p + 1);
        for (;;) {
            switch (*p) {
            case 0:
                if (is_path_separator(*s) && (flags_ & PM_UNANCHORED_END) != 0)
                    return 1;
                return path_ends_here(s) ? 1 : 0;
            case '?':
                if (*s == 0)
                    return 0;
                ++p;
                ++s;
                break;
            case '*':
                return star(p, s, depth);
            case '[': {
                const Unit *end = class_end(p + 1);
                if (end == nullptr)
                    goto ordinary;
                if (*s == 0 || !class_matches(p + 1, end, folded_value(*s)))
                    return 0;
                p = end + 1;
                ++s;
                break;
            }
            case '\\':
                if (p[1] == 0) {
                    // A final '\' matches a separator.
                    if (!is_path_separator(*s))
                        return 0;
                    ++p;
                    ++s;
                    break;
                }
                if (*s == 0 || folded_value(p[1]) != folded_value(*s))
                    return 0;
                p += 2;
                ++s;
                break;
            case '/':
                if (*s != 0 && !is_path_separator(*s))
                    return 0;
                s = skip_path_separators(s);
                p = skip_pattern_separators(p);
                if (*p == 0 && (flags_ & PM_UNANCHORED_END) != 0)
                    return 1;
                break;
            case '$':
                if (p[1] == 0 && (flags_ & PM_UNANCHORED_END) != 0)
                    return path_ends_here(s) ? 1 : 0;
                goto ordinary;
            default:
            ordinary:
                if (unit_value(*p) != folded_value(*s))
                    return 0;
                ++p;
                ++s;
                break;
            }
        }
    }

private:
    // A star tries the rest of the pattern at every path position up to the
    // last character. The rest of the pattern after the star at a given depth
    // is always the same, so once every position from some point on has failed
    // there, later tries from that point on fail too: remembering that point
    // keeps the work linear in the path length for each star.
    int star(const Unit *p, const Unit *s, int depth)
    {
        while (*p == '*')
            ++p;
        if (*p == 0)
            return 1;
        if (*s == 0)
            return 0;
        const Unit *&exhausted = exhausted_from_[static_cast<size_t>(depth)];
        for (const Unit *q = s; *q != 0 && (exhausted == nullptr || q < exhausted); ++q) {
            int result = here(p, q, depth + 1);
            if (result != 0)
                return result;
        }
        if (exhausted == nullptr || s < exhausted)
            exhausted = s;
        return 0;
    }

    int flags_;
    std::array<const Unit *, max_star_depth + 1> exhausted_from_;
};

template <typename Unit>
int path_match_any(const Unit *pattern, const Unit *path, int flags)
{
    if (pattern == nullptr || *pattern == 0)
        return path == nullptr || *path == 0 ? 1 : 0;
    if (path == nullptr)
        return 0;
    if ((flags & PM_UNANCHORED_START) != 0 && *pattern == '^') {
        ++pattern;
        flags &= ~PM_UNANCHORED_START;
    }
    if (*pattern == '/' && !is_path_separator(*path))
        return 0;
    matcher<Unit> m(flags);
    if (*pattern == '*' || *pattern == '/') {
        while (*pattern == '/')
            ++pattern;
        while (is_path_separator(*path))
            ++path;
        return m.here(pattern, path, 0);
    }
    if ((flags & PM_UNANCHORED_START) == 0)
        return m.here(pattern, path, 0);
    for (const Unit *s = path;;) {
        int result = m.here(pattern, s, 0);
        if (result != 0)
            return result;
        while (*s != 0 && !is_path_separator(*s))
            ++s;
        if (*s == 0)
            return 0;
        ++s;
    }
}

}  // namespace

int path_match(const char *pattern, const char *path, int flags)
{
    return path_match_any(pattern, path, flags);
}

int path_match_w(const wchar16 *pattern, const wchar16 *path, int flags)
{
    return path_match_any(pattern, path, flags);
}
