// rpm packages: the read filter strips the lead and the header sections
// (signature and header), so that the payload behind them is recognised by
// the next filter or format. The payload itself passes unchanged.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/byte_order.h"
#include "read/read_handle.h"
#include "tessarolin/write.h"

namespace {

constexpr unsigned char lead_magic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr unsigned char section_magic[] = {0x8E, 0xAD, 0xE8, 0x01};
constexpr int64_t lead_size = 96;
constexpr size_t section_header_size = 16;
constexpr int32_t rpm_bid = 56;  // the bits the bid tests

struct rpm_reader {
    bool unwrapped = false;  // the lead and the sections are consumed
    int64_t unconsumed = 0;  // bytes handed up by the last read
};

ar_ssize_t rpm_fail(read_stage *stage, const char *message)
{
    archive_set_error(stage->archive, AR_ERRNO_FILE_FORMAT, "%s", message);
    return AR_FATAL;
}

// Consumes the zero bytes that pad a section.
int skip_padding(read_stage *upstream)
{
    for (;;) {
        ar_ssize_t avail = 0;
        auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 1, &avail));
        if (p == nullptr)
            return avail < 0 ? AR_FATAL : AR_OK;
        auto n = static_cast<size_t>(avail);
        size_t zeros = 0;
        while (zeros < n && p[zeros] == 0)
            ++zeros;
        if (zeros > 0 && __archive_read_stage_discard(upstream, static_cast<int64_t>(zeros)) < 0)
            return AR_FATAL;
        if (zeros < n)
            return AR_OK;
    }
}

// Consumes the lead and every header section with its padding.
ar_ssize_t unwrap(read_stage *stage)
{
    read_stage *upstream = stage->upstream;
    if (__archive_read_stage_discard(upstream, lead_size) < 0)
        return AR_FATAL;
    int sections = 0;
    for (;;) {
        ar_ssize_t avail = 0;
        auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, section_header_size, &avail));
        if (p == nullptr) {
            if (avail < 0)
                return AR_FATAL;
            if (sections == 0)
                return rpm_fail(stage, "Unrecognized rpm header");
            archive_set_error(stage->archive, AR_ERRNO_MISC,
                              "Truncated input file (needed %jd bytes, only %jd available)",
                              static_cast<intmax_t>(section_header_size), static_cast<intmax_t>(avail));
            return AR_FATAL;
        }
        if (std::memcmp(p, section_magic, sizeof section_magic) != 0)
            break;
        // At most 16 + 16 * (2^32 - 1) + 2^32 - 1: no overflow in 64 bits.
        int64_t size = static_cast<int64_t>(section_header_size) + 16 * int64_t{load_be32(p + 8)} +
                       int64_t{load_be32(p + 12)};
        if (__archive_read_stage_discard(upstream, size) < 0 || skip_padding(upstream) != AR_OK)
            return AR_FATAL;
        ++sections;
    }
    if (sections == 0)
        return rpm_fail(stage, "Unrecognized rpm header");
    return AR_OK;
}

ar_ssize_t rpm_read(read_stage *stage, const void **block)
{
    auto *s = static_cast<rpm_reader *>(stage->data);
    read_stage *upstream = stage->upstream;
    if (!s->unwrapped) {
        if (unwrap(stage) != AR_OK)
            return AR_FATAL;
        s->unwrapped = true;
    }
    if (s->unconsumed > 0 && __archive_read_stage_discard(upstream, s->unconsumed) < 0)
        return AR_FATAL;
    s->unconsumed = 0;
    ar_ssize_t avail = 0;
    const void *p = __archive_read_stage_peek(upstream, 1, &avail);
    if (p == nullptr)
        return avail < 0 ? AR_FATAL : 0;
    s->unconsumed = avail;
    *block = p;
    return avail;
}

int rpm_read_close(read_stage *stage)
{
    delete static_cast<rpm_reader *>(stage->data);
    stage->data = nullptr;
    return AR_OK;
}

const read_stage_ops rpm_stage_ops = {rpm_read, rpm_read_close, nullptr};

// The lead's magic, major version 3 or 4, and a type of 0 (binary) or 1
// (source).
int32_t rpm_bid_lead(read_bidder *, read_stage *upstream)
{
    auto *p = static_cast<const unsigned char *>(__archive_read_stage_peek(upstream, 8, nullptr));
    if (p == nullptr || std::memcmp(p, lead_magic, sizeof lead_magic) != 0 || (p[4] != 3 && p[4] != 4) ||
        p[6] != 0 || (p[7] != 0 && p[7] != 1))
        return 0;
    return rpm_bid;
}

int rpm_read_init(read_stage *stage)
{
    auto *s = new (std::nothrow) rpm_reader;
    if (s == nullptr) {
        archive_set_error(stage->archive, ENOMEM, "Can't allocate data for rpm");
        return AR_FATAL;
    }
    stage->data = s;
    stage->vtable = &rpm_stage_ops;
    stage->name = "rpm";
    stage->code = AR_FILTER_RPM;
    return AR_OK;
}

const read_bidder_ops rpm_bidder_ops = {rpm_bid_lead, rpm_read_init, nullptr};

}  // namespace

int archive_read_support_filter_rpm(archive_handle *handle)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_filter_rpm") == AR_FATAL)
        return AR_FATAL;
    return __archive_read_register_bidder(as_read(handle), nullptr, &rpm_bidder_ops);
}
