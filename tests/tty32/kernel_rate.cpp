/*
 * Reads a descriptor's line rates with TCGETS2, which gives them as plain numbers, or -1 if the
 * call fails, and tells callers whether the kernel lacks termios2 altogether.
 */
#include "kernel_rate.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

std::int32_t kernel_output_rate(int fd) {
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<std::int32_t>(tio.c_ospeed) : -1;
}

std::int32_t kernel_input_rate(int fd) {
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<std::int32_t>(tio.c_ispeed) : -1;
}

const char *termios2_missing(int fd) {
    termios2 tio{};
    // Only ENOSYS counts as missing; another error, such as ENOTTY, concerns the descriptor and
    // not the kernel.
    if (ioctl(fd, TCGETS2, &tio) == 0 || errno != ENOSYS) {
        return nullptr;
    }
    return "this kernel (qemu-user) has no termios2: TCGETS2, TIOCGEXCL and TIOCSRS485 answer ENOSYS, and "
           "termios keeps neither CMSPAR nor a rate above 460800 baud";
}
