#include "output.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console.hpp"
#include "errors.hpp"
#include "hex.hpp"
#include "packet_dump.hpp"
#include "signals.hpp"

namespace klov::tool {

namespace {

// The first errno of a failed write to stdout, kept so that the message
// names the cause even when later writes fail differently. Written by the
// thread that prints (the command's, or a watch's printer).
std::atomic<int> stdout_error{0};

void note_stdout(bool ok) {
    if (!ok) stdout_failed(errno != 0 ? errno : EIO);
}

void write_line(const std::string &line) {
    errno = 0;
    note_stdout(write_standard(stdout, line + '\n'));
}

}  // namespace

void stdout_failed(int error) {
    int none = 0;
    if (!stdout_error.compare_exchange_strong(none, error)) return;
    // A reader that has gone ends the tool by SIGPIPE (finish_output), not
    // with a message.
    if (error == EPIPE) return;
    // Said when it happens, once; the command then ends in order as on a
    // stop request, with exit 1, rather than running on (a poll, a slave, a
    // monitor) with every result it prints lost.
    complain("error writing to standard output: " + error_text(error));
    request_stop(EXIT_FAILED);
}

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
    if (stdout_error != 0) code = EXIT_FAILED;
    if (std::fflush(stderr) != 0 || std::ferror(stderr) != 0) code = EXIT_FAILED;
    return code;
}

}  // namespace klov::tool
