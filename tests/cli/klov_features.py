#!/usr/bin/env python3
"""Tests of what engineers type and expect of the klov tool: paced virtual
lines that time writes as a UART does, numbers and dumps as people write
them, polling, the ports list and the slave that waits for its device.

Usage: klov_features.py --klov PATH --log-dir DIR TEST

The helpers (running the binary, a process read line by line, the answer
patterns) are those of klov_cli.py.
"""
import contextlib
import json
import os
import re
import subprocess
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
            check("warning" not in err, "matching settings were warned about: %r" % err)
            for settings in (["--baud", "19200"], ["--mode", "8E1"]):
                r = run(["master", "--port", prefix + "-a", "--address", "1", "--text", "x", *settings])
                check(r.returncode == 0 and "is a virtual line at 9600 baud, 10 bits a character, and this port "
                      "runs at" in text(r.stderr), "%s on a 9600 8N1 line: %r" % (settings, text(r.stderr)))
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


# ---------------------------------------------------------------- numbers and dumps

@test
def numbers_as_engineers_write_them():
    """Hex addresses and codes, packet types in any case, lone hex digits
    as bytes: each spelling builds the packet of the plain one."""
    plain = ["--address", "16", "--type", "data", "--seq", "1", "--data", "01 02 03"]
    want = run(["encode", *plain])
    check(want.returncode == 0, "plain encode: %s" % text(want.stderr))
    spellings = [
        ["--address", "0x10", "--type", "data", "--seq", "1", "--data", "01 02 03"],
        ["--address", "0X10", "--type", "DATA", "--seq", "0x1", "--data", "1 2 3"],
        ["--address", "16", "--type", "Data", "--seq", "1", "--data", "0x1,0x2,0x3"],
        ["--address", "16", "--type", "1", "--seq", "1", "--data", "1,2,3"],
        ["--address", "16", "--type", "0x1", "--seq", "1", "--data", "010203"],
    ]
    for args in spellings:
        r = run(["encode", *args])
        check(r.returncode == 0 and r.stdout == want.stdout,
              "%s gave %r (exit %d), not %r" % (args, r.stdout, r.returncode, want.stdout))
    refused = [
        (["--address", "0x100"], "--address: '0x100' is not a whole number from 0 to 255"),
        (["--address", "0x"], "--address: '0x' is not a whole number"),
        (["--address", "0xg1"], "--address: '0xg1' is not a whole number"),
        (["--address", "010x"], "--address: '010x' is not a whole number"),
        (["--type", "0x10"], "--type: '0x10' is not a packet type"),
        (["--type", "DATUM"], "--type: 'DATUM' is not a packet type"),
        (["--data", "1 234"], "--data: bad hex at column 3: '234' has an odd number of hex digits"),
    ]
    for change, message in refused:
        args = dict(zip(plain[0::2], plain[1::2]))
        args.update(dict(zip(change[0::2], change[1::2])))
        r = run(["encode", *[x for kv in args.items() for x in kv]])
        check(r.returncode == 2 and message in text(r.stderr),
              "%s: exit %d, %r does not say %r" % (change, r.returncode, text(r.stderr), message))
    # A leading zero is decimal, not octal.
    r = run(["encode", "--address", "010", "--type", "ack", "--seq", "0"])
    check(text(r.stdout).split()[2] == "0A", "--address 010 is not 10: %r" % r.stdout)


PACKET = bytes.fromhex("10 02 01 11 61 62 63 31 95 10 03")
SECOND = bytes.fromhex("10 02 05 73 4F 4B 94 58 10 03")


def hexdump_c(data):
    """hexdump -C output composed from its format: offsets, 16 bytes a line
    in two groups of 8, the |text| column, '*' for repeated lines and the
    closing offset."""
    out, last, starred = [], None, False
    for offset in range(0, len(data), 16):
        chunk = data[offset:offset + 16]
        if chunk == last and len(chunk) == 16:
            if not starred:
                out.append("*")
                starred = True
            continue
        last, starred = chunk, False
        left = " ".join("%02x" % b for b in chunk[:8])
        right = " ".join("%02x" % b for b in chunk[8:])
        shown = "".join(chr(b) if 0x20 <= b < 0x7f else "." for b in chunk)
        out.append("%08x  %-23s  %-23s  |%s|" % (offset, left, right, shown))
    out.append("%08x" % len(data))
    return "\n".join(out) + "\n"


def xxd_i(data, name="capture_bin"):
    rows = [", ".join("0x%02x" % b for b in data[i:i + 12]) for i in range(0, len(data), 12)]
    return "unsigned char %s[] = {\n  %s\n};\nunsigned int %s_len = %d;\n" % (
        name, ",\n  ".join(rows), name, len(data))


def decoded(dump):
    r = run(["decode"], stdin=dump.encode())
    return r, [l for l in text(r.stdout).splitlines() if l.startswith("at ")]


