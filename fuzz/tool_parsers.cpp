// The parsers behind `klov decode` and `klov log`, on any bytes: the input
// as a capture, as hex text and as a traffic log. Every input byte belongs to
// exactly one capture item, its frames are the bodies the library's decoder
// delivers, hex that parses prints back to bytes that parse
// to the same, and every log record's frame is within the library's limit.
#include <algorithm>
#include <string_view>

#include "codec/decoder.hpp"
#include "fuzz_common.hpp"
#include "hex.hpp"
#include "log_records.hpp"
#include "packet_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    const std::vector<klov::tool::capture_item> items = klov::tool::decode_capture(bytes);
    std::size_t covered = 0;
    for (const klov::tool::capture_item &item : items) {
        KLOV_FUZZ_CHECK(item.offset == covered);
        KLOV_FUZZ_CHECK(item.wire_length > 0);
        covered += item.wire_length;
        // The wire bytes are the input's, unless a packet padded out with
        // dropped pairs keeps only its first ones.
        KLOV_FUZZ_CHECK(item.wire.size() <= item.wire_length);
        KLOV_FUZZ_CHECK(
            std::equal(item.wire.begin(), item.wire.end(), bytes.begin() + static_cast<std::ptrdiff_t>(item.offset)));
        if (item.kind == klov::tool::capture_item::item_kind::frame) {
            KLOV_FUZZ_CHECK(item.body.size() <= 257);
            // The frame says what its body alone says.
            const klov::tool::capture_item alone = klov::tool::describe_body(item.body);
            KLOV_FUZZ_CHECK(alone.address == item.address && alone.type == item.type &&
                            alone.sequence == item.sequence && alone.payload == item.payload &&
                            alone.check == item.check);
            KLOV_FUZZ_CHECK(klov::tool::body_summary(alone) == klov::tool::body_summary(item));
            (void)klov::tool::body_notes(item);
        }
    }
    KLOV_FUZZ_CHECK(covered == size);
    // The frames are the bodies the library's own decoder delivers from the
    // same bytes, in the same order.
    {
        struct source {
            std::span<const std::uint8_t> bytes;
            std::size_t at = 0;
            std::int32_t restart() { return next(); }
            std::int32_t next() { return at < bytes.size() ? bytes[at++] : -1; }
        } s{bytes};
        klov::codec::packet_decoder decoder;
        std::size_t frame = 0;
        for (;;) {
            const klov::codec::run_result run = klov::codec::decoder_run(decoder, s);
            if (run.length < 0) break;
            while (frame < items.size() && items[frame].kind != klov::tool::capture_item::item_kind::frame) ++frame;
            KLOV_FUZZ_CHECK(frame < items.size());
            KLOV_FUZZ_CHECK(
                std::equal(run.body, run.body + run.length, items[frame].body.begin(), items[frame].body.end()));
            ++frame;
        }
        while (frame < items.size() && items[frame].kind != klov::tool::capture_item::item_kind::frame) ++frame;
        KLOV_FUZZ_CHECK(frame == items.size());
    }
    (void)klov::tool::render_capture(items);

    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const klov::tool::hex_parse hex = klov::tool::parse_hex(text);
    if (!hex.error) {
        const klov::tool::hex_parse again = klov::tool::parse_hex(klov::tool::format_hex(hex.bytes));
        KLOV_FUZZ_CHECK(!again.error && again.bytes == hex.bytes);
    }

    const klov::tool::log_parse log = klov::tool::parse_log(bytes);
    KLOV_FUZZ_CHECK(log.records + log.problems == log.entries.size());
    for (const klov::tool::log_entry &entry : log.entries) {
        if (const auto *record = std::get_if<klov::tool::log_record>(&entry)) {
            KLOV_FUZZ_CHECK(record->frame.size() <= klov::tool::kMaxLoggedFrame);
            KLOV_FUZZ_CHECK(record->hour >= 0 && record->hour <= 23);
            (void)klov::tool::render_record(*record);
        }
    }
    return 0;
}
