// klov slave: serves as a slave through the library's port functions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "commands.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "serial_port.hpp"
#include "stop_signal.hpp"
#include "tool_error.hpp"
#include "tty32.h"

namespace klov::tool {

namespace {

// How long one wait for input lasts before the stop flag is looked at again
// (a signal also ends the wait at once).
constexpr std::int32_t kWaitSliceMs = 200;

// A fixed reply takes precedence over reverse. Otherwise the payload is echoed, so 61 62 63 comes
// back unchanged, or as 63 62 61 with reverse.
std::vector<std::uint8_t> answer_for(const SlaveOptions &options, std::span<const std::uint8_t> payload) {
    if (options.reply) return {options.reply->begin(), options.reply->end()};
    std::vector<std::uint8_t> answer(payload.begin(), payload.end());
    if (options.reverse) std::reverse(answer.begin(), answer.end());
    return answer;
}

}  // namespace

int run_slave(const SlaveOptions &options) {
    // Tested before the port is opened, so a reply that could never be sent is refused at the
    // start rather than at the first delivery.
    if (options.reply && options.reply->size() > 254) {
        throw UsageError("--reply: an answer of " + std::to_string(options.reply->size()) +
                         " bytes does not fit a packet (at most 254)");
    }
    install_stop_handlers();
    SerialPort port(options.port, options.baud);
    klov_slave_initialize(port.id(), options.address);
    say("slave at address " + std::to_string(options.address) + " on " + options.port + ", ready");

    std::array<std::uint8_t, 512> buffer{};
    int delivered = 0;
    // A count of 0 means serving until a stop signal. The flag is tested only between rounds, so a
    // payload already taken is still answered.
    while (!stop_requested() && (options.count == 0 || delivered < options.count)) {
        if (ttyWaitInQue(port.id(), kWaitSliceMs) <= 0) continue;
        std::int32_t length = 0;
        // Input alone does not mean a complete payload; a result other than 1 is neither counted
        // nor answered.
        if (klov_get_data(port.id(), buffer.data(), &length, static_cast<std::int32_t>(buffer.size())) != 1) continue;
        ++delivered;
        // A view into buffer, valid until the next klov_get_data writes there; answer_for returns
        // its own copy.
        const auto payload = std::span(buffer).first(static_cast<std::size_t>(length));
        say("delivered " + std::to_string(delivered) + ": " + std::to_string(length) +
            (length == 1 ? " byte " : " bytes ") + format_hex(payload) + " |" + printable_text(payload) + "|");
        const std::vector<std::uint8_t> answer = answer_for(options, payload);
        // A payload whose answer is not sent still counts towards the limit, since it was
        // delivered.
        if (klov_send_response(port.id(), answer.data(), static_cast<std::int32_t>(answer.size())) == 0) {
            say("delivered " + std::to_string(delivered) + ": the answer does not fit a packet, nothing sent");
        }
    }
    say("slave stopped: " + std::to_string(delivered) + (delivered == 1 ? " payload" : " payloads") + " delivered");
    return kExitOk;
}

}  // namespace klov::tool
