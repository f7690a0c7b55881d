// klov decode: every packet found in a capture, and the bytes skipped.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/output.hpp"
#include "capture.hpp"
#include "format.hpp"
#include "hex.hpp"
#include "packet_dump.hpp"

namespace klov::tool {

namespace {

struct decode_options {
    std::string file = "-";
    bool binary = false;
    std::string capture;
    bool json = false;
    bool wire = false;
};

// A capture that a watch wrote (klov monitor, klov bridge): the same lines
// as the watch printed, and its closing count. Exit 1 when a frame failed
// its check, a framing error was seen or the capture was cut short.
int run_capture_decode(const decode_options &options) {
    const std::vector<std::uint8_t> bytes = read_input(options.capture);
    const monitor::capture_parse parse = monitor::parse_capture(std::string(bytes.begin(), bytes.end()));
    if (parse.error && parse.result.runs.empty()) {
        throw usage_error(input_name(options.capture) + ": " + parse.error->describe());
    }
    monitor::totals totals;
    for (const monitor::event &e : monitor::replay(parse.result)) {
        totals.add(e);
        if (options.json) {
            say_json(monitor::json_object(e, parse.result.names));
        } else {
            say(monitor::text_line(e, parse.result.names, options.wire));
        }
    }
    bool whole = true;
    if (parse.error) {
        complain(input_name(options.capture) + ": read only up to " + parse.error->describe());
        whole = false;
    } else if (!parse.result.end_us) {
        complain(input_name(options.capture) + ": the capture was cut short (it has no end line)");
        whole = false;
    }
    if (!options.json) say(totals.summary());
    return totals.clean() && whole ? EXIT_OK : EXIT_FAILED;
}

int run_decode(const decode_options &options) {
    if (!options.capture.empty()) return run_capture_decode(options);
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
    auto *binary = sub->add_flag("--binary", options->binary, "The capture holds raw bytes, not hex text");
    auto *capture = sub->add_option("--capture", options->capture,
                                    "Read a capture written by klov monitor or klov bridge ('-' for standard input) "
                                    "and print the lines the watch printed");
    capture->excludes(binary);
    sub->add_flag("--json", options->json, "With --capture: one JSON object per frame")->needs(capture);
    sub->add_flag("--wire", options->wire, "With --capture: the wire bytes under each frame")->needs(capture);
    sub->callback([options, &run] { run = [options] { return run_decode(*options); }; });
}

}  // namespace klov::tool
