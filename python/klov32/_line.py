"""Master and Slave: one library line context each, on its own port."""

from __future__ import annotations

import ctypes
import math
import os
import threading
import time
import warnings
import weakref
from typing import Any, Callable, List, Optional, Set, TypeVar, Union

from . import _errors, _native
from ._args import BytesLike, as_bytes, check_range, milliseconds
from ._codec import TYPE_DATA
from ._events import Event, Observer
from . import _transport
from ._transport import SerialLike, SerialTransport, TtyPort

# Waits happen in slices of at most this many milliseconds, with the
# interpreter back in control between two: Ctrl-C (KeyboardInterrupt) and
# other signal handlers run within one slice, and a close() from another
# thread ends the call within one.
SLICE_MS = 50

PortLike = Union[str, bytes, "os.PathLike[str]", SerialLike]

_T = TypeVar("_T")
_L = TypeVar("_L", bound="_Line")


def _payload(data: BytesLike) -> bytes:
    """The bytes to send. A packet holds one byte more than any receiver
    takes (KLOV_PAYLOAD_MAX against KLOV_RECEIVE_PAYLOAD_MAX); such a packet
    could only go unanswered, so it is refused here as a bad argument."""
    payload = as_bytes("data", data)
    if len(payload) > _native.RECEIVE_PAYLOAD_MAX:
        raise ValueError(
            "data of %d bytes: a receiver takes at most %d payload bytes" % (len(payload), _native.RECEIVE_PAYLOAD_MAX)
        )
    return payload


def _builds(klov: Any, address: int, payload: bytes) -> bool:
    """Whether payload fits the first data packet to address after its
    initialize, the one under sequence number 1."""
    source = (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload.ljust(1, b"\0"))
    output = (ctypes.c_uint8 * _native.PACKET_MAX)()
    return bool(klov.klov_make_packet(address, TYPE_DATA, 1, source, len(payload), output, _native.PACKET_MAX) > 0)


class _Resources:
    """What a _Handle frees: the line context, the port opened by name, the
    claim on a Serial-like object, and the process they belong to."""

    def __init__(self, klov: Any, pid: int) -> None:
        self.klov = klov
        self.pid = pid
        self.line: Optional[int] = None
        self.tty: Optional[TtyPort] = None
        self.transport: Optional[SerialTransport] = None


def _release(resources: _Resources, unclosed: str) -> None:
    """Frees the line and closes a port opened by name, once.

    Each slot is emptied right before the C call that frees it, with no
    Python call between the two: a signal handler's exception can only land
    at a call, so an interruption leaves nothing freed twice, and the next
    close() frees the rest. In a child of fork() nothing is touched: the
    line and the port are the parent's (closing the port there could unlock
    or reset it under the parent)."""
    if os.getpid() != resources.pid:
        return
    released = False
    line = resources.line
    if line is not None:
        resources.line = None
        resources.klov.klov_line_free(line)
        released = True
    tty = resources.tty
    number = tty.number if tty is not None else None
    if tty is not None and number is not None:
        tty.number = None
        tty.library.ttyClosePort(number)
        released = True
    transport = resources.transport
    if transport is not None:
        resources.transport = None
        with _transport.claims_lock:
            _transport.claims.pop(id(transport.serial), None)
    if released and unclosed:
        warnings.warn("unclosed %s" % unclosed, ResourceWarning, stacklevel=2)


class _Handle:
    """The line context and the port it runs on, made in one piece: once it
    exists, closing it (or dropping it) frees both."""

    def __init__(self, port: PortLike, baud: int, mode: str, flags: int, kind: str) -> None:
        self.klov, _ = _native.libraries()
        self.pid = os.getpid()
        resources = self._resources = _Resources(self.klov, self.pid)
        self.tty: Optional[TtyPort] = None
        self.transport: Optional[SerialTransport] = None
        try:
            if isinstance(port, (str, bytes)) or hasattr(port, "__fspath__"):
                self.name = os.fsdecode(port)  # type: ignore[arg-type]
                self.tty = resources.tty = TtyPort(self.name, baud, mode, flags)
                line = self.klov.klov_line_new(self.tty.number)
            else:
                self.name = getattr(port, "name", None) or getattr(port, "port", None) or repr(port)
                self.transport = resources.transport = SerialTransport(port, "%s on %s" % (kind, self.name))
                line = self.klov.klov_line_new_custom(ctypes.byref(self.transport.ops), None)
            if not line:
                raise MemoryError("klov32: no memory for a line context")
        except BaseException:
            _release(resources, "")
            raise
        self.line: int = line
        resources.line = line
        unclosed = "klov32.%s on %s" % (kind, self.name)
        self._finalizer = weakref.finalize(self, _release, resources, unclosed)

    def close(self) -> None:
        _release(self._resources, "")


