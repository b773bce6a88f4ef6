// Passphrases for encrypted entries: the listed ones in turn, then the
// caller's callback.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "read/read_handle.h"

namespace {

// Keeps a handle's passphrases in a singly linked list and hands them out one per call until a
// reader stops asking. A counter holds how many listed candidates are left, the current one
// included, and -1 asks for a fresh round. Each step moves the rejected head to the tail, so the
// candidate on trial is always the head and, once accepted, comes first in the next round. When
// the list is used up the callback supplies more, and its answers join the list. The nodes and
// their text are heap copies owned by the handle.
read_passphrase *new_passphrase(const char *text)
{
    auto *node = static_cast<read_passphrase *>(std::calloc(1, sizeof(read_passphrase)));
    if (node == nullptr)
        return nullptr;
    node->text = strdup(text);
    if (node->text == nullptr) {
        std::free(node);
        return nullptr;
    }
    return node;
}

void append(archive_read *a, read_passphrase *node)
{
    // A node coming from rotate still points at the second node; without this reset the list would
    // become a ring.
    node->next = nullptr;
    if (a->passphrase_last != nullptr)
        a->passphrase_last->next = node;
    else
        a->passphrase_first = node;
    a->passphrase_last = node;
}

// The first node goes to the end of the list.
void rotate(archive_read *a)
{
    read_passphrase *first = a->passphrase_first;
    if (first == nullptr || first->next == nullptr)
        return;
    a->passphrase_first = first->next;
    append(a, first);
}

}  // namespace

int archive_read_add_passphrase(archive_handle *handle, const char *passphrase)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_add_passphrase") != AR_OK)
        return AR_FATAL;
    if (passphrase == nullptr || passphrase[0] == '\0') {
        archive_set_error(handle, AR_ERRNO_MISC, "Empty passphrase is unacceptable");
        return AR_FAILED;
    }
    read_passphrase *node = new_passphrase(passphrase);
    if (node == nullptr) {
        archive_set_error(handle, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    append(as_read(handle), node);
    return AR_OK;
}

int archive_read_set_passphrase_callback(archive_handle *handle, void *client_data,
                                         archive_passphrase_callback *callback)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_set_passphrase_callback") != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    a->passphrase_callback = callback;
    a->passphrase_client_data = client_data;
    return AR_OK;
}

// The list order stays as it is, so the new round starts with the passphrase handed out last.
void __archive_read_restart_passphrases(archive_read *a) { a->passphrase_candidate = -1; }

// With A, B, C the calls return A, B, C while the counter goes 3, 2, 1. The fourth sets it to 0,
// rotates back to A, B, C and turns to the callback. An empty list gets there on the first call.
const char *__archive_read_passphrase_next(archive_read *a)
{
    int32_t count = 0;
    for (read_passphrase *p = a->passphrase_first; p != nullptr; p = p->next)
        ++count;
    if (a->passphrase_candidate < 0) {
        a->passphrase_candidate = count;
        if (a->passphrase_first != nullptr)
            return a->passphrase_first->text;
    } else if (a->passphrase_candidate > 1) {
        --a->passphrase_candidate;
        rotate(a);
        return a->passphrase_first->text;
    } else if (a->passphrase_candidate == 1) {
        a->passphrase_candidate = 0;
        rotate(a);
    }
    if (a->passphrase_callback == nullptr)
        return nullptr;
    const char *text = a->passphrase_callback(a, a->passphrase_client_data);
    if (text == nullptr)
        return nullptr;
    read_passphrase *node = new_passphrase(text);
    if (node == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate memory");
        return nullptr;
    }
    // The head position keeps the rule that the candidate on trial is first.
    node->next = a->passphrase_first;
    a->passphrase_first = node;
    if (a->passphrase_last == nullptr)
        a->passphrase_last = node;
    // One candidate is left, so the next call rotates this node to the tail and asks the callback
    // again.
    a->passphrase_candidate = 1;
    return node->text;
}

void read_passphrases_free(archive_read *a)
{
    while (a->passphrase_first != nullptr) {
        read_passphrase *node = a->passphrase_first;
        a->passphrase_first = node->next;
        // Passphrases are wiped before their memory goes back.
        volatile char *text = node->text;
        for (size_t i = 0, n = std::strlen(node->text); i < n; ++i)
            text[i] = '\0';
        std::free(node->text);
        std::free(node);
    }
    a->passphrase_last = nullptr;
}
