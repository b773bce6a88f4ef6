// The mtree reader: a text manifest of paths and their attributes, parsed
// whole at the first header request and then delivered record by record.
// With "checkfs" the files it names supply what the manifest leaves out, and
// their bytes become the entries' data.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/entry.h"
#include "disk/file_layer.h"
#include "disk/path_checks.h"
#include "formats/mtree_fields.h"
#include "match/rb_tree.h"
#include "read/read_handle.h"
#include "tessarolin/link_resolver.h"
#include "tessarolin/write.h"
#include "win.h"

namespace {

// Detection gives up on a physical line of this many bytes or more, its line end included.
constexpr size_t detection_line_limit = 1048576;
// Layout detection never looks further ahead than this, so that a long run
// of comments cannot make the read-ahead buffer grow without end.
constexpr size_t detection_window_limit = 2 * detection_line_limit;
// A path built from relative lines stays within this.
constexpr size_t path_limit = 65536;
// The largest block mtree_read_data hands out at once.
constexpr size_t data_buffer_size = 65536;

// Keywords met while delivering an entry; they decide what the disk supplies.
constexpr uint32_t kw_device = 0x1;
constexpr uint32_t kw_flags = 0x2;
constexpr uint32_t kw_gid = 0x4;
constexpr uint32_t kw_gname = 0x8;
constexpr uint32_t kw_time = 0x10;
constexpr uint32_t kw_nlink = 0x20;
constexpr uint32_t kw_mode = 0x40;
constexpr uint32_t kw_size = 0x80;
constexpr uint32_t kw_type = 0x100;
constexpr uint32_t kw_uid = 0x200;
constexpr uint32_t kw_uname = 0x400;
// These last two bits don't mark a given attribute. They steer check_file_system: kw_optional
// drops a record that the disk doesn't match, and kw_nochange lets the disk's values replace the
// manifest's.
constexpr uint32_t kw_optional = 0x800;
constexpr uint32_t kw_nochange = 0x1000;

// Detection rejects input with a keyword that is not listed here, and "/set" silently drops one. A
// keyword newly handled in apply_keyword therefore has to be added here as well.
constexpr std::string_view known_keywords[] = {
    "cksum",        "content",      "contents", "device",       "flags",  "gid",          "gname",
    "ignore",       "inode",        "link",     "md5",          "md5digest", "mode",      "nlink",
    "nochange",     "optional",     "resdevice", "rmd160",      "rmd160digest", "sha1",   "sha1digest",
    "sha256",       "sha256digest", "sha384",   "sha384digest", "sha512", "sha512digest", "size",
    "tags",         "time",         "type",     "uid",          "uname",
};

bool is_known_keyword(std::string_view word)
{
    for (std::string_view k : known_keywords) {
        if (k == word)
            return true;
    }
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_word_separator(char c) { return is_blank(c) || is_line_end(c); }
// Used by detection, which is stricter than the parser: add_record ends a path-first name at a
// word separator and accepts "#" or "=" inside it.
bool is_name_char(char c) { return c > 0x20 && c < 0x7F && c != '#' && c != '='; }

// The text before the first "=", or the whole word.
std::string_view key_of(std::string_view word) { return word.substr(0, word.find('=')); }

// The words of text, split at spaces, tabs and line ends.
std::vector<std::string_view> words_of(std::string_view text)
{
    // The words are views into `text`, so they must be used or copied before it changes.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_word_separator(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !is_word_separator(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// One manifest line naming a path.
struct mtree_record {
    rb_node links;  // first: the tree's nodes are these records
    // Chains the later full-path records of the same name, in manifest order, behind the first
    // one. That first one is the record in the tree, and its last_dup is the tail to append to.
    mtree_record *next_dup = nullptr;
    // Points at the record itself until a duplicate arrives, so a record must not be copied or
    // moved to another address.
    mtree_record *last_dup = this;
    // The /set defaults in force at this line (oldest first) and the line's
    // own keyword words, in line order.
    std::shared_ptr<const std::vector<std::string>> defaults;
    std::vector<std::string> words;
    std::string name;
    // True when the name is a whole path, false when it is one component below current_dir.
    bool full = false;
    // Set once the record has been delivered, merged into an earlier entry or taken as "..", so
    // that mtree_read_header passes over it.
    bool used = false;
};

// The casts hold because `links` is the first member. Names contain no zero byte, since unescape
// stops at one, so strcmp sees them whole.
int compare_records(const rb_node *a, const rb_node *b)
{
    return std::strcmp(reinterpret_cast<const mtree_record *>(a)->name.c_str(),
                       reinterpret_cast<const mtree_record *>(b)->name.c_str());
}

// Must order names exactly as compare_records does, or lookups would miss inserted records.
int compare_record_key(const rb_node *node, const void *key)
{
    return std::strcmp(reinterpret_cast<const mtree_record *>(node)->name.c_str(), static_cast<const char *>(key));
}

constexpr rb_tree_ops record_tree_ops = {compare_records, compare_record_key};

// The state of one reader, from registration to mtree_cleanup. Parsing fills `entries` and
// `entry_tree`; each header request then advances this_entry and sets up fd, cur_size and offset
// for the data calls that follow.
struct mtree_reader {
    std::string line;
    std::unique_ptr<unsigned char[]> buff;
    // How far the current entry's data has been read.
    int64_t offset = 0;
    // The disk file behind the current entry, or -1 when it has no data to give. It is opened by
    // check_file_system alone, so it stays -1 without "checkfs".
    int fd = -1;
    bool parsed = false;
    // Owns the records in manifest order. The tree and the duplicate chains hold plain pointers to
    // them, so no record may be freed while those are in use.
    std::vector<std::unique_ptr<mtree_record>> entries;
    size_t this_entry = 0;
    // The directory that relative names are added to, without a trailing slash and empty at the
    // top.
    archive_string current_dir;
    std::string contents_name;
    link_resolver *resolver = nullptr;
    // Holds full-path records alone, one for each distinct name.
    rb_tree entry_tree;
    // The upper bound on the data bytes delivered for the current entry; the manifest's size and
    // the disk's can differ.
    int64_t cur_size = 0;
    bool checkfs = false;
    // The /set defaults while parsing, oldest first, and their shared copy
    // for the records (made again after each change).
    std::vector<std::string> set_words;
    std::shared_ptr<const std::vector<std::string>> set_snapshot;

    mtree_reader() { rb_tree_init(&entry_tree, &record_tree_ops); }
    ~mtree_reader()
    {
        close_file();
        archive_string_free(&current_dir);
        link_resolver_free(resolver);
    }
    // May be called repeatedly: resetting fd keeps a second call from closing a descriptor number
    // that has since been reused.
    void close_file()
    {
        if (fd >= 0)
            _close(fd);
        fd = -1;
    }
};

mtree_reader *state_of(archive_read *a) { return static_cast<mtree_reader *>(a->format->data); }

// ---- layout detection ----

// Lines taken from the read-ahead data without consuming it.
struct lookahead {
    // Each peek starts again at the first unread byte, so `offset` is what moves detection forward
    // while the input stays in place for the parser.
    archive_read *a;
    size_t want = 1;     // bytes to ask for next
    size_t offset = 0;   // of the next line
    bool ended = false;  // the input has no more bytes than the last answer
};

enum class line_result { line, end, fail };

// Returns the next physical line with its line end. The view points into the peeked data, so the
// caller has to be done with it before asking for another line.
line_result next_line(lookahead &la, std::string_view *line)
{
    while (true) {
        ar_ssize_t avail = 0;
        const char *p = static_cast<const char *>(__archive_read_peek(la.a, la.want, &avail));
        if (p == nullptr) {
            if (avail < 0)
                return line_result::fail;
            // Fewer than `want` bytes are left and `avail` tells how many. Asking for just that
            // number gets the tail, and `ended` then lets a last line without a line end through.
            la.ended = true;
            la.want = static_cast<size_t>(avail);
            p = static_cast<const char *>(__archive_read_peek(la.a, la.want, &avail));
            if (p == nullptr || avail < 0)
                return line_result::fail;
        }
        size_t total = static_cast<size_t>(avail);
        std::string_view rest(p + la.offset, total - la.offset);
        size_t end = 0;
        while (end < rest.size() && !is_line_end(rest[end])) {
            // A zero byte means the input is not text, so detection stops here.
            if (rest[end] == '\0')
                return line_result::fail;
            ++end;
        }
        // A "\r" at the edge of the data may be the first half of "\r\n".
        bool complete = end < rest.size() && (rest[end] == '\n' || end + 1 < rest.size() || la.ended);
        if (complete) {
            // "\r\n" counts as one line end of two bytes, and a lone "\r" or "\n" as one byte.
            // Splitting the pair would produce an extra empty line.
            end += (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
            if (end >= detection_line_limit)
                return line_result::fail;
            *line = rest.substr(0, end);
            la.offset += end;
            return line_result::line;
        }
        if (rest.size() >= detection_line_limit)
            return line_result::fail;
        // The tail without a line end is returned once. Moving offset to `total` makes the
        // following call find nothing and report the end.
        if (la.ended) {
            if (rest.empty())
                return line_result::end;
            *line = rest;
            la.offset = total;
            return line_result::line;
        }
        if (total >= detection_window_limit)
            return line_result::fail;
        // Rounds up to a multiple of 1024 and doubles when that adds fewer than 160 bytes: 700
        // asks for 1024, but 1000 asks for 2048. A total of exactly 4096 asks for 8192; without
        // the doubling the same request would repeat forever.
        size_t want = (total + 1023) / 1024 * 1024;
        if (want - total < 160)
            want *= 2;
        la.want = want;
    }
}

// Removes one "\n" and then one "\r", which covers "\n", "\r\n" and a lone "\r".
std::string_view without_line_end(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool ends_with_backslash(std::string_view line)
{
    line = without_line_end(line);
    return !line.empty() && line.back() == '\\';
}

// The end of the text counts as a line end, because a last line may lack one. Needs i to be inside
// the text.
bool is_escaped_line_end(std::string_view text, size_t i)
{
    return text[i] == '\\' && (i + 1 == text.size() || is_line_end(text[i + 1]));
}

// The number of keywords in text, or -1 when one is unknown or malformed.
// Each keyword follows a blank, except the first when blank_before_first is
// false; after "/unset" the word "all" counts and values are not examined.
int count_keywords(std::string_view text, bool unset, bool blank_before_first)
{
    // For " type=file mode=0644" followed by a backslash and a newline, each round skips the
    // blanks, checks one word and steps over its value. The third round meets the escaped line end
    // and returns 2.
    int count = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (i >= text.size() || is_line_end(text[i]) || is_escaped_line_end(text, i))
            return count;
        // Rejects "/setmode=0755": the caller passes what follows "/set", which here begins with a
        // word where a blank is required.
        if (i == start && (count > 0 || blank_before_first))
            return -1;
        size_t word_end = i;
        while (word_end < text.size() && !is_word_separator(text[word_end]) && text[word_end] != '=' &&
               !is_escaped_line_end(text, word_end))
            ++word_end;
        std::string_view word = text.substr(i, word_end - i);
        if (!is_known_keyword(word) && !(unset && word == "all"))
            return -1;
        i = word_end;
        if (i < text.size() && text[i] == '=') {
            size_t value_start = ++i;
            while (i < text.size() && !is_word_separator(text[i]) && !is_escaped_line_end(text, i))
                ++i;
            // A value may be missing altogether, as in "optional", but an "=" with nothing after
            // it is malformed.
            if (i == value_start && !unset)
                return -1;
        }
        ++count;
    }
}

// An entry line in the path-last form: keywords, then a relative path with
// at least one "/"; the number of keywords or -1.
int path_last_keywords(std::string_view line)
{
    // A continued line cannot be in this form, since its last word would be the backslash and not
    // the path.
    if (ends_with_backslash(line))
        return -1;
    std::string_view body = without_line_end(line);
    while (!body.empty() && is_blank(body.back()))
        body.remove_suffix(1);
    size_t blank = body.find_last_of(" \t");
    std::string_view name = blank == std::string_view::npos ? body : body.substr(blank + 1);
    // The slash is what tells a path at the end from one more keyword. For "type=file mode=644
    // ./bin/ls" the name is "./bin/ls" and the two words before it are counted.
    if (name.empty() || name[0] == '/' || name.find('/') == std::string_view::npos)
        return -1;
    for (char c : name) {
        if (!is_name_char(c))
            return -1;
    }
    return blank == std::string_view::npos ? 0 : count_keywords(body.substr(0, blank), false, false);
}

enum class layout { unknown, path_first, path_last };

// 32 when the read-ahead data looks like a manifest, else 0; *path_last tells
// whether the entry lines put the path last.
int detect_layout(archive_read *a, bool *path_last)
{
    lookahead la{a};
    // Stays unknown until an entry line with keywords settles it; a bare name fits both forms.
    layout fixed = layout::unknown;
    int entries = 0;
    bool continued_entry = false, continued_set = false, last_terminated = false;
    std::string_view line;
    line_result r;
    // Three entries are convincing enough to stop reading ahead.
    auto count_entry = [&] { return ++entries == 3; };
    while ((r = next_line(la, &line)) == line_result::line) {
        // next_line returns no empty line, so back() is valid here.
        last_terminated = is_line_end(line.back());
        // The previous line ended in a backslash, so this one must hold at least one known keyword
        // and nothing else. An entry is counted when its last physical line arrives, so one spread
        // over several lines still counts once.
        if (continued_entry || continued_set) {
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos || count_keywords(line.substr(start), false, false) < 1)
                return 0;
            if (ends_with_backslash(line))
                continue;
            bool was_entry = continued_entry;
            continued_entry = continued_set = false;
            if (was_entry && count_entry())
                break;
            continue;
        }
        size_t start = line.find_first_not_of(" \t");
        // Only blanks, with no line end: this can happen on the input's last line.
        if (start == std::string_view::npos)
            continue;
        std::string_view rest = line.substr(start);
        if (is_line_end(rest[0]) || rest[0] == '#')
            continue;
        if (rest[0] == '/') {
            int n = -1;
            if (rest.substr(0, 4) == "/set")
                n = count_keywords(rest.substr(4), false, true);
            else if (rest.substr(0, 6) == "/unset")
                n = count_keywords(rest.substr(6), true, true);
            // A slash at the start of a line is reserved for "/set" and "/unset", each with at
            // least one keyword. An absolute path therefore rules the input out.
            if (n < 1)
                return 0;
            continued_set = ends_with_backslash(line);
            continue;
        }
        // The path-first form is tried before the other. In "optional ./bin/ls" the name would be
        // "optional", but "./bin/ls" is no keyword, so n stays negative and the path-last form
        // gets its turn.
        size_t name_length = 0;
        while (name_length < rest.size() && is_name_char(rest[name_length]))
            ++name_length;
        int n = -1;
        if (name_length > 0 && (name_length == rest.size() || is_word_separator(rest[name_length])))
            n = count_keywords(rest.substr(name_length), false, true);
        if (n >= 0) {
            // Keywords after the name contradict an earlier line that had its path last.
            if (n > 0 && fixed == layout::path_last)
                return 0;
            if (n > 0 && fixed == layout::unknown)
                fixed = layout::path_first;
            if (ends_with_backslash(line)) {
                continued_entry = true;
                continue;
            }
            if (count_entry())
                break;
            continue;
        }
        if (path_last_keywords(rest) < 0)
            return 0;
        if (fixed == layout::unknown) {
            fixed = layout::path_last;
            *path_last = true;  // known to the parser even if detection ends early
        }
        if (count_entry())
            break;
    }
    // Leaving the loop at the third entry keeps r at `line`, so this sees failures of next_line
    // alone.
    if (r == line_result::fail)
        return 0;
    if (entries >= 3)
        return 32;
    // With one or two entries the whole input has been looked at. It then has to end properly,
    // with a line end and no continuation left open, to count as a manifest.
    return entries > 0 && last_terminated && !continued_entry && !continued_set ? 32 : 0;
}

// The "#mtree" signature bids higher than a layout that merely looks right. Input with fewer than
// six bytes gets -1.
int mtree_bid(archive_read *a, int)
{
    ar_ssize_t avail = 0;
    const void *p = __archive_read_peek(a, 6, &avail);
    if (p == nullptr)
        return -1;
    if (std::memcmp(p, "#mtree", 6) == 0)
        return 48;
    // The layout found here is thrown away. parse_manifest detects it again, because a bid leaves
    // no trace in the reader's state.
    bool path_last = false;
    return detect_layout(a, &path_last);
}

int mtree_options(archive_read *a, const char *key, const char *value)
{
    if (std::strcmp(key, "checkfs") == 0) {
        // Any non-empty value switches the option on, "0" included; a null or empty one switches
        // it off.
        state_of(a)->checkfs = value != nullptr && value[0] != '\0';
        return AR_OK;
    }
    return AR_WARN;
}

// ---- parsing ----

// One logical line into m->line, backslash-newline continuations joined and
// a final "\r\n" made "\n": 1, 0 at the end of the input, or a status.
int read_logical_line(archive_read *a, mtree_reader *m)
{
    m->line.clear();
    // Text before this point belongs to joined lines whose backslashes have been dealt with.
    // Scanning starts here so that the pairing of backslashes begins afresh with each physical
    // line.
    size_t physical_start = 0;  // where the physical line being read begins
    while (true) {
        ar_ssize_t avail = 0;
        const char *p = static_cast<const char *>(__archive_read_peek(a, 1, &avail));
        if (p == nullptr) {
            if (avail < 0)
                return static_cast<int>(avail);
            if (m->line.empty())
                return 0;
            // The two extra bytes are the newline added below and the terminating zero that the
            // limit includes.
            if (m->line.size() + 2 > mtree::logical_line_limit) {
                archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Line too long");
                return AR_FATAL;
            }
            m->line += '\n';
            return 1;
        }
        // Takes the piece up to and including the newline, or everything available if there is
        // none. A line may therefore be gathered from several peeks.
        const void *newline = std::memchr(p, '\n', static_cast<size_t>(avail));
        size_t n = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - p) + 1
                                      : static_cast<size_t>(avail);
        if (m->line.size() + n + 1 > mtree::logical_line_limit) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Line too long");
            return AR_FATAL;
        }
        // Copied before the discard, after which p may no longer be valid.
        m->line.append(p, n);
        if (__archive_read_discard(a, static_cast<int64_t>(n)) < 0)
            return AR_FATAL;
        if (newline == nullptr)
            continue;
        // A backslash protects the byte after it; one before the line end
        // joins the next physical line.
        std::string &s = m->line;
        size_t i = physical_start;
        bool joined = false;
        while (i < s.size()) {
            if (s[i] != '\\') {
                ++i;
                continue;
            }
            // The backslash is followed by "\n" or "\r\n" and then the end. In "a", two
            // backslashes and "\n", the first backslash skips the second, so the line is not
            // joined.
            if (i + 2 == s.size() || (i + 3 == s.size() && s[i + 1] == '\r')) {
                s.resize(i);
                physical_start = i;
                joined = true;
                break;
            }
            i += 2;
        }
        if (joined)
            continue;
        // The parser rejects "\r" as non-printable, so it has to go before the line is handed
        // over.
        if (s.size() >= 2 && s[s.size() - 2] == '\r') {
            s.resize(s.size() - 2);
            s += '\n';
        }
        return 1;
    }
}

void set_default(mtree_reader *m, std::string_view word)
{
    std::string_view key = key_of(word);
    // Only known keywords are kept, so the defaults that every later record
    // carries stay a short list.
    if (!is_known_keyword(key))
        return;
    // A repeated key replaces the old default and moves to the end, so the list holds at most one
    // word per key.
    std::erase_if(m->set_words, [&](const std::string &w) { return key_of(w) == key; });
    m->set_words.emplace_back(word);
    // Records already added share the old snapshot and keep it. The next record makes a new one,
    // so a "/set" affects later lines alone.
    m->set_snapshot.reset();
}

void unset_default(mtree_reader *m, std::string_view word)
{
    // The words come without "=", as parse_manifest has refused lines with one, so each can be
    // compared with whole keys.
    if (word == "all")
        m->set_words.clear();
    else
        std::erase_if(m->set_words, [&](const std::string &w) { return key_of(w) == word; });
    m->set_snapshot.reset();
}

void add_record(mtree_reader *m, std::string_view body, bool path_last)
{
    std::string_view raw_name, keywords;
    // Here the last word is the name and everything before it is keywords. The trailing blanks go
    // first, or the name would come out empty.
    if (path_last) {
        while (!body.empty() && is_word_separator(body.back()))
            body.remove_suffix(1);
        size_t blank = body.find_last_of(" \t");
        raw_name = blank == std::string_view::npos ? body : body.substr(blank + 1);
        keywords = blank == std::string_view::npos ? std::string_view() : body.substr(0, blank);
    } else {
        size_t end = 0;
        while (end < body.size() && !is_word_separator(body[end]))
            ++end;
        raw_name = body.substr(0, end);
        keywords = body.substr(end);
    }
    auto record = std::make_unique<mtree_record>();
    record->name = mtree::unescape(raw_name);
    // Judged on the text before decoding, so a slash written as "\057" doesn't make the path full.
    record->full = raw_name == "." || raw_name.find('/') != std::string_view::npos;
    // Made at most once between two changes of the defaults, so a long run of records shares a
    // single copy.
    if (m->set_snapshot == nullptr)
        m->set_snapshot = std::make_shared<const std::vector<std::string>>(m->set_words);
    record->defaults = m->set_snapshot;
    for (std::string_view w : words_of(keywords))
        record->words.emplace_back(w);
    // The insertion fails when the name is already in the tree. The record is then hung on the end
    // of the first one's chain, and deliver merges it into that entry.
    if (record->full && !rb_tree_insert(&m->entry_tree, &record->links)) {
        auto *first = reinterpret_cast<mtree_record *>(rb_tree_find(&m->entry_tree, record->name.c_str()));
        first->last_dup->next_dup = record.get();
        first->last_dup = record.get();
    }
    // Moving the pointer leaves the record at its address, so the tree and the chains stay valid
    // as the vector grows.
    m->entries.push_back(std::move(record));
}

int parse_error(archive_read *a, uintmax_t line_number)
{
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Can't parse line %ju", line_number);
    return AR_FATAL;
}

int parse_manifest(archive_read *a, mtree_reader *m)
{
    m->resolver = link_resolver_create();
    if (m->resolver == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    link_resolver_set_strategy(m->resolver, AR_FORMAT_MTREE);
    bool path_last = false;
    // Has to run before the first line is consumed, since it looks at the unread input from its
    // start. The score is ignored here; the order of path and keywords is what counts.
    detect_layout(a, &path_last);
    uintmax_t line_number = 0;
    int r;
    while ((r = read_logical_line(a, m)) == 1) {
        // Counts logical lines, so lines joined by a backslash raise the number in error messages
        // by one in all.
        ++line_number;
        std::string_view line(m->line);
        size_t start = line.find_first_not_of(" \t");
        line.remove_prefix(start == std::string_view::npos ? line.size() : start);
        if (line.empty() || line[0] == '\n' || line[0] == '#')
            continue;
        // read_logical_line ends each line with "\n", and a line that is only that was skipped
        // above, so body has at least one character.
        std::string_view body = line.substr(0, line.size() - 1);
        // Other bytes have to be written as octal escapes. The check runs on the escaped text, so
        // decoded names may still contain them.
        for (unsigned char c : body) {
            if ((c < 0x20 || c > 0x7E) && c != '\t') {
                // Two hex digits by hand: the formatter has no widths.
                const char hex[3] = {"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15], '\0'};
                archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Non-printable character 0x%s; Can't parse line %ju", hex,
                                  line_number);
                return AR_FATAL;
            }
        }
        // The blank is required. A bare "/set" or a word such as "/settings" falls through to the
        // branch for other lines with a slash, which is a parse error.
        if (body.substr(0, 4) == "/set" && body.size() > 4 && is_blank(body[4])) {
            for (std::string_view w : words_of(body.substr(4)))
                set_default(m, w);
        } else if (body.substr(0, 6) == "/unset" && body.size() > 6 && is_blank(body[6])) {
            if (body.find('=') != std::string_view::npos) {
                archive_set_error(a, AR_ERRNO_MISC, "/unset shall not contain `='");
                return AR_FATAL;
            }
            for (std::string_view w : words_of(body.substr(6)))
                unset_default(m, w);
        } else if (body[0] == '/') {
            return parse_error(a, line_number);
        } else {
            add_record(m, body, path_last);
        }
    }
    if (r < 0)
        return r;
    m->this_entry = 0;
    // Each record holds its own snapshot, so the working list is no longer needed.
    m->set_words.clear();
    m->set_snapshot.reset();
    return AR_OK;
}

// ---- keywords ----

int set_digest(archive_read *a, archive_entry *entry, int kind, std::string_view hex)
{
    // Digest sizes in bytes, indexed by kind. Slot 0 only fills the gap, as kinds below 1 are
    // refused.
    static constexpr size_t lengths[] = {0, 16, 20, 20, 32, 48, 64};
    if (kind < 1 || kind > 6) {
        archive_set_error(a, EINVAL, "Internal error: Unknown digest type");
        return AR_FATAL;
    }
    size_t bytes = lengths[kind];
    // Two digits make a byte, so a 20-byte digest needs exactly 40 characters.
    if (hex.size() != bytes * 2) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "incorrect digest length, ignoring");
        return AR_WARN;
    }
    unsigned char digest[64];
    for (size_t i = 0; i < hex.size(); ++i) {
        char c = hex[i];
        // Lowercase digits alone are accepted; an uppercase one makes the whole digest be ignored.
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "invalid digest data, ignoring");
            return AR_WARN;
        }
        // The even digit assigns the byte and clears what was there, and the odd one fills its low
        // half: "a5" gives 0xA0, then 0xA5. The entry is touched after the loop, so a bad digit
        // leaves no partial digest behind.
        if (i % 2 == 0)
            digest[i / 2] = static_cast<unsigned char>(v << 4);
        else
            digest[i / 2] |= static_cast<unsigned char>(v);
    }
    archive_entry_set_digest(entry, kind, digest);
    return AR_OK;
}

