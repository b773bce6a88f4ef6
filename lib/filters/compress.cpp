// compress (.Z): adaptive LZW with code widths from 9 to 16 bits, packed
// least-significant bit first in groups of eight codes. The reader decodes
// any stream allowing up to 16-bit codes; the writer makes block-mode
// streams (code 256 clears the dictionary) with a 16-bit maximum.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "filters/filter_output.h"
#include "read/read_handle.h"
#include "write/write_handle.h"

namespace {

// Two independent halves share the constants below. On the read side the bidder recognises the
// header, compress_read_init takes it in and decodes the first code, and compress_read then
// alternates between emptying a byte stack and calling next_code to refill it. On the write side
// compress_write extends the current string byte by byte, and output_code packs finished codes
// into a buffer that flush_output hands to the next filter. Reader and writer have to change code
// width after the same code, or the bits that follow are misread.
constexpr unsigned char magic_1 = 0x1F;
constexpr unsigned char magic_2 = 0x9D;
constexpr unsigned flag_block_mode = 0x80;
constexpr unsigned flag_reserved = 0x60;
constexpr unsigned flag_max_bits = 0x1F;
constexpr int max_bits = 16;
constexpr int first_width = 9;
constexpr int clear_code = 256;
constexpr int32_t compress_bid = 18;  // the bits the bid tests
constexpr size_t out_block_size = 65536;
// Negative, so it cannot be mistaken for a code; compress_read tests for it before it treats other
// negative results as errors.
constexpr int end_of_codes = -1;

// ---- Reader ----

struct lzw_reader {
    // Input: the bytes peeked from upstream and how many are still unused.
    const unsigned char *next_in = nullptr;
    size_t avail_in = 0;
    size_t peeked = 0;  // bytes peeked, consumed when they are used up
    uint32_t bit_buffer = 0;
    int bits_avail = 0;
    // Input bytes since the width last changed; after a clear they tell how much of the group is
    // still unread.
    int bytes_in_group = 0;

    bool block_mode = false;
    bool end_of_stream = false;
    int maxcode = 0;  // 1 << the stream's maximum width
    int maxcode_bits = 0;
    int width = first_width;
    int section_end = 0;  // the last code of the current width
    // The code decoded before the current one, or -1 at the start and after a clear, when there is
    // no string to extend.
    int oldcode = -1;
    int finbyte = 0;
    // The next code to define. It stops at maxcode, and the dictionary then stays as it is until a
    // clear.
    int free_code = 0;

