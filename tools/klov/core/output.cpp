#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console.hpp"
#include "errors.hpp"
#include "hex.hpp"
#include "packet_dump.hpp"

namespace klov::tool {

namespace {

// The first errno of a failed write to stdout, kept so that the message at
// the end names the cause even when later writes fail differently.
int stdout_error = 0;

void note_stdout(bool ok) {
    if (!ok && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
}

void write_line(const std::string &line) {
    errno = 0;
    note_stdout(write_standard(stdout, line + '\n'));
}

}  // namespace

void say(const std::string &line) { write_line(line); }

void print(const std::string &text) {
    errno = 0;
    note_stdout(write_standard(stdout, text));
}

void say_json(const nlohmann::json &object) {
    // Invalid UTF-8 in a string becomes U+FFFD instead of an exception: the
    // fields that hold text from the wire are printable ASCII already, so
    // this guards only a caller's slip.
    write_line(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void complain(const std::string &line) { write_standard(stderr, "klov: " + line + '\n'); }

int finish_output(int code) {
    errno = 0;
    note_stdout(std::fflush(stdout) == 0 && std::ferror(stdout) == 0);
    if (stdout_error == EPIPE) end_by_sigpipe();
    if (stdout_error != 0) {
        complain("error writing to standard output: " + error_text(stdout_error));
        code = EXIT_FAILED;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr) != 0) code = EXIT_FAILED;
    return code;
}

nlohmann::json frame_to_json(const frame_fields &frame) {
    return {
        {"address", frame.address},
        {"type", type_name(frame.type)},
        {"sequence", frame.sequence},
        {"length", frame.payload.size()},
        {"payload", format_hex(frame.payload)},
        {"text", printable_text(frame.payload)},
        {"check", frame.check},
    };
}

}  // namespace klov::tool
