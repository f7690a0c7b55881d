// The master of the soak: runs exchanges with the slave at address 1 (the
// end-to-end slave, which answers every payload with its bytes reversed)
// until it has done the number asked for or its time is up, whichever comes
// first. Unlike the end-to-end master it does not stop at a failed exchange
// or a wrong answer: it counts them and goes on with the next payload.
//
//   soak_master --device DEV --exchanges N --seconds S [--seed X] [--timeout MS]
//               [--retries R] [--reinit-after F] [--report-after K]
//
// --reinit-after F: after F failed exchanges in a row, klov_master_initialize
//   until the slave answers (or the time is up). 0, the default, never
//   initializes: each initialize that goes unanswered blocks for over 9 s.
// --report-after K: reports "progress K" after the K-th exchange.
//
// Report lines (standard output, one write each):
//   "progress K", "wrong <k> <hash>" per answer accepted with the wrong
//   content (the hash of the payload that it answers),
//   "init <result>" per initialize; at the end "exchanges <n>",
//   "succeeded <n>", "failed <n>", "wrong-answers <n>", "retries <n>",
//   "longest-ms <n>" (the longest exchange, from klov_send_data to its
//   result), "stopped-by count|time".
#include "e2e_exchange.hpp"
#include "options.hpp"
#include "soak_common.hpp"

#include <klov32.h>
#include <tty32.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using klov::e2e::answer_to;
using klov::e2e::Bytes;
using klov::e2e::kBaud;
using klov::e2e::kSlaveAddress;
using klov::e2e::report;
using Clock = std::chrono::steady_clock;

// Short, so that the expiry of a response timer of a few milliseconds is
// noticed soon after it happens; the wait ends early when a byte arrives.
constexpr std::int32_t kPollWaitMs = 1;

struct Options : klov::e2e::master_options {
    Options() {
        exchanges = 0;
        timeout = 5;
        retries = 4;
    }
    double seconds = 0;
    long reinit_after = 0;
};

using klov::e2e::fail;

Options parse(int argc, char **argv) {
    Options options;
    klov::proc::read_options(argc, argv, fail, [&](const std::string &flag, const auto &value) {
        if (klov::e2e::master_option(options, flag, value)) {
        } else if (flag == "--seconds") {
            options.seconds = std::stod(value());
        } else if (flag == "--reinit-after") {
            options.reinit_after = std::stol(value());
        } else {
            return false;
        }
        return true;
    });
    if (options.device.empty() || options.exchanges <= 0 || options.seconds <= 0) {
        fail("--device, --exchanges and --seconds are required");
    }
    return options;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const std::int32_t port = klov::e2e::open_master_port(options);
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));

    klov::e2e::Payloads payloads(options.seed);
    long done = 0;
    long succeeded = 0;
    long failed = 0;
    long wrong = 0;
    long failed_in_a_row = 0;
    Clock::duration longest{};
    while (done < options.exchanges && Clock::now() < end) {
        const Bytes payload = klov::soak::payload_of(payloads, static_cast<std::uint32_t>(done));
        const auto began = Clock::now();
        if (klov_send_data(port, kSlaveAddress, options.timeout, options.retries, payload.data(),
                           static_cast<std::int32_t>(payload.size())) != 1) {
            fail("exchange " + std::to_string(done) + " refused, payload of " + std::to_string(payload.size()) +
                 " bytes");
        }
        Bytes answer;
        const int result = klov::e2e::finish_exchange(port, &answer, kPollWaitMs);
        longest = std::max(longest, Clock::now() - began);
        if (result == 1 && answer == answer_to(payload)) {
            ++succeeded;
            failed_in_a_row = 0;
        } else if (result == 1) {
            // Names the payload that the answer is the answer to, so that a
            // stale answer (one to another exchange) can be told from a
            // damaged one.
            report("wrong " + std::to_string(done) + " " + klov::e2e::payload_hash(answer_to(answer)));
            ++wrong;
            failed_in_a_row = 0;
        } else {
            ++failed;
            ++failed_in_a_row;
        }
        ++done;
        if (done == options.report_after) {
            report("progress " + std::to_string(done));
        }
        if (options.reinit_after > 0 && failed_in_a_row >= options.reinit_after) {
            // Brings both sequence numbers back to 0, so that the slave
            // takes the next packet for new whatever it saw last.
            int initialized = 0;
            while (initialized != 1 && Clock::now() < end) {
                initialized = klov_master_initialize(port);
                report("init " + std::to_string(initialized));
            }
            failed_in_a_row = 0;
        }
    }
    report("exchanges " + std::to_string(done));
    report("succeeded " + std::to_string(succeeded));
    report("failed " + std::to_string(failed));
    report("wrong-answers " + std::to_string(wrong));
    report("retries " + std::to_string(klov_get_retries(0)));
    report("longest-ms " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    report(std::string("stopped-by ") + (done == options.exchanges ? "count" : "time"));
    ttyClosePort(port);
    return 0;
}
