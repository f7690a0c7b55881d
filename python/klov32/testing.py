"""Test rigs on a virtual serial line, for pytest and for plain scripts.

``VirtualLine`` starts ``klov line`` (two pseudo-terminals joined by a relay,
with seeded faults and pacing on request) and, unless asked not to, a
``klov slave`` on its far end; ``port`` is the near end for a Master.
Everything it started is stopped when it closes, when it is dropped without
closing, at the end of the process, and (on Linux) when the process dies.

It needs the ``klov`` tool of the klov32 project (the Debian package klov),
found as ``--klov PATH`` (pytest), the argument ``klov``, the environment
variable ``KLOV``, or ``klov`` on PATH.

As a pytest plugin (loaded by itself once the package is installed, through
its ``pytest11`` entry point; from a source tree ``-p klov32.testing`` or
``pytest_plugins = ["klov32.testing"]`` in a conftest.py) it adds the
fixture ``klov_line``: a VirtualLine with an echoing slave at address 1,
torn down after the test, and the option ``--klov PATH`` for the tool.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import weakref
from typing import Any, Dict, Iterator, List, Optional, Sequence, Union

from ._args import BytesLike

# How long a tool may take to say it is ready, and to stop.
START_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 10.0
# How much of a tool's standard error is kept, for the message when it ends
# early.
STDERR_KEPT = 16384

_READY = re.compile(r"^line ready: (\S+) <-> (\S+)")
_COUNTS = re.compile(
    r"^line stopped: a->b relayed (\d+), dropped (\d+), corrupted (\d+); "
    r"b->a relayed (\d+), dropped (\d+), corrupted (\d+)$"
)
_ANSWERS = ("echo", "reverse")


def find_klov(path: Optional[str] = None) -> str:
    """The klov tool to run: ``path``, else $KLOV, else ``klov`` on PATH."""
    for candidate in (path, os.environ.get("KLOV"), shutil.which("klov")):
        if candidate:
            return candidate
    raise FileNotFoundError(
        "the klov tool is not found (Debian package klov, or a build of the klov32 project): "
        "pass --klov PATH or set KLOV"
    )


def _death_signal() -> List[str]:
    """The prefix that has a tool stopped with SIGTERM when the process that
    started it dies (SIGKILL or SIGTERM of pytest included): util-linux's
    setpriv sets the parent-death signal, which the tool keeps across exec.
    Linux only; elsewhere the tools are stopped at close, collection and
    exit. The signal comes when the thread that started the tool ends, so a
    VirtualLine started in a thread of its own lives only as long as that
    thread."""
    if sys.platform.startswith("linux"):
        setpriv = shutil.which("setpriv")
        if setpriv is not None:
            return [setpriv, "--pdeathsig", "TERM", "--"]
    return []


class _Process:
    """A tool process whose standard output is read as it comes, line by
    line, by a thread of its own (a tool that writes more than a pipe holds
    would otherwise block), with a bound on every wait."""

    def __init__(self, args: Sequence[str]) -> None:
        self.args = list(args)
        self.proc = subprocess.Popen(_death_signal() + self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines: List[str] = []
        self._taken = 0
        self._ended = False
        self._stderr = b""
        self._changed = threading.Condition()
        self._stopped = False
        assert self.proc.stdout is not None and self.proc.stderr is not None
        self._readers = [
            threading.Thread(target=self._read_lines, args=(self.proc.stdout,), daemon=True),
            threading.Thread(target=self._read_errors, args=(self.proc.stderr,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_lines(self, stream: Any) -> None:
        pending = b""
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            if complete:
                with self._changed:
                    self.lines.extend(line.decode("utf-8", "replace") for line in complete)
                    self._changed.notify_all()
        with self._changed:
            if pending:
                self.lines.append(pending.decode("utf-8", "replace"))
            self._ended = True
            self._changed.notify_all()

    def _read_errors(self, stream: Any) -> None:
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self._stderr = (self._stderr + chunk)[-STDERR_KEPT:]

    def line(self, timeout: float = START_TIMEOUT_S) -> str:
        """The next line of its output not taken yet."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while self._taken == len(self.lines):
                left = deadline - time.monotonic()
                if self._ended:
                    self.proc.wait(timeout=STOP_TIMEOUT_S)
                    raise RuntimeError("%s ended early: %s" % (" ".join(self.args), self._stderr.decode("utf-8", "replace")))
                if left <= 0:
                    raise TimeoutError("%s said nothing within %.1f s" % (" ".join(self.args), timeout))
                self._changed.wait(left)
            self._taken += 1
            return self.lines[self._taken - 1]

    def wait_for(self, done: Any, timeout: float) -> None:
        """Waits until done(lines) is true, its output ends or timeout passes."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not done(self.lines) and not self._ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._changed.wait(left)

    def stop(self) -> int:
        """SIGTERM, then the rest of its output; its exit code. Once."""
        if self._stopped:
            return self.proc.returncode
        self._stopped = True
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(STOP_TIMEOUT_S)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()
        return self.proc.returncode


def _stop_all(processes: List[_Process], pid: int) -> None:
    """Stops the tools of a VirtualLine, slave first; in the process that
    started them only (a child of fork() leaves its parent's rig alone,
    also when it exits)."""
    if os.getpid() != pid:
        return
    while processes:
        processes.pop().stop()


def _reply(answer: Union[str, BytesLike]) -> List[str]:
    """The klov slave options for an answer."""
    if isinstance(answer, str):
        if answer not in _ANSWERS:
            raise ValueError("answer must be %s or bytes, not %r" % (" or ".join(repr(a) for a in _ANSWERS), answer))
        return ["--" + answer]
    try:
        reply = bytes(memoryview(answer))
    except TypeError:
        raise TypeError("answer must be 'echo', 'reverse' or bytes, not %s" % type(answer).__name__) from None
    if len(reply) > 253:
        raise ValueError("answer of %d bytes: a master takes at most 253" % len(reply))
    if b"\0" in reply:
        # The answer goes to klov slave as an argument, which holds no NUL.
        raise ValueError("answer holds a NUL byte, which klov slave --reply cannot take")
    # Any other byte goes through the argument as it is.
    return ["--reply", os.fsdecode(reply)]


class VirtualLine:
    """A virtual serial line with a slave on its far end.

    slave_address: the slave's address, or None for no slave (then
    ``slave_port`` is free for a slave of your own, such as a
    ``klov32.Slave``). answer: ``"echo"`` (the payload back), ``"reverse"``,
    or bytes (any but NUL, up to 253) to answer every payload with. baud:
    pace the line at this rate (None: unpaced). line_args: more options of
    ``klov line``, such as ``["--drop-packet", "a:1"]`` or ``["--corrupt",
    "0.01", "--seed", "7"]``.
    """

    def __init__(
        self,
        slave_address: Optional[int] = 1,
        answer: Union[str, BytesLike] = "echo",
        baud: Optional[int] = None,
        line_args: Sequence[str] = (),
        klov: Optional[str] = None,
    ) -> None:
        self._reply = _reply(answer)
        self.klov = find_klov(klov)
        self.slave_address = slave_address
        self._baud = baud
        self._line_args = list(line_args)
        self._line: Optional[_Process] = None
        self._slave: Optional[_Process] = None
        self._closing = threading.Lock()
        # What runs, for the finalizer that stops it when the VirtualLine
        # is dropped without close() or the process exits.
        self._processes: List[_Process] = []
        self._pid = os.getpid()
        self._finalizer = weakref.finalize(self, _stop_all, self._processes, self._pid)
        self.port = ""
        self.slave_port = ""
        self.counts: Optional[Dict[str, int]] = None

    def start(self) -> "VirtualLine":
        """Starts the line and the slave; once until closed."""
        if self._line is not None:
            raise RuntimeError("VirtualLine.start: already started (close() it first)")
        args = [self.klov, "line", *self._line_args]
        if self._baud is not None:
            args += ["--baud", str(self._baud)]
        try:
            self._line = _Process(args)
            self._processes.append(self._line)
            ready = _READY.match(self._line.line())
            if not ready:
                raise RuntimeError("klov line said %r, not its ready line" % self._line.lines[-1])
            self.port, self.slave_port = ready.group(1), ready.group(2)
            if self.slave_address is not None:
                self._start_slave()
        except BaseException:
            self.close()
            raise
        return self

    def _start_slave(self) -> None:
        args = [self.klov, "slave", "--port", self.slave_port, "--address", str(self.slave_address), "--json"]
        if self._baud is not None:
            args += ["--baud", str(self._baud)]
        self._slave = _Process(args + self._reply)
        self._processes.append(self._slave)
        ready = json.loads(self._slave.line())
        if ready.get("kind") != "ready":
            raise RuntimeError("klov slave said %r, not ready" % ready)

    def deliveries(self, at_least: int = 0, timeout: float = 5.0) -> List[bytes]:
        """The payloads the slave has delivered so far, in order, complete
        once the line is closed. The slave tells of a payload just after it
        answered it: ``at_least`` waits (up to ``timeout`` seconds) until
        that many have been told."""
        if self._slave is None:
            return []
        if at_least > 0:
            self._slave.wait_for(lambda lines: len(_delivered(lines)) >= at_least, timeout)
        return _delivered(self._slave.lines)

    def close(self) -> None:
        """Stops the slave and the line. ``counts`` then holds the line's
        figures: relayed, dropped and corrupted bytes each way (``a_relayed``,
        ``b_dropped`` and so on; a is ``port``, b ``slave_port``)."""
        # Closing twice, or from two threads at once (a test that pulls the
        # line away from under a port), stops everything once.
        with self._closing:
            _stop_all(self._processes, self._pid)
            line, self._line = self._line, None
            if line is not None:
                for text in line.lines:
                    found = _COUNTS.match(text)
                    if found:
                        names = ("a_relayed", "a_dropped", "a_corrupted", "b_relayed", "b_dropped", "b_corrupted")
                        self.counts = dict(zip(names, (int(n) for n in found.groups())))

    def __enter__(self) -> "VirtualLine":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _delivered(lines: List[str]) -> List[bytes]:
    """The payloads of the "delivered" records among klov slave's lines."""
    return [
        bytes.fromhex(record["payload"])
        for record in (json.loads(line) for line in list(lines) if line.startswith("{"))
        if record.get("kind") == "delivered"
    ]


# ---- the pytest plugin -----------------------------------------------------

try:
    import pytest
except ImportError:  # plain scripts use VirtualLine without pytest
    pytest = None  # type: ignore[assignment]

if pytest is not None:

    def pytest_addoption(parser: Any) -> None:
        parser.addoption("--klov", action="store", default=None, help="the klov tool for klov32.testing's fixtures")

    @pytest.fixture
    def klov_line(request: Any) -> Iterator[VirtualLine]:
        """A virtual line with an echoing slave at address 1: give
        ``klov_line.port`` to a klov32.Master."""
        with VirtualLine(klov=request.config.getoption("--klov")) as line:
            yield line
