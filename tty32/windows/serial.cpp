// tty32's local serial devices on Windows: COM ports through the Win32
// communications API. Only calls to the OS live here; the checks, the
// receive buffer and the results are the front's.
//
// The port is opened for overlapped I/O, and every read, write and wait is
// one request whose end the calling thread waits for on an event, in the
// kernel, with a bound; a request still running at the bound is cancelled.
//
// The wait for input is a read of one byte that ends as soon as a byte
// arrives (the read timeouts below), not WaitCommEvent: Wine, which the
// tests run under, ends every WaitCommEvent at once with "operation
// aborted" on a COM port that it maps to a pseudo-terminal, while a pending
// read waits in the kernel there as on a driver. The byte such a wait takes
// is kept here and handed out first by the next read, and counted in the
// receive queue meanwhile.
#include <tty32.h>

#include "../backend.h"

#include <windows.h>

#include <errno.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace tty32 {
namespace {

// The longest device name taken, with the "\\.\" prefix added to it.
constexpr std::size_t MAX_DEVICE_NAME = 260;

// A write's own bound beyond twice the time its bytes need on the line, as
// the front bounds the whole call.
constexpr DWORD WRITE_SLACK_MS = 100;

// The bound of a read of bytes the driver already holds: it ends at once,
// so the bound only keeps a misbehaving driver from holding the caller.
constexpr DWORD READ_BOUND_MS = 100;

// What one open port needs beside its handle: an event for each kind of
// request, since a write may run on one thread while another waits for
// input, and the byte the last wait took.
struct overlapped_port {
    HANDLE wait_event = nullptr;
    HANDLE read_event = nullptr;
    HANDLE write_event = nullptr;
    bool holding = false;
    std::uint8_t held = 0;
    // A read of one byte into held left running for a caller's event loop
    // (ttyGetWaitHandle), its end shown by wait_event: armed until the
    // next read, wait, purge or close collects it.
    bool armed = false;
    OVERLAPPED armed_request{};
};

std::array<overlapped_port, PORT_COUNT> ports;

HANDLE handle_of(const port_io &io) { return reinterpret_cast<HANDLE>(io.native); }

overlapped_port &port_of(const port_io &io) { return ports[io.index]; }

// Builds the name that CreateFileA takes: "COM3" becomes "\\.\COM3", which
// also reaches ports numbered 10 and above; a name that already starts with
// "\\" is taken as it is. False when the name does not fit.
bool device_path(const char *device, char (&path)[MAX_DEVICE_NAME + 1]) {
    std::size_t length = 0;
    while (device[length] != '\0') {
        if (length >= MAX_DEVICE_NAME) {
            return false;
        }
        ++length;
    }
    const bool prefixed = device[0] == '\\' && device[1] == '\\';
    const char *prefix = prefixed ? "" : "\\\\.\\";
    std::size_t out = 0;
    for (const char *p = prefix; *p != '\0'; ++p) {
        path[out++] = *p;
    }
    if (out + length > MAX_DEVICE_NAME) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        path[out++] = device[i];
    }
    path[out] = '\0';
    return true;
}

// A failure of a port that was open: whatever the OS says (the device was
// removed, the driver aborted the request, the handle went bad), the device
// can no longer be used.
std::int32_t lost() { return -EIO; }

int errno_from_win32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    // Windows refuses a second open of a COM port with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_SUPPORTED:
        return ENOTTY;
    default:
        return EIO;
    }
}

BYTE parity_of(char parity) {
    switch (parity) {
    case 'E':
        return EVENPARITY;
    case 'O':
        return ODDPARITY;
    case 'M':
        return MARKPARITY;
    case 'S':
        return SPACEPARITY;
    default:
        return NOPARITY;
    }
}

