"""Master and Slave: one library line context each, on its own port."""

from __future__ import annotations

import ctypes
import math
import os
import threading
import time
import weakref
from typing import Any, Callable, Optional, Union

from . import _errors, _native
from ._events import Event, Observer
from ._args import as_bytes, check_range, milliseconds
from ._transport import SerialTransport, TtyPort

# Waits happen in slices of at most this many milliseconds, with the
# interpreter back in control between two: Ctrl-C (KeyboardInterrupt) and
# other signal handlers run within one slice.
SLICE_MS = 50

PortLike = Union[str, Any]


def _payload(data: Any) -> bytes:
    """The bytes to send. A packet holds one byte more than any receiver
    takes (KLOV_PAYLOAD_MAX against KLOV_RECEIVE_PAYLOAD_MAX); such a packet
    could only go unanswered, so it is refused here as a bad argument."""
    payload = as_bytes("data", data)
    if len(payload) > _native.RECEIVE_PAYLOAD_MAX:
        raise ValueError(
            "data of %d bytes: a receiver takes at most %d payload bytes" % (len(payload), _native.RECEIVE_PAYLOAD_MAX)
        )
    return payload


def _free(klov: Any, line: int, port: Optional[TtyPort]) -> None:
    klov.klov_line_free(line)
    if port is not None:
        port.close()


class _Options:
    """What a Master and a Slave take besides the port: the open flags of a
    port opened by name (TTY32_FLOW_RTSCTS, TTY32_RS485, TTY32_LOW_LATENCY)
    and the event handler."""

    def __init__(
        self, rtscts: bool, rs485: bool, low_latency: bool, on_event: Optional[Callable[[Event], Any]]
    ) -> None:
        self.rtscts, self.rs485, self.low_latency, self.on_event = rtscts, rs485, low_latency, on_event

    def flags(self) -> int:
        return (1 if self.rtscts else 0) | (2 if self.rs485 else 0) | (4 if self.low_latency else 0)


class _LineLock:
    """The lock that keeps one thread at a time on a line. The thread that
    holds it asking for it again is an on_event handler calling its own
    Master or Slave during the library's call on the line: it would wait
    for itself for ever, so it raises RuntimeError instead (the handler's
    exception then comes out of the outer call, as any other does)."""

    def __init__(self, name: str) -> None:
        self._lock = threading.Lock()
        self._owner: Optional[int] = None
        self._name = name

    def __enter__(self) -> None:
        me = threading.get_ident()
        # Only this thread ever sets the owner to its own ident.
        if self._owner == me:
            raise RuntimeError("%s: called from its own on_event handler, during a call on the same line" % self._name)
        self._lock.acquire()
        self._owner = me

    def __exit__(self, *exc_info: Any) -> None:
        self._owner = None
        self._lock.release()


