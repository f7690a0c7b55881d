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

A Master or Slave belongs to the loop that first uses it; call ``close()``
from that loop's thread (from another thread:
``loop.call_soon_threadsafe(master.close)``). POSIX only: asyncio's loops
on Windows cannot wait on a port's event handle.
"""

from __future__ import annotations

import asyncio
import sys
from typing import Any, Callable, Optional, TypeVar

from . import _errors, _line, _native
from ._args import BytesLike, as_bytes, check_range, milliseconds
from ._events import Event

__all__ = ["Master", "Slave"]

# A line whose port gives no handle to watch (a Serial-like object without
# a file descriptor) is polled this often while a call waits on it.
NO_HANDLE_POLL_S = 0.01

_A = TypeVar("_A", bound="_Async")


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
        # asyncio.Lock is fair: the task that has waited longest gets it
        # next, and a caller never overtakes one already waiting.
        self._queue = asyncio.Lock()
        # The future the running call awaits, done by the line's handle
        # turning readable, its deadline, or close().
        self._waiting: Optional[asyncio.Future[None]] = None
        self._reader: Optional[int] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._closed_while_waiting = False

    # ---- lifetime

    def close(self) -> None:
        """Frees the line and closes a port opened by name (a Serial-like
        object stays the caller's). A call waiting on the line ends with
        ``klov32.Closed``. Closing twice is a no-op."""
        if self._sync.closed:
            return
        waiting = self._waiting
        self._unwatch()
        if waiting is not None and not waiting.done():
            self._closed_while_waiting = True
            waiting.set_exception(_errors.Closed("%s: closed while a call waited" % self.name))
        self._sync.close()

    async def aclose(self) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return bool(self._sync.closed)

    async def __aenter__(self: _A) -> _A:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()

    # ---- waiting in the loop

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

    def _buffered(self) -> bool:
        """Whether bytes read from a Serial-like object wait in the
        transport's own buffer, where its descriptor does not show them."""
        transport = self._sync._transport
        return transport is not None and transport._buffered() > 0

    async def _wait(self, line: int, until: Optional[float]) -> None:
        """Waits until the line has due work: its handle turns readable, its
        deadline passes, or the loop's time reaches until (None: no bound of
        the caller's). Returns at once when work is due now."""
        loop = self._loop
        if loop is None:
            loop = self._loop = asyncio.get_running_loop()
        timeout_ms = int(self._klov.klov_line_timeout(line))
        if timeout_ms == 0 or self._buffered():
            # Let the other tasks run between two turns of this line.
            await asyncio.sleep(0)
            return
        handle = int(self._klov.klov_line_handle(line))
        if handle < 0 and self._klov.klov_line_error(line) == _native.ERR_DEVICE_LOST:
            return  # the due call reports it
        when = None if timeout_ms < 0 else loop.time() + timeout_ms / 1000.0
        if handle < 0:
            poll = loop.time() + NO_HANDLE_POLL_S
            when = poll if when is None else min(when, poll)
        if until is not None:
            when = until if when is None else min(when, until)
        if handle != self._reader:
            self._unwatch_reader()
            if handle >= 0:
                loop.add_reader(handle, self._ready)
                self._reader = handle
        waiting = self._waiting = loop.create_future()
        timer = loop.call_at(when, self._ready) if when is not None else None
        try:
            await waiting
        finally:
            if timer is not None:
                timer.cancel()
            if self._waiting is waiting:
                self._waiting = None

    def _ready(self) -> None:
        waiting = self._waiting
        if waiting is not None and not waiting.done():
            waiting.set_result(None)

    def _unwatch_reader(self) -> None:
        reader, self._reader = self._reader, None
        if reader is not None and self._loop is not None:
            self._loop.remove_reader(reader)

    def _unwatch(self) -> None:
        """Ends the watch on the line's handle, after a call."""
        self._unwatch_reader()

    def _fail(self, line: int, doing: str) -> None:
        """Raises for the failure of the library's last call on the line."""
        self._sync._reason = self._klov.klov_line_error(line)
        self._sync._raise_failure(line, doing)

    def _after_wait(self, line: int, doing: str) -> None:
        """Raises what a callback of the line kept while the loop waited."""
        if self._closed_while_waiting or self._sync.closed:
            raise _errors.Closed("%s: %s: closed while it waited" % (self.name, doing))
        self._sync._check_kept()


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
        check_range("address", address, 0, 255)
        payload = as_bytes("data", data)
        timeout_ms = milliseconds("timeout", timeout)
        assert timeout_ms is not None
        check_range("retries", retries, 0, 0x7FFFFFFF)
        source = _line._source(payload)
        if not self._klov.klov_payload_fits(address, source, len(payload)):
            raise ValueError(
                "data of %d bytes does not fit a packet to address %d under every sequence number "
                "(any payload of up to %d bytes does)" % (len(payload), address, _native.ANY_PAYLOAD_MAX)
            )
        async with self._queue:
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
        check_range("address", address, 0, 255)
        timeout_ms = milliseconds("timeout", timeout)
        assert timeout_ms is not None
        check_range("retries", retries, 0, 0x7FFFFFFF)
        async with self._queue:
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
        loop = self._loop = asyncio.get_running_loop()
        until = loop.time() + (retries + 2) * timeout_ms / 1000.0
        self._closed_while_waiting = False
        try:
            if start() != 1:
                self._fail(line, doing)
            while True:
                result = get_response(line, buffer, length, size)
                if callbacks:
                    sync._check_kept()
                if result == 1:
                    return bytes(sync._received())
                if result < 0:
                    self._fail(line, doing)
                if loop.time() >= until:
                    raise sync._error(_native.ERR_NO_ANSWER, doing)
                await self._wait(line, until)
                self._after_wait(line, doing)
        except BaseException:
            if not sync.closed:
                klov.klov_line_cancel(line)
            raise
        finally:
            self._unwatch()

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
        async with self._queue:
            sync, klov = self._sync, self._klov
            line = self._context()
            self._prepare(line)
            loop = self._loop = asyncio.get_running_loop()
            until = None if limit_ms is None else loop.time() + limit_ms / 1000.0
            self._closed_while_waiting = False
            try:
                while True:
                    result = klov.klov_line_get_data(line, sync._buffer, sync._length_ref, _native.PACKET_MAX)
                    sync._check_kept()
                    if result == 1:
                        sync._answer_due = True
                        return bytes(sync._received())
                    if klov.klov_line_error(line) != _native.ERR_NONE:
                        self._fail(line, "receive")
                    if until is not None and loop.time() >= until:
                        return None
                    await self._wait(line, until)
                    self._after_wait(line, "receive")
            finally:
                self._unwatch()

    async def respond(self, data: BytesLike = b"") -> None:
        """Answers the payload ``receive`` returned last, once, as
        ``klov32.Slave.respond`` does. The answer goes into the port's
        queue; the call does not wait for it to leave."""
        async with self._queue:
            self._context()
            self._sync.respond(data)