// Raw mode at the given settings, and timeouts that make a read return at
// once with whatever the driver holds (or with the first byte to arrive)
// and bound a write. 0 or an errno value.
int configure(HANDLE handle, const line_settings &settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        return ENOTTY;
    }
    const bool rtscts = (settings.flags & TTY32_FLOW_RTSCTS) != 0;
    dcb.BaudRate = static_cast<DWORD>(settings.baud);
    dcb.ByteSize = static_cast<BYTE>(settings.data_bits);
    dcb.Parity = parity_of(settings.parity);
    dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity == 'N' ? FALSE : TRUE;
    dcb.fOutxCtsFlow = rtscts ? TRUE : FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    if (rtscts) {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if ((settings.flags & TTY32_RS485) != 0) {
        dcb.fRtsControl = RTS_CONTROL_TOGGLE;  // RTS high while the driver sends
    } else {
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb)) {
        const DWORD error = GetLastError();
        // A driver that takes the same settings without toggling RTS cannot
        // do RS-485.
        if (dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            if (SetCommState(handle, &dcb)) {
                return ENOTTY;
            }
        }
        return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ? EINVAL : errno_from_win32(error);
    }
    // What the driver took: a rate it cannot make within 2 % is refused. A
    // driver refuses data bits, parity and stop bits it cannot do in
    // SetCommState already; they are not compared, because a COM port that
    // Wine maps to a pseudo-terminal reports them as that carries bytes (8
    // data bits, no parity) whatever was set.
    DCB applied{};
    applied.DCBlength = sizeof applied;
    if (!GetCommState(handle, &applied)) {
        return ENOTTY;
    }
    const std::int64_t off = static_cast<std::int64_t>(applied.BaudRate) - settings.baud;
    if ((off < 0 ? -off : off) * 50 > settings.baud) {
        return EINVAL;
    }
    if ((settings.flags & TTY32_RS485) != 0 && applied.fRtsControl != RTS_CONTROL_TOGGLE) {
        return ENOTTY;
    }
    // Windows has no call for a driver's latency (FTDI keeps it in the
    // driver's settings).
    if ((settings.flags & TTY32_LOW_LATENCY) != 0) {
        return ENOTTY;
    }

    const DWORD bits = static_cast<DWORD>(bits_per_character(settings));
    const DWORD baud = static_cast<DWORD>(settings.baud);
    const DWORD ms_per_byte = (bits * 1000 + baud - 1) / baud;
    // A read returns at once with the bytes the driver holds; when it holds
    // none, the read ends as soon as one arrives. The constant is the
    // largest the API takes: the caller's bound ends the read before it.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
    timeouts.WriteTotalTimeoutMultiplier = 2 * ms_per_byte;
    timeouts.WriteTotalTimeoutConstant = WRITE_SLACK_MS;
    return SetCommTimeouts(handle, &timeouts) ? 0 : errno_from_win32(GetLastError());
}

// Collects the armed read: with wait, until it ends; without, only when it
// has. True when it is no longer running; a byte it took is held. A read
// that failed leaves nothing held; the next driver query reports the loss.
bool collect_armed(HANDLE handle, overlapped_port &port, bool wait) {
    if (!port.armed) {
        return true;
    }
    DWORD count = 0;
    if (!GetOverlappedResult(handle, &port.armed_request, &count, wait ? TRUE : FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) {
            return false;
        }
        count = 0;
    }
    port.armed = false;
    port.holding = port.holding || count > 0;
    return true;
}

// Ends the armed read at once, keeping a byte it took.
void cancel_armed(HANDLE handle, overlapped_port &port) {
    if (port.armed) {
        CancelIoEx(handle, &port.armed_request);
        collect_armed(handle, port, true);
    }
}

void close_events(overlapped_port &port) {
    for (HANDLE *event : {&port.wait_event, &port.read_event, &port.write_event}) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
    port.holding = false;
}

// Manual-reset events, one per kind of request. False when one cannot be
// made.
bool make_events(overlapped_port &port) {
    for (HANDLE *event : {&port.wait_event, &port.read_event, &port.write_event}) {
        *event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (*event == nullptr) {
            close_events(port);
            return false;
        }
    }
    return true;
}

// The result of one overlapped request.
struct request_result {
    bool ok = false;   // it ended without an error, or was cut at the bound
    bool cut = false;  // it ran until the bound and was cancelled
    DWORD count = 0;   // bytes it moved
};

// Waits up to timeout_ms (negative: without limit) for a request that
// started with `started` (the result of ReadFile or WriteFile) to end. A
// request still running at the bound is cancelled, and its end waited for,
// since the driver may still have moved bytes before the cancel took hold.
// A wake event, unless null, ends the wait as the bound does (woken tells).
request_result finish_request(HANDLE handle, OVERLAPPED &request, BOOL started, std::int32_t timeout_ms,
                              HANDLE wake = nullptr, bool *woken = nullptr) {
    request_result result;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return result;
    }
    if (!started) {
        const DWORD bound = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
        const HANDLE events[2] = {request.hEvent, wake};
        const DWORD waited = WaitForMultipleObjects(wake != nullptr ? 2 : 1, events, FALSE, bound);
        if (waited == WAIT_OBJECT_0 + 1) {
            *woken = true;
        }
        if (waited == WAIT_TIMEOUT || waited == WAIT_OBJECT_0 + 1) {
            CancelIoEx(handle, &request);
            result.cut = true;
        } else if (waited != WAIT_OBJECT_0) {
            CancelIoEx(handle, &request);
        }
    }
    if (GetOverlappedResult(handle, &request, &result.count, TRUE)) {
        result.ok = true;
    } else {
        result.ok = result.cut && GetLastError() == ERROR_OPERATION_ABORTED;
    }
    return result;
}