int set_device(archive_read *a, std::string_view value, uint64_t *device)
{
    std::string message = mtree::parse_device(value, device);
    if (message.empty())
        return AR_OK;
    // The message can quote text from the manifest, so it goes through "%s" and is not used as the
    // format itself.
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "%s", message.c_str());
    return AR_WARN;
}

struct digest_keyword {
    std::string_view name;
    int kind;
};

// The short and the long spelling of a digest lead to the same kind.
constexpr digest_keyword digest_keywords[] = {
    {"md5", AE_DIGEST_MD5},       {"md5digest", AE_DIGEST_MD5},       {"rmd160", AE_DIGEST_RMD160},
    {"rmd160digest", AE_DIGEST_RMD160}, {"sha1", AE_DIGEST_SHA1},     {"sha1digest", AE_DIGEST_SHA1},
    {"sha256", AE_DIGEST_SHA256}, {"sha256digest", AE_DIGEST_SHA256}, {"sha384", AE_DIGEST_SHA384},
    {"sha384digest", AE_DIGEST_SHA384}, {"sha512", AE_DIGEST_SHA512}, {"sha512digest", AE_DIGEST_SHA512},
};

int64_t decimal(std::string_view value) { return mtree::parse_number(value, 10); }

int set_type(archive_read *a, archive_entry *entry, std::string_view value, uint32_t *bits)
{
    static constexpr struct {
        std::string_view name;
        uint32_t type;
    } types[] = {{"block", AE_IFBLK}, {"char", AE_IFCHR}, {"dir", AE_IFDIR},
                 {"fifo", AE_IFIFO},  {"file", AE_IFREG}, {"link", AE_IFLNK}};
    for (const auto &t : types) {
        if (t.name == value) {
            archive_entry_set_filetype(entry, t.type);
            *bits |= kw_type;
            return AR_OK;
        }
    }
    // kw_type stays clear on this path, although the entry does become a regular file. The warning
    // returned keeps apply_record from replacing this message with the one about a missing type.
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unrecognized file type \"%s\"; assuming \"file\"",
                      std::string(value).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    return AR_WARN;
}

