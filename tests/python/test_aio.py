"""klov32.aio: Masters and Slaves in one asyncio loop, against klov line,
klov bus and klov slave processes of the build."""

import asyncio
import os
import re
import sys
import threading
import time

import pytest
import serial

import klov32
from klov32 import aio
from klov32.testing import VirtualLine

# Each with a one-byte tag in front: up to 253 bytes.
PAYLOADS = [b"", b"a", b"\x10\x02\x10\x03" * 20, bytes(range(252))]


def run(coroutine):
    return asyncio.run(coroutine)


def serial_port(name):
    return serial.Serial(name, 9600, timeout=0)


class _NoFileno:
    """A Serial-like object that hides its descriptor: the line has no
    handle to watch, and the loop polls it."""

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, name):
        if name == "fileno":
            raise AttributeError(name)
        return getattr(self._inner, name)

    in_waiting = property(lambda self: self._inner.in_waiting)
    timeout = property(lambda self: self._inner.timeout, lambda self, v: setattr(self._inner, "timeout", v))


# The guard for a call that a close, a cancel, a lost device or a Ctrl-C
# ends early: well below the bound of 10 s or more that the call would wait
# out if nothing ended it, and far above what a loaded machine adds.
LOST_WAIT_GUARD_S = 3.0

# A port by name through tty32, or a pyserial Serial through its descriptor.
OPENERS = [pytest.param(lambda name: name, id="tty32"), pytest.param(serial_port, id="pyserial")]


@pytest.mark.parametrize("opener", OPENERS + [pytest.param(lambda name: _NoFileno(serial_port(name)), id="no-fileno")])
def test_four_lines_in_one_loop_without_a_thread_per_call(klov, opener):
    lines = [VirtualLine(klov=klov).start() for _ in range(4)]
    try:
        ports = [opener(line.port) for line in lines]
        threads = set()

        async def poll(master, tag):
            for payload in PAYLOADS:
                assert await master.exchange(1, tag + payload) == tag + payload
                threads.add(threading.active_count())

        async def main():
            masters = [aio.Master(port) for port in ports]
            async with masters[0], masters[1], masters[2], masters[3]:
                await asyncio.gather(*(poll(m, b"%d" % i) for i, m in enumerate(masters)))
                assert [m.retries for m in masters] == [0] * 4

        before = threading.active_count()
        run(main())
        assert threads == {before}
        for i, line in enumerate(lines):
            line.close()
            assert line.deliveries() == [b"%d" % i + p for p in PAYLOADS]
    finally:
        for line in lines:
            line.close()


def test_lines_wait_side_by_side(klov):
    """Four lines whose answers each take 150 ms: one loop has all four
    exchanges in flight at once."""
    lines = [VirtualLine(klov=klov, line_args=["--delay", "150"]).start() for _ in range(4)]
    try:
        seen = []

        def observer(n):
            return lambda event: seen.append((event.kind, n))

        async def main():
            masters = [aio.Master(line.port, reset=False, on_event=observer(n)) for n, line in enumerate(lines)]
            try:
                return await asyncio.gather(*(m.exchange(1, b"slow", timeout=2.0) for m in masters))
            finally:
                for m in masters:
                    m.close()

        assert run(main()) == [b"slow"] * 4
        # All four requests went out before the first answer came, which
        # one exchange after the other would not do (the order does not
        # depend on how fast the machine is).
        kinds = [kind for kind, _ in seen]
        first_answer = kinds.index(klov32.EVENT_RECEIVED)
        assert sorted(n for kind, n in seen[:first_answer] if kind == klov32.EVENT_SENT) == [0, 1, 2, 3], seen
        assert kinds.count(klov32.EVENT_RETRANSMITTED) == 0, seen
    finally:
        for line in lines:
            line.close()


async def _wait_for(exchange):
    return await asyncio.wait_for(exchange, 0.2)


async def _cancel_task(exchange):
    task = asyncio.ensure_future(exchange)
    await asyncio.sleep(0.2)
    task.cancel()
    return await task


async def _timeout_block(exchange):
    async with asyncio.timeout(0.2):
        return await exchange


CANCELS = [pytest.param(_wait_for, asyncio.TimeoutError, id="wait_for"),
           pytest.param(_cancel_task, asyncio.CancelledError, id="cancel")]
