// SIGHUP as a request to read the configuration again: a descriptor that
// is readable while one is pending, for the main loop's poll().
#pragma once

namespace klov::gateway {

// Installs the handler; the descriptor to wait for, -1 when none could be
// made.
int install_reload_handler();

// Takes the pending requests; true when there was one.
bool take_reload_request();

}  // namespace klov::gateway
