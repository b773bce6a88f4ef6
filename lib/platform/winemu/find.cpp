#include "winemu/find.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "winemu/handles.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"
#include "winemu/nls.h"

using namespace winemu;

namespace {

// A listing reads its directory as it goes, as Windows does, and looks
// each name up relative to the open directory.
struct listing_object : object {
    listing_object() : object(object_kind::find) {}
    ~listing_object() override;
    std::string directory;  // POSIX directory of the matches
    DIR *listing = nullptr;  // a wildcard listing's directory, open while names remain
    std::u16string pattern;  // of a wildcard listing; "*" matches every name
    std::string only_name;   // the one name of a listing without wildcards
    // A walk opens each plain file right after it is listed. Once the caller
    // has opened a listed file, the listing opens the plain files it lists
    // itself and keeps the descriptor for that open: one look at the file
    // then serves the find data and the handle's information.
    bool opens_listed = false;
    int listed_fd = -1;       // the last listed plain file, open, not yet taken
    std::string listed_name;
    BY_HANDLE_FILE_INFORMATION listed_information{};
    uint64_t listed_at_call = 0;
};

// The listings whose directory is open, newest last, for open_by_listing.
std::mutex open_listings_mutex;
std::vector<listing_object *> open_listings;

// Closes a listed file the caller did not open: unless it was empty (nothing
// to read), the caller no longer opens what it lists, and the listing goes
// back to looking names up. Called with open_listings_mutex held.
void drop_listed(listing_object &find)
{
    if (find.listed_fd < 0)
        return;
    ::close(find.listed_fd);
    find.listed_fd = -1;
    if (find.listed_information.nFileSizeHigh != 0 || find.listed_information.nFileSizeLow != 0)
        find.opens_listed = false;
}

bool open_directory(listing_object &find)
{
    find.listing = at_path(find.directory, static_cast<DIR *>(nullptr), [](int dir, const char *name) {
        int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (fd >= 0 && listing == nullptr) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
        return listing;
    });
    if (find.listing == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(open_listings_mutex);
    open_listings.push_back(&find);
    return true;
}

void close_directory(listing_object &find)
{
    if (find.listing == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(open_listings_mutex);
        open_listings.erase(std::find(open_listings.begin(), open_listings.end(), &find));
        drop_listed(find);
    }
    ::closedir(find.listing);
    find.listing = nullptr;
}

listing_object::~listing_object()
{
    close_directory(*this);
}

char16_t fold(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Windows wildcard matching, ignoring ASCII case: * any run, ? one unit.
bool wildcard_match(std::u16string_view pattern, std::u16string_view name)
{
    size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// Copies the attributes, times and size that information and find records share.
template <typename From, typename To>
void copy_common_fields(const From &from, To &to)
{
    to.dwFileAttributes = from.dwFileAttributes;
    to.ftCreationTime = from.ftCreationTime;
    to.ftLastAccessTime = from.ftLastAccessTime;
    to.ftLastWriteTime = from.ftLastWriteTime;
    to.nFileSizeHigh = from.nFileSizeHigh;
    to.nFileSizeLow = from.nFileSizeLow;
}

// The Windows form of a listed POSIX name.
std::u16string wide_name(const char *name)
{
    std::u16string wide = wide_from_utf8(name, std::strlen(name));
    std::replace(wide.begin(), wide.end(), u'\\', backslash_in_name);
    return wide;
}

// The name into the find data; false when it does not fit.
bool fill_name(const char *name, WIN32_FIND_DATAW *data)
{
    // An ASCII name (the usual one) is its own UTF-16 form.
    size_t length = 0;
    while (name[length] != 0 && name[length] != '\\' && static_cast<unsigned char>(name[length]) < 0x80 &&
           length < MAX_PATH)
        ++length;
    if (name[length] == 0 && length < MAX_PATH) {
        std::copy(name, name + length, data->cFileName);
        return true;
    }
    std::u16string wide = wide_name(name);
    if (wide.size() >= MAX_PATH)
        return false;
    std::copy(wide.begin(), wide.end(), data->cFileName);
    return true;
}

// Opens the plain file `name` of a listing that opens what it lists, and
// fills `info` from the open file; false when it is not one to keep open
// (the caller then looks the name up as usual). Without following a link
// and without blocking: the directory entry may have changed since it was
// read.
bool open_listed(listing_object &find, int dir_fd, const char *name, BY_HANDLE_FILE_INFORMATION &info)
{
    int fd = ::openat(dir_fd, name, plain_read_flags | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool plain_file = false;
    if (!information_of_descriptor(fd, std::string(), info, &plain_file) || !plain_file) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(open_listings_mutex);
    find.listed_fd = fd;
    find.listed_name = name;
    find.listed_information = info;
    find.listed_at_call = calls_so_far();
    return true;
}

// Fills the find data of `name`, looked up as `looked_up` in `dir_fd`.
// A listed name that cannot be looked up (a directory without search
// permission) is still listed, with the kind its directory entry tells and
// no times, as Windows lists every name of a directory it may read; opening
// it then fails with the reason. A name that has vanished is not listed.
bool fill(const listing_object &find, int dir_fd, const char *looked_up, const char *name, unsigned char listed_type,
          WIN32_FIND_DATAW *data)
{
    BY_HANDLE_FILE_INFORMATION info;
    *data = WIN32_FIND_DATAW{};
    if (information_in(dir_fd, find.directory, looked_up, info)) {
        copy_common_fields(info, *data);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    } else if (errno == ENOENT) {
        return false;
    } else if (listed_type == DT_LNK) {
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
        data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    } else {
        data->dwFileAttributes = listed_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    }
    return fill_name(name, data);
}

// Fills the next entry that matches and can still be read (entries may
// vanish while the listing runs); false at the end.
bool fill_next(listing_object &find, WIN32_FIND_DATAW *data)
{
    if (find.listing == nullptr) {
        if (find.only_name.empty())
            return false;
        std::string name = std::move(find.only_name);
        find.only_name.clear();
        std::string path = (find.directory == "/" ? "" : find.directory) + "/" + name;
        return at_path(path, false, [&](int dir, const char *looked_up) {
            return fill(find, dir, looked_up, name.c_str(), DT_UNKNOWN, data);
        });
    }
    bool open_plain_files = false;
    {
        std::lock_guard<std::mutex> lock(open_listings_mutex);
        drop_listed(find);
        open_plain_files = find.opens_listed;
    }
    bool every_name = find.pattern == u"*";
    while (struct dirent *entry = ::readdir(find.listing)) {
        if (!every_name && !wildcard_match(find.pattern, wide_name(entry->d_name)))
            continue;
        BY_HANDLE_FILE_INFORMATION info;
        if (open_plain_files && entry->d_type == DT_REG) {
            *data = WIN32_FIND_DATAW{};
            if (fill_name(entry->d_name, data) && open_listed(find, ::dirfd(find.listing), entry->d_name, info)) {
                copy_common_fields(info, *data);
                return true;
            }
        }
        if (fill(find, ::dirfd(find.listing), entry->d_name, entry->d_name, entry->d_type, data))
            return true;
    }
    close_directory(find);
    return false;
}

listing_object *listing_of(HANDLE h)
{
    object *o = winemu::find_object(h);
    if (o != nullptr && o->kind != object_kind::find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<listing_object *>(o);
}

}  // namespace

int winemu::open_by_listing(const std::string &path, BY_HANDLE_FILE_INFORMATION *known, bool *information_known)
{
    *information_known = false;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < path.size()) {
        std::string_view directory(path.data(), slash);
        const char *name = path.c_str() + slash + 1;
        std::lock_guard<std::mutex> lock(open_listings_mutex);
        for (auto it = open_listings.rbegin(); it != open_listings.rend(); ++it) {
            listing_object &find = **it;
            if (find.directory != directory)
                continue;
            find.opens_listed = true;
            // Only right after the listing call: nothing can have come between.
            if (find.listed_fd >= 0 && find.listed_name == name && calls_so_far() == find.listed_at_call + 1) {
                int fd = find.listed_fd;
                find.listed_fd = -1;
                *known = find.listed_information;
                *information_known = true;
                return fd;
            }
            return ::openat(::dirfd(find.listing), name, plain_read_flags);
        }
    }
    return at_path(path, -1, [&](int dir, const char *name) { return ::openat(dir, name, plain_read_flags); });
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    mapped_path target;
    if (!map_path(lpFileName, target))
        return INVALID_HANDLE_VALUE;
    if (target.dev != device::none || target.posix.empty() || target.posix.back() == '/') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_unique<listing_object>();
    size_t slash = target.posix.rfind('/');
    find->directory = slash == 0 ? "/" : target.posix.substr(0, slash);
    std::string last = target.posix.substr(slash + 1);
    std::u16string pattern = wide_from_utf8(last.data(), last.size());
    if (pattern == u"*.*")
        pattern.resize(1);  // "*": the classic "every name", with or without a dot
    if (pattern.find_first_of(u"*?") == std::u16string::npos) {
        struct stat st;
        if (at_path(target.posix, -1, [&](int dir, const char *name) {
                return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            set_last_error_for_path(errno, target.posix);
            return INVALID_HANDLE_VALUE;
        }
        find->only_name = last;
    } else {
        if (!open_directory(*find)) {
            set_last_error_for_path(errno == ENOENT ? ENOTDIR : errno, find->directory);
            return INVALID_HANDLE_VALUE;
        }
        find->pattern = std::move(pattern);
    }
    if (!fill_next(*find, lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return register_object(find.release());
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    std::u16string wide;
    if (!wide_from_narrow_name(lpFileName, wide))
        return INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    *lpFindFileData = WIN32_FIND_DATAA{};
    copy_common_fields(data, *lpFindFileData);
    lpFindFileData->dwReserved0 = data.dwReserved0;
    WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, lpFindFileData->cFileName, MAX_PATH, nullptr, nullptr);
    return h;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    listing_object *find = listing_of(hFindFile);
    if (find == nullptr)
        return FALSE;
    if (!fill_next(*find, lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    return listing_of(hFindFile) != nullptr && CloseHandle(hFindFile);
}
