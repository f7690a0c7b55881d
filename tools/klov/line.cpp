// klov line: a virtual serial line between two pseudo-terminals, in the
// foreground until SIGINT or SIGTERM.
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "line.hpp"

#include "commands.hpp"
#include "stop_signal.hpp"
#include "tool_error.hpp"
#include "virtual_line.hpp"

namespace klov::tool {

namespace {

std::string direction_counts(const vline::DirectionCounts &c) {
    std::string out = "relayed " + std::to_string(c.relayed) + ", dropped " + std::to_string(c.dropped) +
                      ", corrupted " + std::to_string(c.corrupted);
    // Only a far end that takes nothing for a long time loses bytes this way.
    if (c.overflowed != 0) out += ", overflowed " + std::to_string(c.overflowed);
    return out;
}

}  // namespace

std::string line_counts(const vline::VirtualLine &line) {
    return "a->b " + direction_counts(line.counts(vline::Direction::a_to_b)) + "; b->a " +
           direction_counts(line.counts(vline::Direction::b_to_a));
}

// Sets up the line, announces it, relays until the stop flag is set and then takes the links away.
// A failure to create the terminals or the links leaves as a UsageError that says which step
// failed.
int run_line(const LineOptions &options) {
    vline::Faults faults;
    faults.drop = options.drop;
    faults.corrupt = options.corrupt;
    faults.delay_ms = static_cast<unsigned>(options.delay_ms);
    faults.seed = options.seed;

    // Comes before the terminals and links exist, so that a signal during the setup only sets the
    // flag and the code below still removes the links.
    install_stop_handlers();
    // Empty at first, so that the constructor runs inside the try while the line itself outlives
    // it.
    std::optional<vline::VirtualLine> line;
    try {
        line.emplace(faults);
    } catch (const std::system_error &e) {
        throw UsageError(std::string("cannot create the pseudo-terminals: ") + e.code().message());
    }
    if (!options.link.empty()) {
        try {
            line->link(options.link);
        } catch (const std::system_error &e) {
            throw UsageError("cannot make the links " + options.link + "-a and " + options.link +
                             "-b: " + e.code().message());
        }
    }
    std::string ready = "line ready: " + line->device_a() + " <-> " + line->device_b();
    if (!options.link.empty()) ready += " (links " + line->link_a() + ", " + line->link_b() + ")";
    // Printed after the links are made, so that whoever waits for this line can open the names in
    // it.
    say(ready);

    line->run(stop_flag());
    line->unlink_links();
    say("line stopped: " + line_counts(*line));
    return kExitOk;
}

}  // namespace klov::tool
