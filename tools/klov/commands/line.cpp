// klov line: a virtual serial line between two pseudo-terminals, in the
// foreground until SIGINT, SIGTERM or SIGHUP. The options and the serving
// are shared with klov bus.
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "line.hpp"

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/port.hpp"
#include "core/signals.hpp"
#include "relay.hpp"

namespace klov::tool {

namespace {

// A mode such as 8N1, 8e1 or 8O2: data bits, parity, stop bits. Written in
// upper case once read, so that the line says "8E1" whatever was typed.
CLI::Validator line_mode() {
    // CLI11 passes the typed text by reference, so the edit made below reaches the stored option
    // as long as the validator is attached with transform, as add_relay_options does.
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // This test has to come first: the lines after it index text[0] and text[1] and rely
            // on the text having the shape of a mode.
            if (klov::line::character_bits(text) < 0) {
                return "'" + text +
                       "' is not a mode such as 8N1, 8E1 or 8O2 (8 data bits, parity N, E, O, M "
                       "or S in either case, stop bits 1 or 2)";
            }
            // Only the parity letter can differ in case, so "8e1" becomes "8E1". The cast to
            // unsigned char is needed because toupper is undefined for negative char values.
            text[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
            // A virtual line refuses what a real line of the mode could not
            // carry, rather than carry 8-bit bytes a 7-bit UART would cut.
            const std::string problem = data_bits_problem(text[0] - '0', klov::line::character_bits(text));
            // An empty string tells CLI11 that the value is accepted; anything else is the error
            // text.
            return problem.empty() ? problem : "'" + text + "' " + problem;
        },
        "MODE");
}

// "a:3" with a port name and a packet number from 1.
klov::line::packet_fault packet_fault_of(const std::string &text, klov::line::packet_action action,
                                         const std::string &option, const std::vector<std::string> &names) {
    // With names {"a", "b"}, "b:12" splits at index 1 into port "b" and number "12", and gives the
    // fault {1, 12, action}.
    const std::size_t colon = text.find(':');
    // Builds the exception without throwing it, so each caller writes throw bad() and the list of
    // names is put together only on failure.
    const auto bad = [&]() {
        std::string list;
        for (const std::string &name : names) list += (list.empty() ? "" : ", ") + name;
        return usage_error(option + ": '" + text + "' is not PORT:N with PORT one of " + list +
                           " and N the number of a packet from 1");
    };
    if (colon == std::string::npos) throw bad();
    const std::string port = text.substr(0, colon);
    const std::string number = text.substr(colon + 1);
    // The position in names becomes the port index of the fault, so names must be in the order of
    // the relay's ports.
    std::size_t index = 0;
    while (index < names.size() && names[index] != port) ++index;
    // The digit test keeps out the signs and blanks that stoull would accept. An empty number
    // needs its own test, since find_first_not_of finds nothing wrong with it. At most 18 digits,
    // leading zeros included, stay below the 64-bit limit, so stoull cannot throw out_of_range.
    if (index == names.size() || number.empty() || number.size() > 18 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        throw bad();
    }
    const std::uint64_t n = std::stoull(number);
    // Packets count from 1, so "a:0" and "a:000" are refused here although they are all digits.
    if (n == 0) throw bad();
    return klov::line::packet_fault{index, n, action};
}

// " at 9600 baud 8E1"; nothing for an unpaced relay.
std::string paced_text(const klov::line::relay_settings &settings, const std::string &mode) {
    if (settings.baud == 0) return "";
    return " at " + std::to_string(settings.baud) + " baud " + mode;
}

}  // namespace

// CLI11 keeps references to the fields of options and writes them during the parse, so options
// must outlive it. add_line_command ensures this with a shared_ptr held by its callback.
void add_relay_options(CLI::App &sub, relay_options &options, const std::string &ports) {
    sub.add_option("--drop", options.drop, "Probability that a byte is dropped")
        ->capture_default_str()
        ->check(probability());
    sub.add_option("--corrupt", options.corrupt, "Probability that one bit of a byte is flipped")
        ->capture_default_str()
        ->check(probability());
    sub.add_option("--delay", options.delay_ms, "Milliseconds each byte is held back")
        ->capture_default_str()
        ->transform(whole_number(0, 60000));
    sub.add_option("--seed", options.seed, "Seed of the fault generator, for repeatable runs")
        ->capture_default_str()
        ->check(seed_number());
    // The texts are only collected here. relay_settings_of parses them once the port names are
    // known, so a malformed one is reported when the command runs, not during the parse.
    sub.add_option(
        "--drop-packet", options.drop_packets,
        "PORT:N: lose the N-th packet (DLE STX to DLE ETX) that port PORT (" + ports + ") writes; may be repeated");
    sub.add_option("--damage-packet", options.damage_packets,
                   "PORT:N: flip one bit of the N-th packet that port PORT (" + ports + ") writes; may be repeated");
    sub.add_option("--baud", options.baud,
                   "Run at this rate: each byte arrives one character time after the one before it (default: "
                   "unpaced)")
        ->transform(whole_number(BAUD_MIN, BAUD_MAX));
    sub.add_option("--mode", options.mode, "Data bits, parity and stop bits, for the character time of --baud")
        ->capture_default_str()
        ->transform(line_mode());
}

