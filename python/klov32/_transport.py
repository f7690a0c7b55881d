"""The two kinds of port a line runs on.

``TtyPort`` is a port opened by name through tty32 (a device path, an
``rfc2217://`` or ``socket://`` URL). ``SerialTransport`` carries a
pyserial ``Serial``-like object as the library's custom transport: the
library calls its five functions back through ctypes.
"""

from __future__ import annotations

import ctypes
import errno
import os
import select
import sys
import threading
from typing import Any, Dict, Optional, Tuple

from . import _errors, _native

try:
    import termios
except ImportError:  # Windows
    termios = None  # type: ignore[assignment]
from ._args import check_int

if sys.version_info >= (3, 8):
    from typing import Protocol
else:  # pragma: no cover - the package needs 3.8
    Protocol = object


class SerialLike(Protocol):
    """What a Master or Slave needs of a pyserial ``Serial``-like object
    (``flush``, ``fileno`` and ``timeout`` are used where it has them)."""

    @property
    def in_waiting(self) -> int: ...

    def read(self, size: int = 1) -> bytes: ...

    def write(self, data: bytes) -> Optional[int]: ...

    def reset_input_buffer(self) -> None: ...

    def reset_output_buffer(self) -> None: ...


class TtyPort:
    """A tty32 port, open from construction until the line that owns it is
    released."""

    def __init__(self, name: str, baud: int, mode: str, flags: int = 0) -> None:
        if not isinstance(name, str):
            raise TypeError("port must be a device name, a URL or a Serial-like object, not %s" % type(name).__name__)
        if not name or "\0" in name:
            raise ValueError("port name %r is empty or holds a NUL" % name)
        check_int("baud", baud)
        if not isinstance(mode, str):
            raise TypeError("mode must be a str such as '8N1', not %s" % type(mode).__name__)
        _, self.library = _native.libraries()
        self.name = name
        number = self.library.ttyOpenPortEx(os.fsencode(name), baud, mode.encode(), flags)
        if number < 0:
            error_number = ctypes.get_errno()
            if error_number == errno.EINVAL:
                raise ValueError("%s: the baud rate %d or mode %r is not one this port takes" % (name, baud, mode))
            raise _errors.port_error(name, error_number)
        self.number: Optional[int] = number

    def loss_errno(self) -> Optional[int]:
        """The OS's error for a lost device: a lost port keeps failing with
        it. None when the port does not say it is lost."""
        assert self.number is not None
        if self.library.ttyComStatInQue(self.number) >= 0:
            return None
        return ctypes.get_errno() or None

    # Closed by the line's release (klov32._line._release), slot first.


# The Serial-like objects that carry a line, by id(): two lines on one
# object would take each other's bytes. A claimed object is held by its
# transport, so its id is not reused while it is here.
claims: Dict[int, str] = {}
claims_lock = threading.Lock()


def _is_write_timeout(exception: BaseException) -> bool:
    """pyserial's SerialTimeoutException (an OSError, but no lost device:
    the bytes did not leave within the object's write_timeout)."""
    serial = sys.modules.get("serial")
    timeout = getattr(serial, "SerialTimeoutException", None) if serial is not None else None
    return timeout is not None and isinstance(exception, timeout)


