// PPMd context-modelling byte predictors and the range coders that drive
// them: variant H (7-Zip reader and writer, RAR reader) and variant I
// revision 1 (zip method 98). A stream decodes bit for bit as the published
// variants decode it.
//
// Use: construct a model, allocate its memory, start a range decoder over
// the format's byte source, initialise the model, then decode one symbol per
// output byte until a negative result. Encoding (variant H only) starts the
// 7z encoder, initialises the model, encodes each byte and flushes.
#ifndef TESSAROLIN_FORMATS_PPMD_H
#define TESSAROLIN_FORMATS_PPMD_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Where a range decoder takes its bytes. The format decides what happens at
// the end of its input (typically 0 is returned and a flag is set).
class ppmd_byte_source {
public:
    virtual uint8_t read_byte() = 0;

protected:
    ~ppmd_byte_source() = default;
};

// Where the range encoder puts its bytes.
class ppmd_byte_sink {
public:
    virtual void write_byte(uint8_t byte) = 0;

protected:
    ~ppmd_byte_sink() = default;
};

// The three range decoders: 7z (7-Zip), RAR and variant I (zip). They share
// one interface; the kind picks the arithmetic of each step.
enum class ppmd_range_kind { seven_zip, rar, variant_i };

class ppmd_range_decoder {
public:
    ppmd_range_decoder(ppmd_range_kind kind, ppmd_byte_source &source);
    // Reads the first bytes; false when the stream cannot start.
    bool start();
    uint32_t threshold(uint32_t total);
    void decode(uint32_t start, uint32_t size);
    // One binary decision over a total of 2^14.
    unsigned decode_bit(uint32_t size0);

    ppmd_range_kind kind() const { return kind_; }

private:
    void normalise();

    ppmd_range_kind kind_;
    ppmd_byte_source &source_;
    uint32_t range_ = 0;
    uint32_t code_ = 0;
    uint32_t low_ = 0;
};

// The 7z range encoder (7-Zip writer).
class ppmd_range_encoder {
public:
    explicit ppmd_range_encoder(ppmd_byte_sink &sink);
    void start();
    void encode(uint32_t start, uint32_t size, uint32_t total);
    void encode_bit(uint32_t size0, unsigned bit);
    void flush();

private:
    void shift_low();

    ppmd_byte_sink &sink_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
};

// Results of decode_symbol besides a byte 0..255.
constexpr int ppmd_end_of_stream = -1;
constexpr int ppmd_damaged_stream = -2;

// The model memory either variant accepts (bytes).
constexpr uint32_t ppmd_min_memory = 2048;
constexpr uint32_t ppmd_max_memory = 0xFFFFFFFF - 36;

// Variant H.
class ppmd_h_model {
public:
    ppmd_h_model();
    ~ppmd_h_model();
    ppmd_h_model(const ppmd_h_model &) = delete;
    ppmd_h_model &operator=(const ppmd_h_model &) = delete;

    // Sets up memory of the given size; a model already holding a block of
    // that size keeps it. False for sizes below ppmd_min_memory (the model
    // needs that much to restart) or above ppmd_max_memory, and when the
    // memory cannot be had.
    bool allocate(uint32_t size);
    void free();
    // Sets the maximum order (2..64) and restarts the model.
    void initialise(unsigned order);
    int decode_symbol(ppmd_range_decoder &decoder);
    void encode_symbol(ppmd_range_encoder &encoder, uint8_t byte);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Variant I revision 1.
class ppmd_i_model {
public:
    ppmd_i_model();
    ~ppmd_i_model();
    ppmd_i_model(const ppmd_i_model &) = delete;
    ppmd_i_model &operator=(const ppmd_i_model &) = delete;

    // As for variant H.
    bool allocate(uint32_t size);
    void free();
    // Sets the maximum order (2..64) and the restore method (0 restart, 1
    // and 2 cut back) and restarts the model.
    void initialise(unsigned order, unsigned restore_method);
    int decode_symbol(ppmd_range_decoder &decoder);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

#endif
