// tty32 on Windows: serial ports through the Win32 communications API.
//
// Every open port lives in one slot of a fixed table; its identifier is the
// slot's index. A slot holds the port's handle and a receive buffer that is
// refilled by one ReadFile of up to its whole size, so that taking a packet
// byte by byte costs a few system calls instead of two per byte. Reads never
// wait: the port's timeouts make ReadFile return at once with what the
// driver holds. Nothing is allocated and nothing is locked.
//
// Threads: a slot is claimed and released with atomic operations, so ports may
// be opened and closed from several threads at once. One port serves one
// thread at a time: its receive buffer is not guarded, and a port must not be
// closed while another thread still uses it.
#include <tty32.h>

#include <windows.h>

#include <errno.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

// At most this many ports are open at once; identifiers run from 0 to
// kPortCount - 1, as on every platform.
constexpr std::size_t kPortCount = 64;

// Size of each port's receive buffer, and the most one refill reads.
constexpr std::size_t kReceiveBufferSize = 4096;

// The longest device name taken, with the "\\.\" prefix added to it.
constexpr std::size_t kMaxDeviceName = 260;

// Bound of one ttyWriteCommBlock: this much time, plus twice the time the
// bytes take on the line at the port's rate (ten bits per byte for 8N1).
constexpr DWORD kWriteSlackMs = 1000;
constexpr DWORD kBitsPerByte = 10;

// How often ttyWaitInQue looks at the receive queue.
constexpr DWORD kWaitPollMs = 1;

// Values of Slot::state.
constexpr int kFree = 0;
constexpr int kReserved = 1;  // taken by a ttyOpenPort that has not finished
constexpr int kOpen = 2;

struct Slot {
    std::atomic<int> state{kFree};
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Received bytes not yet taken are buffer[head, tail).
    std::size_t head = 0;
    std::size_t tail = 0;
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
};

std::array<Slot, kPortCount> slots;

// The rates taken: the standard rates of the other platforms' tty32 and the
// CBR_ rates of the Win32 API between them.
constexpr std::int32_t kRates[] = {
    50,     75,     110,    134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   14400,   19200,   38400,   56000,   57600,   115200,  128000,
    230400, 256000, 460800, 500000,  576000,  921600,  1000000, 1152000, 1500000, 2000000,
    2500000, 3000000, 3500000, 4000000,
};

bool supported_rate(std::int32_t baud) {
    for (std::int32_t rate : kRates) {
        if (rate == baud) {
            return true;
        }
    }
    return false;
}

// The slot of an open port, or null for an identifier that names none.
Slot *open_slot(std::int32_t port) {
    if (port < 0 || static_cast<std::size_t>(port) >= kPortCount) {
        return nullptr;
    }
    Slot &slot = slots[static_cast<std::size_t>(port)];
    return slot.state.load(std::memory_order_acquire) == kOpen ? &slot : nullptr;
}

std::size_t buffered(const Slot &slot) { return slot.tail - slot.head; }

// Builds the name that CreateFileA takes: "COM3" becomes "\\.\COM3", which
// also reaches ports numbered 10 and above; a name that already starts with
// "\\" is taken as it is. False when the name does not fit.
bool device_path(const char *device, char (&path)[kMaxDeviceName + 1]) {
    std::size_t length = 0;
    while (device[length] != '\0') {
        if (length >= kMaxDeviceName) {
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
    if (out + length > kMaxDeviceName) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        path[out++] = device[i];
    }
    path[out] = '\0';
    return true;
}

int errno_from_win32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

// Raw 8N1 at baud without flow control, and timeouts that make a read return
// at once with whatever the driver holds and bound a write.
bool configure(HANDLE handle, std::int32_t baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        return false;
    }
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb)) {
        return false;
    }

    const DWORD ms_per_byte = (kBitsPerByte * 1000 + static_cast<DWORD>(baud) - 1) / static_cast<DWORD>(baud);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 2 * ms_per_byte;
    timeouts.WriteTotalTimeoutConstant = kWriteSlackMs;
    return SetCommTimeouts(handle, &timeouts) != 0;
}

// The bytes waiting in the driver's receive queue; 0 when none wait or the
// query fails.
std::int32_t driver_in_queue(const Slot &slot) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(slot.handle, &errors, &status)) {
        return 0;
    }
    return status.cbInQue > static_cast<DWORD>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(status.cbInQue);
}

std::int32_t in_queue(const Slot &slot) {
    const std::size_t held = buffered(slot);
    if (held > 0) {
        return static_cast<std::int32_t>(held);
    }
    return driver_in_queue(slot);
}

}  // namespace

