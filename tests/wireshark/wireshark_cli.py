#!/usr/bin/env python3
"""Captures for Wireshark, checked with a real tshark and the repository's
dissector (tools/wireshark/klov.lua): klov monitor, bridge, master and slave
with --pcap, and klov decode of the captures they write.

Usage: wireshark_cli.py --klov PATH --lua PATH TEST

Each TEST is one function below. Without tshark a test is skipped (exit 77),
except in CI, where it fails: scripts/setup installs tshark.
"""
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
sys.path.insert(0, os.path.join(HERE, "..", "monitor"))
from harness import HANG_GUARD_S, Failure, check, main as run_test, test  # noqa: E402
import monitor_cli  # noqa: E402
from monitor_cli import (ACK, DATA, INIT, LINE_READY, RESPONSE, Process, capture_text, packet, text,  # noqa: E402
                         write_file)

KLOV = ""
LUA = ""
SKIPPED = 77
# fcntl's F_SETPIPE_SZ (Linux), which Python names only from 3.10 on.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

# Direction codes of the link header, by the names the tool gives them.
DIRECTIONS = {"a->b": 0, "b->a": 1, "dev>lnk": 2, "lnk>dev": 3, "tx": 4, "rx": 5}
NAMES = {code: name for name, code in DIRECTIONS.items()}
TYPES = {INIT: "init", DATA: "data", ACK: "ack", RESPONSE: "response"}


class Skip(Exception):
    pass


def klov(args, stdin=b""):
    return subprocess.run([KLOV, *args], input=stdin, capture_output=True, timeout=HANG_GUARD_S)


def tshark_pdml(path):
    """The capture as tshark dissects it with the repository's dissector:
    one entry per record, in order."""
    r = subprocess.run(["tshark", "-n", "-X", "lua_script:" + LUA, "-r", path, "-T", "pdml"],
                       capture_output=True, timeout=HANG_GUARD_S)
    err = text(r.stderr)
    check("is not loaded" not in err, "another klov dissector shadows the repository's: %s" % err)
    check("Lua: Error" not in err and "lua_script" not in err, "the dissector failed to load: %s" % err)
    check(r.returncode == 0, "tshark exit %d on %s: %s" % (r.returncode, path, err))
    # An error inside the dissector ends its record with a note in the tree.
    errors = [line for line in text(r.stdout).splitlines() if "Lua Error" in line]
    check(not errors, "the dissector failed: %s" % errors[:1])
    return [record_of(p) for p in ElementTree.fromstring(r.stdout).iter("packet")], err


def field(element, name):
    return next((f for f in element.iter("field") if f.get("name") == name), None)


def record_of(packet_element):
    """What the dissector shows of one record: its time, direction, lost
    flag and items (frames with their fields, stray bytes, ...)."""
    epoch = field(packet_element, "frame.time_epoch").get("show")
    seconds, _, fraction = epoch.partition(".")
    proto = next(p for p in packet_element.iter("proto") if p.get("name") == "klov")
    record = {"time_us": int(seconds) * 1000000 + int((fraction + "000000")[:6]),
              "direction": NAMES[int(field(proto, "klov.direction").get("show"))],
              "lost": field(proto, "klov.lost").get("show") == "1", "items": []}
    for child in proto:
        name = child.get("name")
        if name == "klov.begins_in":
            record["begins_in"] = int(child.get("show"))
        if name not in ("klov.frame", "klov.stray", "klov.unfinished", "klov.overlong", "klov.continues"):
            continue
        wire = bytes.fromhex(child.get("value", ""))
        if name == "klov.frame":
            item = {"kind": "frame", "wire": wire}
            for sub in child.iter("field"):
                key = sub.get("name")
                if key in ("klov.address", "klov.type", "klov.seq", "klov.length"):
                    item[key[5:]] = int(sub.get("show"))
                elif key == "klov.payload":
                    item["payload"] = bytes.fromhex(sub.get("value"))
                elif key == "klov.check":
                    item["check"] = sub.get("show")
                elif key == "klov.check_ok":
                    item["check_ok"] = sub.get("show") == "1"
                elif key == "klov.dropped_pair":
                    item["dropped_pairs"] = item.get("dropped_pairs", 0) + 1
            record["items"].append(item)
        else:
            record["items"].append({"kind": name[5:], "wire": wire})
    return record