    unsigned char out_block[out_block_size];
    // An entry is the string of prefix[code] followed by the byte suffix[code], so a string is a
    // chain walked from its last byte to its first.
    uint16_t prefix[65536];
    unsigned char suffix[65536];
    // Chains give their bytes backwards; pushing them here and popping them in compress_read
    // restores the order. What does not fit the output block waits for the next call.
    unsigned char stack[65536];
    unsigned char *stack_top = stack;
};

ar_ssize_t invalid_data(read_stage *stage)
{
    archive_set_error(stage->archive, AR_ERRNO_MISC, "Invalid compressed data");
    return AR_FATAL;
}

// The next n bits of input; end_of_codes at the end, AR_FATAL on error.
int get_bits(read_stage *stage, lzw_reader *s, int n)
{
    // At most 15 bits are held when a byte is added (n is 16 at most), so the buffer never needs
    // more than 23 of its 32 bits.
    while (s->bits_avail < n) {
        if (s->avail_in == 0) {
            // The window is consumed upstream once it is used up, since next_in points into it.
            // Zeroing peeked keeps a later call from discarding the same bytes twice.
            if (s->peeked > 0 && __archive_read_stage_discard(stage->upstream, static_cast<int64_t>(s->peeked)) < 0)
                return AR_FATAL;
            s->peeked = 0;
            ar_ssize_t avail = 0;
            s->next_in = static_cast<const unsigned char *>(__archive_read_stage_peek(stage->upstream, 1, &avail));
            if (s->next_in == nullptr)
                return avail < 0 ? AR_FATAL : end_of_codes;
            s->peeked = s->avail_in = static_cast<size_t>(avail);
        }
        s->bit_buffer |= uint32_t{*s->next_in++} << s->bits_avail;
        --s->avail_in;
        s->bits_avail += 8;
        ++s->bytes_in_group;
    }
    // The oldest bits are the lowest: from the bytes 0x61 0x02 a 9-bit read takes 97 and leaves
    // seven bits of value 1.
    int code = static_cast<int>(s->bit_buffer & ((1u << n) - 1));
    s->bit_buffer >>= n;
    s->bits_avail -= n;
    return code;
}

// Codes start at 9 bits; the first width change comes after code 511 even
// where the maximum is 9 bits (9-bit streams go on in 10-bit codes), as the
// classic writers do it.
void start_first_width(lzw_reader *s)
{
    s->width = first_width;
    s->bytes_in_group = 0;
    s->section_end = (1 << first_width) - 1;
}

// At the maximum width the limit becomes maxcode itself, which free_code can reach but not pass,
// so widening stops there: 65536 instead of 65535 for 16 bits.
void widen(lzw_reader *s)
{
    ++s->width;
    s->bytes_in_group = 0;
    s->section_end = s->width == s->maxcode_bits ? s->maxcode : (1 << s->width) - 1;
}

// The writer pads the group in which it clears: skip the rest of it.
int skip_rest_of_group(read_stage *stage, lzw_reader *s)
{
    s->bit_buffer = 0;
    s->bits_avail = 0;
    // Eight codes of `width` bits fill `width` bytes. When the clear is the third 16-bit code of
    // its group, 6 bytes are used and 10 are skipped; the outer modulo makes a complete group skip
    // 0 instead of 16.
    int skip = (s->width - s->bytes_in_group % s->width) % s->width;
    while (skip-- > 0) {
        int r = get_bits(stage, s, 8);
        if (r < 0)
            return r;
    }
    s->free_code = clear_code + 1;
    // Without a previous code the next one defines nothing and must be a plain byte, as next_code
    // refuses a code equal to free_code while oldcode is -1.
    s->oldcode = -1;
    start_first_width(s);
    return AR_OK;
}

// Decodes one code onto the stack: AR_OK, end_of_codes or AR_FATAL.
int next_code(read_stage *stage, lzw_reader *s)
{
    int code;
    for (;;) {
        code = get_bits(stage, s, s->width);
        if (code < 0)
            return code;
        if (!s->block_mode || code != clear_code)
            break;
        int r = skip_rest_of_group(stage, s);
        if (r < 0)
            return r;
    }
    int newcode = code;
    // A code above free_code would lead to table slots that have not been written.
    if (code > s->free_code)
        return static_cast<int>(invalid_data(stage));
    // The text "aaa" arrives as 97, 257 with 257 still undefined: finbyte 'a' is pushed, then the
    // string of 97, which makes "aa".
    if (code == s->free_code) {
        // The new string is the previous one plus its own first byte: only
        // while there is room to define it, else the code names nothing.
        if (s->oldcode < 0 || s->free_code >= s->maxcode)
            return static_cast<int>(invalid_data(stage));
        *s->stack_top++ = static_cast<unsigned char>(s->finbyte);
        code = s->oldcode;
    }
    // Prefixes are always smaller codes, so a chain ends within the stack.
    while (code > 255) {
        *s->stack_top++ = s->suffix[code];
        code = s->prefix[code];
    }
    s->finbyte = code;
    *s->stack_top++ = static_cast<unsigned char>(code);

    // The entry is the previous string plus the first byte of this one, so it can be completed
    // only now, one code late.
    if (s->free_code < s->maxcode && s->oldcode >= 0) {
        s->prefix[s->free_code] = static_cast<uint16_t>(s->oldcode);
        s->suffix[s->free_code] = static_cast<unsigned char>(s->finbyte);
        ++s->free_code;
    }
    // Tested after the entry is added: in block mode free_code reaches 512 with the 256th code,
    // exactly where output_code widens, and 256 codes are 32 full groups, so no padding lies
    // between.
    if (s->free_code > s->section_end)
        widen(s);
    s->oldcode = newcode;
    return AR_OK;
}

ar_ssize_t compress_read(read_stage *stage, const void **block)
{
    auto *s = static_cast<lzw_reader *>(stage->data);
    size_t produced = 0;
    while (produced < out_block_size && !s->end_of_stream) {
        // The stack has to be empty before the next code is decoded, because a string pushed on
        // top of leftover bytes would come out ahead of them.
        if (s->stack_top > s->stack) {
            s->out_block[produced++] = *--s->stack_top;
            continue;
        }
        int r = next_code(stage, s);
        if (r == end_of_codes)
            s->end_of_stream = true;  // also in the middle of a code
        else if (r < 0)
            return r;
    }
    *block = s->out_block;
    return static_cast<ar_ssize_t>(produced);
}

int compress_read_close(read_stage *stage)
{
    delete static_cast<lzw_reader *>(stage->data);
    stage->data = nullptr;
    return AR_OK;
}

const read_stage_ops compress_stage_ops = {compress_read, compress_read_close, nullptr};

int32_t compress_bid_header(read_bidder *, read_stage *upstream)
{
    auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 3, nullptr));
    if (p == nullptr || p[0] != magic_1 || p[1] != magic_2 || (p[2] & flag_reserved) != 0)
        return 0;
    return compress_bid;
}

