#include "codec/decoder.hpp"

#include <algorithm>
#include <cstring>

namespace klov::codec {

packet_decoder serial_decoder{};
packet_decoder buffer_decoder{};

std::array<std::int32_t, kPacketBufferSize> input_cells{};
std::int32_t input_index = 0;

RunResult decode_buffer_packet(const std::uint8_t *data, std::int32_t length) {
    const std::int32_t count = std::clamp(length, 0, kPacketBufferSize);
    std::copy(data, data + count, input_cells.begin());
    std::fill(input_cells.begin() + count, input_cells.end(), -1);

    // The same transitions as decoder_run over the cells, byte for byte, but
    // a stretch of plain bytes (no DLE, none pending) is stored in one copy:
    // such bytes can only be stored, and the body limit is applied at the
    // same byte as it would be one at a time. The cells mirror data, so the
    // bytes are read from data directly.
    DecoderRegisters r = load_registers(buffer_decoder);
    std::uint8_t *const body = buffer_decoder.body.data();
    std::int32_t i = 0;
    while (i < count) {
        if (!r.escape_pending) {
            const auto *dle = static_cast<const std::uint8_t *>(std::memchr(data + i, DLE, static_cast<std::size_t>(count - i)));
            std::int32_t plain = dle != nullptr ? static_cast<std::int32_t>(dle - (data + i)) : count - i;
            while (plain > 0) {
                const std::int32_t n = std::min(plain, kMaxSentBody - r.length);
                std::memcpy(body + r.length, data + i, static_cast<std::size_t>(n));
                r.length += n;
                i += n;
                plain -= n;
                if (r.length >= kMaxSentBody) {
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
        if (completed != kNotComplete) {
            store_registers(buffer_decoder, r);
            input_index = i;
            return {completed, true, body};
        }
    }
    store_registers(buffer_decoder, r);
    // Every cell was requested, and then the -1 behind them.
    input_index = count + 1;
    return {-1, count > 0, nullptr};
}

}  // namespace klov::codec
