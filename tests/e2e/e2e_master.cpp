// The master of the end-to-end tests: runs exchanges with the slave at
// address 1 over the device given, checks that every answer is the payload
// reversed, and reports on standard output what happened.
//
//   e2e_master --device DEV --exchanges N [--seed S] [--timeout MS] [--retries R] [--init]
//              [--first-timeout MS --first-retries R] [--announce-retransmit]
//              [--report-after K] [--recover] [--baud B] [--line-time] [--length N] [--expect-ack]
//
// --length N: every payload N bytes long and without DLE bytes (the seeded
//   payloads cut or padded), for runs whose time on a paced line is known.
// --expect-ack: the slave answers with acknowledgements (e2e_slave --ack).
// --baud, --line-time: the port's rate and TTY32_LINE_TIME (e2e_exchange.hpp).
// --first-*: the first exchange uses these instead (a master that starts
//   before its slave keeps retransmitting it until the slave is up).
// --announce-retransmit: reports "retransmitting" once the first
//   retransmission has gone out.
// --report-after K: reports "progress K" after the K-th exchange.
// --recover: after a failed exchange, reports "waiting", reads one line
//   from standard input, runs klov_master_initialize (up to three times) and
//   sends the same payload again in a new exchange. Without it a failed
//   exchange ends the program with 1.
#include "e2e_common.hpp"
#include "e2e_exchange.hpp"
#include "options.hpp"

#include <klov32.h>
#include <tty32.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace klov::e2e;

// Short, so that the expiry of the response timer is noticed soon after it
// happens; the wait ends early when a byte arrives.
constexpr std::int32_t kPollWaitMs = 5;

struct Options : master_options {
    bool init = false;
    long first_timeout = -1;
    std::int32_t first_retries = -1;
    bool announce_retransmit = false;
    bool recover = false;
    long length = -1;         // every payload this long, instead of the seeded mix
    bool expect_ack = false;  // the slave answers with acknowledgements only
};

Options parse(int argc, char **argv) {
    Options options;
    klov::proc::read_options(argc, argv, fail, [&](const std::string &flag, const auto &value) {
        if (master_option(options, flag, value)) {
        } else if (flag == "--init") {
            options.init = true;
        } else if (flag == "--first-timeout") {
            options.first_timeout = std::stol(value());
        } else if (flag == "--first-retries") {
            options.first_retries = std::stoi(value());
        } else if (flag == "--announce-retransmit") {
            options.announce_retransmit = true;
        } else if (flag == "--recover") {
            options.recover = true;
        } else if (flag == "--length") {
            options.length = std::stol(value());
        } else if (flag == "--expect-ack") {
            options.expect_ack = true;
        } else {
            return false;
        }
        return true;
    });
    if (options.device.empty()) {
        fail("--device is required");
    }
    return options;
}

bool initialize(std::int32_t port) {
    const int result = klov_master_initialize(port);
    report("init " + std::to_string(result));
    return result == 1;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const std::int32_t port = open_master_port(options);
    if (options.init && !initialize(port)) {
        fail("the slave did not answer the initialize");
    }

    Payloads payloads(options.seed);
    long succeeded = 0;
    long failed = 0;
    bool announce = options.announce_retransmit;
    for (long k = 0; k < options.exchanges; ++k) {
        Bytes payload = payloads.next();
        if (options.length >= 0) {
            // Without DLE bytes, so that every packet has the same length.
            payload.resize(static_cast<std::size_t>(options.length), 0x5A);
            std::replace(payload.begin(), payload.end(), kDle, std::uint8_t{0x11});
        }
        const std::string hash = payload_hash(payload);
        const bool first = k == 0 && options.first_retries >= 0;
        const auto timeout = first ? static_cast<std::uint32_t>(options.first_timeout) : options.timeout;
        const std::int32_t retries = first ? options.first_retries : options.retries;
        for (;;) {
            if (klov_send_data(port, kSlaveAddress, timeout, retries, payload.data(),
                               static_cast<std::int32_t>(payload.size())) != 1) {
                fail("exchange " + std::to_string(k) + " refused, payload of " + std::to_string(payload.size()) +
                     " bytes");
            }
            Bytes answer;
            const auto announce_retransmit = [&announce] {
                if (announce && klov_get_retries(0) > 0) {
                    report("retransmitting");
                    announce = false;
                }
            };
            if (finish_exchange(port, &answer, kPollWaitMs, announce_retransmit) == 1) {
                if (answer != (options.expect_ack ? Bytes{} : answer_to(payload))) {
                    fail("exchange " + std::to_string(k) + ": wrong answer of " + std::to_string(answer.size()) +
                         " bytes to a payload of " + std::to_string(payload.size()));
                }
                report("ok " + std::to_string(k) + " " + hash);
                ++succeeded;
                break;
            }
            report("fail " + std::to_string(k) + " " + hash);
            ++failed;
            if (!options.recover) {
                fail("exchange " + std::to_string(k) + " failed");
            }
            report("waiting");
            if (!wait_for_line()) {
                fail("standard input ended while waiting");
            }
            // A restarted slave takes the first packet with sequence number
            // 0 for a repeat; the initialize brings both sides back to 0.
            int attempts = 0;
            while (!initialize(port)) {
                if (++attempts == 3) {
                    fail("the restarted slave did not answer the initialize");
                }
            }
        }
        if (k + 1 == options.report_after) {
            report("progress " + std::to_string(k + 1));
        }
    }
    report("retries " + std::to_string(klov_get_retries(0)));
    report("done " + std::to_string(succeeded) + " " + std::to_string(failed));
    ttyClosePort(port);
    return 0;
}
