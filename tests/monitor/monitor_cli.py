#!/usr/bin/env python3
"""Tests of watching a line with the klov tool, run against the built binary:
klov decode --capture, klov monitor, klov bridge and the demo.

Usage: monitor_cli.py --klov PATH TEST

Each TEST is one function below. Packets are composed here from the wire
format, independently of the library's builder.
"""
import datetime
import fcntl
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from harness import HANG_GUARD_S, Failure, check, main as run_test, test  # noqa: E402

KLOV = ""


def run(args, stdin=b""):
    return subprocess.run([KLOV, *args], input=stdin, capture_output=True, timeout=HANG_GUARD_S)


def text(data):
    return data.decode("utf-8", "replace")


def hexstr(data):
    return " ".join("%02X" % b for b in data)


def packet(address, type_, seq, payload):
    """A packet as the wire format makes it: Fletcher check bytes, every DLE
    in the body doubled, DLE STX and DLE ETX around it."""
    content = bytes([address, seq << 4 | type_]) + payload
    s1 = s2 = 0
    for b in content:
        s1 = (s1 + b) % 255
        s2 = s2 + s1
    c0 = 255 - ((s2 % 255 + s1) % 255)
    c1 = 255 - ((c0 + s1) % 255)
    body = content + bytes([c0 or 255, c1 or 255])
    return b"\x10\x02" + body.replace(b"\x10", b"\x10\x10") + b"\x10\x03"


INIT, DATA, ACK, RESPONSE = 0, 1, 2, 3


def capture_text(runs, end=None):
    lines = ["klov capture 1", "side 0 a->b", "side 1 b->a"]
    for time_us, side, data, lost in runs:
        lines.append("%s %d %d %s" % ("lost" if lost else "run", time_us, side, hexstr(data)))
    if end is not None:
        lines.append("end %d" % end)
    return "\n".join(lines) + "\n"


def write_file(directory, name, content):
    """Text, or bytes as they are."""
    path = os.path.join(directory, name)
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)
    return path


# ---------------------------------------------------------------- decode --capture

@test
def decode_capture_lines_and_exit_codes():
    data = packet(1, DATA, 1, b"abc")
    answer = packet(1, RESPONSE, 1, b"cba")
    damaged = bytearray(data)
    damaged[5] ^= 0x01
    with tempfile.TemporaryDirectory() as work:
        good = write_file(work, "good", capture_text(
            [(10, 0, data[:4], False), (40, 0, data[4:], False), (900, 1, answer, True),
             (2000, 0, data, False), (2100, 1, answer, False)], end=3000))
        r = run(["decode", "--capture", good])
        check(r.returncode == 0, "a good capture gives %d: %s" % (r.returncode, text(r.stderr)))
        lines = text(r.stdout).splitlines()
        check(len(lines) == 5, "four frames and a count, got %r" % lines)
        check(lines[0].split()[:4] == ["10", "us", "a->b", "data"], "first frame: %r" % lines[0])
        check("[lost]" in lines[1], "the lost answer is marked: %r" % lines[1])
        check("[retransmission, repeat]" in lines[2], "the repeat is marked: %r" % lines[2])
        check("[stored answer]" in lines[3], "the stored answer is marked: %r" % lines[3])
        check(lines[4].startswith("4 frames (4 pass the check, 0 fail, 1 lost on the line)"), lines[4])

        r = run(["decode", "--capture", good, "--json"])
        objects = [json.loads(line) for line in text(r.stdout).splitlines()]
        check(r.returncode == 0 and len(objects) == 4, "four JSON objects, got %r" % objects)
        check([o["type"] for o in objects] == ["data", "response", "data", "response"], "types: %r" % objects)
        check(objects[1].get("lost") is True and objects[3]["marks"] == ["stored answer"], "marks: %r" % objects)
        check(all(o["check"] == "ok" and o["kind"] == "frame" for o in objects), "checks: %r" % objects)

        bad = write_file(work, "bad", capture_text([(10, 0, bytes(damaged), False)], end=20))
        r = run(["decode", "--capture", bad])
        check(r.returncode == 1, "a damaged frame gives %d" % r.returncode)
        check("bad sum" in text(r.stdout), "the damage is shown: %s" % text(r.stdout))

        cut = write_file(work, "cut", capture_text([(10, 0, data, False)]))
        r = run(["decode", "--capture", cut])
        check(r.returncode == 1, "a capture cut short gives %d" % r.returncode)
        check("cut short" in text(r.stderr), "and says so: %s" % text(r.stderr))

        unfinished = write_file(work, "unfinished", capture_text([(10, 0, data[:6], False)], end=20))
        r = run(["decode", "--capture", unfinished])
        check(r.returncode == 1 and "cut off by the end" in text(r.stdout), "an unfinished packet: %s" % text(r.stdout))

        not_capture = write_file(work, "hex", hexstr(data) + "\n")
        r = run(["decode", "--capture", not_capture])
        check(r.returncode == 2, "hex text is no capture: %d" % r.returncode)
        check(len(text(r.stderr).splitlines()) == 1 and "line 1" in text(r.stderr), text(r.stderr))

        r = run(["decode", "--capture", "-"], stdin=capture_text([(5, 1, answer, False)], end=6).encode())
        check(r.returncode == 0 and "b->a" in text(r.stdout), "a capture on standard input: %s" % text(r.stdout))


