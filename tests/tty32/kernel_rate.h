// The rate a terminal runs at as the kernel reports it through termios2,
// for rates termios has no name for. Apart, because the kernel's terminal
// header cannot be included beside glibc's <termios.h>.
#ifndef TTY32_TESTS_KERNEL_RATE_H
#define TTY32_TESTS_KERNEL_RATE_H

#include <cstdint>

// The output and input rate, or -1 when TCGETS2 fails.
std::int32_t kernel_output_rate(int fd);
std::int32_t kernel_input_rate(int fd);

#endif
