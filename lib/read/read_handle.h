// The read handle's internals, for the formats and filters that plug into it.
//
// Data flows up a chain of stages: the bottom stage wraps the client's
// callbacks, each stage above it decodes the output of the stage below
// (its upstream). Formats read the top stage. Nobody calls a stage's read
// operation directly; everyone peeks and consumes through the read-ahead
// operations below, which join blocks when a request spans them.
//
// Writing a filter: register a read_bidder with __archive_read_register_bidder.
// Its bid looks at the stage below with __archive_read_stage_peek (never
// consuming) and answers > 0 to claim the data. Its init receives the new
// stage and sets vtable, data, name and code; the stage's read operation
// pulls input with __archive_read_stage_peek / __archive_read_stage_discard on
// stage->upstream and returns one block of output at a time.
//
// Writing a format: fill a read_format_slot and register it with
// __archive_read_register_format. During every call, handle->format is the
// format's own slot, so its state is handle->format->data. Bid with
// __archive_read_peek only; read headers and data with __archive_read_peek,
// __archive_read_discard and, where the input can seek, __archive_read_seek.
#ifndef TESSAROLIN_READ_READ_HANDLE_H
#define TESSAROLIN_READ_READ_HANDLE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/handle.h"
#include "tessarolin/read.h"

struct archive_read;
struct read_stage;
struct read_bidder;

constexpr int READ_BIDDER_SLOTS = 16;
constexpr int READ_FORMAT_SLOTS = 16;
// Decoding stages filter choice may add above the bottom stage.
constexpr int READ_MAX_ADDED_FILTERS = 25;

// Operations of one stage.
struct read_stage_ops {
    // The next block of output: its size, 0 at the end, negative on error
    // (after recording a message in stage->archive). The block stays valid
    // until the next read or close of the stage.
    ar_ssize_t (*read)(read_stage *stage, const void **block);
    int (*close)(read_stage *stage);
    // Optional: fills the entry with metadata the stage carries (a stored
    // name or time).
    int (*read_header)(read_stage *stage, archive_entry *entry);
};

struct read_stage {
    int64_t position = 0;  // bytes of this stage's output consumed so far
    read_bidder *bidder = nullptr;  // none for the bottom stage
    read_stage *upstream = nullptr;  // the stage below; none for the bottom stage
    archive_read *archive = nullptr;
    const read_stage_ops *vtable = nullptr;
    void *data = nullptr;  // stage state; the bottom stage: the current client data
    const char *name = nullptr;  // "none" for the bottom stage
    int32_t code = 0;
    uint32_t can_skip = 0;  // only the bottom stage skips (client skipper) ...
    uint32_t can_seek = 0;  // ... and seeks (client seeker)
    // Copy buffer joining blocks; next/avail is its unconsumed part.
    unsigned char *buffer = nullptr;
    size_t buffer_size = 0;
    unsigned char *next = nullptr;
    size_t avail = 0;
    // The last block from read; client_next/client_avail is its unconsumed part.
    const void *client_buff = nullptr;
    size_t client_total = 0;
    const unsigned char *client_next = nullptr;
    size_t client_avail = 0;
    bool end_of_file = false;
    bool closed = false;
    bool fatal = false;  // stays unusable until the handle is freed
};

// A decoding stage's failure met after part of a block came out: the block
// goes out first, so that what precedes damage stays readable (the entries
// before a cut in a compressed archive), and the failure follows on the
// stage's next read, or at its close when the reader stopped before it.
struct held_read_failure {
    bool held = false;
    bool reported = false;
    int32_t error_number = 0;
    std::string message;

    // Remembers the failure the handle records now.
    void hold(archive_handle *a)
    {
        held = true;
        error_number = archive_errno(a);
        const char *text = archive_error_string(a);
        message = text != nullptr ? text : "";
    }
    // Records the held failure again: the stage's read returns AR_FATAL.
    ar_ssize_t release(archive_handle *a)
    {
        reported = true;
        archive_set_error(a, error_number, "%s", message.c_str());
        return AR_FATAL;
    }
    // At close: a failure no read has reported yet.
    bool unreported() const { return held && !reported; }
};

struct read_bidder_ops {
    // Higher wins; 0 or less declines. Must not consume from upstream.
    int32_t (*bid)(read_bidder *bidder, read_stage *upstream);
    // Sets the new stage's vtable, data, name and code.
    int (*init)(read_stage *stage);
    // Optional: releases bidder->data.
    void (*free)(read_bidder *bidder);
};

struct read_bidder {
    void *data = nullptr;
    const read_bidder_ops *ops = nullptr;  // none: the slot is free
};

