"""Test rigs on a virtual serial line, for pytest and for plain scripts.

``VirtualLine`` starts ``klov line`` (two pseudo-terminals joined by a relay,
with seeded faults and pacing on request) and, unless asked not to, a
``klov slave`` on its far end; ``port`` is the near end for a Master.
Everything it started is stopped when it closes.

As a pytest plugin (``pytest_plugins = ["klov32.testing"]`` in a
conftest.py, or ``pytest -p klov32.testing``) it adds the fixture
``klov_line``: a VirtualLine with an echoing slave at address 1, torn down
after the test, and the option ``--klov PATH`` for the tool. The tool is
found as ``--klov``, then the environment variable ``KLOV``, then ``klov``
on PATH.
"""

from __future__ import annotations

import json
import os
import re
import select
import shutil
import signal
import subprocess
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Sequence

# How long a tool may take to say it is ready, and to stop.
START_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 10.0

_READY = re.compile(r"^line ready: (\S+) <-> (\S+)")
_COUNTS = re.compile(
    r"^line stopped: a->b relayed (\d+), dropped (\d+), corrupted (\d+); "
    r"b->a relayed (\d+), dropped (\d+), corrupted (\d+)$"
)


def find_klov(path: Optional[str] = None) -> str:
    """The klov tool to run: ``path``, else $KLOV, else ``klov`` on PATH."""
    for candidate in (path, os.environ.get("KLOV"), shutil.which("klov")):
        if candidate:
            return candidate
    raise FileNotFoundError("the klov tool is not found: pass --klov PATH or set KLOV")


class _Process:
    """A tool process whose standard output is read line by line, with a
    bound on every wait."""

    def __init__(self, args: Sequence[str]) -> None:
        self.args = list(args)
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._pending = b""
        self._stopped = False
        self.lines: List[str] = []

    def line(self, timeout: float = START_TIMEOUT_S) -> str:
        deadline = time.monotonic() + timeout
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(0.0, left))[0] if left > 0 else []
            if not ready:
                raise TimeoutError("%s said nothing within %.1f s" % (" ".join(self.args), timeout))
            chunk = os.read(fd, 4096)
            if not chunk:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
                assert self.proc.stderr is not None
                raise RuntimeError("%s ended early: %s" % (" ".join(self.args), self.proc.stderr.read().decode()))
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        text = line.decode("utf-8", "replace")
        self.lines.append(text)
        return text

    def stop(self) -> int:
        """SIGTERM, then the rest of its output; its exit code. Once."""
        if self._stopped:
            return self.proc.returncode
        self._stopped = True
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        rest = (self._pending + out).decode("utf-8", "replace")
        self._pending = b""
        self.lines.extend(rest.splitlines())
        return self.proc.returncode


class VirtualLine:
    """A virtual serial line with a slave on its far end.

    slave_address: the slave's address, or None for no slave (then
    ``slave_port`` is free for a slave of your own, such as a
    ``klov32.Slave``). answer: ``"echo"`` (the payload back), ``"reverse"``,
    or bytes to answer every payload with. baud: pace the line at this rate
    (None: unpaced). line_args: more options of ``klov line``, such as
    ``["--drop-packet", "a:1"]`` or ``["--corrupt", "0.01", "--seed", "7"]``.
    """

    def __init__(
        self,
        slave_address: Optional[int] = 1,
        answer: Any = "echo",
        baud: Optional[int] = None,
        line_args: Sequence[str] = (),
        klov: Optional[str] = None,
    ) -> None:
        self.klov = find_klov(klov)
        self.slave_address = slave_address
        self._answer = answer
        self._baud = baud
        self._line_args = list(line_args)
        self._line: Optional[_Process] = None
        self._slave: Optional[_Process] = None
        self._closing = threading.Lock()
        self.port = ""
        self.slave_port = ""
        self.counts: Optional[Dict[str, int]] = None

    def start(self) -> "VirtualLine":
        args = [self.klov, "line", *self._line_args]
        if self._baud is not None:
            args += ["--baud", str(self._baud)]
        self._line = _Process(args)
        try:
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
        if self._answer == "echo":
            args.append("--echo")
        elif self._answer == "reverse":
            args.append("--reverse")
        else:
            args += ["--reply", os.fsdecode(bytes(self._answer))]
        self._slave = _Process(args)
        ready = json.loads(self._slave.line())
        if ready.get("kind") != "ready":
            raise RuntimeError("klov slave said %r, not ready" % ready)

    def deliveries(self) -> List[bytes]:
        """The payloads the slave has delivered so far, in order (complete
        once the line is closed)."""
        if self._slave is None:
            return []
        return [
            bytes.fromhex(record["payload"])
            for record in (json.loads(line) for line in self._slave.lines if line.startswith("{"))
            if record.get("kind") == "delivered"
        ]

    def close(self) -> None:
        """Stops the slave and the line. ``counts`` then holds the line's
        figures: relayed, dropped and corrupted bytes each way (``a_relayed``,
        ``b_dropped`` and so on; a is ``port``, b ``slave_port``)."""
        # Closing twice, or from two threads at once (a test that pulls the
        # line away from under a port), stops everything once.
        with self._closing:
            if self._slave is not None:
                self._slave.stop()
            line, self._line = self._line, None
            if line is not None:
                line.stop()
                for text in line.lines:
                    found = _COUNTS.match(text)
                    if found:
                        names = ("a_relayed", "a_dropped", "a_corrupted", "b_relayed", "b_dropped", "b_corrupted")
                        self.counts = dict(zip(names, (int(n) for n in found.groups())))

    def __enter__(self) -> "VirtualLine":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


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
