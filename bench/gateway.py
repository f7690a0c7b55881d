#!/usr/bin/env python3
"""The gateway's benchmark rows: one mosquitto on 127.0.0.1, virtual lines,
klov slaves, klov-gateway, against klov master on the same lines in the same
run.

  request   request/response through the broker against klov master doing
            the same exchange on the same line (115 200 baud paced, 16-byte
            payload, echoed): the time the gateway and the broker add, p50
            and p99 (goal: p50 under 1 ms).
  scale     G gateway processes of L virtual lines with S slaves each, every
            slave polled every second: the share of the answers published,
            the p99 of poll-to-publish, the CPU time per exchange of the
            gateways against klov master --interval on the same lines, and
            the memory of a line.

Usage: bench/gateway.py BUILD_DIR [--smoke] [--scale GxLxS]

Prints table rows of bench/run's table. The scale run's default is the
issue's 8x32x4 (1 024 slaves, 1 280 processes of klov); --smoke runs a few
requests and 1x2x2.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

PAYLOAD = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"
PAGE = os.sysconf("SC_PAGE_SIZE")
# The longest wait for a process to say it is ready, or for the broker's
# next message: a bound for a machine under load, where a stuck run ends
# with an error instead of hanging.
PATIENCE = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-p * len(ordered) // 100))))
    return ordered[rank - 1]


def cpu_seconds(pid):
    """The CPU time of every thread of the process, in nanoseconds' detail
    (the scheduler's count: a master's exchange takes a fraction of a
    clock tick)."""
    total = 0
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, task, "schedstat")) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def rss_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


class Mqtt:
    """The least of an MQTT 3.1.1 client: connect, subscribe at QoS 0,
    publish at QoS 0, read publishes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        client = b"klov-bench-%d" % os.getpid()
        self._send(0x10, b"\x00\x04MQTT\x04\x02\x00\x3c" + struct.pack(">H", len(client)) + client)
        kind, _ = self._packet()
        assert kind == 0x20, "no CONNACK"

    @staticmethod
    def _length(n):
        out = b""
        while True:
            byte = n % 128
            n //= 128
            out += bytes([byte | (0x80 if n else 0)])
            if not n:
                return out

    def _send(self, header, body):
        self.sock.sendall(bytes([header]) + self._length(len(body)) + body)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the broker closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _packet(self):
        header = self._read(1)[0]
        length, shift = 0, 0
        while True:
            byte = self._read(1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return header & 0xF0, self._read(length)

    def subscribe(self, topic):
        t = topic.encode()
        self._send(0x82, b"\x00\x01" + struct.pack(">H", len(t)) + t + b"\x00")
        while self._packet()[0] != 0x90:
            pass

    def publish(self, topic, payload):
        t = topic.encode()
        self._send(0x30, struct.pack(">H", len(t)) + t + payload.encode())

    def message(self):
        while True:
            kind, body = self._packet()
            if kind == 0x30:
                n = struct.unpack(">H", body[:2])[0]
                return body[2:2 + n].decode(), body[2 + n:].decode()


class Run:
    def __init__(self, build):
        self.klov = os.path.join(build, "tools", "klov", "klov")
        self.gateway = os.path.join(build, "tools", "gateway", "klov-gateway")
        self.work = tempfile.mkdtemp(prefix="klov-gateway-bench-")
        self.procs = []
        self.port = free_port()
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            import pwd
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\nset_tcp_nodelay true\n"
                    "user %s\n" % (self.port, pwd.getpwuid(os.getuid()).pw_name))
        self.start(["mosquitto", "-c", conf])
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.close()
                    sys.exit("bench/gateway.py: mosquitto does not listen on port %d" % self.port)
                time.sleep(0.02)

    def start(self, args, ready=None):
        """Starts ARGS; given READY, its output goes to a file and this waits
        until the file holds READY (a process's ready line)."""
        if ready is None:
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            return p
        path = os.path.join(self.work, "out%d" % len(self.procs))
        with open(path, "wb") as out:
            p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        deadline = time.monotonic() + PATIENCE
        while True:
            with open(path, errors="replace") as f:
                said = f.read()
            if ready in said:
                return p
            if p.poll() is not None or time.monotonic() > deadline:
                sys.exit("bench/gateway.py: %s did not say %r: %s" % (" ".join(args[:2]), ready, said))
            time.sleep(0.05)

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def request_row(run, count):
    """Added time of a request through the broker, against klov master."""
    link = os.path.join(run.work, "req")
    run.start([run.klov, "line", "--link", link, "--baud", "115200"], ready="line ready")
    run.start([run.klov, "slave", "--port", link + "-b", "--baud", "115200", "--address", "1", "--echo"],
              ready=", ready")
    r = subprocess.run([run.klov, "master", "--port", link + "-a", "--baud", "115200", "--address", "1",
                        "--data", PAYLOAD, "--count", str(count), "--json"], capture_output=True, check=True)
    master = [json.loads(l)["round_trip_us"] / 1000 for l in r.stdout.decode().splitlines()
              if '"kind":"exchange"' in l]
    config = os.path.join(run.work, "req.yaml")
    with open(config, "w") as f:
        f.write("gateway: bench\nbroker: {host: 127.0.0.1, port: %d}\nmetrics: {interval: 0}\nlines:\n"
                "  - name: l\n    port: %s-a\n    baud: 115200\n    slaves:\n"
                "      - {name: s, address: 1, interval: 1min}\n" % (run.port, link))
    gw = run.start([run.gateway, "--config", config])
    client = Mqtt(run.port)
    client.subscribe("bench/status")
    client.subscribe("klov/bench/l/s/response")
    client.subscribe("klov/bench/l/s/status")
    while client.message() != ("klov/bench/l/s/status", "online"):
        pass
    through = []
    for n in range(count):
        began = time.perf_counter()
        client.publish("klov/bench/l/s/request", '{"data": "%s", "correlation": %d}' % (PAYLOAD, n))
        while True:
            topic, payload = client.message()
            if topic.endswith("/response") and json.loads(payload).get("correlation") == n:
                break
        through.append((time.perf_counter() - began) * 1000)
    run.stop(gw)
    m50, m99 = statistics.median(master), percentile(master, 99)
    g50, g99 = statistics.median(through), percentile(through, 99)
    return ("| Request/response through the broker (115200 baud, 16 B echoed, %d requests): time added at p50 "
            "(goal: under 1 ms); round trip p50 / p99 | +%.2f ms; %.2f / %.2f ms | klov master's exchange "
            "%.2f / %.2f ms | %.3f |" % (count, g50 - m50, g50, g99, m50, m99, g50 / m50))


