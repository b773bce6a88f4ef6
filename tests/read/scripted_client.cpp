/*
 * Plays the client side of a read handle from memory, so that tests can see which callbacks ran
 * and in what order. The callbacks receive a scripted item as their data, move its position and
 * write to the log of the client it points back to. They reach a handle either through install,
 * which uses the public setters, or through the bare handle, which fills in the fields directly.
 * The client must outlive both, since they keep pointers to its items.
 */
#include "scripted_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace testing_support {

namespace {

scripted_item *item_of(void *data) { return static_cast<scripted_item *>(data); }

int script_open(archive_handle *, void *data)
{
    scripted_item *item = item_of(data);
    item->client->log += "open " + std::to_string(item->id) + ";";
    item->pos = 0;
    return AR_OK;
}

int script_close(archive_handle *, void *data)
{
    scripted_item *item = item_of(data);
    item->client->log += "close " + std::to_string(item->id) + ";";
    return AR_OK;
}

int script_switch(archive_handle *, void *old_data, void *new_data)
{
    scripted_item *from = item_of(old_data);
    scripted_item *to = item_of(new_data);
    from->client->log += "switch " + std::to_string(from->id) + ">" + std::to_string(to->id) + ";";
    to->pos = 0;
    return AR_OK;
}

ar_ssize_t script_read(archive_handle *handle, void *data, const void **block)
{
    scripted_item *item = item_of(data);
    if (item->client->fail_reads) {
        archive_set_error(handle, EIO, "scripted read failure");
        return AR_FATAL;
    }
    // At the end of the item this is 0, which signals end of file. Ten bytes in blocks of 4 come
    // as 4, 4, 2 and 0. The block points straight into the item's text, so that text must not
    // change while the handle reads.
    size_t n = std::min(item->block, item->bytes.size() - item->pos);
    *block = item->bytes.data() + item->pos;
    item->pos += n;
    return static_cast<ar_ssize_t>(n);
}

// Skips only when the whole request fits, as a file does.
int64_t script_skip(archive_handle *, void *data, int64_t request)
{
    // A request that does not fit returns 0, moves nothing and is not logged, leaving the caller
    // to get there by reading.
    scripted_item *item = item_of(data);
    if (request > static_cast<int64_t>(item->bytes.size() - item->pos))
        return 0;
    item->pos += static_cast<size_t>(request);
    item->client->log += "skip " + std::to_string(request) + ";";
    return request;
}

int64_t script_seek(archive_handle *, void *data, int64_t offset, int whence)
{
    scripted_item *item = item_of(data);
    if (item->client->fail_seeks) {
        item->client->log += "failed seek;";
        return AR_FAILED;
    }
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(item->pos)
                                                               : static_cast<int64_t>(item->bytes.size());
    int64_t target = base + offset;
    if (target < 0)
        return AR_FATAL;
    // The position stops at the end, but the unclamped target is logged and returned, much as
    // lseek allows. In an item of 10 bytes, a seek to 15 returns 15 and the next read gives 0
    // bytes.
    item->pos = std::min(static_cast<size_t>(target), item->bytes.size());
    item->client->log += "seek " + std::to_string(item->id) + "@" + std::to_string(target) + ";";
    return target;
}

}  // namespace

// Each item stores the address of this client, so a copied or moved client would have items that
// still log to the old one.
scripted_client::scripted_client(std::vector<std::string> texts, size_t block)
{
    for (size_t i = 0; i < texts.size(); ++i)
        items.push_back(scripted_item{this, static_cast<int>(i), std::move(texts[i]), block, 0});
}

void scripted_client::install(archive_handle *handle, bool switcher, bool skipper, bool seeker)
{
    archive_read_set_open_callback(handle, script_open);
    archive_read_set_read_callback(handle, script_read);
    archive_read_set_close_callback(handle, script_close);
    if (switcher)
        archive_read_set_switch_callback(handle, script_switch);
    if (skipper)
        archive_read_set_skip_callback(handle, script_skip);
    if (seeker)
        archive_read_set_seek_callback(handle, script_seek);
    // The handle gets the items' addresses, so the vector must not grow after this.
    for (scripted_item &item : items)
        archive_read_append_callback_data(handle, &item);
}

bare_read_handle::bare_read_handle(scripted_client &client, bool switcher, bool skipper, bool seeker)
{
    a.magic = AR_MAGIC_READ;
    a.state = AR_STATE_HEADER;
    a.opener = script_open;
    a.reader = script_read;
    a.closer = script_close;
    a.switcher = switcher ? script_switch : nullptr;
    a.skipper = skipper ? script_skip : nullptr;
    a.seeker = seeker ? script_seek : nullptr;
    // The vector is filled completely before its data pointer is taken below, because growing it
    // could move the elements.
    for (scripted_item &item : client.items)
        items.push_back(client_data_item{0, -1, &item});
    a.dataset = items.data();
    a.nodes = static_cast<uint32_t>(items.size());
    bottom.archive = &a;
    bottom.vtable = &client_stage_ops;
    // Reading starts at the first item, so the client needs at least one text. The open callback
    // is not called here, and the log starts without an "open" entry.
    bottom.data = items[0].data;
    bottom.name = "none";
    bottom.can_skip = skipper;
    bottom.can_seek = seeker;
    a.filter = &bottom;
}

// Releases just what the stage and the handle allocated while in use. The close callback is not
// run, so no "close" is logged from here.
bare_read_handle::~bare_read_handle()
{
    std::free(bottom.buffer);
    archive_string_free(&a.error_string);
}

}  // namespace testing_support
