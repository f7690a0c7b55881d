/*
 * Serves pages over HTTP from a libmicrohttpd daemon bound to one numeric address. Each request
 * runs on the daemon's own thread, which asks the page function for a body and copies it into the
 * response. The daemon starts last in the constructor and stops in the destructor, so the page
 * function outlives every call to it.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace klov::gateway {

struct listener_access {
    static MHD_Result answer(void *self_, MHD_Connection *connection, const char *url, const char *method, const char *,
                             const char *, std::size_t *, void **) {
        auto *self = static_cast<metrics_listener *>(self_);
        metrics_listener::page page;
        unsigned status = MHD_HTTP_OK;
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            status = MHD_HTTP_METHOD_NOT_ALLOWED;
            page = {"text/plain", "only GET\n"};
        } else {
            // Runs on the daemon's thread, so what serve_ reads must be guarded against the
            // others. An empty body means an unknown path and becomes a 404.
            page = self->serve_(url);
            if (page.body.empty()) {
                status = MHD_HTTP_NOT_FOUND;
                page = {"text/plain", "not found: try /metrics or /metrics.json\n"};
            }
        }
        // Copied because page is a local, gone before the daemon sends the bytes.
        MHD_Response *response =
            MHD_create_response_from_buffer(page.body.size(), page.body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, "Content-Type", page.content_type.c_str());
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        // Gives up this function's reference; a queued response is kept by the connection until
        // sent.
        MHD_destroy_response(response);
        return queued;
    }
};

metrics_listener::metrics_listener(const std::string &address, int port, pages serve) : serve_(std::move(serve)) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr *where = nullptr;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // inet_pton takes numeric addresses only, so a name such as localhost ends in the throw below.
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        where = reinterpret_cast<const sockaddr *>(&v4);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        where = reinterpret_cast<const sockaddr *>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        throw std::runtime_error("metrics http: '" + address + "' is not an IPv4 or IPv6 address");
    }
    // Cleared so that the message below cannot quote an error left by an earlier call.
    errno = 0;
    daemon_ = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &listener_access::answer,
                               this, MHD_OPTION_SOCK_ADDR, where, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        throw std::runtime_error("metrics http: cannot listen on " + address + ":" + std::to_string(port) + " (" +
                                 (errno != 0 ? std::strerror(errno) : "refused") + ")");
    }
}

metrics_listener::~metrics_listener() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace klov::gateway
