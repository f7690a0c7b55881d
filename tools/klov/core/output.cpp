#include "output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
    const bool ok =
        std::fputs(line.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    note_stdout(ok);
}

}  // namespace

void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself, since the ones below are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void say(const std::string &line) { write_line(line); }

void print(const std::string &text) {
    errno = 0;
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    note_stdout(ok);
}

void say_json(const nlohmann::json &object) {
    // Invalid UTF-8 in a string becomes U+FFFD instead of an exception: the
    // fields that hold text from the wire are printable ASCII already, so
    // this guards only a caller's slip.
    write_line(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void complain(const std::string &line) {
    std::fprintf(stderr, "klov: %s\n", line.c_str());
    std::fflush(stderr);
}

void restore_sigpipe() {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

void end_by_sigpipe() {
    restore_sigpipe();
    ::raise(SIGPIPE);
    // Not reached: SIGPIPE's default action ends the process.
    std::_Exit(128 + SIGPIPE);
}

bool stdout_reader_gone() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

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