@test
def decode_reads_hexdump_and_xxd_i():
    """decode reads hexdump -C (with its '*' repeats) and xxd -i as the
    bytes they show, as the raw bytes decode to; a length that disagrees
    with an xxd -i array, or a repeat that no offset ends, is an error."""
    data = PACKET + bytes(70) + SECOND + b"\x10\x02\x01"
    raw = run(["decode", "--binary"], stdin=data)
    want = [l for l in text(raw.stdout).splitlines() if l.startswith("at ")]
    check(len(want) == 4, "the raw capture decodes to %r" % want)
    dump = hexdump_c(data)
    check("*" in dump.splitlines(), "the composed hexdump has no repeat: %r" % dump)
    for name, form in [("hexdump -C", dump), ("xxd -i", xxd_i(data)), ("xxd -i < file", xxd_i(data).split("\n", 1)[1]
                                                                      .rsplit("};", 1)[0])]:
        r, lines = decoded(form)
        check(lines == want, "%s decodes to %r, not %r" % (name, lines, want))
        check(r.returncode == raw.returncode, "%s: exit %d, raw %d" % (name, r.returncode, raw.returncode))
    # The real programs, where they are installed, agree with the composed forms.
    for program, args in [("hexdump", ["-C"]), ("xxd", ["-i"])]:
        path = next((os.path.join(d, program) for d in os.environ.get("PATH", "").split(":")
                     if os.access(os.path.join(d, program), os.X_OK)), None)
        if path:
            made = subprocess.run([path, *args], input=data, capture_output=True, timeout=30)
            r, lines = decoded(text(made.stdout))
            check(lines == want, "%s %s output decodes to %r" % (program, args, lines))
    cut = xxd_i(data).replace("_len = %d;" % len(data), "_len = %d;" % (len(data) + 1))
    r, lines = decoded(cut)
    # The array's packets were printed before its length line came: the
    # dump is read up to there, exit 1.
    check(r.returncode == 1 and "is not the length of the array before it" in text(r.stderr) and
          "read up to there" in text(r.stderr) and lines == want,
          "a wrong xxd -i length: exit %d %r %r" % (r.returncode, lines, text(r.stderr)))
    lines = dump.splitlines()
    broken = "\n".join(lines[:lines.index("*") + 1]) + "\n00000013\n"
    r, _ = decoded(broken)
    check(r.returncode == 1 and "ends the repeat" in text(r.stderr) and "read up to there" in text(r.stderr),
          "a repeat that no offset ends, after the first packet: exit %d %r" % (r.returncode, text(r.stderr)))


# ---------------------------------------------------------------- master

def answering_with(fd, packet, until):
    """Answers every packet that arrives on fd with packet, until the event
    until is set: a slave that gives an initialize something else."""
    import select
    while not until.is_set():
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                if os.read(fd, 4096):
                    os.write(fd, packet)
            except OSError:
                return


@test
def master_initialize_bounds_and_what_came_instead():
    """--init takes --timeout and --retries when they are given (the
    library's own initialize has fixed bounds: 2 retransmissions); a slave
    that answers the reset or the initialize with a response instead of an
    acknowledgement is said to have done so."""
    import threading
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "k")
        line = Process(["line", "--link", prefix])
        try:
            line.line()
            r = run(["master", "--port", prefix + "-a", "--address", "1", "--init", "--timeout", "100",
                     "--retries", "1", "--text", "x"])
            check(r.returncode == 1 and text(r.stdout).strip() ==
                  "initialize: no answer from the slave at address 1 after 1 retransmission",
                  "--init with --timeout 100 --retries 1 on a silent line: exit %d %r" % (r.returncode, r.stdout))
            response = bytes.fromhex(text(run(["encode", "--address", "5", "--type", "response", "--seq", "0",
                                               "--text", "OK"]).stdout))
            fd = cli.open_raw(prefix + "-b")
            stop = threading.Event()
            fake = threading.Thread(target=answering_with, args=(fd, response, stop))
            fake.start()
            try:
                r = run(["master", "--port", prefix + "-a", "--address", "5", "--timeout", "200", "--retries", "1",
                         "--text", "x"])
                want = ("reset: the slave at address 5 answered with a response with sequence number 0 and 2 bytes "
                        "4F 4B |OK| instead of an acknowledgement with sequence number 0, after 1 retransmission "
                        "(--no-reset skips the reset)")
                check(r.returncode == 1 and text(r.stdout).strip() == want,
                      "a reset answered with data: exit %d %r" % (r.returncode, text(r.stdout)))
                r = run(["master", "--port", prefix + "-a", "--scan", "4-5", "--timeout", "100", "--retries", "0",
                         "--json"])
                objects = [json.loads(l) for l in text(r.stdout).splitlines()]
                check(r.returncode == 1 and [o.get("result") for o in objects] == ["silent", "other", None],
                      "scan of a slave that answers with data: exit %d %r" % (r.returncode, objects))
                check(objects[1]["answer"].startswith("a response with sequence number 0"), repr(objects[1]))
            finally:
                stop.set()
                fake.join()
            # One answer, one verdict: the kinds of answer of the library's
            # own initialize table (tests/master/initialize_verdict_test.cpp)
            # give the tool's scan the same verdict: a response without
            # payload acknowledges, as for klov_master_initialize.
            def encoded(address, type_, seq, payload=None):
                args = ["encode", "--address", str(address), "--type", type_, "--seq", str(seq)]
                return bytes.fromhex(text(run(args + (["--text", payload] if payload else [])).stdout))
            verdicts = [
                ("acknowledgement", encoded(5, "ack", 0), "answered"),
                ("response without payload", encoded(5, "response", 0), "answered"),
                ("response with a payload", encoded(5, "response", 0, "x"), "other"),
                ("acknowledgement with a payload", encoded(5, "ack", 0, "OK"), "other"),
                ("acknowledgement under sequence number 1", encoded(5, "ack", 1), "silent"),
                ("acknowledgement from address 2", encoded(2, "ack", 0), "silent"),
                ("data packet", encoded(5, "data", 0), "silent"),
            ]
            for what, answer, verdict in verdicts:
                stop = threading.Event()
                fake = threading.Thread(target=answering_with, args=(fd, answer, stop))
                fake.start()
                try:
                    r = run(["master", "--port", prefix + "-a", "--scan", "5", "--timeout", "100", "--retries", "0",
                             "--json"])
                    objects = [json.loads(l) for l in text(r.stdout).splitlines()]
                    check(r.returncode == (0 if verdict == "answered" else 1) and objects[0].get("result") == verdict,
                          "scan of a slave that answers with %s: exit %d %r" % (what, r.returncode, objects))
                finally:
                    stop.set()
                    fake.join()
            os.close(fd)
        finally:
            line.stop()


