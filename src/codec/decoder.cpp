#include "codec/decoder.hpp"

#include <algorithm>

namespace klov::codec {

packet_decoder serial_decoder{};
packet_decoder buffer_decoder{};

std::array<std::int32_t, kPacketBufferSize> input_cells{};
std::int32_t input_index = 0;

std::int32_t decoder_step(packet_decoder &d, std::uint8_t byte) {
    auto store = [&d](std::uint8_t b) { d.body[static_cast<std::size_t>(d.length++)] = b; };
    if (!d.escape_pending) {
        if (byte == DLE) {
            d.escape_pending = true;
        } else {
            // Bytes outside a body are stored too; the next DLE STX drops them.
            store(byte);
        }
    } else if (byte == STX) {
        d.length = 0;
        d.in_packet = true;
        d.escape_pending = false;
    } else if (byte == ETX && d.in_packet) {
        const std::int32_t length = d.length;
        d.length = 0;
        d.in_packet = false;
        d.escape_pending = false;
        return length;
    } else if (byte == DLE) {
        store(DLE);
        d.escape_pending = false;
    } else {
        // A DLE ETX outside a body, or a DLE before any other byte: both
        // bytes are dropped.
        d.escape_pending = false;
    }
    if (d.length >= kMaxSentBody) {
        d.length = 0;
        d.in_packet = false;
    }
    return kNotComplete;
}

namespace {

struct CellSource {
    std::int32_t restart() {
        input_index = 0;
        return next();
    }
    std::int32_t next() {
        const std::int32_t value =
            input_index < kPacketBufferSize ? input_cells[static_cast<std::size_t>(input_index)] : -1;
        ++input_index;
        return value;
    }
};

}  // namespace

RunResult decode_buffer_packet(const std::uint8_t *data, std::int32_t length) {
    const std::int32_t count = std::clamp(length, 0, kPacketBufferSize);
    std::copy(data, data + count, input_cells.begin());
    std::fill(input_cells.begin() + count, input_cells.end(), -1);
    CellSource source;
    return decoder_run(buffer_decoder, source);
}

}  // namespace klov::codec
