// The gateway's counters, per gateway, line and slave, and their two
// forms: JSON for the metrics topic and Prometheus text for the HTTP
// listener. Each line keeps its own; the gateway takes copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace klov::gateway {

// The last answer times, for percentiles of the recent past.
class latency_window {
public:
    void add(double ms);
    // The p-th percentile (0 to 100) of the times held, 0 when none.
    double percentile(double p) const;
    std::size_t count() const { return filled_; }

private:
    static constexpr std::size_t SIZE = 1024;
    std::array<double, SIZE> times_{};
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
};

struct slave_metrics {
    std::string name;
    int address = 0;
    bool online = false;
    std::uint64_t exchanges = 0;  // polls and requests that went on the line
    std::uint64_t answers = 0;
    std::uint64_t requests = 0;
    std::uint64_t retransmissions = 0;
    std::map<std::string, std::uint64_t> failures;  // by reason
    latency_window answer_ms;
};

struct line_metrics {
    std::string name;
    bool open = false;
    double elapsed_s = 0;  // since the line's worker started
    double wire_s = 0;     // the time its bytes take on the wire
    std::size_t queue_depth = 0;
    std::size_t queue_max = 0;  // the deepest the queue has been
    std::uint64_t busy = 0;     // requests answered "line busy"
    std::uint64_t reopens = 0;
    std::vector<slave_metrics> slaves;
};

struct gateway_metrics {
    std::string gateway;
    bool connected = false;
    std::uint64_t connects = 0;
    std::uint64_t published = 0;
    std::vector<line_metrics> lines;
};

nlohmann::json metrics_json(const gateway_metrics &metrics);
std::string prometheus_text(const gateway_metrics &metrics);

}  // namespace klov::gateway
