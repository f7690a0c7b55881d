// klov slave: serves as a slave through a line context of the library.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/line.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "trace/pcap_file.hpp"
#include "trace/port_tap.hpp"
#include "trace/result_time.hpp"
#include "trace/trace.hpp"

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
    output_options output;
    std::string pcap;
    bool wall_time = false;
    // --time given: the delivered lines carry their time too.
    bool time_given = false;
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

// The ready line, when the port is open (again); not with -q.
void say_ready(const slave_options &options) {
    if (options.output.level == verbosity::quiet) return;
    if (options.output.json) {
        say_json({{"kind", "ready"}, {"address", options.address}, {"port", options.port.device}});
        return;
    }
    say("slave at address " + std::to_string(options.address) + " on " + options.port.device + ", ready");
}

// One delivered payload, and whether its answer went out, at time_us (when
// the answer went out): "time_us" in JSON (and "time" with --time wall), in
// front of the text line when --time is given.
void say_delivered(const slave_options &options, const result_time &when, std::int64_t time_us, int number,
                   std::span<const std::uint8_t> payload, std::span<const std::uint8_t> answer, bool sent, bool lost) {
    if (options.output.json) {
        // The sequence number is the library's; the slave is not told it.
        nlohmann::json object = {{"kind", "delivered"}, {"number", number}};
        object.update(frame_to_json({options.address & 0xFF, TYPE_DATA, 0, payload, "ok"}));
        object.erase("sequence");
        object["answer"] = format_hex(answer);
        object["answered"] = sent;
        when.add_to(object, time_us);
        say_json(object);
        return;
    }
    say(when.prefix(time_us) + "delivered " + std::to_string(number) + ": " + payload_text(payload));
    if (!sent) {
        say(when.prefix(time_us) + "delivered " + std::to_string(number) +
            (lost ? ": the device is lost, the answer not sent" : ": the answer does not fit a packet, nothing sent"));
    }
}

// The closing line after a stop or the last delivery; not with -q.
void say_stopped(const slave_options &options, int delivered) {
    if (options.output.level == verbosity::quiet) return;
    if (options.output.json) {
        say_json({{"kind", "stopped"}, {"delivered", delivered}});
        return;
    }
    say("slave stopped: " + plural(static_cast<std::size_t>(delivered), "payload", "payloads") + " delivered");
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
    check_capture_paths({{"--pcap", options.pcap}}, {{"the port", options.port.device}});
    install_stop_handlers();
    // With -v or --pcap the port is tapped from the open on; with --pcap
    // alone the trace only feeds the capture.
    std::optional<pcap_file> pcap;
    if (!options.pcap.empty()) pcap.emplace(options.pcap, role_directions());
    std::optional<port_tap> tap;
    std::optional<slave_trace> trace;
    const bool verbose = options.output.level == verbosity::verbose;
    if (verbose || pcap) {
        tap.emplace(port_tap::clock::now());
        trace.emplace(options.output.json, tapped_source(*tap, pcap ? &*pcap : nullptr));
        if (!verbose) trace->mute();
        if (options.wall_time) trace->set_time(monitor::wall_time_from(tap->start()));
    }
    // The delivered lines count on the trace's clock, when there is one.
    const result_time when(tap ? tap->start() : result_time::clock::now(), options.wall_time, options.time_given);
    int delivered = 0;
    const auto finish = [&options, &delivered, &trace, &pcap] {
        if (trace) {
            trace->finish();
            trace->print();
        }
        say_stopped(options, delivered);
        // An incomplete capture is the run's failure even after a stop, as
        // for the monitor and the master: exit 1.
        if (pcap && !pcap->check()) return EXIT_FAILED;
        return exit_code_after_stop(EXIT_OK);
    };
    std::optional<serial_port> port;
    std::optional<stop_finisher> on_stop;
    try {
        port.emplace(options.port);
    } catch (const open_failed &absent) {
        // With --reopen a slave may be started before its adapter is
        // plugged in or its network line is up. A setting the device
        // refuses, or a device that is no serial port, stays wrong.
        if (!options.reopen || absent.error() == EINVAL || absent.error() == ENOTTY) throw;
        complain(std::string(absent.what()) + "; waiting for it, trying once a second");
        on_stop.emplace(finish);
        if (!reopen(options, port)) return finish();
    }
    if (!on_stop) on_stop.emplace(finish);
    // The line serves whichever port is open now, so a port opened again
    // after a loss serves on with the slave's address and stored answer.
    std::int32_t port_id = port->id();
    const library_line line(&port_id);
    if (tap) {
        tap->attach(port_id);
        tap->observe_line(line);
    }
    if (trace) port->note_line_time();
    klov_line_slave_initialize(line, options.address);
    say_ready(options);

    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    while (!stop_requested() && (options.count == 0 || delivered < options.count)) {
        std::int32_t length = 0;
        std::int32_t got = 0;
        try {
            if (line.wait(*port, IDLE_WAIT_MS) <= 0) continue;
            got = klov_line_get_data(line, buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
            if (trace) trace->after_call();
            line.check_device(*port);
        } catch (const failure &lost) {
            if (!options.reopen) throw;
            complain(std::string(lost.what()) + "; opening it again once a second");
            // The capture marks the loss and the reopening, after the runs
            // taken before them.
            if (trace) trace->after_call();
            if (pcap) pcap->note(lost.what());
            port.reset();
            port_id = -1;
            if (!reopen(options, port)) break;
            if (pcap) pcap->note(options.port.device + ": device open again");
            port_id = port->id();
            if (tap) tap->attach(port_id);
            say_ready(options);
            continue;
        }
        warn_once_if_log_loses_records();
        if (got != 1) {
            if (trace) trace->print();
            continue;
        }
        ++delivered;
        // The answer goes out first: a slow terminal on stdout must not
        // delay it.
        const auto payload = std::span(buffer).first(static_cast<std::size_t>(length));
        const std::vector<std::uint8_t> answer = answer_for(options, payload);
        const bool sent = klov_line_send_response(line, answer.data(), static_cast<std::int32_t>(answer.size())) != 0;
        warn_once_if_log_loses_records();
        if (trace) {
            trace->after_call();
            trace->print();
        }
        say_delivered(options, when, when.us(result_time::clock::now()), delivered, payload, answer, sent,
                      !sent && klov_line_error(line) == KLOV_ERR_DEVICE_LOST);
    }
    return finish();
}

}  // namespace