@contextlib.contextmanager
def echoing_bus(work):
    """A bus of three ports with echoing slaves at addresses 3 (port 2) and
    0x10 (port 3); yields the prefix of its links, port 1 free for a
    master."""
    prefix = os.path.join(work, "bus")
    bus = Process(["bus", "--ports", "3", "--link", prefix])
    slaves = []
    try:
        bus.line()
        for port, address in (("2", "3"), ("3", "0x10")):
            slaves.append(Process(["slave", "--port", prefix + "-" + port, "--address", address, "--echo"]))
            slaves[-1].line()
        yield prefix
    finally:
        for slave in slaves:
            slave.stop()
        bus.stop()


@test
def master_scan_and_interval_on_a_bus():
    """--scan lists the addresses that answer an initialize, one line each
    (JSON too) with a closing count; --interval repeats an exchange until
    --count or a stop; both refuse what does not go with them."""
    with tempfile.TemporaryDirectory() as work, echoing_bus(work) as prefix:
        r = run(["master", "--port", prefix + "-1", "--scan", "2-3", "--timeout", "100", "--retries", "1"])
        check(r.returncode == 0 and text(r.stdout).splitlines() == [
            "address 2: no answer after 1 retransmission", "address 3: answered, 0 retransmissions",
            "scan: 1 of 2 addresses answered: 3"], "scan 2-3: exit %d %r" % (r.returncode, text(r.stdout)))
        r = run(["master", "--port", prefix + "-1", "--scan", "0x0f-0x11", "--timeout", "100", "--retries", "0",
                 "--json", "-q"])
        objects = [json.loads(l) for l in text(r.stdout).splitlines()]
        check(r.returncode == 0 and [(o.get("address"), o.get("result")) for o in objects] ==
              [(15, "silent"), (16, "answered"), (17, "silent"), (None, None)] and
              objects[-1] == {"kind": "scan summary", "scanned": 3, "answered": [16]},
              "scan --json: %r" % objects)
        r = run(["master", "--port", prefix + "-1", "--scan", "7", "--timeout", "50", "--retries", "0", "-q"])
        check(r.returncode == 1 and r.stdout == b"", "a scan that finds nobody, -q: exit %d %r" %
              (r.returncode, r.stdout))
        r = run(["master", "--port", prefix + "-1", "--address", "3", "--data", "7", "--interval", "50",
                 "--count", "3"])
        lines = text(r.stdout).splitlines()
        check(r.returncode == 0 and len(lines) == 3 and
              all(l.startswith("exchange %d: answer 1 byte 07 |.|, 0 retransmissions, round trip " % n)
                  for n, l in zip((1, 2, 3), lines)), "--interval --count 3: %r" % lines)
        poller = Process(["master", "--port", prefix + "-1", "--address", "3", "--data", "7", "--interval", "50"])
        firsts = [poller.line() for _ in range(4)]
        rc, rest, err = poller.stop()
        check(firsts[3].startswith("exchange 4: answer 1 byte 07") and rc == 143 and
              "interrupted after" in err, "a poller until stopped: %r %r exit %d %r" % (firsts, rest, rc, err))
    for args, message in [
        (["--scan", "5-1"], "--scan: '5-1' is not a range of addresses: the first is above the last"),
        (["--scan", "1-256"], "--scan: '256' is not a whole number from 0 to 255"),
        (["--scan", "1,x"], "--scan: 'x' is not a whole number from 0 to 255"),
        (["--address", "2,,5", "--text", "x"], "--address: '' is not a whole number from 0 to 255"),
        (["--scan", "1-3", "--address", "2"], "--address excludes --scan"),
        (["--scan", "1-3", "--text", "x"], "--scan excludes --text"),
        (["--interval", "10", "--stdin", "--address", "1"], "--interval"),
        (["--text", "x"], "master: give --address, or --scan LIST"),
        (["--address", "1", "--text", "x", "--interval", "0"], "--interval: '0' is not a whole number"),
    ]:
        r = run(["master", "--port", "/dev/null", *args])
        check(r.returncode == 2 and message in text(r.stderr),
              "%s: exit %d, %r does not say %r" % (args, r.returncode, text(r.stderr), message))


