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

struct slave_options {
    port_settings port;
    int address = 1;
    bool echo = false;
    bool reverse = false;
    std::optional<std::string> reply;
    int count = 0;  // 0: until stopped
    bool reopen = false;
};

// How often a lost device is looked for again with --reopen.
constexpr std::int32_t REOPEN_EVERY_MS = 1000;

// The longest wait for a packet. A stop request ends the wait at once (it
// is a parked wait); the bound only keeps every wait finite.
constexpr std::int32_t IDLE_WAIT_MS = 1000;

std::vector<std::uint8_t> answer_for(const slave_options &options, std::span<const std::uint8_t> payload) {
    if (options.reply) return {options.reply->begin(), options.reply->end()};
    std::vector<std::uint8_t> answer(payload.begin(), payload.end());
    if (options.reverse) std::reverse(answer.begin(), answer.end());
    return answer;
}

std::string ready_line(const slave_options &options) {
    return "slave at address " + std::to_string(options.address) + " on " + options.port.device + ", ready";
}

// Opens the device again once a second until it opens (true) or a stop is
// requested (false).
bool reopen(const slave_options &options, std::optional<serial_port> &port) {
    while (sleep_unless_stopped(REOPEN_EVERY_MS)) {
        try {
            port.emplace(options.port);
            return true;
        } catch (const usage_error &) {
            // Not back yet.
        }
    }
    return false;
}

int run_slave(const slave_options &options) {
    if (options.reply && options.reply->size() > KLOV_RECEIVE_PAYLOAD_MAX) {
        throw usage_error("--reply: an answer of " + std::to_string(options.reply->size()) +
                          " bytes is more than a receiver takes (at most " + std::to_string(KLOV_RECEIVE_PAYLOAD_MAX) +
                          " payload bytes)");
    }
    install_stop_handlers();
    std::optional<serial_port> port(std::in_place, options.port);
    // The library keeps the slave's address and its stored answer in the
    // process, whichever port it is given later, so a port opened again
    // after a loss serves on with both.
    klov_slave_initialize(port->id(), options.address);
    say(ready_line(options));

    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    int delivered = 0;
    const auto finish = [&delivered] {
        say("slave stopped: " + std::to_string(delivered) + (delivered == 1 ? " payload" : " payloads") + " delivered");
        return exit_code_after_stop(EXIT_OK);
    };
    const stop_finisher on_stop(finish);
    while (!stop_requested() && (options.count == 0 || delivered < options.count)) {
        try {
            if (port->wait_input(IDLE_WAIT_MS) <= 0) continue;
        } catch (const failure &lost) {
            if (!options.reopen) throw;
            complain(std::string(lost.what()) + "; opening it again once a second");
            port.reset();
            if (!reopen(options, port)) break;
            say(ready_line(options));
            continue;
        }
        std::int32_t length = 0;
        if (klov_get_data(port->id(), buffer.data(), &length, static_cast<std::int32_t>(buffer.size())) != 1) continue;
        ++delivered;
        // The answer goes out first: a slow terminal on stdout must not
        // delay it.
        const auto payload = std::span(buffer).first(static_cast<std::size_t>(length));
        const std::vector<std::uint8_t> answer = answer_for(options, payload);
        const bool sent = klov_send_response(port->id(), answer.data(), static_cast<std::int32_t>(answer.size())) != 0;
        say("delivered " + std::to_string(delivered) + ": " + std::to_string(length) +
            (length == 1 ? " byte " : " bytes ") + format_hex(payload) + " |" + printable_text(payload) + "|");
        if (!sent) say("delivered " + std::to_string(delivered) + ": the answer does not fit a packet, nothing sent");
    }
    return finish();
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
    sub->add_flag("--reopen", options->reopen,
                  "When the device goes away, open it again once a second and serve on with the same address and "
                  "stored answer");
    sub->footer("Example: klov slave --port /dev/ttyUSB0 --address 5 --reverse --reopen");
    sub->callback([options, &run] {
        if (!options->echo && !options->reverse && !options->reply) {
            throw usage_error("slave: give one of --echo, --reverse or --reply");
        }
        run = [options] { return run_slave(*options); };
    });
}

}  // namespace klov::tool
