"""klov32.Master against klov line and klov slave processes of the build."""

import errno
import os
import threading
import time

import pytest
import serial

import klov32
from klov32.testing import VirtualLine

HANG_GUARD_S = 60

# The guard for a call that a close, a lost device or a Ctrl-C ends early:
# well below the bound of 30 s (or none) that the call would wait out if
# nothing ended it, and far above what a loaded machine adds.
LOST_WAIT_GUARD_S = 3.0

PAYLOADS = [b"", b"a", b"hello", b"\x10" * 100, b"\x10\x02\x10\x03" * 20, bytes(range(253))]


def test_exchanges_on_a_clean_line(klov_line):
    sent = [p for _ in range(5) for p in PAYLOADS]
    with klov32.Master(klov_line.port) as master:
        for payload in sent:
            assert master.exchange(1, payload) == payload
        assert master.retransmissions == 0
    klov_line.close()
    assert klov_line.deliveries() == sent


def test_init_of_another_address(klov):
    with VirtualLine(slave_address=7, klov=klov) as line, klov32.Master(line.port) as master:
        master.init(7)
        assert master.exchange(7, b"after the reset") == b"after the reset"
        # Nobody answers at address 1: the initialize went to the address asked.
        with pytest.raises(klov32.NoAnswer):
            master.init(1, timeout=0.05, retries=0)
        # The line takes the next exchange.
        assert master.exchange(7, b"again") == b"again"


# (packet the line loses, what was lost): each costs one retransmission, and
# the slave delivers the payload once.
LOSSES = [("a:1", "the data packet"), ("b:1", "the answer")]


@pytest.mark.parametrize("drop, what", LOSSES, ids=[what for _, what in LOSSES])
def test_a_lost_packet_is_counted_in_retries(klov, drop, what):
    with VirtualLine(klov=klov, line_args=["--drop-packet", drop]) as line:
        with klov32.Master(line.port) as master:
            assert master.exchange(1, b"first", timeout=0.1) == b"first"
            assert master.retransmissions == 1
            assert master.exchange(1, b"second", timeout=0.1) == b"second"
            assert master.retransmissions == 1
            master.reset_retransmissions()
            assert master.retransmissions == 0
            # The older names of the two, kept for a release.
            assert master.exchange(1, b"", timeout=0.1) == b""
            master.reset_retries()
            assert master.retries == master.retransmissions == 0
        line.close()
        assert line.deliveries() == [b"first", b"second", b""]


def test_no_answer_within_its_bound(klov):
    with VirtualLine(slave_address=None, klov=klov) as line, klov32.Master(line.port, reset=False) as master:
        started = time.monotonic()
        with pytest.raises(klov32.NoAnswer) as raised:
            master.exchange(1, b"anyone?", timeout=0.1, retries=2)
        elapsed = time.monotonic() - started
        # Three transmissions, each followed by its 100 ms wait: never less;
        # the upper bound, with room for a loaded machine, still fails for
        # waits of the default 0.5 s or a wait that misses its deadline.
        assert 0.3 <= elapsed < 1.2, elapsed
        assert isinstance(raised.value, TimeoutError) and isinstance(raised.value, klov32.Error)
        assert raised.value.reason == 1
        assert line.port in str(raised.value)
        assert master.retransmissions == 2
    assert line.counts["a_relayed"] == 3 * len(klov32.encode(1, klov32.TYPE_DATA, 1, b"anyone?"))


def serial_port(name):
    return serial.Serial(name, 9600, timeout=0)


# How a test opens the port it gives a Master or a Slave: by name through
# tty32, or as a pyserial Serial carried through the custom transport.
OPENERS = [pytest.param(lambda name: name, id="tty32"), pytest.param(serial_port, id="pyserial")]


@pytest.mark.parametrize("opener", OPENERS)
def test_device_lost_when_the_line_goes_away(klov, opener):
    line = VirtualLine(klov=klov).start()
    try:
        port = opener(line.port)
        with klov32.Master(port) as master:
            assert master.exchange(1, b"while it lasts") == b"while it lasts"
            # The line ends during a long wait for an answer.
            threading.Timer(0.2, line.close).start()
            started = time.monotonic()
            with pytest.raises(klov32.DeviceLost) as raised:
                master.exchange(9, b"nobody at 9", timeout=30, retries=0)
            assert time.monotonic() - started < LOST_WAIT_GUARD_S
            assert isinstance(raised.value, OSError)
            # And stays lost.
            with pytest.raises(klov32.DeviceLost):
                master.exchange(1, b"again")
    finally:
        line.close()