// A registered format. Only bid is required; handle->format points at this
// slot during every call.
struct read_format_slot {
    void *data = nullptr;
    const char *name = nullptr;
    // best_bid: the highest bid so far (-1 before any). Must not consume.
    int (*bid)(archive_read *a, int best_bid) = nullptr;
    int (*options)(archive_read *a, const char *key, const char *value) = nullptr;
    int (*read_header)(archive_read *a, archive_entry *entry) = nullptr;
    // AR_OK with a block at an offset within the entry; AR_EOF at its end.
    int (*read_data)(archive_read *a, const void **block, size_t *size, int64_t *offset) = nullptr;
    int (*read_data_skip)(archive_read *a) = nullptr;
    int64_t (*seek_data)(archive_read *a, int64_t offset, int whence) = nullptr;
    int (*cleanup)(archive_read *a) = nullptr;
    int (*capabilities)(archive_read *a) = nullptr;
    int (*encryption_status)(archive_read *a) = nullptr;
};

// One client data item: several are read one after another.
struct client_data_item {
    int64_t begin_position = 0;  // of the item's first byte in the joined input
    int64_t total_size = -1;  // -1 until learned
    void *data = nullptr;
};

struct read_passphrase {
    char *text = nullptr;
    read_passphrase *next = nullptr;
};

struct read_extract;

struct archive_read : archive_handle {
    archive_entry *entry = nullptr;  // returned by archive_read_next_header
    uint32_t skip_file_set = 0;
    int64_t skip_file_dev = 0;
    int64_t skip_file_ino = 0;

    archive_open_callback *opener = nullptr;
    archive_read_callback *reader = nullptr;
    archive_skip_callback *skipper = nullptr;
    archive_seek_callback *seeker = nullptr;
    archive_close_callback *closer = nullptr;
    archive_switch_callback *switcher = nullptr;

    uint32_t nodes = 0;
    uint32_t cursor = 0;
    client_data_item *dataset = nullptr;

    read_bidder bidders[READ_BIDDER_SLOTS];
    read_stage *filter = nullptr;  // the top stage

    int64_t header_position = 0;
    int64_t entry_declared_size = -1;  // -1: the header declared no size

    read_format_slot formats[READ_FORMAT_SLOTS];
    read_format_slot *format = nullptr;  // the active format

    read_extract *extract = nullptr;
    int (*cleanup_archive_extract)(archive_read *a) = nullptr;

    read_passphrase *passphrase_first = nullptr;
    read_passphrase *passphrase_last = nullptr;
    int32_t passphrase_candidate = -1;
    archive_passphrase_callback *passphrase_callback = nullptr;
    void *passphrase_client_data = nullptr;
};

inline archive_read *as_read(archive_handle *handle) { return static_cast<archive_read *>(handle); }

// Registration, in state new only. A bidder takes the first free slot; a
// format whose bid is registered already answers AR_WARN.
int __archive_read_register_bidder(archive_read *a, void *data, const read_bidder_ops *ops);
int __archive_read_register_format(archive_read *a, const read_format_slot &format);

// Read-ahead: a pointer to at least `min` contiguous bytes of the stage's
// output, without consuming them (min 0 asks for whatever is there, and at
// the end answers an empty area with *avail 0). *avail
// (may be none) gets the bytes available there, which may exceed min. Fewer
// than min bytes before the end: none, with *avail the bytes left. Error:
// none, with *avail AR_FATAL. The bytes stay valid until the next peek,
// consume or seek on that stage. The copy buffer grows only as data arrives,
// so a huge min on a short input costs nothing.
const void *__archive_read_stage_peek(read_stage *stage, size_t min, ar_ssize_t *avail);
const void *__archive_read_peek(archive_read *a, size_t min, ar_ssize_t *avail);

// Skip: consumes up to n bytes (skipping or seeking below when it can);
// answers the count consumed, short at the end of the input, negative on error.
int64_t __archive_read_stage_advance(read_stage *stage, int64_t n);
// Consume: exactly n bytes, or AR_FATAL with "Truncated input file (needed
// %jd bytes, only %jd available)". n < 0 is AR_FATAL without a message.
int64_t __archive_read_stage_discard(read_stage *stage, int64_t n);
int64_t __archive_read_discard(archive_read *a, int64_t n);

// Seek within the stage's output (whence 0, 1, 2 as in lseek) across the
// client data items. The new position, AR_FAILED when the stage cannot seek
// (the stage stays intact), AR_FATAL otherwise (the stage becomes fatal).
int64_t __archive_read_stage_seek(read_stage *stage, int64_t offset, int whence);
int64_t __archive_read_seek(archive_read *a, int64_t offset, int whence);

// Lets the top stage fill the entry with what it knows (AR_OK when nothing).
int __archive_read_stage_metadata(archive_read *a, archive_entry *entry);

// Passphrases for encrypted formats: restart before trying them for an entry,
// then ask for the next until it answers none.
void __archive_read_restart_passphrases(archive_read *a);
const char *__archive_read_passphrase_next(archive_read *a);

// Internal to the handle: the bottom stage's operations (the client
// callbacks), switching to client data item `item`, passphrase release.
extern const read_stage_ops client_stage_ops;
int read_client_switch(archive_read *a, uint32_t item);
void read_passphrases_free(archive_read *a);

#endif