OVERLAPPED request_on(HANDLE event) {
    OVERLAPPED request{};
    request.hEvent = event;
    ResetEvent(event);
    return request;
}

int windows_open(port_io &io, const char *device) {
    char path[MAX_DEVICE_NAME + 1];
    if (!device_path(device, path)) {
        return EINVAL;
    }
    // No sharing: the port is this process's alone while it is open.
    const HANDLE handle =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return errno_from_win32(GetLastError());
    }
    overlapped_port &port = port_of(io);
    int error = configure(handle, io.settings);
    if (error == 0 && !make_events(port)) {
        error = ENOMEM;
    }
    if (error != 0) {
        CloseHandle(handle);
        return error;
    }
    port.holding = false;
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    io.native = reinterpret_cast<std::intptr_t>(handle);
    // FlushFileBuffers returns once the driver has sent everything.
    io.drain_empties = true;
    io.merge_flushes = true;
    return 0;
}

int windows_close(port_io &io) {
    cancel_armed(handle_of(io), port_of(io));
    const BOOL closed = CloseHandle(handle_of(io));
    close_events(port_of(io));
    io.native = -1;
    return closed ? 0 : EIO;
}

// The bytes waiting in the driver's receive queue, or -errno. This is also
// where a removed device shows: ReadFile of an empty queue may succeed with
// nothing even then.
std::int32_t driver_in_queue(HANDLE handle) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle, &errors, &status)) {
        return lost();
    }
    return status.cbInQue > static_cast<DWORD>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(status.cbInQue);
}

// The held byte first, then what the driver holds, without waiting for
// more.
std::int32_t windows_read(port_io &io, std::uint8_t *into, std::int32_t size) {
    overlapped_port &port = port_of(io);
    // While the armed read runs, the driver hands its first byte to it:
    // nothing can be read before it ends.
    if (!collect_armed(handle_of(io), port, false)) {
        return 0;
    }
    const std::int32_t waiting = driver_in_queue(handle_of(io));
    if (waiting < 0) {
        return waiting;
    }
    std::int32_t taken = 0;
    if (port.holding && size > 0) {
        into[0] = port.held;
        port.holding = false;
        taken = 1;
    }
    const std::int32_t room = size - taken;
    if (waiting == 0 || room == 0) {
        return taken;
    }
    // Never more than the driver holds, so that the read ends at once.
    const DWORD asked = static_cast<DWORD>(waiting < room ? waiting : room);
    OVERLAPPED request = request_on(port.read_event);
    const BOOL started = ReadFile(handle_of(io), into + taken, asked, nullptr, &request);
    const request_result result = finish_request(handle_of(io), request, started, READ_BOUND_MS);
    if (!result.ok) {
        return taken > 0 ? taken : lost();
    }
    return taken + static_cast<std::int32_t>(result.count);
}

// A read of one byte, which ends when the byte arrives; the byte is held for
// the next read.
std::int32_t windows_wait_readable(port_io &io, std::int32_t timeout_ms, std::intptr_t wake) {
    overlapped_port &port = port_of(io);
    const HANDLE wake_event = wake == NO_WAKE ? nullptr : reinterpret_cast<HANDLE>(wake);
    if (port.armed) {
        // The armed read is the wait: its end sets wait_event. A bound
        // that passes leaves it running for the event loop.
        const HANDLE events[2] = {port.wait_event, wake_event};
        const DWORD bound = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
        const DWORD waited = WaitForMultipleObjects(wake_event != nullptr ? 2 : 1, events, FALSE, bound);
        if (waited == WAIT_OBJECT_0 + 1) {
            return WOKEN;
        }
        if (waited != WAIT_OBJECT_0) {
            return 0;
        }
        collect_armed(handle_of(io), port, true);
        return port.holding ? 1 : lost();
    }
    if (port.holding) {
        return 1;
    }
    const std::int32_t waiting = driver_in_queue(handle_of(io));
    if (waiting != 0) {
        return waiting > 0 ? 1 : waiting;
    }
    if (timeout_ms == 0) {
        return 0;
    }
    OVERLAPPED request = request_on(port.wait_event);
    const BOOL started = ReadFile(handle_of(io), &port.held, 1, nullptr, &request);
    bool woken = false;
    const request_result result = finish_request(handle_of(io), request, started, timeout_ms, wake_event, &woken);
    if (!result.ok) {
        return lost();
    }
    if (result.count > 0) {
        port.holding = true;
        return 1;
    }
    if (result.cut) {
        return woken ? WOKEN : 0;
    }
    // A read that ended with nothing before its bound: the driver gave up on
    // the device (a hung-up line reads as an end of file).
    return lost();
}

