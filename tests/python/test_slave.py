"""klov32.Slave answering klov master processes of the build, and a Master
and a Slave of one process on the two ends of one line."""

import json
import subprocess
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


class ServingSlave:
    """A klov32.Slave answering in a thread with the payload reversed, until
    told to stop; what it received, in order."""

    def __init__(self, port, address, record_events=False):
        self.events = []
        self.slave = klov32.Slave(port, address, on_event=self.events.append if record_events else None)
        self.received = []
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve)
        self._thread.start()

    def _serve(self):
        try:
            while not self._stop.is_set():
                payload = self.slave.receive(timeout=0.05)
                if payload is not None:
                    self.received.append(payload)
                    self.slave.respond(payload[::-1])
        except BaseException as error:  # reported by stop()
            self.error = error

    def stop(self):
        self._stop.set()
        self._thread.join(HANG_GUARD_S)
        self.slave.close()
        if self.error is not None:
            raise self.error


def klov_master(klov, port, address, payloads, *args):
    """Runs klov master with one exchange per payload; its JSON objects."""
    result = subprocess.run(
        [klov, "master", "--port", port, "--address", str(address), "--stdin", "--json", "--timeout", "200", *args],
        input=b"".join(p + b"\n" for p in payloads), capture_output=True, timeout=HANG_GUARD_S)
    assert result.returncode == 0, result.stderr.decode()
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def test_a_python_slave_answers_klov_master(klov):
    payloads = [b"p%03d" % i for i in range(40)]
    with VirtualLine(slave_address=None, klov=klov) as line:
        serving = ServingSlave(line.slave_port, 5)
        try:
            objects = klov_master(klov, line.port, 5, payloads)
        finally:
            serving.stop()
    exchanges = [o for o in objects if o.get("kind") == "exchange"]
    assert [o["payload"] for o in exchanges] == [p[::-1].hex(" ").upper() for p in payloads], objects[:3]
    # klov master resets the slave first; the initialize is handled inside.
    assert serving.received == payloads


# (packet the line loses, what the slave's events must show): packet 1 each
# way is the initialize and its acknowledgement, packet 2 the first
# exchange's. A lost answer makes the master send its packet again, which
# the slave answers from its stored answer.
LOSSES = [("b:2", ["init", "new", "repeat", "new"]), ("a:2", ["init", "new", "new"])]


@pytest.mark.parametrize("drop, decisions", LOSSES, ids=["answer lost", "data packet lost"])
def test_repeats_are_answered_inside(klov, drop, decisions):
    with VirtualLine(slave_address=None, klov=klov, line_args=["--drop-packet", drop]) as line:
        serving = ServingSlave(line.slave_port, 5, record_events=True)
        try:
            objects = klov_master(klov, line.port, 5, [b"once", b"two"])
        finally:
            serving.stop()
    kinds = [e.name for e in serving.events if e.kind in (klov32.EVENT_NEW, klov32.EVENT_REPEAT, klov32.EVENT_INIT)]
    assert kinds == decisions, [e.name for e in serving.events]
    exchanges = [o for o in objects if o.get("kind") == "exchange"]
    assert [o["payload"] for o in exchanges] == ["65 63 6E 6F", "6F 77 74"], objects
    assert [o["retransmissions"] for o in exchanges] == [1, 0], objects
    assert serving.received == [b"once", b"two"]


def test_receive_timeout(klov):
    with VirtualLine(slave_address=None, klov=klov) as line, klov32.Slave(line.slave_port, 1) as slave:
        for timeout in (0, 0.2):
            started = time.monotonic()
            assert slave.receive(timeout=timeout) is None
            elapsed = time.monotonic() - started
            # Never less; the upper bound, with room for a loaded machine,
            # fails for a bound taken in the wrong unit or not kept.
            assert timeout <= elapsed < timeout + 1.0, (timeout, elapsed)