// Reads the header and decodes the first code.
int compress_read_init(read_stage *stage)
{
    stage->vtable = &compress_stage_ops;
    stage->name = "compress (.Z)";
    stage->code = AR_FILTER_COMPRESS;
    auto *s = new (std::nothrow) lzw_reader;
    if (s == nullptr) {
        archive_set_error(stage->archive, ENOMEM, "Can't allocate data for %s decompression", stage->name);
        return AR_FATAL;
    }
    stage->data = s;
    get_bits(stage, s, 8);
    get_bits(stage, s, 8);
    int flags = get_bits(stage, s, 8);
    if (flags < 0 || (flags & flag_max_bits) > max_bits)
        return static_cast<int>(invalid_data(stage));
    s->maxcode_bits = flags & flag_max_bits;
    s->maxcode = 1 << s->maxcode_bits;
    s->block_mode = (flags & flag_block_mode) != 0;
    // Without block mode 256 is an ordinary code and the first one to be defined.
    s->free_code = s->block_mode ? clear_code + 1 : clear_code;
    start_first_width(s);
    for (int code = 0; code < 256; ++code) {
        s->prefix[code] = 0;
        s->suffix[code] = static_cast<unsigned char>(code);
    }
    int r = next_code(stage, s);
    // A stream that ends right after its header holds no data and is not an error.
    if (r == end_of_codes)
        s->end_of_stream = true;
    return r == AR_FATAL ? AR_FATAL : AR_OK;
}

const read_bidder_ops compress_bidder_ops = {compress_bid_header, compress_read_init, nullptr};

// ---- Writer ----

constexpr int hash_size = 69001;  // a prime about 5% above 65536
constexpr int code_limit = 0x10000;
constexpr int64_t checkpoint_gap = 10000;

// The hash table has no initial value here, so compress_write relies on compress_write_open having
// run.
struct lzw_writer {
    int64_t in_count = 0;
    int64_t out_count = 0;
    int64_t checkpoint = 0;
    int code_len = first_width;
    int cur_maxcode = 0;
    int first_free = 0;
    int32_t best_ratio = 0;
    int cur_code = 0;
    int bit_offset = 0;  // within the current group of eight codes
    unsigned bit_buf = 0;  // bits not yet emitted
    unsigned char *out = nullptr;
    size_t out_size = 0;
    size_t out_fill = 0;
    int32_t hashtab[hash_size];
    uint16_t codetab[hash_size];
};

lzw_writer *writer_of(write_stage *stage) { return static_cast<lzw_writer *>(stage->data); }