void set_time(archive_entry *entry, std::string_view value)
{
    int64_t seconds = decimal(value);
    int64_t nanoseconds = 0;
    size_t dot = value.find('.');
    if (dot != std::string_view::npos) {
        // The digits after the dot are a count of nanoseconds, not a decimal fraction: "12.5"
        // gives 12 seconds and 5 nanoseconds. The count is clamped to 0..999999999.
        nanoseconds = decimal(value.substr(dot + 1));
        nanoseconds = nanoseconds < 0 ? 0 : nanoseconds > 999999999 ? 999999999 : nanoseconds;
    }
    archive_entry_set_mtime(entry, seconds, static_cast<int32_t>(nanoseconds));
}

// One option word applied to the entry; the keyword's bit goes into *bits.
int apply_keyword(archive_read *a, mtree_reader *m, archive_entry *entry, std::string_view word, uint32_t *bits)
{
    // A warning means this word was not applied as written; the caller goes on with the remaining
    // words.
    size_t equals = word.find('=');
    if (equals == std::string_view::npos) {
        if (word == "nochange")
            *bits |= kw_nochange;
        else if (word == "optional")
            *bits |= kw_optional;
        else if (word != "ignore") {
            // Reading word[0] is valid because words_of yields no empty words.
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)", std::string(word).c_str(),
                              static_cast<int>(static_cast<unsigned char>(word[0])));
            return AR_WARN;
        }
        return AR_OK;
    }
    std::string_view key = word.substr(0, equals);
    std::string_view value = word.substr(equals + 1);
    // The entry setters below take zero-terminated strings, which a view doesn't provide.
    std::string text(value);
    if (key == "cksum" || key == "tags")
        return AR_OK;
    // The path is just remembered here. check_file_system opens it in place of the entry's own
    // path, and only with "checkfs".
    if (key == "content" || key == "contents") {
        m->contents_name = mtree::unescape(value);
        return AR_OK;
    }
    if (key == "device" || key == "resdevice") {
        uint64_t device = 0;
        int r = set_device(a, value, &device);
        // "device" is the number of the device node itself, "resdevice" that of the device the
        // file resides on. Just the low 32 bits are stored, and a value that doesn't parse leaves
        // the entry unchanged.
        if (r == AR_OK && key == "device") {
            archive_entry_set_rdev(entry, static_cast<uint32_t>(device));
            *bits |= kw_device;
        } else if (r == AR_OK) {
            archive_entry_set_dev(entry, static_cast<uint32_t>(device));
        }
        return r;
    }
    if (key == "flags") {
        archive_entry_copy_fflags_text(entry, text.c_str());
        *bits |= kw_flags;
        return AR_OK;
    }
    if (key == "gid") {
        archive_entry_set_gid(entry, decimal(value));
        *bits |= kw_gid;
        return AR_OK;
    }
    if (key == "gname") {
        archive_entry_copy_gname(entry, text.c_str());
        *bits |= kw_gname;
        return AR_OK;
    }
    if (key == "inode") {
        archive_entry_set_ino(entry, decimal(value));
        return AR_OK;
    }
    if (key == "link") {
        archive_entry_copy_symlink(entry, mtree::unescape(value).c_str());
        return AR_OK;
    }
    for (const auto &d : digest_keywords) {
        if (d.name == key)
            return set_digest(a, entry, d.kind, value);
    }
    if (key == "mode") {
        // The first character is enough to turn away symbolic modes such as "u+x"; parsing then
        // stops at the first non-octal character.
        if (value.empty() || value[0] < '0' || value[0] > '7') {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Symbolic or non-octal mode \"%s\" unsupported", text.c_str());
            return AR_WARN;
        }
        archive_entry_set_perm(entry, static_cast<uint32_t>(mtree::parse_number(value, 8)) & 07777);
        *bits |= kw_mode;
        return AR_OK;
    }
    if (key == "nlink") {
        int64_t n = decimal(value);
        // Clamped, because a plain cast would wrap: 4294967296 would become 0.
        archive_entry_set_nlink(entry, n < 0 ? 0 : n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n));
        *bits |= kw_nlink;
        return AR_OK;
    }
    if (key == "size") {
        archive_entry_set_size(entry, decimal(value));
        *bits |= kw_size;
        return AR_OK;
    }
    if (key == "time") {
        set_time(entry, value);
        *bits |= kw_time;
        return AR_OK;
    }
    if (key == "type")
        return set_type(a, entry, value, bits);
    if (key == "uid") {
        archive_entry_set_uid(entry, decimal(value));
        *bits |= kw_uid;
        return AR_OK;
    }
    if (key == "uname") {
        archive_entry_copy_uname(entry, text.c_str());
        *bits |= kw_uname;
        return AR_OK;
    }
    archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", std::string(key).c_str(), text.c_str());
    return AR_WARN;
}

