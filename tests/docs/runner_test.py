"""The example runner itself: on a page with a good example, a stale one, an
unmarked one and a failing command, it fails and names each bad example by
its file and line, and passes the good one."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
klov = sys.argv[1]
page = "fixtures/stale.md"
r = subprocess.run([sys.executable, os.path.join(here, "doc_examples.py"), "--klov", klov, "--source-dir", here, page],
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
out = r.stdout.decode()
expected = [
    "FAIL %s:11: the example is stale: `klov encode --address 1 --type data --seq 1 --text abd` printed" % page,
    "FAIL %s:17: no test runs this example" % page,
    "not run: %s:22: shows a failing command without saying so" % page,
    "FAIL %s:27: `klov decode /nonexistent` exited 2" % page,
    "%s: 1 examples run, 1 not run, 3 failed" % page,
]
problems = [line for line in expected if line not in out]
if r.returncode != 1 or problems:
    print("the runner's exit %d and output:\n%s\nlack:\n%s" % (r.returncode, out, "\n".join(problems)))
    sys.exit(1)
print("ok: the runner names the stale, unmarked and failing examples")
