#!/usr/bin/env python3
"""Tests of the klov tool against hostile peers and careless inputs: a peer
that floods the line, inputs that never end or hold one endless line,
closed standard streams, a shared log directory, and the messages and exit
codes of what people mistype.

Usage: klov_bounds.py --klov PATH --log-dir DIR TEST

Memory and CPU figures are the klov process's own (its peak resident set and
its CPU time from wait4); time bounds are guards against a hang, far above
what the work needs, so that a loaded machine does not fail them.
"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import klov_cli as cli
from harness import HANG_GUARD_S, Failure, check, test
from klov_cli import hexbytes, log_record, text


def klov():
    return cli.KLOV


class Measured:
    """A finished klov process: exit code, output, peak resident memory in
    KiB and CPU time in seconds."""

    def __init__(self, returncode, out, err, peak_kib, cpu_s):
        self.returncode, self.out, self.err, self.peak_kib, self.cpu_s = returncode, out, err, peak_kib, cpu_s


def run_measured(args, pieces=None, guard_s=HANG_GUARD_S):
    """Runs klov to its end (killed after guard_s, which fails the test) with
    its output in files, so that nothing it prints is held back. pieces, an
    iterable of bytes, are fed to its stdin through a pipe by a thread, so
    that the process lives while it reads them. The peak resident memory is
    the process's own (VmHWM, sampled while it runs: the figure of its
    image after exec, which wait4's would mix with this script's), the CPU
    time its own from wait4."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([klov(), *args], stdin=subprocess.PIPE if pieces is not None else subprocess.DEVNULL,
                             stdout=out, stderr=err)
        if pieces is not None:
            def feed():
                try:
                    for piece in pieces:
                        p.stdin.write(piece)
                except OSError:
                    pass  # it stopped reading
                finally:
                    try:
                        p.stdin.close()
                    except OSError:
                        pass
            threading.Thread(target=feed, daemon=True).start()
        deadline = time.monotonic() + guard_s
        peak = 0
        while True:
            peak = max(peak, resident_kib(p.pid))
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                break
            if time.monotonic() > deadline:
                p.kill()
                os.wait4(p.pid, 0)
                raise Failure("%s still running after %.0f s" % (args, guard_s))
            time.sleep(0.002)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Measured(p.returncode, text(out.read()), text(err.read()), peak, usage.ru_utime + usage.ru_stime)


def resident_kib(pid):
    """Peak resident memory of a running process (VmHWM), in KiB."""
    return cli.peak_resident_kib(pid) or 0