@test
def every_reader_names_an_outcome_alike():
    """klov decode --json (the capture reader) and klov decode --capture
    (the monitor's decoder) give each outcome and each check the same name,
    and the monitor's text keeps two spaces between the check and the
    payload, also after the longest name."""
    good = packet(1, DATA, 1, b"abc")
    changed = bytearray(good)
    changed[6] ^= 0x01
    swapped = bytearray(good)
    swapped[4], swapped[5] = swapped[5], swapped[4]
    overlong = b"\x10\x02" + b"\x41" * 258
    cases = [
        ("a good frame", good, [("frame", "ok")]),
        ("a payload byte changed", bytes(changed), [("frame", "bad sum")]),
        ("two payload bytes swapped", bytes(swapped), [("frame", "bad second sum")]),
        ("a body of one byte", b"\x10\x02\x05\x10\x03", [("frame", "short")]),
        ("stray bytes", b"\x41\x42", [("stray", None)]),
        ("a packet cut off by the end", good[:5], [("unfinished", None)]),
        ("an overlong body", overlong + b"\x10\x03", [("overlong", None), ("stray", None)]),
    ]
    with tempfile.TemporaryDirectory() as work:
        for name, data, expected in cases:
            r = run(["decode", "--json"], stdin=hexstr(data).encode())
            found = [(o["kind"], o.get("check")) for o in map(json.loads, text(r.stdout).splitlines())
                     if o["kind"] != "summary"]
            check(found == expected, "%s: klov decode --json said %r, not %r" % (name, found, expected))
            capture = write_file(work, "capture", capture_text([(10, 0, data, False)], end=20))
            r = run(["decode", "--capture", capture, "--json"])
            found = [(o["kind"], o.get("check")) for o in map(json.loads, text(r.stdout).splitlines())]
            check(found == expected, "%s: klov decode --capture said %r, not %r" % (name, found, expected))
            r = run(["decode", "--capture", capture])
            for kind, verdict in expected:
                if verdict is not None:
                    line = text(r.stdout).splitlines()[0]
                    check(re.search(r"(seq +\d+|control byte)  %s {2,}(no payload|\d+ bytes?)" % re.escape(verdict), line),
                          "%s: the check runs into the next column: %r" % (name, line))


# ---------------------------------------------------------------- live watches

