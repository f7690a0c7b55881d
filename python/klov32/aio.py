"""klov32 for asyncio: a Master and a Slave whose calls are coroutines.

Each line runs in the event loop itself, with no thread per call: while an
exchange or a receive waits, the loop watches the line's handle
(``loop.add_reader``) and its next deadline (``loop.call_at``), and when
either comes it makes the library's call that does the due work, which
never waits. Hundreds of lines share one loop.

    import asyncio
    from klov32 import aio

    async def main():
        async with aio.Master("/dev/ttyUSB0", baud=115200) as master:
            answer = await master.exchange(5, b"hello", timeout=0.2)

    asyncio.run(main())

Cancelling a call (``asyncio.timeout``, ``asyncio.wait_for``, a task's
``cancel()``) ends its exchange on the line at once; the next exchange
starts clean, and a late answer to the cancelled one is dropped. Tasks
that call one Master are served one at a time, in the order they called.

A Master or Slave runs in one loop at a time, the one its calls are made
in; ``close()`` may come from any thread (from another than the loop's, it
is made in the loop). POSIX only: asyncio's loops on Windows cannot wait on
a port's event handle.
"""

from __future__ import annotations

import asyncio
import sys
import threading
from typing import Any, Callable, NoReturn, Optional, TypeVar

from . import _errors, _line, _native
from ._args import BytesLike, milliseconds
from ._events import Event

__all__ = ["Master", "Slave"]

# A line whose port gives no handle to watch (a Serial-like object without
# a file descriptor) is polled this often while a call waits on it.
NO_HANDLE_POLL_S = 0.01

# How often a close() from another thread checks that the loop it asked to
# close the line still runs.
CLOSE_CHECK_S = 0.05

# What a poll of the line gives while its call goes on.
_MORE = object()

_A = TypeVar("_A", bound="_Async")