extern "C" {

TTY32_API int32_t TTY32_CALL ttyOpenPort(const char *device, int32_t baud) {
    char path[kMaxDeviceName + 1];
    if (device == nullptr || device[0] == '\0' || !device_path(device, path) || !supported_rate(baud)) {
        errno = EINVAL;
        return -1;
    }

    std::size_t index = 0;
    for (; index < kPortCount; ++index) {
        int expected = kFree;
        if (slots[index].state.compare_exchange_strong(expected, kReserved, std::memory_order_acquire)) {
            break;
        }
    }
    if (index == kPortCount) {
        errno = EMFILE;
        return -1;
    }
    Slot &slot = slots[index];

    // No sharing: the port is this process's alone while it is open.
    const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const int error = errno_from_win32(GetLastError());
        slot.state.store(kFree, std::memory_order_release);
        errno = error;
        return -1;
    }
    if (!configure(handle, baud)) {
        const int error = errno_from_win32(GetLastError());
        CloseHandle(handle);
        slot.state.store(kFree, std::memory_order_release);
        errno = error == EIO ? ENOTTY : error;
        return -1;
    }
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);

    slot.handle = handle;
    slot.head = 0;
    slot.tail = 0;
    slot.state.store(kOpen, std::memory_order_release);
    return static_cast<int32_t>(index);
}

TTY32_API int32_t TTY32_CALL ttyClosePort(int32_t port) {
    Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    int expected = kOpen;
    if (!slot->state.compare_exchange_strong(expected, kReserved, std::memory_order_acquire)) {
        return -1;
    }
    const BOOL closed = CloseHandle(slot->handle);
    slot->handle = INVALID_HANDLE_VALUE;
    slot->head = 0;
    slot->tail = 0;
    slot->state.store(kFree, std::memory_order_release);
    return closed ? 0 : -1;
}

TTY32_API int32_t TTY32_CALL ttyComStatInQue(int32_t port) {
    const Slot *slot = open_slot(port);
    return slot == nullptr ? 0 : in_queue(*slot);
}

TTY32_API int32_t TTY32_CALL ttyWaitInQue(int32_t port, int32_t timeout_ms) {
    const Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const std::int32_t waiting = in_queue(*slot);
        if (waiting > 0) {
            return waiting;
        }
        if (timeout_ms >= 0 && GetTickCount64() - start >= static_cast<ULONGLONG>(timeout_ms)) {
            return 0;
        }
        Sleep(kWaitPollMs);
    }
}

TTY32_API int32_t TTY32_CALL ttyReadCommByte(int32_t port, int32_t *cell) {
    Slot *slot = open_slot(port);
    if (slot == nullptr || cell == nullptr) {
        return 0;
    }
    if (buffered(*slot) == 0) {
        DWORD got = 0;
        if (!ReadFile(slot->handle, slot->buffer.data(), static_cast<DWORD>(slot->buffer.size()), &got, nullptr) ||
            got == 0) {
            return 0;
        }
        slot->head = 0;
        slot->tail = got;
    }
    *cell = slot->buffer[slot->head++];
    return 1;
}

TTY32_API int32_t TTY32_CALL ttyFlushComm(int32_t port, int32_t queue) {
    Slot *slot = open_slot(port);
    if (slot == nullptr) {
        return -1;
    }
    switch (queue) {
    case 0:
        return PurgeComm(slot->handle, PURGE_TXCLEAR) ? 0 : -1;
    case 1:
        // Bytes already taken from the driver belong to the receive queue too.
        slot->head = 0;
        slot->tail = 0;
        return PurgeComm(slot->handle, PURGE_RXCLEAR) ? 0 : -1;
    default:
        return -1;
    }
}

TTY32_API int32_t TTY32_CALL ttyWriteCommBlock(int32_t port, const uint8_t *data, int32_t count) {
    Slot *slot = open_slot(port);
    if (slot == nullptr || count < 0 || (data == nullptr && count > 0)) {
        return -1;
    }
    // WriteFile may hand over fewer bytes than asked when the port's write
    // timeout ends it; the rest is written by the next round, until a round
    // writes nothing.
    std::int32_t sent = 0;
    while (sent < count) {
        DWORD wrote = 0;
        if (!WriteFile(slot->handle, data + sent, static_cast<DWORD>(count - sent), &wrote, nullptr) || wrote == 0) {
            break;
        }
        sent += static_cast<std::int32_t>(wrote);
    }
    return sent;
}

}  // extern "C"