@test
def decode_of_one_sides_capture_marks_what_that_side_can_know():
    """A master's --pcap cannot tell whether the slave got a packet before
    its copy, so decode --capture marks the copy a retransmission, never a
    repeat, and no answer a stored answer; a slave's --pcap shows what the
    slave received, so its repeat and stored answer are marked."""
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "k")
        # The line loses the master's first data packet and the slave's
        # second answer.
        line = Process(["line", "--link", prefix, "--drop-packet", "a:2", "--drop-packet", "b:3"])
        slave = None
        try:
            line.line()
            slave = Process(["slave", "--port", prefix + "-b", "--address", "1", "--echo", "--pcap",
                             os.path.join(work, "slave.pcap")])
            slave.line()
            r = run(["master", "--port", prefix + "-a", "--address", "1", "--text", "hi", "--count", "2",
                     "--timeout", "200", "--pcap", os.path.join(work, "master.pcap")])
            check(r.returncode == 0, "master exit %d: %s" % (r.returncode, text(r.stderr)))
        finally:
            if slave:
                slave.stop()
            line.stop()
        for side, want in (("master", ["", "[retransmission]", "", "", "[retransmission]", ""]),
                           ("slave", ["", "", "", "", "[retransmission, repeat]", "[stored answer]"])):
            r = run(["decode", "--capture", os.path.join(work, side + ".pcap")])
            frames = [l for l in text(r.stdout).splitlines() if "address   1" in l and " init " not in l and
                      " ack " not in l]
            marks = [re.search(r"\[[^]]*\]$", l) for l in frames]
            check(r.returncode == 0 and [m.group(0) if m else "" for m in marks] == want,
                  "%s's capture: exit %d, marks %r of %r" % (side, r.returncode, marks, frames))


ROUND_TRIP = re.compile(r"^round trip: min (\d+\.\d{3}) ms, avg (\d+\.\d{3}) ms, max (\d+\.\d{3}) ms, "
                        r"p99 (\d+\.\d{3}) ms \((\d+) answered\)$")