def read_bytes(pid):
    """How many bytes a running process has read so far (/proc/PID/io)."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# The memory a streaming command may hold whatever its input: its own image
# and the libraries, a line or window of input, one chunk. Under a sanitizer
# shadow memory is resident too, so only the outcome is checked there.
RESIDENT_MAX_KIB = 40 * 1024


def check_resident(what, peak_kib):
    print("%s: resident at most %.1f MB" % (what, peak_kib / 1024))
    check(peak_kib > 0, "%s: the memory of klov was never seen" % what)
    check(cli.SANITIZED or peak_kib < RESIDENT_MAX_KIB, "%s: resident memory reached %.1f MB" % (what, peak_kib / 1024))


# ---------------------------------------------------------------- flood

class FloodServer:
    """A loopback server that sends its pattern to the one client it
    accepts, as fast as the connection takes it, until the client goes, a
    byte cap or a time cap: bounded in count and time."""

    def __init__(self, pattern, cap_bytes=4 << 30, cap_s=20):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(cap_s)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        block = pattern * max(1, 65536 // len(pattern))
        self.thread = threading.Thread(target=self._serve, args=(block, cap_bytes, cap_s), daemon=True)
        self.thread.start()

    def _serve(self, block, cap_bytes, cap_s):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        end = time.monotonic() + cap_s
        with conn:
            try:
                while self.sent < cap_bytes and time.monotonic() < end:
                    conn.sendall(block)
                    self.sent += len(block)
            except OSError:
                pass  # the client has gone

    def close(self):
        self.listener.close()
        self.thread.join(timeout=HANG_GUARD_S)


# (what the peer floods with, its pattern): none of them holds the answer the
# reset waits for.
FLOODS = [
    ("zero bytes", b"\0"),
    ("packet starts that never end", b"\x10\x02\x01" + bytes(range(0x20, 0x7F)) * 3),
    ("answers from another address", hexbytes("10 02 05 02 EC 0C 10 03")),
    ("DLE bytes", b"\x10"),
]


@test
def master_reset_is_bounded_under_a_flood():
    """The reset before the first exchange gives up after its timeout and
    retries (2 x 200 ms here) against a peer that never stops sending, in
    bounded memory, instead of keeping all it hears."""
    for what, pattern in FLOODS:
        server = FloodServer(pattern)
        try:
            started = time.monotonic()
            r = run_measured(["master", "--port", "socket://127.0.0.1:%d" % server.port, "--address", "1",
                              "--timeout", "200", "--retries", "1", "--text", "hi"], guard_s=10)
            took = time.monotonic() - started
        finally:
            server.close()
        print("%s: %.2f s, %.1f MB from the peer" % (what, took, server.sent / 1e6))
        check(r.returncode == 1, "%s: exit %d, not 1 (%s)" % (what, r.returncode, r.err))
        check(r.out == "reset: no answer from the slave at address 1 after 1 retransmission "
                       "(--no-reset skips the reset)\n", "%s: printed %r" % (what, r.out))
        # A guard, not a measurement: the reset's own bound is 0.4 s.
        check(took < 5, "%s: the reset took %.1f s against its 0.4 s" % (what, took))
        check_resident(what, r.peak_kib)


class TrickleServer:
    """A loopback peer that answers every packet it gets with the start of
    a packet (DLE STX and an address byte) and then one byte every
    interval_s, never its end: bytes that keep a receiver's response timer
    running without completing an answer."""

    def __init__(self, interval_s=0.02, cap_s=20):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(cap_s)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(interval_s, cap_s), daemon=True)
        self.thread.start()

    def _serve(self, interval_s, cap_s):
        import select
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        end = time.monotonic() + cap_s
        started = False
        with conn:
            try:
                while time.monotonic() < end:
                    ready, _, _ = select.select([conn], [], [], interval_s)
                    if ready:
                        if not conn.recv(4096):
                            return
                        conn.sendall(b"\x10\x02\x01")
                        started = True
                    elif started:
                        conn.sendall(b"\x41")
            except OSError:
                pass  # the client has gone

    def close(self):
        self.listener.close()
        self.thread.join(timeout=HANG_GUARD_S)


@test
def master_exchange_is_bounded_under_a_trickle():
    """An exchange ends within the library's bound of (retries + 2) x
    timeout (0.4 s here) against a peer whose answers start and never end,
    one byte every 20 ms: the tool's exchange is the library's."""
    server = TrickleServer()
    try:
        started = time.monotonic()
        r = run_measured(["master", "--port", "socket://127.0.0.1:%d" % server.port, "--address", "1",
                          "--no-reset", "--timeout", "100", "--retries", "2", "--text", "hi"], guard_s=10)
        took = time.monotonic() - started
    finally:
        server.close()
    print("the exchange under a trickle: %.2f s" % took)
    check(r.returncode == 1 and r.out.startswith("exchange 1: FAILED, no answer after "),
          "exit %d, printed %r (%s)" % (r.returncode, r.out, r.err))
    # Each transmission's wait alone may run to its timeout plus the longest
    # frame's time on the line (0.63 s here), three of them 1.9 s; the whole
    # exchange's bound is 0.4 s. A guard for a loaded machine between them.
    check(took < 1.4, "the exchange took %.2f s against its bound of 0.4 s" % took)


# ---------------------------------------------------------------- long lines

ABC = hexbytes("10 02 01 11 61 62 63 31 95 10 03")


@test
def decode_skips_an_overlong_line_in_bounded_memory():
    """A hex line of 21 MB between two packets: the line is reported and
    skipped without being held, the packets around it are decoded, and the
    exit code says the input was not read whole."""
    r = run_measured(["decode"], [cli.hexstr(ABC).encode() + b"\n", *[b"41 " * (1 << 20)] * 7, b"\n",
                                  cli.hexstr(ABC).encode() + b"\n"])
    check(r.returncode == 1, "exit %d, not 1: %s" % (r.returncode, r.err))
    check(r.err == "klov: standard input: line 2 is longer than 1048576 bytes; skipped\n", "stderr %r" % r.err)
    packets = [l for l in r.out.splitlines() if re.match(r"^at \d+: packet of 11 bytes", l)]
    check(len(packets) == 2, "not both packets: %r" % r.out[:500])
    check(r.out.splitlines()[-1].startswith("2 packets (2 pass the checksum, 0 fail)"), "closing %r" % r.out[-200:])
    check_resident("a 21 MB hex line", r.peak_kib)


@test
def decode_reads_a_capture_as_it_arrives():
    """klov decode --capture prints a run's frame as soon as its line is in,
    holds nothing of what it has printed (20 MB of runs), and a file that is
    no capture fails at its first line however long."""
    head = b"klov capture 1\nside 0 a->b\nside 1 b->a\n"
    run_line = b"run 10 0 " + cli.hexstr(ABC).encode() + b"\n"
    # Arrives as it is written.
    p = subprocess.Popen([klov(), "decode", "--capture", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        p.stdin.write(head + run_line)
        p.stdin.flush()
        # A reader that waits for the whole input prints nothing yet.
        ready, _, _ = select.select([p.stdout], [], [], 10)
        check(ready, "nothing printed 10 s after the first run came in")
        first = text(p.stdout.readline())
        check("a->b" in first and "data" in first, "the first frame came as %r" % first)
        p.stdin.write(b"end 20\n")
        p.stdin.close()
        p.stdout.read()
        err = p.stderr.read()
        p.wait(timeout=HANG_GUARD_S)
    finally:
        if p.poll() is None:
            p.kill()
    check(p.returncode == 0, "exit %d: %s" % (p.returncode, text(err)))

    block = 1000
    count = 20 * 1000 * 1000 // len(run_line) // block * block
    r = run_measured(["decode", "--capture", "-"], [head, *[run_line * block] * (count // block), b"end 20\n"])
    check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.err))
    check(r.out.count("\n") == count + 1, "%d lines for %d runs" % (r.out.count("\n"), count))
    check_resident("a 20 MB capture", r.peak_kib)

    r = run_measured(["decode", "--capture", "-"], [*[b"\x01" * (1 << 20)] * 8, b"\nklov capture 1\n"])
    check(r.returncode == 2 and "line 1: not a capture" in r.err, "8 MB of junk: exit %d, %r" % (r.returncode, r.err))
    check_resident("8 MB of junk as a capture", r.peak_kib)


@test
def capture_paths_that_cannot_work_are_refused():
    """A capture on a path the command needs (the line's links, its own
    port), two captures on one file and --pcap - are refused before anything
    is made; a capture file made for a run that could not start is removed,
    so the next run is not blocked."""
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "k")
        master_fd, pty_fd = os.openpty()
        pty = os.ttyname(pty_fd)
        try:
            cli.check_usage_errors([
                (["monitor", "--link", prefix, "--pcap", prefix + "-a"],
                 "--pcap %s-a is a link of the line %s-a: give the capture a path of its own" % (prefix, prefix)),
                (["monitor", "--link", prefix, "--capture", prefix + ".lock"], "is the line's lock file"),
                (["monitor", "--pcap", os.path.join(work, "x.pcap"), "--capture", work + "/./x.pcap"],
                 "--capture and --pcap name the same file"),
                (["master", "--port", pty, "--address", "1", "--text", "a", "--pcap", "-"],
                 "--pcap -: standard output carries this command's lines"),
                (["slave", "--port", pty, "--address", "1", "--echo", "--pcap", pty], "--pcap %s is the port" % pty),
            ])
        finally:
            os.close(master_fd)
            os.close(pty_fd)
        check(sorted(os.listdir(work)) == [], "a refused capture left %r" % os.listdir(work))
        r = subprocess.run([klov(), "master", "--port", os.path.join(work, "absent"), "--address", "1", "--text", "a",
                            "--pcap", "made.pcap"], cwd=work, capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 2 and os.listdir(work) == [],
              "a run whose port did not open: exit %d, left %r" % (r.returncode, os.listdir(work)))
        # A file that was there before is the user's: kept.
        kept = os.path.join(work, "kept.pcap")
        open(kept, "wb").close()
        r = run_klov(["master", "--port", os.path.join(work, "absent"), "--address", "1", "--text", "a", "--pcap",
                      kept])
        check(r.returncode == 2 and os.path.exists(kept), "an earlier file was removed: %r" % os.listdir(work))
        os.unlink(kept)
        line = cli.Process(["line", "--link", prefix])
        try:
            check(line.line().startswith("line ready: "), "the line after a refused capture")
        finally:
            line.stop()


@test
def decode_reads_a_serial_device_raw_and_restores_it():
    """klov decode --binary on a terminal device takes every byte as it came:
    ETX, EOT and CR inside a packet reach the decoder (the line discipline
    would take them for an interrupt, an end of file and a line end), and
    the device's settings are as before once it ends."""
    import termios
    payload = "03 04 0D 1A 11 13"
    packet = text(cli.run(["encode", "--address", "1", "--type", "data", "--seq", "1", "--data", payload]).stdout)
    controller, device = os.openpty()
    path = os.ttyname(device)
    before = termios.tcgetattr(device)
    p = subprocess.Popen([klov(), "decode", "--binary", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The settings change once the device is open; wait for it.
        deadline = time.monotonic() + 10
        while termios.tcgetattr(device)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        os.write(controller, hexbytes(packet))
        ready, _, _ = select.select([p.stdout], [], [], 10)
        first = text(p.stdout.readline()) if ready else ""
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=HANG_GUARD_S)
        after = termios.tcgetattr(device)
    finally:
        if p.poll() is None:
            p.kill()
        os.close(controller)
        os.close(device)
    check(first.startswith("at 0: packet of %d bytes: address 1, type data, sequence 1, payload 6 bytes %s "
                           % (len(hexbytes(packet)), payload)) and "checksum ok" in first,
          "the packet through the device: %r %r" % (first, text(err)))
    check(p.returncode == 143, "exit %d after SIGTERM: %s" % (p.returncode, text(err)))
    check(after == before, "the device's settings were not restored: %r, before %r" % (after, before))


def run_klov(args):
    return subprocess.run([klov(), *args], capture_output=True, timeout=HANG_GUARD_S)


def pcap_bytes(records, link_type=147):
    """A classic pcap file as --pcap writes it: records of (direction,
    bytes), each behind its 4-byte direction header."""
    import struct
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, link_type)
    for n, (direction, data) in enumerate(records):
        body = bytes([1, direction, 0, 0]) + data
        out += struct.pack("<IIII", 1767225600 + n, 0, len(body), len(body)) + body
    return out