if sys.version_info >= (3, 11):
    CANCELS.append(pytest.param(_timeout_block, TimeoutError, id="timeout"))


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("cancel, raised", CANCELS)
def test_a_cancelled_exchange_ends_on_the_line_at_once(klov, opener, cancel, raised):
    # The first packet (the reset) is lost: its exchange would wait 10 s.
    with VirtualLine(klov=klov, line_args=["--drop-packet", "a:1"]) as line:
        port = opener(line.port)

        async def main():
            async with aio.Master(port) as master:
                started = time.monotonic()
                with pytest.raises(raised):
                    await cancel(master.exchange(1, b"lost", timeout=10, retries=0))
                # Cancelled at 0.2 s; the fault waits out the 10 s.
                assert time.monotonic() - started < LOST_WAIT_GUARD_S
                # The line takes the next exchange at once, and starts it
                # clean: without waiting for the cancelled one's bound, and
                # answered at the first try.
                started = time.monotonic()
                assert await master.exchange(1, b"next", timeout=1.0) == b"next"
                assert time.monotonic() - started < LOST_WAIT_GUARD_S
                assert master.retries == 0
                assert await master.exchange(1, b"and on") == b"and on"

        run(main())
        line.close()
        assert line.deliveries() == [b"next", b"and on"]


def test_a_late_answer_to_a_cancelled_exchange_is_not_taken_for_the_next(klov):
    # Every byte arrives 150 ms late: the answer to the cancelled exchange
    # arrives while the next one waits.
    with VirtualLine(klov=klov, line_args=["--delay", "150"]) as line:

        async def main():
            async with aio.Master(line.port) as master:
                await master.init(1, timeout=2.0)
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(master.exchange(1, b"first", timeout=2.0), 0.2)
                return await master.exchange(1, b"second", timeout=2.0), master.retries

        answer, retries = run(main())
        assert (answer, retries) == (b"second", 0)
        line.close()
        assert line.deliveries() == [b"first", b"second"]


def test_callers_of_one_master_are_served_in_arrival_order(klov):
    """A task that calls again right after its exchange goes behind those
    already waiting; a waiter cancelled in the queue gives up its place."""
    with VirtualLine(slave_address=None, klov=klov) as line:

        async def main():
            async with aio.Master(line.port) as master, aio.Slave(line.slave_port, 1) as slave:
                # The slave of this loop holds the first answer until every
                # caller has come: an exchange whose answer is already there
                # when it first looks ends without letting other tasks run,
                # which a loaded machine makes happen.
                everyone_came = asyncio.Event()
                served = []

                async def serve():
                    while True:
                        payload = await slave.receive()
                        await everyone_came.wait()
                        served.append(payload)
                        await slave.respond(payload)

                server = asyncio.ensure_future(serve())
                await master.init(1)
                order = []

                async def greedy():
                    for n in range(3):
                        order.append(await master.exchange(1, b"g%d" % n))

                async def once(name):
                    order.append(await master.exchange(1, name))

                tasks = [asyncio.ensure_future(greedy())]
                tasks += [asyncio.ensure_future(once(b"t%d" % n)) for n in range(4)]
                await asyncio.sleep(0)
                # t2 leaves the queue before its turn.
                tasks[3].cancel()
                everyone_came.set()
                await asyncio.gather(*tasks, return_exceptions=True)
                assert tasks[3].cancelled()
                server.cancel()
                await asyncio.gather(server, return_exceptions=True)
                return order, served

        order, served = run(main())
    assert order == [b"g0", b"t0", b"t1", b"t3", b"g1", b"g2"]
    assert served == order


def test_a_master_made_outside_a_loop_serves_one_loop_after_another(klov_line):
    """Made before any loop runs, and queued callers in two loops in turn
    (asyncio.run each time): the queue and the watch belong to the loop
    that runs."""
    master = aio.Master(klov_line.port)

    async def burst(tag):
        return await asyncio.gather(*(master.exchange(1, b"%s%d" % (tag, n)) for n in range(3)))

    try:
        assert run(burst(b"a")) == [b"a0", b"a1", b"a2"]
        assert run(burst(b"b")) == [b"b0", b"b1", b"b2"]
    finally:
        master.close()