@test
def master_polls_several_addresses_with_times_and_round_trips():
    """--address 3,16 polls the two slaves in turn, --count rounds of one
    exchange each, each reset once before; every result line names its
    address and its round trip, --stats sums them up as min/avg/max/p99,
    and --time puts the time in front of the result lines (and in JSON)."""
    import datetime
    import time
    with tempfile.TemporaryDirectory() as work, echoing_bus(work) as prefix:
        r = run(["master", "--port", prefix + "-1", "--address", "3,0x10", "--data", "7", "--count", "2",
                 "--interval", "20", "--stats"])
        lines = text(r.stdout).splitlines()
        check(r.returncode == 0 and len(lines) == 6, "exit %d: %r %s" % (r.returncode, lines, text(r.stderr)))
        for number, address, line in zip((1, 2, 3, 4), (3, 16, 3, 16), lines):
            want = "exchange %d (address %d): answer 1 byte 07 |.|, 0 retransmissions, round trip " % (number,
                                                                                                      address)
            check(line.startswith(want), "%r does not start with %r" % (line, want))
        trips = [float(l.rsplit(" ", 2)[1]) for l in lines[:4]]
        check(STATS.match(lines[4]), "stats line %r" % lines[4])
        m = ROUND_TRIP.match(lines[5])
        check(m, "round trip line %r" % lines[5])
        low, mean, high, p99, answered = (float(m.group(i)) for i in range(1, 6))
        check(answered == 4 and low == min(trips) and high == max(trips) and
              abs(mean - sum(trips) / 4) <= 0.002 and high * 0.99 - 0.001 <= p99 <= high,
              "round trips %r summed up as %r" % (trips, lines[5]))

        before = time.time()
        r = run(["master", "--port", prefix + "-1", "--address", "16,3", "--text", "hi", "--time", "wall",
                 "--no-reset"])
        after = time.time()
        lines = text(r.stdout).splitlines()
        check(r.returncode == 0 and len(lines) == 2, "--time wall: %r" % lines)
        for line, address in zip(lines, (16, 3)):
            m = WALL_TEXT.match(line)
            check(m and line[m.end():].startswith("exchange ") and "(address %d)" % address in line,
                  "--time wall result line %r" % line)
            local = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            within(local, before, after, "master --time wall result")
        r = run(["master", "--port", prefix + "-1", "--address", "3", "--text", "hi", "--time", "rel"])
        check(re.match(r"^ *\d+ us  exchange 1: answer 2 bytes 68 69 \|hi\|", text(r.stdout)),
              "--time rel result line %r" % text(r.stdout))
        # A scan's lines per address are result lines too.
        before = time.time()
        r = run(["master", "--port", prefix + "-1", "--scan", "3", "--time", "wall", "--timeout", "100",
                 "--retries", "0"])
        after = time.time()
        line = text(r.stdout).splitlines()[0]
        m = WALL_TEXT.match(line)
        check(m and line[m.end():] == "address 3: answered, 0 retransmissions", "--scan --time wall: %r" % line)
        within(datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp(), before, after,
               "master --scan --time wall")
        r = run(["master", "--port", prefix + "-1", "--scan", "3", "--time", "wall", "--timeout", "100",
                 "--retries", "0", "--json"])
        scanned = json.loads(text(r.stdout).splitlines()[0])
        check("time" in scanned and "time_us" in scanned, "--scan --json --time wall: %r" % scanned)
        r = run(["master", "--port", prefix + "-1", "--address", "3,5", "--text", "hi", "--no-reset", "--json",
                 "--time", "wall", "--timeout", "50", "--retries", "0", "--stats"])
        objects = [json.loads(l) for l in text(r.stdout).splitlines()]
        check(r.returncode == 1 and [(o.get("address"), o.get("result")) for o in objects[:2]] ==
              [(3, "answered"), (5, "failed")], "--json polling 3,5: exit %d %r" % (r.returncode, objects))
        check("round_trip_us" in objects[0] and "round_trip_us" not in objects[1] and
              all("time" in o and "time_us" in o for o in objects[:2]), "times in %r" % objects)
        stats = objects[2]
        check(stats["kind"] == "stats" and stats["round_trip_us"]["answered"] == 1 and
              stats["round_trip_us"]["min"] == stats["round_trip_us"]["max"] == objects[0]["round_trip_us"],
              "--stats --json %r" % stats)


def read_terminal(controller, proc, until):
    """What a process wrote to the terminal whose controller is given, until
    it ends or until(shown) holds."""
    import select
    shown = b""
    while not until(shown):
        ready, _, _ = select.select([controller], [], [], 30)
        if not ready:
            break
        try:
            got = os.read(controller, 4096)
        except OSError:
            break
        if not got:
            break
        shown += got
    return shown


