#!/usr/bin/env python3
"""Tests of watching a line with the klov tool, run against the built binary:
klov decode --capture, klov monitor, klov bridge and the demo.

Usage: monitor_cli.py --klov PATH TEST

Each TEST is one function below. Packets are composed here from the wire
format, independently of the library's builder.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

KLOV = ""
TESTS = {}

# A guard against a hang, not a measurement: no test expects to come near it.
HANG_GUARD_S = 90


def test(fn):
    TESTS[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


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
    path = os.path.join(directory, name)
    with open(path, "w") as f:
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


def main():
    global KLOV
    parser = argparse.ArgumentParser()
    parser.add_argument("--klov", required=True)
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()
    KLOV = args.klov
    try:
        TESTS[args.test]()
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
