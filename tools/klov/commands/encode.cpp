// klov encode: the packet for an address, type, sequence number and payload.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "hex.hpp"
#include "klov32.h"

namespace klov::tool {

namespace {

// The parser fills these fields through references bound in add_encode_command, which also
// enforces the ranges of address and sequence, so run_encode uses both without checking them
// again.
struct encode_options {
    int address = 0;
    std::string type;
    int sequence = 0;
    payload_option payload;
    bool oversize = false;
};

int run_encode(const encode_options &options) {
    const int type = parse_packet_type(options.type);
    const std::vector<std::uint8_t> payload = payload_bytes(options.payload);
    std::array<std::uint8_t, KLOV_PACKET_MAX> packet{};
    // The result is the packet's length, or negative when no packet could be built.
    const std::int32_t n = klov_make_packet(options.address, type, options.sequence, payload.data(),
                                            static_cast<std::int32_t>(payload.size()), packet.data(),
                                            static_cast<std::int32_t>(packet.size()));
    // This test has to come before the cast to size_t below, which would turn a negative n into a
    // huge count.
    if (n < 0) throw usage_error(payload_too_long(payload.size()));
    // The packet is already built here, so this limit only decides whether it is printed: a
    // 254-byte payload gets this far and is then refused unless --oversize was given.
    if (payload.size() > KLOV_RECEIVE_PAYLOAD_MAX && !options.oversize) {
        throw usage_error(payload_not_receivable(payload.size()) + "; --oversize builds it anyway");
    }
    say(format_hex(std::span(packet).first(static_cast<std::size_t>(n))));
    return EXIT_OK;
}

}  // namespace

void add_encode_command(CLI::App &app, command_run &run) {
    // Shared ownership, because the parser writes to these fields and the callback reads them
    // after this function has returned.
    auto options = std::make_shared<encode_options>();
    auto *sub = app.add_subcommand("encode", "Print the packet for an address, type, sequence number and payload");
    sub->add_option("--address", options->address, "Address byte")->required()->transform(whole_number(0, 255));
    sub->add_option("--type", options->type, "Packet type: init, data, ack, response or 0 to 15")->required();
    sub->add_option("--seq", options->sequence, "Sequence number")->required()->transform(whole_number(0, 15));
    add_payload_options(*sub, options->payload, "Payload (none when neither is given)");
    sub->add_flag("--oversize", options->oversize,
                  "Also build a packet with a 254-byte payload, which a packet holds but no receiver takes (to test "
                  "a receiver)");
    sub->footer("Example: klov encode --address 1 --type data --seq 1 --text abc");
    // Parsing only stores the work in run; whoever holds run starts it later.
    sub->callback([options, &run] { run = [options] { return run_encode(*options); }; });
}

}  // namespace klov::tool