def frames_of(records):
    """The frames the dissector found, in order, as the monitor names their
    fields."""
    out = []
    for r in records:
        for item in r["items"]:
            if item["kind"] != "frame":
                continue
            out.append({"direction": r["direction"], "lost": r["lost"], "address": item.get("address"),
                        "type": TYPES.get(item["type"], "type %d" % item["type"]) if "type" in item else None,
                        "sequence": item.get("seq"), "payload": item.get("payload", b"").hex(" ").upper(),
                        "check": item["check"], "check_ok": item["check_ok"], "wire": item["wire"].hex(" ").upper()})
    return out


def monitor_frames(objects):
    return [{"direction": o["direction"], "lost": o.get("lost", False), "address": o.get("address"),
             "type": o.get("type"), "sequence": o.get("sequence"), "payload": o["payload"], "check": o["check"],
             "check_ok": o["check"] == "ok", "wire": o["wire"]}
            for o in objects if o["kind"] == "frame"]


def pcap_file(records):
    """A pcap file of (time_us, direction, lost, bytes) records, made here
    from the format, independently of the tool's writer."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 147)
    for time_us, direction, lost, data in records:
        body = bytes([1, DIRECTIONS[direction], 1 if lost else 0, 0]) + data
        out += struct.pack("<IIII", time_us // 1000000, time_us % 1000000, len(body), len(body)) + body
    return out


def read_pcap(path):
    """The records of a pcap file as the tool writes it (little-endian,
    microseconds): (time_us, direction name, lost, bytes) each."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, _, _, link = struct.unpack_from("<IHHiIII", data)
    check(magic == 0xA1B2C3D4 and link == 147, "not a little-endian pcap of link type 147: %r" % data[:24])
    records, at = [], 24
    while at < len(data):
        seconds, micros, size, _ = struct.unpack_from("<IIII", data, at)
        body = data[at + 16:at + 16 + size]
        check(len(body) == size and size >= 4 and body[0] == 1, "a bad record at %d" % at)
        records.append((seconds * 1000000 + micros, NAMES[body[1]], body[2] & 1 == 1, body[4:]))
        at += 16 + size
    return records


# ---------------------------------------------------------------- framing

