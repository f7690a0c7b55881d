// What the end-to-end programs and their driver share: the payloads, the
// answer the slave makes of a payload, and the report lines the programs
// write to their standard output.
//
// Report lines, one per event, written with write(2) straight to the pipe so
// that a process that is killed has lost none that it wrote:
//   slave:  "ready", "delivered <hash>" per payload handed to it, "total <n>" when told to stop
//   master: "init <result>", "retransmitting", "progress <k>", "ok <k> <hash>", "fail <k> <hash>",
//           "waiting", "retries <n>", "done <ok> <failed>"
#pragma once

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace klov::e2e {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDle = 0x10;

// The longest payload the slave's decoder delivers.
constexpr std::size_t kMaxPayload = 253;
// Payloads keep at most this many DLE bytes, so that the packet of the
// payload and of its answer fits the 512 bytes of the builder even when the
// address, control and check bytes are doubled too.
constexpr std::size_t kMaxDle = 240;
// The slave's address; klov_master_initialize reaches address 1 only.
constexpr std::int32_t kSlaveAddress = 1;
constexpr std::int32_t kBaud = 115200;

// The slave's transformation: the bytes in reverse order.
inline Bytes answer_to(const Bytes &payload) { return Bytes(payload.rbegin(), payload.rend()); }

// FNV-1a over the length and the bytes, as the identity of a payload in
// the reports.
inline std::string payload_hash(const std::uint8_t *data, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (std::size_t shift = 0; shift < 16; shift += 8) {
        mix(static_cast<std::uint8_t>(length >> shift));
    }
    for (std::size_t i = 0; i < length; ++i) {
        mix(data[i]);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

inline std::string payload_hash(const Bytes &payload) { return payload_hash(payload.data(), payload.size()); }

// The payloads of a run, the same for a seed. The first ones are the edges
// (empty, the longest, the longest with as many DLE bytes as fit, a lone
// DLE); after them a third is random, a third half DLE and a third nearly
// all DLE, of random lengths 0 to 253.
class Payloads {
public:
    explicit Payloads(std::uint64_t seed) : generator_(seed) {}

    Bytes next() {
        const std::size_t index = count_++;
        switch (index) {
        case 0:
            return {};
        case 1:
            return random_bytes(kMaxPayload, 0.0);
        case 2:
            return random_bytes(kMaxPayload, 1.0);
        case 3:
            return {kDle};
        default:
            break;
        }
        const std::size_t length = generator_() % (kMaxPayload + 1);
        static constexpr double kDleShare[] = {0.0, 0.5, 0.95};
        return random_bytes(length, kDleShare[generator_() % 3]);
    }

private:
    Bytes random_bytes(std::size_t length, double dle_share) {
        Bytes bytes(length);
        std::size_t dles = 0;
        for (auto &byte : bytes) {
            const bool dle = static_cast<double>(generator_() % 1000) < dle_share * 1000 && dles < kMaxDle;
            byte = dle ? kDle : static_cast<std::uint8_t>(generator_());
            dles += byte == kDle ? 1 : 0;
            if (byte == kDle && dles > kMaxDle) {
                byte = 0x11;
                --dles;
            }
        }
        return bytes;
    }

    std::mt19937_64 generator_;
    std::size_t count_ = 0;
};

// True once the driver closed this program's standard input: the request
// to stop. Does not wait.
inline bool input_ended() {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0) {
        return false;
    }
    char drain[64];
    return read(STDIN_FILENO, drain, sizeof drain) <= 0;
}

// Waits for the driver's next line on standard input ("go"); false when the
// input ended first.
inline bool wait_for_line() {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') {
            return true;
        }
    }
    return false;
}

// Ends a test program with 1 and its complaint, named after the program.
[[noreturn]] inline void fail(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// Writes one report line to standard output in a single write(2).
inline void report(const std::string &line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

}  // namespace klov::e2e
