// The tool's strings are UTF-8 on every system; Windows names files and
// writes to consoles in UTF-16.
#pragma once

#include <string>

namespace klov::tool {

// UTF-8 as UTF-16, and back; an invalid sequence becomes U+FFFD.
std::wstring wide_text(const std::string &utf8);
std::string utf8_text(const std::wstring &wide);

}  // namespace klov::tool
