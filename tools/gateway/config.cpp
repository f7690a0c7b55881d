/*
 * Turns the gateway's YAML file into a config, or throws config_error at the first mistake.
 * load_config parses the text and passes each section to a read function of its own; they share
 * one reader, which checks types, ranges and names and puts the place in the file into the
 * message. A mapping's keys are checked before its values are read, so a misspelt key is an error
 * and not a default silently kept. An absent optional key normally leaves the value its struct
 * began with. The password stays out of the config and is read by read_password.
 */
#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

#include "hex.hpp"
#include "klov32.h"
#include "tty32.h"

namespace klov::gateway {

namespace {

// Reads one file's nodes; every complaint names the file and the node's
// line and column (counted from 1).
class reader {
public:
    explicit reader(std::string file) : file_(std::move(file)) {}

    // noreturn lets a function end in a call of this without a return value after it, as flag
    // does.
    [[noreturn]] void fail(const YAML::Node &node, const std::string &what) const { fail_at(node.Mark(), what); }

    [[noreturn]] void fail_at(const YAML::Mark &mark, const std::string &what) const {
        std::string place = file_;
        if (!mark.is_null()) place += ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
        throw config_error(place + ": " + what);
    }

    // Checks that node is a mapping whose keys are all in known and none
    // comes twice. what names the mapping in messages ("line 'east'").
    void mapping(const YAML::Node &node, const std::string &what, std::initializer_list<const char *> known) const {
        if (!node.IsMap()) fail(node, what + " must be a mapping of keys to values");
        // The parser does not object to a key given twice, and a lookup by name would quietly use
        // one of the two, so repeats are caught here.
        std::set<std::string> seen;
        for (auto it = node.begin(); it != node.end(); ++it) {
            // YAML also allows a list or a mapping as a key, which has no text to compare with the
            // known names.
            if (!it->first.IsScalar()) fail(it->first, "a key of " + what + " must be a plain name");
            const std::string key = it->first.Scalar();
            bool found = false;
            for (const char *k : known) found = found || key == k;
            if (!found) {
                std::string list;
                for (const char *k : known) list += (list.empty() ? "" : ", ") + std::string(k);
                fail(it->first, "unknown key '" + key + "' in " + what + " (known keys: " + list + ")");
            }
            if (!seen.insert(key).second) fail(it->first, "duplicate key '" + key + "' in " + what);
        }
    }

    // Numbers and words like true are plain scalars as well and pass as text, which is how
    // "protocol: 5" and "protocol: 3.1.1" can both be read. A key with nothing after it is null,
    // not a scalar, and is refused.
    std::string text(const YAML::Node &node, const std::string &key) const {
        if (!node.IsScalar()) fail(node, key + ": wrong type, expected a text");
        return node.Scalar();
    }

    // A name that goes into topics: letters, digits, '_', '-' and '.'.
    std::string name(const YAML::Node &node, const std::string &key) const {
        std::string value = text(node, key);
        if (value.empty()) fail(node, key + ": an empty name");
        // '/' would split the name into topic levels, and '+' and '#' are wildcards in MQTT, so
        // they must not get through.
        for (const char c : value) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '-' || c == '.';
            if (!ok) {
                fail(node,
                     key + ": '" + value + "' is not a name for a topic (letters, digits, '_', '-' and '.' only)");
            }
        }
        return value;
    }