// Applies a record's words (the line's, the last of a key winning, then the
// defaults the line does not override) and checks that a type was given.
int apply_record(archive_read *a, mtree_reader *m, archive_entry *entry, const mtree_record &record, uint32_t *bits)
{
    int r = AR_OK;
    // Holds the keys that the line itself sets. The views point into the record's words, which
    // outlive the call.
    std::unordered_set<std::string_view> seen;
    auto apply = [&](std::string_view word) {
        int status = apply_keyword(a, m, entry, word, bits);
        // More severe statuses are lower numbers, so the worst one is kept while the remaining
        // words are still applied.
        if (status < r)
            r = status;
    };
    // Going backwards lets the first insertion of a key win: with "mode=0644 mode=0755" the second
    // is applied and the first is skipped.
    for (auto w = record.words.rbegin(); w != record.words.rend(); ++w) {
        if (seen.insert(key_of(*w)).second)
            apply(*w);
    }
    for (const std::string &w : *record.defaults) {
        if (seen.count(key_of(w)) == 0)
            apply(w);
    }
    // The bits add up over the calls deliver makes for one path, so a later line needs no type if
    // an earlier one gave it. An earlier warning is left in place.
    if (r == AR_OK && (*bits & kw_type) == 0) {
        archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Missing type keyword in mtree specification");
        r = AR_WARN;
    }
    return r;
}

