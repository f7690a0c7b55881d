// klov line: a virtual serial line between two pseudo-terminals, in the
// foreground until SIGINT or SIGTERM.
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
#include "core/signals.hpp"
#include "relay.hpp"

namespace klov::tool {

namespace {

std::string direction_counts(const klov::line::port_counts &c) {
    std::string out = "relayed " + std::to_string(c.relayed) + ", dropped " + std::to_string(c.dropped) +
                      ", corrupted " + std::to_string(c.corrupted);
    // Only a far end that takes nothing for a long time loses bytes this way.
    if (c.overflowed != 0) out += ", overflowed " + std::to_string(c.overflowed);
    return out;
}

struct line_options {
    double drop = 0.0;
    double corrupt = 0.0;
    int delay_ms = 0;
    std::uint64_t seed = 1;
    std::string link;
};

}  // namespace

std::string line_counts(const klov::line::virtual_line &line) {
    return "a->b " + direction_counts(line.counts(klov::line::direction::a_to_b)) + "; b->a " +
           direction_counts(line.counts(klov::line::direction::b_to_a));
}

namespace {

int run_line(const line_options &options) {
    klov::line::faults faults;
    faults.drop = options.drop;
    faults.corrupt = options.corrupt;
    faults.delay_ms = static_cast<unsigned>(options.delay_ms);
    faults.seed = options.seed;

    install_stop_handlers();
    std::optional<klov::line::virtual_line> line;
    try {
        line.emplace(faults);
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the pseudo-terminals: ") + e.code().message());
    }
    if (!options.link.empty()) {
        try {
            line->link(options.link);
        } catch (const std::system_error &e) {
            throw usage_error("cannot make the links " + options.link + "-a and " + options.link +
                             "-b: " + e.code().message());
        }
    }
    std::string ready = "line ready: " + line->device_a() + " <-> " + line->device_b();
    if (!options.link.empty()) ready += " (links " + line->link_a() + ", " + line->link_b() + ")";
    say(ready);

    line->run(stop_flag());
    line->unlink_links();
    say("line stopped: " + line_counts(*line));
    return exit_code_after_stop(EXIT_OK);
}

}  // namespace

void add_line_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<line_options>();
    auto *sub = app.add_subcommand("line", "A virtual serial line: two pseudo-terminals with bytes relayed between "
                                           "them, with seeded faults");
    sub->add_option("--drop", options->drop, "Probability that a byte is dropped")
        ->capture_default_str()
        ->check(probability());
    sub->add_option("--corrupt", options->corrupt, "Probability that one bit of a byte is flipped")
        ->capture_default_str()
        ->check(probability());
    sub->add_option("--delay", options->delay_ms, "Milliseconds each byte is held back")
        ->capture_default_str()
        ->check(whole_number(0, 60000));
    sub->add_option("--seed", options->seed, "Seed of the fault generator, for repeatable runs")->capture_default_str();
    sub->add_option("--link", options->link, "Also make the symlinks PREFIX-a and PREFIX-b to the two devices");
    sub->callback([options, &run] { run = [options] { return run_line(*options); }; });
}

}  // namespace klov::tool