def test_no_answer_within_its_bound(klov):
    with VirtualLine(slave_address=None, klov=klov) as line:

        async def main():
            async with aio.Master(line.port, reset=False) as master:
                started = time.monotonic()
                with pytest.raises(klov32.NoAnswer) as raised:
                    await master.exchange(1, b"anyone?", timeout=0.1, retries=2)
                # Three bounds of 0.1 s: never less; the upper bound, with
                # room for a loaded machine, still fails for bounds of the
                # default 0.5 s or for a wait that misses its deadline.
                elapsed = time.monotonic() - started
                assert 0.3 <= elapsed < 1.2, elapsed
                assert raised.value.reason == 1 and line.port in str(raised.value)
                return master.retries

        assert run(main()) == 2
    # Three transmissions, none more.
    assert line.counts["a_relayed"] == 3 * len(klov32.encode(1, klov32.TYPE_DATA, 1, b"anyone?"))


@pytest.mark.parametrize("opener", OPENERS)
def test_device_lost_during_an_exchange(klov, opener):
    line = VirtualLine(klov=klov).start()
    try:
        port = opener(line.port)

        async def main():
            async with aio.Master(port) as master:
                assert await master.exchange(1, b"while it lasts") == b"while it lasts"
                asyncio.get_running_loop().call_later(0.2, line.close)
                started = time.monotonic()
                with pytest.raises(klov32.DeviceLost):
                    await master.exchange(9, b"nobody at 9", timeout=30, retries=0)
                assert time.monotonic() - started < LOST_WAIT_GUARD_S
                with pytest.raises(klov32.DeviceLost):
                    await master.exchange(1, b"again")

        run(main())
    finally:
        line.close()


def _close_from_the_loop(master):
    asyncio.get_running_loop().call_later(0.1, master.close)


def _close_from_a_thread(master):
    threading.Timer(0.1, master.close).start()


@pytest.mark.parametrize("closer", [_close_from_the_loop, _close_from_a_thread], ids=["loop", "thread"])
def test_close_ends_a_waiting_call(klov, closer):
    with VirtualLine(slave_address=None, klov=klov) as line:

        async def main():
            master = aio.Master(line.port, reset=False)
            closer(master)
            started = time.monotonic()
            with pytest.raises(klov32.Closed):
                await master.exchange(1, b"x", timeout=30)
            assert time.monotonic() - started < LOST_WAIT_GUARD_S
            assert master.closed
            with pytest.raises(klov32.Closed):
                await master.exchange(1, b"x")
            master.close()

        run(main())


def test_ctrl_c_ends_the_exchange_and_leaves_the_line_usable(klov, ctrl_c):
    # The first packet (the reset) is lost: its exchange would wait 10 s.
    with VirtualLine(klov=klov, line_args=["--drop-packet", "a:1"]) as line:
        master = aio.Master(line.port)
        try:
            ctrl_c.after(0.3)
            with pytest.raises(KeyboardInterrupt):
                run(master.exchange(1, b"lost", timeout=10, retries=0))
            assert ctrl_c.delay() < LOST_WAIT_GUARD_S
            assert run(master.exchange(1, b"next", timeout=1.0)) == b"next"
        finally:
            master.close()
        line.close()
        assert line.deliveries() == [b"next"]


def test_an_exception_of_the_event_handler_comes_out_of_the_exchange(klov_line):
    seen = []

    def on_event(event):
        seen.append(event.kind)
        if len(seen) == 1:
            raise LookupError("from the handler")

    async def main():
        async with aio.Master(klov_line.port, on_event=on_event) as master:
            with pytest.raises(LookupError):
                await master.exchange(1, b"first")
            # The line takes the next exchange, the handler still called.
            assert await master.exchange(1, b"second") == b"second"

    run(main())
    assert len(seen) > 1


def test_bad_arguments_raise_before_anything_is_sent(klov):
    with VirtualLine(slave_address=None, klov=klov) as line:

        async def main():
            async with aio.Master(line.port) as master:
                cases = [
                    (master.exchange(256, b""), ValueError),
                    (master.exchange(1, "text"), TypeError),
                    (master.exchange(1, b"a" * 254), ValueError),
                    (master.exchange(1, b"\x10" * 253), ValueError),
                    (master.exchange(1, b"", timeout=-1), ValueError),
                    (master.exchange(1, b"", retries=-1), ValueError),
                    (master.init(300), ValueError),
                ]
                for call, exception in cases:
                    with pytest.raises(exception):
                        await call

        run(main())
    assert line.counts["a_relayed"] == 0


