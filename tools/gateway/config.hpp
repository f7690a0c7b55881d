// The gateway's configuration: what one YAML file says, read and checked
// whole before anything opens. A mistake is reported as
// "FILE:LINE:COLUMN: what is wrong".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/port.hpp"

namespace klov::gateway {

// A mistake in the file, with its place already in the message.
class config_error : public std::runtime_error {
public:
    explicit config_error(const std::string &what) : std::runtime_error(what) {}
};

enum class field_type { int8, uint8, int16, uint16, int32, uint32, float16, float32 };

// One value taken out of an answer's payload.
struct field_spec {
    std::string name;
    field_type type = field_type::uint16;
    bool little_endian = false;
    int offset = 0;
    double scale = 1.0;
    std::string unit;
};

struct slave_spec {
    std::string name;
    int address = 1;
    std::vector<std::uint8_t> poll;  // the payload of each poll
    int interval_ms = 1000;
    int timeout_ms = 200;
    int retries = 2;
    // Failures in a row that make the slave offline, and the intervals at
    // which an offline slave is tried: the first, doubling up to the cap.
    int offline_after = 3;
    int backoff_ms = 1000;
    int backoff_max_ms = 60000;
    std::vector<field_spec> fields;
};

struct line_spec {
    std::string name;
    tool::port_settings port;
    // Requests waiting for the line; one more is answered "line busy".
    int queue = 16;
    std::vector<slave_spec> slaves;
};

struct tls_spec {
    std::string ca;
    std::string cert;
    std::string key;

    bool operator==(const tls_spec &) const = default;
};

struct broker_spec {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string client_id;  // default: klov-GATEWAY
    int keepalive_s = 30;
    std::string username;
    std::string password_file;
    std::optional<tls_spec> tls;
    // 5, falling back to 3.1.1 when the broker refuses 5; or 3 (3.1.1).
    int protocol = 5;

    bool operator==(const broker_spec &) const = default;
};

struct topics_spec {
    std::string prefix = "klov";
    // Answers on every poll, or only when the payload changed.
    bool answers_on_change = false;
    bool retain_answers = false;
    int qos_status = 1;
    int qos_answer = 0;
    int qos_response = 1;
    int qos_metrics = 0;
};

struct metrics_spec {
    int interval_ms = 60000;  // 0: no metrics topic
    // The Prometheus listener: none unless a port is given.
    std::string http_address = "127.0.0.1";
    std::optional<int> http_port;
};

struct discovery_spec {
    bool enabled = false;
    std::string prefix = "homeassistant";
    // Seconds after which Home Assistant takes a value as stale; 0: three
    // poll intervals of the slave.
    int expire_after_s = 0;
};

struct config {
    std::string file;
    std::string gateway;  // the name in every topic
    broker_spec broker;
    topics_spec topics;
    metrics_spec metrics;
    discovery_spec discovery;
    std::vector<line_spec> lines;
};

// Reads and checks the file. Throws config_error.
config load_config(const std::string &file);

// The password of the broker's password file, without its line feed, and
// a warning (or empty) when other users may read the file. Throws
// config_error when it cannot be read.
struct password {
    std::string text;
    std::string warning;
};
password read_password(const std::string &file);

}  // namespace klov::gateway
