/*
 * Makes sure that a responder runs at most once: a request holds it until finished or moved from,
 * and an empty respond_ marks it as done.
 */
#include "request.hpp"

namespace klov::gateway {

pending_request::pending_request(pending_request &&other) noexcept
    : slave_(other.slave_), settings_(std::move(other.settings_)), respond_(std::move(other.respond_)) {
    other.respond_ = nullptr;
}

pending_request &pending_request::operator=(pending_request &&other) noexcept {
    if (this != &other) {
        // The request about to be overwritten is answered first, or it would vanish unanswered.
        if (respond_) fail("gateway stopping");
        slave_ = other.slave_;
        settings_ = std::move(other.settings_);
        respond_ = std::move(other.respond_);
        other.respond_ = nullptr;
    }
    return *this;
}

pending_request::~pending_request() {
    if (respond_) fail("gateway stopping");
}

void pending_request::finish(const exchange_result &result) {
    if (!respond_) return;
    // Taken out before the call, so that a finish from inside the responder finds respond_ empty
    // and returns.
    const responder respond = std::move(respond_);
    respond_ = nullptr;
    respond(result);
}

void pending_request::fail(const std::string &error, const std::string &reason) { finish(error_result(error, reason)); }

}  // namespace klov::gateway