class SerialTransport:
    """A pyserial ``Serial``-like object as the library's transport.

    What it uses of the object: ``read``, ``write``, ``in_waiting``,
    ``reset_input_buffer``, ``reset_output_buffer``, ``timeout``, and
    ``flush`` and ``fileno`` where it has them. The object keeps its own
    settings (rate, framing, timeouts). One line at a time may use an
    object: a second is refused with PortBusy.

    Bytes it has read wait in a small buffer here and are handed to the
    library one at a time. A wait sleeps in the kernel: ``select`` on the
    object's file descriptor and on a pipe of its own that ``wake`` writes
    to, or, without a descriptor, a ``read(1)`` with the wait as the
    object's timeout for that call, at most WAIT_SLICE_S at a time (a wake
    is seen between two).

    An exception inside a callback cannot cross the C library: the first is
    kept, every callback from then on reports a lost device, which ends the
    library's call at once, and ``take_exception`` hands the exception over
    once the call has returned. Only an ``OSError`` (what pyserial raises
    when a device goes away, but not its write timeout) makes ``lost`` true.
    ``begin`` starts every call on the line afresh: an object closed and
    opened again under the line serves again.
    """

    # The longest read(1) of a wait on an object without a descriptor.
    WAIT_SLICE_S = 0.05

    def __init__(self, serial: Any, owner: str) -> None:
        for needed in ("read", "write", "in_waiting", "reset_input_buffer", "reset_output_buffer"):
            if not hasattr(type(serial), needed) and not hasattr(serial, needed):
                raise TypeError("port object %r has no %s: it is not Serial-like" % (serial, needed))
        self.serial = serial
        self._pending = b""
        self._at = 0
        self._exception: Optional[BaseException] = None
        self._lost = False
        self._fd: Optional[int] = None
        self._find_fd()
        # The wake pipe: readable while a wake waits to be seen.
        self.wake_fds: Optional[Tuple[int, int]] = None
        if sys.platform != "win32":
            self.wake_fds = os.pipe()
            for fd in self.wake_fds:
                os.set_blocking(fd, False)
        # The callbacks must live as long as the line that calls them.
        self.ops = _native.PortOps(
            _native.AVAILABLE(self._available),
            _native.READ_BYTE(self._read_byte),
            _native.WRITE(self._write),
            _native.FLUSH(self._flush),
            _native.WAIT(self._wait),
        )
        # Claimed last: a transport that exists holds its claim, which the
        # line's release gives back.
        with claims_lock:
            holder = claims.get(id(serial))
            if holder is not None:
                self.close_wake()
                name = getattr(serial, "name", None) or getattr(serial, "port", None) or repr(serial)
                raise _errors.PortBusy(errno.EBUSY, "this object already carries the %s" % holder, name)
            claims[id(serial)] = owner

    # ---- for the Python side

    def begin(self) -> None:
        """Before each call on the line: no exception kept, not lost, no wake
        left over, and the object's descriptor as it is now (a reopened port
        has a new one)."""
        self._exception = None
        self._lost = False
        self._find_fd()
        self.drain_wake()

    def take_exception(self) -> Optional[BaseException]:
        """The exception a callback caught since the last call, if any."""
        exception, self._exception = self._exception, None
        return exception

    @property
    def lost(self) -> bool:
        return self._lost

    def wake(self) -> None:
        """Ends a wait in progress at once (from any thread)."""
        fds = self.wake_fds
        if fds is not None:
            try:
                os.write(fds[1], b"w")
            except OSError:  # full (a wake is there already) or closed
                pass

    def drain_wake(self) -> None:
        fds = self.wake_fds
        if fds is not None:
            try:
                while os.read(fds[0], 64):
                    pass
            except OSError:  # empty
                pass

    def close_wake(self) -> None:
        fds, self.wake_fds = self.wake_fds, None
        if fds is not None:
            for fd in fds:
                os.close(fd)

    # ---- the five functions of the transport

    def _find_fd(self) -> None:
        try:
            fd = self.serial.fileno()
            self._fd = fd if isinstance(fd, int) and not isinstance(fd, bool) and fd >= 0 else None
        except Exception:
            self._fd = None

    def _fail(self, exception: BaseException) -> int:
        """Keeps the exception and ends the library's call: -1 for the
        callback to return."""
        # pyserial lets termios.error (not an OSError) out of its buffer
        # calls on a device that went away: the same loss.
        if termios is not None and isinstance(exception, termios.error):
            lost = OSError(*exception.args)
            lost.__cause__ = exception
            exception = lost
        if self._exception is None:
            self._exception = exception
            if isinstance(exception, OSError) and not _is_write_timeout(exception):
                self._lost = True
        return -1

    def _buffered(self) -> int:
        return len(self._pending) - self._at

    def _in_waiting(self) -> int:
        """The object's in_waiting, which must be a count of bytes."""
        waiting = self.serial.in_waiting
        if isinstance(waiting, bool) or not isinstance(waiting, int):
            raise TypeError("in_waiting of %r is %r, not an int" % (self.serial, waiting))
        if waiting < 0:
            raise ValueError("in_waiting of %r is %d, not a count of bytes" % (self.serial, waiting))
        return waiting

    def _available(self, _io: Any) -> int:
        if self._exception is not None:
            return -1
        try:
            return self._buffered() + self._in_waiting()
        except BaseException as exception:  # noqa: B902 - nothing may cross the C call
            return self._fail(exception)

    def _read_byte(self, _io: Any, cell: Any) -> int:
        if self._exception is not None:
            return -1
        try:
            if self._at == len(self._pending):
                waiting = self._in_waiting()
                if waiting == 0:
                    return 0
                self._pending = bytes(self.serial.read(waiting))
                self._at = 0
                if not self._pending:
                    return 0
            cell[0] = self._pending[self._at]
            self._at += 1
            return 1
        except BaseException as exception:  # noqa: B902
            return self._fail(exception)

    def _write(self, _io: Any, data: Any, count: int) -> int:
        if self._exception is not None:
            return -1
        if count <= 0:
            return 0
        try:
            self.serial.write(ctypes.string_at(data, count))
            # A reply timer started after the write counts from the end of
            # transmission: wait until the bytes have left, as tty32 does.
            flush = getattr(self.serial, "flush", None)
            if flush is not None:
                flush()
            return count
        except BaseException as exception:  # noqa: B902
            return self._fail(exception)

    def _flush(self, _io: Any, queue: int) -> int:
        if self._exception is not None:
            return -1
        try:
            if queue == 0:
                self.serial.reset_output_buffer()
            elif queue == 1:
                self.serial.reset_input_buffer()
                self._pending, self._at = b"", 0
            else:
                return -1
            return 0
        except BaseException as exception:  # noqa: B902
            return self._fail(exception)

    def _wait(self, _io: Any, timeout_ms: int) -> int:
        if self._exception is not None:
            return -1
        try:
            waiting = self._buffered() + self._in_waiting()
            if waiting > 0 or timeout_ms == 0:
                return waiting
            seconds = None if timeout_ms < 0 else timeout_ms / 1000.0
            fds = self.wake_fds
            if self._fd is not None:
                watched = [self._fd] if fds is None else [self._fd, fds[0]]
                ready, _, _ = select.select(watched, [], [], seconds)
                if self._fd not in ready:
                    return 0  # the time passed, or a wake
                # Readable: bytes, or a device gone (its read fails at once).
                got = self.serial.read(max(1, self._in_waiting()))
            else:
                saved = self.serial.timeout
                self.serial.timeout = self.WAIT_SLICE_S if seconds is None else min(seconds, self.WAIT_SLICE_S)
                try:
                    got = self.serial.read(1)
                finally:
                    self.serial.timeout = saved
            if got:
                self._pending = self._pending[self._at :] + bytes(got)
                self._at = 0
            return self._buffered()
        except BaseException as exception:  # noqa: B902
            return self._fail(exception)