class Process:
    """A klov process whose stdout and stderr are read line by line."""

    def __init__(self, args, stdout_file=None):
        """With stdout_file, stdout goes to that file, so that a long run
        never waits for the test to read it."""
        self.args = args
        self.stdout_file = stdout_file
        out = open(stdout_file, "wb") if stdout_file else subprocess.PIPE
        self.proc = subprocess.Popen([KLOV, *args], stdout=out, stderr=subprocess.PIPE)
        if stdout_file:
            out.close()

    def _line(self, stream):
        got = stream.readline()
        if not got:
            self.proc.kill()
            _, err = self.proc.communicate(timeout=HANG_GUARD_S)
            raise Failure("%s ended early: %s" % (self.args, text(err)))
        return text(got).rstrip("\n")

    def line(self):
        return self._line(self.proc.stdout)

    def err_line(self):
        return self._line(self.proc.stderr)

    def stop(self, sig=signal.SIGINT):
        """A stop signal, then the rest of its output and its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=HANG_GUARD_S)
        if self.stdout_file:
            with open(self.stdout_file, "rb") as f:
                out = f.read()
        return self.proc.returncode, text(out).splitlines(), text(err)


LINE_READY = re.compile(r"^(?:klov: )?line ready: (\S+) <-> (\S+)")
ANSWER = re.compile(r"^exchange (\d+): answer (\d+) bytes? ([0-9A-F ]+) \|.*\|, (\d+) retransmissions?, "
                    r"round trip [\d.]+ ms$")


def wait_for_lines(path, count):
    """Until the file holds count whole lines, or the hang guard passes."""
    deadline = time.monotonic() + HANG_GUARD_S
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if f.read().count(b"\n") >= count:
                return
        time.sleep(0.02)


def line_devices(monitor):
    """The two devices of a monitor's line, from its ready line on stderr."""
    m = LINE_READY.match(monitor.err_line())
    check(m, "no ready line from klov monitor")
    return m.group(1), m.group(2)


def start_slave(device, *mode):
    slave = Process(["slave", "--port", device, "--address", "1", *(mode or ["--reverse"])])
    ready = slave.line()
    check(ready.startswith("slave at address 1"), "slave said %r" % ready)
    return slave


def run_master(device, count, *extra):
    payloads = [("m%04d" % i).encode() for i in range(1, count + 1)]
    master = subprocess.run([KLOV, "master", "--port", device, "--address", "1", "--init", "--stdin", *extra],
                            input=b"\n".join(payloads) + b"\n", capture_output=True, timeout=HANG_GUARD_S)
    return payloads, master


def answers(master):
    return [m for m in (ANSWER.match(l) for l in text(master.stdout).splitlines()) if m]


@test
def monitor_json_shows_every_frame_both_ways():
    count = 20
    with tempfile.TemporaryDirectory() as work:
        capture = os.path.join(work, "cap")
        monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--json", "--capture", capture],
                          stdout_file=os.path.join(work, "out"))
        try:
            a_device, b_device = line_devices(monitor)
            slave = start_slave(b_device)
            try:
                payloads, master = run_master(a_device, count, "--timeout", "2000")
            finally:
                slave.stop(signal.SIGTERM)
        finally:
            rc, lines, err = monitor.stop()
        check(rc == 130, "monitor exit %d after SIGINT, not 130: %s" % (rc, err))
        check(master.returncode == 0 and len(answers(master)) == count, "master: %s" % text(master.stdout))
        objects = [json.loads(line) for line in lines]
        frames = [o for o in objects if o["kind"] == "frame"]
        check(len(frames) == len(objects) == 2 + 2 * count, "every frame once, nothing else: %d of %d lines" %
              (len(frames), len(objects)))
        check([(o["direction"], o["type"]) for o in frames[:2]] == [("a->b", "init"), ("b->a", "ack")],
              "the initialize first: %r" % frames[:2])
        for k in range(count):
            data, answer = frames[2 + 2 * k], frames[3 + 2 * k]
            seq = (k + 1) % 16
            check((data["direction"], data["type"], data["sequence"], data["text"]) ==
                  ("a->b", "data", seq, payloads[k].decode()), "data %d: %r" % (k + 1, data))
            check((answer["direction"], answer["type"], answer["sequence"], answer["text"]) ==
                  ("b->a", "response", seq, payloads[k].decode()[::-1]), "answer %d: %r" % (k + 1, answer))
        check(all(o["check"] == "ok" and o["marks"] == [] for o in frames), "a frame failed or was marked")
        times = [o["time_us"] for o in frames]
        check(times == sorted(times), "times run backwards: %r" % times)

        # The capture reads back into the very same lines.
        r = run(["decode", "--capture", capture, "--json"])
        check(r.returncode == 0, "decode --capture exit %d: %s" % (r.returncode, text(r.stderr)))
        check(text(r.stdout).splitlines() == lines, "the capture decodes to other lines")
        r = run(["decode", "--capture", capture])
        decoded = text(r.stdout).splitlines()
        check(len(decoded) == len(lines) + 1 and decoded[-1].startswith("%d frames (%d pass" % (len(lines), len(lines))),
              "text decode: %r" % decoded[-1:])