// ---- delivering ----

constexpr int skip_record = 1;  // the record is not delivered

// The status of a symbolic link itself and its identity: the runtime's
// status follows links and has no link type, so a link entry would never
// match what is on disk.
bool link_status(const std::string &path, seek_status *st, file_identity *id)
{
    std::unique_ptr<wchar16, decltype(&std::free)> wide(win_long_path(path.c_str()), &std::free);
    BY_HANDLE_FILE_INFORMATION info;
    uint16_t mode = 0;
    // On failure *st and *id are left untouched, so the caller may use them only after true.
    if (wide == nullptr || stat_path(wide.get(), &info, &mode, true) != 0)
        return false;
    *st = seek_status();
    st->mode = mode;
    st->mtime = filetime_to_unix(filetime_count(info.ftLastWriteTime)).seconds;
    st->nlink = info.nNumberOfLinks;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    st->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    st->dev = info.dwVolumeSerialNumber;
    *id = file_identity_of(info);
    return true;
}

// Opens or looks up the file the entry names and takes from it what the
// manifest did not give; r is the status so far.
int check_file_system(archive_read *a, mtree_reader *m, archive_entry *entry, uint32_t bits, int r)
{
    m->fd = -1;
    // A path given by "content" takes precedence over the entry's own name.
    std::string path = !m->contents_name.empty() ? m->contents_name : archive_entry_pathname(entry);
    uint32_t type = archive_entry_filetype(entry);
    bool optional = (bits & kw_optional) != 0;
    if (type == AE_IFREG || type == AE_IFDIR) {
        m->fd = win_open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
        // A file that is missing under the entry's own name is no cause for a warning, as the
        // manifest alone can describe it. One named by "content" was asked for, so any failure to
        // open it is reported.
        if (m->fd < 0 && !((errno == ENOENT || errno == EINVAL) && m->contents_name.empty())) {
            archive_set_error(a, errno, "Can't open %s", path.c_str());
            r = AR_WARN;
        }
    }
    seek_status st;
    file_identity id;
    bool have_id = false;
    bool found;
    // Links are examined by path, opened files through their descriptor and the rest by path
    // again. The last way also serves a file or directory that couldn't be opened: its attributes
    // may still be found, but it will have no data.
    if (type == AE_IFLNK) {
        found = have_id = link_status(path, &st, &id);
    } else if (m->fd >= 0) {
        found = win_seek_fstat(m->fd, &st) == 0;
        if (!found) {
            archive_set_error(a, errno, "Could not fstat %s", path.c_str());
            r = AR_WARN;
            m->close_file();
        }
    } else {
        found = win_seek_stat(path.c_str(), &st) == 0;
    }
    // Nothing on disk to add: an optional record is dropped, and any other is delivered with what
    // the manifest says.
    if (!found)
        return optional ? skip_record : r;
    if ((st.mode & AE_IFMT) != type) {
        // Closed first, so that the bytes of something of another type are not delivered as this
        // entry's data.
        m->close_file();
        if (optional)
            return skip_record;
        // An earlier problem already has its message, which this one would overwrite.
        if (r == AR_OK) {
            archive_set_error(a, AR_ERRNO_MISC, "mtree specification has different type for %s",
                              archive_entry_pathname(entry));
            r = AR_WARN;
        }
        return r;
    }
    // An attribute is normally taken from disk if the manifest didn't give it; with "nochange"
    // every one of them is.
    bool all = (bits & kw_nochange) != 0;
    auto take = [&](uint32_t given) { return all || (bits & given) == 0; };
    if ((type == AE_IFCHR || type == AE_IFBLK) && take(kw_device))
        archive_entry_set_rdev(entry, st.rdev);
    // Either form of the group suffices: a manifest with just "gname" keeps the disk's gid out, so
    // that name and number can't disagree. The same goes for the owner below.
    if (take(kw_gid | kw_gname))
        archive_entry_set_gid(entry, st.gid);
    if (take(kw_uid | kw_uname))
        archive_entry_set_uid(entry, st.uid);
    if (take(kw_time))
        archive_entry_set_mtime(entry, st.mtime, 0);
    if (take(kw_nlink))
        archive_entry_set_nlink(entry, st.nlink);
    if (take(kw_mode))
        archive_entry_set_perm(entry, st.mode & 07777);
    if (take(kw_size))
        archive_entry_set_size(entry, st.size);
    // The full file identity, as the disk reader records it, so that hard
    // links are found without the folded 16-bit inode's collisions.
    if (have_id || (m->fd >= 0 && win_fd_identity(m->fd, &id) == 0)) {
        archive_entry_set_dev(entry, static_cast<uint32_t>(id.device));
        archive_entry_set_ino(entry, static_cast<int64_t>(id.index));
    } else {
        archive_entry_set_dev(entry, st.dev);
        archive_entry_set_ino(entry, st.ino);
    }
    // Device and inode have to be set by now, as they identify files with several names. The two
    // pointers are locals whose results are not used afterwards.
    archive_entry *linked = entry, *second = nullptr;
    link_resolver_linkify(m->resolver, &linked, &second);
    return r;
}

