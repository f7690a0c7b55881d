// A slave that does its own port input and output and hands the library
// only caller buffers (klov_validate_data, klov_build_response), as an
// application with its own serial code does. It answers every payload with
// its bytes reversed and reports each delivery as it happens.
//
//   e2e_buffer_slave DEVICE ADDRESS [--keep-echo] [--deliveries N]
//
// On a bus with echo this slave hears its own answers, and
// klov_validate_data takes a TYPE_RESPONSE addressed to this slave, as
// every answer of this slave is, for new data. So the slave discards its own
// echo: it knows the bytes it sent, and the bytes that come back first, as
// long as they match, are those; a byte that does not match ends the
// discarding, and so does the time the echo could have taken. This relies on
// the bus being half duplex, as the protocol has it: while a slave answers,
// no one else sends. --keep-echo
// leaves the echo in, to show what it does. --deliveries N ends the slave
// after N deliveries, without answering the last.
//
// klov_validate_data does not tell a repeated sequence number from a new
// one; the master here never sends the same payload twice except as a
// retransmission, so a payload equal to the last one delivered is a repeat
// and gets the stored answer again.
//
// Report lines: "ready", "delivered HASH", "total N".
#include "e2e_common.hpp"

#include <klov32.h>
#include <tty32.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using namespace klov::e2e;
using clock_type = std::chrono::steady_clock;

constexpr std::int32_t WAIT_MS = 20;
// How long the echo of an answer may take to come back, beyond the answer's
// own time on the wire at the port's rate.
constexpr auto ECHO_GRACE = std::chrono::milliseconds(200);

// The bytes this slave sent that have not come back yet.
class own_echo {
public:
    void sent(const std::uint8_t *bytes, std::size_t count, std::int32_t baud) {
        expected_.assign(bytes, bytes + count);
        const auto wire = std::chrono::microseconds(static_cast<long long>(count) * 10 * 1000000 / baud);
        until_ = clock_type::now() + 2 * wire + ECHO_GRACE;
    }
    // True when the byte is the next byte of the echo, which is then
    // discarded.
    bool take(std::uint8_t byte) {
        if (!expected_.empty() && clock_type::now() > until_) {
            expected_.clear();
        }
        if (!expected_.empty() && expected_.front() == byte) {
            expected_.pop_front();
            return true;
        }
        expected_.clear();
        return false;
    }

private:
    std::deque<std::uint8_t> expected_;
    clock_type::time_point until_{};
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEVICE ADDRESS [--keep-echo] [--deliveries N]\n", argv[0]);
        return 2;
    }
    bool keep_echo = false;
    long deliveries = -1;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--keep-echo") {
            keep_echo = true;
        } else if (flag == "--deliveries" && i + 1 < argc) {
            deliveries = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "e2e_buffer_slave: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    const std::int32_t port = ttyOpenPort(argv[1], kBaud);
    if (port < 0) {
        std::perror(argv[1]);
        return 2;
    }
    klov_slave_initialize(port, static_cast<std::int32_t>(std::atoi(argv[2])));
    report("ready");

    own_echo echo;
    long delivered = 0;
    bool have_last = false;
    Bytes last;
    std::array<std::uint8_t, KLOV_PACKET_MAX> answer_packet{};
    std::int32_t answer_length = 0;
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    while (!input_ended()) {
        ttyWaitInQue(port, WAIT_MS);
        std::int32_t cell = 0;
        while (ttyComStatInQue(port) > 0 && ttyReadCommByte(port, &cell) == 1) {
            const auto byte = static_cast<std::uint8_t>(cell);
            if (!keep_echo && echo.take(byte)) {
                continue;
            }
            // One byte a call: the decoder keeps a packet begun in one call
            // for the next, and a call ends at the first packet completed.
            buffer[0] = byte;
            std::int32_t length = 1;
            if (klov_validate_data(port, buffer.data(), &length, static_cast<std::int32_t>(buffer.size())) != 1) {
                continue;
            }
            const Bytes payload(buffer.begin(), buffer.begin() + length);
            if (!have_last || payload != last) {
                report("delivered " + payload_hash(payload));
                ++delivered;
                if (delivered == deliveries) {
                    report("total " + std::to_string(delivered));
                    ttyClosePort(port);
                    return 0;
                }
                const Bytes answer = answer_to(payload);
                answer_length = klov_build_response(port, answer.data(), static_cast<std::int32_t>(answer.size()),
                                                    answer_packet.data());
                last = payload;
                have_last = true;
            }
            if (answer_length > 0) {
                echo.sent(answer_packet.data(), static_cast<std::size_t>(answer_length), kBaud);
                ttyWriteCommBlock(port, answer_packet.data(), answer_length);
            }
        }
    }
    report("total " + std::to_string(delivered));
    ttyClosePort(port);
    return 0;
}
