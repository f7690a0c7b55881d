// The option reader of the test and benchmark programs, which their
// drivers start as child processes with "--flag [value]" arguments.
#pragma once

#include <string>

namespace klov::proc {

// Reads "--flag [value]" arguments: handle(flag, value) is called for each
// flag, where value() takes the argument behind it, and returns false for a
// flag it does not know. A missing value or an unknown flag ends the program
// through fail.
template <typename Handle>
void read_options(int argc, char **argv, void (*fail)(const std::string &), Handle handle) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail("missing value after " + flag);
            }
            return argv[++i];
        };
        if (!handle(flag, value)) {
            fail("unknown option " + flag);
        }
    }
}

}  // namespace klov::proc