def test_two_masters_in_two_threads_run_side_by_side(klov):
    """At 9600 baud an exchange of 16 bytes each way spends its time on the
    wire: two Masters on two lines do their exchanges in about the time one
    takes, since neither holds the interpreter while it waits."""
    payload = bytes(range(16))
    count = 8

    def run(line, results, index):
        with klov32.Master(line.port, baud=9600) as master:
            started = time.monotonic()
            for _ in range(count):
                assert master.exchange(1, payload, timeout=1.0) == payload
            results[index] = time.monotonic() - started

    with VirtualLine(baud=9600, klov=klov) as one, VirtualLine(baud=9600, klov=klov) as two:
        alone = [0.0]
        run(one, alone, 0)
        both = [0.0, 0.0]
        threads = [threading.Thread(target=run, args=(line, both, i)) for i, line in enumerate((one, two))]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        together = time.monotonic() - started
    assert all(both), "a thread failed: %r" % both
    # One after the other would take twice as long.
    assert together < 1.5 * alone[0], (together, alone[0])


def test_a_pyserial_serial_as_the_port(klov_line):
    with serial.Serial(klov_line.port, 9600, timeout=0.5) as port:
        with klov32.Master(port) as master:
            for payload in PAYLOADS:
                assert master.exchange(1, payload) == payload
            master.init(1)
            assert master.exchange(1, b"after init") == b"after init"
        # The Serial belongs to the caller: still open, its timeout as it was.
        assert port.is_open and port.timeout == 0.5


def test_a_serial_like_object_without_fileno(klov_line):
    """Any object with pyserial's methods: here a wrapper that hides the
    descriptor, so the transport waits through read(1) with a timeout."""

    class Wrapped:
        def __init__(self, inner):
            self._inner = inner

        def __getattr__(self, name):
            if name == "fileno":
                raise AttributeError(name)
            return getattr(self._inner, name)

        in_waiting = property(lambda self: self._inner.in_waiting)
        timeout = property(lambda self: self._inner.timeout, lambda self, v: setattr(self._inner, "timeout", v))

    with serial.Serial(klov_line.port, 9600, timeout=0) as port, klov32.Master(Wrapped(port)) as master:
        for payload in PAYLOADS:
            assert master.exchange(1, payload) == payload


@pytest.mark.parametrize("opener", OPENERS)
def test_ctrl_c_interrupts_an_exchange_and_leaves_the_line_usable(klov, opener, ctrl_c):
    # The first data packet is lost, so the exchange waits its whole timeout.
    with VirtualLine(klov=klov, line_args=["--drop-packet", "a:1"]) as line:
        port = opener(line.port)
        with klov32.Master(port) as master:
            ctrl_c.after(0.3)
            with pytest.raises(KeyboardInterrupt):
                master.exchange(1, b"lost", timeout=10, retries=0)
            delay = ctrl_c.delay()
            # Without the wake the exchange waits out its 10 s.
            assert delay < LOST_WAIT_GUARD_S, "KeyboardInterrupt came %.3f s after SIGINT" % delay
            assert master.exchange(1, b"next", timeout=1) == b"next"
        line.close()
        assert line.deliveries() == [b"next"]


def test_bad_arguments_raise_before_anything_is_sent(klov):
    with VirtualLine(slave_address=None, klov=klov) as line:
        with klov32.Master(line.port) as master:
            cases = [
                (lambda: master.exchange(256, b""), ValueError),
                (lambda: master.exchange(-1, b""), ValueError),
                (lambda: master.exchange("1", b""), TypeError),
                (lambda: master.exchange(1, "text"), TypeError),
                (lambda: master.exchange(1, None), TypeError),
                # 254 bytes make a packet, but no receiver takes it.
                (lambda: master.exchange(1, b"a" * 254), ValueError),
                (lambda: master.exchange(1, b"\x10" * 253), ValueError),  # does not fit a packet doubled
                (lambda: master.exchange(1, b"", timeout=-1), ValueError),
                (lambda: master.exchange(1, b"", timeout=float("nan")), ValueError),
                (lambda: master.exchange(1, b"", timeout="1"), TypeError),
                (lambda: master.exchange(1, b"", retries=-1), ValueError),
                (lambda: master.exchange(1, b"", retries=1.5), TypeError),
                (lambda: master.init(300), ValueError),
                (lambda: master.init(1, timeout=-0.5), ValueError),
            ]
            for call, exception in cases:
                with pytest.raises(exception):
                    call()
        line.close()
    assert line.counts["a_relayed"] == 0, "a refused call sent bytes"