@test
def dissector_frames_runs_as_the_monitor_does():
    # The same runs in a capture of the monitor's and in a pcap file: the
    # monitor's decode and the dissector find the same frames, stray bytes,
    # unfinished and discarded packets, with the same wire bytes, whatever
    # the runs' boundaries.
    data = packet(1, DATA, 1, b"abc")
    answer = packet(1, RESPONSE, 1, b"cba")
    dle_heavy = packet(16, DATA, 2, b"\x10\x10")          # DLE in address, payload and check
    damaged = bytearray(packet(2, DATA, 3, b"xyz"))
    damaged[6] ^= 0x40                                     # bad sum
    swapped = bytearray(packet(2, DATA, 4, b"pq"))
    swapped[4], swapped[5] = swapped[5], swapped[4]        # bad second sum
    runs = []
    # A packet split at every position, the other direction between the halves.
    for cut in range(1, len(dle_heavy)):
        runs += [("a->b", False, dle_heavy[:cut]), ("b->a", False, answer), ("a->b", False, dle_heavy[cut:])]
    # A packet in three records.
    three = len(runs)
    runs += [("b->a", False, answer[:3]), ("a->b", False, data), ("b->a", False, answer[3:6]),
             ("b->a", False, answer[6:])]
    runs += [
        ("a->b", False, b"\x55\x56" + data + b"\x10\x41\x57"),            # stray around a packet, a DLE pair outside
        ("a->b", False, b"\x58\x10"), ("a->b", False, b"\x02" + data[2:]),  # a lone DLE that opens the next packet
        ("b->a", False, answer[:5] + answer),                              # unfinished: cut off by the next DLE STX
        ("a->b", False, data[:6] + b"\x10\x41" + data[6:]),                # a dropped DLE pair inside a packet
        ("a->b", False, b"\x10\x02" + b"\x41" * 300 + b"\x10\x03"),       # overlong, then stray
        ("a->b", True, data[:5]), ("a->b", False, data[:7]),               # lost bytes framed apart
        ("a->b", True, data[5:]), ("a->b", False, data[7:]),
        ("b->a", False, bytes(damaged) + bytes(swapped) + b"\x10\x02\x01\x10\x03"),  # bad sum, second sum, short
        ("b->a", False, b"\x10"), ("b->a", False, b"\x10" + answer),      # DLE DLE outside a packet
    ]
    with tempfile.TemporaryDirectory() as work:
        sides = {"a->b": 0, "b->a": 1}
        timed = [(1000 * i, d, lost, b) for i, (d, lost, b) in enumerate(runs)]
        capture = write_file(work, "cap", capture_text([(t, sides[d], b, lost) for t, d, lost, b in timed],
                                                       end=1000 * len(runs)))
        r = klov(["decode", "--capture", capture, "--json"])
        check(r.returncode == 1, "the monitor's decode of the damaged runs: exit %d %s" % (r.returncode, text(r.stderr)))
        events = [json.loads(line) for line in text(r.stdout).splitlines()]
        pcap = write_file(work, "runs.pcap", pcap_file([(1_700_000_000_000_000 + t, d, lost, b)
                                                         for t, d, lost, b in timed]))
        records, _ = tshark_pdml(pcap)
    check(len(records) == len(runs), "tshark shows %d records of %d" % (len(records), len(runs)))
    # The first part of a packet split across records is shown as such;
    # the monitor reports nothing until the packet is complete.
    shown = [{"kind": i["kind"], "direction": r["direction"], "lost": r["lost"], "wire": i["wire"].hex(" ").upper()}
             for r in records for i in r["items"] if i["kind"] != "continues"]
    expected = [{"kind": e["kind"], "direction": e["direction"], "lost": e.get("lost", False), "wire": e["wire"]}
                for e in events]
    check(shown == expected, "the dissector's items differ from the monitor's events:\n%s" %
          "\n".join("%r\n%r" % (s, x) for s, x in zip(shown, expected) if s != x)[:3000])
    check(frames_of(records) == monitor_frames(events), "the frames' fields differ from the monitor's:\n%s" %
          "\n".join("%r\n%r" % (s, x) for s, x in zip(frames_of(records), monitor_frames(events)) if s != x)[:3000])
    checks = [f["check"] for f in frames_of(records)]
    check(checks.count("bad sum") == 1 and checks.count("bad second sum") == 1 and checks.count("short") == 1,
          "the three failed checks: %r" % checks)
    check(all(f["check_ok"] == (f["check"] == "ok") for f in frames_of(records)), "check_ok disagrees with check")
    dropped = [i for r in records for i in r["items"] if i.get("dropped_pairs")]
    check(len(dropped) == 1, "one frame with a dropped DLE pair: %r" % dropped)
    # The split packet: each record with its second half shows it whole.
    halves = [(n, r) for n, r in enumerate(records[:3 * (len(dle_heavy) - 1)], 1) if r["direction"] == "a->b"]
    for k in range(len(dle_heavy) - 1):
        (first_number, first), (_, second) = halves[2 * k], halves[2 * k + 1]
        check(second.get("begins_in") == first_number, "the packet completed in %r begins in frame %d" %
              (second, first_number))
        check([i["kind"] for i in first["items"]] == ["continues"] and first["items"][0]["wire"] == dle_heavy[:k + 1],
              "cut after %d bytes, the first half: %r" % (k + 1, first["items"]))
        check([(i["kind"], i.get("address"), i.get("payload")) for i in second["items"]] ==
              [("frame", 16, b"\x10\x10")], "cut after %d bytes, the second half: %r" % (k + 1, second["items"]))
    # The packet in three records: frame numbers count from 1.
    check([i["kind"] for i in records[three + 2]["items"]] == ["continues"] and
          records[three + 2].get("begins_in") == three + 1, "the middle of three: %r" % records[three + 2])
    check(records[three + 3]["items"][0]["wire"] == answer and records[three + 3].get("begins_in") == three + 1,
          "the last of three: %r" % records[three + 3])


