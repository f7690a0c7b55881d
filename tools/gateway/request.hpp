// A request from the broker on its way to a slave, which answers it
// exactly once whatever becomes of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "messages.hpp"

namespace klov::gateway {

// A request from the broker for one slave of a line. Its outcome is given
// once (finish); one destroyed without an outcome answers that the gateway
// stopped, so that no request goes unanswered.
class pending_request {
public:
    using responder = std::function<void(const exchange_result &)>;

    pending_request(std::size_t slave, request_spec settings, responder respond)
        : slave_(slave), settings_(std::move(settings)), respond_(std::move(respond)) {}
    // The moved-from request no longer answers (std::function's move
    // leaves its source unspecified, so it is emptied here).
    pending_request(pending_request &&other) noexcept;
    pending_request &operator=(pending_request &&other) noexcept;
    ~pending_request();

    void finish(const exchange_result &result);
    // Finishes with an error of the given kind.
    void fail(const std::string &error, const std::string &reason = {});

    std::size_t slave() const { return slave_; }
    const request_spec &settings() const { return settings_; }

private:
    std::size_t slave_;
    request_spec settings_;
    responder respond_;
};

}  // namespace klov::gateway
