// The cabinet LZX decoder: one folder's stream, decoded one data block
// (frame) at a time, the window, Huffman lengths and repeated offsets
// carried from frame to frame.
#ifndef TESSAROLIN_FORMATS_CAB_READ_LZX_H
#define TESSAROLIN_FORMATS_CAB_READ_LZX_H

#include <cstddef>
#include <cstdint>

struct lzx_decoder;

// Failure codes of lzx_decode_frame (the "%d" of the reader's message).
enum lzx_status : int {
    lzx_ok = 0,
    lzx_bad_stream_header = -1,  // E8 translation size out of range
    lzx_bad_block_type = -2,
    lzx_bad_tree = -3,  // incomplete, oversubscribed or empty Huffman code
    lzx_bad_repeated_offset = -4,
    lzx_bad_match = -5,  // distance before the window start, or past the block
    lzx_input_overrun = -6,  // the frame needed more bits than it holds
};

// A decoder for a window of 2^window_bits bytes (15..21); none when the
// size is out of range or memory runs out.
lzx_decoder *lzx_decoder_new(int window_bits);
void lzx_decoder_free(lzx_decoder *decoder);

// Decodes the next frame of out_size (at most 32768) bytes from the block's
// compressed bytes, E8 call translation applied. lzx_ok or a failure code;
// after a failure the decoder must not be used again.
int lzx_decode_frame(lzx_decoder *decoder, const unsigned char *in, size_t in_size, unsigned char *out,
                     size_t out_size);

#endif
