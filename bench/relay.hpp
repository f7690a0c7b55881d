// A serial line between two processes made of two pseudo-terminals: each
// process opens one terminal device as its port, and a thread copies what
// one side writes to the other side's input, as a null-modem cable would.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include "pty.hpp"

namespace klov::bench {

class Relay {
public:
    Relay() {
        // The relay keeps each device open itself, so that its controlling
        // side never reports a hang-up while no process has the port open.
        for (std::size_t i = 0; i < 2; ++i) {
            ends_[i] = open_pty();
            holders_[i] = open(ends_[i].device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (holders_[i] < 0) {
                fail("open");
            }
            make_raw(holders_[i]);
        }
        if (pipe2(stop_, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        thread_ = std::thread([this] { run(); });
    }

    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    ~Relay() {
        const char stop = 1;
        if (write(stop_[1], &stop, 1) != 1) {
            fail("write");
        }
        thread_.join();
        for (std::size_t i = 0; i < 2; ++i) {
            close(holders_[i]);
            close(ends_[i].controller);
            close(stop_[i]);
        }
    }

    const std::string &device_a() const { return ends_[0].device; }
    const std::string &device_b() const { return ends_[1].device; }

private:
    void run() {
        std::array<std::uint8_t, 4096> chunk{};
        for (;;) {
            std::array<pollfd, 3> entries{{{ends_[0].controller, POLLIN, 0},
                                           {ends_[1].controller, POLLIN, 0},
                                           {stop_[0], POLLIN, 0}}};
            if (poll(entries.data(), entries.size(), -1) < 0) {
                continue;
            }
            if (entries[2].revents != 0) {
                return;
            }
            for (std::size_t i = 0; i < 2; ++i) {
                if ((entries[i].revents & POLLIN) == 0) {
                    continue;
                }
                const ssize_t n = read(ends_[i].controller, chunk.data(), chunk.size());
                if (n > 0) {
                    write_all(ends_[1 - i].controller, chunk.data(), static_cast<std::size_t>(n));
                }
            }
        }
    }

    std::array<PtyPair, 2> ends_{};
    std::array<int, 2> holders_{-1, -1};
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace klov::bench