@test
def decode_says_what_is_wrong_with_its_input():
    """Input that is bad from its start is exit 2 with nothing on stdout and
    a message that names what it is (another link type, gzip, binary bytes
    without a magic number, even an endless run of NUL bytes); input that
    turns bad after packets were printed is read up to there, exit 1; two
    captures joined by cat are named as such."""
    import gzip
    ack = hexbytes("10 02 01 02 F8 04 10 03")
    good = pcap_bytes([(4, ABC), (5, ack)])
    with tempfile.TemporaryDirectory() as work:
        def put(name, data):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        ethernet = put("ethernet.pcap", pcap_bytes([(4, ABC)], link_type=1))
        zipped = put("line.pcap.gz", gzip.compress(good))
        bad_magic = put("bad.pcap", b"\xd4\xc3\xb2\xa0" + good[4:])
        cases = [
            (["decode", ethernet], "link type 1 is not klov's"),
            (["decode", "--capture", ethernet], "link type 1 is not klov's"),
            (["decode", zipped], "a gzip-compressed file (it starts with 1F 8B): decompress it first, as in zcat"),
            (["decode", "--capture", zipped], "a gzip-compressed file"),
            (["decode", bad_magic], "binary bytes (D4 C3 B2 A0 ...) with no pcap or pcapng magic number at the "
                                    "start: for raw bytes use --binary"),
            (["decode", put("short.pcap", good[:10])], "not a capture: too short for a pcap or pcapng header"),
            (["decode", put("first-bad.hex", b"zz 10 02\n" + cli.hexstr(ABC).encode())],
             "bad hex at line 1, column 1"),
        ]
        cli.check_usage_errors(cases)
        # An endless run of NUL bytes keeps its hint, at once.
        with open("/dev/zero", "rb") as zeros:
            r = subprocess.run([klov(), "decode"], stdin=zeros, capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 2 and r.stdout == b"" and "binary bytes (00 00 00 00 ...)" in text(r.stderr) and
              "use --binary" in text(r.stderr), "/dev/zero as hex: exit %d %r" % (r.returncode, r.stderr))

        # Bad hex after a printed packet: read up to there.
        r = cli.run(["decode"], stdin=(cli.hexstr(ABC) + "\nzz\n" + cli.hexstr(ABC) + "\n").encode())
        out = text(r.stdout).splitlines()
        check(r.returncode == 1 and len(out) == 2 and out[0].startswith("at 0: packet of 11 bytes") and
              out[1].startswith("1 packet (1 pass the checksum, 0 fail)") and
              "bad hex at line 2, column 1: 'zz' is not hex (use --binary for raw bytes); read up to there" in
              text(r.stderr), "a stream that turns bad: exit %d %r %r" % (r.returncode, out, r.stderr))

        # cat a.pcap b.pcap: the first capture's packets, then a hint.
        joined = put("joined.pcap", good + pcap_bytes([(4, ABC)]))
        for args in (["decode", joined], ["decode", "--capture", joined]):
            r = cli.run(args)
            err = text(r.stderr)
            check(r.returncode == 1 and len(re.findall(r"address +1,? ", text(r.stdout))) == 2 and
                  "a second capture's file header follows record 2 (two captures joined, as by cat a.pcap b.pcap? "
                  "mergecap -a joins them into one)" in err, "%s: exit %d %r %r" % (args, r.returncode, r.stdout, err))


