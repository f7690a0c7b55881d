/*
 * tty32: a small serial-port library.
 *
 * Ports are opened by device name and then named by a small integer
 * identifier. The four operations ttyComStatInQue, ttyReadCommByte,
 * ttyFlushComm and ttyWriteCommBlock are all the klov32 library uses; the
 * others are for applications.
 *
 * At most TTY32_PORT_MAX ports are open at once; their identifiers run from
 * 0 to TTY32_PORT_MAX - 1. A process reaches its limit of descriptors
 * (RLIMIT_NOFILE, 1024 by default on Linux) first unless it raises it.
 * An identifier that is negative, out of range or not open gives 0 from
 * ttyComStatInQue and ttyReadCommByte and -1 with errno EBADF from every
 * other operation.
 *
 * A lost device (a USB adapter pulled out, a pseudo-terminal whose other
 * side closed, a terminal that was hung up, a read or write the OS fails)
 * is told apart from an empty line: from the failure on, ttyComStatInQue,
 * ttyWaitInQue, ttyFlushComm and ttyWriteCommBlock return -1 with errno set
 * (EIO, or on POSIX systems the error the OS gave, such as ENXIO) and
 * ttyReadCommByte returns 0, until the port is closed. Bytes the port had
 * already taken from the device are delivered first; what the OS still held
 * is gone with the device (a hangup discards it).
 *
 * Every operation returns within a bounded time unless it is asked to wait
 * without limit (ttyWaitInQue with a negative timeout).
 *
 * Threads: ports may be opened and closed from several threads at once; of
 * two closes of one port exactly one succeeds. One port serves one thread at
 * a time, and must not be closed while another thread still uses it.
 *
 * Calling convention: __stdcall on 32-bit Windows, as for klov32; the
 * platform's C convention everywhere else.
 */
#ifndef TTY32_H
#define TTY32_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TTY32_STATIC)
#define TTY32_API
#elif defined(TTY32_BUILDING)
#define TTY32_API __declspec(dllexport)
#else
#define TTY32_API __declspec(dllimport)
#endif
#define TTY32_CALL __stdcall
#else
#if defined(TTY32_BUILDING)
#define TTY32_API __attribute__((visibility("default")))
#else
#define TTY32_API
#endif
#define TTY32_CALL
#endif

/* The most ports open at once. */
#define TTY32_PORT_MAX 4096

/* Flags of ttyOpenPortEx. */
#define TTY32_FLOW_RTSCTS 0x1 /* hardware flow control on RTS and CTS */
#define TTY32_RS485 0x2       /* the driver switches the RS-485 transmitter with RTS */
#define TTY32_LOW_LATENCY 0x4 /* the driver hands received bytes over at once */
/* TTY32_RS485: RTS is raised while the driver sends and dropped after the
 * last stop bit, without delays (Linux TIOCSRS485, Windows
 * RTS_CONTROL_TOGGLE). Adapters whose driver switches the transmitter
 * itself (most USB RS-485 adapters, FTDI with TXDEN) do not need it; UARTs
 * wired to an RS-485 transceiver's driver enable through RTS do.
 * TTY32_LOW_LATENCY: ASYNC_LOW_LATENCY, and a latency timer of 1 ms where
 * sysfs shows one (USB adapters), on Linux. */
#define TTY32_LINE_TIME 0x8 /* on a pseudo-terminal, writes take the line's time */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a serial device exclusively, raw, without flow control, with eight
 * data bits, no parity and one stop bit: ttyOpenPortEx(device, baud, "8N1",
 * 0). */
TTY32_API int32_t TTY32_CALL ttyOpenPort(const char *device, int32_t baud);

/* Opens a serial device: a path such as "/dev/ttyUSB0", or "COM3" on
 * Windows. The port is raw (no character is translated or acted on) and
 * starts with both queues empty: whatever the device held from before the
 * open is discarded.
 *
 * mode: data bits 7 or 8, parity N (none), E (even), O (odd), M (mark) or
 * S (space) in either case, stop bits 1 or 2, as in "8E1" or "8e1"; NULL is
 * "8N1". flags: any of
 * TTY32_FLOW_RTSCTS, TTY32_RS485, TTY32_LOW_LATENCY and TTY32_LINE_TIME.
 *
 * TTY32_LINE_TIME is for virtual lines: a pseudo-terminal has no line, and
 * its kernel reports written bytes gone as soon as it has taken them. With
 * the flag, a write to one also waits the time the bytes need at the port's
 * settings, as on a UART, so that a reply timer started after the write
 * counts from when a real line would be free (a paced virtual line behind
 * the pty is sending them meanwhile). On other devices it changes nothing.
 *
 * The device is held exclusively: a second open of it, by this process or
 * another, privileged or not, fails with EBUSY while the port is open.
 *
 * A port identifier >= 0, or -1 with errno set: EINVAL for a null or empty
 * name, a rate outside 50..12 000 000, a mode or flag not listed above, or a
 * setting the device or OS refuses (mark and space parity where the OS has
 * none, a rate the driver cannot make within 2 %); ENOTTY for a device that
 * is not a terminal, or that cannot do what TTY32_RS485 or TTY32_LOW_LATENCY
 * ask (a pseudo-terminal cannot; Windows has no low latency); EACCES when
 * the latency timer may not be written; EBUSY
 * for a device that is held; ENOSPC when TTY32_PORT_MAX ports are already
 * open; EMFILE when the process may open no more descriptors; ENOENT,
 * EACCES and the like as the OS reports them. For a network line: ENXIO
 * when the host name has no address, EAGAIN when no name server answered
 * for it, ECONNREFUSED, EHOSTUNREACH or ETIMEDOUT when the connection
 * cannot be made. */