int flush_output(write_stage *stage, lzw_writer *w)
{
    int r = __archive_write_to_stage(stage->next_filter, w->out, w->out_fill);
    w->out_fill = 0;
    return r == AR_OK ? AR_OK : AR_FATAL;
}

int emit_byte(write_stage *stage, lzw_writer *w, unsigned byte)
{
    // There is room for this byte because the buffer is flushed as soon as it fills.
    w->out[w->out_fill++] = static_cast<unsigned char>(byte);
    ++w->out_count;
    return w->out_fill == w->out_size ? flush_output(stage, w) : AR_OK;
}

// Sets each slot to -1, which marks it empty; keys are never negative.
void clear_hash(lzw_writer *w) { std::memset(w->hashtab, 0xFF, sizeof w->hashtab); }

// Packs a code above the bits left from the previous call. Codes 97 and 257 at 9 bits emit 0x61
// and 0x02 and leave two bits of value 2 in bit_buf.
int output_code(write_stage *stage, lzw_writer *w, int ocode)
{
    int offset = w->bit_offset % 8;
    auto code = static_cast<unsigned>(ocode);
    int r = emit_byte(stage, w, (w->bit_buf | (code << offset)) & 0xFF);
    code >>= 8 - offset;
    int bits = w->code_len + offset - 8;
    // Seven old bits and a 16-bit code make 23 at most, so two whole bytes are the limit and fewer
    // than 8 bits remain.
    if (r == AR_OK && bits > 7) {
        r = emit_byte(stage, w, code & 0xFF);
        code >>= 8;
        bits -= 8;
    }
    w->bit_offset += w->code_len;
    w->bit_buf = code & ((1u << bits) - 1);
    if (w->bit_offset == w->code_len * 8)
        w->bit_offset = 0;

    if (ocode != clear_code && w->first_free <= w->cur_maxcode)
        return r;
    // A new width (or the restart after a clear) begins with a new group.
    while (r == AR_OK && w->bit_offset > 0 && w->bit_offset < w->code_len * 8) {
        r = emit_byte(stage, w, w->bit_buf);
        w->bit_offset += 8;
        w->bit_buf = 0;
    }
    w->bit_buf = 0;
    w->bit_offset = 0;
    // The clear code itself went out at the old width; the 9-bit codes begin after it and its
    // padding.
    if (ocode == clear_code) {
        w->code_len = first_width;
        w->cur_maxcode = (1 << first_width) - 1;
    } else {
        ++w->code_len;
        // first_free cannot exceed code_limit, so the width does not grow past 16.
        w->cur_maxcode = w->code_len == max_bits ? code_limit : (1 << w->code_len) - 1;
    }
    return r;
}

// Once the dictionary is full: clear it when the ratio stopped improving.
int check_ratio(write_stage *stage, lzw_writer *w)
{
    if (w->in_count < w->checkpoint)
        return AR_OK;
    w->checkpoint = w->in_count + checkpoint_gap;
    int64_t ratio;
    // The ratio is scaled by 256: 20000 bytes in and 8000 out give 640, meaning 2.5. Larger counts
    // divide the output by 256 instead of multiplying the input.
    if (w->in_count <= 0x7FFFFF)
        ratio = w->in_count * 256 / w->out_count;
    else if (w->out_count / 256 == 0)
        ratio = 0x7FFFFFFF;
    else
        ratio = w->in_count / (w->out_count / 256);
    if (ratio > w->best_ratio) {
        w->best_ratio = static_cast<int32_t>(ratio > INT32_MAX ? INT32_MAX : ratio);
        return AR_OK;
    }
    w->best_ratio = 0;
    clear_hash(w);
    w->first_free = clear_code + 1;
    return output_code(stage, w, clear_code);
}

