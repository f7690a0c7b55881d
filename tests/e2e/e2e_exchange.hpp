// The master side of one exchange, shared by the end-to-end master and the
// soak's master: poll klov_get_response until the exchange ends.
#pragma once

#include "e2e_common.hpp"

#include <klov32.h>
#include <tty32.h>

#include <array>
#include <cstdint>
#include <functional>

namespace klov::e2e {

// Polls until the exchange ends: 1 with the answer, or -1. Between polls
// calls `between_polls` (when given), then waits up to wait_ms for a byte;
// the wait ends early when one arrives.
inline int finish_exchange(std::int32_t port, Bytes *answer, std::int32_t wait_ms,
                           const std::function<void()> &between_polls = {}) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        std::int32_t length = -1;
        const int result =
            klov_get_response(port, buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        if (result == 1) {
            answer->assign(buffer.begin(), buffer.begin() + length);
            return 1;
        }
        if (result == -1) {
            return -1;
        }
        if (between_polls) {
            between_polls();
        }
        ttyWaitInQue(port, wait_ms);
    }
}

}  // namespace klov::e2e
