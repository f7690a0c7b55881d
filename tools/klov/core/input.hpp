// Reading a command's input file, or stdin for "-".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace klov::tool {

// "standard input" for "-", the file name otherwise: how messages name it.
std::string input_name(const std::string &file);

// The whole content of a file, or of stdin for "-". Throws usage_error
// naming the file when it cannot be read.
std::vector<std::uint8_t> read_input(const std::string &file);

}  // namespace klov::tool