def _running_in(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether the calling thread runs loop."""
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


class _Async:
    """What the asyncio Master and Slave share: a synchronous Master or
    Slave that owns the port and the line context (opened, closed and
    checked as that one does it), the loop's watch on the line while a call
    waits, and the first-come first-served queue of callers."""

    def __init__(self, sync: Any) -> None:
        if sys.platform == "win32":
            sync.close()
            raise NotImplementedError("klov32.aio: asyncio cannot wait on a port's handle on Windows")
        self._sync = sync
        self._klov = sync._klov
        self.name: str = sync.name
        # The callers' queue: asyncio.Lock is fair (the task that has waited
        # longest gets it next, and a caller never overtakes one already
        # waiting). Made in the loop that uses it: before Python 3.10 a lock
        # belongs to the loop current when it is made.
        self._lock: Optional[asyncio.Lock] = None
        self._lock_loop: Optional[asyncio.AbstractEventLoop] = None
        # The running call: the future it awaits, which the line's due work
        # completes; the loop's watch on the line's handle and its timer.
        self._call: Optional[asyncio.Future[Any]] = None
        self._step: Optional[Callable[[], None]] = None
        self._reader: Optional[int] = None
        self._timer: Optional[asyncio.TimerHandle] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None

    # ---- lifetime

    def close(self) -> None:
        """Frees the line and closes a port opened by name (a Serial-like
        object stays the caller's). A call waiting on the line ends with
        ``klov32.Closed``. Closing twice is a no-op. From a thread other
        than that of the loop the line runs in, the close is made in the
        loop, and close() returns once it is done."""
        if self._sync.closed:
            return
        loop = self._loop
        if loop is not None and loop.is_running() and not _running_in(loop):
            self._close_in(loop)
            return
        call = self._call
        self._unwatch()
        if call is not None and not call.done():
            call.set_exception(_errors.Closed("%s: closed while a call waited on it" % self.name))
        self._sync.close()

    def _close_in(self, loop: asyncio.AbstractEventLoop) -> None:
        """close() made by the loop, for another thread. A loop that stops
        before it got to it no longer runs the line: the close is then made
        here."""
        done = threading.Event()

        def close_here() -> None:
            try:
                self.close()
            finally:
                done.set()

        try:
            loop.call_soon_threadsafe(close_here)
        except RuntimeError:  # the loop closed meanwhile
            pass
        while not done.wait(CLOSE_CHECK_S):
            if not loop.is_running():
                self._loop = None
                self.close()
                return

    async def aclose(self) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return bool(self._sync.closed)

    async def __aenter__(self: _A) -> _A:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()

    # ---- the line's due work, in the loop

    def _queue(self) -> asyncio.Lock:
        """The queue of the callers in the running loop."""
        loop = asyncio.get_running_loop()
        if self._lock is None or self._lock_loop is not loop:
            self._lock, self._lock_loop = asyncio.Lock(), loop
        return self._lock

    def _context(self) -> int:
        """The line context, for a call that begins: raises Closed after
        close(), and from a child of fork()."""
        self._sync._enter()
        return int(self._sync._context())

    def _prepare(self, line: int) -> None:
        """Before a call: a Serial-like object is asked afresh for its file
        descriptor (a reopened port has a new one), which the line then
        reports as its handle."""
        transport = self._sync._transport
        if transport is not None:
            transport.begin()
            fd = transport._fd
            self._klov.klov_line_set_handle(line, -1 if fd is None else fd)

    async def _serve(
        self, line: int, poll: Callable[[], Any], until: Optional[float], expire: Callable[[], Any]
    ) -> Any:
        """Does the line's due work whenever it is due, until poll() gives a
        result (anything but _MORE) or raises: at once, then each time the
        line's handle turns readable or its deadline passes, all inside the
        loop's callbacks (no task switch per arrival). At the loop's time
        until (None: no bound) expire() gives the result or raises."""
        loop = asyncio.get_running_loop()
        if loop is not self._loop:
            self._unwatch()
            self._loop = loop
        call: asyncio.Future[Any] = loop.create_future()
        self._call = call
        klov = self._klov
        timeout = klov.klov_line_timeout
        transport = self._sync._transport
        # Serial-like objects read ahead into a buffer of their own, which
        # their descriptor does not show.
        buffered = transport._buffered if transport is not None else None

        def step() -> None:
            if call.done():
                return
            try:
                value = poll()
                if value is _MORE and until is not None and loop.time() >= until:
                    value = expire()
            except Exception as error:  # noqa: B902 - handed to the awaiting call
                call.set_exception(error)
                return
            if value is not _MORE:
                call.set_result(value)
                return
            # The next turn: now, when bytes already wait where the handle
            # does not show them; else at the line's deadline (the handle
            # wakes it before).
            left = timeout(line)
            if left == 0 or (buffered is not None and buffered() > 0):
                loop.call_soon(step)
                return
            when = None if left < 0 else loop.time() + left / 1000.0
            if self._reader is None:
                poll_at = loop.time() + NO_HANDLE_POLL_S
                when = poll_at if when is None else min(when, poll_at)
            if until is not None and (when is None or until < when):
                when = until
            timer = self._timer
            if timer is not None:
                # Moved only when the deadline moved (a retransmission):
                # the line's timeout counts in whole milliseconds.
                if when is not None and abs(timer.when() - when) < 0.001:
                    return
                timer.cancel()
                self._timer = None
            if when is not None:
                self._timer = loop.call_at(when, fired)

        def fired() -> None:
            self._timer = None
            step()

        try:
            handle = int(klov.klov_line_handle(line))
            if handle != self._reader:
                self._unwatch_reader()
                if handle >= 0:
                    loop.add_reader(handle, self._readable)
                    self._reader = handle
            self._step = step
            step()
            return await call
        finally:
            self._step = None
            timer, self._timer = self._timer, None
            if timer is not None:
                timer.cancel()
            # A tty32 port's descriptor stays the line's: the watch on it
            # stays for the next call (a caller exchanging in a loop costs
            # no registration per exchange), and ends at the first bytes
            # that come between two calls. A Serial-like object may be
            # closed and reopened under another descriptor before then.
            if transport is not None:
                self._unwatch_reader()
            if self._call is call:
                self._call = None

    def _readable(self) -> None:
        step = self._step
        if step is not None:
            step()
        else:
            # Bytes between two calls: the next call takes them. Watching
            # on would wake the loop for them at every turn.
            self._unwatch_reader()

    def _unwatch_reader(self) -> None:
        reader, self._reader = self._reader, None
        if reader is not None and self._loop is not None and not self._loop.is_closed():
            self._loop.remove_reader(reader)

    def _unwatch(self) -> None:
        """Ends the watch on the line's handle and its timer."""
        self._unwatch_reader()
        timer, self._timer = self._timer, None
        if timer is not None:
            timer.cancel()

    def _fail(self, line: int, doing: str) -> NoReturn:
        """Raises for the failure of the library's last call on the line."""
        self._sync._reason = self._klov.klov_line_error(line)
        self._sync._raise_failure(line, doing)
        raise AssertionError("unreachable: _raise_failure raises")


class Master(_Async):
    """A master on one port, for asyncio: ``port``, ``baud``, ``mode``,
    ``reset`` and the other options as for ``klov32.Master``, which opens
    the port (at once, in the constructor). Use it as an async context
    manager, or call ``close()``.

    ``reset`` (true by default) initializes each address before its first
    exchange, as ``klov32.Master`` does.
    """

    def __init__(
        self,
        port: _line.PortLike,
        baud: int = 9600,
        mode: str = "8N1",
        *,
        reset: bool = True,
        rtscts: bool = False,
        rs485: bool = False,
        low_latency: bool = False,
        on_event: Optional[Callable[[Event], Any]] = None,
    ) -> None:
        super().__init__(
            _line.Master(
                port, baud, mode, reset=reset, rtscts=rtscts, rs485=rs485, low_latency=low_latency, on_event=on_event
            )
        )

    async def exchange(self, address: int, data: BytesLike, timeout: float = 0.5, retries: int = 3) -> bytes:
        """Sends ``data`` to the slave at ``address`` and returns its
        answer's payload, as ``klov32.Master.exchange`` does (the same
        arguments, results and exceptions). Callers wait their turn on the
        line in the order they came."""
        payload, source, timeout_ms = _line._exchange_arguments(self._klov, address, data, timeout, retries)
        async with self._queue():
            sync = self._sync
            line = self._context()
            self._prepare(line)
            if sync._reset and address not in sync._initialized:
                await self._initialize(
                    line, address, timeout_ms, retries,
                    "reset of address %d before its first exchange (Master(reset=False) skips it)" % address,
                )
            return await self._run(
                lambda: int(self._klov.klov_line_send_data(line, address, timeout_ms, retries, source, len(payload))),
                line, "exchange with address %d" % address, timeout_ms, retries,
            )

    async def init(self, address: int, timeout: float = 0.5, retries: int = 3) -> None:
        """Resets the slave at ``address``, as ``klov32.Master.init`` does."""
        timeout_ms = _line._bounds(address, timeout, retries)
        async with self._queue():
            line = self._context()
            self._prepare(line)
            await self._initialize(line, address, timeout_ms, retries, "initialize of address %d" % address)

    async def _initialize(self, line: int, address: int, timeout_ms: int, retries: int, doing: str) -> None:
        await self._run(
            lambda: int(self._klov.klov_line_send_init(line, address, timeout_ms, retries)), line, doing, timeout_ms, retries
        )
        self._sync._initialized.add(address)

    async def _run(self, start: Callable[[], int], line: int, doing: str, timeout_ms: int, retries: int) -> bytes:
        """Starts an exchange and does its due work whenever the loop says
        it is due, to its end. Cancelled or failed anywhere, the exchange
        is ended on the line (klov_line_cancel), which then takes the next
        at once. The whole exchange is bounded by (retries + 2) x timeout,
        as the synchronous Master bounds it."""
        sync, klov = self._sync, self._klov
        get_response = klov.klov_line_get_response
        buffer, length, size = sync._buffer, sync._length_ref, _native.PACKET_MAX
        callbacks = sync._transport is not None or sync._observer is not None

        def poll() -> Any:
            result = get_response(line, buffer, length, size)
            if callbacks:
                sync._check_kept()
            if result == 1:
                return sync._received()
            if result < 0:
                self._fail(line, doing)
            return _MORE

        def expire() -> Any:
            raise sync._error(_native.ERR_NO_ANSWER, doing)

        until = asyncio.get_running_loop().time() + (retries + 2) * timeout_ms / 1000.0
        try:
            if start() != 1:
                self._fail(line, doing)
            answer: bytes = await self._serve(line, poll, until, expire)
            return answer
        except BaseException:
            if not sync.closed:
                klov.klov_line_cancel(line)
            raise

    @property
    def retries(self) -> int:
        """Retransmissions on this line since it was made or last reset."""
        return int(self._sync.retries)

    def reset_retries(self) -> None:
        """Sets ``retries`` back to 0."""
        self._sync.reset_retries()


class Slave(_Async):
    """A slave at ``address`` on one port, for asyncio; the arguments as
    for ``klov32.Slave``, which opens the port (in the constructor)."""

    def __init__(
        self,
        port: _line.PortLike,
        address: int,
        baud: int = 9600,
        mode: str = "8N1",
        *,
        rtscts: bool = False,
        rs485: bool = False,
        low_latency: bool = False,
        on_event: Optional[Callable[[Event], Any]] = None,
    ) -> None:
        super().__init__(
            _line.Slave(
                port, address, baud, mode, rtscts=rtscts, rs485=rs485, low_latency=low_latency, on_event=on_event
            )
        )
        self.address = address

    async def receive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next new payload for this slave, or None when ``timeout``
        seconds pass first (None: wait until one comes; cancelling the call
        stops it as well). Repeats and initializes are answered by the
        library meanwhile. Answer the payload with ``respond``."""
        limit_ms = milliseconds("timeout", timeout, allow_none=True)
        async with self._queue():
            sync, klov = self._sync, self._klov
            line = self._context()
            self._prepare(line)
            buffer, length, size = sync._buffer, sync._length_ref, _native.PACKET_MAX

            def poll() -> Any:
                result = klov.klov_line_get_data(line, buffer, length, size)
                sync._check_kept()
                if result == 1:
                    sync._answer_due = True
                    return sync._received()
                if klov.klov_line_error(line) != _native.ERR_NONE:
                    self._fail(line, "receive")
                return _MORE

            loop = asyncio.get_running_loop()
            until = None if limit_ms is None else loop.time() + limit_ms / 1000.0
            payload: Optional[bytes] = await self._serve(line, poll, until, lambda: None)
            return payload

    async def respond(self, data: BytesLike = b"") -> None:
        """Answers the payload ``receive`` returned last, once, as
        ``klov32.Slave.respond`` does. The answer goes into the port's
        queue; the call does not wait for it to leave. It does not queue
        behind a receive() waiting for the next payload in another task
        either: that payload only comes once this answer has gone."""
        self._context()
        self._sync.respond(data)