void add_slave_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<slave_options>();
    auto *sub = app.add_subcommand("slave", "Serve as a slave on a port: print each delivered payload and answer it");
    add_port_options(*sub, options->port);
    sub->add_option("--address", options->address, "This slave's address")->required()->transform(whole_number(0, 255));
    auto *echo = sub->add_flag("--echo", options->echo, "Answer with the payload itself");
    auto *reverse = sub->add_flag("--reverse", options->reverse, "Answer with the payload reversed");
    auto *reply = sub->add_option("--reply", options->reply, "Answer every payload with this text");
    echo->excludes(reverse)->excludes(reply);
    reverse->excludes(reply);
    sub->add_option("--count", options->count, "Stop after this many deliveries (0: until SIGINT or SIGTERM)")
        ->capture_default_str()
        ->transform(whole_number(0, INT_OPTION_MAX));
    sub->add_flag("--reopen", options->reopen,
                  "When the device goes away, or is not there at the start, open it again once a second and serve "
                  "on with the same address and stored answer");
    auto *time = add_time_option(*sub, options->wall_time);
    time->description(time->get_description() + "; given, the delivered lines carry their time too");
    sub->add_flag("--json", options->output.json,
                  "JSON lines: a ready object, one object per delivered payload (the frame fields, its answer), a "
                  "stopped object; with -v the frames too");
    auto *verbose = sub->add_flag_callback(
        "-v,--verbose", [options] { options->output.level = verbosity::verbose; },
        "Trace every frame received and sent, with its time in us since the start, and what became of each packet: "
        "new, repeat (answered from the stored answer), initialize, or dropped (check, address, size, type)");
    auto *quiet = sub->add_flag_callback(
        "-q,--quiet", [options] { options->output.level = verbosity::quiet; },
        "Only the deliveries: no ready line, no closing line");
    verbose->excludes(quiet);
    sub->add_option("--pcap", options->pcap,
                    "Write every run of bytes the port sent (tx) and received (rx) to FILE as a pcap capture for "
                    "Wireshark, with its wall-clock time; with or without -v");
    sub->footer("Example: klov slave --port /dev/ttyUSB0 --address 5 --reverse --reopen\n"
                "Trace:   klov slave --port /dev/ttyUSB0 --address 5 --echo -v\n"
                "Capture: klov slave --port /dev/ttyUSB0 --address 5 --echo --pcap slave.pcap\n"
                "Results: klov slave --port /dev/ttyUSB0 --address 5 --echo --json -q | jq -r .text");
    add_device_hint(*sub, "slave");
    sub->callback([options, time, &run] {
        options->time_given = time->count() > 0;
        if (!options->echo && !options->reverse && !options->reply) {
            throw usage_error("slave: give one of --echo, --reverse or --reply");
        }
        run = [options] { return run_slave(*options); };
    });
}

}  // namespace klov::tool