int compress_write_open(write_stage *stage)
{
    lzw_writer *w = writer_of(stage);
    if (w->out == nullptr) {
        size_t size = filter_output_size(stage->archive);
        w->out = new (std::nothrow) unsigned char[size];
        if (w->out == nullptr) {
            archive_set_error(stage->archive, ENOMEM, "Can't allocate data for compression buffer");
            return AR_FATAL;
        }
        w->out_size = size;
    }
    w->in_count = 0;
    // Counts the header, which also keeps check_ratio from dividing by zero.
    w->out_count = 3;
    w->checkpoint = checkpoint_gap;
    w->first_free = clear_code + 1;
    w->best_ratio = 0;
    w->code_len = first_width;
    w->cur_maxcode = (1 << first_width) - 1;
    w->bit_offset = 0;
    w->bit_buf = 0;
    clear_hash(w);
    w->out[0] = magic_1;
    w->out[1] = magic_2;
    w->out[2] = static_cast<unsigned char>(flag_block_mode | max_bits);
    w->out_fill = 3;
    return AR_OK;
}

int compress_write(write_stage *stage, const void *buffer, size_t length)
{
    lzw_writer *w = writer_of(stage);
    auto *p = static_cast<const unsigned char *>(buffer);
    if (length == 0)
        return AR_OK;
    // The first byte just seeds cur_code; from then on one code is pending until
    // compress_write_close writes it.
    if (w->in_count == 0) {
        w->cur_code = *p++;
        ++w->in_count;
        --length;
    }
    for (; length > 0; --length) {
        int c = *p++;
        ++w->in_count;
        int32_t key = (c << 16) | w->cur_code;
        int i = (c << 8) ^ w->cur_code;
        if (w->hashtab[i] != key && w->hashtab[i] >= 0) {
            // hash_size is prime, so the steps can reach every slot, and at most 65279 are filled,
            // so the search ends at the key or an empty slot. From slot 0 a step of hash_size
            // would go nowhere, hence 1.
            int step = i == 0 ? 1 : hash_size - i;
            do {
                i -= step;
                if (i < 0)
                    i += hash_size;
            } while (w->hashtab[i] != key && w->hashtab[i] >= 0);
        }
        if (w->hashtab[i] == key) {
            w->cur_code = w->codetab[i];
            continue;
        }
        // The pending code goes out before the new entry is counted: output_code must see the old
        // first_free, or the writer would widen one code ahead of the reader.
        if (output_code(stage, w, w->cur_code) != AR_OK)
            return AR_FATAL;
        w->cur_code = c;
        if (w->first_free < code_limit) {
            w->codetab[i] = static_cast<uint16_t>(w->first_free++);
            w->hashtab[i] = key;
        } else if (check_ratio(stage, w) != AR_OK) {
            return AR_FATAL;
        }
    }
    return AR_OK;
}

int compress_write_close(write_stage *stage)
{
    lzw_writer *w = writer_of(stage);
    if (w->in_count > 0 && output_code(stage, w, w->cur_code) != AR_OK)
        return AR_FATAL;
    // Up to 7 bits can be left over; they form the last byte, with zeros above them.
    if (w->bit_offset % 8 != 0 && emit_byte(stage, w, w->bit_buf) != AR_OK)
        return AR_FATAL;
    return flush_output(stage, w);
}

int compress_write_free(write_stage *stage)
{
    lzw_writer *w = writer_of(stage);
    delete[] w->out;
    delete w;
    stage->data = nullptr;
    return AR_OK;
}

}  // namespace

int archive_read_support_filter_compress(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_filter_compress") ==
        AR_FATAL)
        return AR_FATAL;
    return __archive_read_register_bidder(as_read(handle), nullptr, &compress_bidder_ops);
}

int archive_write_add_filter_compress(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_add_filter_compress") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    auto *w = new (std::nothrow) lzw_writer;
    write_stage *stage = w != nullptr ? __archive_write_new_stage(a) : nullptr;
    if (stage == nullptr) {
        delete w;
        archive_set_error(a, ENOMEM, "Can't allocate data for compression");
        return AR_FATAL;
    }
    // From here compress_write_free releases w; until now the failure branch had to.
    stage->data = w;
    stage->name = "compress";
    stage->code = AR_FILTER_COMPRESS;
    stage->open = compress_write_open;
    stage->write = compress_write;
    stage->close = compress_write_close;
    stage->free = compress_write_free;
    return AR_OK;
}
