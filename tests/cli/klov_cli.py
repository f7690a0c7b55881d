#!/usr/bin/env python3
"""Tests of the klov command-line tool, run against the built binary.

Usage: klov_cli.py --klov PATH --log-dir DIR TEST

Each TEST is one function below. The traffic-log records that the log tests
read are composed here, from the record format, independently of the
library's writer; the exchange tests run a real line, slave and master.
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import HANG_GUARD_S, Failure, check, main as run_test, test

KLOV = ""
LOG_DIR = ""
SANITIZED = False


def run(args, stdin=b"", env=None):
    return subprocess.run([KLOV, *args], input=stdin, capture_output=True, timeout=HANG_GUARD_S, env=env)


def text(data):
    return data.decode("utf-8", "replace")


def hexbytes(s):
    return bytes.fromhex(s)


def hexstr(data):
    return " ".join("%02X" % b for b in data)


# ---------------------------------------------------------------- encode

# (address, type, sequence, payload, packet): packets worked out by hand from
# the wire format (Fletcher check bytes, doubled DLE bytes).
WORKED_EXAMPLES = [
    (1, "data", 1, b"abc", "10 02 01 11 61 62 63 31 95 10 03"),
    (1, "init", 0, b"", "10 02 01 00 FC 02 10 03"),
    (5, "ack", 0, b"", "10 02 05 02 EC 0C 10 03"),
    (5, "response", 7, b"OK", "10 02 05 73 4F 4B 94 58 10 03"),
    (1, "data", 1, b"\x64", "10 02 01 11 64 FF 89 10 03"),          # C0 is 255
    (1, "data", 1, b"\x67\x38", "10 02 01 11 67 38 10 10 3E 10 03"),  # C0 is DLE
    (1, "data", 1, b"\x30\x78", "10 02 01 11 30 78 35 10 10 10 03"),  # C1 is DLE
    (16, "data", 2, b"\x10\x10", "10 02 10 10 21 10 10 10 10 DA D3 10 03"),
    (5, "response", 6, b"xyz", "10 02 05 63 78 79 7A AD 7D 10 03"),
    (5, "ack", 6, b"", "10 02 05 62 2C 6C 10 03"),
    (5, "data", 3, b"hello", "10 02 05 31 68 65 6C 6C 6F 3C 77 10 03"),
]

TYPE_CODES = {"init": 0, "data": 1, "ack": 2, "response": 3}


@test
def encode_worked_examples():
    for address, type_, seq, payload, packet in WORKED_EXAMPLES:
        for payload_args in (["--data", payload.hex()], ["--text", payload.decode("latin-1")]):
            if payload_args[0] == "--text" and (b"\x10" in payload or not payload):
                continue  # these payloads are not text a shell would pass
            args = ["encode", "--address", str(address), "--type", type_, "--seq", str(seq), *payload_args]
            r = run(args)
            check(r.returncode == 0, "%s: exit %d, %s" % (args, r.returncode, text(r.stderr)))
            check(text(r.stdout) == packet + "\n", "%s printed %r, not %r" % (args, text(r.stdout), packet))
        # The type also goes by its code.
        r = run(["encode", "--address", str(address), "--type", str(TYPE_CODES[type_]), "--seq", str(seq),
                 "--data", payload.hex()])
        check(text(r.stdout) == packet + "\n", "type code %d printed %r" % (TYPE_CODES[type_], text(r.stdout)))


@test
def encode_limits():
    # A packet holds 254 payload bytes, a receiver takes 253: encode says so
    # and builds the packet only when asked to.
    r = run(["encode", "--address", "1", "--type", "data", "--seq", "1", "--text", "a" * 253])
    check(r.returncode == 0 and len(hexbytes(text(r.stdout))) == 261, "253 payload bytes: %r" % r)
    r = run(["encode", "--address", "1", "--type", "data", "--seq", "1", "--text", "a" * 254])
    check(r.returncode == 2 and "more than a receiver takes (at most 253 payload bytes" in text(r.stderr),
          "254 payload bytes without --oversize: %r" % r)
    r = run(["encode", "--address", "1", "--type", "data", "--seq", "1", "--text", "a" * 254, "--oversize"])
    check(r.returncode == 0, "254 payload bytes refused with --oversize: " + text(r.stderr))
    packet = hexbytes(text(r.stdout))
    check(len(packet) == 262, "254 payload bytes gave %d packet bytes, not 262" % len(packet))
    r = run(["encode", "--address", "1", "--type", "data", "--seq", "1", "--data", "10" * 250])
    check(r.returncode == 0 and len(hexbytes(text(r.stdout))) == 508, "250 DLE bytes do not give 508 bytes")
    r = run(["encode", "--address", "1", "--type", "15", "--seq", "15"])
    check(text(r.stdout).startswith("10 02 01 FF"), "type 15, sequence 15 is not control byte FF: " + text(r.stdout))


# ---------------------------------------------------------------- decode

PACKET_LINE = re.compile(r"^at (\d+): packet of (\d+) bytes?: (.*)$")
ITEM_LINE = re.compile(r"^at (\d+): (?:packet of (\d+) bytes?|(\d+) bytes? skipped|unfinished packet of (\d+) bytes?|"
                       r"packet discarded after (\d+) bytes?)")


def decode(data, binary=False):
    """The lines of klov decode; its exit code must say whether every packet
    was whole and passed its check."""
    args = ["decode", "--binary"] if binary else ["decode"]
    r = run(args, stdin=data if binary else hexstr(data).encode())
    lines = text(r.stdout).splitlines()
    all_good = bool(lines) and re.search(r"pass the checksum, 0 fail\)", lines[-1]) and \
        not any(re.match(r"^at \d+: (unfinished|packet discarded)", l) for l in lines)
    check(r.returncode == (0 if all_good else 1), "decode exit %d for %r: %s" % (r.returncode, lines, text(r.stderr)))
    return lines


def describe(address, type_, seq, payload):
    shown = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in payload)
    body = "payload %d byte%s %s |%s|" % (len(payload), "" if len(payload) == 1 else "s", hexstr(payload), shown) \
        if payload else "no payload"
    return "address %d, type %s, sequence %d, %s, checksum ok" % (address, type_, seq, body)


@test
def encode_decode_round_trip():
    for address, type_, seq, payload, packet in WORKED_EXAMPLES:
        r = run(["encode", "--address", str(address), "--type", type_, "--seq", str(seq), "--data", payload.hex()])
        # decode reads what encode printed, as a person would paste it.
        d = run(["decode"], stdin=r.stdout)
        lines = text(d.stdout).splitlines()
        expected = "at 0: packet of %d bytes: %s" % (len(hexbytes(packet)), describe(address, type_, seq, payload))
        check(lines[0] == expected, "decode of %s: %r, not %r" % (packet, lines[0], expected))
        check(not any("note:" in line for line in lines), "a clean packet got a note: %r" % lines)
        check(lines[-1] == "1 packet (1 pass the checksum, 0 fail), 0 bytes skipped", "summary %r" % lines[-1])


ABC = hexbytes("10 02 01 11 61 62 63 31 95 10 03")

# (name, capture, lines that must appear in order, closing summary)
DAMAGED_CAPTURES = [
    ("payload byte changed", hexbytes("10 02 01 11 61 62 64 31 95 10 03"),
     ["at 0: packet of 11 bytes: address 1, type data, sequence 1, payload 3 bytes 61 62 64 |abd|, "
      "checksum FAILS: bad sum (byte sum mod 255 is 1)",
      "    note: C0 is 31 but the content gives 2F",
      "    note: C1 is 95 but the content gives 96"],
     "1 packet (0 pass the checksum, 1 fail), 0 bytes skipped"),
    # C0 damaged alone: the note names C0 and leaves C1 alone.
    ("check byte C0 changed", hexbytes("10 02 01 11 61 62 63 32 95 10 03"),
     ["at 0: packet of 11 bytes: address 1, type data, sequence 1, payload 3 bytes 61 62 63 |abc|, "
      "checksum FAILS: bad sum (byte sum mod 255 is 1)",
      "    note: C0 is 32 but the content gives 31"],
     "1 packet (0 pass the checksum, 1 fail), 0 bytes skipped"),
    # Swapping two payload bytes keeps the byte sum; the second sum tells.
    ("payload bytes swapped", hexbytes("10 02 01 11 62 61 63 31 95 10 03"),
     ["at 0: packet of 11 bytes: address 1, type data, sequence 1, payload 3 bytes 62 61 63 |bac|, "
      "checksum FAILS: bad second sum (second sum mod 255 is 1)",
      "    note: C0 is 31 but the content gives 30",
      "    note: C1 is 95 but the content gives 96"],
     "1 packet (0 pass the checksum, 1 fail), 0 bytes skipped"),
    ("noise around a packet", b"\x41\x42" + ABC + b"\x10\x03\x43",
     ["at 0: 2 bytes skipped outside any packet: 41 42",
      "at 2: packet of 11 bytes: " + describe(1, "data", 1, b"abc"),
      "at 13: 3 bytes skipped outside any packet: 10 03 43"],
     "1 packet (1 pass the checksum, 0 fail), 5 bytes skipped"),
    ("stray DLE pair inside", hexbytes("10 02 01 11 10 41 61 62 63 31 95 10 03"),
     ["at 0: packet of 13 bytes: " + describe(1, "data", 1, b"abc"),
      "    note: the pair 10 41 at 4 is neither a doubled DLE nor a delimiter; a receiver drops both bytes"],
     "1 packet (1 pass the checksum, 0 fail), 0 bytes skipped"),
    ("packet restarted by DLE STX", hexbytes("10 02 01 02") + ABC,
     ["at 0: unfinished packet of 4 bytes, cut off by the next DLE STX: 10 02 01 02",
      "at 4: packet of 11 bytes: " + describe(1, "data", 1, b"abc")],
     "1 packet (1 pass the checksum, 0 fail), 4 bytes skipped"),
    ("lost DLE STX", ABC[2:],
     ["at 0: 9 bytes skipped outside any packet: 01 11 61 62 63 31 95 10 03"],
     "0 packets (0 pass the checksum, 0 fail), 9 bytes skipped"),
    ("cut off at the end", ABC + ABC[:6],
     ["at 0: packet of 11 bytes: " + describe(1, "data", 1, b"abc"),
      "at 11: unfinished packet of 6 bytes, cut off by the end of the input: 10 02 01 11 61 62"],
     "1 packet (1 pass the checksum, 0 fail), 6 bytes skipped"),
    ("body of 258 bytes", b"\x10\x02" + b"\x41" * 258 + b"\x10\x03" + ABC,
     ["at 0: packet discarded after 260 bytes: its body grew past 257 bytes, which a receiver drops",
      "at 260: 2 bytes skipped outside any packet: 10 03",
      "at 262: packet of 11 bytes: " + describe(1, "data", 1, b"abc")],
     "1 packet (1 pass the checksum, 0 fail), 262 bytes skipped"),
    ("empty body", hexbytes("10 02 10 03"),
     ["at 0: packet of 4 bytes: body of 0 bytes, too short for an address and a control byte, "
      "checksum FAILS: short (a body needs at least 4 bytes)"],
     "1 packet (0 pass the checksum, 1 fail), 0 bytes skipped"),
    ("body of 3 bytes", hexbytes("10 02 01 11 ED 10 03"),
     ["at 0: packet of 7 bytes: address 1, type data, sequence 1, no payload, "
      "checksum FAILS: short (a body needs at least 4 bytes)",
      "    note: the body has 3 bytes, fewer than the 4 of address, control byte and check bytes"],
     "1 packet (0 pass the checksum, 1 fail), 0 bytes skipped"),
]


@test
def decode_damaged_captures():
    for name, capture, expected, summary in DAMAGED_CAPTURES:
        for binary in (False, True):
            lines = decode(capture, binary)
            at = 0
            for want in expected:
                check(want in lines[at:], "%s: %r missing after line %d of %r" % (name, want, at, lines))
                at = lines.index(want, at) + 1
            check(lines[-1] == summary, "%s: summary %r, not %r" % (name, lines[-1], summary))


@test
def decode_covers_every_byte_of_random_input():
    rng = random.Random(7)
    for round_ in range(20):
        # Random bytes with many DLE, STX and ETX, and whole packets among them.
        data = bytearray()
        while len(data) < 3000:
            pick = rng.random()
            if pick < 0.1:
                data += ABC
            elif pick < 0.5:
                data.append(rng.choice([0x10, 0x02, 0x03]))
            else:
                data.append(rng.randrange(256))
        lines = decode(bytes(data), binary=True)
        pos = 0
        for line in lines[:-1]:
            m = ITEM_LINE.match(line)
            if not m:
                check(line.startswith("    note: "), "round %d: unexpected line %r" % (round_, line))
                continue
            check(int(m.group(1)) == pos, "round %d: item at %s, expected at %d" % (round_, m.group(1), pos))
            pos += int(next(g for g in m.groups()[1:] if g is not None))
        check(pos == len(data), "round %d: items cover %d of %d bytes" % (round_, pos, len(data)))


@test
def decode_hex_text_forms():
    # Separators, 0x prefixes, runs of digits and comments are all read.
    r = run(["decode"], stdin=b"# a capture\n10,02:01 0x11 616263  # payload\n0x31;95\n1003\n")
    check(r.returncode == 0, text(r.stderr))
    check(text(r.stdout).splitlines()[0] == "at 0: packet of 11 bytes: " + describe(1, "data", 1, b"abc"),
          text(r.stdout))


@test
def decode_reads_dumps():
    """xxd and socat -x dumps give the bytes they show, not their offsets,
    times or text columns."""
    xxd = ("00000000: 1002 0111 6162 6331 9510 0310 0201 1161  ....abc1.......a\n"
           "00000010: 6263 3195 1003                           bc1...\n")
    socat = ("> 2026/12/23 20:00:00.000100  length=11 from=0 to=10\n"
             " 10 02 01 11 61 62 63 31 95 10 03  ....abc1...\n"
             "--\n"
             "< 2026/12/23 20:00:00.002000  length=11 from=0 to=10\n"
             " 10 02 01 11 61 62 63 31 95 10 03\n"
             "--\n")
    want = "packet of 11 bytes: " + describe(1, "data", 1, b"abc")
    summary = "2 packets (2 pass the checksum, 0 fail), 0 bytes skipped"
    # The two directions of a socat dump are framed apart, offsets counting
    # each direction's bytes.
    for name, dump, lines_wanted in (("xxd", xxd, ["at 0: " + want, "at 11: " + want, summary]),
                                     ("socat", socat, ["> at 0: " + want, "< at 0: " + want, summary])):
        r = run(["decode"], stdin=dump.encode())
        lines = text(r.stdout).splitlines()
        check(r.returncode == 0, "%s dump: exit %d, %s" % (name, r.returncode, text(r.stderr)))
        check(lines == lines_wanted, "%s dump gave %r" % (name, lines))


@test
def decode_frames_each_socat_direction_apart():
    """A packet of one direction split around a transfer of the other is
    still one good packet: merged into one stream, the answer's DLE STX would
    cut the first packet off and the rest would be stray bytes."""
    made = run(["encode", "--address", "1", "--type", "response", "--seq", "1", "--data", "78797a"])
    check(made.returncode == 0, text(made.stderr))
    answer = hexbytes(text(made.stdout).splitlines()[0])
    dump = ("> 2026/12/23 20:00:00.000100  length=5 from=0 to=4\n"
            " " + hexstr(ABC[:5]) + "\n"
            "--\n"
            "< 2026/12/23 20:00:00.000200  length=%d from=0 to=%d\n" % (len(answer), len(answer) - 1) +
            " " + hexstr(answer) + "\n"
            "--\n"
            "> 2026/12/23 20:00:00.000300  length=6 from=5 to=10\n"
            " " + hexstr(ABC[5:]) + "\n"
            "--\n")
    r = run(["decode", "--json"], stdin=dump.encode())
    objects = [json.loads(l) for l in text(r.stdout).splitlines()]
    check(r.returncode == 0, "exit %d: %r %s" % (r.returncode, objects, text(r.stderr)))
    frames = [(o["kind"], o.get("direction"), o.get("offset"), o.get("check")) for o in objects[:-1]]
    check(frames == [("frame", "<", 0, "ok"), ("frame", ">", 0, "ok")], "objects %r" % objects)
    check(objects[-1]["packets"] == 2 and objects[-1]["passing"] == 2 and objects[-1]["skipped"] == 0,
          "summary %r" % objects[-1])


@test
def decode_streams_as_bytes_arrive():
    """A packet's line comes out as soon as its last byte is in, long before
    the input ends; --json gives one object per item and a summary."""
    p = subprocess.Popen([KLOV, "decode", "--binary", "--json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        p.stdin.write(b"\x41" + ABC)
        p.stdin.flush()
        stray = json.loads(p.stdout.readline())
        frame = json.loads(p.stdout.readline())
        check(stray == {"kind": "stray", "offset": 0, "wire": "41"}, "first object %r" % stray)
        check(frame == {"kind": "frame", "offset": 1, "wire": hexstr(ABC), "address": 1, "type": "data",
                        "sequence": 1, "length": 3, "payload": "61 62 63", "text": "abc", "check": "ok"},
              "second object %r" % frame)
        p.stdin.write(ABC[:5])
        p.stdin.close()
        rest = [json.loads(l) for l in p.stdout.read().splitlines()]
        p.wait(timeout=HANG_GUARD_S)
    finally:
        if p.poll() is None:
            p.kill()
    check([o["kind"] for o in rest] == ["unfinished", "summary"] and rest[0]["cut_by"] == "end", "then %r" % rest)
    check(rest[1] == {"kind": "summary", "packets": 1, "passing": 1, "failing": 0, "broken": 1, "skipped": 6},
          "summary %r" % rest[1])
    check(p.returncode == 1, "input ending inside a packet gave exit %d, not 1" % p.returncode)


# ---------------------------------------------------------------- log

def log_record(direction, frame, time=(14, 3, 7, 250), crlf=False):
    """One traffic-log record, composed from the record format."""
    raw = frame.split(b"\0", 1)[0]
    raw_field = raw + b" " * max(0, 30 - len(raw))
    byte_list = b"".join(b"%+04d|" % (b - 256 if b > 127 else b) for b in frame)
    byte_list += b" " * max(0, 20 - len(byte_list))
    count = b"%-4d" % len(frame)
    head = b"Time=%02d:%02d:%02d.%03d " % time
    if direction == "Tx":
        record = head + b"Tx=" + raw_field + b" TxBytes= " + byte_list + b" BytesSent=" + count + b"\n"
    else:
        record = head + b"Rx=" + raw_field + b" RxBytes= " + byte_list + b" BytesRecd=" + count + b"\n"
    return record.replace(b"\n", b"\r\n") if crlf else record


def packet(address, type_, seq, payload):
    r = run(["encode", "--address", str(address), "--type", type_, "--seq", str(seq), "--data", payload.hex(),
             "--oversize"])
    return hexbytes(text(r.stdout))


def run_log(content):
    with tempfile.NamedTemporaryFile(suffix=".LOG") as f:
        f.write(content)
        f.flush()
        return run(["log", f.name])


# A payload that tries to look like the end of a record, line feed included.
TRICKY = b"x TxBytes= +001| BytesSent=1   \nTime=00:00:00.000 Tx="


def log_cases():
    """(record bytes, the line klov log prints for it without its 'line N: ' prefix)"""
    init = hexbytes("10 02 01 00 FC 02 10 03")
    longest = packet(1, "data", 1, b"a" * 253)
    too_long = packet(1, "data", 1, b"a" * 254)
    return [
        (log_record("Tx", init), "14:03:07.250 Tx 8 bytes, packet: " + describe(1, "init", 0, b"")),
        (log_record("Rx", hexbytes("05 02 EC 0C"), (23, 59, 59, 999)),
         "23:59:59.999 Rx 4 bytes, body: " + describe(5, "ack", 0, b"")),
        (log_record("Rx", hexbytes("01 11 61 62 63 31 95"), (0, 0, 0, 7)),
         "00:00:00.007 Rx 7 bytes, body: " + describe(1, "data", 1, b"abc")),
        (log_record("Rx", b""), "14:03:07.250 Rx 0 bytes, body: body of 0 bytes, too short for an address and a "
                                "control byte, checksum FAILS: short (a body needs at least 4 bytes)"),
        # A body longer than any a receiver delivers passes its sums but not
        # its size.
        (log_record("Rx", bytes(258 * [0xFF])), "14:03:07.250 Rx 258 bytes, body: address 255, type type 15, "
         "sequence 15, payload 254 bytes " + " ".join(["FF"] * 254) + " |" + "." * 254 + "|, checksum FAILS: long "
         "(a receiver takes at most 257 bytes)"),
        # Address 0: the raw text is empty. The sum fails, and neither check
        # byte matches.
        (log_record("Rx", hexbytes("00 13 41 AC 00")), "14:03:07.250 Rx 5 bytes, body: address 0, type response, "
         "sequence 1, payload 1 byte 41 |A|, checksum FAILS: bad sum (byte sum mod 255 is 1)\n"
         "    note: C0 is AC but the content gives 44\n"
         "    note: C1 is 00 but the content gives 67"),
        (log_record("Tx", packet(1, "data", 2, TRICKY)), "14:03:07.250 Tx %d bytes, packet: %s"
         % (len(packet(1, "data", 2, TRICKY)), describe(1, "data", 2, TRICKY))),
        (log_record("Tx", longest, (9, 8, 7, 6)), "09:08:07.006 Tx 261 bytes, packet: " +
         describe(1, "data", 1, b"a" * 253)),
        # The builder sends a body of 258 bytes; a receiver drops it.
        (log_record("Tx", too_long), "14:03:07.250 Tx 262 bytes, not a single clean packet:\n"
         "    at 0: packet discarded after 260 bytes: its body grew past 257 bytes, which a receiver drops\n"
         "    at 260: 2 bytes skipped outside any packet: 10 03\n"
         "    0 packets (0 pass the checksum, 0 fail), 262 bytes skipped"),
        (log_record("Tx", packet(1, "data", 3, b"a\nb"), crlf=True), "14:03:07.250 Tx 11 bytes, packet: " +
         describe(1, "data", 3, b"a\nb")),
    ]


def peak_resident_kib(pid):
    """The peak resident memory of a running process since it started its
    program (VmHWM), in KiB; None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


