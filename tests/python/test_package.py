"""The package as users get it: the wheel with its bundled libraries in a
fresh virtual environment, imported from outside the source tree; the
loader's order; the version; the reference example of docs/python.md."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import klov32

HANG_GUARD_S = 120


def run(args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", HANG_GUARD_S)
    result = subprocess.run(args, **kwargs)
    assert result.returncode == 0, "%s: exit %d\n%s\n%s" % (
        args, result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace"))
    return result.stdout.decode()


def test_version_is_the_projects(source_dir):
    with open(os.path.join(source_dir, "CMakeLists.txt")) as f:
        version = re.search(r"^project\(klov32 VERSION ([0-9.]+)", f.read(), re.M).group(1)
    assert klov32.__version__ == version


def test_reason_codes_are_the_headers(source_dir):
    from klov32 import _native

    with open(os.path.join(source_dir, "include", "klov32.h")) as f:
        header = dict((name, int(value)) for name, value in re.findall(r"\b(KLOV_ERR_[A-Z_]+) = (\d+)", f.read()))
    assert header, "no KLOV_ERR_ codes in klov32.h"
    ours = dict((name, getattr(_native, name[len("KLOV_"):])) for name in header if hasattr(_native, name[len("KLOV_"):]))
    assert ours == dict((name, header[name]) for name in ours)
    for name in ("KLOV_ERR_NONE", "KLOV_ERR_NO_ANSWER", "KLOV_ERR_DEVICE_LOST", "KLOV_ERR_TOO_LONG",
                 "KLOV_ERR_ARGUMENT"):
        assert name in ours, "%s is not mapped" % name


def test_event_kinds_are_the_headers(source_dir):
    with open(os.path.join(source_dir, "include", "klov32.h")) as f:
        header = {name: int(value) for name, value in re.findall(r"\bKLOV_(EVENT_[A-Z_]+) = (\d+)", f.read())}
    assert header, "no KLOV_EVENT_ codes in klov32.h"
    assert header == {name: getattr(klov32, name) for name in header}


def test_sizes_are_the_headers(source_dir):
    from klov32 import _native

    with open(os.path.join(source_dir, "include", "klov32.h")) as f:
        header = dict(re.findall(r"#define (KLOV_[A-Z_]+_MAX) (\d+)", f.read()))
    assert {name: int(value) for name, value in header.items()} == {
        "KLOV_PACKET_MAX": _native.PACKET_MAX,
        "KLOV_PAYLOAD_MAX": _native.PAYLOAD_MAX,
        "KLOV_RECEIVE_PAYLOAD_MAX": _native.RECEIVE_PAYLOAD_MAX,
        "KLOV_ANY_PAYLOAD_MAX": _native.ANY_PAYLOAD_MAX,
    }


def test_type_hints_are_shipped(source_dir):
    assert os.path.exists(os.path.join(source_dir, "python", "klov32", "py.typed"))


@pytest.fixture(scope="module")
def installed_libs(build_dir, tmp_path_factory):
    """The runtime libraries as cmake --install lays them out: RUNPATH $ORIGIN."""
    prefix = tmp_path_factory.mktemp("prefix")
    run([shutil.which("cmake"), "--install", build_dir, "--component", "runtime", "--prefix", str(prefix)])
    libdir = [d for d in (prefix / "lib", prefix / "lib64") if (d / "libklov32.so.1").exists()]
    assert libdir, "no libklov32.so.1 under %s" % prefix
    return str(libdir[0])


def make_wheel(source_dir, out, libs=None):
    args = [os.path.join(source_dir, "python", "make-wheel"), "--out", str(out)]
    if libs:
        args += ["--libs", libs]
    return run(args).strip()


def fresh_venv(where, wheel):
    run([sys.executable, "-m", "venv", "--system-site-packages", str(where)])
    python = os.path.join(str(where), "bin", "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", "-q", wheel])
    return python


def clean_env(**extra):
    """The environment of a user's shell: no paths into the build or the
    source tree."""
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "PYTHONPATH"):
        env.pop(name, None)
    env.update(extra)
    return env


# Prints where klov32 and its libraries were loaded from, then does one
# exchange with the echoing slave on the port given.
PROBE = r"""
import sys, klov32
print(klov32.__file__)
print(klov32.encode(1, klov32.TYPE_DATA, 1, b"abc").hex())
maps = set(line.split()[-1] for line in open("/proc/self/maps") if "klov32.so" in line or "tty32.so" in line)
print(" ".join(sorted(maps)))
if len(sys.argv) > 1:
    with klov32.Master(sys.argv[1]) as master:
        print(master.exchange(1, b"from the venv").decode())
