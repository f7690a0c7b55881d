/*
 * Collects what the port and the line report through C callbacks into one list. The static
 * observers turn the context pointer back into the tap; note_run() and note_event() stamp and
 * append, and take() empties the list under the same mutex.
 */
#include "port_tap.hpp"

#include <utility>

namespace klov::tool {

void port_tap::attach(std::int32_t port) {
    port_ = port;
    // The port now holds this object's address, so detach() must run before the tap is gone; the
    // destructor sees to that.
    ttySetObserver(port, &port_tap::observe, this);
}

void port_tap::observe_line(klov_line *line) { klov_line_set_observer(line, &port_tap::observe_event, this); }

void port_tap::detach() {
    if (port_ >= 0) ttySetObserver(port_, nullptr, nullptr);
    // Makes a second detach(), such as the destructor's, do nothing.
    port_ = -1;
}

std::vector<port_tap::run> port_tap::take() {
    const std::lock_guard lock(mutex_);
    std::vector<run> taken = std::move(runs_);
    // A moved-from vector has no guaranteed content; clearing it makes sure no run is delivered
    // twice.
    runs_.clear();
    return taken;
}

std::int64_t port_tap::now_us() const {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start_).count());
}

void port_tap::note_run(direction way, std::span<const std::uint8_t> bytes) {
    run r{now_us(), way, {bytes.begin(), bytes.end()}, std::nullopt};
    const std::lock_guard lock(mutex_);
    runs_.push_back(std::move(r));
}

void port_tap::note_event(const klov_event &event) {
    // Frames written and read are in the runs already; the master's expiry
    // and retransmission notices add nothing a trace prints.
    if (event.kind == KLOV_EVENT_RECEIVED || event.kind == KLOV_EVENT_EXPIRED ||
        event.kind == KLOV_EVENT_RETRANSMITTED) {
        return;
    }
    // Filled by position: the fields are all std::int32_t, so reordering them in decision would
    // mix up values without a compile error.
    const decision d{event.kind,     event.reason,  event.address,     event.type,
                     event.sequence, event.attempt, event.frame_length};
    // The direction is only a filler here; readers test event first.
    run r{now_us(), direction::received, {}, d};
    const std::lock_guard lock(mutex_);
    runs_.push_back(std::move(r));
}

void TTY32_CALL port_tap::observe(void *context, std::int32_t way, const std::uint8_t *bytes,
                                  std::int32_t count) noexcept {
    static_cast<port_tap *>(context)->note_run(way == TTY32_SENT ? direction::sent : direction::received,
                                               std::span(bytes, static_cast<std::size_t>(count)));
}

void KLOV32_CALL port_tap::observe_event(void *context, const klov_event *event) noexcept {
    static_cast<port_tap *>(context)->note_event(*event);
}

}  // namespace klov::tool
