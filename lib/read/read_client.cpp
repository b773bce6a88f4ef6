// The bottom stage: the client's callbacks, one client data item after
// another.
#include <algorithm>

#include "read/read_handle.h"

int read_client_switch(archive_read *a, uint32_t item)
{
    if (item == a->cursor)
        return AR_OK;
    void *old_data = a->dataset[a->cursor].data;
    void *new_data = a->dataset[item].data;
    a->cursor = item;
    int result;
    if (a->switcher != nullptr) {
        result = a->switcher(a, old_data, new_data);
    } else {
        int closed = a->closer != nullptr ? a->closer(a, old_data) : AR_OK;
        int opened = a->opener != nullptr ? a->opener(a, new_data) : AR_OK;
        result = std::min(closed, opened);
    }
    read_stage *bottom = a->filter;
    while (bottom != nullptr && bottom->upstream != nullptr)
        bottom = bottom->upstream;
    if (bottom != nullptr) {
        bottom->data = new_data;
        bottom->client_total = 0;
        bottom->client_avail = 0;
    }
    return result;
}

namespace {

// At the end of an item the next one follows; a failed switch ends the input.
ar_ssize_t client_read(read_stage *stage, const void **block)
{
    archive_read *a = stage->archive;
    ar_ssize_t got = a->reader(a, stage->data, block);
    while (got == 0) {
        if (a->cursor + 1 >= a->nodes)
            return 0;
        if (read_client_switch(a, a->cursor + 1) != AR_OK)
            return 0;
        got = a->reader(a, stage->data, block);
    }
    return got;
}

int client_close(read_stage *stage)
{
    archive_read *a = stage->archive;
    if (a->closer == nullptr)
        return AR_OK;
    int result = AR_OK;
    for (uint32_t i = 0; i < a->nodes; ++i)
        result = std::min(result, a->closer(a, a->dataset[i].data));
    return result;
}

}  // namespace

const read_stage_ops client_stage_ops = {client_read, client_close, nullptr};
