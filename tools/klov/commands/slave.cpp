// klov slave: serves as a slave through the library's port functions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "hex.hpp"
#include "klov32.h"

namespace klov::tool {

namespace {

// How long one wait for input lasts before the stop flag is looked at again
// (a signal also ends the wait at once).
constexpr std::int32_t WAIT_SLICE_MS = 200;

struct slave_options {
    port_settings port;
    int address = 1;
    bool echo = false;
    bool reverse = false;
    std::optional<std::string> reply;
    int count = 0;  // 0: until stopped
};

std::vector<std::uint8_t> answer_for(const slave_options &options, std::span<const std::uint8_t> payload) {
    if (options.reply) return {options.reply->begin(), options.reply->end()};
    std::vector<std::uint8_t> answer(payload.begin(), payload.end());
    if (options.reverse) std::reverse(answer.begin(), answer.end());
    return answer;
}

int run_slave(const slave_options &options) {
    if (options.reply && options.reply->size() > KLOV_PAYLOAD_MAX) {
        throw usage_error("--reply: an answer of " + std::to_string(options.reply->size()) +
                          " bytes does not fit a packet (at most " + std::to_string(KLOV_PAYLOAD_MAX) + ")");
    }
    install_stop_handlers();
    serial_port port(options.port);
    klov_slave_initialize(port.id(), options.address);
    say("slave at address " + std::to_string(options.address) + " on " + port.device() + ", ready");

    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    int delivered = 0;
    while (!stop_requested() && (options.count == 0 || delivered < options.count)) {
        if (port.wait_input(WAIT_SLICE_MS) <= 0) continue;
        std::int32_t length = 0;
        if (klov_get_data(port.id(), buffer.data(), &length, static_cast<std::int32_t>(buffer.size())) != 1) continue;
        ++delivered;
        const auto payload = std::span(buffer).first(static_cast<std::size_t>(length));
        say("delivered " + std::to_string(delivered) + ": " + std::to_string(length) +
            (length == 1 ? " byte " : " bytes ") + format_hex(payload) + " |" + printable_text(payload) + "|");
        const std::vector<std::uint8_t> answer = answer_for(options, payload);
        if (klov_send_response(port.id(), answer.data(), static_cast<std::int32_t>(answer.size())) == 0) {
            say("delivered " + std::to_string(delivered) + ": the answer does not fit a packet, nothing sent");
        }
    }
    say("slave stopped: " + std::to_string(delivered) + (delivered == 1 ? " payload" : " payloads") + " delivered");
    return exit_code_after_stop(EXIT_OK);
}

}  // namespace

void add_slave_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<slave_options>();
    auto *sub = app.add_subcommand("slave", "Serve as a slave on a port: print each delivered payload and answer it");
    add_port_options(*sub, options->port);
    sub->add_option("--address", options->address, "This slave's address")->required()->check(whole_number(0, 255));
    auto *echo = sub->add_flag("--echo", options->echo, "Answer with the payload itself");
    auto *reverse = sub->add_flag("--reverse", options->reverse, "Answer with the payload reversed");
    auto *reply = sub->add_option("--reply", options->reply, "Answer every payload with this text");
    echo->excludes(reverse)->excludes(reply);
    reverse->excludes(reply);
    sub->add_option("--count", options->count, "Stop after this many deliveries (0: until SIGINT or SIGTERM)")
        ->capture_default_str()
        ->check(whole_number(0, INT_OPTION_MAX));
    sub->callback([options, &run] {
        if (!options->echo && !options->reverse && !options->reply) {
            throw usage_error("slave: give one of --echo, --reverse or --reply");
        }
        run = [options] { return run_slave(*options); };
    });
}

}  // namespace klov::tool
