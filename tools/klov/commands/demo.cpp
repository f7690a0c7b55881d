// klov demo: a master and a slave, as two processes of this same binary,
// over a virtual line that loses one packet, with a transcript of what each
// side saw.
//
// The line runs on a thread of this process and drops the third exchange's
// data packet from master to slave; the master then retransmits that packet.
// The demo checks afterwards that this is what happened, so a change in the
// line or the traffic shows up as a failed demo rather than a misleading
// transcript.
#include <signal.h>

#include <chrono>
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
#include "child.hpp"
#include "relay.hpp"

namespace klov::tool {

namespace {

// The master's packets are the initialize and then one data packet per
// message: the third message's packet is the 4th packet master to slave.
constexpr std::uint64_t LOST_PACKET = 4;

constexpr std::array<const char *, 4> kMessages = {"hello, slave", "what is the time?", "third message", "goodbye"};
constexpr std::size_t kLostExchange = 3;

// A bound on every wait for a child: far beyond what the demo's exchanges
// take, so that only a stuck child reaches it.
constexpr std::chrono::milliseconds CHILD_BOUND = std::chrono::seconds(30);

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
    std::string self;
    try {
        self = proc::self_path();
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot find the klov binary: ") + e.code().message());
    }

    line::faults faults;
    faults.packets.push_back(line::packet_fault{0, LOST_PACKET, line::packet_action::drop});
    std::optional<line::virtual_line> line;
    try {
        line.emplace(faults);
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the pseudo-terminals: ") + e.code().message());
    }
    line->start();

    std::vector<std::string> problems;
    say("klov demo: a master and a slave over a virtual serial line");
    say("  line    " + line->device_a() + " <-> " + line->device_b() + ", packet " + std::to_string(LOST_PACKET) +
        " from master to slave lost");

    const std::vector<std::string> slave_args = {"slave", "--port", line->device_b(), "--address", "1", "--reverse"};
    proc::child slave(self, slave_args, proc::spawn_options{false, true});
    const auto slave_ready = slave.next_line(CHILD_BOUND);
    if (!slave_ready) throw usage_error("the slave did not start");
    say("  slave   klov slave --port " + line->device_b() + " --address 1 --reverse (answers each payload reversed)");
    say("          " + *slave_ready);

    const std::string timeout = std::to_string(options.timeout_ms);
    const std::vector<std::string> master_args = {"master", "--port", line->device_a(), "--address", "1", "--init",
                                                  "--stdin", "--timeout", timeout, "--retries", "3", "--stats"};
    proc::child master(self, master_args);
    say("  master  klov master --port " + line->device_a() + " --address 1 --init --stdin --timeout " + timeout +
        " --retries 3 --stats");
    say("");

    const auto init = master.next_line(CHILD_BOUND);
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
            (k == kLostExchange ? "; the line loses this packet" : ""));
        if (!master.send_line(message)) {
            problems.push_back("the master stopped taking payloads");
            break;
        }
        const auto result = master.next_line(CHILD_BOUND);
        if (!result) {
            problems.push_back("the master ended before exchange " + std::to_string(k) + " did");
            break;
        }
        const auto answer = parse_answer(*result);
        if (answer) {
            // The slave printed its delivery before it sent the answer, so
            // the line is in the pipe by now.
            const auto delivery = slave.next_line(CHILD_BOUND);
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
                problems.push_back("exchange " + std::to_string(k) + " was meant to lose its packet but needed no retransmission");
            } else {
                say("    (the slave had not received the lost packet; it took the retransmission as new)");
            }
        }
    }

    master.close_input();
    say("");
    while (const auto rest = master.next_line(CHILD_BOUND)) say("master: " + *rest);
    const int master_exit = master.wait(CHILD_BOUND).value_or(-1);
    slave.signal(SIGTERM);
    std::optional<std::string> slave_last;
    while (const auto rest = slave.next_line(CHILD_BOUND)) {
        if (const auto payload = parse_delivery(*rest)) delivered.push_back(*payload);
        slave_last = rest;
    }
    const int slave_exit = slave.wait(CHILD_BOUND).value_or(-1);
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
    if (line->counts(klov::line::direction::a_to_b).dropped == 0) problems.push_back("the line lost no byte");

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