# ---------------------------------------------------------------- live captures

def exchange_through_monitor(work, count, *monitor_args):
    """A master and a slave through klov monitor with --json, --capture and
    --pcap: the monitor's JSON lines, its capture and the wall-clock span."""
    pcap = os.path.join(work, "line.pcap")
    capture = os.path.join(work, "line.cap")
    started = time.time()
    monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--json", "--capture", capture,
                       "--pcap", pcap, *monitor_args], stdout_file=os.path.join(work, "out"))
    try:
        m = LINE_READY.match(monitor.err_line())
        check(m, "no ready line from klov monitor")
        slave = monitor_cli.start_slave(m.group(2))
        try:
            payloads, master = monitor_cli.run_master(m.group(1), count, "--timeout", "300")
        finally:
            slave.stop(signal.SIGTERM)
    finally:
        rc, lines, err = monitor.stop()
    ended = time.time()
    check(rc == 130, "monitor exit %d after SIGINT: %s" % (rc, err))
    check(master.returncode == 0, "master: %s %s" % (text(master.stdout), text(master.stderr)))
    return payloads, [json.loads(line) for line in lines], pcap, capture, started, ended


@test
def tshark_shows_the_monitors_frames_with_one_failed_check():
    count = 6
    with tempfile.TemporaryDirectory() as work:
        payloads, watched, pcap, capture, started, ended = exchange_through_monitor(
            work, count, "--damage-packet", "a:3")
        records, _ = tshark_pdml(pcap)
        with open(capture) as f:
            parsed = f.read().splitlines()
        written = read_pcap(pcap)
        decoded = klov(["decode", pcap, "--json"])
        replayed = klov(["decode", "--capture", pcap, "--json"])
        # The same capture as Wireshark's editcap writes it, in pcapng and
        # in pcap with nanoseconds: klov decode reads the same from each.
        for form in ("pcapng", "nsecpcap"):
            converted = os.path.join(work, "line." + form)
            r = subprocess.run(["editcap", "-F", form, pcap, converted], capture_output=True, timeout=HANG_GUARD_S)
            check(r.returncode == 0, "editcap -F %s: %s" % (form, text(r.stderr)))
            again = klov(["decode", converted, "--json"])
            check((again.returncode, again.stdout) == (decoded.returncode, decoded.stdout),
                  "klov decode of the %s copy differs: %s" % (form, text(again.stderr)))
            again = klov(["decode", "--capture", converted, "--json"])
            check((again.returncode, again.stdout) == (replayed.returncode, replayed.stdout),
                  "klov decode --capture of the %s copy differs: %s" % (form, text(again.stderr)))
    expected = monitor_frames(watched)
    shown = frames_of(records)
    check(shown == expected, "tshark's frames differ from the monitor's:\n%s" %
          "\n".join("%r\n%r" % (s, x) for s, x in zip(shown, expected) if s != x)[:3000])
    failed = [f for f in shown if not f["check_ok"]]
    check(len(failed) == 1 and failed[0]["direction"] == "a->b", "one failed check, the damaged data packet: %r" %
          failed)
    check([f["type"] for f in shown[:2]] == ["init", "ack"], "the initialize first: %r" % shown[:2])
    sent = [bytes.fromhex(f["payload"]) for f in shown if f["direction"] == "a->b" and f["check_ok"] and
            f["type"] == "data"]
    answered = [bytes.fromhex(f["payload"]) for f in shown if f["direction"] == "b->a" and f["type"] == "response"]
    check(sent == payloads and answered == [p[::-1] for p in payloads],
          "the payloads both ways: %r, %r" % (sent, answered))

    # One record per run the monitor saw, with its bytes and direction, at
    # the wall-clock time of the run: the monitor's time since its start
    # plus one offset, within the time the test ran; tshark reads the same
    # times.
    runs = [line.split() for line in parsed if line.startswith(("run ", "lost "))]
    check(len(runs) == len(written) == len(records), "%d records for %d runs" % (len(written), len(runs)))
    offsets = set()
    for run, (time_us, direction, lost, wire), record in zip(runs, written, records):
        check((direction, lost, wire.hex().upper()) == ("a->b" if run[2] == "0" else "b->a", run[0] == "lost",
                                                         "".join(run[3:])), "a record: %r against %r" % (wire, run))
        check(record["time_us"] == time_us and record["direction"] == direction, "tshark reads %r" % record)
        offsets.add(time_us - int(run[1]))
    check(max(offsets) - min(offsets) <= 1, "the records' times are not the runs' times: %r" % sorted(offsets))
    check(started * 1e6 <= written[0][0] and written[-1][0] <= ended * 1e6,
          "the records' times are not wall-clock: %d..%d not within %.0f..%.0f" %
          (written[0][0], written[-1][0], started * 1e6, ended * 1e6))
    check(all(a[0] <= b[0] for a, b in zip(written, written[1:])), "times run backwards")

    # klov decode frames each direction of the pcap on its own.
    check(decoded.returncode == 1, "decode of the pcap with a damaged packet: exit %d %s" %
          (decoded.returncode, text(decoded.stderr)))
    objects = [json.loads(line) for line in text(decoded.stdout).splitlines()]
    for direction in ("a->b", "b->a"):
        got = [(o["address"], o["type"], o["sequence"], o["payload"], o["check"] == "ok", o["wire"])
               for o in objects if o.get("kind") == "frame" and o["direction"] == direction]
        want = [(f["address"], f["type"], f["sequence"], f["payload"], f["check_ok"], f["wire"])
                for f in expected if f["direction"] == direction]
        check(got == want, "klov decode of the pcap, %s: %r against %r" % (direction, got, want))
    check(objects[-1]["kind"] == "summary" and objects[-1]["failing"] == 1, "decode's summary: %r" % objects[-1])

    # klov decode --capture replays the pcap into the monitor's own lines,
    # marks included, its times counted from the first record.
    check(replayed.returncode == 1, "decode --capture of the pcap: exit %d %s" %
          (replayed.returncode, text(replayed.stderr)))
    again = [json.loads(line) for line in text(replayed.stdout).splitlines()]
    check(len(again) == len(watched), "%d lines replayed of %d" % (len(again), len(watched)))
    shifts = {w["time_us"] - a["time_us"] for w, a in zip(watched, again)}
    check(max(shifts) - min(shifts) <= 1, "the replayed times are not the monitor's: %r" % sorted(shifts))
    check([{k: v for k, v in a.items() if k != "time_us"} for a in again] ==
          [{k: v for k, v in w.items() if k != "time_us"} for w in watched], "the replay differs from the monitor")