def test_slave_and_master_of_one_loop_on_one_line(klov):
    """An aio.Slave answers an aio.Master in the same loop; a repeat is
    answered by the library, the payload handed over once."""
    with VirtualLine(slave_address=None, klov=klov, line_args=["--drop-packet", "b:2"]) as line:

        async def serve(slave):
            assert await slave.receive(timeout=0.05) is None
            while True:
                payload = await slave.receive()
                if payload == b"stop":
                    await slave.respond()
                    return
                await slave.respond(payload[::-1])

        async def main():
            async with aio.Master(line.port) as master, aio.Slave(line.slave_port, 4) as slave:
                server = asyncio.ensure_future(serve(slave))
                # Only after the slave's receive(timeout) has returned None.
                await asyncio.sleep(0.1)
                answers = [await master.exchange(4, b"abc%d" % n, timeout=0.2) for n in range(3)]
                assert await master.exchange(4, b"stop") == b""
                await server
                with pytest.raises(klov32.Error) as raised:
                    await slave.respond(b"twice")
                assert raised.value.reason == 6
                return answers, master.retries

        answers, retries = run(main())
        # The slave's second packet (the first answer to data) was lost.
        assert (answers, retries) == ([b"0cba", b"1cba", b"2cba"], 1)


def test_respond_does_not_wait_for_a_receive_of_another_task(klov):
    """One task receives, another answers: the answer goes out while the
    next receive waits."""
    with VirtualLine(slave_address=None, klov=klov) as line:

        async def main():
            async with aio.Slave(line.slave_port, 1) as slave, aio.Master(line.port) as master:
                payloads = asyncio.Queue()

                async def receiver():
                    while True:
                        await payloads.put(await slave.receive())

                async def answerer():
                    while True:
                        await slave.respond((await payloads.get()).upper())

                workers = [asyncio.ensure_future(receiver()), asyncio.ensure_future(answerer())]
                try:
                    return [await master.exchange(1, b"abc%d" % n, timeout=0.3, retries=0) for n in range(3)]
                finally:
                    for worker in workers:
                        worker.cancel()
                    await asyncio.gather(*workers, return_exceptions=True)

        assert run(main()) == [b"ABC0", b"ABC1", b"ABC2"]


def test_a_cancelled_receive_leaves_the_slave_usable(klov):
    with VirtualLine(slave_address=None, klov=klov) as line:

        async def main():
            async with aio.Slave(line.slave_port, 1) as slave, aio.Master(line.port) as master:
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(slave.receive(), 0.1)

                async def serve():
                    await slave.respond(await slave.receive())

                server = asyncio.ensure_future(serve())
                assert await master.exchange(1, b"after") == b"after"
                await server

        run(main())


def test_the_example_of_the_docs_polls_sixteen_slaves_on_four_buses(source_dir, klov):
    with open(os.path.join(source_dir, "docs", "python.md")) as f:
        text = f.read()
    marker = r"<!-- doc-test: not run: tests/python/test_aio.py runs this example.*?-->\n"
    found = re.search(marker + r"```python\n(.*?)```", text, re.S)
    assert found, "docs/python.md has no asyncio example"
    namespace = {"__name__": "example"}
    exec(compile(found.group(1), "docs/python.md", "exec"), namespace)
    buses = [_Bus(klov, [1, 2, 3, 4]) for _ in range(4)]
    try:
        answers = run(namespace["poll_all"]([bus.port for bus in buses]))
    finally:
        for bus in buses:
            bus.close()
    assert answers == {(n, a): b"status" for n in range(4) for a in (1, 2, 3, 4)}
    for bus in buses:
        assert sorted(bus.delivered) == [1, 2, 3, 4]


class _Bus:
    """klov bus with a master port and one klov slave --reply status per
    address on the others."""

    def __init__(self, klov, addresses):
        from klov32.testing import _Process

        self.processes = [_Process([klov, "bus", "--ports", str(len(addresses) + 1)])]
        ready = re.match(r"^bus ready: (.*)$", self.processes[0].line())
        ports = ready.group(1).split(", ")
        self.port = ports[0]
        self.addresses = addresses
        for address, port in zip(addresses, ports[1:]):
            slave = _Process([klov, "slave", "--port", port, "--address", str(address), "--json", "--reply", "status"])
            self.processes.append(slave)
            slave.line()
        self.delivered = []

    def close(self):
        import json

        for process in reversed(self.processes):
            process.stop()
        for address, slave in zip(self.addresses, self.processes[1:]):
            if any(json.loads(t).get("kind") == "delivered" for t in slave.lines if t.startswith("{")):
                self.delivered.append(address)
