// One side of an exchange loop as an application writes it with the
// original interface: wait on the port without a short bound, then one call
// of the library. Run under strace by exchange_syscalls.py, which counts the
// calls between the two marks (getppid) around the counted exchanges.
//
//   e2e_counted master|slave DEVICE EXCHANGES
#include <klov32.h>
#include <tty32.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int32_t kWaitMs = 2000;
constexpr std::int32_t kAddress = 1;
// Exchanges before the first mark: the reset and the first packets.
constexpr int kWarmup = 5;

int master(std::int32_t port, int exchanges) {
    const std::array<std::uint8_t, 16> payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<std::uint8_t, KLOV_PACKET_MAX> reply{};
    for (int i = 0; i < kWarmup + exchanges; ++i) {
        if (i == kWarmup) {
            getppid();
        }
        if (klov_send_data(port, kAddress, kWaitMs, 2, payload.data(), static_cast<std::int32_t>(payload.size())) !=
            1) {
            return 1;
        }
        for (;;) {
            ttyWaitInQue(port, kWaitMs);
            std::int32_t length = 0;
            const std::int32_t got = klov_get_response(port, reply.data(), &length, KLOV_PACKET_MAX);
            if (got == 1) {
                if (length != static_cast<std::int32_t>(payload.size()) ||
                    std::memcmp(reply.data(), payload.data(), static_cast<std::int32_t>(payload.size())) != 0) {
                    return 1;
                }
                break;
            }
            if (got < 0) {
                return 1;
            }
        }
    }
    getppid();
    return 0;
}

int slave(std::int32_t port, int exchanges) {
    if (klov_slave_initialize(port, kAddress) <= 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::array<std::uint8_t, KLOV_PACKET_MAX> buffer{};
    for (int delivered = 0; delivered < kWarmup + exchanges;) {
        if (delivered == kWarmup) {
            getppid();
        }
        ttyWaitInQue(port, kWaitMs);
        std::int32_t length = 0;
        if (klov_get_data(port, buffer.data(), &length, KLOV_PACKET_MAX) == 1) {
            klov_send_response(port, buffer.data(), length);
            ++delivered;
        }
    }
    getppid();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: e2e_counted master|slave DEVICE EXCHANGES\n");
        return 2;
    }
    const std::int32_t port = ttyOpenPort(argv[2], 115200);
    if (port < 0) {
        std::perror("ttyOpenPort");
        return 1;
    }
    const int exchanges = std::atoi(argv[3]);
    const int result = std::strcmp(argv[1], "master") == 0 ? master(port, exchanges) : slave(port, exchanges);
    ttyClosePort(port);
    return result;
}
