#include "bridge_end.hpp"
#include "core/errors.hpp"

namespace klov::tool {

// A virtual port is a pseudo-terminal, which Windows lacks.
std::unique_ptr<bridge_end> make_link_end(const std::string &, std::string &) {
    throw usage_error(
        "bridge --link needs a Linux host or a virtual COM pair: the virtual port is a pseudo-terminal, which "
        "Windows lacks (on Windows, bridge to a virtual COM port pair such as com0com with --to COMn)");
}

}  // namespace klov::tool
