"""klov32.testing: the fixture through long runs, its answers, and no tool
process left behind however the test process ends."""

import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

import klov32
from klov32.testing import VirtualLine

HANG_GUARD_S = 60


def test_many_long_exchanges_through_the_fixture(klov_line):
    """The slave's JSON lines are read as they come: hundreds of 253-byte
    exchanges outgrow any pipe buffer, and deliveries() tells them before
    the line closes."""
    sent = [bytes((i + j) % 256 for j in range(253)) for i in range(1000)]
    with klov32.Master(klov_line.port) as master:
        for payload in sent:
            assert master.exchange(1, payload) == payload
    assert klov_line.deliveries(at_least=len(sent)) == sent
    klov_line.close()
    assert klov_line.deliveries() == sent


def test_answers(klov):
    binary = bytes(range(1, 256))[:253]
    with VirtualLine(klov=klov, answer=binary) as line, klov32.Master(line.port) as master:
        assert master.exchange(1, b"any") == binary
    cases = [("upper", ValueError, "'echo' or 'reverse'"), (b"a\0b", ValueError, "NUL"),
             (b"x" * 254, ValueError, "253"), (42, TypeError, "int")]
    for answer, exception, words in cases:
        with pytest.raises(exception, match=words):
            VirtualLine(klov=klov, answer=answer)


# Prints the pids of the tools of a VirtualLine, then ends as asked.
RIG = """
import os, sys, time
from klov32.testing import VirtualLine
line = VirtualLine(klov=sys.argv[1]).start()
print(line._line.proc.pid, line._slave.proc.pid, flush=True)
if sys.argv[2] == "dropped":
    del line
    print("dropped", flush=True)
    time.sleep(60)
elif sys.argv[2] == "started twice":
    try:
        line.start()
    except RuntimeError as error:
        print("refused:", error, flush=True)
    sys.exit(0)
# "exit": leaves without closing
"""

# A pytest run whose test holds the fixture until the run is killed.
HELD = """
import time

def test_held(klov_line):
    print("PIDS", klov_line._line.proc.pid, klov_line._slave.proc.pid, flush=True)
    time.sleep(60)
"""


def ended_within(pids, seconds):
    """Waits in the kernel until every process has ended; those still running."""
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            pass
    try:
        ready, _, _ = select.select(list(fds), [], [], seconds) if fds else ([], [], [])
        pending = set(fds) - set(ready)
        while pending and ready:
            ready, _, _ = select.select(list(pending), [], [], seconds)
            pending -= set(ready)
        return [fds[fd] for fd in pending]
    finally:
        for fd in fds:
            os.close(fd)


def pids_of(first_line):
    return [int(word) for word in first_line.split()[-2:]]


@pytest.mark.parametrize("ending", ["dropped", "exit", "started twice"])
def test_no_tool_outlives_a_virtual_line_never_closed(klov, python, tmp_path, ending):
    (tmp_path / "rig.py").write_text(RIG)
    rig = subprocess.Popen([python, str(tmp_path / "rig.py"), klov, ending], stdout=subprocess.PIPE, text=True)
    try:
        pids = pids_of(rig.stdout.readline())
        if ending == "dropped":
            assert rig.stdout.readline() == "dropped\n"
            assert ended_within(pids, 10) == [], "a dropped VirtualLine left its tools running"
        else:
            rest = rig.stdout.read()
            assert rig.wait(HANG_GUARD_S) == 0
            if ending == "started twice":
                assert rest.startswith("refused: VirtualLine.start: already started"), rest
            assert ended_within(pids, 10) == [], "the tools outlived their process"
    finally:
        rig.kill()
        rig.wait()


def test_no_tool_outlives_a_pytest_run_ended_by_sigterm(klov, python, tmp_path):
    (tmp_path / "test_held.py").write_text(HELD)
    run = subprocess.Popen([python, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "-p", "klov32.testing",
                            "--klov", klov, "test_held.py"], cwd=str(tmp_path), stdout=subprocess.PIPE, text=True)
    try:
        for line in run.stdout:
            if "PIDS" in line:
                break
        pids = pids_of(line)
        run.send_signal(signal.SIGTERM)
        run.wait(HANG_GUARD_S)
        assert ended_within(pids, 10) == [], "the tools outlived the pytest run"
    finally:
        run.kill()
        run.wait()
