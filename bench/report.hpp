// Formatting shared by the benchmark programs: every program prints its
// results as rows of one markdown table (workload, our figure, the reference
// measured in the same run, the ratio), which bench/run collects.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace klov::bench {

// A benchmark that cannot set up its measurement has nothing to report.
[[noreturn]] inline void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

inline std::string format(const char *pattern, double value) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Bytes per second in decimal units, as the targets are stated.
inline std::string rate_text(double bytes_per_second) {
    if (bytes_per_second >= 1e9) {
        return format("%.2f GB/s", bytes_per_second / 1e9);
    }
    return format("%.0f MB/s", bytes_per_second / 1e6);
}

inline void print_row(const std::string &workload, const std::string &ours, const std::string &reference,
                      const std::string &ratio) {
    std::printf("| %s | %s | %s | %s |\n", workload.c_str(), ours.c_str(), reference.c_str(), ratio.c_str());
    std::fflush(stdout);
}

}  // namespace klov::bench