// Leaves echo at its default: a caller that wants it sets it on the result before serve_relay.
klov::line::relay_settings relay_settings_of(const relay_options &options, klov::line::topology shape,
                                             const std::vector<std::string> &names) {
    klov::line::relay_settings settings;
    settings.shape = shape;
    settings.ports = names.size();
    settings.baud = options.baud;
    settings.character_bits = klov::line::character_bits(options.mode);
    settings.faults.drop = options.drop;
    settings.faults.corrupt = options.corrupt;
    // The option's range of 0 to 60000 keeps this conversion from int to unsigned free of negative
    // values.
    settings.faults.delay_ms = static_cast<unsigned>(options.delay_ms);
    settings.faults.seed = options.seed;
    // All drops are entered before all damages, whatever their order on the command line.
    for (const std::string &text : options.drop_packets) {
        settings.faults.packets.push_back(
            packet_fault_of(text, klov::line::packet_action::drop, "--drop-packet", names));
    }
    for (const std::string &text : options.damage_packets) {
        settings.faults.packets.push_back(
            packet_fault_of(text, klov::line::packet_action::damage, "--damage-packet", names));
    }
    return settings;
}

std::string port_counts_text(const klov::line::port_counts &c) {
    std::string out = "relayed " + std::to_string(c.relayed) + ", dropped " + std::to_string(c.dropped) +
                      ", corrupted " + std::to_string(c.corrupted);
    // Packet faults, where they struck: their bytes are in the counts above.
    if (c.packets_dropped != 0) out += ", packets dropped " + std::to_string(c.packets_dropped);
    if (c.packets_damaged != 0) out += ", packets damaged " + std::to_string(c.packets_damaged);
    // Only a far end that takes nothing for a long time loses bytes this way.
    if (c.overflowed != 0) out += ", overflowed " + std::to_string(c.overflowed);
    if (c.flushed != 0) out += ", flushed " + std::to_string(c.flushed);
    if (c.collided != 0) out += ", collided " + std::to_string(c.collided);
    return out;
}

std::string line_counts(const klov::line::virtual_line &line) {
    return "a->b " + port_counts_text(line.counts(klov::line::direction::a_to_b)) + "; b->a " +
           port_counts_text(line.counts(klov::line::direction::b_to_a));
}

int serve_relay(const klov::line::relay_settings &settings, const relay_options &options, const std::string &what,
                const std::vector<std::string> &names, const relay_watcher &watcher) {
    const auto status = [&watcher](const std::string &line) {
        if (watcher.status_on_stderr) {
            complain(line);
        } else {
            say(line);
        }
    };
    // The handlers go in before any device or link exists, so that a signal during the setup is
    // left to the stop flag that run is given, rather than ending the process with links still in
    // place.
    install_stop_handlers();
    install_hangup_handler();
    // An optional lets the construction sit in its own try block, with its own message, while the
    // relay lives on to the end of the function.
    std::optional<klov::line::relay> relay;
    try {
        relay.emplace(settings);
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the pseudo-terminals: ") + e.code().message());
    }
    if (!options.link.empty()) {
        try {
            relay->link(options.link, names);
        } catch (const klov::line::links_held &e) {
            throw usage_error(e.what());
        } catch (const std::system_error &e) {
            // With the prefix p and the names a and b this reads "cannot make the links p-a to
            // p-b: ...". A prefix held by another owner keeps its own message above.
            throw usage_error("cannot make the links " + options.link + "-" + names.front() + " to " + options.link +
                              "-" + names.back() + ": " + e.what());
        }
    }
    std::string devices;
    std::string links;
    for (std::size_t p = 0; p < relay->port_count(); ++p) {
        const char *between = p == 0 ? "" : (settings.shape == klov::line::topology::pair ? " <-> " : ", ");
        devices += between + relay->device(p);
        links += (p == 0 ? "" : ", ") + relay->link_path(p);
    }
    std::string ready = what + " ready: " + devices;
    if (!options.link.empty()) ready += " (links " + links + ")";
    if (settings.shape == klov::line::topology::bus && settings.echo) ready += " with echo";
    ready += paced_text(settings, options.mode);
    // Said only once the devices and links exist, so that whoever waits for this line can open
    // them at once.
    status(ready);
    // Set before run, so that no byte is relayed unseen by the tap.
    relay->set_tap(watcher.tap);

    relay->run(stop_flag());
    // The links go before the closing line is said, so that they are no longer there when it
    // appears.
    relay->unlink_links();
    // The default watcher leaves this function empty, and calling an empty std::function throws.
    if (watcher.before_stopped) watcher.before_stopped();
    std::string counts;
    if (settings.shape == klov::line::topology::pair) {
        // Counts are kept by the port that wrote the bytes: port 0 is a, so its counts are those
        // of a->b.
        counts = "a->b " + port_counts_text(relay->counts(0)) + "; b->a " + port_counts_text(relay->counts(1));
    } else {
        for (std::size_t p = 0; p < relay->port_count(); ++p) {
            counts += (p == 0 ? "" : "; ") + std::string("from ") + names[p] + " " + port_counts_text(relay->counts(p));
        }
    }
    status(what + " stopped: " + counts);
    return exit_code_after_stop(EXIT_OK);
}

void add_line_command(CLI::App &app, command_run &run) {
    // Shared by the parser's callback and the stored run, so the options live until the command
    // has finished.
    auto options = std::make_shared<relay_options>();
    auto *sub = app.add_subcommand("line", "A virtual serial line: two pseudo-terminals with bytes relayed between "
                                           "them, with seeded faults, optionally at a baud rate");
    add_relay_options(*sub, *options, "a or b");
    sub->add_option("--link", options->link,
                    "Also make the symlinks PREFIX-a and PREFIX-b to the two devices (PREFIX.lock names their owner)");
    // The callback only stores the work in run; the relay starts when the caller invokes it. run
    // is captured by reference and must still exist when the parse calls back.
    sub->callback([options, &run] {
        run = [options] {
            const std::vector<std::string> names{"a", "b"};
            return serve_relay(relay_settings_of(*options, klov::line::topology::pair, names), *options, "line", names);
        };
    });
}

}  // namespace klov::tool
