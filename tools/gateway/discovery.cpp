/*
 * Builds Home Assistant's sensor descriptions from the configuration alone: nothing is sent or
 * remembered here, so the same config gives the same topics and payloads. The gateway publishes
 * the list, and on a reload compares the topics of the old and the new list to find those to
 * clear.
 */
#include "discovery.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "messages.hpp"

namespace klov::gateway {

std::vector<discovery_message> discovery_messages(const config &c) {
    std::vector<discovery_message> out;
    // Disabled gives an empty list, so a reload that turns discovery off finds none of the former
    // topics in the new list and clears them.
    if (!c.discovery.enabled) return out;
    const topics t(c);
    for (const line_spec &line : c.lines) {
        for (const slave_spec &slave : line.slaves) {
            if (slave.fields.empty()) continue;
            // Shared by the fields of one slave, so that Home Assistant groups them under one
            // device; the field name added below tells their unique ids apart.
            const std::string device_id = "klov_" + c.gateway + "_" + line.name + "_" + slave.name;
            const nlohmann::json device = {
                {"identifiers", {device_id}},
                {"name", slave.name},
                {"model", "klov32 slave at address " + std::to_string(slave.address) + " on line " + line.name}};
            // Three poll intervals without an answer make a value stale,
            // unless the file says otherwise.
            // With answers only on change a steady value is not sent again:
            // then nothing expires unless the file says so.
            int expire = c.discovery.expire_after_s;
            // Whole seconds, rounded down: 2500 ms gives 7500 / 1000 = 7. At 300 ms the division
            // gives 0, which would leave expire_after out below, hence the floor of 1.
            if (expire == 0 && !c.topics.answers_on_change) expire = std::max(1, 3 * slave.interval_ms / 1000);
            for (const field_spec &field : slave.fields) {
                nlohmann::json config = {
                    {"name", field.name},
                    {"unique_id", device_id + "_" + field.name},
                    {"object_id", device_id + "_" + field.name},
                    {"state_topic", t.slave(line, slave, "answer")},
                    {"value_template", "{{ value_json.fields." + field.name + " }}"},
                    {"availability", {{{"topic", t.status()}}, {{"topic", t.slave(line, slave, "status")}}}},
                    {"availability_mode", "all"},
                    {"payload_available", std::string(ONLINE)},
                    {"payload_not_available", std::string(OFFLINE)},
                    {"device", device}};
                if (!field.unit.empty()) config["unit_of_measurement"] = field.unit;
                if (expire > 0) config["expire_after"] = expire;
                // The node and object ids may hold letters, digits, '_' and '-'.
                std::string object = line.name + "_" + slave.name + "_" + field.name;
                // Only the topic is rewritten, "a.b" to "a_b"; the unique_id above keeps its dots.
                for (char &ch : object) {
                    if (ch == '.') ch = '_';
                }
                std::string node = c.gateway;
                for (char &ch : node) {
                    if (ch == '.') ch = '_';
                }
                out.push_back({c.discovery.prefix + "/sensor/klov_" + node + "/" + object + "/config", config.dump()});
            }
        }
    }
    return out;
}

std::string discovery_status_topic(const config &c) { return c.discovery.prefix + "/status"; }

}  // namespace klov::gateway
