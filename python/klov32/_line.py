"""Master and Slave: one library line context each, on its own port."""

from __future__ import annotations

import _thread
import ctypes
import math
import os
import threading
import time
import warnings
import weakref
from typing import Any, Callable, List, Optional, Set, Tuple, TypeVar, Union

from . import _errors, _native
from ._args import BytesLike, as_bytes, check_range, milliseconds
from ._events import Event, Observer
from . import _transport
from ._transport import SerialLike, SerialTransport, TtyPort

PortLike = Union[str, bytes, "os.PathLike[str]", SerialLike]

_T = TypeVar("_T")
_L = TypeVar("_L", bound="_Line")


class _Resources:
    """What a _Handle frees: the line context, the port opened by name, the
    claim on a Serial-like object and the two descriptors of its wake pipe,
    and the process they belong to."""

    def __init__(self, klov: Any, pid: int) -> None:
        self.klov = klov
        self.pid = pid
        self.line: Optional[int] = None
        self.tty: Optional[TtyPort] = None
        self.transport: Optional[SerialTransport] = None
        self.wake_read: Optional[int] = None
        self.wake_write: Optional[int] = None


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
        transport.wake_fds = None  # no wake from now on: they close below
        with _transport.claims_lock:
            _transport.claims.pop(id(transport.serial), None)
    fd = resources.wake_read
    if fd is not None:
        resources.wake_read = None
        os.close(fd)
    fd = resources.wake_write
    if fd is not None:
        resources.wake_write = None
        os.close(fd)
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
                if self.transport.wake_fds is not None:
                    resources.wake_read, resources.wake_write = self.transport.wake_fds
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
        # Released whole: nothing is left for collection to do.
        self._finalizer.detach()


def _nothing(*_: Any) -> None:
    pass


def _until(step: Callable[[], bool], interrupted: Callable[[], None] = _nothing) -> Optional[BaseException]:
    """step() until it returns true, again after each interruption (a
    signal handler's exception), with interrupted() run to its end before
    the next step; the last interruption, for the caller to raise once it
    is done.

    The loop sits in a second one: the jump back of a loop is a point where
    a handler's exception lands, outside any try. One landing on the inner
    loop's jump (a second signal right after the first) is caught by the
    outer loop; only a third one landing on the outer loop's jump, within
    the few instructions after the second, comes out, with step() not done.
    Pure Python has no loop without such a point: the callers take that
    remaining window into account (see _Line._settle)."""
    interruption: Optional[BaseException] = None
    due = False
    while True:
        try:
            while True:
                try:
                    if due:
                        interrupted()
                        due = False
                    if step():
                        return interruption
                except BaseException as error:  # noqa: B902 - raised by the caller
                    interruption, due = error, True
        except BaseException as error:  # noqa: B902 - raised by the caller
            interruption, due = error, True


def _finish(release: Callable[[], None]) -> Optional[BaseException]:
    """release() to its end, again after each interruption (each try frees
    what the one before left: see _release); the last interruption, for
    the caller to raise once it is done."""

    def released() -> bool:
        release()
        return True

    return _until(released)


# How long the waiting thread sleeps in one acquire: a tenth of a second,
# then the interpreter runs a handler that is due. On Windows Ctrl-C never
# ends the acquire. On POSIX a signal ends it, but one that came before the
# acquire began to sleep (after the interpreter last looked for one), or
# that another thread took, leaves it asleep: without a limit the handler
# would wait for the helper, and a receive() without timeout for ever.
_HANDLER_WAIT_S = 0.1


