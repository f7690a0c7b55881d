// The master of the end-to-end tests: runs exchanges with the slave at
// address 1 over the device given, checks that every answer is the payload
// reversed, and reports on standard output what happened.
//
//   e2e_master --device DEV --exchanges N [--seed S] [--timeout MS] [--retries R] [--init]
//              [--first-timeout MS --first-retries R] [--announce-retransmit]
//              [--report-after K] [--recover]
//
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

struct Options {
    std::string device;
    long exchanges = 1000;
    std::uint64_t seed = 1;
    std::uint32_t timeout = 2000;
    std::int32_t retries = 2;
    bool init = false;
    long first_timeout = -1;
    std::int32_t first_retries = -1;
    bool announce_retransmit = false;
    long report_after = -1;
    bool recover = false;
};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "e2e_master: %s\n", what.c_str());
    std::exit(1);
}

Options parse(int argc, char **argv) {
    Options options;
    klov::proc::read_options(argc, argv, fail, [&](const std::string &flag, const auto &value) {
        if (flag == "--device") {
            options.device = value();
        } else if (flag == "--exchanges") {
            options.exchanges = std::stol(value());
        } else if (flag == "--seed") {
            options.seed = std::stoull(value());
        } else if (flag == "--timeout") {
            options.timeout = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (flag == "--retries") {
            options.retries = std::stoi(value());
        } else if (flag == "--init") {
            options.init = true;
        } else if (flag == "--first-timeout") {
            options.first_timeout = std::stol(value());
        } else if (flag == "--first-retries") {
            options.first_retries = std::stoi(value());
        } else if (flag == "--announce-retransmit") {
            options.announce_retransmit = true;
        } else if (flag == "--report-after") {
            options.report_after = std::stol(value());
        } else if (flag == "--recover") {
            options.recover = true;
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
    const std::int32_t port = ttyOpenPort(options.device.c_str(), kBaud);
    if (port < 0) {
        fail("cannot open " + options.device + ": " + std::strerror(errno));
    }
    if (options.init && !initialize(port)) {
        fail("the slave did not answer the initialize");
    }

    Payloads payloads(options.seed);
    long succeeded = 0;
    long failed = 0;
    bool announce = options.announce_retransmit;
    for (long k = 0; k < options.exchanges; ++k) {
        const Bytes payload = payloads.next();
        const std::string hash = payload_hash(payload);
        const bool first = k == 0 && options.first_retries >= 0;
        const auto timeout = first ? static_cast<std::uint32_t>(options.first_timeout) : options.timeout;
        const std::int32_t retries = first ? options.first_retries : options.retries;
        for (;;) {
            if (klov_send_data(port, kSlaveAddress, timeout, retries, payload.data(),
                               static_cast<std::int32_t>(payload.size())) != 1) {
                fail("exchange " + std::to_string(k) + " refused, payload of " +
                     std::to_string(payload.size()) + " bytes");
            }
            Bytes answer;
            const auto announce_retransmit = [&announce] {
                if (announce && klov_get_retries(0) > 0) {
                    report("retransmitting");
                    announce = false;
                }
            };
            if (finish_exchange(port, &answer, kPollWaitMs, announce_retransmit) == 1) {
                if (answer != answer_to(payload)) {
                    fail("exchange " + std::to_string(k) + ": wrong answer of " +
                         std::to_string(answer.size()) + " bytes to a payload of " +
                         std::to_string(payload.size()));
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