class _Line:
    """What a Master and a Slave share: the port, the line context, the
    buffer answers and payloads arrive in, and the lock that keeps one
    thread at a time on the line."""

    def __init__(self, port: PortLike, baud: int, mode: str, options: "_Options") -> None:
        on_event = options.on_event
        self._observer = Observer(on_event) if on_event is not None else None
        self._klov, _ = _native.libraries()
        self._tty: Optional[TtyPort] = None
        self._transport: Optional[SerialTransport] = None
        if isinstance(port, (str, bytes)) or hasattr(port, "__fspath__"):
            name = os.fsdecode(port)
            self._tty = TtyPort(name, baud, mode, options.flags())
            self.name = name
            line = self._klov.klov_line_new(self._tty.number)
        else:
            self._transport = SerialTransport(port)
            self.name = getattr(port, "name", None) or getattr(port, "port", None) or repr(port)
            line = self._klov.klov_line_new_custom(ctypes.byref(self._transport.ops), None)
        if not line:
            if self._tty is not None:
                self._tty.close()
            raise MemoryError("klov32: no memory for a line context")
        self._line: Optional[int] = line
        if self._observer is not None:
            self._klov.klov_line_set_observer(line, self._observer.function, None)
        self._buffer = (ctypes.c_uint8 * _native.PACKET_MAX)()
        self._length = ctypes.c_int32(0)
        self._length_ref = ctypes.byref(self._length)
        self._lock = _LineLock(self.name)
        self._finalizer = weakref.finalize(self, _free, self._klov, line, self._tty)

    # ---- lifetime

    def close(self) -> None:
        """Frees the line and closes a port opened by name. A Serial-like
        object stays open: it belongs to the caller. Closing twice is a no-op."""
        with self._lock:
            self._line = None
            self._finalizer()

    @property
    def closed(self) -> bool:
        return self._line is None

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def _context(self) -> int:
        if self._line is None:
            raise ValueError("operation on a closed %s" % type(self).__name__)
        return self._line

    # ---- failures

    def _raise_failure(self, line: int, doing: str) -> None:
        """Raises for the failure the library reports on the line. An
        exception a callback kept comes first: the observer's, or any of the
        transport's but an OSError, which is the device lost."""
        lost = self._take_kept()
        reason = _native.ERR_DEVICE_LOST if lost is not None else self._klov.klov_line_error(line)
        raise self._error(reason, doing) from lost

    def _error(self, reason: int, doing: str) -> Exception:
        """The exception for a reason of the library, with its text."""
        text = self._klov.klov_error_text(reason).decode("utf-8", "replace")
        message = "%s: %s: %s" % (self.name, doing, text)
        if reason in (_native.ERR_TOO_LONG, _native.ERR_ARGUMENT):
            return ValueError(message)
        cls = {_native.ERR_DEVICE_LOST: _errors.DeviceLost, _native.ERR_NO_ANSWER: _errors.NoAnswer}.get(
            reason, _errors.Error
        )
        error = cls(message)
        error.reason = reason
        return error

    def _check_kept(self) -> None:
        """Raises what a callback kept during the library's last call, also
        when the call itself succeeded (a KeyboardInterrupt that came while
        the library wrote, say)."""
        lost = self._take_kept()
        if lost is not None:
            error = _errors.DeviceLost("%s: %s" % (self.name, lost))
            error.reason = _native.ERR_DEVICE_LOST
            raise error from lost

    def _take_kept(self) -> Optional[OSError]:
        """Raises an exception a callback kept, unless it is the transport's
        OSError (the device lost), which it returns."""
        seen = self._observer.take_exception() if self._observer is not None else None
        kept = self._transport.take_exception() if self._transport is not None else None
        if seen is not None:
            raise seen
        if kept is not None and not isinstance(kept, OSError):
            raise kept
        return kept

    def _received(self) -> bytes:
        return bytes(memoryview(self._buffer)[: self._length.value])

    def _wait(self, line: int, limit_ms: Optional[int]) -> int:
        """One slice of waiting in the kernel: until bytes come, the line's
        reply timer runs out, or the slice or limit_ms passes. The bytes
        waiting, or -1 when the device is lost."""
        slice_ms = SLICE_MS if limit_ms is None else min(SLICE_MS, limit_ms)
        return self._klov.klov_line_wait(line, slice_ms)