def test_ctrl_c_interrupts_receive_and_leaves_the_slave_usable(klov, ctrl_c):
    with VirtualLine(slave_address=None, klov=klov) as line, klov32.Slave(line.slave_port, 1) as slave:
        ctrl_c.after(0.3)
        with pytest.raises(KeyboardInterrupt):
            slave.receive()
        delay = ctrl_c.delay()
        # Without the wake the receive waits for ever.
        assert delay < LOST_WAIT_GUARD_S, "KeyboardInterrupt came %.3f s after SIGINT" % delay
        with klov32.Master(line.port) as master:
            result = []
            thread = threading.Thread(target=lambda: result.append(master.exchange(1, b"still here", timeout=2)))
            thread.start()
            assert slave.receive(timeout=5) == b"still here"
            slave.respond(b"yes")
            thread.join(HANG_GUARD_S)
        assert result == [b"yes"]


def test_ctrl_c_the_main_thread_slept_through_ends_receive(klov, ctrl_c):
    # The interpreter's handler is due but the main thread's wait for the
    # helper was not interrupted: a wait without limit lasts the 10 s.
    with VirtualLine(slave_address=None, klov=klov) as line, klov32.Slave(line.slave_port, 1) as slave:
        ctrl_c.after(0.3, on_main_thread=False)
        with pytest.raises(KeyboardInterrupt):
            slave.receive(timeout=10)
        delay = ctrl_c.delay()
        assert delay < LOST_WAIT_GUARD_S, "KeyboardInterrupt came %.3f s after SIGINT" % delay


@pytest.mark.parametrize("serial_port", [False, True], ids=["tty32", "pyserial"])
def test_device_lost_during_receive(klov, serial_port):
    line = VirtualLine(slave_address=None, klov=klov).start()
    try:
        port = serial.Serial(line.slave_port, 9600, timeout=0) if serial_port else line.slave_port
        with klov32.Slave(port, 1) as slave:
            threading.Timer(0.2, line.close).start()
            started = time.monotonic()
            with pytest.raises(klov32.DeviceLost):
                slave.receive(timeout=30)
            assert time.monotonic() - started < LOST_WAIT_GUARD_S
    finally:
        line.close()


def test_master_and_slave_of_one_process_on_one_line(klov):
    """Both ends in one process, the slave on a pyserial Serial: each is its
    own line context, so their bytes never mix."""
    with VirtualLine(slave_address=None, klov=klov) as line:
        serving = ServingSlave(serial.Serial(line.slave_port, 9600, timeout=0), 3)
        try:
            with klov32.Master(line.port) as master:
                master.init(3)
                for payload in (b"abc", b"\x10\x10", b"x" * 253):
                    assert master.exchange(3, payload) == payload[::-1]
        finally:
            serving.stop()
        assert serving.received == [b"abc", b"\x10\x10", b"x" * 253]


def test_bad_arguments(klov):
    with VirtualLine(slave_address=None, klov=klov) as line:
        for address, exception in ((256, ValueError), (-1, ValueError), ("1", TypeError)):
            with pytest.raises(exception):
                klov32.Slave(line.slave_port, address)
        with klov32.Slave(line.slave_port, 1) as slave:
            with pytest.raises(ValueError):
                slave.receive(timeout=-1)
            with pytest.raises(TypeError):
                slave.respond("text")
            with pytest.raises(ValueError):
                slave.respond(b"a" * 254)
        line.close()
    assert line.counts["b_relayed"] == 0


def test_respond_only_answers_a_payload_received(klov):
    """respond() before any receive(), and a second respond() to one
    payload, raise and send nothing: the master takes one answer per
    packet, and a second one under the same sequence number would be taken
    for the answer to the next."""
    with VirtualLine(slave_address=None, klov=klov) as line:
        with klov32.Slave(line.slave_port, 2) as slave:
            with pytest.raises(klov32.Error) as raised:
                slave.respond(b"unasked")
            assert raised.value.reason == 6 and "respond" in str(raised.value)
            with klov32.Master(line.port, reset=False) as master:
                result = []
                thread = threading.Thread(target=lambda: result.append(master.exchange(2, b"ask", timeout=2)))
                thread.start()
                assert slave.receive(timeout=5) == b"ask"
                slave.respond(b"once")
                thread.join(HANG_GUARD_S)
                with pytest.raises(klov32.Error) as raised:
                    slave.respond(b"twice")
                assert raised.value.reason == 6
        line.close()
    assert result == [b"once"]
    assert line.counts["b_relayed"] == len(klov32.encode(2, klov32.TYPE_RESPONSE, 1, b"once"))
