#include "master/master.hpp"

#include <klov32.h>

#include <algorithm>

#include "codec/builder.hpp"
#include "codec/parser.hpp"
#include "events.hpp"
#include "link/timer.hpp"
#include "link/transport.hpp"
#include "log/traffic_log.hpp"
#include "platform/platform.hpp"
#include "rules/rules.hpp"
#include "state.hpp"

namespace klov::master {

namespace {

// The time after each transmission in which the initialize polls every
// millisecond; later, every 2 ms.
constexpr std::uint32_t EAGER_WAIT_MS = 20;

// What the pending (or last) exchange waits for.
rules::master_view waited_for(const master_record &m) { return {m.address, m.current_sequence(), m.initialize}; }

}  // namespace

void master_select(line_context &line, std::int32_t address, std::int32_t retries) {
    master_record &m = line.master_state;
    m.address = address & 0xFF;
    m.tries_left = static_cast<std::uint32_t>(retries) + 1u;
    m.retransmissions = 0;
    m.initialize = false;
    m.answer_refused = false;
    std::int32_t &sequence = m.current_sequence();
    sequence = (sequence + 1) % 16;
}

std::int32_t send_data(line_context &line, std::int32_t address, std::uint32_t timeout_ms, std::int32_t retries,
                       const std::uint8_t *data, std::int32_t length) {
    master_record &m = line.master_state;
    if (m.tries_left != 0) {
        return 0;
    }
    master_select(line, address, retries);
    m.tx_length = codec::make_packet(m.address, TYPE_DATA, m.current_sequence(), data, length, m.tx_packet.data(),
                                     codec::PACKET_BUFFER_SIZE);
    if (m.tx_length < 0) {
        m.tries_left = 0;
        return 0;
    }
    link::transmit_packet(line, m.tx_packet.data(), m.tx_length);
    link::timer_start(line.link_timer, timeout_ms);
    return 1;
}

std::int32_t get_response(line_context &line, std::uint8_t *buffer, std::int32_t *length, std::int32_t buffer_size,
                          bool oversize_ends) {
    master_record &m = line.master_state;
    const std::uint8_t *body = nullptr;
    const std::int32_t body_length = link::poll_serial_packet(line, &body);
    if (body_length >= 0) {
        log::log_traffic(log::RX, body, body_length);
        // The payload of a body that passes its check and fits goes to the
        // start of buffer before anything else is tested, as it always has.
        // An initialize is answered without payload, so none is written for
        // one: its answer leaves buffer as a buffer of size 0 would.
        codec::body_header header{};
        codec::parse_body(header, buffer, m.initialize ? std::min(buffer_size, 0) : buffer_size, body, body_length);
        const rules::body_fields fields = rules::read_body(body, body_length);
        // A matching answer is accepted whether or not an exchange is pending.
        const rules::answer_verdict verdict = rules::accept_answer(waited_for(m), fields, buffer_size);
        if (verdict.accepted) {
            m.tries_left = 0;
            *length = fields.payload_length;
            if (events::observed(line)) {
                events::tell_body(line, KLOV_EVENT_NEW, KLOV_ERR_NONE, body, body_length);
            }
            return 1;
        }
        if (verdict.reason == KLOV_ERR_NOT_ACKED) {
            m.answer_refused = true;
        }
        if (events::observed(line)) {
            events::tell_body(line, KLOV_EVENT_DROPPED, verdict.reason, body, body_length);
        }
        // An answer to this exchange that only lacked room in the buffer.
        if (oversize_ends && verdict.reason == KLOV_ERR_SIZE &&
            rules::accept_answer(waited_for(m), fields, KLOV_RECEIVE_PAYLOAD_MAX).accepted) {
            m.tries_left = 0;
            return ANSWER_TOO_LARGE;
        }
    }
    if (!link::timer_expired(line.link_timer)) {
        return 0;
    }
    if (m.tries_left == 0) {
        return -1;
    }
    if (events::observed(line)) {
        events::tell_packet(line, KLOV_EVENT_EXPIRED, m.tx_packet.data(), m.tx_length, m.retransmissions);
    }
    if (--m.tries_left == 0) {
        return -1;
    }
    ++m.retransmissions;
    if (events::observed(line)) {
        events::tell_packet(line, KLOV_EVENT_RETRANSMITTED, m.tx_packet.data(), m.tx_length, m.retransmissions);
    }
    link::transmit_packet(line, m.tx_packet.data(), m.tx_length, m.retransmissions);
    link::timer_restart(line.link_timer);
    ++m.retry_count;
    return 0;
}

void start_init(line_context &line, std::int32_t address, std::uint32_t timeout_ms, std::int32_t retries) {
    master_record &m = line.master_state;
    master_select(line, address, retries);
    m.current_sequence() = 0;
    m.initialize = true;
    // A packet without payload always builds.
    m.tx_length =
        codec::make_packet(m.address, TYPE_INIT, 0, nullptr, 0, m.tx_packet.data(), codec::PACKET_BUFFER_SIZE);
    link::transmit_packet(line, m.tx_packet.data(), m.tx_length);
    link::timer_start(line.link_timer, timeout_ms);
}

std::int32_t master_init_exchange(line_context &line, std::int32_t address, std::uint32_t timeout_ms,
                                  std::int32_t retries) {
    master_record &m = line.master_state;
    // The bound on the whole wait counts from the call, before the first
    // transmission, so a slow write or log record does not extend it.
    const std::uint32_t began = platform::tick_ms();
    start_init(line, address, timeout_ms, retries);

    // The whole wait is bounded by (retries + 2) x timeout from the start:
    // a silent line ends after retries + 1 timeouts, and a line that keeps
    // sending bytes that never complete an answer (which restart the response
    // timer) cannot hold the caller for ever.
    const std::uint64_t wanted = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(retries)) + 2u) * timeout_ms;
    const auto bound = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, UINT32_MAX));
    // Between polls that found no answer the caller's thread sleeps in the
    // kernel, so the wait costs next to no CPU. The sleep is 1 ms while a
    // answer is most likely, in the first 20 ms after the response timer was
    // (re)started, and 2 ms after that: a wake-up costs about 11 us of CPU
    // on a virtual machine, so 1 ms sleeps alone would cost 1.1 % of a core
    // for a silent line, 2 ms ones about half that. An answer is taken within
    // 1 ms of its arrival early on and within 2 ms later. The polls, their
    // packets and the retransmissions are the same as without the sleep;
    // only fewer polls find nothing.
    std::int32_t answer_length = 0;
    std::int32_t result = 0;
    for (;;) {
        result = get_response(line, nullptr, &answer_length, 0);
        const std::uint32_t now = platform::tick_ms();
        if (result != 0 || now - began > bound) {
            break;
        }
        platform::sleep_ms(now - line.link_timer.start_tick < EAGER_WAIT_MS ? 1 : 2);
    }
    m.tries_left = 0;
    // The exchange is over: a later klov_get_response takes a matching
    // answer by the data rule, with its own buffer, as after any exchange.
    m.initialize = false;
    return result == 1 ? 1 : 0;
}