def drain_fifo(fd, into, pause_after, pause_s, paused_at):
    """Reads a FIFO until its writer closes it, into a file, pausing once
    for pause_s after the first pause_after bytes (paused_at gets the time)."""
    got = 0
    paused = False
    with open(into, "wb") as out:
        while True:
            ready, _, _ = select.select([fd], [], [], HANG_GUARD_S)
            if not ready:
                return
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                return
            out.write(chunk)
            got += len(chunk)
            if not paused and got >= pause_after:
                paused = True
                paused_at.append(time.monotonic())
                time.sleep(pause_s)


@test
def a_capture_reader_that_pauses_loses_nothing_and_one_that_leaves_is_told_at_once():
    count = 600
    with tempfile.TemporaryDirectory() as work:
        # A pcap reader that stops for half a second with its FIFO full: the
        # line goes on and the capture holds every frame once it reads again.
        fifo = os.path.join(work, "live")
        saved = os.path.join(work, "saved.pcap")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        paused_at = []
        drainer = threading.Thread(target=drain_fifo, args=(reader, saved, 2000, 0.5, paused_at))
        drainer.start()
        try:
            monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--pcap", fifo],
                              stdout_file=os.path.join(work, "out"))
            try:
                a_device, b_device = line_devices(monitor)
                slave = start_slave(b_device)
                try:
                    payloads, master = run_master(a_device, count)
                    ended = time.monotonic()
                    # The stop waits for no reader: let this one come back first.
                    if paused_at:
                        time.sleep(max(0.0, paused_at[0] + 0.8 - time.monotonic()))
                finally:
                    slave.stop(signal.SIGTERM)
            finally:
                rc, _, err = monitor.stop()
            drainer.join(HANG_GUARD_S)
        finally:
            os.close(reader)
        check(master.returncode == 0 and len(answers(master)) == count, "exchanges failed: %s" % text(master.stderr))
        check(paused_at and paused_at[0] < ended, "the reader did not pause while the exchanges ran")
        check(rc == 130 and "capture" not in err, "monitor exit %d: %s" % (rc, err))
        r = run(["decode", "--capture", saved, "--json"])
        frames = [json.loads(line) for line in text(r.stdout).splitlines()]
        check(len(frames) == 2 + 2 * count, "the capture holds %d frames of %d" % (len(frames), 2 + 2 * count))

        # A text capture whose reader goes away: said at once, with why, and
        # the line goes on.
        fifo = os.path.join(work, "text")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        monitor = Process(["monitor", "--link", os.path.join(work, "line2"), "--capture", fifo],
                          stdout_file=os.path.join(work, "out2"))
        try:
            a_device, b_device = line_devices(monitor)
            os.close(reader)
            reader = None
            slave = start_slave(b_device)
            try:
                payloads, master = run_master(a_device, 3)
                told = monitor.err_line()
            finally:
                slave.stop(signal.SIGTERM)
        finally:
            if reader is not None:
                os.close(reader)
            rc, _, err = monitor.stop()
        check(told == "klov: the capture %s stopped: its reader went away (Broken pipe); the watch goes on without it"
              % fifo, "while running: %r" % told)
        check(master.returncode == 0 and len(answers(master)) == 3, "master: %s" % text(master.stderr))
        check(rc == 1 and "could not be written in full" in err, "monitor exit %d: %s" % (rc, err))

        # A slave's capture likewise, and its exit after a stop is 1 too.
        fifo = os.path.join(work, "slave")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        monitor = Process(["monitor", "--link", os.path.join(work, "line3")], stdout_file=os.path.join(work, "out3"))
        try:
            a_device, b_device = line_devices(monitor)
            slave = start_slave(b_device, "--echo", "--pcap", fifo)
            try:
                os.close(reader)
                reader = None
                payloads, master = run_master(a_device, 3)
                told = slave.err_line()
            finally:
                rc, _, err = slave.stop()
        finally:
            if reader is not None:
                os.close(reader)
            monitor.stop()
        check(told == "klov: the capture %s stopped: its reader went away (Broken pipe); the run goes on without it"
              % fifo, "while serving: %r" % told)
        check(master.returncode == 0 and len(answers(master)) == 3, "master: %s" % text(master.stderr))
        check(rc == 1 and "could not be written in full" in err, "slave exit %d: %s" % (rc, err))


