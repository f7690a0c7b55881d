// The slave of the end-to-end tests: serves address 1 (or the address given
// after the device) on the device given, answers every payload with its
// bytes reversed, and reports each delivery on standard output as it
// happens. It stops when its standard input ends.
//
//   e2e_slave DEVICE [ADDRESS] [--ack]
//
// --ack: answers every payload with an acknowledgement (no data) instead.
#include "e2e_common.hpp"

#include <klov32.h>
#include <tty32.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace klov::e2e;

// Long enough that a stop request is seen soon; the wait ends early as soon
// as a byte arrives.
constexpr std::int32_t kWaitMs = 20;

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s DEVICE [ADDRESS] [--ack]\n", argv[0]);
        return 2;
    }
    std::int32_t address = kSlaveAddress;
    bool ack = false;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--ack") {
            ack = true;
        } else {
            address = static_cast<std::int32_t>(std::atoi(argv[i]));
        }
    }
    const std::int32_t port = ttyOpenPort(argv[1], kBaud);
    if (port < 0) {
        std::perror(argv[1]);
        return 2;
    }
    klov_slave_initialize(port, address);
    report("ready");

    std::uint64_t delivered = 0;
    std::array<std::uint8_t, 256> buffer{};
    while (!input_ended()) {
        ttyWaitInQue(port, kWaitMs);
        // Each call acts on at most one packet; go on while bytes wait.
        while (ttyComStatInQue(port) > 0) {
            std::int32_t length = 0;
            if (klov_get_data(port, buffer.data(), &length, static_cast<std::int32_t>(buffer.size())) != 1) {
                continue;
            }
            const Bytes payload(buffer.begin(), buffer.begin() + length);
            // Reported before answering: once the answer is out, the master
            // may count the exchange, and the report must not lag behind it.
            report("delivered " + payload_hash(payload));
            ++delivered;
            const Bytes answer = ack ? Bytes{} : answer_to(payload);
            if (klov_send_response(port, answer.data(), static_cast<std::int32_t>(answer.size())) <= 0) {
                std::fprintf(stderr, "e2e_slave: answer of %d bytes not built\n", length);
                return 1;
            }
        }
    }
    report("total " + std::to_string(delivered));
    ttyClosePort(port);
    return 0;
}
