// The back end of network lines, for both schemes ("rfc2217://host:port",
// "socket://host:port"); the scheme of each name picks the protocol.
#ifndef TTY32_NET_NETWORK_LINE_H
#define TTY32_NET_NETWORK_LINE_H

#include "../backend.h"

namespace tty32::net {

extern const backend NETWORK_BACKEND;

}  // namespace tty32::net

#endif  // TTY32_NET_NETWORK_LINE_H