// The entry for record R: its words and those of later lines for the same
// path, its path name, and what the disk adds. skip_record or a status.
int deliver(archive_read *a, mtree_reader *m, mtree_record &record, archive_entry *entry)
{
    record.used = true;
    // Starting values for a record that gives no type or size.
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, 0);
    // Otherwise the "content" path of the previous entry would be used for this one.
    m->contents_name.clear();
    uint32_t bits = 0;
    int r = apply_record(a, m, entry, record, &bits);
    if (record.full) {
        archive_entry_copy_pathname(entry, record.name.c_str());
        auto *first = reinterpret_cast<mtree_record *>(rb_tree_find(&m->entry_tree, record.name.c_str()));
        // Later lines are applied after this record, so their keywords override its own, and
        // `bits` collects what any of them gave. Marking them used stops them from being delivered
        // a second time.
        for (mtree_record *dup = first; dup != nullptr; dup = dup->next_dup) {
            if (!dup->full || dup->used)
                continue;
            dup->used = true;
            int status = apply_record(a, m, entry, *dup, &bits);
            if (status < r)
                r = status;
        }
    } else {
        // A relative name is appended to current_dir, and only a directory stays there. After the
        // directories "usr" and "bin", the file "ls" is delivered as "usr/bin/ls" and current_dir
        // returns to "usr/bin".
        size_t previous = m->current_dir.length;
        if (previous + 1 + record.name.size() >= path_limit) {
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Path name too long");
            return AR_FATAL;
        }
        if (previous != 0)
            archive_strappend_char(&m->current_dir, '/');
        archive_strncat(&m->current_dir, record.name.c_str(), record.name.size());
        archive_entry_copy_pathname(entry, m->current_dir.s);
        if (archive_entry_filetype(entry) != AE_IFDIR) {
            // Cuts the name off again in place; the length and the terminating zero have to change
            // together.
            m->current_dir.length = previous;
            m->current_dir.s[previous] = '\0';
        }
    }
    if (m->checkfs) {
        int status = check_file_system(a, m, entry, bits, r);
        // An optional directory that is skipped remains in current_dir, so the lines below it and
        // their ".." still resolve.
        if (status == skip_record)
            return skip_record;
        r = status;
    }
    // Read after the disk check, which may have replaced the size.
    m->cur_size = archive_entry_size(entry);
    m->offset = 0;
    return r;
}

