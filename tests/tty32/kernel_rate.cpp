#include "kernel_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

std::int32_t kernel_output_rate(int fd) {
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<std::int32_t>(tio.c_ospeed) : -1;
}

std::int32_t kernel_input_rate(int fd) {
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<std::int32_t>(tio.c_ispeed) : -1;
}