def _off_the_main_thread(make: Callable[[], _T]) -> _T:
    """make() where no signal handler's exception can land in it.

    Python runs signal handlers in the main thread only, between two of its
    instructions: a KeyboardInterrupt right after a port opened, before its
    identifier was kept, would leak the port (busy for the rest of the
    process). From the main thread, make() runs in a short helper thread;
    whatever it made closes itself when it is dropped."""
    if threading.current_thread() is not threading.main_thread():
        return make()
    outcome: List[Any] = []

    def run() -> None:
        try:
            outcome.append((True, make()))
        except BaseException as error:  # noqa: B902 - handed to the caller
            outcome.append((False, error))

    helper = threading.Thread(target=run, name="klov32-open", daemon=True)
    helper.start()
    try:
        helper.join()
    except BaseException:
        # Interrupted while the helper opens: let it finish, then close what
        # it made.
        helper.join()
        if outcome and outcome[0][0]:
            outcome[0][1].close()
        raise
    done, value = outcome.pop()
    if not done:
        raise value
    return value  # type: ignore[no-any-return]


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


class _Line:
    """What a Master and a Slave share: the port and the line context (a
    _Handle), the buffer answers and payloads arrive in, and the lock that
    keeps one thread at a time on the line.

    The lock is the interpreter's own RLock, taken with ``with`` and never
    through Python code of ours: a signal handler's exception
    (KeyboardInterrupt) can land between any two Python instructions, and
    one landing between an acquire and the code that would release it
    would leave the line locked for good. The RLock knows its owner, which
    tells an on_event handler calling its own Master or Slave during the
    library's call (it would wait for itself for ever): such a call raises
    RuntimeError instead, and the handler's exception then comes out of the
    outer call, as any other does."""

    def __init__(self, port: PortLike, baud: int, mode: str, options: _Options) -> None:
        on_event = options.on_event
        self._observer = Observer(on_event) if on_event is not None else None
        self._lock = threading.RLock()
        self._closing = False
        self._line: Optional[int] = None
        kind = type(self).__name__
        try:
            handle = self._handle = _off_the_main_thread(lambda: _Handle(port, baud, mode, options.flags(), kind))
            self._klov = handle.klov
            self._pid = handle.pid
            self._tty = handle.tty
            self._transport = handle.transport
            self.name: str = handle.name
            if self._observer is not None:
                self._klov.klov_line_set_observer(handle.line, self._observer.function, None)
            self._buffer = (ctypes.c_uint8 * _native.PACKET_MAX)()
            self._length = ctypes.c_int32(0)
            self._length_ref = ctypes.byref(self._length)
            self._line = handle.line
        except BaseException:
            if "_handle" in self.__dict__:
                self._handle.close()
            raise

    # ---- lifetime

    def close(self) -> None:
        """Frees the line and closes a port opened by name. A Serial-like
        object stays open: it belongs to the caller. Closing twice is a
        no-op. A call blocked on the line in another thread (a receive
        without timeout, a long exchange) ends within one wait slice with
        ``Closed``; close() returns once it has."""
        if os.getpid() != self._pid:
            # A child of fork() drops the parent's line without touching it.
            self._line = None
            return
        self._enter()
        self._closing = True
        with self._lock:
            self._line = None
            self._handle.close()

    @property
    def closed(self) -> bool:
        return self._line is None

    def __enter__(self: _L) -> _L:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _enter(self) -> None:
        """The checks before taking the lock: the process that opened the
        line, and not from the line's own on_event handler."""
        if os.getpid() != self._pid:
            raise _errors.Error(
                "%s: this %s was opened by process %d; a child of fork() cannot use it (open one of its own)"
                % (self.name, type(self).__name__, self._pid)
            )
        if self._lock._is_owned():  # type: ignore[attr-defined]
            raise RuntimeError("%s: called from its own on_event handler, during a call on the same line" % self.name)

    def _context(self) -> int:
        """The line context, under the lock."""
        if self._line is None:
            raise _errors.Closed("operation on a closed %s" % type(self).__name__)
        return self._line

    def _check_closing(self, doing: str) -> None:
        if self._closing:
            raise _errors.Closed("%s: %s: closed from another thread" % (self.name, doing))

    # ---- failures

    def _raise_failure(self, line: int, doing: str) -> None:
        """Raises for the failure the library reports on the line. An
        exception a callback kept comes first: the observer's, or any of the
        transport's but an OSError, which is the device lost."""
        lost = self._take_kept()
        reason = _native.ERR_DEVICE_LOST if lost is not None else self._klov.klov_line_error(line)
        raise self._error(reason, doing, lost) from lost

    def _error(self, reason: int, doing: str, lost: Optional[OSError] = None) -> Exception:
        """The exception for a reason of the library, with its text."""
        text = self._klov.klov_error_text(reason).decode("utf-8", "replace")
        message = "%s: %s: %s" % (self.name, doing, text)
        if reason in (_native.ERR_TOO_LONG, _native.ERR_ARGUMENT):
            return ValueError(message)
        error: _errors.Error
        if reason == _native.ERR_DEVICE_LOST:
            error = _errors.DeviceLost(self._loss_errno(lost), message)
        elif reason == _native.ERR_NO_ANSWER:
            error = _errors.NoAnswer(message)
        else:
            error = _errors.Error(message)
        error.reason = reason
        return error

    def _loss_errno(self, lost: Optional[OSError]) -> Optional[int]:
        """The OS's error for a lost device: the transport's OSError, or what
        tty32 says of its port (a lost port keeps failing with it)."""
        if lost is not None:
            return lost.errno
        if self._tty is not None and self._tty.number is not None:
            return self._tty.loss_errno()
        return None

    def _check_kept(self) -> None:
        """Raises what a callback kept during the library's last call, also
        when the call itself succeeded (a KeyboardInterrupt that came while
        the library wrote, say)."""
        lost = self._take_kept()
        if lost is not None:
            error = _errors.DeviceLost(lost.errno, "%s: %s" % (self.name, lost))
            error.reason = _native.ERR_DEVICE_LOST
            raise error from lost

    def _take_kept(self) -> Optional[OSError]:
        """Raises an exception a callback kept, unless it is the transport's
        OSError of a lost device, which it returns. A pyserial write timeout
        is raised as it is: the line is not lost."""
        seen = self._observer.take_exception() if self._observer is not None else None
        transport = self._transport
        kept = transport.take_exception() if transport is not None else None
        if seen is not None:
            raise seen
        if kept is None:
            return None
        if isinstance(kept, OSError) and transport is not None and transport.lost:
            return kept
        raise kept

    def _begin(self) -> None:
        """Starts a call on the line: a Serial-like object is asked afresh
        (one closed and reopened under the line serves again)."""
        if self._transport is not None:
            self._transport.begin()

    def _received(self) -> bytes:
        return bytes(memoryview(self._buffer)[: self._length.value])

    def _wait(self, line: int, limit_ms: Optional[int]) -> int:
        """One slice of waiting in the kernel: until bytes come, the line's
        reply timer runs out, or the slice or limit_ms passes. The bytes
        waiting, or -1 when the device is lost."""
        slice_ms = SLICE_MS if limit_ms is None else min(SLICE_MS, limit_ms)
        return int(self._klov.klov_line_wait(line, slice_ms))