void climb_out(mtree_reader *m)
{
    // A ".." at the top has no effect.
    if (m->current_dir.length == 0)
        return;
    archive_string_parent_dir(&m->current_dir);
    // The parent of a single component comes out as ".". Emptying it keeps the next names from
    // starting with "./".
    if (std::strcmp(m->current_dir.s, ".") == 0)
        archive_string_empty(&m->current_dir);
}

int mtree_read_header(archive_read *a, archive_entry *entry)
{
    mtree_reader *m = state_of(a);
    // The file of the previous entry may still be open if its data wasn't read to the end or
    // skipped.
    m->close_file();
    try {
        if (!m->parsed) {
            // Set before parsing, because the input is consumed on the way and a failed parse
            // can't be started again.
            m->parsed = true;
            int r = parse_manifest(a, m);
            if (r != AR_OK)
                return r;
        }
        a->archive_format = AR_FORMAT_MTREE;
        a->archive_format_name = "mtree";
        while (m->this_entry < m->entries.size()) {
            mtree_record &record = *m->entries[m->this_entry++];
            // Changes the directory for the relative lines that follow and yields no entry.
            if (record.name == "..") {
                record.used = true;
                climb_out(m);
                continue;
            }
            if (record.used)
                continue;
            int r = deliver(a, m, record, entry);
            if (r != skip_record)
                return r;
            // The skipped record has already filled in parts of the entry, which must not show up
            // in the next one.
            archive_entry_clear_keeping_handle(entry);
        }
    } catch (const std::bad_alloc &) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    return AR_EOF;
}

