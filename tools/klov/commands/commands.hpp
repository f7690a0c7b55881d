// The subcommands of klov. Each file in this directory adds one subcommand
// with its options to the application; when the command line picks it, its
// callback stores the function that carries it out in run. That function
// returns the exit code and throws usage_error or failure (core/errors.hpp).
//
// A new subcommand is one more file and one more line in COMMANDS below.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace klov::tool {

using command_run = std::function<int()>;
using add_command = void (*)(CLI::App &app, command_run &run);

void add_line_command(CLI::App &app, command_run &run);
void add_bus_command(CLI::App &app, command_run &run);
void add_monitor_command(CLI::App &app, command_run &run);
void add_bridge_command(CLI::App &app, command_run &run);
void add_slave_command(CLI::App &app, command_run &run);
void add_master_command(CLI::App &app, command_run &run);
void add_encode_command(CLI::App &app, command_run &run);
void add_decode_command(CLI::App &app, command_run &run);
void add_log_command(CLI::App &app, command_run &run);
void add_demo_command(CLI::App &app, command_run &run);
void add_ports_command(CLI::App &app, command_run &run);

// Says once per process, on stderr, that the library's traffic log does not
// take this program's records (klov_get_log_failures), and why as far as
// can be told: logging never changes a result, so this is the only sign.
// Called by the commands that exchange packets after each call that may
// have logged; costs one call when nothing is lost.
void warn_once_if_log_loses_records();

// In the order klov --help lists them.
inline constexpr add_command COMMANDS[] = {
    add_line_command,  add_bus_command,    add_monitor_command, add_bridge_command,
    add_slave_command, add_master_command, add_encode_command,  add_decode_command,
    add_log_command,   add_demo_command,   add_ports_command,
};

}  // namespace klov::tool
