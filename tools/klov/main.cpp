// klov: a master, a slave, a virtual serial line and packet and log
// decoders for the klov32 protocol, on the command line.
//
// main only parses the command line and turns what a command returned or
// threw into one line on stderr and an exit code (core/errors.hpp); each
// subcommand lives in commands/.
#include <CLI/CLI.hpp>

#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/output.hpp"
#include "core/signals.hpp"

namespace {

using namespace klov::tool;

int usage_failure(const std::string &message) {
    complain("error: " + message);
    return finish_output(EXIT_USAGE);
}

// The names of the subcommands, as "line, slave, master".
std::string subcommand_names(CLI::App &app) {
    std::string names;
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (!names.empty()) names += ", ";
        names += sub->get_name();
    }
    return names;
}

// Refuses an unknown first word before CLI11 sees it, since CLI11 would
// take it for a stray argument and say so less plainly.
std::optional<std::string> check_first_word(CLI::App &app, std::string_view first) {
    if (first == "-h" || first == "--help" || first == "--version") return std::nullopt;
    if (first.starts_with("-")) return "unknown option '" + std::string(first) + "' (run klov --help)";
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->get_name() == first) return std::nullopt;
    }
    return "unknown subcommand '" + std::string(first) + "' (one of: " + subcommand_names(app) + ")";
}

// CLI11's words for an option given more than once ("--address: At Most 1
// required but received 2") in the tool's: what happened and what to do.
std::optional<std::string> repeated_option(const std::string &message) {
    const std::string words = ": At Most 1 required but received ";
    const auto at = message.find(words);
    if (at == std::string::npos) return std::nullopt;
    const std::string option = message.substr(0, at);
    const std::string times = message.substr(at + words.size());
    std::string text = option + ": given " + times + " times; give it once";
    if (option == "--address") text += " (a list such as 2,5,17 polls several slaves)";
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    open_closed_standard_streams();
    restore_sigpipe();
    CLI::App app{"klov: talk to klov32 slaves, play a slave, simulate a serial line, look inside captures and logs",
                 "klov"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("klov ") + KLOV_VERSION, "Print the version and exit");
    command_run run;
    for (add_command add : COMMANDS) add(app, run);

    const std::vector<std::string> words = command_line(argc, argv);
    std::vector<const char *> args;
    for (const std::string &word : words) args.push_back(word.c_str());
    if (args.size() > 1) {
        if (const auto problem = check_first_word(app, args[1])) return usage_failure(*problem);
    }

    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // Help and version go through the tool's own output, so that a
            // failed write is reported with its cause.
            std::ostringstream out;
            std::ostringstream err;
            const int code = app.exit(e, out, err);
            print(out.str());
            return finish_output(code);
        }
        std::string message = e.what();
        if (message == "A subcommand is required") message = "no subcommand given (run klov --help)";
        if (const auto repeated = repeated_option(message)) message = *repeated;
        return usage_failure(message);
    } catch (const usage_error &e) {
        return usage_failure(e.what());
    }

    try {
        return finish_output(run());
    } catch (const usage_error &e) {
        // A stop signal that cut an open short (the port layer's EINTR) is a
        // clean stop, not a bad device.
        if (stop_requested()) return finish_output(exit_code_after_stop(EXIT_USAGE));
        return usage_failure(e.what());
    } catch (const failure &e) {
        complain(e.what());
        return finish_output(EXIT_FAILED);
    } catch (const std::exception &e) {
        return usage_failure(e.what());
    }
}