def pcap_whole_records_end(content):
    """Where the last whole record of a little-endian pcap's content ends."""
    at = 24
    while at + 16 <= len(content):
        end = at + 16 + struct.unpack_from("<I", content, at + 8)[0]
        if end > len(content):
            break
        at = end
    return at


def pcap_records(path):
    """(time_us, direction, data) of each record of a little-endian pcap."""
    with open(path, "rb") as f:
        content = f.read()
    check(content[:4] == b"\xd4\xc3\xb2\xa1", "not a pcap file: %r" % content[:4])
    end = pcap_whole_records_end(content)
    check(end == len(content), "the capture ends inside a record")
    records, at = [], 24
    while at < end:
        seconds, micros, size, _ = struct.unpack_from("<IIII", content, at)
        data = content[at + 16:at + 16 + size]
        records.append((seconds * 1000000 + micros, data[1], data[4:]))
        at += 16 + size
    return records


@test
def a_paced_lines_pcap_holds_a_record_per_packet():
    count = 5
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "line.pcap")
        monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--baud", "115200", "--json", "--pcap",
                           pcap], stdout_file=os.path.join(work, "out"))
        try:
            a_device, b_device = line_devices(monitor)
            slave = start_slave(b_device)
            try:
                payloads, master = run_master(a_device, count)
            finally:
                slave.stop(signal.SIGTERM)
        finally:
            rc, lines, err = monitor.stop()
        check(rc == 130 and master.returncode == 0, "monitor %d, master %d: %s" % (rc, master.returncode, err))
        frames = [json.loads(line) for line in lines]
        records = pcap_records(pcap)
        # The line hands each byte on alone; the bytes of one packet follow
        # each other within the gap and make one record.
        check(len(records) == len(frames) == 2 + 2 * count,
              "%d records for %d frames: %r" % (len(records), len(frames), [r[2].hex() for r in records]))
        for (time_us, direction, data), frame in zip(records, frames):
            check(data[:2] == b"\x10\x02" and data[-2:] == b"\x10\x03" and direction == (frame["direction"] == "b->a"),
                  "a record is not one packet: %s" % data.hex())
        times = [r[0] for r in records]
        check(times == sorted(times), "record times run backwards: %r" % times)


@test
def a_reopened_slaves_capture_marks_the_loss_and_decode_shows_its_wall_times():
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "k")
        pcap = os.path.join(work, "slave.pcap")
        line = Process(["line", "--link", prefix])
        slave = None
        try:
            line.line()
            slave = Process(["slave", "--port", prefix + "-b", "--address", "1", "--echo", "--reopen", "--pcap", pcap])
            slave.line()
            before = time.time()
            _, master = run_master(prefix + "-a", 1)
            check(master.returncode == 0, "master before the loss: %s" % text(master.stderr))
            line.stop(signal.SIGTERM)
            lost = slave.err_line()
            check("device lost" in lost, "the slave said %r" % lost)
            line = Process(["line", "--link", prefix])
            line.line()
            said = slave.line()
            while said.startswith("delivered"):
                said = slave.line()
            check(said.startswith("slave at address 1"), "the slave did not serve again: %r" % said)
            _, master = run_master(prefix + "-a", 1)
            after = time.time()
            check(master.returncode == 0, "master after the reopening: %s" % text(master.stderr))
        finally:
            if slave:
                slave.stop(signal.SIGTERM)
            line.stop(signal.SIGTERM)
        r = run(["decode", "--capture", pcap, "--time", "wall", "--json"])
        objects = [json.loads(l) for l in text(r.stdout).splitlines()]
        notes = [o["text"] for o in objects if o["kind"] == "note"]
        check(len(notes) == 2 and "device lost" in notes[0] and notes[1] == prefix + "-b: device open again",
              "the notes: %r" % notes)
        kinds = [o["kind"] if o["kind"] == "note" else o["type"] for o in objects]
        check(kinds == ["init", "ack", "data", "response", "note", "note", "init", "ack", "data", "response"],
              "the capture's order: %r" % kinds)
        # The capture's own times: within the run, on the wall clock.
        for o in objects:
            stamp = datetime.datetime.fromisoformat(o["time"]).timestamp()
            check(before - 1 <= stamp <= after + 1, "%s is not the time of the run" % o["time"])
        r = run(["decode", "--capture", pcap, "--time", "wall"])
        first = text(r.stdout).splitlines()[0]
        check(re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}  rx +init ", first), "text line: %r" % first)
        # A text capture holds no wall-clock times: refused, not made up.
        plain = write_file(work, "plain", capture_text([(10, 0, packet(1, DATA, 1, b"x"), False)], end=20))
        r = run(["decode", "--capture", plain, "--time", "wall"])
        check(r.returncode == 2 and "holds wall-clock times" in text(r.stderr), "a text capture: %s" % text(r.stderr))