// WriteFile may hand over fewer bytes than asked when the port's write
// timeout, or the caller's bound, ends it; the front writes the rest in
// another round.
std::int32_t windows_write(port_io &io, const std::uint8_t *data, std::int32_t size, std::int32_t timeout_ms) {
    OVERLAPPED request = request_on(port_of(io).write_event);
    const BOOL started = WriteFile(handle_of(io), data, static_cast<DWORD>(size), nullptr, &request);
    const request_result result = finish_request(handle_of(io), request, started, timeout_ms < 0 ? 0 : timeout_ms);
    if (!result.ok) {
        return result.count > 0 ? static_cast<std::int32_t>(result.count) : lost();
    }
    return static_cast<std::int32_t>(result.count);
}

// FlushFileBuffers returns when the driver has sent what it holds. Without
// flow control that takes at most the line time of the bytes just written;
// with RTS/CTS the far end may hold the line for ever, so the write's own
// timeouts are the only bound and the drain is not waited for.
std::int32_t windows_drain(port_io &io, std::int64_t line_left_us, std::int32_t timeout_ms) {
    (void)line_left_us;
    (void)timeout_ms;
    if ((io.settings.flags & TTY32_FLOW_RTSCTS) != 0) {
        return 1;
    }
    return FlushFileBuffers(handle_of(io)) ? 0 : lost();
}

std::int32_t windows_purge(port_io &io, queue_kind queue) {
    const DWORD which = queue == queue_kind::transmit  ? PURGE_TXCLEAR
                        : queue == queue_kind::receive ? PURGE_RXCLEAR
                                                       : PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (queue != queue_kind::transmit) {
        cancel_armed(handle_of(io), port_of(io));
        port_of(io).holding = false;
    }
    return PurgeComm(handle_of(io), which) ? 0 : lost();
}

// The DCB has no turnaround delays and no setting for the receiver while
// sending: those are refused; RS-485 mode alone is RTS_CONTROL_TOGGLE.
int windows_set_rs485(port_io &io, std::int32_t before_ms, std::int32_t after_ms, bool rx_during_tx) {
    if (before_ms != 0 || after_ms != 0 || rx_during_tx) {
        return ENOTSUP;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_of(io), &dcb)) {
        return ENOTTY;
    }
    const DCB before = dcb;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    if (!SetCommState(handle_of(io), &dcb)) {
        return ENOTTY;
    }
    DCB applied{};
    applied.DCBlength = sizeof applied;
    if (!GetCommState(handle_of(io), &applied) || applied.fRtsControl != RTS_CONTROL_TOGGLE) {
        // A driver that cannot toggle RTS keeps the port as it was.
        DCB restore = before;
        SetCommState(handle_of(io), &restore);
        return ENOTTY;
    }
    return 0;
}

// The event of a one-byte read that is left running; set at once when a
// byte is already held or waits in the driver.
std::intptr_t windows_wait_handle(port_io &io) {
    overlapped_port &port = port_of(io);
    if (port.armed) {
        return reinterpret_cast<std::intptr_t>(port.wait_event);
    }
    const std::int32_t waiting = port.holding ? 1 : driver_in_queue(handle_of(io));
    if (waiting < 0) {
        return waiting;
    }
    if (waiting > 0) {
        SetEvent(port.wait_event);
        return reinterpret_cast<std::intptr_t>(port.wait_event);
    }
    port.armed_request = request_on(port.wait_event);
    if (!ReadFile(handle_of(io), &port.held, 1, nullptr, &port.armed_request) && GetLastError() != ERROR_IO_PENDING) {
        return lost();
    }
    // Ended at once or running: either way its end has set, or will set,
    // the event, and the next read collects it.
    port.armed = true;
    return reinterpret_cast<std::intptr_t>(port.wait_event);
}

}  // namespace

std::int32_t latency_timer_of(const char *) {
    errno = ENOTTY;
    return -1;
}

const backend LOCAL_BACKEND = {
    windows_open,  windows_close, windows_read,      windows_wait_readable, windows_write,
    windows_drain, windows_purge, windows_set_rs485, windows_wait_handle,
};

}  // namespace tty32
