// The master of the bus test: exchanges with several slaves on one bus,
// interleaved in a seeded order, checks that every answer is its payload
// reversed, and reports on standard output what happened.
//
//   e2e_bus_master --device DEV --addresses 1,2,7 --exchanges N [--seed S] [--timeout MS]
//                  [--retries R] [--report-after K]
//
// Report lines: "progress K" after the K-th exchange; "ok K ADDRESS HASH" per
// answered exchange; "fail K ADDRESS" per failed one; "reset ADDRESS RESULT"
// per reset; "waiting ADDRESS" when a reset failed and it waits for a line
// on standard input before it tries again; "retries N"; "done OK FAILED".
//
// A failed exchange is followed by a reset of that address, as a master
// does for a slave that may have been restarted: a TYPE_INIT packet for the
// address (klov_master_initialize reaches address 1 only, so this one is
// built with klov_make_packet and sent through tty32), answered by the
// slave's TYPE_ACK with sequence number 0. The slave then counts from 0
// again, so the master's own number for the address is brought to 0 too
// (klov_master_build_packet advances it by one without sending): otherwise
// a next packet that happened to carry 0 would be taken for a repeat and
// answered from the slave's stored acknowledgement, a stale answer. Then
// the same payload goes again in a new exchange.
#include "e2e_common.hpp"
#include "e2e_exchange.hpp"
#include "e2e_packets.hpp"

#include <klov32.h>
#include <tty32.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

using namespace klov::e2e;

constexpr std::int32_t POLL_WAIT_MS = 5;
// Resets of one address before the master waits to be told to go on.
constexpr int RESET_TRIES = 3;

struct Options : master_options {
    Options() { timeout = 200; }
    std::vector<std::int32_t> addresses;
};

Options parse(int argc, char **argv) {
    Options options;
    klov::proc::read_options(argc, argv, fail, [&](const std::string &flag, const auto &value) {
        if (master_option(options, flag, value)) {
        } else if (flag == "--addresses") {
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                options.addresses.push_back(static_cast<std::int32_t>(std::stoi(item)));
            }
        } else {
            return false;
        }
        return true;
    });
    if (options.device.empty() || options.addresses.empty()) {
        fail("--device and --addresses are required");
    }
    return options;
}

// The payload of exchange k to an address: the address, the exchange
// number, some seeded bytes and a last byte that no address has, so that it
// is never the same reversed and an echo of it is never its answer.
Bytes payload_for(std::int32_t address, long k, std::mt19937_64 &generator) {
    Bytes payload{static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)};
    const std::size_t extra = generator() % 40;
    for (std::size_t i = 0; i < extra; ++i) {
        payload.push_back(static_cast<std::uint8_t>(generator()));
    }
    payload.push_back(0xEE);
    return payload;
}

// Sends TYPE_INIT to the address and waits for its TYPE_ACK with sequence
// number 0, up to the exchange timeout.
bool reset(std::int32_t port, std::int32_t address, std::uint32_t timeout_ms) {
    std::array<std::uint8_t, KLOV_PACKET_MAX> init{};
    const std::int32_t length = klov_make_packet(address, TYPE_INIT, 0, nullptr, 0, init.data(), KLOV_PACKET_MAX);
    ttyFlushComm(port, 0);
    if (length <= 0 || ttyWriteCommBlock(port, init.data(), length) != length) {
        return false;
    }
    Bytes seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        ttyWaitInQue(port, POLL_WAIT_MS);
        std::int32_t cell = 0;
        while (ttyComStatInQue(port) > 0 && ttyReadCommByte(port, &cell) == 1) {
            seen.push_back(static_cast<std::uint8_t>(cell));
        }
        for (const Packet &p : packets_in(seen)) {
            if (p.address == address && p.type == TYPE_ACK && p.sequence == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const std::int32_t port = open_master_port(options);
    std::mt19937_64 generator(options.seed);
    // Packets built per address, to know where its sequence number stands.
    std::map<std::int32_t, unsigned> built;
    long succeeded = 0;
    long failed = 0;
    for (long k = 0; k < options.exchanges; ++k) {
        const std::int32_t address = options.addresses[generator() % options.addresses.size()];
        const Bytes payload = payload_for(address, k, generator);
        for (;;) {
            if (klov_send_data(port, address, options.timeout, options.retries, payload.data(),
                               static_cast<std::int32_t>(payload.size())) != 1) {
                fail("exchange " + std::to_string(k) + " refused");
            }
            ++built[address];
            Bytes answer;
            if (finish_exchange(port, &answer, POLL_WAIT_MS) == 1) {
                if (answer != answer_to(payload)) {
                    fail("exchange " + std::to_string(k) + " to " + std::to_string(address) + ": wrong answer of " +
                         std::to_string(answer.size()) + " bytes");
                }
                report("ok " + std::to_string(k) + " " + std::to_string(address) + " " + payload_hash(payload));
                ++succeeded;
                break;
            }
            report("fail " + std::to_string(k) + " " + std::to_string(address));
            ++failed;
            for (int attempt = 1;; ++attempt) {
                const bool answered = reset(port, address, options.timeout);
                report("reset " + std::to_string(address) + " " + (answered ? "1" : "0"));
                if (answered) {
                    break;
                }
                if (attempt % RESET_TRIES == 0) {
                    report("waiting " + std::to_string(address));
                    if (!wait_for_line()) {
                        fail("standard input ended while waiting");
                    }
                }
            }
            std::array<std::uint8_t, KLOV_PACKET_MAX> unused{};
            while (built[address] % 16 != 0) {
                klov_master_build_packet(port, address, 0, 0, nullptr, 0, unused.data());
                ++built[address];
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