BUS_READY = re.compile(r"^(?:klov: )?bus ready: (\S+), (\S+), (\S+)")


@test
def a_listener_on_a_bus_port_and_the_bus_itself_show_what_crosses():
    count = 3
    with tempfile.TemporaryDirectory() as work:
        bus_pcap = os.path.join(work, "bus.pcap")
        listened = os.path.join(work, "listened.pcap")
        bus = Process(["bus", "--ports", "3", "--link", os.path.join(work, "b"), "--baud", "115200", "--json",
                       "--pcap", bus_pcap], stdout_file=os.path.join(work, "bus.out"))
        listener = None
        try:
            check(BUS_READY.match(bus.err_line()), "no ready line from klov bus on stderr")
            port = os.path.join(work, "b-3")
            listener = Process(["monitor", "--port", port, "--baud", "115200", "--json", "--pcap", listened],
                               stdout_file=os.path.join(work, "listener.out"))
            ready = listener.err_line()
            check(ready == "klov: monitor listening on %s at 115200 baud 8N1 (it never writes to the device)" % port,
                  "the listener said %r" % ready)
            slave = start_slave(os.path.join(work, "b-2"), "--echo", "--baud", "115200")
            try:
                payloads, master = run_master(os.path.join(work, "b-1"), count, "--baud", "115200")
            finally:
                slave.stop(signal.SIGTERM)
        finally:
            if listener:
                lrc, heard, lerr = listener.stop()
            rc, lines, err = bus.stop()
        check(master.returncode == 0 and len(answers(master)) == count, "master: %s" % text(master.stderr))
        check(lrc == 130 and rc == 130, "listener exit %d, bus exit %d: %s %s" % (lrc, rc, lerr, err))
        check("from 3 relayed 0," in err, "the listener wrote to the bus: %s" % err)
        expected = [("init", "ack")] + [("data", "response")] * count
        for what, objects, directions in (("bus", lines, ("port 1", "port 2")), ("listener", heard, ("rx", "rx"))):
            frames = [json.loads(line) for line in objects]
            got = [(f["type"], f["direction"], f["check"]) for f in frames]
            want = [(t, d, "ok") for pair in expected for t, d in zip(pair, directions)]
            check(got == want, "the %s printed %r" % (what, got))
        for path, direction in ((bus_pcap, "port 1"), (listened, "rx")):
            r = run(["decode", "--capture", path, "--json"])
            decoded = [json.loads(line) for line in text(r.stdout).splitlines()]
            check(r.returncode == 0 and len(decoded) == 2 + 2 * count and decoded[0]["direction"] == direction,
                  "%s decodes to %r" % (path, decoded[:1]))
        r = run(["monitor", "--port", "/dev/null", "--drop", "0.5"])
        check(r.returncode == 2 and "excludes" in text(r.stderr), "a listener with a line's fault: %s" % text(r.stderr))


