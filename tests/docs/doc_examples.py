"""Runs the examples of a document (Markdown or an scdoc page) and compares
what they print with what the document shows, so that an example the tool
or the library no longer matches fails the suite and names its file and line.

Every fenced block of the document is one of:

- a session: its first line starts with "$ ". Each "$ " line is a command,
  run by bash in a fresh scratch directory with the tool (and the programs
  of examples/) first on PATH; the
  lines up to the next "$ " are what it prints (standard output and error
  together). A command must exit 0: a page that shows a failure says so
  itself (`...; echo "exit $?"`). A command that ends in "&" runs in the
  background, and the next command starts once it has printed its first
  line (its ready line). When the block ends, the background commands are
  stopped with SIGINT, the last started first, and what each printed from
  its start to its end is compared with the lines under it (when the page
  shows any).
- a C program (a block holding `int main`): compiled against the library
  and, when the next block is its output, run.
- a block that says why it is not run.

A directive stands on the lines right before a block, as a comment of the
document: `<!-- doc-test: ... -->` in Markdown, `; doc-test: ...` in scdoc:

  not run: REASON          the block is not run, for the reason given
  setup: COMMAND           a command run first and not shown (may end in "&");
                           $DOC_FIXTURES names tests/docs/fixtures
  output of the program above
                           this block is what the C program before it prints
  args: ARGS               the arguments the C program is run with

In commands and in the output, /tmp/ stands for the scratch directory, so
that examples may use the paths a reader would. In the output, "..." stands
for any text within a line, and a line of "..." alone for any lines.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Guards against a hang, not measurements.
COMMAND_BOUND_S = 60
READY_BOUND_S = 10
STOP_BOUND_S = 5


class Block:
    def __init__(self, path, line, info, lines, directives):
        self.path = path
        self.line = line  # the line of the opening fence, 1-based
        self.info = info
        self.lines = lines
        self.directives = directives

    def where(self, offset=0):
        return "%s:%d" % (self.path, self.line + 1 + offset)

    def directive(self, name):
        return [value for key, value in self.directives if key == name]


DIRECTIVE_MD = re.compile(r"^\s*<!--\s*doc-test:\s*(.*?)\s*-->\s*$")
DIRECTIVE_SCD = re.compile(r"^;\s*doc-test:\s*(.*?)\s*$")
KEYS = ("not run", "setup", "output of the program above", "args")


def parse_directive(text, where):
    for key in KEYS:
        if text == key or text.startswith(key + ":"):
            return key, text[len(key) + 1:].strip()
    raise SystemExit("%s: unknown doc-test directive: %s" % (where, text))


def blocks_of(path, shown_as):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    directive = DIRECTIVE_SCD if path.endswith(".scd") else DIRECTIVE_MD
    blocks = []
    pending = []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = directive.match(line)
        if m:
            pending.append(parse_directive(m.group(1), "%s:%d" % (shown_as, i + 1)))
            i += 1
            continue
        fence = re.match(r"^(\s*)```(.*)$", line)
        if fence:
            indent = len(fence.group(1))
            start = i
            body = []
            i += 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
                i += 1
            if i == len(lines):
                raise SystemExit("%s:%d: a block that never ends" % (shown_as, start + 1))
            if path.endswith(".scd"):
                # scdoc writes a doubled backslash of the source as one.
                body = [b.replace("\\\\", "\\") for b in body]
            blocks.append(Block(shown_as, start + 1, fence.group(2).strip(), body, pending))
            pending = []
        elif line.strip():
            pending = []
        i += 1
    return blocks


def is_session(block):
    first = next((l for l in block.lines if l.strip()), "")
    return first.startswith("$ ")


def is_program(block):
    return any(re.search(r"\bint main\s*\(", l) for l in block.lines)


def expected_matches(expected, got):
    """True when the lines got match the expected lines ("..." wildcards)."""
    def line_re(e):
        return re.compile("^" + ".*".join(re.escape(part) for part in e.split("...")) + "$")

    memo = {}

    def match(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if i == len(expected):
            r = j == len(got)
        elif expected[i].strip() == "...":
            r = any(match(i + 1, k) for k in range(j, len(got) + 1))
        else:
            r = j < len(got) and bool(line_re(expected[i]).match(got[j])) and match(i + 1, j + 1)
        memo[key] = r
        return r

    return match(0, 0)


class Scratch:
    """A scratch directory with the background processes started in it."""

    def __init__(self, env):
        self.dir = tempfile.mkdtemp(prefix="klov-doc-")
        self.env = env
        self.background = []

    def local(self, text):
        return text.replace("/tmp/", self.dir + "/")

    def shown(self, text):
        return text.replace(self.dir + "/", "/tmp/")

    def start(self, command, where):
        log = open(os.path.join(self.dir, ".background-%d.log" % len(self.background)), "w+b")
        p = subprocess.Popen(["bash", "-c", self.local(command)], cwd=self.dir, env=self.env, stdout=log,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.background.append((p, log, command))
        deadline = time.monotonic() + READY_BOUND_S
        while time.monotonic() < deadline:
            log.seek(0)
            if b"\n" in log.read() or p.poll() is not None:
                break
            time.sleep(0.02)
        else:
            raise Failure(where, "`%s` printed no line within %d s" % (command, READY_BOUND_S))
        if p.poll() not in (None, 0):
            log.seek(0)
            raise Failure(where, "`%s` ended with exit %d:\n%s" % (command, p.returncode,
                                                                    self.shown(log.read().decode(errors="replace"))))

    def run(self, command, where):
        if command.rstrip().endswith("&"):
            self.start(command.rstrip()[:-1].rstrip(), where)
            return None
        try:
            r = subprocess.run(["bash", "-o", "pipefail", "-c", self.local(command)], cwd=self.dir, env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               timeout=COMMAND_BOUND_S)
        except subprocess.TimeoutExpired:
            raise Failure(where, "`%s` did not end within %d s" % (command, COMMAND_BOUND_S))
        out = self.shown(r.stdout.decode(errors="replace"))
        if r.returncode != 0:
            raise Failure(where, "`%s` exited %d:\n%s" % (command, r.returncode, out))
        return out

    def stop(self):
        """Stops the background commands, the last started first, each with
        SIGINT as a user's Ctrl-C; returns what each printed and whether it
        ended cleanly (exit 0, or 130 for the SIGINT)."""
        ended = []
        for p, log, command in reversed(self.background):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGINT)
            try:
                p.wait(timeout=STOP_BOUND_S)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            log.seek(0)
            ended.append((command, p.returncode in (0, 130), self.shown(log.read().decode(errors="replace"))))
        return list(reversed(ended))

    def close(self):
        for p, log, _ in self.background:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def background_logs(self):
        text = ""
        for p, log, command in self.background:
            log.seek(0)
            text += "\n[background `%s`]\n%s" % (command, self.shown(log.read().decode(errors="replace")))
        return text


class Failure(Exception):
    def __init__(self, where, message):
        super().__init__("%s: %s" % (where, message) if where else message)


def run_setup(scratch, block):
    for command in block.directive("setup"):
        scratch.run(command, block.where(-1))


def check_output(block, first_line, command, expected, got):
    got_lines = got.split("\n")
    if got_lines and got_lines[-1] == "":
        got_lines.pop()
    while expected and expected[-1].strip() == "":
        expected = expected[:-1]
    if not expected_matches(expected, got_lines):
        raise Failure(block.where(first_line),
                      "the example is stale: `%s` printed\n%s\n-- the document shows --\n%s"
                      % (command, "\n".join(got_lines), "\n".join(expected)))


def run_session(block, env):
    scratch = Scratch(env)
    try:
        run_setup(scratch, block)
        background = [(-1, [])] * len(scratch.background)
        i = 0
        while i < len(block.lines):
            line = block.lines[i]
            if not line.startswith("$ "):
                if line.strip():
                    raise Failure(block.where(i), "output before the first command")
                i += 1
                continue
            command, first = line[2:], i
            i += 1
            expected = []
            while i < len(block.lines) and not block.lines[i].startswith("$ "):
                expected.append(block.lines[i])
                i += 1
            out = scratch.run(command, block.where(first))
            if out is None:
                background.append((first, expected))
                continue
            check_output(block, first, command, expected, out)
        for (first, expected), (command, clean, out) in zip(background, scratch.stop()):
            if not clean:
                raise Failure(block.where(first), "`%s` did not end cleanly at SIGINT:\n%s" % (command, out))
            if any(e.strip() for e in expected):
                check_output(block, first, command, expected, out)
    except Failure as e:
        raise Failure(None, str(e) + scratch.background_logs()) from None
    finally:
        scratch.close()


def run_program(block, output_block, args, env):
    scratch = Scratch(env)
    try:
        source = os.path.join(scratch.dir, "example.c")
        with open(source, "w") as f:
            f.write("\n".join(block.lines) + "\n")
        exe = os.path.join(scratch.dir, "example")
        cmd = [args.cc, "-std=c11", "-Wall", "-Wextra", "-Werror", *args.cflag, "-o", exe, source]
        for d in args.include:
            cmd += ["-I", d]
        for lib in args.library:
            lib = os.path.abspath(lib)
            cmd += [lib, "-Wl,-rpath," + os.path.dirname(lib)]
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_BOUND_S)
        if r.returncode != 0:
            raise Failure(block.where(-1), "the program does not build:\n" + r.stdout.decode(errors="replace"))
        if output_block is None:
            return
        run_setup(scratch, output_block)
        program_args = " ".join(output_block.directive("args"))
        command = "./example " + program_args
        out = scratch.run(command, output_block.where(-1))
        check_output(output_block, -1, command, output_block.lines, out)
    except Failure as e:
        raise Failure(None, str(e) + scratch.background_logs()) from None
    finally:
        scratch.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--klov", required=True, help="the tool")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--library", action="append", default=[], help="a shared library to link, by path")
    parser.add_argument("--cflag", action="append", default=[],
                        help="a flag for compiling and linking the C programs (--cflag=-fsanitize=address)")
    parser.add_argument("--path", action="append", default=[], help="a directory of programs the pages run")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("document", help="path relative to the source directory")
    args = parser.parse_args()

    env = dict(os.environ)
    dirs = [os.path.dirname(os.path.abspath(args.klov))] + [os.path.abspath(d) for d in args.path]
    env["PATH"] = os.pathsep.join(dirs + [env.get("PATH", "")])
    env["LC_ALL"] = "C.UTF-8"
    # Files a setup may copy: a traffic log as the library writes it.
    env["DOC_FIXTURES"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
    path = os.path.join(args.source_dir, args.document)
    blocks = blocks_of(path, args.document)

    failures = []
    ran = 0
    not_run = []
    skip_next = False
    for n, block in enumerate(blocks):
        if skip_next:
            skip_next = False
            continue
        reasons = block.directive("not run")
        try:
            if reasons:
                if not reasons[0]:
                    raise Failure(block.where(-1), "`not run` without a reason")
                not_run.append("%s: %s" % (block.where(-1), reasons[0]))
            elif is_session(block):
                run_session(block, env)
                ran += 1
            elif is_program(block):
                nxt = blocks[n + 1] if n + 1 < len(blocks) else None
                if nxt is not None and nxt.directive("output of the program above"):
                    skip_next = True
                else:
                    nxt = None
                run_program(block, nxt, args, env)
                ran += 1
            elif block.directive("output of the program above"):
                raise Failure(block.where(-1), "an output block with no C program before it")
            else:
                raise Failure(block.where(-1), "no test runs this example: write it as a session (\"$ \" lines "
                              "and what they print) or say why it is not run (a `not run: REASON` directive)")
        except Failure as e:
            failures.append(str(e))
    for line in not_run:
        print("not run: " + line)
    for f in failures:
        print("FAIL " + f)
    print("%s: %d examples run, %d not run, %d failed" % (args.document, ran, len(not_run), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
