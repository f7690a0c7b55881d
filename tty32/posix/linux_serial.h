// What tty32 asks of Linux beyond termios: any rate through termios2, the
// serial driver's RS-485 mode and low latency, and the latency timer of USB
// adapters in sysfs. Kept apart because the kernel's <asm/termbits.h>,
// which termios2 needs, cannot be included beside glibc's <termios.h>.
#ifndef TTY32_POSIX_LINUX_SERIAL_H
#define TTY32_POSIX_LINUX_SERIAL_H

#include <cstdint>

namespace tty32::linux_serial {

// Sets the input and output rate of the terminal to `baud` and reads back
// what the driver took. 0 when it is within 2 % of what was asked; EINVAL
// when it is further away (the driver rounded to a rate it can make);
// otherwise the errno of the failed call. ENOTTY where the kernel has no
// termios2.
int set_rate(int fd, std::int32_t baud);

// The rate the terminal runs at as the kernel reports it, or -1.
std::int32_t rate(int fd);

// Switches the driver's RS-485 mode on: RTS is raised while the driver
// sends and dropped after the last bit, with no delays before or after. 0,
// or the errno (ENOTTY for a device that has no RS-485 mode, such as a
// pseudo-terminal).
int enable_rs485(int fd);

// The same with turnaround delays in milliseconds (RTS raised before_ms
// before sending, dropped after_ms after) and, with rx_during_tx, the
// receiver kept on while sending. 0, or the errno (ENOTTY for a device
// that has no RS-485 mode).
int set_rs485(int fd, std::int32_t before_ms, std::int32_t after_ms, bool rx_during_tx);

// Asks the driver to hand received bytes over at once: ASYNC_LOW_LATENCY,
// and a latency timer of 1 ms where the device has one in sysfs (under
// sysfs_root, normally "/sys"). 0 when either took; otherwise ENOTTY when
// the device has neither (a pseudo-terminal), or the errno of the write to
// the latency timer (EACCES when it may not be written).
int enable_low_latency(int fd, const char *sysfs_root, const char *tty_name);

// The device's latency timer in milliseconds, as sysfs shows it under
// sysfs_root; -1 with errno ENOENT when the device has none.
std::int32_t latency_timer(const char *sysfs_root, const char *tty_name);

// Writes `ms` to the device's latency timer. 0, or the errno.
int set_latency_timer(const char *sysfs_root, const char *tty_name, std::int32_t ms);

}  // namespace tty32::linux_serial

#endif  // TTY32_POSIX_LINUX_SERIAL_H