"""


def test_wheel_in_a_fresh_venv_imported_from_outside(source_dir, installed_libs, tmp_path, klov):
    wheel = make_wheel(source_dir, tmp_path / "dist", installed_libs)
    assert re.search(r"klov32-%s-py3-none-linux_[a-z0-9_]+\.whl$" % re.escape(klov32.__version__), wheel), wheel
    python = fresh_venv(tmp_path / "venv", wheel)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "probe.py").write_text(PROBE)
    from klov32.testing import VirtualLine

    with VirtualLine(klov=klov) as line:
        # The build's libraries on the library path too: the bundled ones
        # still come first.
        env = clean_env(LD_LIBRARY_PATH=os.environ.get("LD_LIBRARY_PATH", ""))
        lines = run([python, "probe.py", line.port], cwd=str(outside), env=env).splitlines()
    site = os.path.join(str(tmp_path / "venv"), "lib")
    assert lines[0].startswith(site) and "site-packages" in lines[0], lines
    assert lines[1] == "1002011161626331951003"
    loaded = lines[2].split()
    assert len(loaded) == 2 and all(os.path.dirname(p).endswith(os.path.join("klov32", "_libs")) for p in loaded), loaded
    assert lines[3] == "from the venv"


@pytest.fixture(scope="module")
def pure_venv(source_dir, tmp_path_factory):
    """The pure wheel installed in a fresh virtual environment: its python."""
    where = tmp_path_factory.mktemp("pure")
    wheel = make_wheel(source_dir, where / "dist")
    assert wheel.endswith("-py3-none-any.whl"), wheel
    return fresh_venv(where / "venv", wheel)


def test_pure_wheel_loads_the_systems_library(pure_venv, build_dir, tmp_path):
    python = pure_venv
    (tmp_path / "probe.py").write_text(PROBE)
    # The build's libraries stand in for the system's, found by their sonames.
    lines = run([python, "probe.py"], cwd=str(tmp_path), env=clean_env(
        LD_LIBRARY_PATH=os.environ["LD_LIBRARY_PATH"])).splitlines()
    loaded = lines[2].split()
    assert sorted(os.path.basename(p) for p in loaded) == ["libklov32.so.1.0.0", "libtty32.so.1.0.0"], loaded
    assert all(os.path.realpath(p).startswith(os.path.realpath(build_dir)) for p in loaded), loaded
    # Without any: importing works, the first call says what is missing.
    result = subprocess.run([python, "-c", "import klov32\nklov32.encode(1, 1, 1, b'')"], cwd=str(tmp_path),
                            env=clean_env(), capture_output=True, timeout=HANG_GUARD_S)
    if result.returncode == 0:
        pytest.skip("this machine has libklov32 installed")
    assert b"ImportError: klov32: cannot load the tty32 library" in result.stderr, result.stderr


def test_the_wheels_description_stands_alone(pure_venv, tmp_path):
    """What pip shows of the package names no file of the source tree, and
    says that klov32.testing needs the klov tool."""
    description = run([pure_venv, "-c", "import importlib.metadata as m; print(m.metadata('klov32').get_payload())"],
                      cwd=str(tmp_path), env=clean_env())
    assert "klov32.testing" in description and "`klov`" in description, description
    assert not re.search(r"\b(docs|tests|src|tools)/", description), description


def test_the_test_rig_of_the_docs_runs(source_dir, klov, tmp_path):
    with open(os.path.join(source_dir, "docs", "python.md")) as f:
        text = f.read()
    marker = r"<!-- doc-test: not run: tests/python/test_package.py runs this file.*?-->\n"
    found = re.search(marker + r"```python\n(.*?)```", text, re.S)
    assert found, "docs/python.md has no test-rig example"
    (tmp_path / "test_rig.py").write_text(found.group(1))
    env = dict(os.environ, KLOV=klov)
    output = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "klov32.testing",
                  "test_rig.py"], cwd=str(tmp_path), env=env)
    assert "2 passed" in output, output


def test_the_docs_python_examples_pass_mypy_strict(source_dir, tmp_path):
    """Every Python example of docs/python.md and the README, against the
    package's own hints."""
    examples = []
    for name in ("docs/python.md", "README.md", "python/README.md"):
        with open(os.path.join(source_dir, name)) as f:
            examples += re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(examples) >= 6, examples
    files = []
    for number, text in enumerate(examples):
        path = tmp_path / ("example_%d.py" % number)
        path.write_text(text)
        files.append(str(path))
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n\n[mypy-serial.*]\nignore_missing_imports = True\n")
    env = dict(os.environ, MYPYPATH=os.path.join(source_dir, "python"))
    result = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(tmp_path / "mypy.ini"),
                             "--cache-dir", str(tmp_path / "cache"), *files], cwd=str(tmp_path), env=env,
                            capture_output=True, timeout=HANG_GUARD_S)
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    # Inside with, the names have the package's types: a misuse is caught.
    misuse = tmp_path / "misuse.py"
    misuse.write_text("import klov32\n\nwith klov32.Master('/dev/ttyUSB0') as master:\n"
                      "    count: int = master.exchange(1, bytearray(b'x'))\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(tmp_path / "mypy.ini"),
                             "--cache-dir", str(tmp_path / "cache"), str(misuse)], cwd=str(tmp_path), env=env,
                            capture_output=True, timeout=HANG_GUARD_S)
    assert result.returncode == 1 and b'expression has type "bytes", variable has type "int"' in result.stdout, \
        result.stdout.decode()


def test_the_fixture_of_an_installed_package_needs_no_plugin_option(source_dir, pure_venv, tmp_path, klov):
    """Installed from a wheel, the package's pytest11 entry point loads
    klov32.testing: the docs' test rig runs without -p, and with -p as well
    (the plugin is loaded once)."""
    with open(os.path.join(source_dir, "docs", "python.md")) as f:
        rig = re.search(r"<!-- doc-test: not run: tests/python/test_package.py runs this file.*?-->\n```python\n(.*?)```",
                        f.read(), re.S).group(1)
    python = pure_venv
    work = tmp_path / "work"
    work.mkdir()
    (work / "test_rig.py").write_text(rig)
    env = clean_env(KLOV=klov, LD_LIBRARY_PATH=os.environ["LD_LIBRARY_PATH"])
    for plugin in ([], ["-p", "klov32.testing"]):
        output = run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *plugin, "test_rig.py"],
                     cwd=str(work), env=env)
        assert "2 passed" in output, output