int mtree_read_data(archive_read *a, const void **block, size_t *size, int64_t *offset)
{
    mtree_reader *m = state_of(a);
    *block = nullptr;
    *size = 0;
    *offset = m->offset;
    // No disk file backs this entry, so it has no data, whatever size the manifest gives.
    if (m->fd < 0) {
        *offset = 0;
        return AR_EOF;
    }
    // Allocated at the first read of data and kept for later entries. The block handed out points
    // into it, so the next read overwrites that block.
    if (m->buff == nullptr) {
        m->buff.reset(new (std::nothrow) unsigned char[data_buffer_size]);
        if (m->buff == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate memory");
            return AR_FATAL;
        }
    }
    // With a size of 100000 the first call asks for 65536 bytes and, once those have arrived, the
    // next for 34464. Bytes of the file beyond that size are not delivered, and a size of zero or
    // less ends at once.
    int64_t left = m->cur_size - m->offset;
    if (left <= 0)
        return AR_EOF;
    size_t wanted = left < static_cast<int64_t>(data_buffer_size) ? static_cast<size_t>(left) : data_buffer_size;
    int64_t got = win_read(m->fd, m->buff.get(), wanted);
    if (got < 0) {
        archive_set_error(a, errno, "Can't read");
        return AR_WARN;
    }
    // The file is shorter than the size given; its data simply ends here.
    if (got == 0)
        return AR_EOF;
    *block = m->buff.get();
    *size = static_cast<size_t>(got);
    // Advances by what was really read, as win_read may return less than was asked for.
    m->offset += got;
    return AR_OK;
}

int mtree_read_data_skip(archive_read *a)
{
    // Closing the file is enough. The entry's data is not part of the manifest, so there is no
    // input to move past.
    state_of(a)->close_file();
    return AR_OK;
}

int mtree_cleanup(archive_read *a)
{
    // The destructor closes the file and frees the directory string and the resolver, and the
    // records go with `entries`.
    delete state_of(a);
    a->format->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_format_mtree(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_format_mtree") != AR_OK)
        return AR_FATAL;
    auto *m = new (std::nothrow) mtree_reader;
    if (m == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate mtree data");
        return AR_FATAL;
    }
    int r = __archive_read_register_format(as_read(handle), {
                                                                .data = m,
                                                                .name = "mtree",
                                                                .bid = mtree_bid,
                                                                .options = mtree_options,
                                                                .read_header = mtree_read_header,
                                                                .read_data = mtree_read_data,
                                                                .read_data_skip = mtree_read_data_skip,
                                                                .cleanup = mtree_cleanup,
                                                            });
    // After a failed registration mtree_cleanup is not relied on to free the reader, so it is
    // freed here.
    if (r != AR_OK)
        delete m;
    return r;
}
