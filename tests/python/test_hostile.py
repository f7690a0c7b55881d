"""Callers that misbehave: fork, interruptions at any point of a call,
pyserial objects that time out, close under the line or report nonsense,
two lines on one object."""

import _thread
import errno
import os
import signal
import sys
import threading
import time

import pytest
import serial

import klov32
from klov32.testing import VirtualLine

HANG_GUARD_S = 30
PACKAGE_DIR = os.path.dirname(klov32.__file__)


def test_a_child_of_fork_refuses_the_parents_line(klov_line):
    with klov32.Master(klov_line.port) as master:
        assert master.exchange(1, b"before") == b"before"
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:  # the child: reports what the line did, then leaves
            os.close(read_end)
            try:
                master.exchange(1, b"from the child")
                outcome = b"exchanged"
            except klov32.Error as error:
                outcome = b"refused" if "fork" in str(error) else b"other: " + str(error).encode()
            except BaseException as error:  # noqa: B902 - told to the parent
                outcome = b"other: " + repr(error).encode()
            # Dropping the parent's Master in the child touches nothing.
            master.close()
            os.write(write_end, outcome)
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            outcome = pipe.read()
        _, status = os.waitpid(child, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        assert outcome == b"refused"
        # The parent's line is whole, its port still open and its own.
        assert master.exchange(1, b"after") == b"after"
    klov_line.close()
    assert klov_line.deliveries() == [b"before", b"after"]


class _Trip:
    """Compared with a signal number, calls _thread.interrupt_main with it
    and no Python instruction of its own in between: a signal arriving
    now, whose handler's exception lands where the interpreter next runs
    handlers."""

    __eq__ = staticmethod(_thread.interrupt_main)


TRIP = _Trip()


class InterruptAt:
    """A profile function that signals the main thread (SIGINT, so
    KeyboardInterrupt) at the n-th point in the klov32 package where a
    signal handler's exception can land, and again ``gap`` points later: the
    start of a Python function, and the return of a built-in function (the
    interpreter runs pending signal handlers there; the built-in's result
    is then lost, as a port's number would be). A signal, not an exception
    of its own: an exception would unset the profile, which sees the
    second point inside the package's handling of the first."""

    def __init__(self, n, gap=None):
        self.points = (n,) if gap is None else (n, n + gap)
        self.seen = 0
        self.where = []

    def __call__(self, frame, event, arg):
        if event not in ("call", "c_return") or not frame.f_code.co_filename.startswith(PACKAGE_DIR):
            return
        self.seen += 1
        if self.seen in self.points:
            self.where.append("%s %s:%d" % (event, os.path.basename(frame.f_code.co_filename), frame.f_lineno))
            TRIP == signal.SIGINT  # noqa: B015 - the last instruction: the handler runs in the package


@pytest.mark.parametrize("gap", [None, 1, 2], ids=["once", "twice", "twice-apart"])
def test_an_interruption_anywhere_leaves_no_lock_held_and_no_port_open(klov_line, gap):
    """A KeyboardInterrupt at each point in turn of opening a Master, an
    exchange (with its reset) and close, and a second one right after it
    (a storm of signals): afterwards another thread gets the line at once,
    and once closed the port opens again."""
    n = 0
    while True:
        n += 1
        master = None
        trace = InterruptAt(n, gap)
        raised = False
        try:
            sys.setprofile(trace)
            master = klov32.Master(klov_line.port)
            master.exchange(1, b"x", timeout=0.5)
            master.close()
        except KeyboardInterrupt:
            raised = True
        finally:
            sys.setprofile(None)
        assert raised or trace.seen < n, "at %s: the interruption got lost" % trace.where
        if master is not None:
            outcome = []

            def use(master=master):
                try:
                    outcome.append(master.exchange(1, b"from a thread", timeout=0.5))
                except klov32.Closed:
                    outcome.append("closed")
                except BaseException as error:  # noqa: B902 - reported below
                    outcome.append(error)

            closed = master.closed
            thread = threading.Thread(target=use)
            thread.start()
            thread.join(HANG_GUARD_S)
            assert not thread.is_alive(), "at %s: the line's lock stayed held" % trace.where
            # One that says it is open serves; one that says it is closed refuses.
            assert outcome == (["closed"] if closed else [b"from a thread"]), (trace.where, closed, outcome)
            master.close()
        # The port is free: no PortBusy.
        try:
            klov32.Master(klov_line.port).close()
        except klov32.PortBusy:
            pytest.fail("at %s: the port stayed open" % trace.where)
        if trace.seen < n:
            break  # the whole sequence ran without reaching point n
    assert n > 20, "the profile saw only %d points" % n


REAL = object()


class FakeSerial:
    """A pyserial Serial on the virtual line with faults on request:
    ``write_timeouts`` writes raise SerialTimeoutException, ``in_waiting``
    reports ``waiting`` unless it is REAL."""

    def __init__(self, port):
        self.inner = serial.Serial(port, 9600, timeout=0)
        self.write_timeouts = 0
        self.waiting = REAL
        self.name = port

    def __getattr__(self, name):
        return getattr(self.inner, name)

    @property
    def in_waiting(self):
        return self.inner.in_waiting if self.waiting is REAL else self.waiting

    def write(self, data):
        if self.write_timeouts:
            self.write_timeouts -= 1
            raise serial.SerialTimeoutException("Write timeout")
        return self.inner.write(data)


def test_a_write_timeout_fails_one_exchange_only(klov_line):
    port = FakeSerial(klov_line.port)
    with klov32.Master(port) as master:
        assert master.exchange(1, b"first") == b"first"
        port.write_timeouts = 1
        with pytest.raises(serial.SerialTimeoutException):
            master.exchange(1, b"stalled")
        assert master.exchange(1, b"then fine") == b"then fine"
    port.inner.close()


# (in_waiting, exception): what a call raises when the object's in_waiting
# is not a count of bytes. The object is not lost: it serves again once
# in_waiting is right.
NONSENSE = [("3", TypeError), (1.5, TypeError), (None, TypeError), (-1, ValueError)]


@pytest.mark.parametrize("waiting, exception", NONSENSE, ids=[repr(w) for w, _ in NONSENSE])
def test_in_waiting_that_is_no_count(klov_line, waiting, exception, capfd):
    port = FakeSerial(klov_line.port)
    with klov32.Master(port) as master:
        assert master.exchange(1, b"first") == b"first"
        port.waiting = waiting
        for _ in range(2):
            with pytest.raises(exception, match="in_waiting"):
                master.exchange(1, b"asked", timeout=0.1, retries=0)
        port.waiting = REAL
        assert master.exchange(1, b"healed") == b"healed"
    port.inner.close()
    assert "Exception ignored" not in capfd.readouterr().err


def test_a_serial_closed_and_reopened_under_the_master(klov_line):
    with serial.Serial(klov_line.port, 9600, timeout=0) as port, klov32.Master(port) as master:
        assert master.exchange(1, b"open") == b"open"
        port.close()
        with pytest.raises(klov32.DeviceLost):
            master.exchange(1, b"closed", timeout=0.1, retries=0)
        port.open()
        assert master.exchange(1, b"reopened") == b"reopened"


def test_two_lines_on_one_serial_object_are_refused(klov_line):
    with serial.Serial(klov_line.port, 9600, timeout=0) as port:
        with klov32.Master(port) as master:
            for second in (lambda: klov32.Master(port), lambda: klov32.Slave(port, 1)):
                with pytest.raises(klov32.PortBusy) as raised:
                    second()
                assert raised.value.errno == errno.EBUSY and "Master" in str(raised.value)
            assert master.exchange(1, b"still mine") == b"still mine"
        # Closed, the object is free for another line.
        with klov32.Master(port) as again:
            assert again.exchange(1, b"next") == b"next"


@pytest.mark.parametrize("opener", [pytest.param(lambda name: name, id="tty32"),
                                    pytest.param(lambda name: serial.Serial(name, 9600, timeout=0), id="pyserial")])
def test_close_from_another_thread_ends_a_blocked_call(klov, opener):
    """The blocked call on the main thread (which runs the library's call in
    a helper thread) and on another thread (which runs it in place)."""
    with VirtualLine(slave_address=None, klov=klov) as line:
        for role in ("master", "slave"):
            for blocked_on_main in (True, False):
                port = opener(line.port)
                target = klov32.Master(port, reset=False) if role == "master" else klov32.Slave(port, 1)
                call = (lambda: target.exchange(1, b"nobody", timeout=30, retries=0)) if role == "master" \
                    else target.receive
                outcome = []

                def blocked(call=call, outcome=outcome):
                    started = time.monotonic()
                    try:
                        call()
                    except klov32.Closed as error:
                        outcome.append((time.monotonic() - started, error))

                if blocked_on_main:
                    closer = threading.Timer(0.2, target.close)
                    closer.start()
                    blocked()
                    closer.join(HANG_GUARD_S)
                else:
                    thread = threading.Thread(target=blocked)
                    thread.start()
                    time.sleep(0.2)
                    target.close()
                    thread.join(HANG_GUARD_S)
                assert len(outcome) == 1, (role, blocked_on_main, outcome)
                took, error = outcome[0]
                # At once: without the wake the call waited its 30 s (a receive for ever).
                assert took < 0.2 + 3, (role, blocked_on_main, took)
                assert "closed from another thread" in str(error) and isinstance(error, ValueError)
                assert target.closed
                if not isinstance(port, str):
                    port.close()


@pytest.mark.parametrize("on_event", [None, print], ids=["plain", "observed"])
def test_a_master_never_closed_warns(klov_line, on_event):
    master = klov32.Master(klov_line.port, on_event=on_event)
    with pytest.warns(ResourceWarning, match="unclosed klov32.Master"):
        del master
    # Its port was closed with it.
    klov32.Master(klov_line.port).close()


def test_device_lost_carries_the_os_error(klov):
    line = VirtualLine(klov=klov).start()
    try:
        with klov32.Master(line.port) as master:
            assert master.exchange(1, b"up") == b"up"
            line.close()
            with pytest.raises(klov32.DeviceLost) as raised:
                master.exchange(1, b"down", timeout=0.2, retries=0)
            assert raised.value.errno in (errno.EIO, errno.ENXIO), raised.value.errno
    finally:
        line.close()


class Storm(Exception):
    pass


def test_a_storm_of_signals_leaves_no_lock_held_and_no_port_open(klov_line):
    """A signal handler that raises, called every few hundred microseconds
    while the main thread opens a Master, exchanges and closes it: after
    each round another thread gets the line at once, and once closed the
    port opens again (a PortBusy in the next round is the fault)."""
    import signal

    armed = [False]

    def handler(signum, frame):
        if armed[0]:
            raise Storm()

    previous = signal.signal(signal.SIGUSR1, handler)
    stop = threading.Event()
    main = threading.main_thread().ident

    def storm():
        while not stop.wait(0.0003):
            signal.pthread_kill(main, signal.SIGUSR1)

    class Kept(klov32.Master):
        """Kept from its first instruction on, so that no storm drops one
        half made (the finalizer of a dropped one can be cut short too)."""

        def __init__(self, *args):
            masters.append(self)
            super().__init__(*args)

    masters = []
    storming = threading.Thread(target=storm)
    storming.start()
    rounds = interrupted = 0
    try:
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            rounds += 1
            del masters[:]
            try:
                armed[0] = True
                try:
                    master = Kept(klov_line.port)
                    master.exchange(1, b"in the storm", timeout=0.5)
                    master.close()
                finally:
                    armed[0] = False  # no call before it: no handler runs first
            except Storm:
                interrupted += 1
            # Unarmed: the line of this round is whole.
            for master in masters:
                if not master.closed:
                    outcome = []
                    thread = threading.Thread(target=lambda: outcome.append(master.exchange(1, b"after", timeout=0.5)))
                    thread.start()
                    thread.join(HANG_GUARD_S)
                    assert outcome == [b"after"], "the line's lock stayed held"
                # Also ends a close that was interrupted.
                master.close()
    finally:
        stop.set()
        storming.join(HANG_GUARD_S)
        signal.signal(signal.SIGUSR1, previous)
    klov32.Master(klov_line.port).close()
    assert rounds > 10 and interrupted > 0, (rounds, interrupted)


def test_masters_opened_and_closed_leave_no_descriptor_behind(klov_line):
    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    with serial.Serial(klov_line.port, 9600, timeout=0) as port:
        for opener in (lambda: klov_line.port, lambda: port):
            klov32.Master(opener()).close()  # the library's own, made once
            before = descriptors()
            for _ in range(20):
                with klov32.Master(opener()) as master:
                    master.exchange(1, b"fd")
            assert descriptors() == before
