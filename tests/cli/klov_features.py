#!/usr/bin/env python3
"""Tests of what engineers type and expect of the klov tool: paced virtual
lines that time writes as a UART does, numbers and dumps as people write
them, polling, the ports list and the slave that waits for its device.

Usage: klov_features.py --klov PATH --log-dir DIR TEST

The helpers (running the binary, a process read line by line, the answer
patterns) are those of klov_cli.py.
"""
import os
import re
import sys
import tempfile

import klov_cli as cli
from harness import check, test
from klov_cli import DELIVERED, Process, hexbytes, master_once, run, text

# 253 bytes, the most a receiver takes, without a DLE.
LONGEST = bytes(0x20 + i % 0x50 for i in range(253))


def hexarg(data):
    return " ".join("%02X" % b for b in data)


STATS = re.compile(r"^stats: (\d+) exchanges in .*, (\d+) retransmissions?, (\d+) failed$")


def serving_line(work, line_args):
    """A linked line and a reversing slave at address 1 on its b side."""
    prefix = os.path.join(work, "k")
    line = Process(["line", "--link", prefix, *line_args])
    line.line()
    slave = Process(["slave", "--port", prefix + "-b", "--address", "1", "--reverse"])
    slave.line()
    return prefix, line, slave


# ---------------------------------------------------------------- paced line

@test
def paced_line_times_writes_as_a_uart():
    """At 9600 baud a 253-byte packet takes about 275 ms on the wire. Through
    the line's link the master's write waits for it as on a UART, so a
    250 ms timeout holds; opened by its bare device, where the pty takes the
    bytes at once, the same timeout runs out before the packet has arrived.
    An unpaced line does not make writes wait."""
    with tempfile.TemporaryDirectory() as work:
        prefix, line, slave = serving_line(work, ["--baud", "9600"])
        try:
            lock = open(prefix + ".lock").read().split("\n")
            check(lock[1] == "pace 9600 10", "the line does not publish its pace: %r" % lock)
            r = run(["master", "--port", prefix + "-a", "--address", "1", "--timeout", "250", "--retries", "2",
                     "--data", hexarg(LONGEST), "--count", "3", "--stats", "-v"])
            out, err = text(r.stdout).splitlines(), text(r.stderr)
            check(r.returncode == 0, "master exit %d: %s" % (r.returncode, err))
            stats = [STATS.match(l) for l in out]
            stats = [s for s in stats if s]
            check(stats and stats[0].groups() == ("3", "0", "0"),
                  "253-byte exchanges at 9600 baud with a 250 ms timeout: %r" % out[-1:])
            check("k-a is a virtual line paced at 9600 baud" in err, "-v does not say the writes are paced: %r" % err)
            device = os.readlink(prefix + "-a")
            r = run(["master", "--port", device, "--address", "1", "--timeout", "250", "--retries", "0",
                     "--no-reset", "--data", hexarg(LONGEST), "-v"])
            check(r.returncode == 1 and "FAILED, no answer after 0 retransmissions" in text(r.stdout),
                  "the bare pty should not be paced (exit %d): %r" % (r.returncode, text(r.stdout)[-200:]))
            check("virtual line paced" not in text(r.stderr), "a bare pty was taken for a link: %r" % text(r.stderr))
        finally:
            slave.stop()
            line.stop()
        prefix, line, slave = serving_line(work, [])
        try:
            check(open(prefix + ".lock").read().split("\n")[1] == "pace 0 10", "an unpaced line's lock file")
            r = run(["master", "--port", prefix + "-a", "--address", "1", "--text", "x", "-v"])
            check(r.returncode == 0, "master on an unpaced link exit %d: %s" % (r.returncode, text(r.stderr)))
            check("virtual line paced" not in text(r.stderr), "an unpaced line paces writes: %r" % text(r.stderr))
        finally:
            slave.stop()
            line.stop()


# ---------------------------------------------------------------- slave --reopen

@test
def slave_reopen_waits_for_an_absent_device():
    """A slave started with --reopen before its device exists says so once,
    then serves when the device appears; without --reopen it exits 2, and a
    setting no device takes is refused at once even with --reopen."""
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "late")
        r = run(["slave", "--port", prefix + "-b", "--address", "3", "--echo"])
        check(r.returncode == 2 and "cannot open" in text(r.stderr), "without --reopen: exit %d" % r.returncode)
        slave = Process(["slave", "--port", prefix + "-b", "--address", "3", "--echo", "--reopen"])
        line = None
        try:
            # The line starts only once the slave has found no device.
            waiting = text(slave.proc.stderr.readline())
            check("waiting for it, trying once a second" in waiting, "the slave said %r" % waiting)
            line = Process(["line", "--link", prefix])
            line.line()
            ready = slave.line()
            check(ready == "slave at address 3 on %s, ready" % (prefix + "-b"), "the slave said %r" % ready)
            check(master_once(prefix + "-a", 3, "late") == b"late", "no echo from the late slave")
            check(DELIVERED.match(slave.line()), "no delivery")
        finally:
            rc, lines, err = slave.stop()
            if line:
                line.stop()
        check(rc == 143, "slave exit %d after SIGTERM: %s" % (rc, err))
        check(err == "", "more than one message while waiting: %r" % err)
        r = run(["slave", "--port", "/dev/null", "--address", "3", "--echo", "--reopen"])
        check(r.returncode == 2 and "not a serial device" in text(r.stderr),
              "a device that is no serial port with --reopen: exit %d %r" % (r.returncode, text(r.stderr)))


if __name__ == "__main__":
    # klov_cli's runner takes the same options and runs any registered test.
    sys.exit(cli.main())