class _Helper:
    """work() in a helper thread for the main thread, which waits for it
    where signal handlers run (Python runs them in the main thread only,
    between two of its instructions: never in the helper).

    Only the interpreter's own primitives are used here, never Python code
    of the threading module, which an exception landing inside it can leave
    broken (Thread.join taking a running thread for ended on Python 3.11, a
    Condition's lock left held): the helper keeps its outcome and then
    releases a plain lock, which the waiter takes; the outcome's presence,
    not the acquire's result, tells the end (a waiter interrupted right
    after its acquire leaves the lock taken, and later waiters see the
    outcome)."""

    def __init__(self, work: Callable[[], Any]) -> None:
        self._work = work
        self._pid = os.getpid()
        self._started = False
        self._done = False
        self._value: Any = None
        self.ended = False
        self._end = _thread.allocate_lock()
        self._end.acquire()

    def _run(self) -> None:
        try:
            self._value = self._work()
            self._done = True
        except BaseException as error:  # noqa: B902 - handed to the caller
            self._value = error
        self.ended = True
        self._end.release()

    def step(self) -> bool:
        """Starts the thread, the first time, and waits a while for its end:
        true once it ended. For _until."""
        if not self._started:
            # Marked before the interpreter's own call (not Thread.start,
            # Python code that an exception can interrupt before or after
            # the thread began): a second step never starts a second thread.
            self._started = True
            try:
                _thread.start_new_thread(self._run, ())
            except RuntimeError as error:  # no thread could start: work never runs
                self._value, self.ended = error, True
        return self.wait()

    def wait(self) -> bool:
        """Waits a while for the end of the thread, if it started: true once
        it ended or when it never started (or belongs to the parent of this
        child of fork()). For _until."""
        if not self.ended and self._started and os.getpid() == self._pid:
            if self._end.acquire(True, _HANDLER_WAIT_S):
                self._end.release()
        return self.ended or not self._started or os.getpid() != self._pid

    def result(self, interruption: Optional[BaseException]) -> Any:
        """What work() returned once the thread ended; what it raised, or the
        interruption of the wait, is raised."""
        value, self._value = self._value, None
        try:
            if interruption is not None:
                raise interruption
            if not self._done:
                raise value
            return value
        finally:
            # No cycle through this frame: the exception's traceback holds it.
            interruption = value = None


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
    outer call, as any other does.

    The library's calls that wait (an exchange, an initialize, a slave's
    wait for a packet) run through ``_blocking``: klov_line_wake ends them
    at once, for close() from another thread, for a handler's exception,
    and for a signal handler's exception on the main thread.

    Signals in a storm (one handler's exception after another, a few
    microseconds apart) are met as well: what a helper thread made is kept
    in the object before any handler runs, the waits retry (_until), a
    helper thread that a wait let go on is waited for (_settle), and a
    close() or construction cut short leaves the object closed, for
    close() to finish. What pure Python leaves open: a construction whose
    cleanup is cut short too (one more signal within a few instructions)
    leaves its port to the finalizer of the dropped object
    (weakref.finalize, Python code on the main thread), which one more
    cuts short for good."""

    def __init__(self, port: PortLike, baud: int, mode: str, options: _Options, address: Optional[int] = None) -> None:
        on_event = options.on_event
        self._observer = Observer(on_event) if on_event is not None else None
        self._lock = threading.RLock()
        self._closing = False
        # The thread running the library's call for the lock's owner (the
        # main thread's calls run in a helper thread), and whether a wake
        # was made that the next call must not take for its own.
        self._inside: Optional[int] = None
        self._woken = False
        self._reason = _native.ERR_NONE
        self._line: Optional[int] = None
        # The helper thread of the main thread's call in progress, or of one
        # an interruption cut short before it ended (see _settle).
        self._helper: Optional[_Helper] = None
        self._buffer = (ctypes.c_uint8 * _native.PACKET_MAX)()
        self._length = ctypes.c_int32(0)
        self._length_ref = ctypes.byref(self._length)
        if self._observer is not None:
            # Weakly: a Master or Slave dropped without close() is then
            # collected, and closes its port, at once.
            wake = weakref.WeakMethod(self._wake)

            def on_exception() -> None:
                method = wake()
                if method is not None:
                    method()

            self._observer.on_exception = on_exception
        observer = self._observer
        kind = type(self).__name__

        def make() -> _Handle:
            """Off the main thread: no signal handler's exception lands
            between making the handle and keeping it in self, where close()
            (and the cleanup below) finds it, nor in the library's calls
            that set the new line up."""
            handle = self._handle = _Handle(port, baud, mode, options.flags(), kind)
            if observer is not None:
                handle.klov.klov_line_set_observer(handle.line, observer.function, None)
            if address is not None:
                handle.klov.klov_line_slave_initialize(handle.line, address)
            return handle

        try:
            handle = self._off_the_main_thread(make)
            self._klov = handle.klov
            self._tty = handle.tty
            self._transport = handle.transport
            self.name: str = handle.name
            self._line = handle.line
        except BaseException:
            # A second interruption that cuts this short leaves the handle
            # to a later close(), or to the collection of the object.
            interruption = _finish(self.close)
            if interruption is not None:
                raise interruption
            raise

    # ---- lifetime

    def close(self) -> None:
        """Frees the line and closes a port opened by name. A Serial-like
        object stays open: it belongs to the caller. Closing twice is a
        no-op. A call blocked on the line in another thread (a receive
        without timeout, a long exchange) ends at once with ``Closed``;
        close() returns once it has. It also finishes a close or a
        construction that an interruption cut short."""
        handle: Optional[_Handle] = self.__dict__.get("_handle")
        if handle is None and self.__dict__.get("_helper") is None:
            return  # nothing was opened
        if handle is not None and os.getpid() != handle.pid:
            # A child of fork() drops the parent's line without touching it.
            self._line = None
            return
        self._enter()
        # Closed at once, with no point between the three where an
        # interruption could land: a close cut short after this leaves a
        # closed line (the next close() frees it), never an open one whose
        # next call would take the wake below for a close.
        line = self._line
        self._closing = True
        self._line = None
        if line is not None:
            self._wake(line)
        with self._lock:
            interruption = self._settle()
            # Read again: a construction's helper may have made it meanwhile.
            handle = self.__dict__.get("_handle")
            if handle is not None:
                interruption = _finish(handle.close) or interruption
        if interruption is not None:
            raise interruption

    @property
    def closed(self) -> bool:
        # Also for one whose construction an interruption cut short, and
        # for one whose close it cut short (close() again frees the rest).
        return self.__dict__.get("_line") is None

    def __enter__(self: _L) -> _L:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _enter(self) -> None:
        """The checks before taking the lock: the process that opened the
        line, and not from the line's own on_event handler."""
        handle: Optional[_Handle] = self.__dict__.get("_handle")
        if handle is not None and os.getpid() != handle.pid:
            raise _errors.Error(
                "%s: this %s was opened by process %d; a child of fork() cannot use it (open one of its own)"
                % (self.name, type(self).__name__, handle.pid)
            )
        if self._lock._is_owned() or self._inside == threading.get_ident():  # type: ignore[attr-defined]
            raise RuntimeError("%s: called from its own on_event handler, during a call on the same line" % self.name)

    def _context(self) -> int:
        """The line context, under the lock, once no helper thread of an
        earlier call uses it."""
        line = self._line
        if line is None:
            raise _errors.Closed("operation on a closed %s" % type(self).__name__)
        interruption = self._settle(line)
        if interruption is not None:
            raise interruption
        return line

    # ---- calls that wait

    def _wake(self, line: Optional[int] = None) -> None:
        """Ends the library's call that waits on this line (or on ``line``,
        the one close() took away), from any thread."""
        if line is None:
            line = self._line
        if line is not None:
            self._woken = True
            self._klov.klov_line_wake(line)
            # Marked again once made: a call ending in another thread may
            # have taken the first mark, and looked for the wake, before the
            # wake was there; it then waits, marked, for the next call. (An
            # interruption before this store: _until wakes again.)
            self._woken = True
            if self._transport is not None:
                self._transport.wake()

    def _blocking(self, line: int, work: Callable[[], _T]) -> _T:
        """work(), the library's calls that wait on the line, under the lock.

        Python runs signal handlers on the main thread only, and only
        between its own instructions: a Ctrl-C while the main thread waits
        inside the library would wait for the library. There work() runs in
        a helper thread while the main thread waits for it where handlers
        run; an exception from one wakes the line, waits for the helper to
        let go of the line and comes out of the call."""
        if self._woken:
            # A wake that no call took (an interruption after the last call
            # ended, or one that cut short the taking below): the line keeps
            # it, and this call would end at once.
            self._woken = False
            self._klov.klov_line_wait(line, 0)
        if self._transport is not None:
            self._transport.begin()
        if self._line is None:
            # close() from another thread came meanwhile: its wake may be
            # the one just taken. Made again, the call ends at once.
            self._wake(line)

        def run() -> _T:
            self._inside = threading.get_ident()
            try:
                return work()
            finally:
                self._inside = None
                # In the thread that ran the call, where no signal handler's
                # exception lands: the reason of the call, and a wake the
                # call ended before seeing, taken here.
                self._reason = self._klov.klov_line_error(line)
                if self._woken:
                    self._woken = False
                    self._klov.klov_line_wait(line, 0)

        result: _T = self._off_the_main_thread(run, lambda: self._wake(line))
        return result

    def _off_the_main_thread(self, work: Callable[[], _T], interrupted: Callable[[], None] = _nothing) -> _T:
        """work() where no signal handler's exception can land in it.

        From the main thread, work() runs in a helper thread (a _Helper)
        while this thread waits for it; an exception from a signal handler
        calls interrupted() (which makes work end soon) and is raised once
        work has ended. A Ctrl-C right after a port opened, before its
        identifier was kept, cannot leak the port, and a Ctrl-C during the
        library's wait ends the wait."""
        if threading.current_thread() is not threading.main_thread():
            return work()
        helper = self._helper = _Helper(work)
        interruption = _until(helper.step, interrupted)
        self._helper = None
        return helper.result(interruption)  # type: ignore[no-any-return]

    def _settle(self, line: Optional[int] = None) -> Optional[BaseException]:
        """Under the lock, before the line is used (_context) or freed
        (close): waits for a helper thread that outlived the main thread's
        call it ran (the third interruption that _until lets out), after
        waking ``line``; the interruption of the wait, for the caller to
        raise."""
        helper = self._helper
        if helper is None:
            return None
        if line is not None and not helper.ended:
            self._wake(line)
        interruption = _until(helper.wait)
        if self._helper is helper:
            self._helper = None
        return interruption

    # ---- failures

    def _raise_failure(self, line: int, doing: str) -> None:
        """Raises for the failure the library reported on the line in the
        last call (_blocking keeps its reason; others read it now). An
        exception a callback kept comes first: the observer's, or any of the
        transport's but an OSError of a lost device."""
        lost = self._take_kept()
        reason = _native.ERR_DEVICE_LOST if lost is not None else self._reason
        if reason == _native.ERR_WOKEN and self._closing:
            raise _errors.Closed("%s: %s: closed from another thread" % (self.name, doing))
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
        when the call itself succeeded (a handler's exception)."""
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

    def _received(self) -> bytes:
        return bytes(memoryview(self._buffer)[: self._length.value])


def _source(payload: bytes) -> Any:
    """The payload as a C array (one byte at least, for an empty one)."""
    return (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload.ljust(1, b"\0"))


def _bounds(address: int, timeout: float, retries: int) -> int:
    """An exchange's or an initialize's address, timeout and retries
    checked; the timeout in milliseconds."""
    check_range("address", address, 0, 255)
    timeout_ms = milliseconds("timeout", timeout)
    assert timeout_ms is not None
    check_range("retries", retries, 0, 0x7FFFFFFF)
    return timeout_ms


def _exchange_arguments(klov: Any, address: int, data: BytesLike, timeout: float, retries: int) -> Tuple[bytes, Any, int]:
    """An exchange's arguments checked, before anything is sent: the
    payload, as bytes and as a C array, and the timeout in milliseconds. A
    payload must fit a data packet to that address under every sequence
    number, as klov_payload_fits says, since the next one is not known
    here."""
    timeout_ms = _bounds(address, timeout, retries)
    payload = as_bytes("data", data)
    source = _source(payload)
    if not klov.klov_payload_fits(address, source, len(payload)):
        raise ValueError(
            "data of %d bytes does not fit a packet to address %d under every sequence number "
            "(any payload of up to %d bytes does)" % (len(payload), address, _native.ANY_PAYLOAD_MAX)
        )
    return payload, source, timeout_ms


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
        """Sends ``data`` (bytes-like) to the slave at ``address`` and returns
        its answer's payload (``b""`` for a plain acknowledgement).

        ``data`` must fit a data packet under every sequence number, as the
        library's klov_payload_fits says: every payload of up to 250 bytes
        does, a longer one (up to 253) unless its check bytes would need
        too many DLE bytes doubled; any other is a ValueError. ``timeout`` is
        the wait in seconds for an answer after each transmission,
        ``retries`` the number of retransmissions allowed. The first
        exchange with an address initializes it first (see ``reset``), with
        the same timeout and retries.
        Raises NoAnswer when every transmission went unanswered, DeviceLost
        when the port is gone, ValueError or TypeError for bad arguments
        (before anything is sent).
        """
        klov = self._klov
        payload, source, timeout_ms = _exchange_arguments(klov, address, data, timeout, retries)
        self._enter()
        with self._lock:
            line = self._context()
            if self._reset and address not in self._initialized:
                self._initialize(line, address, timeout_ms, retries, "reset of address %d before its first exchange "
                                 "(Master(reset=False) skips it)" % address)
            doing = "exchange with address %d" % address
            buffer, length, size = self._buffer, self._length_ref, _native.PACKET_MAX
            result: int = self._blocking(
                line,
                lambda: int(
                    klov.klov_line_exchange(line, address, source, len(payload), buffer, length, size, timeout_ms, retries)
                ),
            )
            if result != 1:
                self._raise_failure(line, doing)
            if self._observer is not None:
                self._check_kept()
            return self._received()

    def init(self, address: int, timeout: float = 0.5, retries: int = 3) -> None:
        """Resets the slave at ``address`` (any, 0 to 255): both sides
        restart their sequence numbering. Raises NoAnswer when the slave
        never answered, klov32.Error (reason KLOV_ERR_NOT_ACKED) when it
        answered with data instead of an acknowledgement: the library's
        verdict, the same as ``klov master --init`` and the C calls give."""
        timeout_ms = _bounds(address, timeout, retries)
        self._enter()
        with self._lock:
            self._initialize(self._context(), address, timeout_ms, retries, "initialize of address %d" % address)

    def _initialize(self, line: int, address: int, timeout_ms: int, retries: int, doing: str) -> None:
        klov = self._klov
        if self._blocking(line, lambda: int(klov.klov_line_initialize(line, address, timeout_ms, retries))) != 1:
            self._raise_failure(line, doing)
        if self._observer is not None:
            self._check_kept()
        self._initialized.add(address)

    @property
    def retransmissions(self) -> int:
        """The retransmissions made on this line since it was made or since
        ``reset_retransmissions()`` (``retries`` is what an exchange is
        allowed)."""
        self._enter()
        with self._lock:
            return int(self._klov.klov_line_get_retries(self._context(), 0))

    def reset_retransmissions(self) -> None:
        """Sets ``retransmissions`` back to 0."""
        self._enter()
        with self._lock:
            self._klov.klov_line_get_retries(self._context(), 1)

    # The older names of the two, kept for this release: "retries" is now
    # only the allowance, as in the library's texts and the tool's.
    @property
    def retries(self) -> int:
        """The older name of ``retransmissions``."""
        return self.retransmissions

    def reset_retries(self) -> None:
        """The older name of ``reset_retransmissions``."""
        self.reset_retransmissions()


# What a slave's wait asks for at most at a time when receive() has no
# timeout: the library's wait takes an int32 of milliseconds.
_WAIT_FOREVER_MS = 0x7FFFFFFF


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
        self.address = address
        # A payload handed over by receive() and not answered yet: only
        # then may respond() send, once.
        self._answer_due = False
        super().__init__(port, baud, mode, _Options(rtscts, rs485, low_latency, on_event), address)

    def receive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next new payload for this slave, or None when ``timeout``
        seconds pass first (None: wait until one comes). Answer it with
        ``respond``. Raises DeviceLost when the port is gone."""
        limit_ms = milliseconds("timeout", timeout, allow_none=True)
        self._enter()
        with self._lock:
            line = self._context()
            klov = self._klov
            buffer, length, size = self._buffer, self._length_ref, _native.PACKET_MAX
            deadline = None if limit_ms is None else time.monotonic() + limit_ms / 1000.0

            def serve() -> int:
                """1 for a payload, 0 when the time passed, -1 failed."""
                while True:
                    if klov.klov_line_get_data(line, buffer, length, size) == 1:
                        return 1
                    if klov.klov_line_error(line) != _native.ERR_NONE:
                        return -1
                    left = _WAIT_FOREVER_MS
                    if deadline is not None:
                        left = min(left, math.ceil((deadline - time.monotonic()) * 1000.0))
                        if left <= 0:
                            return 0
                    if klov.klov_line_wait(line, left) < 0 or klov.klov_line_error(line) == _native.ERR_WOKEN:
                        return -1

            result = self._blocking(line, serve)
            if result < 0:
                self._raise_failure(line, "receive")
            self._check_kept()
            if result == 0:
                return None
            self._answer_due = True
            return self._received()

    def respond(self, data: BytesLike = b"") -> None:
        """Answers the payload ``receive`` returned last: with ``data``
        (bytes-like, up to 253 bytes), or with a plain acknowledgement when
        it is empty. Once per payload: before any payload came, or a second
        time, it raises klov32.Error (reason KLOV_ERR_NOT_PENDING) and sends
        nothing, since the master takes one answer per packet."""
        payload = as_bytes("data", data)
        if len(payload) > _native.RECEIVE_PAYLOAD_MAX:
            raise ValueError(
                "data of %d bytes: a receiver takes at most %d payload bytes" % (len(payload), _native.RECEIVE_PAYLOAD_MAX)
            )
        source = _source(payload)
        self._enter()
        with self._lock:
            line = self._context()
            if not self._answer_due:
                error = _errors.Error("%s: respond: no payload received is waiting for its answer" % self.name)
                error.reason = _native.ERR_NOT_PENDING
                raise error
            if self._transport is not None:
                self._transport.begin()
            # Cleared before sending: an interruption after the send must not
            # let a second respond() send another answer.
            self._answer_due = False
            if self._klov.klov_line_send_response(line, source, len(payload)) <= 0:
                self._reason = self._klov.klov_line_error(line)
                if self._reason in (_native.ERR_TOO_LONG, _native.ERR_ARGUMENT):
                    self._answer_due = True  # nothing was sent: the payload still waits for its answer
                self._raise_failure(line, "respond")
            self._check_kept()
