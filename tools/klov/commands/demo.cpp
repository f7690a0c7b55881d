// klov demo: a master and a slave, as two processes of this same binary,
// over a paced virtual line that the demo itself sets up to fail three
// times, with every frame on the wire shown both ways with its time.
//
// The faults are the line's packet faults, fixed by packet number, so the
// run is the same every time:
//
//   exchange 2  the master's data packet is lost: the master sends it again
//               and the slave takes the copy as new;
//   exchange 3  the slave's answer is lost: the master sends its packet
//               again, the slave sees a repeat and answers it from its
//               stored answer without handing the payload over again;
//   exchange 4  the master's data packet is damaged: the slave's check
//               refuses it, and the copy sent again is taken as new.
//
// The line runs on a thread of this process, and a watch (the traffic
// decoder behind klov monitor) reads its tap, lost bytes included. What the
// demo claims at the end it takes from the watch's events and from the
// children's exit codes and the slave's delivery lines, never from prose;
// a claim that the events do not bear out makes the demo fail (exit 1).
// With --json the screen is the watch's JSON objects and a closing verdict
// object, for a program to check.
#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child.hpp"
#include "commands.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/signals.hpp"
#include "format.hpp"
#include "line.hpp"
#include "relay.hpp"
#include "watch.hpp"

