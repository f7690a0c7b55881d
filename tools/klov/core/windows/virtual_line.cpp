#include "core/virtual_line.hpp"

namespace klov::tool {

// The virtual line is made of pseudo-terminals, which Windows lacks: no
// port of a Windows program is one of its links.
std::optional<virtual_line_pace> virtual_line_pace_of(const std::string &) { return std::nullopt; }

}  // namespace klov::tool
