// The commands that are made of pseudo-terminals (the virtual line, the
// bus, the monitor on such a line, the demo that runs them): Windows lacks
// them, so on Windows each says so in one line and exits 2, whatever else
// the command line holds.
#include <memory>
#include <string>

#include "commands.hpp"
#include "core/errors.hpp"

namespace klov::tool {

namespace {

void add_unavailable(CLI::App &app, command_run &run, const std::string &name, const std::string &what) {
    auto *sub = app.add_subcommand(name, what + " (needs a Linux host)");
    sub->allow_extras();
    sub->callback([name, &run] {
        run = [name]() -> int {
            throw usage_error(name +
                              " needs a Linux host or a virtual COM pair: it is made of pseudo-terminals, which "
                              "Windows lacks (on Windows, join two programs with a virtual COM port pair such as "
                              "com0com, and klov master or klov slave on each end)");
        };
    });
}

}  // namespace

void add_line_command(CLI::App &app, command_run &run) {
    add_unavailable(app, run, "line", "Make a virtual serial line of two pseudo-terminals");
}

void add_bus_command(CLI::App &app, command_run &run) {
    add_unavailable(app, run, "bus", "Make a virtual bus of pseudo-terminals");
}

void add_monitor_command(CLI::App &app, command_run &run) {
    add_unavailable(app, run, "monitor", "Make a virtual line and print every frame on it");
}

void add_demo_command(CLI::App &app, command_run &run) {
    add_unavailable(app, run, "demo", "Run a master and slaves on a virtual line with faults");
}

}  // namespace klov::tool
