// The rate a terminal runs at as the kernel reports it through termios2,
// for rates termios has no name for. Apart, because the kernel's terminal
// header cannot be included beside glibc's <termios.h>.
#ifndef TTY32_TESTS_KERNEL_RATE_H
#define TTY32_TESTS_KERNEL_RATE_H

#include <cstdint>

// The output and input rate, or -1 when TCGETS2 fails.
std::int32_t kernel_output_rate(int fd);
std::int32_t kernel_input_rate(int fd);

// Under qemu-user (the ARM suites) a terminal has no termios2: TCGETS2
// answers ENOSYS, as do TIOCGEXCL and TIOCSRS485, and qemu's termios
// translation keeps neither CMSPAR nor a rate above 460 800 baud. The reason
// to skip a test that needs any of these, on that terminal; nullptr on a
// kernel that has termios2.
const char *termios2_missing(int fd);

#define SKIP_WITHOUT_TERMIOS2(fd)                     \
    do {                                              \
        if (const char *why = termios2_missing(fd)) { \
            GTEST_SKIP() << why;                      \
        }                                             \
    } while (false)

#endif