@test
def log_streams_large_files_in_bounded_memory():
    """100 MB of log: every record printed, resident memory under 20 MB.
    Under a sanitizer (whose shadow memory is resident too) 10 MB, and only
    the records are checked."""
    sanitized = SANITIZED
    size = (10 if sanitized else 100) * 1000 * 1000
    abc = hexbytes("10 02 01 11 61 62 63 31 95 10 03")
    block = (log_record("Tx", abc) + log_record("Rx", abc[2:-2], time=(14, 3, 7, 260))) * 2000
    with tempfile.NamedTemporaryFile(suffix=".LOG") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)
        f.flush()
        records = written // len(block) * 4000
        p = subprocess.Popen([KLOV, "log", f.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        last = b""
        peak = 0
        for n, line in enumerate(p.stdout):
            last = line
            if n % 5000 == 0:
                peak = max(peak, peak_resident_kib(p.pid) or 0)
        err = p.stderr.read()
        p.wait(timeout=HANG_GUARD_S)
    check(p.returncode == 0, "exit %d: %s" % (p.returncode, text(err)))
    check(text(last) == "%d records, 0 lines skipped\n" % records, "closing line %r" % text(last))
    print("%d MB of log: resident at most %.1f MB" % (written / 1e6, peak / 1024))
    check(peak > 0, "the memory of klov log was never seen")
    check(sanitized or peak < 20 * 1024, "resident memory reached %.1f MB" % (peak / 1024))


@test
def log_follows_a_growing_file_and_filters_by_time():
    abc = hexbytes("10 02 01 11 61 62 63 31 95 10 03")
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "KLOV.LOG")
        with open(path, "wb") as f:
            f.write(log_record("Tx", abc, time=(9, 0, 0, 0)) + log_record("Tx", abc, time=(10, 0, 0, 0)))
        r = run(["log", path, "--since", "09:30:00", "--until", "10:00:00.000"])
        out = text(r.stdout).splitlines()
        check(r.returncode == 0 and len([l for l in out if l.startswith("line ")]) == 1 and
              out[-1] == "1 record, 0 lines skipped", "--since/--until gave %r" % out)
        check(run(["log", path, "--since", "25:00:00"]).returncode == 2, "a bad --since was taken")
        p = Process(["log", "--follow", "--json", path])
        try:
            first = json.loads(p.line())
            check(first["kind"] == "frame" and first["time"] == "09:00:00.000" and first["payload"] == "61 62 63",
                  "first record %r" % first)
            json.loads(p.line())
            with open(path, "ab") as f:
                f.write(log_record("Rx", abc[2:-2], time=(11, 0, 0, 0)))
            appended = json.loads(p.line())
            check(appended["direction"] == "rx" and appended["time"] == "11:00:00.000" and appended["check"] == "ok",
                  "the appended record %r" % appended)
            # Rotated: moved away, a new log made in its place.
            os.rename(path, path + ".1")
            with open(path, "wb") as f:
                f.write(log_record("Tx", abc, time=(12, 0, 0, 0)))
            rotated = json.loads(p.line())
            check(rotated["time"] == "12:00:00.000", "the rotated log's record %r" % rotated)
            p.proc.send_signal(signal.SIGINT)
            out, err = p.proc.communicate(timeout=HANG_GUARD_S)
        finally:
            if p.proc.poll() is None:
                p.proc.kill()
        check(p.proc.returncode == 130, "exit %d after SIGINT: %s" % (p.proc.returncode, text(err)))
        summary = json.loads(text(out).splitlines()[-1])
        check(summary == {"kind": "summary", "records": 4, "shown": 4, "skipped_lines": 0}, "summary %r" % summary)


@test
def log_records_decoded():
    cases = log_cases()
    content = b"".join(record for record, _ in cases)
    r = run_log(content)
    check(r.returncode == 0, "exit %d: %s" % (r.returncode, text(r.stderr)))
    # One block per record: its line and the indented lines below it.
    blocks = []
    for line in text(r.stdout).splitlines():
        if line.startswith("    ") and blocks:
            blocks[-1] += "\n" + line
        else:
            blocks.append(line)
    check(len(blocks) == len(cases) + 1, "%d blocks for %d records: %r" % (len(blocks), len(cases), blocks))
    line_number = 1
    for (record, expected), got in zip(cases, blocks):
        want = "line %d: %s" % (line_number, expected)
        check(got == want, "got %r, expected %r" % (got, want))
        line_number += record.count(b"\n")
    check(blocks[-1] == "%d records, 0 lines skipped" % len(cases), blocks[-1])


@test
def log_damaged_lines_reported():
    good = [record for record, _ in log_cases()[:3]]
    init_record = good[0]
    damaged = [
        (b"garbage that is no record\n", "not a traffic-log record"),
        (init_record[:60] + b"\n", "incomplete"),  # cut short in the byte list
        (init_record.replace(b"BytesSent=8 ", b"BytesSent=9 "), "byte count 9 does not match the 8 entries"),
        (init_record.replace(b"+002|+001|+000|", b"+002|+003|+000|"), "raw text does not match"),
        (init_record.replace(b"Time=14", b"Time=25"), "the time is out of range"),
        (init_record.replace(b"+000|", b"+300|"), "byte list is not made of entries"),
        (b"\n", "not a traffic-log record"),
    ]
    content = bytearray()
    expected = []  # (line number, decoded or reason)
    line = 1
    for i, (bad, reason) in enumerate(damaged):
        content += good[i % len(good)]
        expected.append((line, None))
        line += 1
        content += bad
        expected.append((line, reason))
        line += 1
    content += good[0]
    expected.append((line, None))
    r = run_log(bytes(content))
    check(r.returncode == 1, "a damaged log gave exit %d, not 1" % r.returncode)
    out = [l for l in text(r.stdout).splitlines() if not l.startswith("    note:")]
    check(len(out) == len(expected) + 1, "%d lines for %d entries: %r" % (len(out), len(expected), out))
    for (number, reason), got in zip(expected, out):
        prefix = "line %d: " % number
        check(got.startswith(prefix), "expected %r at %r" % (prefix, got))
        if reason is None:
            check(" Tx " in got or " Rx " in got, "line %d was not decoded: %r" % (number, got))
        else:
            check(got.startswith(prefix + "skipped, ") and reason in got, "line %d: %r lacks %r" % (number, got, reason))
    check(out[-1] == "%d records, %d lines skipped" % (len(damaged) + 1, len(damaged)), out[-1])


@test
def log_default_file_is_the_builds_log():
    r = run(["log", "--help"])
    check((LOG_DIR + "/KLOV.LOG") in text(r.stdout), "help does not name %s/KLOV.LOG: %s" % (LOG_DIR, text(r.stdout)))
    if not os.path.exists(LOG_DIR + "/KLOV.LOG"):
        r = run(["log"])
        check(r.returncode == 2 and (LOG_DIR + "/KLOV.LOG") in text(r.stderr), "klov log without a log: %r" % r)
        if not os.path.exists(LOG_DIR):
            check(("logging is off, since the directory %s does not exist" % LOG_DIR) in text(r.stderr),
                  "no hint that logging is off: %r" % text(r.stderr))


@test
def log_json_gives_wire_bytes_and_body():
    # A payload with a DLE: its wire bytes double it, the body does not.
    tx = packet(1, "data", 2, b"a\x10b")
    body = tx[2:-2].replace(b"\x10\x10", b"\x10")
    rx_body = packet(1, "response", 2, b"\x10")[2:-2].replace(b"\x10\x10", b"\x10")
    rx_wire = b"\x10\x02" + rx_body.replace(b"\x10", b"\x10\x10") + b"\x10\x03"
    with tempfile.NamedTemporaryFile(suffix=".LOG") as f:
        f.write(log_record("Tx", tx) + log_record("Rx", rx_body))
        f.flush()
        r = run(["log", "--json", f.name])
    check(r.returncode == 0, "exit %d: %s" % (r.returncode, text(r.stderr)))
    objects = [json.loads(line) for line in text(r.stdout).splitlines()]
    check(len(objects) == 3, "objects: %r" % objects)
    tx_object, rx_object = objects[0], objects[1]
    for name, got, want in (("tx wire", tx_object.get("wire"), hexstr(tx)),
                            ("tx body", tx_object.get("body"), hexstr(body)),
                            ("rx wire", rx_object.get("wire"), hexstr(rx_wire)),
                            ("rx body", rx_object.get("body"), hexstr(rx_body))):
        check(got == want, "%s is %r, not %r" % (name, got, want))
    check(rx_object["payload"] == "10" and rx_object["check"] == "ok", "rx record: %r" % rx_object)


@test
def log_empty_file():
    r = run_log(b"")
    check(r.returncode == 0 and text(r.stdout) == "0 records, 0 lines skipped\n", "empty log: %r" % r)


# ---------------------------------------------------------------- help

@test
def help_shows_every_option_with_default():
    defaults = {
        "line": ["--drop", "=0", "--corrupt", "--delay", "--seed", "=1", "--link", "--baud", "--mode", "=8N1",
                 "--drop-packet", "--damage-packet"],
        "bus": ["--ports", "=3", "--echo", "--drop", "--corrupt", "--delay", "--seed", "--link", "--baud", "--mode",
                "--drop-packet", "--damage-packet"],
        "slave": ["--port", "--address", "--baud", "=9600", "--echo", "--reverse", "--reply", "--count", "=0",
                  "--json", "-v,--verbose", "-q,--quiet"],
        "master": ["--port", "--address", "--baud", "--timeout", "=1000", "--retries", "=3", "--init", "--count",
                   "--stats", "--data", "--text", "--stdin", "--json", "-v,--verbose", "-q,--quiet"],
        "encode": ["--address", "--type", "--seq", "--data", "--text"],
        "decode": ["FILE", "=-", "--binary"],
        "log": ["FILE", "/KLOV.LOG"],
        "demo": ["--timeout", "=300"],
    }
    r = run(["--help"])
    check(r.returncode == 0, "klov --help exit %d" % r.returncode)
    for sub, words in defaults.items():
        check(sub in text(r.stdout), "klov --help does not list %s" % sub)
        h = run([sub, "--help"])
        check(h.returncode == 0, "klov %s --help exit %d" % (sub, h.returncode))
        for word in words:
            check(word in text(h.stdout), "klov %s --help lacks %r:\n%s" % (sub, word, text(h.stdout)))
        # The positional that only catches a device given without --port
        # is not part of the usage.
        usage = [l for l in text(h.stdout).splitlines() if l.startswith("Usage: ")]
        check(usage and "[...]" not in usage[0], "klov %s --help: %r" % (sub, usage))


# ---------------------------------------------------------------- bad input

@test
def bad_input_exits_2_with_one_line():
    with tempfile.TemporaryDirectory() as work:
        bad_input_cases(work)


def check_usage_errors(cases):
    """Each (arguments, message): exit 2, one error line that says message,
    nothing on stdout."""
    for args, message in cases:
        r = run(args)
        err = text(r.stderr)
        check(r.returncode == 2, "%s: exit %d, not 2 (stderr %r)" % (args, r.returncode, err))
        check(err.count("\n") == 1 and err.startswith("klov: error: "), "%s: not one error line: %r" % (args, err))
        check(message in err, "%s: %r does not say %r" % (args, err, message))
        check(r.stdout == b"", "%s: printed a partial transcript %r" % (args, text(r.stdout)))


def bad_input_cases(work):
    not_a_log = os.path.join(work, "notes.txt")
    with open(not_a_log, "w") as f:
        f.write("these are notes\nnot a log\n")
    bad_hex = os.path.join(work, "capture.hex")
    with open(bad_hex, "w") as f:
        f.write("10 02 01\n11 6g 62\n")
    missing = os.path.join(work, "missing")
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)
    encode = ["encode", "--address", "1", "--type", "data", "--seq", "1"]
    cases = [
        ([], "no subcommand given"),
        (["frobnicate"], "unknown subcommand 'frobnicate'"),
        (["master", "--port", "x", "--address", "1", "--address", "2", "--text", "a"],
         "--address: given 2 times; give it once (a list such as 2,5,17 polls several slaves)"),
        (["line", "--baud", "9600", "--baud", "300"], "--baud: given 2 times; give it once"),
        (["--no-such-option"], "--no-such-option"),
        (["encode", "--type", "data", "--seq", "1"], "--address is required"),
        (["encode", "--address", "256", "--type", "data", "--seq", "1"], "--address: '256' is not a whole number from 0 to 255"),
        (["encode", "--address", "-1", "--type", "data", "--seq", "1"], "--address"),
        (["encode", "--address", "one", "--type", "data", "--seq", "1"], "--address: 'one' is not a whole number"),
        (["encode", "--address", "1", "--type", "16", "--seq", "1"], "--type: '16' is not a packet type"),
        (["encode", "--address", "1", "--type", "reset", "--seq", "1"], "--type: 'reset' is not a packet type"),
        (["encode", "--address", "1", "--type", "data", "--seq", "16"], "--seq: '16' is not a whole number from 0 to 15"),
        (encode + ["--data", "6g"], "--data: bad hex at column 1: '6g' is not hex"),
        (encode + ["--data", "61 626"], "--data: bad hex at column 4: '626' has an odd number of hex digits"),
        (encode + ["--data", "0x123"], "'0x123' is not one byte"),
        (encode + ["--data", "61", "--text", "a"], "--data excludes --text"),
        (encode + ["--text", "a" * 255], "a payload of 255 bytes does not fit a packet"),
        (["master", "--address", "1", "--text", "a"], "--port is required"),
        (["slave", "--address", "1", "--echo"], "--port is required"),
        (["master", "--port", missing, "--address", "1", "--text", "a"], "cannot open %s: No such file" % missing),
        (["slave", "--port", missing, "--address", "1", "--echo"], "cannot open %s: No such file" % missing),
        (["master", "--port", "/dev/null", "--address", "1", "--text", "a"], "cannot open /dev/null"),
        (["master", "--port", pty, "--address", "1", "--baud", "20000000", "--text", "a"],
         "--baud: '20000000' is not a whole number from 50 to 12000000"),
        (["master", "--port", pty, "--address", "1", "--baud", "49", "--text", "a"], "--baud: '49'"),
        (["master", "--port", pty, "--address", "1", "--mode", "8X1", "--text", "a"], "--mode: '8X1' is not a line mode"),
        (["slave", "--port", pty, "--address", "1", "--mode", "9N1", "--echo"], "--mode: '9N1' is not a line mode"),
        # Five data bits pace a virtual line, but no port runs them.
        (["slave", "--port", pty, "--address", "1", "--mode", "5N1", "--echo"], "--mode: '5N1' is not a line mode"),
        # A mode in lower case is taken: the open gets as far as the device.
        (["master", "--port", pty, "--address", "1", "--mode", "8e1", "--rs485", "--text", "a"],
         "cannot open %s: the device cannot do RS-485 mode" % pty),
        (["master", "--port", "rfc2217://127.0.0.1", "--address", "1", "--text", "a"],
         "cannot open rfc2217://127.0.0.1: not a network line name"),
        (["slave", "--port", "socket://127.0.0.1:0", "--address", "1", "--echo"],
         "cannot open socket://127.0.0.1:0: not a network line name"),
        (["master", "--port", pty, "--address", "1", "--rs485", "--text", "a"],
         "cannot open %s: the device cannot do RS-485 mode" % pty),
        (["bridge", pty, "--link", os.path.join(work, "bridge-link"), "--mode", "8E1", "--rs485"],
         "cannot open %s: the device cannot do RS-485 mode" % pty),
        (["slave", "--port", pty, "--address", "1", "--low-latency", "--echo"],
         "cannot open %s: the device cannot do low latency" % pty),
        (["master", "--port", pty, "--address", "1", "--text", "a" * 254],
         "a payload of 254 bytes is more than a receiver takes (at most 253 payload bytes"),
        (["slave", "--port", pty, "--address", "1", "--reply", "a" * 254],
         "--reply: an answer of 254 bytes is more than a receiver takes"),
        (["master", "--port", pty, "--address", "300", "--text", "a"], "--address: '300' is not a whole number"),
        (["master", "--port", pty, "--address", "1"], "give one of --data, --text or --stdin"),
        (["master", "--port", pty, "--address", "1", "--stdin", "--count", "2"], "--count excludes --stdin"),
        (["master", "--port", pty, "--address", "1", "--data", "zz"], "--data: bad hex"),
        (["master", "--port", pty, "--address", "1", "--retries", "-1", "--text", "a"], "--retries"),
        (["master", "--port", pty, "--address", "1", "--text", "a" * 255], "does not fit a packet"),
        (["slave", "--port", pty, "--address", "1"], "give one of --echo, --reverse or --reply"),
        (["slave", "--port", pty, "--address", "1", "--echo", "--reverse"], "--echo excludes --reverse"),
        (["slave", "--port", pty, "--address", "1", "--echo", "-v", "-q"], "--verbose excludes --quiet"),
        (["master", "--port", pty, "--address", "1", "--text", "a", "-q", "-v"], "--quiet excludes --verbose"),
        (["slave", "--port", pty, "--address", "1", "--reply", "a" * 255], "--reply: an answer of 255 bytes"),
        (["line", "--drop", "1.5"], "--drop: '1.5' is not a probability from 0 to 1"),
        (["line", "--corrupt", "often"], "--corrupt: 'often' is not a probability"),
        (["line", "--delay", "-5"], "--delay"),
        (["line", "--baud"], "--baud"),
        (["line", "--baud", "fast"], "--baud"),
        (["line", "--mode", "8X1"], "--mode: '8X1' is not a mode"),
        (["line", "--drop-packet", "c:3"], "--drop-packet: 'c:3' is not PORT:N"),
        (["line", "--damage-packet", "a:0"], "--damage-packet: 'a:0' is not PORT:N"),
        (["bus", "--ports", "1"], "--ports"),
        (["bus", "--drop-packet", "4:1"], "--drop-packet: '4:1' is not PORT:N with PORT one of 1, 2, 3"),
        (["decode", missing], "cannot read %s: No such file or directory" % missing),
        (["decode", work], "cannot read %s: it is a directory" % work),
        (["decode", bad_hex], "%s: bad hex at line 2, column 4: '6g' is not hex" % bad_hex),
        (["log", missing], "cannot read %s: No such file or directory" % missing),
        (["log", not_a_log], "%s is not a traffic log" % not_a_log),
        (["demo", "--timeout", "5"], "--timeout"),
    ]
    try:
        check_usage_errors(cases)
    finally:
        os.close(master_fd)
        os.close(pty_fd)


