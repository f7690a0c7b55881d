/*
 * Prints through C stdio, so a line ends at its first NUL byte.
 */
#include "tool_error.hpp"

#include <cstdio>

namespace klov::tool {

void say(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace klov::tool
