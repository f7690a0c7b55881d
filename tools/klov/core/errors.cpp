/*
 * Words errno values through strerror, except zero, which stands for no error.
 */
#include "errors.hpp"

#include <cstring>

namespace klov::tool {

std::string error_text(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

}  // namespace klov::tool
