#!/usr/bin/env python3
"""The system calls of an exchange of the original interface on an unpaced
virtual line, counted with strace in a master and a slave process: per side
and exchange one wait that finds bytes, reads that each take bytes, one
write of the packet, the flush before it and the log's directory test per
record; no read that finds nothing. Counts, not times: a packet the relay
hands over in two pieces costs one more wait and read, both finding bytes.

    exchange_syscalls.py --klov KLOV --program E2E_COUNTED --log-dir DIR
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

EXCHANGES = 200
CALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$")


def counted_calls(trace_path):
    """The calls between the two marks of the traced program, as (name,
    arguments, result, rest)."""
    calls = []
    marks = 0
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            match = CALL.match(line.strip())
            if not match:
                continue
            name = match.group(1)
            if name == "getppid":
                marks += 1
                continue
            if marks == 1:
                calls.append((name, match.group(2), match.group(3), match.group(4)))
    assert marks == 2, f"{trace_path}: {marks} marks"
    return calls


def check_side(side, calls, log_dir, records):
    kinds = {}
    for name, arguments, result, rest in calls:
        if name == "newfstatat" and log_dir in arguments:
            kind = "log directory test"
        elif name == "ioctl" and "TCFLSH" in arguments:
            kind = "flush"
        elif name in ("poll", "ppoll"):
            assert result == "1", f"{side}: a wait that found nothing: {name}({arguments}) = {result}{rest}"
            kind = "wait"
        elif name == "read":
            assert result not in ("0", "-1"), f"{side}: a read that found nothing: read({arguments}) = {result}{rest}"
            kind = "read"
        elif name == "write":
            kind = "write"
        else:
            kind = name
        kinds[kind] = kinds.get(kind, 0) + 1
    per_exchange = {kind: count / EXCHANGES for kind, count in sorted(kinds.items())}
    print(f"{side}: calls per exchange {per_exchange}")
    unexpected = set(kinds) - {"log directory test", "flush", "wait", "read", "write"}
    assert not unexpected, f"{side}: calls beyond the exchange's: {kinds}"
    assert kinds.get("write") == EXCHANGES, f"{side}: {kinds}"
    assert kinds.get("flush") == EXCHANGES, f"{side}: {kinds}"
    assert kinds.get("wait") == kinds.get("read"), f"{side}: a wait without its read: {kinds}"
    assert EXCHANGES <= kinds.get("read", 0) <= EXCHANGES * 2, f"{side}: {kinds}"
    assert kinds.get("log directory test") == records * EXCHANGES, f"{side}: {kinds}"


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--klov", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--log-dir", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "line")
        line = subprocess.Popen([args.klov, "line", "--link", prefix], stdout=subprocess.DEVNULL)
        slave = None
        try:
            wait_for(lambda: os.path.exists(prefix + "-b") and os.path.exists(prefix + "-a"), 10, "the line")
            traces = {side: os.path.join(work, side + ".trace") for side in ("master", "slave")}
            strace = ["strace", "-f", "-qq", "-e", "signal=none"]
            # The leak checker of a sanitizer build cannot run under a tracer.
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            slave = subprocess.Popen(
                strace + ["-o", traces["slave"], args.program, "slave", prefix + "-b", str(EXCHANGES)],
                stdout=subprocess.PIPE, text=True, env=env)
            assert slave.stdout.readline().strip() == "ready"
            master = subprocess.run(
                strace + ["-o", traces["master"], args.program, "master", prefix + "-a", str(EXCHANGES)],
                timeout=60, check=False, env=env)
            assert master.returncode == 0, f"the master failed: {master.returncode}"
            assert slave.wait(timeout=30) == 0, "the slave failed"
            # The master logs the packet it sends and the answer, the slave
            # the packet it answers.
            check_side("master", counted_calls(traces["master"]), args.log_dir, 2)
            check_side("slave", counted_calls(traces["slave"]), args.log_dir, 1)
        finally:
            if slave is not None and slave.poll() is None:
                slave.kill()
                slave.wait()
            line.terminate()
            line.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    main()
