// A scripted client for read handles: client data items of given bytes,
// handed out in blocks of a given size, with optional skip and seek, and a
// log of the open, close and switch calls.
#ifndef TESTS_READ_SCRIPTED_CLIENT_H
#define TESTS_READ_SCRIPTED_CLIENT_H

#include <string>
#include <vector>

#include "read/read_handle.h"

namespace testing_support {

struct scripted_client;

struct scripted_item {
    scripted_client *client = nullptr;
    int id = 0;
    std::string bytes;
    size_t block = 0;
    size_t pos = 0;
};

struct scripted_client {
    std::vector<scripted_item> items;
    std::string log;
    bool fail_reads = false;
    bool fail_seeks = false;  // every seek fails as on a pipe, moving nothing

    // One item per text, each read in blocks of `block` bytes.
    scripted_client(std::vector<std::string> texts, size_t block);

    // Installs the callbacks and the items on a new handle: always open,
    // read and close; the switcher, skipper and seeker as asked.
    void install(archive_handle *handle, bool switcher, bool skipper, bool seeker);
};

// The handle's bottom stage alone, built by hand around a scripted client,
// for tests of read-ahead that need no format.
struct bare_read_handle {
    archive_read a;
    read_stage bottom;
    std::vector<client_data_item> items;

    bare_read_handle(scripted_client &client, bool switcher, bool skipper, bool seeker);
    ~bare_read_handle();
};

}  // namespace testing_support

#endif
