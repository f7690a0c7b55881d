#include "link/transport.hpp"

#include <tty32.h>

#include "codec/decoder.hpp"
#include "link/timer.hpp"
#include "log/traffic_log.hpp"
#include "state.hpp"

namespace klov::link {

namespace {

// Queue numbers of ttyFlushComm.
constexpr std::int32_t TRANSMIT_QUEUE = 0;
constexpr std::int32_t RECEIVE_QUEUE = 1;

struct port_source {
    std::int32_t port;
    std::int32_t restart() { return read_port_byte(port); }
    std::int32_t next() { return read_port_byte(port); }
};

}  // namespace

void transmit_packet(std::int32_t port, const std::uint8_t *data, std::int32_t length) {
    ttyFlushComm(port, TRANSMIT_QUEUE);
    ttyFlushComm(port, RECEIVE_QUEUE);
    ttyWriteCommBlock(port, data, length);
    log::log_traffic(log::TX, data, length);
}

std::int32_t read_port_byte(std::int32_t port) {
    // A negative count is the port's report of a lost device: no byte.
    if (ttyComStatInQue(port) <= 0) {
        return -1;
    }
    std::int32_t cell = 0;
    if (ttyReadCommByte(port, &cell) == 0) {
        return -1;
    }
    return cell & 0xFF;
}

std::int32_t poll_serial_packet(std::int32_t port, const std::uint8_t **body_out) {
    port_source source{port};
    const codec::run_result run = codec::decoder_run(state.serial_decoder, source);
    if (run.length >= 0) {
        *body_out = run.body;
        return run.length;
    }
    if (run.packet_bytes > 0) {
        timer_restart_for_packet_bytes(run.packet_bytes);
    }
    return -1;
}

}  // namespace klov::link