@test
def master_scan_takes_lists_and_stops_with_a_summary():
    """--scan takes lists and A:B ranges; without --timeout and --retries it
    says which short ones it uses; a terminal on stderr gets a progress
    line; SIGINT prints the summary of the addresses scanned so far, as
    text and as JSON."""
    import pty
    import signal
    import time
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "bus")
        bus = Process(["bus", "--ports", "2", "--link", prefix])
        slave = None
        try:
            bus.line()
            slave = Process(["slave", "--port", prefix + "-2", "--address", "9", "--echo"])
            slave.line()
            r = run(["master", "--port", prefix + "-1", "--scan", "2,9:10,2"])
            check(r.returncode == 0 and text(r.stdout).splitlines() == [
                "address 2: no answer after 0 retransmissions", "address 9: answered, 0 retransmissions",
                "address 10: no answer after 0 retransmissions", "scan: 1 of 3 addresses answered: 9"],
                "scan 2,9:10,2: exit %d %r" % (r.returncode, text(r.stdout)))
            # 9600 baud, 10 bits a character: 100 ms and 20 characters.
            check("scan: --timeout 121 --retries 0 per address" in text(r.stderr),
                  "the scan's own bounds are not said: %r" % text(r.stderr))
            r = run(["master", "--port", prefix + "-1", "--scan", "9", "--timeout", "200", "--retries", "1"])
            check(r.returncode == 0 and b"per address" not in r.stderr, "given bounds: %r" % r.stderr)

            # A scan of many silent addresses, stopped part way.
            args = [cli.KLOV, "master", "--port", prefix + "-1", "--scan", "100:200", "--timeout", "20"]
            controller, terminal = pty.openpty()
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=terminal)
            os.close(terminal)
            shown = read_terminal(controller, proc, lambda shown: re.search(rb"scan [1-9]\d*/101", shown))
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=30)
            shown += read_terminal(controller, proc, lambda shown: False)
            os.close(controller)
            lines = text(out).splitlines()
            check(proc.returncode == 130, "a stopped scan exits %d" % proc.returncode)
            check(re.search(r"\rscan \d+/101, at address \d+, 0 answered", text(shown)),
                  "no progress line on the terminal: %r" % shown[-300:])
            scanned = len(lines) - 1
            check(0 < scanned < 101 and lines[-1] == "scan: 0 of %d addresses answered (interrupted after %d of 101)"
                  % (scanned, scanned), "the summary after SIGINT: %r" % lines[-3:])
            check("interrupted while scanning, after %d of 101 addresses" % scanned in text(shown),
                  "the stop is not said: %r" % shown[-300:])

            proc = subprocess.Popen(args + ["--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            first = proc.stdout.readline()
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
            objects = [json.loads(l) for l in (first + out).splitlines()]
            summary = objects[-1]
            check(proc.returncode == 143 and summary == {"kind": "scan summary", "scanned": len(objects) - 1,
                                                         "answered": [], "interrupted": True},
                  "the JSON summary after SIGTERM: exit %d %r" % (proc.returncode, objects[-2:]))
            check(b"\r" not in err, "a progress line on a pipe: %r" % err)
        finally:
            if slave:
                slave.stop()
            bus.stop()


PROGRESS = re.compile(r"\rexchange (\d+)/20, 0 failed, [\d.]+/s, \d+ s left")


@test
def master_progress_only_on_a_terminal():
    """A long --count run shows its rate and the time left on a terminal's
    stderr, and leaves a pipe alone."""
    import pty
    with tempfile.TemporaryDirectory() as work:
        prefix, line, slave = serving_line(work, [])
        try:
            args = [cli.KLOV, "master", "--port", prefix + "-a", "--address", "1", "--data", "1", "--count", "20",
                    "--interval", "40"]
            controller, terminal = pty.openpty()
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=terminal)
            os.close(terminal)
            shown = read_terminal(controller, proc, lambda shown: False)
            out, _ = proc.communicate(timeout=30)
            os.close(controller)
            check(proc.returncode == 0, "master exit %d" % proc.returncode)
            check(PROGRESS.search(text(shown)), "no progress with rate and time left on the terminal: %r" % shown)
            check(len(text(out).splitlines()) == 20, "stdout lost its lines: %r" % out)
            r = subprocess.run(args, capture_output=True, timeout=60)
            check(r.returncode == 0 and b"\r" not in r.stderr and r.stderr == b"",
                  "progress on a pipe: %r" % r.stderr)
        finally:
            slave.stop()
            line.stop()


# ---------------------------------------------------------------- --time

WALL_TEXT = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})  ")


def within(stamp, before, after, what):
    """A wall-clock time, read back as seconds since the epoch, lies in the
    window in which the run happened."""
    check(before - 0.001 <= stamp <= after + 0.001,
          "%s: %f is not within the run (%f to %f)" % (what, stamp, before, after))


