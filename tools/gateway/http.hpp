// The metrics over HTTP: GET /metrics in Prometheus's text format and
// GET /metrics.json as JSON, on a listener of libmicrohttpd bound to one
// address (127.0.0.1 unless the file says otherwise).
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

namespace klov::gateway {

class metrics_listener {
public:
    struct page {
        std::string content_type;
        std::string body;
    };
    using pages = std::function<page(const std::string &path)>;

    // Throws std::runtime_error saying why when it cannot listen.
    metrics_listener(const std::string &address, int port, pages serve);
    ~metrics_listener();
    metrics_listener(const metrics_listener &) = delete;
    metrics_listener &operator=(const metrics_listener &) = delete;

private:
    pages serve_;
    MHD_Daemon *daemon_ = nullptr;
    friend struct listener_access;
};

}  // namespace klov::gateway
