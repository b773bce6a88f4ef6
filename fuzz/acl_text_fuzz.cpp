// The ACL text parsers and, on what they accept, the text writers. The first
// byte chooses the type parsed (access, default, NFSv4) and the text flags;
// the rest is the text.
#include <string>

#include "tessarolin/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static constexpr int types[] = {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT, ACL_TYPE_NFS4, ACL_TYPE_ACCESS};
    const int type = types[data[0] & 3];
    const int text_flags = (data[0] >> 2) & (ACL_TEXT_EXTRA_ID | ACL_TEXT_MARK_DEFAULT | ACL_TEXT_SOLARIS |
                                             ACL_TEXT_COMMAS | ACL_TEXT_COMPACT);
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    archive_entry *entry = archive_entry_new(nullptr);
    archive_entry_acl_from_text(entry, text.c_str(), type);
    ar_ssize_t length;
    archive_entry_acl_to_text(entry, &length, text_flags);
    // A second text of the other POSIX.1e type joins the first.
    archive_entry_acl_from_text(entry, text.c_str(), type == ACL_TYPE_ACCESS ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
    archive_entry_acl_to_text(entry, &length, text_flags | ACL_TYPE_DEFAULT);
    archive_entry_free(entry);
    return 0;
}