@test
def log_skips_an_overlong_line_in_linear_time():
    """A 100 MB line inside a log: the records before and after it are
    printed, the line is reported once, and the time and memory do not grow
    with its length squared (the process's own CPU time)."""
    tx = log_record("Tx", ABC)
    rx = log_record("Rx", ABC[2:-2], time=(14, 3, 7, 260))
    r = run_measured(["log", "-"], [tx, *[b"x" * (1 << 20)] * 100, b"\n", rx])
    check(r.returncode == 1, "exit %d, not 1: %s" % (r.returncode, r.err))
    lines = r.out.splitlines()
    check(len(lines) == 4, "printed %r" % lines)
    check(lines[0].startswith("line 1: 14:03:07.250 Tx 11 bytes"), "first %r" % lines[0])
    check(lines[1] == "line 2: skipped, longer than any record (more than 8192 bytes)", "second %r" % lines[1])
    check(lines[2].startswith("line 3: 14:03:07.260 Rx 7 bytes"), "third %r" % lines[2])
    check(lines[3] == "2 records, 1 line skipped", "closing %r" % lines[3])
    print("a 100 MB line: %.2f s of CPU" % r.cpu_s)
    # Reading 100 MB once costs a fraction of a second; read again for each
    # piece, as a quadratic reader does, it costs minutes.
    check(cli.SANITIZED or r.cpu_s < 10, "%.1f s of CPU for a 100 MB line" % r.cpu_s)
    check_resident("a 100 MB log line", r.peak_kib)

    # A file that starts with more than a window without a record is no log,
    # whether its lines are long or short.
    r = run_measured(["log", "-"], [b"\0" * (1 << 20)] * 4)
    check(r.returncode == 2 and "is not a traffic log: no line holds a record (line 1: longer than any record" in r.err,
          "4 MB of zeros: exit %d, %r" % (r.returncode, r.err))