@test
def a_capture_cut_by_sigkill_opens():
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "line.pcap")
        monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--pcap", pcap],
                          stdout_file=os.path.join(work, "out"))
        slave = master = None
        try:
            m = LINE_READY.match(monitor.err_line())
            check(m, "no ready line from klov monitor")
            slave = monitor_cli.start_slave(m.group(2))
            master = subprocess.Popen([KLOV, "master", "--port", m.group(1), "--address", "1", "--count", "100000",
                                       "--text", "a payload long enough to be read in pieces", "--timeout", "300",
                                       "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Killed while the exchanges go on, after a few hundred records.
            deadline = time.time() + 20
            while os.path.getsize(pcap) < 20000 and time.time() < deadline:
                time.sleep(0.02)
            check(os.path.getsize(pcap) >= 20000, "the capture did not grow")
            monitor.proc.kill()
            monitor.proc.wait(timeout=HANG_GUARD_S)
        finally:
            for p in (master, slave and slave.proc):
                if p and p.poll() is None:
                    p.kill()
                    p.wait(timeout=HANG_GUARD_S)
            monitor.stop(signal.SIGKILL)
        # Each record is one write. The kernel alone may cut one: it ends a
        # killed process's write between two pages of the file, so a cut
        # record is the last one and ends the file on a page boundary.
        with open(pcap, "rb") as f:
            content = f.read()
        size, whole = len(content), monitor_cli.pcap_whole_records_end(content)
        if whole != size:
            check(size % 4096 == 0, "a record is cut at byte %d of %d, not where the kernel ends a killed write" %
                  (whole, size))
            os.truncate(pcap, whole)
        records, err = tshark_pdml(pcap)
        check("cut short" not in err and "damaged" not in err, "tshark finds the capture cut or damaged: %s" % err)
        frames = frames_of(records)
        check(len(frames) > 100 and all(f["check_ok"] for f in frames), "%d frames, all good" % len(frames))
        decoded = klov(["decode", pcap])
        check("cut short" not in text(decoded.stderr), "klov decode finds it cut: %s" % text(decoded.stderr))
        check(decoded.returncode in (0, 1) and text(decoded.stdout).count("checksum ok") == len(frames),
              "klov decode of the killed capture: exit %d, %s" % (decoded.returncode, text(decoded.stdout)[-300:]))


@test
def bridge_master_and_slave_write_their_own_captures():
    # master -v --pcap on the bridge's virtual port, the bridge with --pcap
    # on one end of a line, the slave with --pcap alone (no trace printed)
    # on the other.
    count = 4
    with tempfile.TemporaryDirectory() as work:
        paths = {name: os.path.join(work, name + ".pcap") for name in ("bridge", "master", "slave")}
        line = Process(["line"])
        try:
            m = LINE_READY.match(line.line())
            check(m, "no ready line from klov line")
            link = os.path.join(work, "port")
            bridge = Process(["bridge", m.group(1), "--link", link, "--pcap", paths["bridge"]],
                             stdout_file=os.path.join(work, "bridge.out"))
            try:
                check(bridge.err_line().startswith("klov: bridge ready"), "the bridge did not start")
                slave = Process(["slave", "--port", m.group(2), "--address", "7", "--echo", "--pcap", paths["slave"]])
                try:
                    check(slave.line().startswith("slave at address 7"), "the slave did not start")
                    master = klov(["master", "--port", link, "--address", "7", "--count", str(count), "--text",
                                   "ping", "-v", "--json", "--pcap", paths["master"]])
                finally:
                    _, slave_lines, _ = slave.stop(signal.SIGTERM)
            finally:
                bridge.stop(signal.SIGTERM)
        finally:
            line.stop(signal.SIGTERM)
        check(master.returncode == 0, "master: %s" % text(master.stderr))
        shown = {name: frames_of(tshark_pdml(path)[0]) for name, path in paths.items()}
    traced = [o for o in map(json.loads, text(master.stdout).splitlines()) if o.get("kind") == "frame"]
    check([(f["direction"], f["type"], f["sequence"], f["wire"]) for f in shown["master"]] ==
          [(o["direction"], o["type"], o["sequence"], o["wire"]) for o in traced],
          "the master's capture against its trace: %r" % shown["master"])
    check({f["direction"] for f in shown["master"]} == {"tx", "rx"} and
          {f["direction"] for f in shown["slave"]} == {"tx", "rx"} and
          {f["direction"] for f in shown["bridge"]} == {"dev>lnk", "lnk>dev"}, "the directions of each capture")

    def wires(name, direction):
        return [f["wire"] for f in shown[name] if f["direction"] == direction]

    # What the master sent crossed the bridge to the device and reached the
    # slave, and the slave's answers came back the same way.
    check(wires("master", "tx") == wires("bridge", "lnk>dev") == wires("slave", "rx"), "the master's packets")
    check(wires("slave", "tx") == wires("bridge", "dev>lnk") == wires("master", "rx"), "the slave's answers")
    check(len(wires("slave", "tx")) == count + 1, "a reset and %d answers: %r" % (count, wires("slave", "tx")))
    check(all(not line.startswith(("{", " ")) and " us " not in line for line in slave_lines),
          "the slave printed a trace without -v: %r" % slave_lines)


@test
def a_bridge_capture_outlives_the_loss_of_its_device():
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "bridge.pcap")
        line = Process(["line"])
        m = LINE_READY.match(line.line())
        check(m, "no ready line from klov line")
        link = os.path.join(work, "port")
        bridge = Process(["bridge", m.group(1), "--link", link, "--pcap", pcap])
        try:
            check(bridge.err_line().startswith("klov: bridge ready"), "the bridge did not start")
            slave = monitor_cli.start_slave(m.group(2), "--echo")
            try:
                master = klov(["master", "--port", link, "--address", "1", "--count", "3", "--text", "abc"])
            finally:
                slave.stop(signal.SIGTERM)
            check(master.returncode == 0, "master: %s" % text(master.stderr))
            # The line's end takes the bridge's device with it.
            line.stop(signal.SIGTERM)
            bridge.proc.wait(timeout=HANG_GUARD_S)
        finally:
            rc, _, err = bridge.stop()
            line.stop(signal.SIGTERM)
        check(rc == 1 and "device lost" in err, "bridge exit %d: %s" % (rc, err))
        records, err = tshark_pdml(pcap)
    check("cut short" not in err, "tshark finds the capture cut: %s" % err)
    frames = frames_of(records)
    check([(f["direction"], f["type"]) for f in frames] ==
          [("lnk>dev", "init"), ("dev>lnk", "ack")] + [("lnk>dev", "data"), ("dev>lnk", "response")] * 3,
          "the reset and three exchanges: %r" % [(f["direction"], f["type"]) for f in frames])


@test
def a_note_of_a_lost_device_ends_what_was_open_in_tshark_and_decode():
    # A slave's capture: a packet cut by the loss of its device, the note of
    # the loss and of the reopening, then a whole packet.
    data = monitor_cli.packet(1, monitor_cli.DATA, 1, b"abc")
    lost = "/tmp/x: device lost (Input/output error)"
    note = struct.pack("<IIII", 0, 2000, 4 + len(lost), 4 + len(lost)) + bytes([1, 5, 2, 0]) + lost.encode()
    content = pcap_file([(1000, "rx", False, data[:5])]) + note + pcap_file([(3000, "rx", False, data)])[24:]
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "slave.pcap")
        with open(path, "wb") as f:
            f.write(content)
        r = subprocess.run(["tshark", "-n", "-X", "lua_script:" + LUA, "-r", path, "-T", "pdml"],
                           capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 0 and "Lua Error" not in text(r.stdout), "tshark: %s" % text(r.stderr))
        packets = list(ElementTree.fromstring(r.stdout).iter("packet"))
        check(len(packets) == 3, "three records, got %d" % len(packets))
        shown = field(packets[1], "klov.note")
        check(shown is not None and shown.get("show") == lost, "the note is not shown: %r" %
              (shown.get("show") if shown is not None else None))
        check(field(packets[0], "klov.continued_in") is None, "a packet open before the note was carried over it")
        after = record_of(packets[2])
        check([i["kind"] for i in after["items"]] == ["frame"] and after["items"][0]["check_ok"],
              "the packet after the note: %r" % after["items"])

        r = klov(["decode", "--capture", path])
        lines = text(r.stdout).splitlines()
        check(len(lines) == 4 and "unfinished" in lines[0] and lines[1].endswith("rx  note  " + lost) and
              " data " in lines[2], "decode: %r" % lines)
        r = klov(["decode", path])
        check("rx  note  " + lost in text(r.stdout), "decode without --capture: %s" % text(r.stdout))


