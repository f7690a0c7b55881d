#include "codec/decoder.hpp"

#include <algorithm>
#include <cstring>

namespace klov::codec {

run_result decode_buffer_packet(packet_decoder &buffer_decoder, const std::uint8_t *data, std::int32_t length) {
    const std::int32_t count = std::clamp(length, 0, PACKET_BUFFER_SIZE);

    // The same transitions as decoder_run, byte for byte, but a stretch of
    // plain bytes (no DLE, none pending) is stored in one copy: such bytes
    // can only be stored, and the body limit is applied at the same byte as
    // it would be one at a time.
    decoder_registers r = load_registers(buffer_decoder);
    std::uint8_t *const body = buffer_decoder.body.data();
    std::int32_t i = 0;
    while (i < count) {
        if (!r.escape_pending) {
            const auto *dle =
                static_cast<const std::uint8_t *>(std::memchr(data + i, DLE, static_cast<std::size_t>(count - i)));
            std::int32_t plain = dle != nullptr ? static_cast<std::int32_t>(dle - (data + i)) : count - i;
            while (plain > 0) {
                const std::int32_t n = std::min(plain, MAX_SENT_BODY - r.length);
                std::memcpy(body + r.length, data + i, static_cast<std::size_t>(n));
                r.length += n;
                i += n;
                plain -= n;
                if (r.length >= MAX_SENT_BODY) {
                    r.length = 0;
                    r.in_packet = false;
                }
            }
            if (i == count) {
                break;
            }
        }
        const std::int32_t completed = step_registers(r, body, data[i]);
        ++i;
        if (completed != NOT_COMPLETE) {
            store_registers(buffer_decoder, r);
            return {completed, body};
        }
    }
    store_registers(buffer_decoder, r);
    return {-1, nullptr};
}

}  // namespace klov::codec