# ---------------------------------------------------------------- endless input

def feeder(pipe, head, body):
    """Writes head, then body again and again, until the reader goes."""
    def feed():
        try:
            pipe.write(head)
            while True:
                pipe.write(body)
        except (OSError, ValueError):
            pass
    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


# A stop ends a reading loop within milliseconds of the tool's own time. What
# it does after the signal is counted in its CPU time, which a loaded machine
# does not stretch as it stretches the time by the clock: a loop that reads
# on after the signal spends its CPU doing so (an endless input never lets it
# wait), and this bound catches 100 ms of that. The time by the clock is only
# guarded, for a stop that waits on something.
STOP_CPU_BOUND_S = 0.1
STOP_GUARD_S = 3


def stopped(pid):
    """Whether a process is stopped (by SIGSTOP), from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")


def stop_with(p, sig):
    """Sends sig to a process held still (SIGSTOP, then SIGCONT), so that its
    CPU time at the signal is known, and reaps it (killed after the hang
    guard). Returns the CPU time it used after the signal and the time by
    the clock from the signal to its end, in seconds; sets p.returncode."""
    p.send_signal(signal.SIGSTOP)
    deadline = time.monotonic() + HANG_GUARD_S
    while not stopped(p.pid):
        check(time.monotonic() < deadline, "pid %d did not stop on SIGSTOP" % p.pid)
        time.sleep(0.001)
    # The scheduler's count, as wait4's figure below.
    before = cli.cpu_seconds(p.pid)
    p.send_signal(sig)
    p.send_signal(signal.SIGCONT)
    sent = time.monotonic()
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        if time.monotonic() > sent + HANG_GUARD_S:
            p.kill()
            pid, status, usage = os.wait4(p.pid, 0)
            break
        time.sleep(0.001)
    p.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime - before, time.monotonic() - sent

# Each command reads at least this much of its endless input before the stop,
# so that the stop comes while it is in its reading loop: more of a device
# that gives bytes at once, less of a pipe fed by this script.
READ_BEFORE_STOP = {False: 64 << 20, True: 1 << 20}


@test
def endless_inputs_stop_on_a_signal():
    """klov decode and klov log on an input that never ends: memory stays
    bounded while they read, and SIGINT or SIGTERM ends them at once (within
    the stop bound of their own CPU time) with 130 or 143 and their closing
    line."""
    record = log_record("Tx", ABC)
    cases = [
        (["decode", "--binary", "/dev/zero"], None, "0 packets (0 pass the checksum, 0 fail)"),
        # As hex text /dev/zero is refused at once (binary bytes); an endless
        # text without a packet is read until the stop.
        (["decode", "-"], (b"", b"\n" * 65536), "0 packets (0 pass the checksum, 0 fail)"),
        (["decode", "-"], (b"", b"10 02 01 11 61 62 63 31 95 10 03\n"), "packets ("),
        (["decode", "--binary", "-"], (b"", hexbytes("10 02 01 11 61 62 63 31 95 10 03")), "packets ("),
        (["log", "-"], (record, b"\0" * 65536), "1 record, 1 line skipped"),
        (["log", "-"], (b"", record), " records, 0 lines skipped"),
    ]
    for args, fed, closing in cases:
        for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            what = "%s on %s, %s" % (" ".join(args), "a pipe" if fed else args[-1], sig.name)
            p = subprocess.Popen([klov(), *args], stdin=subprocess.PIPE if fed else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Only the last line is kept: a line per packet adds up.
            last_line = [b""]

            def read_out():
                for line in p.stdout:
                    last_line[0] = line
            reader = threading.Thread(target=read_out, daemon=True)
            reader.start()
            if fed:
                feeder(p.stdin, *fed)
            deadline = time.monotonic() + HANG_GUARD_S
            while read_bytes(p.pid) < READ_BEFORE_STOP[bool(fed)] and p.poll() is None and \
                    time.monotonic() < deadline:
                time.sleep(0.01)
            if p.poll() is not None:
                raise Failure("%s: ended before the stop: %r" % (what, p.stderr.read()))
            peak = resident_kib(p.pid)
            cpu, took = stop_with(p, sig)
            reader.join(timeout=HANG_GUARD_S)
            err = text(p.stderr.read())
            check(p.returncode == code, "%s: exit %d, not %d (%s)" % (what, p.returncode, code, err))
            print("%s: stopped %.0f ms after the signal, %.0f ms of CPU" % (what, took * 1000, cpu * 1000))
            check(cpu < STOP_CPU_BOUND_S, "%s: used %.3f s of CPU after the signal" % (what, cpu))
            check(took < STOP_GUARD_S, "%s: took %.2f s to stop" % (what, took))
            last = text(last_line[0])
            check(closing in last, "%s: ended with %r, not %r" % (what, last, closing))
            check_resident(what, peak)


# ---------------------------------------------------------------- closed streams

@test
def closed_standard_streams():
    """A standard stream closed when the tool starts is /dev/null to it: a
    closed stdin is an empty input, output to a closed stream is dropped,
    and the exit code is the command's own."""
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)

    def closing(*fds):
        return lambda: [os.close(fd) for fd in fds]

    encode = ["encode", "--address", "1", "--type", "data", "--seq", "1", "--text", "abc"]
    cases = [
        # (what, arguments, descriptors closed, exit code, stdout, stderr)
        ("decode, stdin closed", ["decode"], (0,), 0,
         "0 packets (0 pass the checksum, 0 fail), 0 bytes skipped\n", ""),
        ("decode --binary, stdin closed", ["decode", "--binary", "-"], (0,), 0,
         "0 packets (0 pass the checksum, 0 fail), 0 bytes skipped\n", ""),
        ("log -, stdin closed", ["log", "-"], (0,), 0, "0 records, 0 lines skipped\n", ""),
        ("decode --capture -, stdin closed", ["decode", "--capture", "-"], (0,), 2, "",
         "klov: error: standard input: line 1: not a capture: it does not start with \"klov capture 1\"\n"),
        ("master --stdin, stdin closed: no exchange",
         ["master", "--port", pty, "--address", "1", "--no-reset", "--stdin", "--stats"], (0,), 0,
         "stats: 0 exchanges", ""),
        ("encode, stdout closed", encode, (1,), 0, None, ""),
        ("a usage error, stderr closed", ["master"], (2,), 2, "", None),
        ("a usage error, all three closed", ["encode", "--address", "x"], (0, 1, 2), 2, None, None),
    ]
    try:
        for what, args, closed, code, out, err in cases:
            stdout = subprocess.DEVNULL if 1 in closed else subprocess.PIPE
            stderr = subprocess.DEVNULL if 2 in closed else subprocess.PIPE
            try:
                p = subprocess.run([klov(), *args], stdout=stdout, stderr=stderr, preexec_fn=closing(*closed),
                                   timeout=10)
            except subprocess.TimeoutExpired:
                raise Failure("%s: still running after 10 s (reading from itself?)" % what)
            check(p.returncode == code, "%s: exit %d, not %d (%r)" % (what, p.returncode, code, p.stderr))
            if out is not None:
                check(text(p.stdout).startswith(out), "%s: printed %r, not %r" % (what, text(p.stdout), out))
            if err is not None:
                check(text(p.stderr) == err, "%s: said %r, not %r" % (what, text(p.stderr), err))
    finally:
        os.close(master_fd)
        os.close(pty_fd)