class Master(_Line):
    """A master on one port: exchanges with the slaves there, one at a time.

    ``port`` is a device path (``/dev/ttyUSB0``, ``COM3``), an
    ``rfc2217://host:port`` or ``socket://host:port`` URL, all opened through
    tty32 at ``baud`` and ``mode`` (data bits, parity N/E/O/M/S, stop bits),
    or an open pyserial ``Serial``-like object, which keeps its own settings.
    ``rtscts``, ``rs485`` and ``low_latency`` ask tty32 for hardware flow
    control, the driver's RS-485 transmitter switching and a driver's low
    latency mode (a port opened by name only).

    Use it as a context manager, or call ``close()``. Each Master is its own
    line: two Masters on two ports run side by side in two threads. One
    Master serves one thread at a time (a second caller waits).
    """

    def __init__(
        self,
        port: PortLike,
        baud: int = 9600,
        mode: str = "8N1",
        *,
        rtscts: bool = False,
        rs485: bool = False,
        low_latency: bool = False,
        on_event: Optional[Callable[[Event], Any]] = None,
    ) -> None:
        super().__init__(port, baud, mode, _Options(rtscts, rs485, low_latency, on_event))

    def exchange(self, address: int, data: Any, timeout: float = 0.5, retries: int = 3) -> bytes:
        """Sends ``data`` (bytes-like, up to 253 bytes) to the slave at
        ``address`` and returns its answer's payload (``b""`` for a plain
        acknowledgement).

        ``timeout`` is the wait in seconds for an answer after each
        transmission, ``retries`` the number of retransmissions allowed.
        Raises NoAnswer when every transmission went unanswered, DeviceLost
        when the port is gone, ValueError or TypeError for bad arguments
        (before anything is sent).
        """
        check_range("address", address, 0, 255)
        payload = _payload(data)
        timeout_ms = milliseconds("timeout", timeout)
        check_range("retries", retries, 0, 0x7FFFFFFF)
        source = (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload.ljust(1, b"\0"))
        with self._lock:
            line = self._context()
            return self._run(
                lambda: self._klov.klov_line_send_data(line, address, timeout_ms, retries, source, len(payload)),
                line,
                "exchange with address %d" % address,
                timeout_ms,
                retries,
            )

    def init(self, address: int, timeout: float = 0.5, retries: int = 3) -> None:
        """Resets the slave at ``address`` (any, 0 to 255): both sides
        restart their sequence numbering. Raises NoAnswer when the slave
        never answered, as ``exchange`` does."""
        check_range("address", address, 0, 255)
        timeout_ms = milliseconds("timeout", timeout)
        check_range("retries", retries, 0, 0x7FFFFFFF)
        with self._lock:
            line = self._context()
            self._run(
                lambda: self._klov.klov_line_send_init(line, address, timeout_ms, retries),
                line,
                "initialize of address %d" % address,
                timeout_ms,
                retries,
            )

    def _run(self, start: Callable[[], int], line: int, doing: str, timeout_ms: int, retries: int) -> bytes:
        """Starts an exchange and polls it to its end, waiting between polls
        in slices. An interruption (KeyboardInterrupt, an exception from a
        signal handler), wherever it comes, cancels the exchange in the
        library, so that the line takes the next one.

        The whole exchange is bounded by (retries + 2) x timeout, as
        klov_line_exchange bounds it: bytes that keep restarting the reply
        timer without completing an answer cannot hold the caller for ever."""
        klov = self._klov
        # On a line that hands over the answer a byte or two at a time, the
        # loop turns once per arrival: its names are bound once here.
        get_response, wait, clock = klov.klov_line_get_response, klov.klov_line_wait, time.monotonic
        buffer, length, size = self._buffer, self._length_ref, _native.PACKET_MAX
        callbacks = self._transport is not None or self._observer is not None
        deadline = clock() + (retries + 2) * timeout_ms / 1000.0
        try:
            if start() != 1:
                self._raise_failure(line, doing)
            while True:
                result = get_response(line, buffer, length, size)
                if callbacks:
                    self._check_kept()
                if result == 1:
                    return self._received()
                if result < 0:
                    self._raise_failure(line, doing)
                left = math.ceil((deadline - clock()) * 1000.0)
                if left < 0:
                    raise self._error(_native.ERR_NO_ANSWER, doing)
                waiting = wait(line, SLICE_MS if left >= SLICE_MS else left + 1)
                if callbacks:
                    self._check_kept()
                if waiting < 0:
                    self._raise_failure(line, doing)
        except BaseException:
            klov.klov_line_cancel(line)
            raise

    @property
    def retries(self) -> int:
        """Retransmissions on this line since it was made or last reset."""
        with self._lock:
            return int(self._klov.klov_line_get_retries(self._context(), 0))

    def reset_retries(self) -> None:
        """Sets ``retries`` back to 0."""
        with self._lock:
            self._klov.klov_line_get_retries(self._context(), 1)


class Slave(_Line):
    """A slave at ``address`` (0 to 255) on one port; ``port``, ``baud`` and
    ``mode`` as for Master.

    ``receive`` hands over each new payload once; the library answers a
    repeated packet (the master's retransmission after a lost answer) from
    the stored answer and acknowledges an initialize by itself.
    """

    def __init__(
        self,
        port: PortLike,
        address: int,
        baud: int = 9600,
        mode: str = "8N1",
        *,
        rtscts: bool = False,
        rs485: bool = False,
        low_latency: bool = False,
        on_event: Optional[Callable[[Event], Any]] = None,
    ) -> None:
        check_range("address", address, 0, 255)
        super().__init__(port, baud, mode, _Options(rtscts, rs485, low_latency, on_event))
        self.address = address
        self._klov.klov_line_slave_initialize(self._line, address)

    def receive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next new payload for this slave, or None when ``timeout``
        seconds pass first (None: wait until one comes). Answer it with
        ``respond``. Raises DeviceLost when the port is gone."""
        limit_ms = milliseconds("timeout", timeout, allow_none=True)
        with self._lock:
            line = self._context()
            deadline = None if limit_ms is None else time.monotonic() + limit_ms / 1000.0
            klov = self._klov
            while True:
                result = klov.klov_line_get_data(line, self._buffer, self._length_ref, _native.PACKET_MAX)
                self._check_kept()
                if result == 1:
                    return self._received()
                if klov.klov_line_error(line) != _native.ERR_NONE:
                    self._raise_failure(line, "receive")
                left = None if deadline is None else math.ceil((deadline - time.monotonic()) * 1000.0)
                if left is not None and left <= 0:
                    return None
                waiting = self._wait(line, left)
                self._check_kept()
                if waiting < 0:
                    self._raise_failure(line, "receive")

    def respond(self, data: Any = b"") -> None:
        """Answers the last payload received: with ``data`` (bytes-like, up to
        253 bytes), or with a plain acknowledgement when it is empty."""
        payload = _payload(data)
        source = (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload.ljust(1, b"\0"))
        with self._lock:
            line = self._context()
            if self._klov.klov_line_send_response(line, source, len(payload)) <= 0:
                self._raise_failure(line, "respond")
            self._check_kept()


