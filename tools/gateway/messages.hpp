// The topics of one gateway and what goes on them.
//
//   PREFIX/GATEWAY/status               online / offline (retained; the
//                                       last will says offline)
//   PREFIX/GATEWAY/metrics              JSON counters, at an interval
//   PREFIX/GATEWAY/LINE/SLAVE/status    online / offline (retained)
//   PREFIX/GATEWAY/LINE/SLAVE/answer    JSON of each poll's answer
//   PREFIX/GATEWAY/LINE/SLAVE/request   requests to the slave (subscribed)
//   PREFIX/GATEWAY/LINE/SLAVE/response  JSON of each request's outcome,
//                                       unless the request named its own
//                                       response topic (MQTT 5)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace klov::gateway {

struct topics {
    std::string base;  // PREFIX/GATEWAY

    explicit topics(const config &c) : base(c.topics.prefix + "/" + c.gateway) {}
    std::string status() const { return base + "/status"; }
    std::string metrics() const { return base + "/metrics"; }
    std::string slave(const line_spec &line, const slave_spec &slave, std::string_view leaf) const {
        return base + "/" + line.name + "/" + slave.name + "/" + std::string(leaf);
    }
};

inline constexpr std::string_view ONLINE = "online";
inline constexpr std::string_view OFFLINE = "offline";

// The largest request message read; a longer one is refused unread.
inline constexpr std::size_t REQUEST_MESSAGE_MAX = 4096;

// A request as it came, checked: the payload (0 to 253 bytes) and what the
// request may change of the slave's timeout and retries.
struct request_spec {
    std::vector<std::uint8_t> data;
    std::optional<int> timeout_ms;
    std::optional<int> retries;
    // The request's "correlation" value, given back in its response.
    nlohmann::json correlation;
};

// A request is hex text ("01 02 0A") or a JSON object:
//   {"data": "01 02", "timeout": 500, "retries": 1, "correlation": ...}
// with "text" in place of "data" for a payload of text. What is wrong with
// it is in error, and correlation is kept when it could be read.
struct parsed_request {
    std::optional<request_spec> request;
    std::string error;
    nlohmann::json correlation;
};
parsed_request parse_request(std::string_view message);

// What became of a request or a poll.
struct exchange_result {
    bool ok = false;
    std::vector<std::uint8_t> answer;
    int retransmissions = 0;
    double elapsed_ms = 0;
    std::chrono::system_clock::time_point at;
    // When not ok: the kind ("no answer", "line busy", "bad request", ...)
    // and what the library or the gateway said.
    std::string error;
    std::string reason;
};

// The outcome of a request that failed with error (the kind) for reason,
// now.
exchange_result error_result(const std::string &error, const std::string &reason);

// "2027-01-03T07:12:33.123Z".
std::string utc_time(std::chrono::system_clock::time_point at);

// The JSON of a poll's answer.
nlohmann::json answer_json(const slave_spec &slave, const exchange_result &result);

// The JSON of a request's response.
nlohmann::json response_json(const slave_spec &slave, const exchange_result &result, const nlohmann::json &correlation);

}  // namespace klov::gateway
