// Home Assistant's discovery: one retained config per field of each slave
// that has fields, under PREFIX/sensor/NODE/OBJECT/config, sent at start and
// again whenever Home Assistant says it is online (PREFIX/status).
#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace klov::gateway {

struct discovery_message {
    std::string topic;
    std::string payload;
};

std::vector<discovery_message> discovery_messages(const config &c);

// The topic on which Home Assistant says it has (re)started.
std::string discovery_status_topic(const config &c);

}  // namespace klov::gateway