def scale_row(run, gateways, lines, slaves, seconds, settle=1.0):
    """G x L x S slaves polled every second: published share, poll-to-publish
    p99, CPU per exchange against klov master --interval, memory per line."""
    prefixes = []
    for g in range(gateways):
        for l in range(lines):
            prefix = os.path.join(run.work, "g%dl%d" % (g, l))
            prefixes.append(prefix)
            run.start([run.klov, "bus", "--ports", str(slaves + 1), "--link", prefix])
    time.sleep(settle)
    deadline = time.monotonic() + PATIENCE
    for prefix in prefixes:
        while not os.path.exists("%s-%d" % (prefix, slaves + 1)):
            if time.monotonic() > deadline:
                sys.exit("bench/gateway.py: the bus %s made no links" % prefix)
            time.sleep(0.05)
        for s in range(slaves):
            run.start([run.klov, "slave", "--port", "%s-%d" % (prefix, s + 2), "--address", str(s + 1), "--echo",
                       "-q"])
    time.sleep(2 * settle)

    # The gateways, each polling its lines' slaves every second.
    configs = []
    for g in range(gateways):
        text = "gateway: g%d\nbroker: {host: 127.0.0.1, port: %d}\nmetrics: {interval: 0}\nlines:\n" % (g, run.port)
        for l in range(lines):
            text += "  - name: l%d\n    port: %s-1\n    slaves:\n" % (l, prefixes[g * lines + l])
            for s in range(slaves):
                text += "      - {name: s%d, address: %d, poll: \"01 02 03 04\", interval: 1s}\n" % (s, s + 1)
        path = os.path.join(run.work, "g%d.yaml" % g)
        with open(path, "w") as f:
            f.write(text)
        configs.append(path)
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(run.port), "-t", "klov/+/+/+/answer", "-F", "%U %p"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run.procs.append(sub)
    received = []
    counting = threading.Event()

    def read():
        for raw in sub.stdout:
            if counting.is_set():
                received.append(raw)
    threading.Thread(target=read, daemon=True).start()
    time.sleep(0.5 * settle)
    gws = [run.start([run.gateway, "--config", c]) for c in configs]
    time.sleep(3 * settle)  # every line opened, every slave initialized
    cpu0 = sum(cpu_seconds(p.pid) for p in gws)
    counting.set()
    time.sleep(seconds)
    counting.clear()
    gw_cpu = sum(cpu_seconds(p.pid) for p in gws) - cpu0
    rss = [rss_bytes(p.pid) for p in gws]
    answers = list(received)
    for p in gws:
        run.stop(p)
    # One gateway of one line of the same slaves: the memory before lines.
    one = os.path.join(run.work, "one.yaml")
    with open(one, "w") as f:
        f.write("gateway: one\nbroker: {host: 127.0.0.1, port: %d}\nmetrics: {interval: 0}\nlines:\n"
                "  - name: l0\n    port: %s-1\n    slaves:\n      - {name: s0, address: 1, interval: 1s}\n"
                % (run.port, prefixes[0]))
    single = run.start([run.gateway, "--config", one])
    time.sleep(1.5 * settle)
    rss_one = rss_bytes(single.pid)
    run.stop(single)

    delays = []
    for raw in answers:
        stamp, payload = raw.decode().split(" ", 1)
        answer = json.loads(payload)
        t = answer["time"]
        answered = time.mktime(time.strptime(t[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone + int(t[20:23]) / 1000
        delays.append((float(stamp) - answered) * 1000 + answer["answer_ms"])
    expected = gateways * lines * slaves * seconds
    gw_per = gw_cpu / max(1, len(answers)) * 1e6

    # The reference: a klov master per line polling its slaves in turn, each
    # slave every second.
    addresses = ",".join(str(s + 1) for s in range(slaves))
    masters = [run.start([run.klov, "master", "--port", prefix + "-1", "--address", addresses, "--data", "01 02 03 04",
                          "--interval", str(1000 // slaves), "-q"]) for prefix in prefixes]
    time.sleep(2 * settle)
    cpu0 = sum(cpu_seconds(p.pid) for p in masters)
    time.sleep(seconds)
    master_cpu = sum(cpu_seconds(p.pid) for p in masters) - cpu0
    for p in masters:
        run.stop(p)
    master_per = master_cpu / expected * 1e6
    per_line = (sum(rss) / gateways - rss_one) / max(1, lines - 1) / 1024
    return ("| Scale: %d gateways x %d lines x %d slaves polled every second, %d s: answers published %d of %d "
            "(%.3f), poll-to-publish p99 %.1f ms, memory %.0f KiB per line; CPU per exchange of the gateways "
            "| %.1f us | klov master --interval on the same lines %.1f us | %.2f |"
            % (gateways, lines, slaves, seconds, len(answers), expected, len(answers) / expected,
               percentile(delays, 99) if delays else 0, per_line, gw_per, master_per, gw_per / master_per if master_per else 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--scale", default=None, help="GATEWAYSxLINESxSLAVES (default 8x32x4)")
    args = parser.parse_args()
    gateways, lines, slaves = (int(x) for x in (args.scale or ("1x2x2" if args.smoke else "8x32x4")).split("x"))
    run = Run(args.build)
    try:
        print(request_row(run, 20 if args.smoke else 1000))
        sys.stdout.flush()
        print(scale_row(run, gateways, lines, slaves, 2 if args.smoke else 10, 0.3 if args.smoke else 1.0))
    finally:
        run.close()


if __name__ == "__main__":
    main()
