// A Windows application of KLOV32.dll and Tty32.dll, for exchanges with the
// Linux klov tool at the other end of a serial line.
//
//   klov32_interop master PORT ADDRESS COUNT
//       resets the slave at address 1 (when ADDRESS is 1), then runs COUNT
//       exchanges with distinct payloads and checks that every answer is the
//       payload itself (the far end runs `klov slave --echo`).
//   klov32_interop slave PORT ADDRESS COUNT
//       serves as the slave at ADDRESS and answers each delivered payload
//       with the payload reversed, until COUNT payloads were delivered.
//
// Exit code 0 when everything went as described, 1 otherwise, 2 for bad
// arguments or a port that cannot be opened.
#include <klov32.h>
#include <tty32.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBaud = 115200;
constexpr uint32_t kTimeoutMs = 500;
constexpr int32_t kRetries = 5;
// The slave gives up when no payload arrives for this long.
constexpr ULONGLONG kSlaveIdleLimitMs = 30000;

// DLE framing bytes and 0xFF (doubled again on a telnet line) in every payload.
std::string payload_for(int n) {
    return "from windows #" + std::to_string(n) + " \x10\x02\x10\x03 \xFF\x10\xFF\xFF end";
}

int run_master(int32_t port, int32_t address, int count) {
    if (address == 1) {
        if (klov_master_initialize(port) != 1) {
            std::printf("initialize: the slave at address 1 did not answer\n");
            return 1;
        }
        std::printf("initialize: the slave answered\n");
    }
    int failed = 0;
    uint8_t answer[512];
    for (int n = 1; n <= count; ++n) {
        const std::string payload = payload_for(n);
        if (klov_send_data(port, address, kTimeoutMs, kRetries, reinterpret_cast<const uint8_t *>(payload.data()),
                           static_cast<int32_t>(payload.size())) != 1) {
            std::printf("exchange %d: refused\n", n);
            return 1;
        }
        int32_t result = 0;
        int32_t length = -1;
        while ((result = klov_get_response(port, answer, &length, static_cast<int32_t>(sizeof answer))) == 0) {
            ttyWaitInQue(port, 2);
        }
        if (result != 1) {
            std::printf("exchange %d: FAILED\n", n);
            ++failed;
            continue;
        }
        if (length != static_cast<int32_t>(payload.size()) ||
            std::memcmp(answer, payload.data(), payload.size()) != 0) {
            std::printf("exchange %d: the answer of %d bytes is not the payload\n", n, static_cast<int>(length));
            ++failed;
        }
    }
    std::printf("master: %d exchanges, %d failed, %d retransmissions\n", count, failed,
                static_cast<int>(klov_get_retries(0)));
    return failed == 0 ? 0 : 1;
}

int run_slave(int32_t port, int32_t address, int count) {
    klov_slave_initialize(port, address);
    std::printf("slave at address %d, ready\n", static_cast<int>(address));
    std::fflush(stdout);
    uint8_t buffer[512];
    int delivered = 0;
    ULONGLONG last = GetTickCount64();
    while (delivered < count) {
        if (GetTickCount64() - last > kSlaveIdleLimitMs) {
            std::printf("slave: nothing delivered for %llu ms after %d payloads\n", kSlaveIdleLimitMs, delivered);
            return 1;
        }
        if (ttyWaitInQue(port, 200) <= 0) {
            continue;
        }
        int32_t length = 0;
        if (klov_get_data(port, buffer, &length, static_cast<int32_t>(sizeof buffer)) != 1) {
            continue;
        }
        ++delivered;
        last = GetTickCount64();
        std::reverse(buffer, buffer + length);
        if (klov_send_response(port, buffer, length) == 0) {
            std::printf("slave: the answer to payload %d does not fit\n", delivered);
            return 1;
        }
    }
    // The master may still retransmit the last packet when the answer was
    // lost; keep answering repeats for a moment.
    const ULONGLONG linger = GetTickCount64();
    while (GetTickCount64() - linger < 1000) {
        int32_t length = 0;
        if (ttyWaitInQue(port, 50) > 0 &&
            klov_get_data(port, buffer, &length, static_cast<int32_t>(sizeof buffer)) == 1) {
            std::printf("slave: an unexpected new payload after the last one\n");
            return 1;
        }
    }
    std::printf("slave: %d payloads delivered\n", delivered);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || (std::strcmp(argv[1], "master") != 0 && std::strcmp(argv[1], "slave") != 0)) {
        std::fprintf(stderr, "usage: %s master|slave PORT ADDRESS COUNT\n", argv[0]);
        return 2;
    }
    const int32_t address = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const int32_t port = ttyOpenPort(argv[2], kBaud);
    if (port < 0) {
        std::printf("cannot open %s (errno %d)\n", argv[2], errno);
        return 2;
    }
    const int rc =
        std::strcmp(argv[1], "master") == 0 ? run_master(port, address, count) : run_slave(port, address, count);
    ttyClosePort(port);
    std::fflush(stdout);
    return rc;
}