TTY32_API int32_t TTY32_CALL ttyOpenPortEx(const char *device, int32_t baud, const char *mode, int32_t flags);

/* The latency timer of a serial device in milliseconds: how long a USB
 * adapter holds received bytes before it hands them over (16 by default on
 * FTDI chips; TTY32_LOW_LATENCY sets 1). The device need not be open. -1
 * with errno: ENOENT when the device has no latency timer (a UART, a
 * pseudo-terminal) or does not exist, ENOTTY where the OS shows none
 * (Windows) or for a network line, EINVAL for a null or empty name. */
TTY32_API int32_t TTY32_CALL ttyGetLatencyTimer(const char *device);

/* Closes the port and releases the device. 0 on success, -1 otherwise (the
 * port is closed either way when the identifier named one). */
TTY32_API int32_t TTY32_CALL ttyClosePort(int32_t port);

/* The number of received bytes waiting to be read; 0 when none wait; -1
 * with errno after the device is lost. The count may fall short of what the
 * OS holds: while bytes already taken from the device wait in the port's
 * own buffer, the result counts only those; it is not 0 exactly when a byte
 * can be read. One exception saves a system call for callers that wait:
 * after ttyWaitInQue took fewer bytes than the OS could have handed over
 * (it held no more then), the first query that finds them all read gives 0
 * without asking the OS again; the next query or wait asks it. */
TTY32_API int32_t TTY32_CALL ttyComStatInQue(int32_t port);

/* Waits up to timeout_ms milliseconds (a negative value waits without limit)
 * until at least one received byte waits, and returns as soon as one does.
 * The result is what ttyComStatInQue would give then: a count > 0, 0 when
 * the time passed, -1 with errno when the device is lost (also when it is
 * lost during the wait). */
TTY32_API int32_t TTY32_CALL ttyWaitInQue(int32_t port, int32_t timeout_ms);

/* As ttyWaitInQue, and also ends the wait, with 0, as soon as the handle
 * wake is ready: on POSIX a descriptor that turns readable (an eventfd or
 * the read end of a pipe), on Windows an event that is set (or, on a
 * network line, found set within 20 ms). The handle is only looked at,
 * never read or reset: that is the caller's. A negative wake waits as
 * ttyWaitInQue does. So a thread that must stop another's wait sets the
 * handle (from any thread), and the waiting thread returns at once. */
TTY32_API int32_t TTY32_CALL ttyWaitInQueEx(int32_t port, int32_t timeout_ms, intptr_t wake);

/* The handle an event loop waits on for the port's received bytes, in
 * *handle: on POSIX systems a descriptor to poll for reading (POLLIN; a
 * hangup shows as POLLHUP), on Windows an event handle for
 * WaitForMultipleObjects (a read of one byte is started that sets it when a
 * byte arrives; the byte comes first from the next read). It stays the
 * port's: never close, read or reset it. 0 with the handle set; a count > 0
 * when bytes already wait in the port's own buffer (read them first: the
 * handle would not show them; *handle is then not written); -1 with errno:
 * EBADF, EINVAL for a null handle, ENOTSUP where the port has none (a
 * network line on Windows), or the device's errno when it is lost. Ask
 * again before each wait: the handle of a port does not change while it is
 * open, but the count does. */
TTY32_API int32_t TTY32_CALL ttyGetWaitHandle(int32_t port, intptr_t *handle);

/* Takes the oldest received byte into *cell (the whole cell, 0 to 255)
 * without waiting. 1 when a byte was taken, 0 when none was (none waits, the
 * cell is null, the port is invalid or the device lost); the cell is written
 * only when a byte is taken. */
TTY32_API int32_t TTY32_CALL ttyReadCommByte(int32_t port, int32_t *cell);

/* Discards what a queue holds: queue 0 the transmit queue, queue 1 the
 * receive queue (with the bytes in the port's own buffer). 0 on success; -1
 * with errno EINVAL for any other queue number (nothing is discarded), or
 * with the device's errno when it is lost. */
TTY32_API int32_t TTY32_CALL ttyFlushComm(int32_t port, int32_t queue);

