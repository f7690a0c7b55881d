// klov log: each record of a traffic log, its frame decoded.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/output.hpp"
#include "log_records.hpp"

#ifndef KLOV_LOG_DIR
#error "KLOV_LOG_DIR must name the traffic log's directory of this build"
#endif

namespace klov::tool {

namespace {

// The traffic log this build of the library writes.
std::string default_log_file() { return std::string(KLOV_LOG_DIR) + "/KLOV.LOG"; }

struct log_options {
    std::string file = default_log_file();
};

int run_log(const log_options &options) {
    const std::string file = options.file.empty() ? default_log_file() : options.file;
    const std::vector<std::uint8_t> text = read_input(file);
    const LogParse parsed = parse_log(text);
    if (parsed.records == 0 && parsed.problems > 0) {
        const auto &first = std::get<LogProblem>(parsed.entries.front());
        throw usage_error(file + " is not a traffic log: no line holds a record (line " + std::to_string(first.line) +
                          ": " + first.reason + ")");
    }
    std::string out;
    for (const LogEntry &entry : parsed.entries) {
        if (const auto *record = std::get_if<LogRecord>(&entry)) {
            out += render_record(*record);
        } else {
            const auto &problem = std::get<LogProblem>(entry);
            out += "line " + std::to_string(problem.line) + ": skipped, " + problem.reason + "\n";
        }
    }
    out += std::to_string(parsed.records) + (parsed.records == 1 ? " record" : " records") + ", " +
           std::to_string(parsed.problems) + (parsed.problems == 1 ? " line" : " lines") + " skipped\n";
    print(out);
    return parsed.problems == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void add_log_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<log_options>();
    auto *sub = app.add_subcommand("log", "Print each record of a traffic log, its frame decoded");
    sub->add_option("FILE", options->file, "Traffic log; '-' for standard input")->capture_default_str();
    sub->callback([options, &run] { run = [options] { return run_log(*options); }; });
}

}  // namespace klov::tool
