// klov decode: every packet found in a capture, and the bytes skipped.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/output.hpp"
#include "hex.hpp"
#include "packet_dump.hpp"

namespace klov::tool {

namespace {

struct decode_options {
    std::string file = "-";
    bool binary = false;
};

int run_decode(const decode_options &options) {
    std::vector<std::uint8_t> bytes = read_input(options.file);
    if (!options.binary) {
        const std::string text(bytes.begin(), bytes.end());
        HexParse parsed = parse_hex(text);
        if (parsed.error) {
            throw usage_error(input_name(options.file) + ": bad hex at " + parsed.error->describe() +
                              " (use --binary for raw bytes)");
        }
        bytes = std::move(parsed.bytes);
    }
    const std::string out = render_capture(bytes, decode_capture(bytes));
    print(out);
    return EXIT_OK;
}

}  // namespace

void add_decode_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<decode_options>();
    auto *sub = app.add_subcommand("decode", "Print every packet found in a capture, and the bytes skipped");
    sub->add_option("FILE", options->file, "Capture file, '-' for standard input")->capture_default_str();
    sub->add_flag("--binary", options->binary, "The capture holds raw bytes, not hex text");
    sub->callback([options, &run] { run = [options] { return run_decode(*options); }; });
}

}  // namespace klov::tool
