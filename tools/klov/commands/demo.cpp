// klov demo: a master and a slave, as two processes of this same binary,
// over a virtual line that loses one byte, with a transcript of what each
// side saw.
//
// The line runs on a thread of this process. Its faults are seeded: a seed
// fixes, per direction, which byte numbers are lost. The demo's traffic is
// always the same bytes (an initialize and four exchanges with fixed texts),
// so the seed below loses exactly one byte of the third exchange's data
// packet and nothing else; the master then retransmits that packet. The
// demo checks afterwards that this is what happened, so a change in the
// line or the traffic that moves the loss shows up as a failed demo rather
// than a misleading transcript.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "hex.hpp"
#include "line.hpp"
#include "virtual_line.hpp"

extern char **environ;

namespace klov::tool {

namespace {

// Byte 58 of the master-to-slave direction is lost: a byte of the third
// data packet. No other byte of the demo's traffic is touched.
constexpr double kDropProbability = 0.01;
constexpr std::uint64_t kSeed = 288;

constexpr std::array<const char *, 4> kMessages = {"hello, slave", "what is the time?", "third message", "goodbye"};
constexpr std::size_t kLostExchange = 3;

// The path of the running binary, to start it again as slave and master.
std::string self_path() {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) throw usage_error(std::string("cannot find the klov binary: ") + std::strerror(errno));
    return std::string(path.data(), static_cast<std::size_t>(n));
}

// Lines from a pipe, read as they come.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line without its line feed; nothing at the end of the pipe.
    std::optional<std::string> next() {
        for (;;) {
            const std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            std::array<char, 4096> chunk{};
            const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (buffer_.empty()) return std::nullopt;
                std::string rest;
                rest.swap(buffer_);
                return rest;
            }
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// A klov subcommand run as a child process, its stdout read through a
// pipe and, when asked, its stdin written through another.
class Child {
public:
    Child(const std::string &self, const std::vector<std::string> &args, bool with_stdin) {
        int out[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (with_stdin && ::pipe2(in, O_CLOEXEC) != 0)) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (with_stdin) {
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        // The demo ignores SIGPIPE; the children get the default back.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(self.c_str()));
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, self.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        if (with_stdin) ::close(in[0]);
        if (error != 0) {
            ::close(out[0]);
            if (with_stdin) ::close(in[1]);
            throw std::system_error(error, std::generic_category(), "starting " + self);
        }
        output_.emplace(out[0]);
        stdin_ = in[1];
    }
    ~Child() {
        close_stdin();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    std::optional<std::string> line() { return output_->next(); }
    bool send(const std::string &line) {
        const std::string data = line + "\n";
        return stdin_ >= 0 && ::write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void terminate() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    // The exit code, or -1 when the child died of a signal.
    int wait() {
        if (pid_ <= 0) return exit_code_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int exit_code_ = -1;
    std::optional<LineReader> output_;
};

// What the master said about one exchange.
struct Answer {
    std::vector<std::uint8_t> bytes;
    int retransmissions = 0;
};

std::optional<Answer> parse_answer(const std::string &line) {
    static const std::regex answer(R"(^exchange \d+: answer \d+ bytes? ([0-9A-F ]+) \|.*\|, (\d+) retransmissions?$)");
    std::smatch m;
    if (!std::regex_match(line, m, answer)) return std::nullopt;
    Answer a;
    a.bytes = parse_hex(m[1].str()).bytes;
    a.retransmissions = std::stoi(m[2].str());
    return a;
}

std::optional<std::vector<std::uint8_t>> parse_delivery(const std::string &line) {
    static const std::regex delivered(R"(^delivered \d+: \d+ bytes? ([0-9A-F ]*) \|.*\|$)");
    std::smatch m;
    if (!std::regex_match(line, m, delivered)) return std::nullopt;
    return parse_hex(m[1].str()).bytes;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

struct demo_options {
    // The master's wait for an answer; the lost exchange costs one such wait.
    int timeout_ms = 300;
};

int run_demo(const demo_options &options) {
    const std::string self = self_path();
    ::signal(SIGPIPE, SIG_IGN);

    vline::Faults faults;
    faults.drop = kDropProbability;
    faults.seed = kSeed;
    std::optional<vline::VirtualLine> line;
    try {
        line.emplace(faults);
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the pseudo-terminals: ") + e.code().message());
    }
    line->start();

    std::vector<std::string> problems;
    say("klov demo: a master and a slave over a virtual serial line");
    char probability[32];
    std::snprintf(probability, sizeof probability, "%g", kDropProbability);
    say("  line    " + line->device_a() + " <-> " + line->device_b() + ", each byte lost with probability " +
        probability + " (seed " + std::to_string(kSeed) + ")");

    const std::vector<std::string> slave_args = {"slave", "--port", line->device_b(), "--address", "1", "--reverse"};
    Child slave(self, slave_args, false);
    const auto slave_ready = slave.line();
    if (!slave_ready) throw usage_error("the slave did not start");
    say("  slave   klov slave --port " + line->device_b() + " --address 1 --reverse (answers each payload reversed)");
    say("          " + *slave_ready);

    const std::string timeout = std::to_string(options.timeout_ms);
    const std::vector<std::string> master_args = {"master", "--port", line->device_a(), "--address", "1", "--init",
                                                  "--stdin", "--timeout", timeout, "--retries", "3", "--stats"};
    Child master(self, master_args, true);
    say("  master  klov master --port " + line->device_a() + " --address 1 --init --stdin --timeout " + timeout +
        " --retries 3 --stats");
    say("");

    const auto init = master.line();
    if (!init) throw usage_error("the master did not start");
    say("master: " + *init);
    if (init->rfind("initialize: the slave at address 1 answered", 0) != 0) problems.push_back("the initialize failed");

    int retransmissions = 0;
    int answered = 0;
    std::vector<std::vector<std::uint8_t>> delivered;
    for (std::size_t k = 1; k <= kMessages.size() && problems.empty(); ++k) {
        const std::string message = kMessages[k - 1];
        say("");
        say("[" + std::to_string(k) + "] master sends " + quoted(message) +
            (k == kLostExchange ? "; the line's seed loses one byte of this packet" : ""));
        if (!master.send(message)) {
            problems.push_back("the master stopped taking payloads");
            break;
        }
        const auto result = master.line();
        if (!result) {
            problems.push_back("the master ended before exchange " + std::to_string(k) + " did");
            break;
        }
        const auto answer = parse_answer(*result);
        if (answer) {
            // The slave printed its delivery before it sent the answer, so
            // the line is in the pipe by now.
            const auto delivery = slave.line();
            say("    slave:  " + delivery.value_or("(nothing)"));
            if (const auto payload = delivery ? parse_delivery(*delivery) : std::nullopt) {
                delivered.push_back(*payload);
            }
        }
        say("    master: " + *result);
        if (!answer) {
            problems.push_back("exchange " + std::to_string(k) + " failed");
            break;
        }
        ++answered;
        retransmissions += answer->retransmissions;
        const std::string reversed(message.rbegin(), message.rend());
        if (answer->bytes != std::vector<std::uint8_t>(reversed.begin(), reversed.end())) {
            problems.push_back("exchange " + std::to_string(k) + " got a wrong answer");
        }
        if (k == kLostExchange) {
            if (answer->retransmissions == 0) {
                problems.push_back("exchange " + std::to_string(k) + " was meant to lose a byte but needed no retransmission");
            } else {
                say("    (the slave had not received the damaged packet; it took the retransmission as new)");
            }
        }
    }

    master.close_stdin();
    say("");
    while (const auto rest = master.line()) say("master: " + *rest);
    const int master_exit = master.wait();
    slave.terminate();
    std::optional<std::string> slave_last;
    while (const auto rest = slave.line()) {
        if (const auto payload = parse_delivery(*rest)) delivered.push_back(*payload);
        slave_last = rest;
    }
    const int slave_exit = slave.wait();
    if (slave_last) say("slave:  " + *slave_last);
    line->stop();
    say("line:   " + line_counts(*line));

    if (master_exit != 0 && problems.empty()) problems.push_back("the master exited with " + std::to_string(master_exit));
    // The demo stops the slave with SIGTERM, after which it exits 143.
    if (slave_exit != EXIT_SIGTERM) problems.push_back("the slave exited with " + std::to_string(slave_exit));
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t k = 0; k < static_cast<std::size_t>(answered); ++k) {
        const std::string message = kMessages[k];
        sent.emplace_back(message.begin(), message.end());
    }
    if (delivered != sent) problems.push_back("the slave did not deliver each payload exactly once, in order");
    if (line->counts(vline::Direction::a_to_b).dropped == 0) problems.push_back("the line lost no byte");

    say("");
    say("summary: " + std::to_string(answered) + " of " + std::to_string(kMessages.size()) + " exchanges answered, " +
        std::to_string(retransmissions) + (retransmissions == 1 ? " retransmission" : " retransmissions") +
        ", the slave delivered " + std::to_string(delivered.size()) + " payloads");
    if (problems.empty()) {
        say("every exchange ended as expected");
        return EXIT_OK;
    }
    for (const std::string &problem : problems) say("NOT AS EXPECTED: " + problem);
    return EXIT_FAILED;
}

}  // namespace

void add_demo_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<demo_options>();
    auto *sub = app.add_subcommand("demo", "A master and a slave over a virtual line with a lost byte: a short "
                                           "transcript, exit 0 when every exchange ends as expected");
    sub->add_option("--timeout", options->timeout_ms, "The master's wait for an answer, in milliseconds")
        ->capture_default_str()
        ->check(whole_number(20, 10000));
    sub->callback([options, &run] { run = [options] { return run_demo(*options); }; });
}

}  // namespace klov::tool
