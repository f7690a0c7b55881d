// What the gateway says on stderr (the journal under systemd): one line at
// a time, "klov-gateway: " in front, from any thread.
#pragma once

#include <string>

namespace klov::gateway {

void say(const std::string &line);

}  // namespace klov::gateway