def test_opening_ports(klov, tmp_path):
    with VirtualLine(slave_address=None, klov=klov) as line:
        with klov32.Master(line.port):
            with pytest.raises(klov32.PortBusy) as raised:
                klov32.Master(line.port)
            assert raised.value.errno == errno.EBUSY and raised.value.filename == line.port
            assert isinstance(raised.value, OSError)
        # Closed, the port is free again.
        klov32.Master(line.port).close()
        with pytest.raises(ValueError):
            klov32.Master(line.port, baud=0)
        with pytest.raises(ValueError):
            klov32.Master(line.port, mode="9X1")
        with pytest.raises(TypeError):
            klov32.Master(line.port, mode=81)
        # A pseudo-terminal has no RS-485 driver: the open says so.
        with pytest.raises(klov32.PortError) as raised:
            klov32.Slave(line.slave_port, 1, rs485=True)
        assert raised.value.errno == errno.ENOTTY
    missing = str(tmp_path / "no-such-device")
    with pytest.raises(klov32.PortError) as raised:
        klov32.Master(missing)
    assert raised.value.errno == errno.ENOENT and raised.value.filename == missing
    with pytest.raises(TypeError):
        klov32.Master(42)


def test_closed_master(klov_line):
    master = klov32.Master(klov_line.port)
    master.close()
    master.close()
    assert master.closed
    with pytest.raises(ValueError):
        master.exchange(1, b"")
    with pytest.raises(ValueError):
        master.retransmissions


def test_path_like_port(klov_line, tmp_path):
    link = tmp_path / "wire"
    os.symlink(klov_line.port, link)
    with klov32.Master(link) as master:
        assert master.exchange(1, b"by a path") == b"by a path"


def test_events_agree_with_retries(klov):
    """On a line that corrupts bytes, the master's events tell every
    transmission: one SENT per transmission, one RETRANSMITTED and one
    EXPIRED per retransmission, and the retries count the same."""
    events = []
    payloads = [b"event %03d" % i for i in range(60)]
    with VirtualLine(klov=klov, line_args=["--corrupt", "0.01", "--seed", "11"]) as line:
        with klov32.Master(line.port, reset=False, on_event=events.append) as master:
            answered = 0
            for payload in payloads:
                try:
                    assert master.exchange(1, payload, timeout=0.05, retries=5) == payload
                    answered += 1
                except klov32.NoAnswer:
                    pass
            retries = master.retransmissions
    kinds = [event.name for event in events]
    assert retries > 0, "the line damaged nothing: choose another seed"
    assert kinds.count("retransmitted") == retries
    assert kinds.count("sent") == len(payloads) + retries
    assert kinds.count("expired") >= retries
    sent = [event for event in events if event.kind == klov32.EVENT_SENT]
    assert all(event.address == 1 and event.type == klov32.TYPE_DATA for event in sent)
    # Each SENT carries the packet as written, and its attempt number.
    assert [klov32.decode(event.frame)[0].payload for event in sent if event.attempt == 0] == payloads
    assert answered > len(payloads) // 2


def test_an_exception_in_the_event_handler_is_raised_after_the_call(klov_line):
    def handler(event):
        raise RuntimeError("from the handler: %s" % event.name)

    with klov32.Master(klov_line.port, on_event=handler) as master:
        with pytest.raises(RuntimeError, match="from the handler: sent"):
            master.exchange(1, b"x")
    with pytest.raises(TypeError):
        klov32.Master(klov_line.port, on_event="not callable")


def test_a_handler_that_calls_its_own_master_raises_instead_of_hanging(klov_line):
    """A handler that asks its own Master for anything during the call that
    told it (retries, another exchange, close) gets RuntimeError, which the
    outer call raises; the master then serves on."""
    calls = [lambda m: m.retransmissions, lambda m: m.exchange(1, b"inner"), lambda m: m.close()]
    for call in calls:
        armed = [True]

        def handler(event, call=call, armed=armed):
            if armed[0]:
                armed[0] = False
                call(master)

        with klov32.Master(klov_line.port, on_event=handler) as master:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match="its own on_event handler"):
                master.exchange(1, b"outer")
            assert time.monotonic() - started < 5
            assert not master.closed
            assert master.exchange(1, b"after") == b"after"



