/*
 * tty32: a small serial-port library.
 *
 * Ports are opened by device name and then named by a small integer
 * identifier. The four operations ttyComStatInQue, ttyReadCommByte,
 * ttyFlushComm and ttyWriteCommBlock are all the klov32 library uses; the
 * others are for applications.
 *
 * At most 64 ports are open at once; their identifiers run from 0 to 63.
 * An identifier that is negative, out of range or not open gives 0 from
 * ttyComStatInQue and ttyReadCommByte and -1 from every other operation.
 *
 * Calling convention: __stdcall on 32-bit Windows, as for klov32; the
 * platform's C convention everywhere else.
 */
#ifndef TTY32_H
#define TTY32_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TTY32_STATIC)
#    define TTY32_API
#  elif defined(TTY32_BUILDING)
#    define TTY32_API __declspec(dllexport)
#  else
#    define TTY32_API __declspec(dllimport)
#  endif
#  define TTY32_CALL __stdcall
#else
#  if defined(TTY32_BUILDING)
#    define TTY32_API __attribute__((visibility("default")))
#  else
#    define TTY32_API
#  endif
#  define TTY32_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a serial device (a path such as "/dev/ttyUSB0", or "COM3" on
 * Windows) exclusively, raw 8N1 without flow control, at a standard baud
 * rate. A port identifier >= 0, or -1 with errno set (EINVAL for a rate
 * that is not supported, EMFILE when 64 ports are already open). */
TTY32_API int32_t TTY32_CALL ttyOpenPort(const char *device, int32_t baud);

/* Closes the port. 0 on success, -1 otherwise. */
TTY32_API int32_t TTY32_CALL ttyClosePort(int32_t port);

/* The number of received bytes waiting to be read; 0 when none wait. While
 * bytes already read from the device wait in the port's own buffer, the
 * result may count only those. */
TTY32_API int32_t TTY32_CALL ttyComStatInQue(int32_t port);

/* Waits up to timeout_ms milliseconds (a negative value waits without limit)
 * until at least one received byte waits; the result is that of
 * ttyComStatInQue at the end of the wait. */
TTY32_API int32_t TTY32_CALL ttyWaitInQue(int32_t port, int32_t timeout_ms);

/* Takes the oldest received byte into the low 8 bits of *cell without
 * waiting. 1 when a byte was taken, 0 when none was. */
TTY32_API int32_t TTY32_CALL ttyReadCommByte(int32_t port, int32_t *cell);

/* Discards what a queue holds: queue 0 the transmit queue, queue 1 the
 * receive queue. 0 on success, -1 otherwise. */
TTY32_API int32_t TTY32_CALL ttyFlushComm(int32_t port, int32_t queue);

/* Hands count bytes to the port for transmission, in order, waiting while
 * the device is busy for a bounded time. The number of bytes written, or -1
 * when the port or the arguments are invalid. */
TTY32_API int32_t TTY32_CALL ttyWriteCommBlock(int32_t port, const uint8_t *data, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* TTY32_H */