class Master(_Line):
    """A master on one port: exchanges with the slaves there, one at a time.

    ``port`` is a device path (``/dev/ttyUSB0``, ``COM3``), an
    ``rfc2217://host:port`` or ``socket://host:port`` URL, all opened through
    tty32 at ``baud`` and ``mode`` (data bits, parity N/E/O/M/S, stop bits),
    or an open pyserial ``Serial``-like object, which keeps its own settings.
    ``rtscts``, ``rs485`` and ``low_latency`` ask tty32 for hardware flow
    control, the driver's RS-485 transmitter switching and a driver's low
    latency mode (a port opened by name only).

    ``reset`` (true by default) initializes each address before its first
    exchange, as ``klov master`` does: a slave still running from an earlier
    master would otherwise take this master's first packet, which carries
    the sequence number that one's first packet carried, for a repeat and
    answer it from its stored answer (the payload never reaches it).
    ``reset=False`` is for rigs whose slaves must not be reset.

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
        reset: bool = True,
        rtscts: bool = False,
        rs485: bool = False,
        low_latency: bool = False,
        on_event: Optional[Callable[[Event], Any]] = None,
    ) -> None:
        self._reset = bool(reset)
        # The addresses initialized on this line: they need no reset.
        self._initialized: Set[int] = set()
        super().__init__(port, baud, mode, _Options(rtscts, rs485, low_latency, on_event))

    def exchange(self, address: int, data: BytesLike, timeout: float = 0.5, retries: int = 3) -> bytes:
        """Sends ``data`` (bytes-like, up to 253 bytes) to the slave at
        ``address`` and returns its answer's payload (``b""`` for a plain
        acknowledgement).

        ``timeout`` is the wait in seconds for an answer after each
        transmission, ``retries`` the number of retransmissions allowed.
        The first exchange with an address initializes it first (see
        ``reset``), with the same timeout and retries.
        Raises NoAnswer when every transmission went unanswered, DeviceLost
        when the port is gone, ValueError or TypeError for bad arguments
        (before anything is sent).
        """
        check_range("address", address, 0, 255)
        payload = _payload(data)
        timeout_ms = milliseconds("timeout", timeout)
        assert timeout_ms is not None
        check_range("retries", retries, 0, 0x7FFFFFFF)
        source = (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload.ljust(1, b"\0"))
        self._enter()
        with self._lock:
            line = self._context()
            self._begin()
            if self._reset and address not in self._initialized:
                # After the reset the data packet goes out under sequence
                # number 1: a payload that does not fit that packet is
                # refused before the reset is sent.
                if not _builds(self._klov, address, payload):
                    raise self._error(_native.ERR_TOO_LONG, "exchange with address %d" % address)
                self._initialize(line, address, timeout_ms, retries, "reset of address %d before its first exchange "
                                 "(Master(reset=False) skips it)" % address)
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
        assert timeout_ms is not None
        check_range("retries", retries, 0, 0x7FFFFFFF)
        self._enter()
        with self._lock:
            line = self._context()
            self._begin()
            self._initialize(line, address, timeout_ms, retries, "initialize of address %d" % address)

    def _initialize(self, line: int, address: int, timeout_ms: int, retries: int, doing: str) -> None:
        self._run(
            lambda: self._klov.klov_line_send_init(line, address, timeout_ms, retries), line, doing, timeout_ms, retries
        )
        self._initialized.add(address)

    def _run(self, start: Callable[[], int], line: int, doing: str, timeout_ms: int, retries: int) -> bytes:
        """Starts an exchange and polls it to its end, waiting between polls
        in slices. An interruption (KeyboardInterrupt, an exception from a
        signal handler, a close() from another thread), wherever it comes,
        cancels the exchange in the library, so that the line takes the next
        one.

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
                self._check_closing(doing)
        except BaseException:
            klov.klov_line_cancel(line)
            raise

    @property
    def retries(self) -> int:
        """Retransmissions on this line since it was made or last reset."""
        self._enter()
        with self._lock:
            return int(self._klov.klov_line_get_retries(self._context(), 0))

    def reset_retries(self) -> None:
        """Sets ``retries`` back to 0."""
        self._enter()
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
        # A payload handed over by receive() and not answered yet: only
        # then may respond() send, once.
        self._answer_due = False
        self._klov.klov_line_slave_initialize(self._line, address)

    def receive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next new payload for this slave, or None when ``timeout``
        seconds pass first (None: wait until one comes). Answer it with
        ``respond``. Raises DeviceLost when the port is gone."""
        limit_ms = milliseconds("timeout", timeout, allow_none=True)
        self._enter()
        with self._lock:
            line = self._context()
            self._begin()
            deadline = None if limit_ms is None else time.monotonic() + limit_ms / 1000.0
            klov = self._klov
            while True:
                result = klov.klov_line_get_data(line, self._buffer, self._length_ref, _native.PACKET_MAX)
                self._check_kept()
                if result == 1:
                    self._answer_due = True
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
                self._check_closing("receive")

    def respond(self, data: BytesLike = b"") -> None:
        """Answers the payload ``receive`` returned last: with ``data``
        (bytes-like, up to 253 bytes), or with a plain acknowledgement when
        it is empty. Once per payload: before any payload came, or a second
        time, it raises klov32.Error (reason KLOV_ERR_NOT_PENDING) and sends
        nothing, since the master takes one answer per packet."""
        payload = _payload(data)
        source = (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload.ljust(1, b"\0"))
        self._enter()
        with self._lock:
            line = self._context()
            if not self._answer_due:
                error = _errors.Error("%s: respond: no payload received is waiting for its answer" % self.name)
                error.reason = _native.ERR_NOT_PENDING
                raise error
            self._begin()
            # Cleared before sending: an interruption after the send must not
            # let a second respond() send another answer.
            self._answer_due = False
            if self._klov.klov_line_send_response(line, source, len(payload)) <= 0:
                self._raise_failure(line, "respond")
            self._check_kept()
