#!/usr/bin/env python3
"""Tests of klov-gateway against a real broker and virtual lines.

Usage: gateway_test.py --klov PATH --gateway PATH TEST

Each test starts its own mosquitto on 127.0.0.1 on a free port with a
config file of its own, its own `klov bus` or `klov line` with `klov slave`
processes, and the gateway, and stops them all. What the gateway publishes
is read with mosquitto_sub, requests go in with mosquitto_pub and
mosquitto_rr.
"""
import json
import os
import pwd
import queue
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from harness import HANG_GUARD_S, Failure, check, main as run_test, test  # noqa: E402

KLOV = ""
GATEWAY = ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure("%s ended early: %s" % (what, proc.stderr.read().decode(errors="replace")))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise Failure("%s does not listen on %d" % (what, port))


class Broker:
    """A mosquitto of the test's own, on a free port of 127.0.0.1."""

    def __init__(self, work, extra="", port=None, tls=False):
        self.port = port or free_port()
        self.work = work
        self.extra = extra
        self.tls = tls
        self.proc = None
        self.start()

    def start(self):
        conf = os.path.join(self.work, "mosquitto-%d.conf" % self.port)
        with open(conf, "w") as f:
            # As root mosquitto would become the user mosquitto, who cannot
            # read the test's private directory.
            f.write("listener %d 127.0.0.1\npersistence false\nuser %s\n" %
                    (self.port, pwd.getpwuid(os.getuid()).pw_name))
            f.write(self.extra or "allow_anonymous true\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(self.port, self.proc, "mosquitto")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=HANG_GUARD_S)
        self.proc = None

    def client_args(self):
        return ["-h", "127.0.0.1", "-p", str(self.port)]


class Subscriber:
    """mosquitto_sub on topics; each message as (retained, topic, correlation
    data, payload), read on a thread so that waits have a bound."""

    def __init__(self, broker, *topics, extra=()):
        # A topic of its own, published to until it comes back: then the
        # subscriptions are in place, and nothing published after this
        # returns is missed.
        self.sync = "test-sync/%d/%d" % (os.getpid(), id(self))
        args = ["mosquitto_sub", *broker.client_args(), "-V", "5", "-F", "%r\t%t\t%D\t%p", *extra, "-t", self.sync]
        for t in topics:
            args += ["-t", t]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.messages = queue.Queue()
        self.seen = []
        self.synced = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 10
        while not self.synced.wait(0.05):
            check(time.monotonic() < deadline and self.proc.poll() is None, "mosquitto_sub does not subscribe")
            subprocess.run(["mosquitto_pub", *broker.client_args(), *extra, "-t", self.sync, "-m", "x"],
                           capture_output=True, timeout=HANG_GUARD_S)

    def _read(self):
        for raw in self.proc.stdout:
            parts = raw.decode(errors="replace").rstrip("\n").split("\t", 3)
            if len(parts) == 4 and parts[1] == self.sync:
                self.synced.set()
            elif len(parts) == 4:
                self.messages.put((parts[0] == "1", parts[1], parts[2], parts[3]))

    def wait(self, predicate, timeout, what):
        """The first message (retained, topic, data, payload) that predicate
        takes, within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no %s within %.1f s; seen: %r" % (what, timeout, [m[1:] for m in self.seen[-12:]]))
            try:
                m = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(m)
            if predicate(m):
                return m

    def topic(self, topic, timeout, what=None, payload=None):
        return self.wait(lambda m: m[1] == topic and (payload is None or m[3] == payload), timeout,
                         what or "%s %s" % (topic, payload or ""))

    def collect(self, seconds):
        """Every message of the next seconds."""
        end = time.monotonic() + seconds
        got = []
        while time.monotonic() < end:
            try:
                got.append(self.messages.get(timeout=max(0.01, end - time.monotonic())))
            except queue.Empty:
                pass
        self.seen += got
        return got

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=HANG_GUARD_S)


class Process:
    def __init__(self, args, **kw):
        self.args = args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    def line(self):
        got = self.proc.stdout.readline()
        if not got:
            raise Failure("%s ended early: %s" % (self.args, self.proc.stderr.read().decode(errors="replace")))
        return got.decode(errors="replace").rstrip("\n")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=HANG_GUARD_S)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


class Plant:
    """What one test runs: a broker, lines, slaves, gateways; all stopped at
    the end, whatever happened."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="klov-gateway-test-")
        self.processes = []
        self.brokers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
        for b in self.brokers:
            b.stop(signal.SIGKILL)
        subprocess.run(["rm", "-rf", self.work])

    def broker(self, **kw):
        b = Broker(self.work, **kw)
        self.brokers.append(b)
        return b

    def klov(self, *args):
        p = Process([KLOV, *args])
        self.processes.append(p)
        return p

    def bus(self, ports):
        prefix = os.path.join(self.work, "bus")
        bus = self.klov("bus", "--ports", str(ports), "--link", prefix)
        bus.line()
        return prefix

    def slave(self, port, address, *how):
        s = self.klov("slave", "--port", port, "--address", str(address), *(how or ("--echo",)))
        s.line()
        return s

    def config(self, text, name="gw.yaml"):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def gateway(self, config):
        g = Process([GATEWAY, "--config", config])
        self.processes.append(g)
        return g

    def subscribe(self, broker, *topics, **kw):
        s = Subscriber(broker, *topics, **kw)
        self.processes.append(s)
        return s


def publish(broker, topic, message, *extra):
    r = subprocess.run(["mosquitto_pub", *broker.client_args(), "-t", topic, "-m", message, *extra],
                       capture_output=True, timeout=HANG_GUARD_S)
    check(r.returncode == 0, "mosquitto_pub %s: %s" % (topic, r.stderr))


def broker_block(broker, gateway="test"):
    return "gateway: %s\nbroker: {host: 127.0.0.1, port: %d}\n" % (gateway, broker.port)


# ---------------------------------------------------------------- the file

GOOD_FILE = """gateway: plant-a
broker: {host: 127.0.0.1, port: 1883}
lines:
  - name: east
    port: /dev/ttyUSB0
    slaves:
      - name: boiler
        address: 1
        poll: "01 02"
        fields:
          - {name: temp, type: int16, scale: 0.1}
"""

# (what, the file, the place and words the message must have)
BAD_FILES = [
    ("unknown key", GOOD_FILE.replace("    port: /dev", "    bauds: 9600\n    port: /dev"),
     ":5:5: unknown key 'bauds' in line 'east'"),
    ("wrong type", GOOD_FILE.replace("port: 1883", "port: many"), ":2:33: port: wrong type, 'many' is not a whole"),
    ("address out of range", GOOD_FILE.replace("address: 1", "address: 256"),
     ":8:18: address: 256 is out of range (0 to 255)"),
    ("duplicate name", GOOD_FILE + "      - {name: boiler, address: 2}\n", ":12:16: duplicate name: slave 'boiler'"),
    ("duplicate address", GOOD_FILE + "      - {name: pump, address: 1}\n", ":12:31: duplicate address: 1"),
    ("payload too long", GOOD_FILE.replace('"01 02"', '"' + "00" * 254 + '"'), ":9:15: poll: payload too long, 254"),
    ("bad hex", GOOD_FILE.replace('"01 02"', '"0g"'), ":9:15: poll: '0g' is not hex"),
    ("field type", GOOD_FILE.replace("int16", "int24"), ":11:32: type: 'int24' is not a field type"),
    ("duplicate key", GOOD_FILE.replace("address: 1\n", "address: 1\n        address: 2\n"),
     ":9:9: duplicate key 'address'"),
    ("not YAML", "lines: [\n", ":2:1: "),
    ("no lines", "gateway: x\n", ":1:1: the file names no lines"),
    ("bad mode", GOOD_FILE.replace("    slaves:", "    mode: 9X1\n    slaves:"), ":6:11: mode: '9X1' is not a line mode"),
    ("bad interval", GOOD_FILE.replace('poll: "01 02"', 'poll: "01"\n        interval: soon'),
     ":10:19: interval: wrong type, 'soon' is not a time"),
    ("missing password file", GOOD_FILE.replace("port: 1883}", "port: 1883, username: u, password_file: /nonexistent/pw}"),
     "/nonexistent/pw: cannot read the password file"),
]


@test
def bad_files_are_refused_with_their_place():
    """A bad file exits 2 with FILE:LINE:COLUMN and what is wrong, before
    anything opens (the port named does not exist); --check of a good file
    says ok and exits 0."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "gw.yaml")
        with open(path, "w") as f:
            f.write(GOOD_FILE)
        r = subprocess.run([GATEWAY, "--config", path, "--check"], capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 0 and b"ok, gateway plant-a, 1 line, 1 slave" in r.stdout,
              "--check of a good file: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        for what, text, expected in BAD_FILES:
            with open(path, "w") as f:
                f.write(text)
            for extra in (["--check"], []):
                r = subprocess.run([GATEWAY, "--config", path, *extra], capture_output=True, timeout=HANG_GUARD_S)
                err = r.stderr.decode(errors="replace")
                check(r.returncode == 2 and err.startswith("klov-gateway: " + (path if expected.startswith(":") else ""))
                      and expected in err and err.count("\n") == 1,
                      "%s %s: exit %d, %r does not say %r" % (what, extra, r.returncode, err, expected))
        r = subprocess.run([GATEWAY, "--config", os.path.join(work, "absent.yaml")], capture_output=True,
                           timeout=HANG_GUARD_S)
        check(r.returncode == 2 and b"absent.yaml: cannot read" in r.stderr, "an absent file: %r" % r.stderr)


# ---------------------------------------------------------------- polls and requests

def two_slaves_file(broker, prefix, extra_line="", extra_top=""):
    return broker_block(broker) + extra_top + """lines:
  - name: east
    port: %s-1
    baud: 115200
%s    slaves:
      - name: boiler
        address: 1
        poll: "00 D7 34 12"
        interval: 300ms
        fields:
          - {name: temp, type: int16, scale: 0.1, unit: "°C"}
          - {name: flow, type: uint16, order: little, offset: 2}
      - {name: pump, address: 2, poll: "AA BB", interval: 300ms}
      - {name: ghost, address: 9, poll: "00", interval: 300ms, timeout: 50ms, retries: 0, offline_after: 2}
""" % (prefix, extra_line)


def status_topics(*slaves):
    return ["klov/test/east/%s/status" % s for s in slaves]


@test
def polls_requests_metrics_and_stop():
    """Answers come at the interval with their fields decoded; availability
    is retained; requests get one response each, with the JSON correlation
    or MQTT 5's correlation data on the response topic; bad requests get
    an error response; the metrics count what happened, over HTTP too; a
    SIGTERM publishes offline and exits 0 within 2 s."""
    with Plant() as plant:
        broker = plant.broker()
        prefix = plant.bus(3)
        # The boiler echoes its poll 00 D7 34 12: temp 0x00D7 = 215 -> 21.5,
        # flow 0x1234 little-endian.
        plant.slave(prefix + "-2", 1, "--echo")
        plant.slave(prefix + "-3", 2, "--echo")
        http = free_port()
        g = plant.gateway(plant.config(two_slaves_file(
            broker, prefix, extra_top="metrics: {interval: 500ms, http: {port: %d}}\nhome_assistant: {}\n" % http)))
        sub = plant.subscribe(broker, "klov/#")
        sub.topic("klov/test/east/boiler/status", 5, payload="online")
        first = sub.topic("klov/test/east/boiler/answer", 5)
        answer = json.loads(first[3])
        check(answer["fields"] == {"temp": 21.5, "flow": 0x1234} and answer["payload"] == "00 D7 34 12",
              "decoded fields: %r" % answer)
        got = sub.collect(1.5)
        times = [json.loads(m[3])["time"] for m in got if m[1] == "klov/test/east/pump/answer"]
        check(4 <= len(times) <= 6, "pump answers in 1.5 s at 300 ms: %d" % len(times))

        # Retained: a late subscriber sees the gateway and the slaves' state.
        late = plant.subscribe(broker, "klov/test/status", *status_topics("boiler", "pump", "ghost"))
        states = {m[1]: (m[0], m[3]) for m in [late.wait(lambda m: True, 5, "retained") for _ in range(4)]}
        check(states == {"klov/test/status": (True, "online"), "klov/test/east/boiler/status": (True, "online"),
                         "klov/test/east/pump/status": (True, "online"),
                         "klov/test/east/ghost/status": (True, "offline")}, "retained states: %r" % states)

        # Home Assistant: a retained config per field, sent again when Home
        # Assistant says it is online.
        ha = plant.subscribe(broker, "homeassistant/#")
        configs = {}
        while len(configs) < 2:
            m = ha.wait(lambda m: m[1].endswith("/config"), 5, "discovery configs")
            configs[m[1]] = (m[0], json.loads(m[3]))
        retained, temp = configs["homeassistant/sensor/klov_test/east_boiler_temp/config"]
        check(retained and temp["unique_id"] == "klov_test_east_boiler_temp" and
              temp["state_topic"] == "klov/test/east/boiler/answer" and
              temp["value_template"] == "{{ value_json.fields.temp }}" and temp["unit_of_measurement"] == "°C" and
              temp["availability"] == [{"topic": "klov/test/status"}, {"topic": "klov/test/east/boiler/status"}] and
              temp["expire_after"] == 1 and temp["device"]["identifiers"] == ["klov_test_east_boiler"],
              "the discovery config of boiler/temp: %r" % (configs,))
        check("homeassistant/sensor/klov_test/east_boiler_flow/config" in configs and
              not any("pump" in t for t in configs), "discovery only for fields: %r" % list(configs))
        publish(broker, "homeassistant/status", "online")
        again = ha.wait(lambda m: m[1].endswith("east_boiler_temp/config"), 3, "discovery sent again")
        check(not again[0], "discovery after homeassistant/status online came as retained: %r" % (again,))

        # A topic of no configured slave is not subscribed: nothing answers.
        publish(broker, "klov/test/east/nobody/request", "01")
        publish(broker, "klov/test/east/pump/request", "01 02 03")
        r = json.loads(sub.topic("klov/test/east/pump/response", 5)[3])
        check(r["ok"] and r["payload"] == "01 02 03" and "correlation" not in r, "hex request: %r" % r)
        check(not any(m[1] == "klov/test/east/nobody/response" for m in sub.seen), "a response for an unconfigured slave")
        publish(broker, "klov/test/east/pump/request", json.dumps({"text": "hi", "correlation": {"id": 42}}))
        r = json.loads(sub.topic("klov/test/east/pump/response", 5)[3])
        check(r["ok"] and r["text"] == "hi" and r["correlation"] == {"id": 42}, "JSON request: %r" % r)
        # A request for an offline slave is tried once and fails with its reason.
        publish(broker, "klov/test/east/ghost/request", json.dumps({"data": "01", "correlation": 5}))
        r = json.loads(sub.topic("klov/test/east/ghost/response", 5)[3])
        check(not r["ok"] and r["error"] == "no answer" and r["correlation"] == 5, "offline slave: %r" % r)

        # MQTT 5: the response goes to the response topic with the data.
        rr = subprocess.run(["mosquitto_rr", *broker.client_args(), "-t", "klov/test/east/boiler/request",
                             "-e", "plant/replies/7", "-m", "00 D7", "-D", "publish", "correlation-data", "req-7",
                             "-W", "5", "-F", "%t\t%D\t%p"], capture_output=True, timeout=HANG_GUARD_S)
        topic, data, payload = rr.stdout.decode().rstrip("\n").split("\t", 2)
        check(rr.returncode == 0 and topic == "plant/replies/7" and data == "req-7" and
              json.loads(payload)["fields"] == {"temp": 21.5, "flow": None}, "MQTT 5 request: %r %r" % (rr.stdout, rr.stderr))

        for message, error in [("zz", "the payload is not hex"), ("00 " * 254, "254 bytes is too long"),
                               ('{"data": "01", "speed": 1}', "unknown key 'speed'"),
                               ('{"data": "01", "timeout": 0}', "timeout must be a whole number from 1"),
                               ('{"data": 1}', "data must be a text of hex"), ("{nope", "not valid JSON"),
                               ("00" * 2500, "a request of 5000 bytes is too long (at most 4096)")]:
            publish(broker, "klov/test/east/pump/request", message)
            r = json.loads(sub.topic("klov/test/east/pump/response", 5)[3])
            check(not r["ok"] and r["error"] == "bad request" and error in r["reason"],
                  "%r: %r does not say %r" % (message, r, error))

        # The two good requests went on the line; the bad ones never did.
        metrics = json.loads(sub.wait(lambda m: m[1] == "klov/test/metrics" and
                                      json.loads(m[3])["lines"]["east"]["slaves"]["pump"]["requests"] == 2, 5,
                                      "metrics with the requests")[3])
        pump = metrics["lines"]["east"]["slaves"]["pump"]
        check( pump["answers"] >= 6 and pump["answer_ms_p99"] > 0 and
              metrics["lines"]["east"]["slaves"]["ghost"]["failures"].get("no answer", 0) >= 2 and
              0 < metrics["lines"]["east"]["utilisation"] < 1, "metrics: %r" % metrics)
        prom = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % http], capture_output=True,
                              timeout=HANG_GUARD_S)
        lines = prom.stdout.decode().splitlines()
        check(prom.returncode == 0 and
              'klov_gateway_requests_total{gateway="test",line="east",slave="pump"} 2' in lines and
              any(l.startswith('klov_gateway_failures_total{gateway="test",line="east",slave="ghost",'
                               'reason="no answer"}') for l in lines) and
              "# TYPE klov_gateway_answer_ms_p99 gauge" in lines, "Prometheus text: %r" % lines[:40])
        js = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics.json" % http], capture_output=True,
                            timeout=HANG_GUARD_S)
        check(json.loads(js.stdout)["lines"]["east"]["slaves"]["boiler"]["online"] is True, "JSON over HTTP")

        # A stop with a minute-long exchange in flight: it is cut short in
        # time, and its request answered.
        publish(broker, "klov/test/east/ghost/request", json.dumps({"timeout": 60000, "retries": 0,
                                                                     "correlation": "long"}))
        time.sleep(0.3)
        started = time.monotonic()
        rc, _, err = g.stop()
        took = time.monotonic() - started
        # Uncut, the exchange runs its minute; the guard leaves room for a
        # loaded machine.
        check(rc == 0 and took < 10, "SIGTERM: exit %d after %.2f s: %s" % (rc, took, err))
        long = json.loads(sub.wait(lambda m: m[1] == "klov/test/east/ghost/response" and '"long"' in m[3], 2,
                                   "the long request's response")[3])
        check(long["error"] == "gateway stopping" and long["reason"] == "the exchange was cut short",
              "the exchange in flight at the stop: %r" % long)
        sub.topic("klov/test/status", 2, payload="offline")


@test
def full_queue_answers_line_busy():
    """A queue of one on a line busy with a slow exchange: the requests past
    it are answered "line busy" at once; every request gets exactly one
    response, also those still queued when the gateway stops. A request
    the broker kept retained from before is not carried out."""
    with Plant() as plant:
        broker = plant.broker()
        prefix = plant.bus(2)
        plant.slave(prefix + "-2", 1, "--echo")
        publish(broker, "klov/test/east/pump/request", json.dumps({"data": "01", "correlation": "stale"}), "-r")
        g = plant.gateway(plant.config(broker_block(broker) + """lines:
  - name: east
    port: %s-1
    queue: 1
    slaves:
      - {name: pump, address: 1, poll: "01", interval: 1min}
      - {name: ghost, address: 9, interval: 1min, timeout: 300ms, retries: 0}
""" % prefix))
        sub = plant.subscribe(broker, "klov/test/east/+/response", "klov/test/east/pump/status")
        sub.topic("klov/test/east/pump/status", 5, payload="online")
        time.sleep(0.8)  # the ghost's first poll (init, 300 ms) is over
        requests = "\n".join(json.dumps({"data": "01", "correlation": n}) for n in range(1, 6)) + "\n"
        r = subprocess.run(["mosquitto_pub", *broker.client_args(), "-t", "klov/test/east/ghost/request", "-l"],
                           input=requests.encode(), capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 0, "mosquitto_pub -l: %r" % r.stderr)
        responses = [json.loads(m[3]) for m in sub.collect(3) if m[1].endswith("/response")]
        by_id = sorted(x["correlation"] for x in responses)
        busy = [x for x in responses if x.get("error") == "line busy"]
        check(by_id == [1, 2, 3, 4, 5], "one response per request: %r" % responses)
        # The first goes on the line (or waits, when it came before the line
        # took it): at least three of the five are refused at once.
        check(len(busy) >= 3 and all("holds its bound of 1 request" in x["reason"] for x in busy) and
              any(x.get("error") == "no answer" for x in responses), "busy answers: %r" % responses)

        # Stopped with one request in flight and one queued: each is answered.
        # A second-long exchange, surely on the line when the next comes.
        publish(broker, "klov/test/east/ghost/request", json.dumps({"timeout": 1000, "correlation": 6}))
        time.sleep(0.3)
        publish(broker, "klov/test/east/ghost/request", json.dumps({"data": "01", "correlation": 7}))
        time.sleep(0.05)
        rc, _, err = g.stop()
        check(rc == 0, "exit %d: %s" % (rc, err))
        last = {json.loads(m[3])["correlation"]: json.loads(m[3])["error"] for m in sub.collect(1)
                if m[1].endswith("/response")}
        check(last == {6: "no answer", 7: "gateway stopping"}, "responses at the stop: %r" % last)
        check(not any(x.get("correlation") == "stale" for x in responses) and "stale" not in last and
              "klov/test/east/pump/request: a retained request is ignored" in err,
              "the retained request: %r %r" % (responses, err))


@test
def dead_slave_costs_the_others_little():
    """Four slaves on a bus, one of them dead: once it is backed off, the
    three others keep at least 0.9 of their poll rate, and the dead one is
    tried at doubling intervals."""
    with Plant() as plant:
        broker = plant.broker()
        prefix = plant.bus(4)
        for port, address in ((2, 1), (3, 2), (4, 3)):
            plant.slave("%s-%d" % (prefix, port), address, "--echo")
        slaves = "".join("      - {name: s%d, address: %d, poll: \"%02X\", interval: 200ms}\n" % (a, a, a)
                         for a in (1, 2, 3))
        http = free_port()
        plant.gateway(plant.config(broker_block(broker) + """metrics: {http: {port: %d}}
lines:
  - name: east
    port: %s-1
    baud: 115200
    slaves:
%s      - {name: dead, address: 7, interval: 200ms, timeout: 100ms, retries: 1, offline_after: 2, backoff: 400ms, backoff_max: 1600ms}
""" % (http, prefix, slaves)))

        def dead_exchanges():
            r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics.json" % http], capture_output=True,
                               timeout=HANG_GUARD_S)
            return json.loads(r.stdout)["lines"]["east"]["slaves"]["dead"]["exchanges"]

        sub = plant.subscribe(broker, "klov/test/east/+/answer", "klov/test/east/+/status")
        # The dead slave's second failure backs it off (it never was online:
        # it stays offline); the others are online by then.
        online = set()
        while len(online) < 3:
            online.add(sub.wait(lambda m: m[1] in ["klov/test/east/s%d/status" % a for a in (1, 2, 3)] and
                                m[3] == "online", 5, "the three slaves online")[1])
        time.sleep(1.0)
        before = dead_exchanges()
        window = 4.0
        got = sub.collect(window)
        tries = dead_exchanges() - before
        for a in (1, 2, 3):
            n = sum(1 for m in got if m[1] == "klov/test/east/s%d/answer" % a)
            check(n >= 0.9 * window / 0.2, "s%d: %d answers in %.0f s at 200 ms (rate %.2f of its own)" %
                  (a, n, window, n / (window / 0.2)))
        # Backed off 400, 800, 1600, 1600 ms: at most 4 tries in the window,
        # against 20 at its interval.
        check(1 <= tries <= 4, "the dead slave was tried %d times in %.0f s" % (tries, window))


# ---------------------------------------------------------------- faults

@test
def device_lost_and_back():
    """The line's device goes away: its slave is offline and a request gets
    "line lost"; the device comes back at the same path: the gateway opens
    it again within about a second, initializes the slave and polls on.
    With answers only on change, the unchanging answer is published once
    before the loss and once after. The gateway speaks MQTT 3.1.1 here."""
    with Plant() as plant:
        broker = plant.broker()
        prefix = os.path.join(plant.work, "wire")
        line = plant.klov("line", "--link", prefix)
        line.line()
        slave = plant.klov("slave", "--port", prefix + "-b", "--address", "4", "--echo", "--reopen")
        slave.line()
        # Subscribed before the gateway starts: its first answer is seen.
        sub = plant.subscribe(broker, "klov/test/east/meter/#")
        g = plant.gateway(plant.config(broker_block(broker).replace("}", ", protocol: 3.1.1}") + """topics: {answers: change}
lines:
  - name: east
    port: %s-a
    slaves:
      - {name: meter, address: 4, poll: "07", interval: 100ms, timeout: 100ms, backoff: 200ms, backoff_max: 400ms}
""" % prefix))
        sub.topic("klov/test/east/meter/status", 5, payload="online")
        polled = sub.collect(1)
        check(sum(1 for m in polled if m[1].endswith("/answer")) + sum(1 for m in sub.seen[:-len(polled) or None]
                                                                        if m[1].endswith("/answer")) == 1,
              "answers on change of an unchanging answer: %r" % sub.seen)
        line.stop()
        sub.topic("klov/test/east/meter/status", 3, payload="offline")
        publish(broker, "klov/test/east/meter/request", "01")
        r = json.loads(sub.topic("klov/test/east/meter/response", 3)[3])
        check(not r["ok"] and r["error"] == "line lost", "a request while the line is away: %r" % r)
        line = plant.klov("line", "--link", prefix)
        line.line()
        # The gateway and the slave each look for the device once a second;
        # until the slave is back, its initialize fails and it is backed off
        # (400 ms at most here).
        try:
            sub.topic("klov/test/east/meter/status", 8, payload="online")
        except Failure:
            g.proc.send_signal(signal.SIGTERM)
            said = g.proc.communicate(timeout=HANG_GUARD_S)[1]
            raise Failure("the gateway said: %r; the slave: %r" % (said, slave.stop()))
        a = json.loads(sub.topic("klov/test/east/meter/answer", 3)[3])
        check(a["payload"] == "07", "answer after the reopen: %r" % a)
        again = [m for m in sub.collect(0.5) if m[1].endswith("/answer")]
        check(not again, "the unchanged answer again: %r" % again)
        rc, _, err = g.stop()
        check(rc == 0 and "connected (MQTT 3.1.1)" in err and err.count("device lost") == 1,
              "exit %d: %r" % (rc, err))


@test
def broker_lost_and_back_then_reload_and_kill():
    """The broker dies and comes back on its port: within 5 s of its return
    the gateway's status, every slave's availability and the newest answers
    are there again, and a request answered while it was away gets its
    response; SIGHUP with a bad file keeps the old one, with a good file
    takes the new slaves; kill -9 leaves the last will."""
    with Plant() as plant:
        broker = plant.broker()
        prefix = plant.bus(3)
        plant.slave(prefix + "-2", 1, "--echo")
        plant.slave(prefix + "-3", 2, "--echo")
        base = broker_block(broker) + """lines:
  - name: east
    port: %s-1
    slaves:
      - {name: a, address: 1, poll: "0A", interval: 200ms}
      - {name: mute, address: 5, interval: 1min, timeout: 100ms, retries: 0}
""" % prefix
        config = plant.config(base)
        g = plant.gateway(config)
        sub = plant.subscribe(broker, "klov/#")
        sub.topic("klov/test/east/a/status", 5, payload="online")
        # A request whose exchange (1.5 s to a silent slave) ends while the
        # broker is away: its response comes after the broker's return.
        publish(broker, "klov/test/east/mute/request", json.dumps({"timeout": 1500, "retries": 0,
                                                                    "correlation": "slow"}), "-q", "1")
        time.sleep(0.3)
        broker.stop(signal.SIGKILL)
        sub.stop()
        time.sleep(1.5)
        broker.start()
        back = time.monotonic()
        sub = plant.subscribe(broker, "klov/#")
        seen = {}
        wanted = ("klov/test/status", "klov/test/east/a/status", "klov/test/east/a/answer",
                  "klov/test/east/mute/response")
        while len(seen) < len(wanted):
            m = sub.wait(lambda m: m[1] in wanted, 5 - (time.monotonic() - back), "state after the broker's return")
            seen[m[1]] = m[3]
        slow = json.loads(seen["klov/test/east/mute/response"])
        check(slow["correlation"] == "slow" and slow["error"] == "no answer", "the slow response: %r" % slow)
        check(time.monotonic() - back < 5 and seen["klov/test/status"] == "online" and
              seen["klov/test/east/a/status"] == "online" and json.loads(seen["klov/test/east/a/answer"])["payload"]
              == "0A", "after the broker's return: %r" % seen)
        check(g.proc.poll() is None, "the gateway exited")

        with open(config, "w") as f:
            f.write(base + "      - {name: a, address: 3}\n")
        g.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        with open(config, "w") as f:
            f.write(base + "      - {name: b, address: 2, poll: \"0B\", interval: 200ms}\n")
        mark = len(sub.seen)
        g.proc.send_signal(signal.SIGHUP)
        b = sub.topic("klov/test/east/b/answer", 5)
        check(json.loads(b[3])["payload"] == "0B", "the new slave's answer: %r" % (b,))
        # The slave both files have stays online through the reread.
        flaps = [m for m in sub.seen[mark:] + sub.collect(0.5) if m[1] == "klov/test/east/a/status"]
        check(not flaps, "slave a's availability through the reread: %r" % flaps)
        g.proc.send_signal(signal.SIGKILL)
        g.proc.wait()
        sub.topic("klov/test/status", broker_keepalive_s() * 2, payload="offline")
        err = g.proc.stderr.read().decode()
        check("duplicate name: slave 'a'" in err and "the configuration before stays" in err,
              "the bad file's message: %r" % err)
        check("broker 127.0.0.1:%d: connection lost (the broker closed it); polling goes on" % broker.port in err,
              "the broker's loss: %r" % err)


@test
def one_file_run_twice_is_told():
    """A second gateway with the broker and client id of a running one would
    take the broker's session from it, and each from the other in turn: it
    is refused at its start, and the first stays online."""
    with Plant() as plant:
        broker = plant.broker()
        config = plant.config(broker_block(broker) + """lines:
  - name: east
    port: %s
    slaves:
      - {name: a, address: 1}
""" % os.path.join(plant.work, "absent"))
        sub = plant.subscribe(broker, "klov/test/status")
        first = plant.gateway(config)
        sub.topic("klov/test/status", 5, payload="online")
        second = plant.gateway(config)
        second.proc.wait(timeout=HANG_GUARD_S)
        rc, _, err = second.stop()
        check(rc == 2 and err == "klov-gateway: another klov-gateway runs with client id klov-test on broker "
              "127.0.0.1:%d: one process per client id (give each file its own broker client_id)\n" % broker.port,
              "the second gateway: exit %s, %r" % (rc, err))
        check(not sub.collect(0.5) and first.proc.poll() is None, "the first gateway's status: %r" % sub.seen)
        first.stop()


def broker_keepalive_s():
    # A killed process's socket is closed by the kernel: the broker sees it
    # at once and publishes the will; the bound is only a guard.
    return 3


# ---------------------------------------------------------------- security

def make_certificates(work):
    """A CA, a server certificate for 127.0.0.1 signed by it, and another
    CA that signed nothing here."""
    def openssl(*args):
        r = subprocess.run(["openssl", *args], capture_output=True, cwd=work, timeout=HANG_GUARD_S)
        check(r.returncode == 0, "openssl %s: %s" % (args[0], r.stderr.decode()))
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=%s" % ca,
                "-keyout", ca + ".key", "-out", ca + ".crt")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr")
    with open(os.path.join(work, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "san.cnf", "-out", "server.crt")
    # The gateway's own certificate, which the broker asks for.
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=gateway", "-keyout", "client.key",
            "-out", "client.csr")
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-out", "client.crt")


@test
def tls_and_password_file():
    """A TLS broker that asks for a client certificate and a password: the
    gateway with the right CA, its certificate and its password file connects (and warns that the file is readable by
    others), never shows the password; with a wrong CA it is refused with
    a clear message and keeps trying."""
    with Plant() as plant:
        work = plant.work
        make_certificates(work)
        r = subprocess.run(["mosquitto_passwd", "-b", "-c", os.path.join(work, "passwd"), "gw", "s3cret-word"],
                           capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 0, "mosquitto_passwd: %r" % r.stderr)
        broker = plant.broker(extra="allow_anonymous false\npassword_file %s/passwd\ncafile %s/ca.crt\n"
                                    "certfile %s/server.crt\nkeyfile %s/server.key\nrequire_certificate true\n" %
                                    (work, work, work, work))
        prefix = plant.bus(2)
        plant.slave(prefix + "-2", 1, "--echo")
        password = os.path.join(work, "gw.password")
        with open(password, "w") as f:
            f.write("s3cret-word\n")
        os.chmod(password, 0o644)

        def file_with(ca):
            return ("gateway: test\nbroker: {host: 127.0.0.1, port: %d, username: gw, password_file: %s, "
                    "tls: {ca: %s, cert: %s/client.crt, key: %s/client.key}}\nlines:\n  - name: east\n    port: %s-1\n    slaves:\n"
                    "      - {name: a, address: 1, poll: \"01\", interval: 200ms}\n") % (
                        broker.port, password, os.path.join(work, ca), work, work, prefix)
        good = plant.gateway(plant.config(file_with("ca.crt")))
        sub = plant.subscribe(broker, "klov/#", extra=["--cafile", os.path.join(work, "ca.crt"), "-u", "gw",
                                                        "-P", "s3cret-word", "--cert", os.path.join(work, "client.crt"),
                                                        "--key", os.path.join(work, "client.key")])
        sub.topic("klov/test/east/a/status", 5, payload="online")
        rc, _, err = good.stop()
        check(rc == 0 and "can be read by every user (mode 644)" in err and "s3cret" not in err,
              "the good gateway: exit %d %r" % (rc, err))

        bad = plant.gateway(plant.config(file_with("other-ca.crt"), "bad.yaml"))
        deadline = time.monotonic() + 5
        err = b""
        os.set_blocking(bad.proc.stderr.fileno(), False)
        while time.monotonic() < deadline and b"certificate verify failed" not in err:
            time.sleep(0.1)
            err += bad.proc.stderr.read() or b""
        text = err.decode()
        check("broker 127.0.0.1:%d: cannot connect: TLS handshake failed" % broker.port in text and
              "certificate verify failed" in text and "s3cret" not in text, "a wrong CA: %r" % text)
        check(bad.proc.poll() is None, "the gateway gave up instead of trying again")
        os.set_blocking(bad.proc.stderr.fileno(), True)
        rc, _, _ = bad.stop()
        check(rc == 0, "stop without a broker: exit %d" % rc)

        # The right CA and a wrong password: refused with the broker's reason.
        with open(password, "w") as f:
            f.write("not-the-word\n")
        os.chmod(password, 0o600)
        wrong = plant.gateway(plant.config(file_with("ca.crt"), "wrong.yaml"))
        time.sleep(1.5)
        rc, _, err = wrong.stop()
        check(rc == 0 and err.count("connection refused: Not authorized") == 1 and "protocol error" not in err and "not-the-word" not in err
              and "can be read by every user" not in err, "a wrong password: exit %d %r" % (rc, err))


# ---------------------------------------------------------------- packaging

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


@test
def example_unit_and_page_agree():
    """The example configuration passes --check and is the one
    docs/gateway.md shows; the systemd template unit verifies clean."""
    example = os.path.join(SOURCE, "tools", "gateway", "plant.yaml")
    r = subprocess.run([GATEWAY, "--config", example, "--check"], capture_output=True, timeout=HANG_GUARD_S)
    check(r.returncode == 0 and b"2 lines, 5 slaves" in r.stdout, "the example: %r %r" % (r.stdout, r.stderr))
    doc = open(os.path.join(SOURCE, "docs", "gateway.md")).read()
    shown = doc.split("```yaml\n", 1)[1].split("```\n", 1)[0]
    check(shown == open(example).read(), "docs/gateway.md does not show tools/gateway/plant.yaml as it is")
    with tempfile.TemporaryDirectory() as work:
        unit = open(os.path.join(SOURCE, "tools", "gateway", "klov-gateway@.service.in")).read()
        path = os.path.join(work, "klov-gateway@plant.service")
        with open(path, "w") as f:
            f.write(unit.replace("@KLOV_GATEWAY_BIN@", os.path.abspath(GATEWAY)))
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, timeout=HANG_GUARD_S)
        check(r.returncode == 0 and r.stdout + r.stderr == b"", "systemd-analyze verify: %r" % (r.stdout + r.stderr))


def configure(args):
    global KLOV, GATEWAY
    KLOV = args.klov
    GATEWAY = args.gateway


def add_arguments(parser):
    parser.add_argument("--klov", required=True)
    parser.add_argument("--gateway", required=True)


if __name__ == "__main__":
    sys.exit(run_test(add_arguments, configure))