/* Sends count bytes, in order, and returns when they have left the port
 * (the OS's drain: tcdrain, FlushFileBuffers), so that a reply timer started
 * next counts from the end of transmission. With RTS/CTS flow control the
 * drain covers the OS's queue but not the UART's own few bytes of FIFO, and
 * on Windows only the write's own timeouts; on a pseudo-terminal see
 * TTY32_LINE_TIME. The whole call takes at most twice the time the bytes
 * need on the line at the port's settings plus 100 ms; when that time passes
 * first (a stalled line), the result is the number of bytes taken so far. A
 * count of 0 gives 0 without touching the device.
 * -1 with errno EINVAL for a negative count or null data with count > 0
 * (nothing is sent), and -1 with the device's errno when the device fails
 * before any byte is taken; a failure after some bytes gives their number,
 * and the next call -1. */
TTY32_API int32_t TTY32_CALL ttyWriteCommBlock(int32_t port, const uint8_t *data, int32_t count);

/* As ttyWriteCommBlock, but returns as soon as the OS has taken the bytes
 * into its transmit queue, without waiting until they have left the port:
 * an event loop's send. *left_us (may be NULL) is then the time in
 * microseconds until the last of them will have left the line, from the
 * port's settings and the bytes handed over before that are still on their
 * way (on a pseudo-terminal with TTY32_LINE_TIME the time a line would
 * take); 0 where the port has no line time (a pseudo-terminal without
 * TTY32_LINE_TIME, a network line, whose kernel has taken them when the call
 * returns). The call waits only while the OS queue is full, within the
 * bound of ttyWriteCommBlock. Results and errno as ttyWriteCommBlock's. */
TTY32_API int32_t TTY32_CALL ttyQueueCommBlock(int32_t port, const uint8_t *data, int32_t count, int32_t *left_us);

/* Flags of ttySetRs485. */
#define TTY32_RS485_RX_DURING_TX 0x1 /* the receiver stays on while the driver sends */

/* The longest turnaround delay ttySetRs485 takes, in milliseconds (what
 * Linux's serial core takes). */
#define TTY32_RS485_DELAY_MAX 100

/* Switches the driver's RS-485 mode on for an open local device, as
 * TTY32_RS485 does at the open, with turnaround delays: RTS is raised
 * delay_before_ms before the first bit of a transmission and dropped
 * delay_after_ms after its last (Linux TIOCSRS485 delay_rts_before_send and
 * delay_rts_after_send, for transceivers that need time to switch, or a
 * slave that answers too soon). TTY32_RS485_RX_DURING_TX keeps the receiver
 * on while sending (SER_RS485_RX_DURING_TX), so that the port hears its own
 * bytes, as on a two-wire bus whose transceiver echoes them.
 *
 * 0 on success; -1 with errno: EBADF for a port that is not open, EINVAL for
 * a delay outside 0..TTY32_RS485_DELAY_MAX or a flag not listed above,
 * ENOTTY for a device without an RS-485 mode (a pseudo-terminal, a network
 * line, a driver that has none), ENOTSUP on Windows for a delay or
 * TTY32_RS485_RX_DURING_TX: its serial driver settings (DCB) have no field
 * for them; without them it sets RTS_CONTROL_TOGGLE as TTY32_RS485 does. A
 * refusal is not the loss of the device: the port works on as before. */
TTY32_API int32_t TTY32_CALL ttySetRs485(int32_t port, int32_t delay_before_ms, int32_t delay_after_ms, int32_t flags);

/* Directions of the bytes an observer is shown. */
#define TTY32_RECEIVED 0 /* taken from the device into the port's buffer */
#define TTY32_SENT 1     /* handed to the device by ttyWriteCommBlock */

/* An observer of a port's traffic: shown every run of bytes the port takes
 * from the device (TTY32_RECEIVED) and every run it hands to the device
 * (TTY32_SENT), in the order they pass. */
typedef void(TTY32_CALL *tty32_observer)(void *context, int32_t direction, const uint8_t *bytes, int32_t count);

/* Sets the observer of an open port; a null fn removes it. From then on the
 * observer is called, on the thread that makes the port call and before
 * that call returns, with context and each run of bytes: received bytes
 * when a read of the device takes them into the port's buffer, before
 * ttyReadCommByte hands them out one by one (a receive flush may discard
 * some of them afterwards; what it discards in the OS was never taken and
 * is not shown); sent bytes as soon as the device has taken them, before
 * the wait until they have left. count is at least 1; the bytes are valid
 * during the call only. An observer must not call tty32 on the same
 * port, and should return quickly: it delays the port call that shows the
 * bytes. Set it from the thread that uses the port. Closing the port
 * forgets its observer; a port opened later starts without one.
 * 0 on success; -1 with errno EBADF for a port that is not open. */
TTY32_API int32_t TTY32_CALL ttySetObserver(int32_t port, tty32_observer fn, void *context);

#ifdef __cplusplus
}
#endif

#endif /* TTY32_H */
