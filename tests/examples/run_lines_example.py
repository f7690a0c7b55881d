"""Runs an example that serves many lines from one thread against real
virtual lines: a `klov line` per line, an echoing `klov slave` on the far end
of each, the example on the near ends. Passes when the example exits 0 and
says that every exchange was answered, and every process stops cleanly."""
import argparse
import re
import signal
import subprocess
import sys
import tempfile

# A guard against a hang, not a measurement.
HANG_GUARD_S = 90

LINE_READY = re.compile(r"^line ready: \S+ <-> \S+ \(links (\S+), (\S+)\)")


def started(args, ready):
    """A klov process and its first line of output, which must match ready."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = p.stdout.readline().rstrip("\n")
    m = ready(first)
    if not m:
        p.kill()
        raise SystemExit("FAIL: %s said %r: %s" % (args[1], first, p.communicate(timeout=HANG_GUARD_S)[1]))
    return p, m


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    p.communicate(timeout=HANG_GUARD_S)
    return p.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--klov", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--lines", type=int, default=32)
    parser.add_argument("--exchanges", type=int, default=20)
    args = parser.parse_args()
    processes = []
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        try:
            near_ends = []
            for i in range(args.lines):
                line, m = started([args.klov, "line", "--link", "%s/l%d" % (directory, i)], LINE_READY.match)
                processes.append(line)
                near_ends.append(m.group(1))
                slave, _ = started([args.klov, "slave", "--port", m.group(2), "--address", "1", "--echo"],
                                   lambda first: first.endswith("ready"))
                processes.append(slave)
            run = subprocess.run([args.example, "-n", str(args.exchanges), *near_ends], capture_output=True,
                                 text=True, timeout=HANG_GUARD_S)
            expected = "%d %s: %d of %d exchanges answered, 0 failed" % (
                args.lines, "line" if args.lines == 1 else "lines", args.lines * args.exchanges,
                args.lines * args.exchanges)
            if run.returncode != 0 or not run.stdout.startswith(expected):
                failures.append("the example exited %d: %s%s" % (run.returncode, run.stdout, run.stderr))
            print(run.stdout.strip())
        finally:
            for p in reversed(processes):
                code = stop(p)
                if code != 143:
                    failures.append("%s exited %d after SIGTERM, not 143" % (p.args[1], code))
    if failures:
        print("FAIL: " + "; ".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