@test
def a_capture_that_cannot_be_written_is_reported():
    with tempfile.TemporaryDirectory() as work:
        r = klov(["monitor", "--link", os.path.join(work, "line"), "--pcap", os.path.join(work, "no", "such.pcap")])
        check(r.returncode == 2 and "cannot write the capture" in text(r.stderr) and
              len(text(r.stderr).splitlines()) == 1, "monitor: exit %d %s" % (r.returncode, text(r.stderr)))
        check(not os.path.lexists(os.path.join(work, "line-a")), "the monitor made its line all the same")
        line = Process(["line"])
        try:
            m = LINE_READY.match(line.line())
            check(m, "no ready line from klov line")
            # /dev/full takes no header: the master stops before it sends.
            r = klov(["master", "--port", m.group(1), "--address", "1", "--text", "x", "--pcap", "/dev/full"])
        finally:
            line.stop(signal.SIGTERM)
        check(r.returncode == 2 and "cannot write the capture /dev/full: No space left on device" in text(r.stderr),
              "master: exit %d %s" % (r.returncode, text(r.stderr)))


@test
def a_live_capture_whose_reader_leaves_stops_alone():
    # Wireshark reading a FIFO live, then closed: the capture stops, the
    # line goes on, and the end says so (exit 1), without a SIGPIPE.
    with tempfile.TemporaryDirectory() as work:
        fifo = os.path.join(work, "live")
        os.mkfifo(fifo)
        r = klov(["monitor", "--link", os.path.join(work, "early"), "--pcap", fifo])
        check(r.returncode == 2 and "No such device or address" in text(r.stderr),
              "a FIFO without a reader: exit %d %s" % (r.returncode, text(r.stderr)))
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--pcap", fifo],
                          stdout_file=os.path.join(work, "out"))
        try:
            m = LINE_READY.match(monitor.err_line())
            check(m, "no ready line from klov monitor")
            header = b""
            deadline = time.time() + 10
            while len(header) < 24 and time.time() < deadline:
                try:
                    header += os.read(reader, 24 - len(header))
                except BlockingIOError:
                    time.sleep(0.01)
            check(header[:4] == b"\xd4\xc3\xb2\xa1", "the FIFO got no pcap header: %r" % header)
            os.close(reader)
            reader = None
            slave = monitor_cli.start_slave(m.group(2))
            try:
                payloads, master = monitor_cli.run_master(m.group(1), 3, "--timeout", "2000")
            finally:
                slave.stop(signal.SIGTERM)
        finally:
            if reader is not None:
                os.close(reader)
            rc, lines, err = monitor.stop()
        check(master.returncode == 0 and len(monitor_cli.answers(master)) == 3,
              "the line did not go on without its capture: %s %s" % (text(master.stdout), text(master.stderr)))
        # Said when it happened, before the line stopped, and again at the end.
        stop = err.find("the capture %s stopped: its reader went away (Broken pipe)" % fifo)
        check(0 <= stop < err.find("line stopped:"), "the stop was not said when it happened: %s" % err)
        check(rc == 1 and "could not be written in full: its reader went away (Broken pipe)" in err,
              "monitor exit %d: %s" % (rc, err))