std::int32_t master_initialize(line_context &line) {
    return master_init_exchange(line, KLOV_INIT_ADDRESS, KLOV_INIT_TIMEOUT_MS, KLOV_INIT_RETRIES);
}

bool payload_fits(std::int32_t address, const std::uint8_t *data, std::int32_t length) {
    if (length < 0 || length > codec::MAX_RECEIVED_PAYLOAD || (data == nullptr && length > 0)) {
        return false;
    }
    // Within the limit whatever the bytes: spared the builds.
    if (length <= KLOV_ANY_PAYLOAD_MAX) {
        return true;
    }
    std::array<std::uint8_t, codec::PACKET_BUFFER_SIZE> scratch{};
    for (std::int32_t sequence = 0; sequence < 16; ++sequence) {
        if (codec::make_packet(address & 0xFF, TYPE_DATA, sequence, data, length, scratch.data(),
                               codec::PACKET_BUFFER_SIZE) < 0) {
            return false;
        }
    }
    return true;
}

std::int32_t get_retries(line_context &line, std::int32_t reset) {
    if (reset == 0) {
        return static_cast<std::int32_t>(line.master_state.retry_count);
    }
    line.master_state.retry_count = 0;
    return 1;
}

std::int32_t master_build_packet(line_context &line, std::int32_t address, const std::uint8_t *data,
                                 std::int32_t length, std::uint8_t *output) {
    master_select(line, address, -1);
    return codec::make_packet(line.master_state.address, TYPE_DATA, line.master_state.current_sequence(), data, length,
                              output, codec::PACKET_BUFFER_SIZE);
}

}  // namespace klov::master
