// The kinds of port tty32 opens, picked by the start of the device name. A
// name without a scheme of its own is a local serial device.
#include "backend.h"
#include "net/address.h"
#include "net/network_line.h"

namespace tty32 {

const port_kind PORT_KINDS[] = {
    {net::SCHEME_RFC2217, &net::NETWORK_BACKEND},
    {net::SCHEME_SOCKET, &net::NETWORK_BACKEND},
    {"", &LOCAL_BACKEND},
};

const std::size_t PORT_KIND_COUNT = sizeof PORT_KINDS / sizeof PORT_KINDS[0];

}  // namespace tty32
