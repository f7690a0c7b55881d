// What klov line and klov demo say about a virtual line.
#pragma once

#include <string>

#include "relay.hpp"

namespace klov::tool {

// "a->b relayed 40, dropped 1, corrupted 0; b->a relayed 38, dropped 0, corrupted 0".
std::string line_counts(const klov::line::virtual_line &line);

}  // namespace klov::tool