@test
def bridge_relays_1000_exchanges_between_pseudo_terminals():
    # Klov line's two pseudo-terminals stand in for a serial adapter and the
    # device behind it: the bridge opens one side, the slave the other, and
    # the master talks to the bridge's virtual port.
    count = 1000
    with tempfile.TemporaryDirectory() as work:
        line = Process(["line"])
        try:
            m = LINE_READY.match(line.line())
            check(m, "no ready line from klov line")
            device, far_end = m.group(1), m.group(2)
            link = os.path.join(work, "port")
            bridge = Process(["bridge", device, "--baud", "115200", "--link", link, "--json"],
                             stdout_file=os.path.join(work, "out"))
            try:
                ready = bridge.err_line()
                check(ready.startswith("klov: bridge ready: %s <-> %s" % (device, link)), "bridge said %r" % ready)
                check(os.path.islink(link), "no link to the virtual port")
                slave = start_slave(far_end, "--echo")
                try:
                    payloads, master = run_master(link, count, "--timeout", "3000", "--retries", "0")
                finally:
                    slave.stop(signal.SIGTERM)
                # The frames are printed behind the relay: the stop comes
                # once the last is out, so that a loaded machine does not
                # leave some of them to the end's short drain.
                wait_for_lines(os.path.join(work, "out"), 2 + 2 * count)
            finally:
                rc, lines, err = bridge.stop(signal.SIGTERM)
            check(rc == 143, "bridge exit %d after SIGTERM, not 143: %s" % (rc, err))
            check(not os.path.lexists(link), "the link outlived the bridge")
        finally:
            line.stop(signal.SIGTERM)
        got = answers(master)
        check(master.returncode == 0 and len(got) == count, "master: %d answers, exit %d: %s" %
              (len(got), master.returncode, text(master.stderr)))
        check(all(bytes.fromhex(a.group(3)) == p for a, p in zip(got, payloads)), "an answer is not its payload")
        check(all(a.group(4) == "0" for a in got), "an exchange needed a retransmission")
        frames = [json.loads(l) for l in lines]
        check(len(frames) == 2 + 2 * count, "the bridge printed %d frames, not %d" % (len(frames), 2 + 2 * count))
        check(all(f["kind"] == "frame" and f["check"] == "ok" and f["marks"] == [] for f in frames),
              "a frame failed, was marked or was not a frame")
        to_device = [f for f in frames if f["direction"] == "lnk>dev"]
        from_device = [f for f in frames if f["direction"] == "dev>lnk"]
        check([f["text"] for f in to_device[1:]] == [p.decode() for p in payloads], "the data packets, in order")
        check([f["text"] for f in from_device[1:]] == [p.decode() for p in payloads], "the answers, in order")


@test
def bridge_stops_with_exit_1_when_the_device_goes_away():
    with tempfile.TemporaryDirectory() as work:
        line = Process(["line"])
        m = LINE_READY.match(line.line())
        check(m, "no ready line from klov line")
        link = os.path.join(work, "port")
        bridge = Process(["bridge", m.group(1), "--link", link])
        try:
            check(bridge.err_line().startswith("klov: bridge ready"), "the bridge did not start")
            # The line's end takes both pseudo-terminals with it.
            line.stop(signal.SIGTERM)
            bridge.proc.wait(timeout=HANG_GUARD_S)
        finally:
            rc, _, err = bridge.stop()
        check(rc == 1, "bridge exit %d when its device went away, not 1: %s" % (rc, err))
        check("device lost" in err, "the bridge did not say why: %s" % err)
        check(not os.path.lexists(link), "the link outlived the bridge")


@test
def bridge_ends_on_a_hangup_and_removes_its_link():
    # Its terminal closed (an ssh session that drops): the bridge ends as
    # the line it stands for does, exit 129, and takes its link with it.
    with tempfile.TemporaryDirectory() as work:
        line = Process(["line"])
        try:
            m = LINE_READY.match(line.line())
            check(m, "no ready line from klov line")
            link = os.path.join(work, "port")
            bridge = Process(["bridge", m.group(1), "--link", link])
            check(bridge.err_line().startswith("klov: bridge ready"), "the bridge did not start")
            rc, _, err = bridge.stop(signal.SIGHUP)
        finally:
            line.stop(signal.SIGTERM)
        check(rc == 129, "bridge exit %d after SIGHUP, not 129: %s" % (rc, err))
        check(not os.path.lexists(link), "the link outlived the bridge")


