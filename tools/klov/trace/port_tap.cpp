#include "port_tap.hpp"

#include <utility>

namespace klov::tool {

void port_tap::attach(std::int32_t port) {
    port_ = port;
    ttySetObserver(port, &port_tap::observe, this);
}

void port_tap::detach() {
    if (port_ >= 0) ttySetObserver(port_, nullptr, nullptr);
    port_ = -1;
}

std::vector<port_tap::run> port_tap::take() {
    const std::lock_guard lock(mutex_);
    std::vector<run> taken = std::move(runs_);
    runs_.clear();
    return taken;
}

void TTY32_CALL port_tap::observe(void *context, std::int32_t way, const std::uint8_t *bytes,
                                  std::int32_t count) noexcept {
    auto *tap = static_cast<port_tap *>(context);
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - tap->start_).count();
    std::vector<std::uint8_t> copy(bytes, bytes + count);
    const std::lock_guard lock(tap->mutex_);
    tap->runs_.push_back(
        {static_cast<std::int64_t>(now), way == TTY32_SENT ? direction::sent : direction::received, std::move(copy)});
}

}  // namespace klov::tool