@test
def wall_clock_times_on_monitor_and_traces():
    """--time wall: the monitor's and the traces' lines carry the local
    wall-clock time with microseconds, and their JSON an ISO 8601 "time"
    beside "time_us", each within the run and in the order of the frames;
    rel keeps microseconds since the start."""
    import datetime
    import time
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "m")
        before = time.time()
        monitor = Process(["monitor", "--link", prefix, "--time", "wall", "--json"])
        slave = None
        try:
            time.sleep(0.2)  # the monitor's ready line goes to stderr
            deadline = time.time() + 30
            while not os.path.lexists(prefix + "-b") and time.time() < deadline:
                time.sleep(0.02)
            slave = Process(["slave", "--port", prefix + "-b", "--address", "1", "--echo", "-v", "--time", "wall"])
            slave.line()
            r = run(["master", "--port", prefix + "-a", "--address", "1", "--text", "hi", "-v", "--time", "wall",
                     "--json"])
            check(r.returncode == 0, "master exit %d: %s" % (r.returncode, text(r.stderr)))
            frames = [json.loads(l) for l in text(r.stdout).splitlines() if '"frame"' in l]
            check(len(frames) == 4, "the master traced %d frames, not 4: %r" % (len(frames), frames))
            stamps = []
            for f in frames:
                stamp = datetime.datetime.fromisoformat(f["time"])
                check(stamp.utcoffset() is not None, "no UTC offset in %r" % f["time"])
                stamps.append(stamp.timestamp())
            after = time.time()
            for stamp in stamps:
                within(stamp, before, after, "master -v --time wall --json")
            check(stamps == sorted(stamps), "times out of order: %r" % stamps)
            gaps = [f["time_us"] - frames[0]["time_us"] for f in frames]
            for gap, stamp in zip(gaps, stamps):
                check(abs((stamp - stamps[0]) * 1e6 - gap) < 2, "time and time_us disagree: %r" % frames)
        finally:
            if slave:
                _, slave_lines, _ = slave.stop()
            _, watched, _ = monitor.stop()
        after = time.time()
        objects = [json.loads(l) for l in watched if l.startswith("{")]
        check(len(objects) == 4, "the monitor saw %r" % watched)
        for o in objects:
            within(datetime.datetime.fromisoformat(o["time"]).timestamp(), before, after, "monitor --time wall")
        traced = [WALL_TEXT.match(l) for l in slave_lines if "address   1" in l]
        check(len(traced) == 4 and all(traced), "slave -v --time wall lines: %r" % slave_lines)
        # The delivered line carries its time as the trace's lines do.
        delivered = [l for l in slave_lines if "delivered 1: 2 bytes 68 69 |hi|" in l]
        check(len(delivered) == 1 and WALL_TEXT.match(delivered[0]) and
              delivered[0][WALL_TEXT.match(delivered[0]).end():].startswith("delivered 1: "),
              "slave --time wall delivered line: %r" % slave_lines)
        within(datetime.datetime.strptime(WALL_TEXT.match(delivered[0]).group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp(),
               before, after, "slave --time wall delivered line")
        for m in traced:
            local = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            within(local, before, after, "slave -v --time wall")
    r = run(["master", "--port", "/dev/null", "--address", "1", "--text", "x", "--time", "utc"])
    check(r.returncode == 2 and "--time" in text(r.stderr), "--time utc: exit %d %r" % (r.returncode, r.stderr))


# ---------------------------------------------------------------- ports

def sysfs_with_strings(root):
    """klov_cli's fixture, its FTDI adapter with its strings, and a CP2102
    behind a hub on port 3.2 of bus 1."""
    cli.sysfs_fixture(root)
    usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2")
    for name, value in (("manufacturer", "FTDI"), ("product", "FT232R USB UART")):
        with open(os.path.join(usb, name), "w") as f:
            f.write(value + "\n")
    hub = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.2")
    os.makedirs(hub + "/1-3.2:1.0/ttyUSB1/tty/ttyUSB1")
    for name, value in (("idVendor", "10c4"), ("idProduct", "ea60"), ("manufacturer", "Silicon Labs"),
                        ("product", "CP2102 USB to UART Bridge Controller"), ("serial", "0001")):
        with open(os.path.join(hub, name), "w") as f:
            f.write(value + "\n")
    serial_dev = hub + "/1-3.2:1.0/ttyUSB1"
    os.symlink("../../../../../../../bus/usb-serial/drivers/cp210x", serial_dev + "/driver")
    os.symlink("../../../ttyUSB1", serial_dev + "/tty/ttyUSB1/device")
    os.symlink(os.path.relpath(serial_dev + "/tty/ttyUSB1", root + "/sys/class/tty"), root + "/sys/class/tty/ttyUSB1")


@test
def ports_show_usb_strings_location_and_filter():
    """klov ports shows each USB adapter's manufacturer and product strings
    and its location (bus-port path and interface), and --usb VID:PID (or
    VID) keeps only the matching adapters, ids in either case."""
    with tempfile.TemporaryDirectory() as root:
        sysfs_with_strings(root)
        r = run(["ports", "--root", root])
        lines = text(r.stdout).splitlines()
        check(r.returncode == 0 and len(lines) == 3, "ports: exit %d %r" % (r.returncode, lines))
        check(lines[1] == '/dev/ttyUSB0  driver ftdi_sio  usb 0403:6001  manufacturer "FTDI"  product "FT232R USB '
              'UART"  location 1-2:1.0  serial A50285BI  latency_timer 16 ms  '
              '/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0', "FTDI line: %r" % lines[1])
        check(lines[2] == '/dev/ttyUSB1  driver cp210x  usb 10c4:ea60  manufacturer "Silicon Labs"  product "CP2102 '
              'USB to UART Bridge Controller"  location 1-3.2:1.0  serial 0001', "CP2102 line: %r" % lines[2])
        r = run(["ports", "--root", root, "--json", "--usb", "10C4:EA60"])
        objects = [json.loads(l) for l in text(r.stdout).splitlines()]
        check(len(objects) == 1 and objects[0]["path"] == "/dev/ttyUSB1" and objects[0]["location"] == "1-3.2:1.0"
              and objects[0]["manufacturer"] == "Silicon Labs", "--usb 10C4:EA60 --json: %r" % objects)
        for ids, paths in (("0403:6001", ["/dev/ttyUSB0"]), ("0403", ["/dev/ttyUSB0"]), ("10c4", ["/dev/ttyUSB1"]),
                           ("0403:ea60", [])):
            r = run(["ports", "--root", root, "--usb", ids])
            shown = [l.split()[0] for l in text(r.stdout).splitlines() if l.startswith("/dev/")]
            check(r.returncode == 0 and shown == paths, "--usb %s: %r" % (ids, text(r.stdout)))
        r = run(["ports", "--root", root, "--usb", "0403:ea60"])
        check(r.returncode == 0 and text(r.stdout) == "no serial ports found with USB id 0403:ea60\n", repr(r.stdout))
        # The ids as hex is written elsewhere.
        for ids in ("0x0403", "0X0403:0x6001", "0x0403:6001"):
            r = run(["ports", "--root", root, "--usb", ids])
            check(r.returncode == 0 and "usb 0403:6001" in text(r.stdout) and "10c4" not in text(r.stdout),
                  "--usb %s: exit %d %r" % (ids, r.returncode, text(r.stdout)))
        for bad in ("0403-6001", "403:6001", "0403:60011", "xyz1:0001", "0403:"):
            r = run(["ports", "--root", root, "--usb", bad])
            check(r.returncode == 2 and "is not VID:PID" in text(r.stderr), "--usb %s: exit %d %r" %
                  (bad, r.returncode, text(r.stderr)))


# ---------------------------------------------------------------- RS-485

@test
def rs485_turnaround_options():
    """--rs485-delays BEFORE_MS,AFTER_MS and --rs485-rx-during-tx reach the
    driver's RS-485 mode; a pseudo-terminal has none, so each is refused as
    such at the open (exit 2, nothing sent); malformed or out-of-range
    delays are bad arguments."""
    controller, device = os.openpty()
    pty = os.ttyname(device)
    try:
        for command in (["master", "--port", pty, "--address", "1", "--text", "a"],
                        ["slave", "--port", pty, "--address", "1", "--echo"]):
            for extra in (["--rs485-delays", "5,2"], ["--rs485-rx-during-tx"],
                          ["--rs485", "--rs485-delays", "0,0", "--rs485-rx-during-tx"]):
                r = run([*command, *extra])
                check(r.returncode == 2 and ("cannot open %s: the device cannot do RS-485 mode" % pty) in text(r.stderr)
                      and r.stdout == b"", "%s %s: exit %d %r" % (command[0], extra, r.returncode, text(r.stderr)))
        base = ["master", "--port", pty, "--address", "1", "--text", "a", "--rs485-delays"]
        for value in ("5", "5,", ",2", "a,b", "101,0", "0,101", "-1,0", "5;2"):
            r = run([*base, value])
            check(r.returncode == 2 and ("--rs485-delays: '%s' is not BEFORE_MS,AFTER_MS (each 0 to 100" % value)
                  in text(r.stderr), "--rs485-delays %s: exit %d %r" % (value, r.returncode, text(r.stderr)))
        # Hex works as everywhere: 0x64 is the longest delay.
        r = run([*base, "0x64,0"])
        check(r.returncode == 2 and "the device cannot do RS-485 mode" in text(r.stderr),
              "--rs485-delays 0x64,0 was not taken as 100 ms: %r" % text(r.stderr))
    finally:
        os.close(controller)
        os.close(device)


# ---------------------------------------------------------------- stray runs

STRAY_LINE = re.compile(r"^\s*\d+ us  a->b  stray     (\d+) bytes? outside any packet: ([0-9A-F ]+) \|(.*)\|$")


@test
def monitor_shows_stray_bytes_as_runs():
    """On a paced line the bytes come one by one, yet a burst of noise is one
    stray line with its text, shown live once the burst has ended; the
    capture replays into the same lines."""
    import time
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "s")
        capture = os.path.join(work, "s.cap")
        pcap = os.path.join(work, "s.pcap")
        monitor = Process(["monitor", "--link", prefix, "--baud", "2400", "--capture", capture, "--pcap", pcap])
        try:
            deadline = time.time() + 30
            while not os.path.lexists(prefix + "-a") and time.time() < deadline:
                time.sleep(0.02)
            fd = cli.open_raw(prefix + "-a")
            try:
                os.write(fd, b"hello noise\r\n")
                line = monitor.line()
                first = STRAY_LINE.match(line)
                check(first and first.groups() == ("13", "68 65 6C 6C 6F 20 6E 6F 69 73 65 0D 0A", "hello noise.."),
                      "the burst is not one live stray line: %r" % line)
                os.write(fd, b"\x00\x01" + PACKET)
                line = monitor.line()
                second = STRAY_LINE.match(line)
                check(second and second.groups() == ("2", "00 01", ".."), "the bytes before a packet: %r" % line)
                check(" data      address   1  seq  1  ok" in monitor.line(), "no frame after the stray run")
            finally:
                os.close(fd)
        finally:
            rc, rest, err = monitor.stop()
        check(rc == 143, "monitor exit %d: %s" % (rc, err))
        r = run(["decode", "--capture", capture])
        replayed = text(r.stdout).splitlines()
        check(len(replayed) == 4 and STRAY_LINE.match(replayed[0]).group(1) == "13" and
              STRAY_LINE.match(replayed[1]).group(1) == "2" and replayed[3].endswith("15 stray bytes"),
              "the capture replays other lines: %r" % replayed)
        r = run(["decode", "--capture", pcap])
        from_pcap = text(r.stdout).splitlines()
        untimed = [re.sub(r"^\s*\d+ us  \S+", "", l) for l in replayed]
        check([re.sub(r"^\s*\d+ us  \S+", "", l) for l in from_pcap] == untimed,
              "the pcap replays other lines: %r, not %r" % (from_pcap, replayed))


if __name__ == "__main__":
    # klov_cli's runner takes the same options and runs any registered test.
    sys.exit(cli.main())