# ---------------------------------------------------------------- the demo

DEMO_MESSAGES = ["hello", "lost on the way", "answer lost", "damaged"]


@test
def demo_shows_each_fault_and_one_delivery():
    r = run(["demo", "--json"])
    check(r.returncode == 0, "demo --json exit %d: %s" % (r.returncode, text(r.stderr)))
    objects = [json.loads(line) for line in text(r.stdout).splitlines()]
    check(objects and objects[-1].get("kind") == "verdict" and objects[-1]["ok"] is True,
          "no good verdict at the end: %r" % objects[-1:])
    frames = [o for o in objects[:-1]]
    check(all(o["kind"] == "frame" for o in frames), "something other than frames: %r" % frames)

    def data(o):
        return o["direction"] == "a->b" and o.get("type") == "data"

    def answer(o):
        return o["direction"] == "b->a" and o.get("type") in ("ack", "response")

    def next_index(start, match):
        return next((i for i in range(start + 1, len(frames)) if match(frames[i])), None)

    # The master's data packet lost: its copy follows and is taken as new.
    lost = next_index(-1, lambda o: data(o) and o.get("lost"))
    check(lost is not None, "no lost data packet")
    copy = next_index(lost, lambda o: data(o) and not o.get("lost"))
    check(copy is not None and frames[copy]["wire"] == frames[lost]["wire"] and
          frames[copy]["marks"] == ["retransmission"] and frames[copy]["check"] == "ok",
          "the lost data packet's copy: %r" % frames[copy:copy + 1])

    # The slave's answer lost: the master's repeat, then the stored answer,
    # the same bytes as the lost one.
    lost_answer = next_index(-1, lambda o: answer(o) and o.get("lost"))
    check(lost_answer is not None, "no lost answer")
    repeat = next_index(lost_answer, lambda o: data(o))
    stored = next_index(repeat, lambda o: answer(o))
    check(set(frames[repeat]["marks"]) == {"retransmission", "repeat"} and frames[repeat]["check"] == "ok",
          "the repeat after the lost answer: %r" % frames[repeat])
    check(frames[stored]["marks"] == ["stored answer"] and frames[stored]["wire"] == frames[lost_answer]["wire"],
          "the stored answer: %r" % frames[stored])

    # A damaged packet refused by its check, its copy taken as new.
    damaged = next_index(-1, lambda o: o["direction"] == "a->b" and o["check"] != "ok")
    check(damaged is not None, "no damaged packet")
    after_damage = next_index(damaged, data)
    check(frames[after_damage]["check"] == "ok" and "repeat" not in frames[after_damage]["marks"] and
          frames[after_damage]["text"] == frames[damaged]["text"], "the damaged packet's copy: %r" % frames[after_damage])

    # Each payload taken by the slave once, in order, and one answer of each
    # (the stored answer standing in for the lost one) reversed.
    taken = [o["text"] for o in frames if data(o) and o["check"] == "ok" and not o.get("lost")
             and "repeat" not in o["marks"]]
    check(taken == DEMO_MESSAGES, "the slave took %r" % taken)
    answered = [o["text"] for o in frames if answer(o) and o["check"] == "ok" and not o.get("lost")
                and o.get("type") == "response"]
    check(answered == [m[::-1] for m in DEMO_MESSAGES], "the answers: %r" % answered)

    # On the screen: the wire bytes with their times, and the closing claim.
    r = run(["demo"])
    lines = text(r.stdout).splitlines()
    check(r.returncode == 0, "demo exit %d" % r.returncode)
    check(sum(1 for l in lines if l.strip().startswith("wire 10 02")) == len(frames), "a frame without its wire bytes")
    check(lines[-1].startswith("proved: ") and lines[-1].count(";") == 3, "the last line: %r" % lines[-1])


def main():
    def add_arguments(parser):
        parser.add_argument("--klov", required=True)

    def configure(args):
        global KLOV
        KLOV = args.klov

    return run_test(add_arguments, configure)


if __name__ == "__main__":
    sys.exit(main())