# ---------------------------------------------------------------- messages

@test
def mistakes_get_their_own_message_and_code():
    """What people mistype is named as what it is, with exit 2; a failed
    write of the output says that writing the output failed, and why."""
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)
    cases = [
        (["master", "--port", "", "--address", "1", "--text", "a"], "--port: an empty name is not a port"),
        (["slave", "--port", "", "--address", "1", "--echo"], "--port: an empty name is not a port"),
        (["bridge", "", "--link", "/nonexistent/link"], "DEVICE: an empty name is not a port"),
        (["master", "--port", "socket://no.such.host.invalid:80", "--address", "1", "--text", "a"],
         "cannot open socket://no.such.host.invalid:80: the host name no.such.host.invalid does not resolve"),
        (["master", "--port", "rfc2217://nosuchhost.invalid:1", "--address", "1", "--text", "a"],
         "cannot open rfc2217://nosuchhost.invalid:1: the host name nosuchhost.invalid does not resolve"),
        (["master", "--port", pty, "--address", " 1", "--text", "a"], "--address: ' 1' is not a whole number"),
        (["master", "--port", pty, "--address", "+1", "--text", "a"], "--address: '+1' is not a whole number"),
        (["master", "--port", pty, "--address", "1 ", "--text", "a"], "--address: '1 ' is not a whole number"),
        (["master", "--port", pty, "--address", "1", "--timeout", " 200", "--text", "a"],
         "--timeout: ' 200' is not a whole number"),
        (["line", "--seed", "-1"], "--seed: '-1' is not a whole number from 0 to 18446744073709551615"),
        (["line", "--seed", "18446744073709551616"], "--seed: '18446744073709551616' is not a whole number"),
        (["line", "--seed", "99999999999999999999"], "--seed: '99999999999999999999' is not a whole number"),
        (["line", "--seed", "0x10"], "--seed: '0x10' is not a whole number"),
        (["ports", "--root", "/nonexistent"], "--root: cannot read /nonexistent: No such file or directory"),
        (["ports", "--root", "/dev/null"], "--root: cannot read /dev/null: not a directory"),
        # The device named as mbpoll and picocom take it.
        (["master", pty, "--address", "1", "--text", "a"],
         "master: give the device with --port: klov master --port %s ..." % pty),
        (["slave", pty, "--address", "1", "--echo"], "slave: give the device with --port: klov slave --port %s" % pty),
        (["master", "--port", pty, "extra", "--address", "1", "--text", "a"], "master: unexpected argument 'extra'"),
        # The protocol needs 8 data bits, on a port and on a virtual line.
        (["master", "--port", pty, "--address", "1", "--mode", "7E1", "--text", "a"],
         "--mode: '7E1' has 7 data bits: the protocol needs 8"),
        (["slave", "--port", pty, "--address", "1", "--mode", "7n2", "--echo"],
         "--mode: '7N2' has 7 data bits: the protocol needs 8"),
        (["bridge", pty, "--link", "/nonexistent/link", "--mode", "7O1"], "'7O1' has 7 data bits"),
        (["line", "--mode", "7E1"], "--mode: '7E1' has 7 data bits: the protocol needs 8 (each byte of a packet uses "
         "all 8 bits, and a line of 7 loses the top bit); 8N1 has the same character time"),
        (["bus", "--ports", "2", "--mode", "6N1"], "--mode: '6N1' has 6 data bits"),
        # JSON objects carry their wire bytes: --wire is for text.
        (["monitor", "--json", "--wire"], "--json excludes --wire"),
        (["decode", "--capture", "-", "--json", "--wire"], "--json excludes --wire"),
    ]
    try:
        cli.check_usage_errors(cases)
    finally:
        os.close(master_fd)
        os.close(pty_fd)

    # The largest seed is a seed.
    p = subprocess.Popen([klov(), "line", "--seed", "18446744073709551615"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    ready = text(p.stdout.readline())
    p.send_signal(signal.SIGTERM)
    _, err = p.communicate(timeout=HANG_GUARD_S)
    check(ready.startswith("line ready: ") and p.returncode == 143, "the largest seed: %r %r" % (ready, err))

    for args in (["--version"], ["master", "--help"]):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([klov(), *args], stdout=full, stderr=subprocess.PIPE, timeout=HANG_GUARD_S)
        check(r.returncode == 1 and text(r.stderr) ==
              "klov: error writing to standard output: No space left on device\n",
              "%s > /dev/full: exit %d, %r" % (args, r.returncode, text(r.stderr)))


# ---------------------------------------------------------------- shared log

GROUP = 64980
FIRST_USER = 64981
SECOND_USER = 64982


def log_dir_test_script(log_dir, port):
    """The shell script that runs as root in a mount namespace of its own:
    a private tmpfs stands over the log directory's nearest existing
    ancestor, so that the log directory exists for the tool alone."""
    ancestor = os.path.dirname(log_dir)
    while not os.path.isdir(ancestor):
        ancestor = os.path.dirname(ancestor)
    master = ('%s master --port socket://127.0.0.1:%d --address 1 --no-reset --timeout 50 --retries 2 --text hi'
              ' >/dev/null' % (klov(), port))
    as_user = "setpriv --reuid=%%d --regid=%d --groups=%d -- sh -c 'umask 022; %s'" % (GROUP, GROUP, master)
    return "\n".join([
        "set -e",
        "mount -t tmpfs klov-test %s" % ancestor,
        "install -d -m 2770 -g %d %s" % (GROUP, log_dir),
        "%s 2>%s/first.err || true" % (as_user % FIRST_USER, ancestor),
        "%s 2>%s/second.err || true" % (as_user % SECOND_USER, ancestor),
        "stat -c '%%a %%u %%g' %s/KLOV.LOG" % log_dir,
        "chmod 0644 %s/KLOV.LOG" % log_dir,
        "%s 2>%s/refused.err || true" % (as_user % SECOND_USER, ancestor),
        "echo '--- first'; cat %s/first.err" % ancestor,
        "echo '--- second'; cat %s/second.err" % ancestor,
        "echo '--- refused'; cat %s/refused.err" % ancestor,
        "echo '--- log'; cat %s/KLOV.LOG" % log_dir,
    ])


@test
def shared_log_directory_takes_every_users_records():
    """The documented group log directory (install -d -m 2770 -g GROUP) with
    two users of the group, each with umask 022: the first user's master
    creates the log, the second's records get in too; once the file is made
    the first user's alone, the second's master says once that its records
    are lost, and goes on. Runs as root in a private mount namespace, as
    numeric users that need no account; skipped where that cannot be done."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
        print("skipped: needs root, unshare and setpriv")
        return
    # The users must reach the binary.
    path = os.path.realpath(klov())
    while path != "/":
        if not os.stat(path).st_mode & 0o001:
            print("skipped: %s is not reachable by other users" % path)
            return
        path = os.path.dirname(path)
    # A silent peer: each master sends its packet three times and fails.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass
    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        script = log_dir_test_script(cli.LOG_DIR, listener.getsockname()[1])
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, timeout=HANG_GUARD_S)
    finally:
        stop.set()
        acceptor.join(timeout=HANG_GUARD_S)
        listener.close()
        for conn in held:
            conn.close()
    out = text(r.stdout)
    if r.returncode != 0 and "mount" in text(r.stderr):
        print("skipped: no private mount here: %s" % text(r.stderr))
        return
    check(r.returncode == 0, "the script failed: %s %s" % (out, text(r.stderr)))
    sections = dict(re.findall(r"--- (\w+)\n(.*?)(?=--- |\Z)", out, re.S))
    mode, uid, gid = out.splitlines()[0].split()
    check((mode, uid, gid) == ("664", str(FIRST_USER), str(GROUP)), "the log file is %s" % out.splitlines()[0])
    check(sections["first"] == "" and sections["second"] == "", "a warning while the log took the records: %r" %
          sections)
    records = [l for l in sections["log"].splitlines() if l.startswith("Time=")]
    check(len(records) == 6 and all(" Tx=" in l for l in records),
          "not the three packets of each user: %r" % sections["log"])
    warning = ("klov: warning: the traffic log %s/KLOV.LOG does not take this program's records (Permission denied); "
               "they are lost, while the exchanges go on\n" % cli.LOG_DIR)
    check(sections["refused"] == warning, "the refused user was told %r" % sections["refused"])


if __name__ == "__main__":
    # klov_cli's runner takes the same options and runs any registered test.
    sys.exit(cli.main())