    // Reads decimal, or hex after 0x, with both bounds included. stoll stops at the first
    // character it cannot use, so the number of characters used must equal the length: "12abc"
    // uses 2 of 5 and is refused.
    long long whole(const YAML::Node &node, const std::string &key, long long low, long long high) const {
        if (!node.IsScalar()) fail(node, key + ": wrong type, expected a whole number");
        const std::string &s = node.Scalar();
        long long value = 0;
        std::size_t used = 0;
        bool ok = !s.empty();
        try {
            const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            // The prefix is cut off before the conversion, so used counts from after it: "0x1F"
            // becomes "1F", 2 of 2 characters, which gives 31.
            value = std::stoll(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
            // stoll takes signs that are not wanted here: "+5" and "0x-5" are refused, while "-5"
            // goes on to the range check. An empty text has already thrown, so s[0] exists.
            ok = ok && used == (hex ? s.size() - 2 : s.size()) && s[0] != '+' && (!hex || s[2] != '-');
        } catch (const std::exception &) {
            // A number too large for long long lands here too and is reported as not a whole
            // number.
            ok = false;
        }
        if (!ok) fail(node, key + ": wrong type, '" + s + "' is not a whole number");
        if (value < low || value > high) {
            fail(node,
                 key + ": " + s + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
        }
        return value;
    }

    // The bounds have to lie within int, or the cast would change the value.
    int integer(const YAML::Node &node, const std::string &key, long long low, long long high) const {
        return static_cast<int>(whole(node, key, low, high));
    }

    // The whole text must be used up, as in whole. A failed conversion sets used to 0, so it falls
    // into the same test; an empty text needs its own condition, because there 0 would equal the
    // length.
    double real(const YAML::Node &node, const std::string &key) const {
        if (!node.IsScalar()) fail(node, key + ": wrong type, expected a number");
        const std::string &s = node.Scalar();
        std::size_t used = 0;
        double value = 0;
        try {
            value = std::stod(s, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        // stod accepts "inf" and "nan" as numbers, hence the test for a finite value.
        if (s.empty() || used != s.size() || !std::isfinite(value)) {
            fail(node, key + ": wrong type, '" + s + "' is not a number");
        }
        return value;
    }

    // Compares the exact lower-case words, so "True" and "1" are refused.
    bool flag(const YAML::Node &node, const std::string &key) const {
        if (node.IsScalar()) {
            const std::string &s = node.Scalar();
            if (s == "true" || s == "yes" || s == "on") return true;
            if (s == "false" || s == "no" || s == "off") return false;
        }
        fail(node, key + ": wrong type, expected true or false");
    }

    // Milliseconds: a whole number, or one with the unit ms, s or min
    // ("250ms", "2s", "1min").
    int duration_ms(const YAML::Node &node, const std::string &key, long long low_ms, long long high_ms) const {
        if (!node.IsScalar()) fail(node, key + ": wrong type, expected a time such as 500ms, 2s or 1min");
        std::string s = node.Scalar();
        long long factor = 1;
        // ms has to be tried before s: "250ms" ends in s too and would leave "250m". For "2s" the
        // text becomes "2" and the factor 1000, which gives 2000 ms; without a unit the factor
        // stays 1.
        for (const auto &[unit, f] : {std::pair{"ms", 1LL}, std::pair{"min", 60000LL}, std::pair{"s", 1000LL}}) {
            const std::string u = unit;
            if (s.size() > u.size() && s.ends_with(u)) {
                s.resize(s.size() - u.size());
                factor = f;
                break;
            }
        }
        long long value = 0;
        std::size_t used = 0;
        try {
            value = std::stoll(s, &used, 10);
        } catch (const std::exception &) {
            used = 0;
        }
        // Dividing the limit by the factor finds an overflow before the multiplication below can
        // cause it: with min, anything above 153722867280912 is refused. The test for an empty
        // text comes first so that s[0] exists.
        if (s.empty() || used != s.size() || s[0] == '+' || s[0] == '-' ||
            value > std::numeric_limits<long long>::max() / factor) {
            fail(node, key + ": wrong type, '" + node.Scalar() + "' is not a time such as 500ms, 2s or 1min");
        }
        value *= factor;
        if (value < low_ms || value > high_ms) {
            fail(node, key + ": " + node.Scalar() + " is out of range (" + std::to_string(low_ms) + " ms to " +
                           std::to_string(high_ms) + " ms)");
        }
        // The cast keeps the value because the upper limits passed in this file are at most
        // 86400000, one day, which fits an int.
        return static_cast<int>(value);
    }

    // A payload as hex ("01 02 A0"), at most what a receiver takes.
    std::vector<std::uint8_t> payload(const YAML::Node &node, const std::string &key) const {
        const std::string hex = text(node, key);
        // parsed.error is looked at before the bytes, and its reason becomes part of the message.
        const tool::hex_parse parsed = tool::parse_hex(hex);
        if (parsed.error) fail(node, key + ": '" + hex + "' is not hex (" + parsed.error->reason + ")");
        if (parsed.bytes.size() > KLOV_RECEIVE_PAYLOAD_MAX) {
            fail(node, key + ": payload too long, " + std::to_string(parsed.bytes.size()) +
                           " bytes (a slave takes at most " + std::to_string(KLOV_RECEIVE_PAYLOAD_MAX) + ")");
        }
        return parsed.bytes;
    }

    const std::string &file() const { return file_; }

private:
    std::string file_;
};

// Ties the word used in the file to the enum value and to the number of payload bytes the field
// takes, from which read_field works out the largest offset.
struct type_name {
    const char *name;
    field_type type;
    int size;
};
// read_field takes a size of 0 as "not found", so each entry needs a size of at least 1. The
// message there spells out these names by hand and has to change with the table.
constexpr type_name FIELD_TYPES[] = {
    {"int8", field_type::int8, 1},       {"uint8", field_type::uint8, 1},     {"int16", field_type::int16, 2},
    {"uint16", field_type::uint16, 2},   {"int32", field_type::int32, 4},     {"uint32", field_type::uint32, 4},
    {"float16", field_type::float16, 2}, {"float32", field_type::float32, 4},
};

// name and type are required; the other keys replace defaults of field_spec. The type must be read
// before the offset, whose limit depends on its size.
field_spec read_field(const reader &r, const YAML::Node &node, const std::string &where) {
    r.mapping(node, "field of " + where, {"name", "type", "order", "offset", "scale", "unit"});
    field_spec field;
    if (!node["name"]) r.fail(node, "a field of " + where + " needs a name");
    field.name = r.name(node["name"], "name");
    if (!node["type"]) r.fail(node, "field '" + field.name + "' needs a type");
    const std::string type = r.text(node["type"], "type");
    int size = 0;
    for (const type_name &t : FIELD_TYPES) {
        if (type == t.name) {
            field.type = t.type;
            size = t.size;
        }
    }
    if (size == 0) {
        r.fail(node["type"], "type: '" + type +
                                 "' is not a field type (int8, uint8, int16, uint16, int32, uint32, float16, float32)");
    }
    if (node["order"]) {
        const std::string order = r.text(node["order"], "order");
        if (order != "big" && order != "little") r.fail(node["order"], "order: '" + order + "' is not big or little");
        field.little_endian = order == "little";
    }
    if (node["offset"]) {
        // The upper bound is the last place where the whole field still fits into the longest
        // payload: a 4-byte float32 may start no later than 4 bytes before its end, an int8 1 byte
        // before it.
        field.offset = r.integer(node["offset"], "offset", 0, KLOV_RECEIVE_PAYLOAD_MAX - size);
    }
    if (node["scale"]) field.scale = r.real(node["scale"], "scale");
    if (node["unit"]) field.unit = r.text(node["unit"], "unit");
    return field;
}

// How a message names a mapping: by its name when it has one.
std::string named(const YAML::Node &node, const std::string &kind, const std::string &otherwise) {
    // Called before the node has been checked, so it may be anything. IsMap comes first because
    // looking up a key in a plain value is an error in yaml-cpp.
    if (node.IsMap() && node["name"] && node["name"].IsScalar()) return kind + " '" + node["name"].Scalar() + "'";
    return otherwise;
}

// line serves only to name the slave's line in messages. The slave's name is read first, so that
// later complaints can use it.
slave_spec read_slave(const reader &r, const YAML::Node &node, const std::string &line) {
    r.mapping(node, named(node, "slave", "a slave of line '" + line + "'"),
              {"name", "address", "poll", "interval", "timeout", "retries", "offline_after", "backoff", "backoff_max",
               "fields"});
    slave_spec slave;
    if (!node["name"]) r.fail(node, "a slave of line '" + line + "' needs a name");
    slave.name = r.name(node["name"], "name");
    const std::string where = "slave '" + slave.name + "'";
    if (!node["address"]) r.fail(node, where + " needs an address");
    slave.address = r.integer(node["address"], "address", 0, 255);
    if (node["poll"]) slave.poll = r.payload(node["poll"], "poll");
    if (node["interval"]) slave.interval_ms = r.duration_ms(node["interval"], "interval", 10, 86400000);
    if (node["timeout"]) slave.timeout_ms = r.duration_ms(node["timeout"], "timeout", 1, 60000);
    if (node["retries"]) slave.retries = r.integer(node["retries"], "retries", 0, 10);
    if (node["offline_after"]) slave.offline_after = r.integer(node["offline_after"], "offline_after", 1, 1000);
    if (node["backoff"]) slave.backoff_ms = r.duration_ms(node["backoff"], "backoff", 10, 86400000);
    if (node["backoff_max"]) slave.backoff_max_ms = r.duration_ms(node["backoff_max"], "backoff_max", 10, 86400000);
    // Compared after both keys have been read, so a default on either side counts as well.
    // "backoff: 10s" with "backoff_max: 5s" compares 5000 with 10000 and is refused. Without a
    // backoff_max in the file the message points at the slave instead.
    if (slave.backoff_max_ms < slave.backoff_ms) {
        r.fail(node["backoff_max"] ? node["backoff_max"] : node,
               "backoff_max: " + std::to_string(slave.backoff_max_ms) + " ms is shorter than backoff (" +
                   std::to_string(slave.backoff_ms) + " ms)");
    }
    if (const YAML::Node fields = node["fields"]) {
        if (!fields.IsSequence()) r.fail(fields, "fields: wrong type, expected a list of fields");
        // The set lives for one slave, so another slave may use the same field names.
        std::set<std::string> names;
        for (const YAML::Node &f : fields) {
            slave.fields.push_back(read_field(r, f, where));
            if (!names.insert(slave.fields.back().name).second) {
                r.fail(f["name"], "duplicate name: field '" + slave.fields.back().name + "' twice in " + where);
            }
        }
    }
    return slave;
}

// Reads the port's settings, then the slaves, which are checked against each other within this
// line.
line_spec read_line(const reader &r, const YAML::Node &node) {
    r.mapping(node, named(node, "line", "a line"),
              {"name", "port", "baud", "mode", "rs485", "rs485_delays", "rs485_rx_during_tx", "low_latency", "queue",
               "slaves"});
    line_spec line;
    if (!node["name"]) r.fail(node, "a line needs a name");
    line.name = r.name(node["name"], "name");
    const std::string where = "line '" + line.name + "'";
    if (!node["port"]) r.fail(node, where + " needs a port (a device, rfc2217://HOST:PORT or socket://HOST:PORT)");
    line.port.device = r.text(node["port"], "port");
    if (line.port.device.empty()) r.fail(node["port"], "port: an empty name is not a port");
    if (node["baud"]) line.port.baud = r.integer(node["baud"], "baud", tool::BAUD_MIN, tool::BAUD_MAX);
    if (node["mode"]) {
        line.port.mode = r.text(node["mode"], "mode");
        // An empty text means that the mode is good; otherwise it is the rest of the sentence that
        // starts with the mode.
        const std::string problem = tool::mode_problem(line.port.mode);
        if (!problem.empty()) r.fail(node["mode"], "mode: '" + line.port.mode + "' " + problem);
    }
    if (node["rs485"]) line.port.rs485 = r.flag(node["rs485"], "rs485");
    if (const YAML::Node delays = node["rs485_delays"]) {
        // The size is checked first so that both elements exist when they are read below.
        if (!delays.IsSequence() || delays.size() != 2) {
            r.fail(delays, "rs485_delays: wrong type, expected [BEFORE_MS, AFTER_MS]");
        }
        line.port.rs485_delays = std::make_pair(r.integer(delays[0], "rs485_delays", 0, TTY32_RS485_DELAY_MAX),
                                                r.integer(delays[1], "rs485_delays", 0, TTY32_RS485_DELAY_MAX));
    }
    if (node["rs485_rx_during_tx"]) {
        line.port.rs485_rx_during_tx = r.flag(node["rs485_rx_during_tx"], "rs485_rx_during_tx");
    }
    if (node["low_latency"]) line.port.low_latency = r.flag(node["low_latency"], "low_latency");
    if (node["queue"]) line.queue = r.integer(node["queue"], "queue", 1, 10000);
    const YAML::Node slaves = node["slaves"];
    if (!slaves) r.fail(node, where + " needs slaves");
    // "slaves: []" is refused as well, with the same message as a wrong type.
    if (!slaves.IsSequence() || slaves.size() == 0) r.fail(slaves, "slaves: wrong type, expected a list of slaves");
    // Names and addresses have to be unique within one line only: slaves with address 1 may sit on
    // two lines, as each line has its own port.
    std::set<std::string> names;
    std::set<int> addresses;
    for (const YAML::Node &s : slaves) {
        line.slaves.push_back(read_slave(r, s, line.name));
        // This reference must not outlive the loop pass, because the next push_back may move the
        // slaves in memory.
        const slave_spec &slave = line.slaves.back();
        if (!names.insert(slave.name).second) {
            r.fail(s["name"], "duplicate name: slave '" + slave.name + "' twice in " + where);
        }
        if (!addresses.insert(slave.address).second) {
            r.fail(s["address"], "duplicate address: " + std::to_string(slave.address) + " twice in " + where);
        }
    }
    return line;
}

// Fills a broker_spec that already holds the client_id made from the gateway's name, which stays
// when the key is absent.
void read_broker(const reader &r, const YAML::Node &node, broker_spec &broker) {
    r.mapping(node, "broker",
              {"host", "port", "client_id", "keepalive", "username", "password_file", "tls", "protocol"});
    if (node["host"]) broker.host = r.text(node["host"], "host");
    if (node["port"]) broker.port = r.integer(node["port"], "port", 1, 65535);
    if (node["client_id"]) broker.client_id = r.text(node["client_id"], "client_id");
    if (node["keepalive"]) broker.keepalive_s = r.integer(node["keepalive"], "keepalive", 5, 65535);
    if (node["username"]) broker.username = r.text(node["username"], "username");
    if (node["password_file"]) {
        broker.password_file = r.text(node["password_file"], "password_file");
        // Relies on username having been read just above; the order of the keys in the file does
        // not matter.
        if (broker.username.empty()) r.fail(node["password_file"], "password_file: given without a username");
    }
    if (const YAML::Node tls = node["tls"]) {
        r.mapping(tls, "tls", {"ca", "cert", "key"});
        tls_spec settings;
        if (!tls["ca"]) r.fail(tls, "tls needs ca (the file of the certificate authority that signed the broker's)");
        settings.ca = r.text(tls["ca"], "ca");
        if (tls["cert"]) settings.cert = r.text(tls["cert"], "cert");
        if (tls["key"]) settings.key = r.text(tls["key"], "key");
        // The two differ in being empty exactly when one is given without the other.
        if (settings.cert.empty() != settings.key.empty()) r.fail(tls, "tls: cert and key go together");
        // Tried at load, so that a wrong path is reported with its place in the file and not
        // later, when the broker object sets up TLS. An empty path stands for a key not given and
        // is skipped.
        for (const std::string *path : {&settings.ca, &settings.cert, &settings.key}) {
            if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
                r.fail(tls, "tls: cannot read " + *path + " (" + std::strerror(errno) + ")");
            }
        }
        broker.tls = settings;
    }
    if (const YAML::Node p = node["protocol"]) {
        const std::string v = r.text(p, "protocol");
        if (v == "5") {
            broker.protocol = 5;
        } else if (v == "3.1.1") {
            // 3 stands for 3.1.1, which is no whole number; the broker class takes any value but 5
            // as MQTT 3.1.1.
            broker.protocol = 3;
        } else {
            r.fail(p, "protocol: '" + v + "' is not 5 or 3.1.1");
        }
    }
}

// The prefix goes through name, so it is a single topic level: "plant/east" is refused for its
// slash.
void read_topics(const reader &r, const YAML::Node &node, topics_spec &topics) {
    r.mapping(node, "topics", {"prefix", "answers", "retain_answers", "qos"});
    if (node["prefix"]) topics.prefix = r.name(node["prefix"], "prefix");
    if (const YAML::Node a = node["answers"]) {
        const std::string v = r.text(a, "answers");
        if (v != "every" && v != "change") r.fail(a, "answers: '" + v + "' is not every or change");
        topics.answers_on_change = v == "change";
    }
    if (node["retain_answers"]) topics.retain_answers = r.flag(node["retain_answers"], "retain_answers");
    // Each kind of message has its own level, and a kind left out keeps its default; 0 to 2 are
    // the QoS levels that MQTT has.
    if (const YAML::Node qos = node["qos"]) {
        r.mapping(qos, "qos", {"status", "answer", "response", "metrics"});
        if (qos["status"]) topics.qos_status = r.integer(qos["status"], "status", 0, 2);
        if (qos["answer"]) topics.qos_answer = r.integer(qos["answer"], "answer", 0, 2);
        if (qos["response"]) topics.qos_response = r.integer(qos["response"], "response", 0, 2);
        if (qos["metrics"]) topics.qos_metrics = r.integer(qos["metrics"], "metrics", 0, 2);
    }
}

void read_metrics(const reader &r, const YAML::Node &node, metrics_spec &metrics) {
    r.mapping(node, "metrics", {"interval", "http"});
    if (node["interval"]) metrics.interval_ms = r.duration_ms(node["interval"], "interval", 0, 86400000);
    // The range above has to let 0 through, as it turns the metrics off, so 1 to 99 ms are refused
    // separately: "50ms" fails and "100ms" passes.
    if (metrics.interval_ms != 0 && metrics.interval_ms < 100) {
        r.fail(node["interval"], "interval: metrics every " + std::to_string(metrics.interval_ms) +
                                     " ms is too often (0 for none, or 100 ms and more)");
    }
    if (const YAML::Node http = node["http"]) {
        r.mapping(http, "http", {"address", "port"});
        if (http["address"]) metrics.http_address = r.text(http["address"], "address");
        // The port has no default here: naming http at all requires one, while the address may be
        // left out.
        if (!http["port"]) r.fail(http, "http needs a port");
        metrics.http_port = r.integer(http["port"], "port", 1, 65535);
    }
}

void read_discovery(const reader &r, const YAML::Node &node, discovery_spec &discovery) {
    r.mapping(node, "home_assistant", {"enabled", "prefix", "expire_after"});
    // Writing the section is enough to turn discovery on; enabled is needed only to turn it off
    // while the other keys stay in the file.
    discovery.enabled = node["enabled"] ? r.flag(node["enabled"], "enabled") : true;
    if (node["prefix"]) discovery.prefix = r.name(node["prefix"], "prefix");
    if (node["expire_after"]) {
        // Kept in whole seconds, with the rest cut off: "1500ms" gives 1.
        discovery.expire_after_s = r.duration_ms(node["expire_after"], "expire_after", 0, 86400000) / 1000;
    }
}

// Gives the gateway's name when the file has none, and falls back to "gateway" when the system has
// no name to offer.
std::string host_name() {
    // gethostname need not end a shortened name with a zero. The array starts as zeros and its
    // last byte is never offered, so the text ends in any case.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "gateway";
    std::string name;
    for (const char c : std::string(buffer)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // Replacing instead of refusing keeps the result within the characters that reader::name
        // allows: "plant.local" becomes "plant_local".
        name += ok ? c : '_';
    }
    return name.empty() ? "gateway" : name;
}

}  // namespace

// Gives a complete config or throws; a caller does not see a half-filled one.
config load_config(const std::string &file) {
    const reader r(file);
    YAML::Node root;
    try {
        std::ifstream in(file);
        // Thrown inside the try but not caught below, where only the parser's own exception is
        // handled.
        if (!in) throw config_error(file + ": cannot read (" + std::strerror(errno) + ")");
        root = YAML::Load(in);
    } catch (const YAML::ParserException &e) {
        // A syntax error knows its line and column but not the file; fail_at gives it the same
        // form as the other complaints.
        r.fail_at(e.mark, e.msg);
    }
    // A file with nothing but comments also loads as a null node and counts as empty.
    if (!root || root.IsNull()) throw config_error(file + ": the file is empty");
    r.mapping(root, "the file", {"gateway", "broker", "topics", "metrics", "home_assistant", "lines"});
    config c;
    c.file = file;
    c.gateway = root["gateway"] ? r.name(root["gateway"], "gateway") : host_name();
    // Set before read_broker so that a client_id in the file replaces it; it needs the gateway's
    // name, which is therefore settled first.
    c.broker.client_id = "klov-" + c.gateway;
    if (root["broker"]) read_broker(r, root["broker"], c.broker);
    if (root["topics"]) read_topics(r, root["topics"], c.topics);
    if (root["metrics"]) read_metrics(r, root["metrics"], c.metrics);
    if (root["home_assistant"]) read_discovery(r, root["home_assistant"], c.discovery);
    const YAML::Node lines = root["lines"];
    if (!lines) r.fail(root, "the file names no lines");
    if (!lines.IsSequence() || lines.size() == 0) r.fail(lines, "lines: wrong type, expected a list of lines");
    // Line names and ports have to be unique over the whole file, unlike the slaves, which are
    // compared within their own line.
    std::set<std::string> names;
    std::set<std::string> devices;
    for (const YAML::Node &l : lines) {
        c.lines.push_back(read_line(r, l));
        if (!names.insert(c.lines.back().name).second) {
            r.fail(l["name"], "duplicate name: line '" + c.lines.back().name + "' twice");
        }
        if (!devices.insert(c.lines.back().port.device).second) {
            r.fail(l["port"], "duplicate port: " + c.lines.back().port.device + " serves two lines");
        }
    }
    // The result is dropped: the call is there to make a file that cannot be read fail at load.
    // Whoever needs the password or its warning calls read_password again.
    if (!c.broker.password_file.empty()) read_password(c.broker.password_file);
    return c;
}

// Takes the first line alone and ignores what follows. An empty file gives an empty password, not
// an error.
password read_password(const std::string &file) {
    std::ifstream in(file);
    if (!in) throw config_error(file + ": cannot read the password file (" + std::strerror(errno) + ")");
    password p;
    std::getline(in, p.text);
    // getline removes only the newline, so with Windows line ends the carriage return would become
    // part of the password.
    if (!p.text.empty() && p.text.back() == '\r') p.text.pop_back();
    struct stat info {};
    // Read permission for others leads to a warning only, and the password is still returned. If
    // stat fails there is no warning.
    if (::stat(file.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
        std::ostringstream mode;
        // The mask drops the file type and keeps the permission bits, so a regular file's octal
        // 100644 is shown as 644.
        mode << std::oct << (info.st_mode & 0777);
        p.warning =
            "warning: the password file " + file + " can be read by every user (mode " + mode.str() + "); chmod 600 it";
    }
    return p;
}

}  // namespace klov::gateway