# ---------------------------------------------------------------- exchanges

class Process:
    """A klov process whose output is read line by line."""

    def __init__(self, args, stdin=None):
        self.args = args
        self.proc = subprocess.Popen([KLOV, *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def line(self):
        got = self.proc.stdout.readline()
        if not got:
            self.proc.wait(timeout=HANG_GUARD_S)
            raise Failure("%s ended early: %s" % (self.args, text(self.proc.stderr.read())))
        return text(got).rstrip("\n")

    def stop(self):
        """SIGTERM, then the rest of its output and its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=HANG_GUARD_S)
        return self.proc.returncode, text(out).splitlines(), text(err)


LINE_READY = re.compile(r"^line ready: (\S+) <-> (\S+)")
LINE_COUNTS = re.compile(r"^line stopped: a->b relayed (\d+), dropped (\d+), corrupted (\d+); "
                         r"b->a relayed (\d+), dropped (\d+), corrupted (\d+)$")
ANSWER = re.compile(r"^exchange (\d+): answer (\d+) bytes? ([0-9A-F ]+) \|.*\|, (\d+) retransmissions?, "
                    r"round trip (\d+\.\d{3}) ms$")
FAILED = re.compile(r"^exchange (\d+): FAILED, no answer after (\d+) retransmissions?$")
DELIVERED = re.compile(r"^delivered (\d+): (\d+) bytes? ([0-9A-F ]*) \|")


def exchanges(line_args, count, master_args):
    """Runs count exchanges through a line, a slave that reverses and a
    master; returns the payloads, the master's lines and exit code, the
    slave's deliveries and the line's counts."""
    line = Process(["line", *line_args])
    try:
        m = LINE_READY.match(line.line())
        check(m, "no ready line from klov line")
        dev_a, dev_b = m.group(1), m.group(2)
        slave = Process(["slave", "--port", dev_b, "--address", "1", "--reverse"])
        try:
            ready = slave.line()
            check(ready == "slave at address 1 on %s, ready" % dev_b, "slave said %r" % ready)
            payloads = [("p%03d" % i).encode() for i in range(1, count + 1)]
            master = subprocess.run([KLOV, "master", "--port", dev_a, "--address", "1", "--init", "--stdin",
                                     "--stats", *master_args], input=b"\n".join(payloads) + b"\n",
                                    capture_output=True, timeout=HANG_GUARD_S)
        finally:
            slave_rc, slave_lines, slave_err = slave.stop()
        check(slave_rc == 143, "slave exit %d after SIGTERM, not 143: %s" % (slave_rc, slave_err))
    finally:
        line_rc, line_lines, line_err = line.stop()
    check(line_rc == 143, "line exit %d after SIGTERM, not 143: %s" % (line_rc, line_err))
    counts = [LINE_COUNTS.match(l) for l in line_lines]
    counts = [c for c in counts if c]
    check(len(counts) == 1, "no counts from klov line: %r" % line_lines)
    deliveries = []
    for l in slave_lines:
        d = DELIVERED.match(l)
        if d:
            deliveries.append(hexbytes(d.group(3)))
    return payloads, text(master.stdout).splitlines(), master.returncode, text(master.stderr), deliveries, \
        [int(g) for g in counts[0].groups()]


def check_answers(payloads, master_lines, allow_failures):
    outcomes = {}
    for l in master_lines:
        a, f = ANSWER.match(l), FAILED.match(l)
        if a:
            n = int(a.group(1))
            want = payloads[n - 1][::-1]
            check(hexbytes(a.group(3)) == want, "exchange %d answered %s, not %s" % (n, a.group(3), hexstr(want)))
            outcomes[n] = "answered"
        elif f:
            check(allow_failures, "exchange failed on a clean line: %r" % l)
            outcomes[int(f.group(1))] = "failed"
    check(sorted(outcomes) == list(range(1, len(payloads) + 1)),
          "%d of %d exchanges reported" % (len(outcomes), len(payloads)))
    return outcomes


@test
def exchanges_on_clean_line():
    payloads, lines, rc, err, deliveries, counts = exchanges([], 200, [])
    check(rc == 0, "master exit %d: %s" % (rc, err))
    check(lines[0].startswith("initialize: the slave at address 1 answered"), lines[0])
    check_answers(payloads, lines, allow_failures=False)
    check(deliveries == payloads, "the slave delivered %d payloads, not the 200 sent in order" % len(deliveries))
    check(lines[-2].startswith("stats: 200 exchanges in ") and lines[-2].endswith(", 0 failed"), lines[-2])
    check(lines[-1].startswith("round trip: min ") and lines[-1].endswith(" (200 answered)"), lines[-1])
    check(counts[1] == counts[2] == counts[4] == counts[5] == 0, "a clean line dropped or corrupted: %r" % counts)
    check(counts[0] > 0 and counts[3] > 0, "the line relayed nothing: %r" % counts)


def faulty_line_run(line_args, count, master_args, dropping):
    """Exchanges over a faulty line: every exchange either succeeds with the
    right answer or is reported failed, and the slave delivers each payload
    at most once, in the order sent."""
    payloads, lines, rc, err, deliveries, counts = exchanges(line_args, count, master_args)
    outcomes = check_answers(payloads, lines, allow_failures=True)
    failed = sum(1 for o in outcomes.values() if o == "failed")
    check(rc == (1 if failed else 0), "master exit %d with %d failed exchanges" % (rc, failed))
    check(len(set(deliveries)) == len(deliveries), "the slave delivered a payload twice")
    order = [payloads.index(d) for d in deliveries if d in payloads]
    check(len(order) == len(deliveries), "the slave delivered a payload that was never sent")
    check(order == sorted(order), "the slave delivered payloads out of order")
    delivered = set(deliveries)
    for n, outcome in outcomes.items():
        if outcome == "answered":
            check(payloads[n - 1] in delivered, "exchange %d was answered but never delivered" % n)
    faulted = (1, 4) if dropping else (2, 5)
    untouched = (2, 5) if dropping else (1, 4)
    check(all(counts[i] == 0 for i in untouched), "faults of the wrong kind: %r" % counts)
    check(all(counts[i] > 0 for i in faulted), "no fault in one direction: %r" % counts)
    retransmissions = sum(int(ANSWER.match(l).group(4)) for l in lines if ANSWER.match(l))
    check(retransmissions > 0, "the faults caused no retransmission")


# The receiver's check is the byte sum modulo 255. It catches every single
# bit flip and most losses, but two flips of the same bit in opposite
# directions within one body cancel, the loss of a byte 00 or FF goes unseen,
# and two whole bodies whose delimiters were damaged join into one that
# passes; some seeds produce such a packet, and the protocol delivers it.
# The line's faults depend only on the seed and the byte number, and a
# timeout of 100 ms keeps retransmissions to the ones the faults cause, so
# each seed below gives the same run every time.

@test
def exchanges_on_corrupting_line():
    # 200 exchanges at 2 % bit flips: 58 and 44 bytes flipped, 97 retransmissions.
    faulty_line_run(["--corrupt", "0.02", "--seed", "11"], 200, ["--timeout", "100", "--retries", "10"],
                    dropping=False)


@test
def exchanges_on_dropping_delaying_line():
    # 40 exchanges at 2 % lost bytes, every byte held back 2 ms: 21 and 19
    # bytes lost, 38 retransmissions.
    faulty_line_run(["--drop", "0.02", "--delay", "2", "--seed", "5"], 40, ["--timeout", "150", "--retries", "10"],
                    dropping=True)


@test
def line_links_and_counts():
    with tempfile.TemporaryDirectory() as work:
        line_links_in(os.path.join(work, "wire"))


def line_links_in(prefix):
    line = Process(["line", "--link", prefix, "--seed", "3"])
    try:
        m = LINE_READY.match(line.line())
        check(m, "no ready line")
        check(os.path.realpath(prefix + "-a") == os.path.realpath(m.group(1)), "%s-a is not side a" % prefix)
        check(os.path.realpath(prefix + "-b") == os.path.realpath(m.group(2)), "%s-b is not side b" % prefix)
        r = run(["master", "--port", prefix + "-a", "--address", "9", "--timeout", "20", "--retries", "1",
                 "--no-reset", "--text", "hello"])
        check(r.returncode == 1, "a master without a slave exit %d, not 1" % r.returncode)
        check(text(r.stdout).strip() == "exchange 1: FAILED, no answer after 1 retransmission", text(r.stdout))
    finally:
        rc, lines, err = line.stop()
    check(rc == 143, "line exit %d after SIGTERM, not 143: %s" % (rc, err))
    c = [LINE_COUNTS.match(l) for l in lines]
    c = [x for x in c if x]
    check(len(c) == 1, "no counts: %r" % lines)
    # Two transmissions of a 13-byte packet went from a to b.
    hello = packet(9, "data", 1, b"hello")
    check(int(c[0].group(1)) == 2 * len(hello), "a->b relayed %s, not %d" % (c[0].group(1), 2 * len(hello)))
    check(not os.path.lexists(prefix + "-a") and not os.path.lexists(prefix + "-b"), "links left behind")


@test
def line_keeps_its_links():
    """A second line refuses live links and names their owner; links of a
    line that was killed are taken over; SIGHUP removes them as SIGTERM does."""
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "wire")
        first = Process(["line", "--link", prefix])
        try:
            first_ready = first.line()
            check(first_ready.startswith("line ready: "), first_ready)
            held = (os.readlink(prefix + "-a"), os.readlink(prefix + "-b"))
            r = run(["line", "--link", prefix])
            check(r.returncode == 2, "a second line exit %d, not 2" % r.returncode)
            want = "klov: error: links %s-a, %s-b are held by process %d\n" % (prefix, prefix, first.proc.pid)
            check(text(r.stderr) == want, "a second line said %r, not %r" % (text(r.stderr), want))
            check((os.readlink(prefix + "-a"), os.readlink(prefix + "-b")) == held, "the refusal moved the links")
            # A bus on the same prefix names the line's links, not its own.
            r = run(["bus", "--ports", "3", "--link", prefix])
            check(r.returncode == 2, "a bus on the line's prefix exit %d, not 2" % r.returncode)
            check(text(r.stderr) == want, "a bus on the line's prefix said %r, not %r" % (text(r.stderr), want))
            first.proc.kill()
            first.proc.wait(timeout=HANG_GUARD_S)
        finally:
            first.stop()
        check(os.path.lexists(prefix + "-a"), "a killed line removed its links")
        second = Process(["line", "--link", prefix])
        try:
            m = LINE_READY.match(second.line())
            check(m, "the second line did not start over stale links")
            check(os.path.realpath(prefix + "-a") == os.path.realpath(m.group(1)), "the stale link was not replaced")
            second.proc.send_signal(signal.SIGHUP)
            out, err = second.proc.communicate(timeout=HANG_GUARD_S)
            rc, lines, err = second.proc.returncode, text(out).splitlines(), text(err)
        finally:
            second.stop()
        check(rc == 129, "line exit %d after SIGHUP, not 129: %s" % (rc, err))
        check(lines and lines[-1].startswith("line stopped: "), "no closing line after SIGHUP: %r" % lines)
        check(not os.path.lexists(prefix + "-a") and not os.path.lexists(prefix + "-b") and
              not os.path.lexists(prefix + ".lock"), "links left behind after SIGHUP: %r" % os.listdir(work))


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    import tty
    tty.setraw(fd)
    return fd


def read_exactly(fd, count):
    import select
    got = b""
    while len(got) < count:
        ready, _, _ = select.select([fd], [], [], HANG_GUARD_S)
        check(ready, "only %r of %d bytes arrived" % (got, count))
        got += os.read(fd, count - len(got))
    return got


@test
def bus_carries_every_byte_to_every_port():
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "bus")
        bus = Process(["bus", "--ports", "3", "--echo", "--link", prefix, "--drop-packet", "2:1"])
        fds = []
        try:
            ready = bus.line()
            check(ready.startswith("bus ready: ") and ready.endswith(" with echo"), ready)
            fds = [open_raw("%s-%d" % (prefix, n)) for n in (1, 2, 3)]
            hello = packet(1, "data", 1, b"hello")
            os.write(fds[0], hello)
            for n, fd in enumerate(fds, 1):
                check(read_exactly(fd, len(hello)) == hello, "port %d did not hear port 1" % n)
            # Port 2's first packet is lost for everyone, its second is not.
            first = packet(2, "response", 1, b"lost")
            second = packet(2, "response", 2, b"kept")
            os.write(fds[1], first)
            os.write(fds[1], second)
            for n, fd in enumerate(fds, 1):
                check(read_exactly(fd, len(second)) == second, "port %d did not get port 2's second packet" % n)
        finally:
            for fd in fds:
                os.close(fd)
            rc, lines, err = bus.stop()
        check(rc == 143, "bus exit %d after SIGTERM: %s" % (rc, err))
        check(lines[-1] == "bus stopped: from 1 relayed %d, dropped 0, corrupted 0; from 2 relayed %d, dropped %d, "
              "corrupted 0, packets dropped 1; from 3 relayed 0, dropped 0, corrupted 0"
              % (len(hello), len(second), len(first)),
              lines[-1])


@test
def line_and_monitor_count_packet_faults():
    """The counts at the stop say what the packet faults did: a damaged
    packet is one corrupted byte and a packet damaged, a dropped one its
    bytes dropped and a packet dropped; klov monitor says the same on
    stderr, and shows the damaged frame refused by its check."""
    abc = packet(1, "data", 1, b"abc")
    ack = packet(1, "ack", 1, b"")
    for command in ("line", "monitor"):
        line = Process([command, "--damage-packet", "a:1", "--drop-packet", "b:1"])
        try:
            ready = line.line() if command == "line" else text(line.proc.stderr.readline()).rstrip("\n")
            m = LINE_READY.match(ready.removeprefix("klov: "))
            check(m, "%s said %r" % (command, ready))
            a, b = open_raw(m.group(1)), open_raw(m.group(2))
            try:
                os.write(a, abc)
                damaged = read_exactly(b, len(abc))
                check(damaged != abc and len(damaged) == len(abc), "%s: packet 1 of a not damaged" % command)
                os.write(b, ack + abc)
                check(read_exactly(a, len(abc)) == abc, "%s: packet 2 of b is not the one that came" % command)
            finally:
                os.close(a)
                os.close(b)
        finally:
            rc, lines, err = line.stop()
        counts = lines[-1] if command == "line" else err.splitlines()[-1].removeprefix("klov: ")
        expected = ("line stopped: a->b relayed %d, dropped 0, corrupted 1, packets damaged 1; "
                    "b->a relayed %d, dropped %d, corrupted 0, packets dropped 1" % (len(abc), len(abc), len(ack)))
        check(counts == expected, "%s: %r, not %r" % (command, counts, expected))
        if command == "monitor":
            check(any(" a->b " in l and "bad sum" in l for l in lines), "the damage is not shown: %r" % lines)


@test
def line_runs_at_its_rate():
    """--baud paces the line at the character time of --mode: 11 bits a byte
    for 8E1 (typed in lower case, said in upper case), so 96 bytes at 9600
    baud take at least 110 ms."""
    import time
    line = Process(["line", "--baud", "9600", "--mode", "8e1"])
    try:
        ready = line.line()
        m = LINE_READY.match(ready)
        check(m and ready.endswith(" at 9600 baud 8E1"), ready)
        a, b = open_raw(m.group(1)), open_raw(m.group(2))
        try:
            data = bytes(range(96))
            began = time.monotonic()
            os.write(a, data)
            check(read_exactly(b, len(data)) == data, "the paced line changed the bytes")
            took = time.monotonic() - began
            check(took >= 96 * 11 / 9600, "96 bytes took %.4f s, less than their %.4f s on the wire"
                  % (took, 96 * 11 / 9600))
        finally:
            os.close(a)
            os.close(b)
    finally:
        rc, lines, err = line.stop()
    check(rc == 143, "line exit %d: %s" % (rc, err))


# ---------------------------------------------------------------- restarts and lost devices

def answer_of(lines):
    answers = [ANSWER.match(l) for l in lines]
    answers = [a for a in answers if a]
    check(len(answers) == 1, "not one answer: %r" % lines)
    return hexbytes(answers[0].group(3))


def master_once(port, address, payload, *extra):
    r = run(["master", "--port", port, "--address", str(address), "--timeout", "300", "--retries", "3",
             "--text", payload, *extra])
    check(r.returncode == 0, "master %s exit %d: %s" % (payload, r.returncode, text(r.stderr)))
    return answer_of(text(r.stdout).splitlines())


@test
def rerun_master_gets_its_own_answer():
    """Each run of the master starts with the same sequence number; its reset
    of the addressed slave makes the slave take the first packet as new, so
    a second run gets the answer to its own payload. Without the reset the
    slave answers from its stored answer."""
    line = Process(["line"])
    try:
        dev_a, dev_b = LINE_READY.match(line.line()).groups()
        slave = Process(["slave", "--port", dev_b, "--address", "5", "--reverse"])
        try:
            slave.line()
            check(master_once(dev_a, 5, "hello") == b"olleh", "first run")
            check(master_once(dev_a, 5, "world") == b"dlrow", "the second run got a stale answer")
            check(master_once(dev_a, 5, "again", "--no-reset") == b"dlrow",
                  "without the reset the slave should answer from its stored answer")
        finally:
            rc, lines, err = slave.stop()
        deliveries = [hexbytes(d.group(3)) for d in map(DELIVERED.match, lines) if d]
        check(deliveries == [b"hello", b"world"], "the slave delivered %r" % deliveries)
    finally:
        line.stop()


@test
def master_json_and_quiet():
    line = Process(["line"])
    try:
        dev_a, dev_b = LINE_READY.match(line.line()).groups()
        slave = Process(["slave", "--port", dev_b, "--address", "1", "--reverse"])
        try:
            slave.line()
            r = run(["master", "--port", dev_a, "--address", "1", "--init", "--json", "--stats", "--count", "2",
                     "--text", "abc"])
            objects = [json.loads(l) for l in text(r.stdout).splitlines()]
            check(r.returncode == 0, "exit %d: %s" % (r.returncode, text(r.stderr)))
            want = {"kind": "exchange", "number": 1, "result": "answered", "retransmissions": 0, "address": 1,
                    "type": "response", "length": 3, "payload": "63 62 61", "text": "cba", "check": "ok"}
            first = dict(objects[0])
            trip, at = first.pop("round_trip_us", None), first.pop("time_us", None)
            check(first == want, "first object %r" % objects[0])
            check(isinstance(trip, int) and isinstance(at, int) and 0 < trip <= at < 60_000_000,
                  "round trip %r and time %r of the first exchange" % (trip, at))
            check(objects[1]["time_us"] > at, "the second exchange's time is not after the first's: %r" % objects)
            check(objects[1]["number"] == 2 and objects[2]["kind"] == "stats" and objects[2]["exchanges"] == 2 and
                  objects[2]["failed"] == 0, "objects %r" % objects)
            r = run(["master", "--port", dev_a, "--address", "1", "--init", "-q", "--text", "abc"])
            out = text(r.stdout).splitlines()
            check(len(out) == 1 and out[0].startswith("exchange 1: answer 3 bytes 63 62 61 |cba|, 0 retransmissions, "
                                                      "round trip ") and ANSWER.match(out[0]),
                  "-q printed %r" % out)
        finally:
            slave.stop()
    finally:
        line.stop()


# ---------------------------------------------------------------- traces of the roles

# One traced frame: time, direction, type, address, sequence, check, the rest.
TRACE_FRAME = re.compile(r"^ *(\d+) us  (rx|tx) +(\w+) +address +(\d+)  seq +(\d+)  (ok|bad sum|bad second sum|short)"
                         r" +(.*)$")


def traced_frames(lines):
    """The frame lines of a trace as (time, direction, type, address, seq,
    check, rest), in order."""
    frames = []
    for l in lines:
        m = TRACE_FRAME.match(l)
        if m:
            frames.append((int(m.group(1)), m.group(2), m.group(3), int(m.group(4)), int(m.group(5)), m.group(6),
                           m.group(7)))
    return frames


def find_in_order(items, wants, what):
    """Each want (a predicate and its description) matches an item after the
    item the previous want matched; returns the matched items."""
    found, at = [], 0
    for pred, description in wants:
        while at < len(items) and not pred(items[at]):
            at += 1
        check(at < len(items), "%s: no %s after %r in\n%s" % (what, description, found[-1:] or "the start",
                                                           "\n".join(map(str, items))))
        found.append(items[at])
        at += 1
    return found


def serve(line_args, slave_args, masters):
    """A line with faults, `klov slave` with slave_args at address 1 and the
    master runs (argument lists, PORT for the master's device; or bytes,
    written to the master's side as they are) one after another; returns
    the slave's ready line, its other lines and the masters' results."""
    line = Process(["line", *line_args])
    try:
        dev_a, dev_b = LINE_READY.match(line.line()).groups()
        slave = Process(["slave", "--port", dev_b, "--address", "1", "--reverse", *slave_args])
        results = []
        ready = None
        try:
            # The slave is ready once the port is open: with -q it says
            # nothing, so a master packet before the open would be lost; the
            # master's reset retransmits until the slave answers.
            if "-q" not in slave_args:
                ready = slave.line()
            for args in masters:
                if isinstance(args, bytes):
                    fd = open_raw(dev_a)
                    os.write(fd, args)
                    os.close(fd)
                    continue
                results.append(run(["master", *[dev_a if a == "PORT" else a for a in args]]))
        finally:
            rc, lines, err = slave.stop()
        check(rc == 143, "slave exit %d after SIGTERM: %s" % (rc, err))
        return ready, lines, results
    finally:
        line.stop()


@test
def master_trace_shows_frames_and_retransmissions():
    """klov master -v: every frame both ways with its time, and a packet
    lost on the line shows as a retransmission counted in its exchange."""
    # The master's second packet (its first data packet; the reset's
    # initialize is the first) is lost.
    master = ["--port", "PORT", "--address", "1", "--timeout", "500", "--retries", "5", "--text", "abc", "-v"]
    _, _, results = serve(["--drop-packet", "a:2"], [], [master])
    r = results[0]
    out = text(r.stdout).splitlines()
    check(r.returncode == 0, "master exit %d: %s" % (r.returncode, text(r.stderr)))
    frames = traced_frames(out)
    first, again, answer = find_in_order(frames, [
        (lambda f: f[1:3] == ("tx", "init") and f[6].endswith("reset, first transmission"), "reset sent"),
        (lambda f: f[1:3] == ("rx", "ack") and f[6].endswith("reset"), "reset acknowledged"),
        (lambda f: f[1:5] == ("tx", "data", 1, 1) and f[6].endswith("exchange 1, first transmission"), "data sent"),
        (lambda f: f[1:5] == ("tx", "data", 1, 1) and "[retransmission" in f[6] and
         f[6].endswith("exchange 1, retransmission 1"), "data sent again"),
        (lambda f: f[1:5] == ("rx", "response", 1, 1) and "63 62 61 |cba|" in f[6], "the answer"),
    ], "master -v")[2:]
    check(again[0] - first[0] >= 490000, "the retransmission came %d us after the packet, before the 500 ms timeout"
          % (again[0] - first[0]))
    check(first[0] < again[0] < answer[0], "times out of order: %r" % frames)
    result = ANSWER.match(out[-1])
    check(result and out[-1].startswith("exchange 1: answer 3 bytes 63 62 61 |cba|, 1 retransmission, "),
          "result line %r" % out[-1])
    # The round trip runs from the first transmission to the answer, the
    # timeout before the retransmission included.
    trip_us = float(result.group(5)) * 1000
    check(answer[0] - first[0] - 1000 <= trip_us <= answer[0] - first[0] + 100000,
          "round trip %d us, the trace shows %d us from the first packet to the answer" %
          (trip_us, answer[0] - first[0]))

    # The same as JSON lines: the monitor's frame fields and the role's.
    _, _, results = serve(["--drop-packet", "a:2"], [], [master + ["--json"]])
    objects = [json.loads(l) for l in text(results[0].stdout).splitlines()]
    frames = [o for o in objects if o["kind"] == "frame"]
    for o in frames:
        for field in ("time_us", "direction", "wire", "address", "type", "sequence", "length", "payload", "text",
                      "check", "marks", "phase"):
            check(field in o, "frame object without %s: %r" % (field, o))
    data = [o for o in frames if o["direction"] == "tx" and o["type"] == "data"]
    check([(o["exchange"], o["retransmissions"]) for o in data][:2] == [(1, 0), (1, 1)],
          "the data packets are not counted: %r" % data)
    check("retransmission" in data[1]["marks"], "the copy is not marked: %r" % data[1])
    check(objects[-1]["kind"] == "exchange" and objects[-1]["retransmissions"] == 1, "last object %r" % objects[-1])


@test
def slave_trace_shows_what_became_of_each_packet():
    """klov slave -v: the initialize, a new packet, its answer lost on the
    line, the retransmission damaged (dropped by its check), the next one a
    repeat answered from the stored answer, a body longer than a receiver
    takes and a packet for another address dropped, each said as such; the
    payload is delivered once."""
    # The slave's second packet (the answer to exchange 1) is lost; the
    # master's third (its first retransmission) is damaged.
    masters = [
        ["--port", "PORT", "--address", "1", "--timeout", "500", "--retries", "5", "--text", "abc"],
        b"\x10\x02" + b"\x01\x11" + b"\x41" * 256 + b"\x10\x03",
        ["--port", "PORT", "--address", "2", "--timeout", "100", "--retries", "0", "--no-reset", "--text", "other"],
    ]
    _, lines, results = serve(["--drop-packet", "b:2", "--damage-packet", "a:3"], ["-v"], masters)
    check(results[0].returncode == 0, "master exit %d: %s" % (results[0].returncode, text(results[0].stderr)))
    check(results[1].returncode == 1, "a master to nobody at address 2 got an answer")
    frames = traced_frames(lines)
    find_in_order(frames, [
        (lambda f: f[1:4] == ("rx", "init", 1) and "-> initialize" in f[6], "initialize"),
        (lambda f: f[1:4] == ("tx", "ack", 1), "its acknowledgement"),
        (lambda f: f[1:5] == ("rx", "data", 1, 1) and f[6].endswith("-> new: handed to the application"), "new"),
        (lambda f: f[1:5] == ("tx", "response", 1, 1), "the answer (lost on the line)"),
        (lambda f: f[1] == "rx" and f[5] == "bad sum" and f[6].endswith("-> dropped: check"), "damaged packet"),
        (lambda f: f[1:5] == ("rx", "data", 1, 1) and f[6].endswith("-> repeat: answered from the stored answer"),
         "repeat"),
        (lambda f: f[1:5] == ("tx", "response", 1, 1) and "[stored answer]" in f[6], "the stored answer"),
        (lambda f: f[1:4] == ("rx", "data", 2) and f[6].endswith("-> dropped: address"), "packet for address 2"),
    ], "slave -v")
    overlong = [l for l in lines if "FRAMING" in l and "grew past 257 bytes" in l]
    check(len(overlong) == 1 and overlong[0].endswith("-> dropped: size"), "the long body: %r" % lines)
    check(lines.index(overlong[0]) < lines.index([l for l in lines if "dropped: address" in l][0]),
          "the long body is not traced before the next packet: %r" % lines)
    delivered = [l for l in lines if DELIVERED.match(l)]
    check(delivered == ["delivered 1: 3 bytes 61 62 63 |abc|"], "deliveries %r" % delivered)
    check(lines[-1] == "slave stopped: 1 payload delivered", "last line %r" % lines[-1])


@test
def slave_json_and_quiet():
    """klov slave --json: every line a JSON object (ready, one per delivery,
    stopped), with -v the frames too; -q: only the deliveries."""
    master = ["--port", "PORT", "--address", "1", "--timeout", "500", "--count", "2", "--text", "abc"]
    ready, lines, _ = serve([], ["--json"], [master])
    check(json.loads(ready) == {"kind": "ready", "address": 1, "port": json.loads(ready).get("port")} and
          json.loads(ready)["port"].startswith("/dev/"), "ready object %r" % ready)
    objects = [json.loads(l) for l in lines]
    check([o["kind"] for o in objects] == ["delivered", "delivered", "stopped"], "objects %r" % objects)
    want = {"kind": "delivered", "number": 1, "address": 1, "type": "data", "length": 3, "payload": "61 62 63",
            "text": "abc", "check": "ok", "answer": "63 62 61", "answered": True}
    first = dict(objects[0])
    at = first.pop("time_us", None)
    check(first == want, "delivery %r, not %r" % (objects[0], want))
    check(isinstance(at, int) and 0 < at < objects[1]["time_us"], "delivery times %r" % objects)
    check(objects[-1] == {"kind": "stopped", "delivered": 2}, "closing object %r" % objects[-1])

    _, lines, _ = serve([], ["--json", "-v"], [master])
    objects = [json.loads(l) for l in lines]
    frames = [o for o in objects if o["kind"] == "frame"]
    for o in frames:
        for field in ("time_us", "direction", "wire", "address", "type", "sequence", "length", "payload", "text",
                      "check", "marks"):
            check(field in o, "frame object without %s: %r" % (field, o))
    outcomes = [o.get("outcome") for o in frames if o["direction"] == "rx"]
    check(outcomes == ["initialize", "new", "new"], "outcomes %r" % outcomes)
    check([o["kind"] for o in objects].count("delivered") == 2, "deliveries in %r" % objects)

    _, lines, _ = serve([], ["-q"], [master])
    check(lines == ["delivered 1: 3 bytes 61 62 63 |abc|", "delivered 2: 3 bytes 61 62 63 |abc|"],
          "-q printed %r" % lines)


def wait_for_bytes(fd):
    """Waits until the tool on the other side of a pseudo-terminal has
    written something (a packet: it is past its start), and takes it."""
    import select
    ready, _, _ = select.select([fd], [], [], HANG_GUARD_S)
    check(ready, "the tool sent nothing")
    return os.read(fd, 4096)


def lost_device_case(args, ready):
    """Runs a klov command on a pseudo-terminal, closes the other side (what
    a program sees when a USB adapter is pulled) and returns the exit code,
    stderr and seconds from the close to the exit."""
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)
    p = Process([a.replace("PTY", pty) for a in args])
    try:
        if ready:
            p.line()
        else:
            wait_for_bytes(master_fd)
        check(p.proc.poll() is None, "%s ended before the device went away" % args)
        started = time.monotonic()
        os.close(master_fd)
        p.proc.wait(timeout=HANG_GUARD_S)
        took = time.monotonic() - started
        return p.proc.returncode, text(p.proc.stderr.read()), took, pty
    finally:
        os.close(pty_fd)
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


@test
def lost_device_ends_master_and_slave():
    cases = [
        (["slave", "--port", "PTY", "--address", "1", "--echo"], True),
        (["master", "--port", "PTY", "--address", "1", "--no-reset", "--timeout", "60000", "--retries", "0",
          "--text", "x"], False),
        (["master", "--port", "PTY", "--address", "1", "--timeout", "60000", "--text", "x"], False),
    ]
    for args, ready in cases:
        rc, err, took, pty = lost_device_case(args, ready)
        check(rc == 1, "%s: exit %d after the device went away, not 1 (%r)" % (args, rc, err))
        check(err.startswith("klov: %s: device lost (" % pty) and err.count("\n") == 1,
              "%s: not one device-lost line: %r" % (args, err))
        # A guard against a wait that ignores the loss (the old tools spun
        # or waited out their timeout), not a measurement.
        check(took < 5, "%s took %.1f s to notice the loss" % (args, took))
    # A serial device that decode reads raw: its hang-up is a lost device
    # too, not the end of an input (which exited 0 without a word).
    import termios
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)
    p = Process(["decode", "--binary", pty])
    try:
        deadline = time.monotonic() + HANG_GUARD_S
        while termios.tcgetattr(pty_fd)[3] & termios.ICANON:
            check(time.monotonic() < deadline and p.proc.poll() is None, "decode did not set %s raw" % pty)
            time.sleep(0.01)
        os.write(master_fd, hexbytes("10 02 01 11 61 62 63 31 95 10 03"))
        first = p.line()
        os.close(master_fd)
        master_fd = -1
        p.proc.wait(timeout=HANG_GUARD_S)
        err = text(p.proc.stderr.read())
    finally:
        if master_fd >= 0:
            os.close(master_fd)
        os.close(pty_fd)
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
    check("payload 3 bytes 61 62 63" in first, "decode --binary of a device printed %r" % first)
    check(p.proc.returncode == 1 and err == "klov: %s: device lost (Input/output error)\n" % pty,
          "decode --binary of a device that went away: exit %d, %r" % (p.proc.returncode, err))


@test
def slave_reopen_serves_on():
    """--reopen: the slave survives its line going away and coming back at
    the same path, and keeps its address and stored answer."""
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "wire")
        line = Process(["line", "--link", prefix])
        slave = None
        try:
            line.line()
            slave = Process(["slave", "--port", prefix + "-b", "--address", "4", "--reverse", "--reopen"])
            first_ready = slave.line()
            check(master_once(prefix + "-a", 4, "before") == b"erofeb", "before the loss")
            check(DELIVERED.match(slave.line()), "no delivery before the loss")
            line.stop()
            line = Process(["line", "--link", prefix])
            line.line()
            again = slave.line()
            check(again == first_ready, "the slave said %r, not its ready line again" % again)
            # The stored answer survived: a packet with the sequence number
            # of the last one is a repeat.
            check(master_once(prefix + "-a", 4, "other", "--no-reset") == b"erofeb", "stored answer lost")
            check(master_once(prefix + "-a", 4, "after") == b"retfa", "after the reopen")
        finally:
            if slave:
                rc, lines, err = slave.stop()
                check(rc == 143, "slave exit %d: %s" % (rc, err))
                check(err.count("device lost") == 1 and "opening it again once a second" in err,
                      "the slave did not say once that it waits for the device: %r" % err)
            line.stop()


@test
def stop_during_waits_gives_130():
    """SIGINT ends the master wherever it waits: in the library's initialize
    (up to 9 s on a silent line), in the reset, and waiting for an answer."""
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)
    try:
        cases = [
            (["master", "--port", pty, "--address", "1", "--init", "--text", "a"], "initializing"),
            (["master", "--port", pty, "--address", "2", "--timeout", "30000", "--text", "a"], "resetting"),
            (["master", "--port", pty, "--address", "2", "--no-reset", "--timeout", "30000", "--text", "a"],
             "interrupted after 0 exchanges"),
        ]
        for args, said in cases:
            p = Process(args)
            wait_for_bytes(master_fd)
            started = time.monotonic()
            p.proc.send_signal(signal.SIGINT)
            out, err = p.proc.communicate(timeout=HANG_GUARD_S)
            took = time.monotonic() - started
            check(p.proc.returncode == 130, "%s: exit %d after SIGINT, not 130 (%r)" % (args, p.proc.returncode, err))
            check(said in text(err), "%s: %r does not say %r" % (args, text(err), said))
            # A guard against a wait that runs out its time, not a measurement.
            check(took < 3, "%s took %.1f s to stop" % (args, took))
    finally:
        os.close(master_fd)
        os.close(pty_fd)


def wait_for_socket(proc, deadline):
    """Waits until the process holds a socket (its connect has begun)."""
    while time.monotonic() < deadline:
        check(proc.poll() is None, "the tool ended before it connected")
        try:
            if any(os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)).startswith("socket:")
                   for fd in os.listdir("/proc/%d/fd" % proc.pid)):
                return
        except OSError:
            pass  # a descriptor closed while it was looked at
        time.sleep(0.002)
    raise Failure("the tool opened no socket")


# A stop ends a waiting open within milliseconds; this bound is a guard for a
# loaded machine, well below the open's own bounds (1 s for the server's
# answers, 3 s for a connect) that a lost stop would sit out.
STOP_BOUND_S = 0.5


@test
def stop_during_network_open_gives_130_and_143():
    """SIGINT and SIGTERM end a master or a slave whose open of a network
    line waits (for a telnet server that accepted and stays silent, or in a
    connect that a full backlog holds) with 130 and 143 at once. The stop
    comes right as the server accepts, before the open's own wait begins, as
    well as later."""
    commands = [["master", "--address", "1", "--text", "a"], ["slave", "--address", "1", "--echo"]]
    stops = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]

    def stop_and_check(p, sig, code, what):
        started = time.monotonic()
        p.send_signal(sig)
        out, err = p.communicate(timeout=HANG_GUARD_S)
        took = time.monotonic() - started
        check(p.returncode == code, "%s: exit %d after signal %d, not %d (%r)" % (what, p.returncode, sig, code, err))
        check(took < STOP_BOUND_S, "%s: took %.3f s to stop" % (what, took))

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    accepted = []
    arrived = threading.Semaphore(0)

    def accept_all():
        while True:
            try:
                accepted.append(silent.accept()[0])
            except OSError:
                return
            arrived.release()

    threading.Thread(target=accept_all, daemon=True).start()
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    fillers = []
    try:
        url = "rfc2217://127.0.0.1:%d" % silent.getsockname()[1]
        for command in commands:
            for sig, code in stops:
                for delay in (0, 0, 0.002, 0.02, 0.1):
                    args = [command[0], "--port", url, *command[1:]]
                    p = subprocess.Popen([KLOV, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    check(arrived.acquire(timeout=HANG_GUARD_S), "%s: no connection" % args)
                    time.sleep(delay)
                    stop_and_check(p, sig, code, "%s, stopped %g s after the accept" % (args, delay))

        # Connections that nobody accepts fill the backlog; a further connect
        # then hangs.
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(full.getsockname())
            fillers.append(filler)
        probe = socket.socket()
        fillers.append(probe)
        probe.settimeout(0.3)
        try:
            probe.connect(full.getsockname())
            raise Failure("the backlog is not full: a connect went through")
        except socket.timeout:
            pass
        url = "socket://127.0.0.1:%d" % full.getsockname()[1]
        for command in commands:
            for sig, code in stops:
                args = [command[0], "--port", url, *command[1:]]
                p = subprocess.Popen([KLOV, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                wait_for_socket(p, time.monotonic() + HANG_GUARD_S)
                stop_and_check(p, sig, code, "%s, stopped in its connect" % args)
    finally:
        for s in [silent, full, *fillers, *accepted]:
            s.close()


def cpu_seconds(pid):
    """The CPU time of every thread of a process so far, in seconds, from the
    scheduler's nanosecond counts."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total / 1e9


# What a waiting tool may cost: 0.05 % of a core.
IDLE_CPU_SHARE = 0.0005


@test
def waiting_costs_no_cpu():
    """An idle slave and a master waiting for an answer sleep in the kernel:
    over 3 s each uses at most 0.05 % of a core (its CPU time, not the wall
    time of anything)."""
    ptys = [os.openpty() for _ in range(2)]
    names = [os.ttyname(pty_fd) for _, pty_fd in ptys]
    try:
        cases = [
            ("idle slave", ["slave", "--port", names[0], "--address", "1", "--echo"], True),
            ("waiting master", ["master", "--port", names[1], "--address", "1", "--no-reset", "--timeout", "60000",
                                "--retries", "0", "--text", "x"], False),
        ]
        procs = []
        for (name, args, ready), (master_fd, _) in zip(cases, ptys):
            p = Process(args)
            if ready:
                p.line()
            else:
                wait_for_bytes(master_fd)
            procs.append((name, p))
        before = [(cpu_seconds(p.proc.pid), time.monotonic()) for _, p in procs]
        time.sleep(3)
        for (name, p), (cpu0, t0) in zip(procs, before):
            share = (cpu_seconds(p.proc.pid) - cpu0) / (time.monotonic() - t0)
            if p.proc.poll() is not None:
                raise Failure("the %s ended: %s" % (name, text(p.proc.stderr.read())))
            print("%s: %.4f %% of a core" % (name, share * 100))
            check(share <= IDLE_CPU_SHARE, "%s used %.4f %% of a core" % (name, share * 100))
        for _, p in procs:
            p.stop()
    finally:
        for master_fd, pty_fd in ptys:
            os.close(master_fd)
            os.close(pty_fd)


# ---------------------------------------------------------------- ports

def sysfs_fixture(root):
    """A sysfs and /dev as the kernel lays them out for an FTDI USB adapter,
    a real 16550 port, an 8250 port without a UART, and a virtual terminal."""
    def write(path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content + "\n")

    def link(path, target):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)

    usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2")
    write(usb + "/idVendor", "0403")
    write(usb + "/idProduct", "6001")
    write(usb + "/serial", "A50285BI")
    serial_dev = usb + "/1-2:1.0/ttyUSB0"
    write(serial_dev + "/latency_timer", "16")
    link(serial_dev + "/driver", "../../../../../../bus/usb-serial/drivers/ftdi_sio")
    os.makedirs(serial_dev + "/tty/ttyUSB0")
    link(root + "/sys/class/tty/ttyUSB0", os.path.relpath(serial_dev + "/tty/ttyUSB0", root + "/sys/class/tty"))
    link(serial_dev + "/tty/ttyUSB0/device", "../../../ttyUSB0")
    for name, kind in (("ttyS0", "4"), ("ttyS1", "0")):
        dev = os.path.join(root, "sys/devices/pnp0/00:0%s" % name[-1])
        link(dev + "/driver", "../../../bus/pnp/drivers/serial8250")
        tty = dev + "/tty/" + name
        write(tty + "/type", kind)
        link(tty + "/device", "../../../00:0%s" % name[-1])
        link(root + "/sys/class/tty/" + name, os.path.relpath(tty, root + "/sys/class/tty"))
    os.makedirs(root + "/sys/devices/virtual/tty/tty1")
    link(root + "/sys/class/tty/tty1", "../../devices/virtual/tty/tty1")
    link(root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0")


@test
def ports_lists_serial_devices_from_sysfs():
    with tempfile.TemporaryDirectory() as root:
        sysfs_fixture(root)
        r = run(["ports", "--root", root])
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, text(r.stderr)))
        check(text(r.stdout).splitlines() == [
            "/dev/ttyS0  driver serial8250",
            "/dev/ttyUSB0  driver ftdi_sio  usb 0403:6001  location 1-2:1.0  serial A50285BI  latency_timer 16 ms  "
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"], "ports: %r" % text(r.stdout))
        r = run(["ports", "--root", root, "--json"])
        objects = [json.loads(l) for l in text(r.stdout).splitlines()]
        check(objects[1] == {"path": "/dev/ttyUSB0", "driver": "ftdi_sio", "usb_vendor": "0403", "usb_product": "6001",
                             "manufacturer": None, "product": None, "location": "1-2:1.0",
                             "serial": "A50285BI", "latency_timer_ms": 16,
                             "by_id": "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
              "JSON: %r" % objects)
        check(objects[0]["usb_vendor"] is None and objects[0]["latency_timer_ms"] is None, "JSON: %r" % objects[0])
    with tempfile.TemporaryDirectory() as empty:
        r = run(["ports", "--root", empty])
        check(r.returncode == 0 and text(r.stdout) == "no serial ports found\n", "no ports: %r" % r)


# ---------------------------------------------------------------- process conventions

@test
def stop_signals_give_130_and_143():
    """SIGINT and SIGTERM end the long-running commands cleanly (their
    closing line printed) with 128 plus the signal number."""
    master_fd, pty_fd = os.openpty()
    pty = os.ttyname(pty_fd)
    try:
        cases = [
            (["slave", "--port", pty, "--address", "3", "--echo"], "slave stopped: 0 payloads delivered"),
            (["line"], "line stopped: "),
            (["bus", "--ports", "4"], "bus stopped: "),
        ]
        for args, closing in cases:
            stops = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]
            # The line and the bus end on a hangup as on SIGTERM.
            if args[0] in ("line", "bus"):
                stops.append((signal.SIGHUP, 129))
            for sig, code in stops:
                p = Process(args)
                p.line()
                p.proc.send_signal(sig)
                out, err = p.proc.communicate(timeout=HANG_GUARD_S)
                lines = text(out).splitlines()
                check(p.proc.returncode == code, "%s after %s: exit %d, not %d (%s)"
                      % (args, sig.name, p.proc.returncode, code, text(err)))
                check(lines and lines[-1].startswith(closing), "%s after %s ended with %r" % (args, sig.name, lines))
    finally:
        os.close(master_fd)
        os.close(pty_fd)


@test
def version_and_examples():
    r = run(["--version"])
    check(r.returncode == 0 and re.fullmatch(r"klov \d+\.\d+\.\d+\n", text(r.stdout)), "--version: %r" % r)
    for sub in ("master", "slave", "encode", "decode", "log", "monitor", "bridge", "demo"):
        h = run([sub, "--help"])
        check(h.returncode == 0 and "Example: klov " + sub in text(h.stdout), "klov %s --help has no example" % sub)
    for sub in ("master", "slave"):
        h = text(run([sub, "--help"]).stdout)
        for word in ("rfc2217://HOST:PORT", "socket://HOST:PORT", "--mode", "--rs485", "--low-latency",
                     "50 to 12000000"):
            check(word in h, "klov %s --help does not mention %s" % (sub, word))


@test
def write_error_on_stdout_exits_1():
    cases = [
        (["encode", "--address", "1", "--type", "data", "--seq", "1", "--text", "abc"], b""),
        (["decode", "-"], b"10 02 01 11 61 62 63 31 95 10 03\n"),
        (["--help"], b""),
    ]
    for args, stdin in cases:
        with open("/dev/full", "wb") as full:
            r = subprocess.run([KLOV, *args], input=stdin, stdout=full, stderr=subprocess.PIPE, timeout=HANG_GUARD_S)
        err = text(r.stderr)
        check(r.returncode == 1, "%s > /dev/full: exit %d, not 1" % (args, r.returncode))
        check(err == "klov: error writing to standard output: No space left on device\n",
              "%s > /dev/full said %r" % (args, err))


@test
def full_stdout_ends_long_running_commands():
    # A poll, a slave and a monitor that print to a full disk say so when it
    # happens, once, and end with exit 1, instead of running on until
    # stopped with every result lost (and the monitor named the error EIO).
    full_line = "klov: error writing to standard output: No space left on device\n"
    line = Process(["line"])
    try:
        m = LINE_READY.match(line.line())
        check(m, "no ready line from klov line")
        dev_a, dev_b = m.group(1), m.group(2)
        with open("/dev/full", "wb") as full:
            # The slave's ready line is its first write.
            slave = subprocess.run([KLOV, "slave", "--port", dev_b, "--address", "1", "--echo"],
                                   stdout=full, stderr=subprocess.PIPE, timeout=HANG_GUARD_S)
        check(slave.returncode == 1 and text(slave.stderr) == full_line,
              "slave > /dev/full: exit %d, %r" % (slave.returncode, text(slave.stderr)))
        echo = Process(["slave", "--port", dev_b, "--address", "1", "--echo"])
        try:
            echo.line()
            with open("/dev/full", "wb") as full:
                master = subprocess.run([KLOV, "master", "--port", dev_a, "--address", "1", "--text", "x",
                                         "--interval", "10"], stdout=full, stderr=subprocess.PIPE,
                                        timeout=HANG_GUARD_S)
            # Its first result line failed: it ends after that exchange.
            err = text(master.stderr)
            check(master.returncode == 1 and err == full_line + "klov: interrupted after 1 exchange\n",
                  "master --interval > /dev/full: exit %d, %r" % (master.returncode, err))
        finally:
            echo.stop()
    finally:
        line.stop()
    with tempfile.TemporaryDirectory() as work, open("/dev/full", "wb") as full:
        link = os.path.join(work, "k")
        monitor = subprocess.Popen([KLOV, "monitor", "--link", link, "--json"], stdout=full,
                                   stderr=subprocess.PIPE)
        try:
            check(monitor.stderr.readline().startswith(b"klov: line ready"), "the monitor did not start")
            echo = Process(["slave", "--port", link + "-b", "--address", "1", "--echo"])
            try:
                echo.line()
                run(["master", "--port", link + "-a", "--address", "1", "--text", "x"])
            finally:
                echo.stop()
            monitor.wait(timeout=HANG_GUARD_S)
            err = text(monitor.stderr.read())
            check(monitor.returncode == 1 and err.startswith(full_line) and err.count(full_line) == 1,
                  "monitor --json > /dev/full: exit %d, %r" % (monitor.returncode, err))
        finally:
            if monitor.poll() is None:
                monitor.kill()
            monitor.wait()


def read_one_line_then_close(args, ignore_sigpipe=False):
    """Runs klov with stdout on a pipe, reads one line and closes the pipe,
    as `klov ... | head -1` does: the exit status and stderr."""
    def ignore():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    p = subprocess.Popen([KLOV, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         restore_signals=not ignore_sigpipe, preexec_fn=ignore if ignore_sigpipe else None)
    try:
        first = p.stdout.readline()
        p.stdout.close()
        err = p.stderr.read()
        p.wait(timeout=HANG_GUARD_S)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return first, p.returncode, text(err)


@test
def closed_pipe_on_stdout_ends_quietly_by_sigpipe():
    # Like other Unix tools: at once and without a word, killed by SIGPIPE
    # (141 in the shell), also when the parent left SIGPIPE ignored.
    line = Process(["line"])
    try:
        dev_a, dev_b = LINE_READY.match(line.line()).groups()
        slave = Process(["slave", "--port", dev_b, "--address", "1", "--echo"])
        try:
            slave.line()
            for ignored in (False, True):
                first, code, err = read_one_line_then_close(
                    ["master", "--port", dev_a, "--address", "1", "--text", "hi", "--count", "1000"], ignored)
                what = "master | head -1%s" % (" (SIGPIPE ignored by the parent)" if ignored else "")
                check(first.startswith(b"exchange 1: answer"), "%s: first line %r" % (what, first))
                check(code == -signal.SIGPIPE, "%s: exit %r, not SIGPIPE" % (what, code))
                check(err == "", "%s said %r" % (what, err))
        finally:
            slave.stop()
    finally:
        line.stop()
    # The demo finishes its run first, so that its children end as usual
    # and say nothing, then ends the same way.
    first, code, err = read_one_line_then_close(["demo"])
    check(first.startswith(b"klov demo:"), "demo: first line %r" % first)
    check(code == -signal.SIGPIPE, "demo | head -1: exit %r, not SIGPIPE" % code)
    check(err == "", "demo | head -1 said %r" % err)


# ---------------------------------------------------------------- demo

@test
def demo_runs_clean():
    r = run(["demo"])
    out = text(r.stdout)
    check(r.returncode == 0, "demo exit %d:\n%s\n%s" % (r.returncode, out, text(r.stderr)))
    check(re.search(r"retransmi", out), "the demo shows no retransmission:\n" + out)
    check(out.splitlines()[-1].startswith("proved: "), "no closing verdict:\n" + out)


@test
def demo_stops_in_order_on_a_signal():
    """SIGINT or SIGTERM to the demo alone (as timeout(1) sends it) stops
    its master and slave and its line, and it exits 130 or 143 at once; its
    children do not outlive it to find their line gone."""
    for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        p = subprocess.Popen([KLOV, "demo"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The first frame shows the run has begun.
        for line in p.stdout:
            if b"a->b" in line:
                break
        p.send_signal(sig)
        sent = time.monotonic()
        try:
            out, err = p.communicate(timeout=HANG_GUARD_S)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        took = time.monotonic() - sent
        check(p.returncode == code, "demo on %s: exit %d, not %d (%s)" % (sig.name, p.returncode, code, text(err)))
        # A guard, ten times the 100 ms a stop may take, for a loaded machine: a
        # demo that let its run go on would end about a second later, with
        # its verdict (the last line, checked below).
        check(took < 1.0 or SANITIZED, "demo on %s: took %.3f s to stop" % (sig.name, took))
        check(text(out).splitlines()[-1:] == ["the demo was stopped before its end"],
              "demo on %s: last line %r" % (sig.name, text(out).splitlines()[-1:]))
        # The children share its stderr: what they said is read to its end.
        check("device lost" not in text(err), "demo on %s: a child outlived it: %r" % (sig.name, text(err)))


def main():
    def add_arguments(parser):
        parser.add_argument("--klov", required=True)
        parser.add_argument("--log-dir", required=True)
        parser.add_argument("--sanitized", action="store_true", help="the tool is built with sanitizers")

    def configure(args):
        global KLOV, LOG_DIR, SANITIZED
        KLOV, LOG_DIR, SANITIZED = args.klov, args.log_dir, args.sanitized

    return run_test(add_arguments, configure)


if __name__ == "__main__":
    sys.exit(main())
