// The standard streams as the operating system has them (posix/console.cpp,
// windows/console.cpp); output.cpp builds on this.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace klov::tool {

// Writes text to stream (stdout or stderr) and flushes it: true when all of
// it went, otherwise false with errno set. Text is UTF-8; a Windows console
// is given it as UTF-16, so that it shows right whatever its code page.
bool write_standard(std::FILE *stream, std::string_view text);

// The command line as UTF-8 strings, argv[0] first: argv itself on POSIX,
// the process's UTF-16 command line on Windows (whose argv is in the ANSI
// code page, which cannot hold every name).
std::vector<std::string> command_line(int argc, char **argv);

}  // namespace klov::tool