def test_a_new_master_resets_a_slave_left_running_by_an_earlier_one(klov_line):
    """The slave outlives a Master: the next one's first packet carries the
    sequence number the earlier one's first packet did. Without a reset the
    slave takes it for a repeat and answers from its stored answer (the
    hazard of reset=False); reset first (the default), it is new data."""
    with klov32.Master(klov_line.port) as first:
        assert first.exchange(1, b"first run") == b"first run"
    with klov32.Master(klov_line.port, reset=False) as unreset:
        assert unreset.exchange(1, b"lost") == b"first run"
    with klov32.Master(klov_line.port) as second:
        assert second.exchange(1, b"second run") == b"second run"
        # Reset once per address, not before every exchange.
        assert second.exchange(1, b"and on") == b"and on"
    klov_line.close()
    assert klov_line.deliveries() == [b"first run", b"second run", b"and on"]


def test_a_payload_refused_before_the_reset_is_sent(klov):
    # 253 DLE bytes build into no packet: refused before the reset goes out.
    with VirtualLine(klov=klov) as line:
        with klov32.Master(line.port) as master:
            with pytest.raises(ValueError):
                master.exchange(1, b"\x10" * 253)
        line.close()
    assert line.counts["a_relayed"] == 0


def test_a_payload_that_fits_only_some_sequence_numbers_is_refused_every_time(klov):
    """251 DLE bytes and one more, to address 6: the packet builds under 15
    sequence numbers in 16 (its check bytes hold a DLE under the other).
    The library's klov_payload_fits says no, so every try is refused alike,
    before anything is sent, whichever sequence number would come next."""
    payload = b"\x10" * 251 + b"\xb8"
    built = 0
    for sequence in range(16):
        try:
            klov32.encode(6, klov32.TYPE_DATA, sequence, payload)
            built += 1
        except ValueError:
            pass
    assert built == 15, "the payload no longer shows the case: choose another"
    with VirtualLine(slave_address=6, klov=klov) as line:
        with klov32.Master(line.port) as master:
            for _ in range(17):
                with pytest.raises(ValueError, match="every sequence number"):
                    master.exchange(6, payload)
            assert master.exchange(6, payload[:250]) == payload[:250]
        line.close()
    assert line.deliveries() == [payload[:250]]


def answer_each_initialize(port, answer, stop):
    """A slave of bytes on port: answers every initialize packet with the
    packet answer(address) gives."""
    with serial.Serial(port, 9600, timeout=0.05) as raw:
        wire = b""
        while not stop.is_set():
            wire += raw.read(64)
            for frame in klov32.decode(wire):
                if frame.ok and frame.type == klov32.TYPE_INIT:
                    raw.write(answer(frame.address))
            if klov32.decode(wire):
                wire = b""


# (answer to an initialize, verdict): the library's one rule, the same that
# klov master --init and the C calls follow.
INIT_ANSWERS = [
    ("acknowledgement", lambda a: klov32.encode(a, klov32.TYPE_ACK, 0), None),
    ("response without payload", lambda a: klov32.encode(a, klov32.TYPE_RESPONSE, 0), None),
    ("response with a payload", lambda a: klov32.encode(a, klov32.TYPE_RESPONSE, 0, b"x"), 13),
    ("acknowledgement under sequence 1", lambda a: klov32.encode(a, klov32.TYPE_ACK, 1), 1),
    ("acknowledgement from another address", lambda a: klov32.encode(a + 1, klov32.TYPE_ACK, 0), 1),
]


@pytest.mark.parametrize("answer, reason", [case[1:] for case in INIT_ANSWERS], ids=[c[0] for c in INIT_ANSWERS])
def test_the_verdict_on_an_initialize(klov, answer, reason):
    stop = threading.Event()
    with VirtualLine(slave_address=None, klov=klov) as line:
        slave = threading.Thread(target=answer_each_initialize, args=(line.slave_port, answer, stop))
        slave.start()
        try:
            with klov32.Master(line.port) as master:
                if reason is None:
                    master.init(5, timeout=0.2, retries=1)
                else:
                    with pytest.raises(klov32.Error) as raised:
                        master.init(5, timeout=0.2, retries=1)
                    assert raised.value.reason == reason
                    assert isinstance(raised.value, klov32.NoAnswer) == (reason == 1)
        finally:
            stop.set()
            slave.join(HANG_GUARD_S)