@test
def a_live_capture_whose_reader_stalls_stops_alone():
    # A reader that opens the FIFO and never reads: once the FIFO is full,
    # each record is waited for a bounded time, then the capture stops and
    # the line goes on.
    with tempfile.TemporaryDirectory() as work:
        fifo = os.path.join(work, "live")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
            monitor = Process(["monitor", "--link", os.path.join(work, "line"), "--pcap", fifo],
                              stdout_file=os.path.join(work, "out"))
            try:
                m = LINE_READY.match(monitor.err_line())
                check(m, "no ready line from klov monitor")
                slave = monitor_cli.start_slave(m.group(2))
                try:
                    payloads, master = monitor_cli.run_master(m.group(1), 300, "--timeout", "2000")
                finally:
                    slave.stop(signal.SIGTERM)
            finally:
                rc, lines, err = monitor.stop()
        finally:
            os.close(reader)
        check(master.returncode == 0 and len(monitor_cli.answers(master)) == 300,
              "the line did not go on without its capture: %s" % text(master.stderr))
        check(rc == 1 and "could not be written in full: its reader did not keep up" in err,
              "monitor exit %d: %s" % (rc, err))


def main():
    def add_arguments(parser):
        parser.add_argument("--klov", required=True)
        parser.add_argument("--lua", required=True)

    def configure(args):
        global KLOV, LUA
        KLOV = monitor_cli.KLOV = args.klov
        LUA = args.lua
        if subprocess.run(["sh", "-c", "command -v tshark"], capture_output=True).returncode != 0:
            if os.environ.get("CI"):
                raise SystemExit("FAIL: tshark is not installed (scripts/setup installs it)")
            print("SKIP: tshark is not installed (scripts/setup installs it)")
            raise SystemExit(SKIPPED)

    return run_test(add_arguments, configure)


if __name__ == "__main__":
    sys.exit(main())