namespace klov::tool {

namespace {

constexpr std::array<const char *, 4> MESSAGES = {"hello", "lost on the way", "answer lost", "damaged"};

// The packets each side writes, numbered from 1 as the line counts them.
// The master: 1 initialize, 2 exchange 1, 3 exchange 2 (lost), 4 its copy,
// 5 exchange 3, 6 its copy, 7 exchange 4 (damaged), 8 its copy. The slave:
// 1 the initialize's acknowledgement, 2 and 3 the answers of exchanges 1
// and 2, 4 the answer of exchange 3 (lost), 5 that answer again, 6 the
// answer of exchange 4.
constexpr std::uint64_t LOST_DATA_PACKET = 3;
constexpr std::uint64_t LOST_ANSWER_PACKET = 4;
constexpr std::uint64_t DAMAGED_DATA_PACKET = 7;

constexpr std::int64_t BAUD = 19200;

// A bound on every wait for a child: far beyond what the demo's exchanges
// take, so that only a stuck child reaches it.
constexpr std::chrono::milliseconds CHILD_BOUND = std::chrono::seconds(30);

constexpr std::size_t MASTER_SIDE = 0;
constexpr std::size_t SLAVE_SIDE = 1;

struct demo_options {
    // The master's wait for an answer; each fault costs one such wait.
    int timeout_ms = 300;
    bool json = false;
};

bool is_data(const monitor::event &e) {
    return e.kind == monitor::event_kind::frame && e.source == MASTER_SIDE && e.type == TYPE_DATA;
}

bool is_answer(const monitor::event &e) {
    return e.kind == monitor::event_kind::frame && e.source == SLAVE_SIDE &&
           (e.type == TYPE_ACK || e.type == TYPE_RESPONSE);
}

bool good(const monitor::event &e) { return !e.lost && e.check == monitor::check_result::ok; }

std::vector<std::uint8_t> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// What the watch saw, checked against what each fault must lead to.
struct findings {
    std::vector<std::string> proved;
    std::vector<std::string> problems;
};

findings examine(const std::vector<monitor::event> &events, const std::vector<std::vector<std::uint8_t>> &delivered) {
    findings f;
    const auto after = [&](std::size_t from, auto &&match) -> std::optional<std::size_t> {
        for (std::size_t i = from + 1; i < events.size(); ++i) {
            if (match(events[i])) return i;
        }
        return std::nullopt;
    };
    const auto first = [&](auto &&match) { return after(static_cast<std::size_t>(-1), match); };

    // A data packet lost, sent again, delivered.
    const auto lost_data = first([](const monitor::event &e) { return is_data(e) && e.lost; });
    const auto resent =
        lost_data ? after(*lost_data, [&](const monitor::event &e) { return is_data(e) && !e.lost; }) : std::nullopt;
    if (resent && events[*resent].wire == events[*lost_data].wire && good(events[*resent]) &&
        events[*resent].marks.retransmission && !events[*resent].marks.repeat) {
        f.proved.push_back("a lost data packet was sent again and taken as new");
    } else {
        f.problems.push_back("no lost data packet followed by its copy, taken as new");
    }

    // An answer lost: the repeat reaches the slave, which answers from its
    // stored answer.
    const auto lost_answer = first([](const monitor::event &e) { return is_answer(e) && e.lost; });
    const auto repeat = lost_answer
                            ? after(*lost_answer, [&](const monitor::event &e) { return is_data(e) && !e.lost; })
                            : std::nullopt;
    const auto stored =
        repeat ? after(*repeat, [&](const monitor::event &e) { return is_answer(e) && !e.lost; }) : std::nullopt;
    if (stored && good(events[*repeat]) && events[*repeat].marks.repeat && events[*repeat].marks.retransmission &&
        good(events[*stored]) && events[*stored].marks.stored_answer &&
        events[*stored].wire == events[*lost_answer].wire) {
        f.proved.push_back("a lost answer was sent again from the slave's stored answer after the master's repeat");
    } else {
        f.problems.push_back("no lost answer followed by a repeat and the stored answer");
    }

    // A damaged packet refused by its check; its copy delivered.
    const auto damaged = first([](const monitor::event &e) {
        return e.kind == monitor::event_kind::frame && e.source == MASTER_SIDE && !e.lost &&
               e.check != monitor::check_result::ok;
    });
    const auto copy = damaged ? after(*damaged, [&](const monitor::event &e) { return is_data(e); }) : std::nullopt;
    if (copy && good(events[*copy]) && events[*copy].marks.retransmission && !events[*copy].marks.repeat &&
        events[*copy].wire.size() == events[*damaged].wire.size()) {
        f.proved.push_back("a damaged packet was refused by its check (" + monitor::check_name(events[*damaged].check) +
                           ") and its copy taken as new");
    } else {
        f.problems.push_back("no damaged packet refused by its check and followed by its copy");
    }

    // Each payload handed to the slave's application once: the watch sees
    // one new data packet per message, and the slave says one delivery per
    // message, in order.
    std::vector<std::vector<std::uint8_t>> taken;
    for (const monitor::event &e : events) {
        if (is_data(e) && good(e) && !e.marks.repeat) taken.push_back(e.payload);
    }
    std::vector<std::vector<std::uint8_t>> sent;
    for (const char *m : MESSAGES) sent.push_back(bytes_of(m));
    if (taken == sent && delivered == sent) {
        f.proved.push_back("each of the " + std::to_string(sent.size()) + " payloads was delivered exactly once");
    } else {
        f.problems.push_back("the slave took " + std::to_string(taken.size()) + " new data packets and delivered " +
                             std::to_string(delivered.size()) + " payloads, not each of the " +
                             std::to_string(sent.size()) + " once in order");
    }
    return f;
}

// The payload of a slave's "delivered N: L bytes HEX |text|" line.
std::optional<std::vector<std::uint8_t>> delivery(const std::string &line) {
    if (line.rfind("delivered ", 0) != 0) return std::nullopt;
    const std::size_t bar = line.find('|');
    const std::size_t last = line.rfind('|');
    if (bar == std::string::npos || last == bar) return std::nullopt;
    const std::string text = line.substr(bar + 1, last - bar - 1);
    return bytes_of(text);
}

std::string joined(const std::vector<std::string> &parts, const std::string &between) {
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : between) + p;
    return out;
}

int run_demo(const demo_options &options) {
    std::string self;
    try {
        self = proc::self_path();
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot find the klov binary: ") + e.code().message());
    }
    const bool text = !options.json;

    // A closed pipe on stdout must not end the demo in the middle: its
    // children would then find their line gone and say so. SIGPIPE is held
    // back in every thread (the line's starts below and takes this mask);
    // the writes fail instead, the run ends as usual, and then the demo ends
    // by SIGPIPE, quietly, as any command does on a closed pipe.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    // SIGINT and SIGTERM stop the run in order (below), so that the
    // children do not outlive the demo and find their line gone.
    install_stop_handlers();

    klov::line::faults faults;
    faults.packets = {{MASTER_SIDE, LOST_DATA_PACKET, klov::line::packet_action::drop},
                      {SLAVE_SIDE, LOST_ANSWER_PACKET, klov::line::packet_action::drop},
                      {MASTER_SIDE, DAMAGED_DATA_PACKET, klov::line::packet_action::damage}};
    std::optional<klov::line::virtual_line> line;
    try {
        line.emplace(faults, BAUD);
    } catch (const std::system_error &e) {
        throw usage_error(std::string("cannot create the pseudo-terminals: ") + e.code().message());
    }

    monitor::watch_settings settings;
    settings.json = options.json;
    settings.wire = true;
    settings.output_failed = stdout_failed;
    monitor::watch watch(settings, monitor::watch::clock::now());
    std::vector<monitor::event> events;
    watch.set_listener([&events](const monitor::event &e) { events.push_back(e); });
    line->set_tap([&watch](const klov::line::tap_run &r) { watch.run(r.time, r.source, r.bytes, r.lost); });

    const std::string timeout = std::to_string(options.timeout_ms);
    if (text) {
        say("klov demo: a master and a slave over a virtual serial line at " + std::to_string(BAUD) +
            " baud, every frame shown");
        say("  line    a " + line->device_a() + " (master) <-> b " + line->device_b() + " (slave)");
        say("  faults  the line loses the master's packet " + std::to_string(LOST_DATA_PACKET) +
            " and the slave's packet " + std::to_string(LOST_ANSWER_PACKET) + ", and damages the master's packet " +
            std::to_string(DAMAGED_DATA_PACKET));
        say("  slave   klov slave --port " + line->device_b() + " --address 1 --reverse");
        say("  master  klov master --port " + line->device_a() + " --address 1 --init --stdin --timeout " + timeout +
            " --retries 3, sending \"" + joined({MESSAGES.begin(), MESSAGES.end()}, "\", \"") + "\"");
        say("");
    }
    line->start();

    const std::vector<std::string> slave_args = {"slave", "--port", line->device_b(), "--address", "1", "--reverse"};
    proc::child slave(self, slave_args, proc::spawn_options{false, true});
    if (!slave.next_line(CHILD_BOUND)) throw usage_error("the slave did not start");

    const std::vector<std::string> master_args = {"master",  "--port",    line->device_a(), "--address", "1", "--init",
                                                  "--stdin", "--timeout", timeout,          "--retries", "3"};
    proc::child master(self, master_args);
    for (const char *m : MESSAGES) master.send_line(m);
    master.close_input();
    // A stop request ends the run: the children are stopped as the slave
    // is at the end of a run, the line is taken down, and the demo exits
    // 130 or 143 without a verdict.
    proc::pump(
        {&master, &slave}, [&master] { return master.ended() || stop_requested(); }, CHILD_BOUND);
    if (stop_requested()) {
        master.signal(SIGTERM);
        slave.signal(SIGTERM);
        proc::finish(master, {&slave}, CHILD_BOUND);
        proc::finish(slave, {}, CHILD_BOUND);
        line->stop();
        if (text) {
            say("");
            say("line: " + line_counts(*line));
            say("the demo was stopped before its end");
        }
        return exit_code_after_stop(EXIT_FAILED);
    }
    const int master_exit = proc::finish(master, {&slave}, CHILD_BOUND);
    slave.signal(SIGTERM);
    const int slave_exit = proc::finish(slave, {}, CHILD_BOUND);
    line->stop();
    watch.finish(monitor::watch::clock::now());

    std::vector<std::vector<std::uint8_t>> delivered;
    for (const std::string &l : slave.lines()) {
        if (const auto payload = delivery(l)) delivered.push_back(*payload);
    }
    findings f = examine(events, delivered);
    if (master_exit != 0) f.problems.push_back("the master exited with " + std::to_string(master_exit));
    // The demo stops the slave with SIGTERM, after which it exits 143.
    if (slave_exit != EXIT_SIGTERM) f.problems.push_back("the slave exited with " + std::to_string(slave_exit));
    const bool ok = f.problems.empty();

    if (options.json) {
        say_json({{"kind", "verdict"}, {"ok", ok}, {"proved", f.proved}, {"problems", f.problems}});
    } else {
        say("");
        say("line: " + line_counts(*line));
        for (const std::string &problem : f.problems) say("NOT AS EXPECTED: " + problem);
        say(ok ? "proved: " + joined(f.proved, "; ") : "the demo did not prove what it should");
    }
    // The frames went out through the watch: a failed write there with the
    // reader gone is a closed pipe.
    if (!watch.output_ok() && stdout_reader_gone()) end_by_sigpipe();
    return ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void add_demo_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<demo_options>();
    auto *sub = app.add_subcommand("demo", "A master and a slave over a virtual line that loses a data packet and an "
                                           "answer and damages a packet: every frame shown, exit 0 when each fault "
                                           "was recovered and each payload delivered once");
    sub->add_option("--timeout", options->timeout_ms, "The master's wait for an answer, in milliseconds")
        ->capture_default_str()
        ->transform(whole_number(20, 10000));
    sub->add_flag("--json", options->json, "The frames as JSON objects and a closing verdict object");
    sub->footer("Example: klov demo --json | jq -c 'select(.marks | index(\"stored answer\"))'");
    sub->callback([options, &run] { run = [options] { return run_demo(*options); }; });
}

}  // namespace klov::tool
