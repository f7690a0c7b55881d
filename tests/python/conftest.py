"""The Python package's tests: the klov32 package from the source tree over
the libraries of the build (found through LD_LIBRARY_PATH), against klov
processes of the same build. ctest passes --klov and the paths."""

import os
import signal
import sys
import threading
import time

import pytest

pytest_plugins = ["klov32.testing"]


def pytest_addoption(parser):
    parser.addoption("--source-dir", default=None, help="the klov32 source tree")
    parser.addoption("--build-dir", default=None, help="the build tree whose libraries the tests load")


@pytest.fixture(scope="session")
def klov(request):
    """The klov tool of the build."""
    from klov32.testing import find_klov

    return find_klov(request.config.getoption("--klov"))


@pytest.fixture(scope="session")
def source_dir(request):
    path = request.config.getoption("--source-dir")
    if path is None:
        path = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return path


@pytest.fixture(scope="session")
def build_dir(request):
    path = request.config.getoption("--build-dir")
    if path is None:
        pytest.skip("needs --build-dir")
    return path


@pytest.fixture(scope="session")
def python():
    """The interpreter running the tests, for child processes."""
    return sys.executable


class CtrlC:
    """Sends SIGINT to the main thread after a delay, as a user's Ctrl-C
    would, and keeps when it did."""

    def __init__(self):
        self.sent = None
        self._timer = None

    def after(self, delay, on_main_thread=True):
        """Off the main thread, the signal goes to the timer's own thread:
        the interpreter's handler is then due on the main thread, whose
        wait goes on uninterrupted, as after a signal that came right
        before that wait began."""
        main = threading.main_thread().ident

        def fire():
            self.sent = time.monotonic()
            signal.pthread_kill(main if on_main_thread else threading.get_ident(), signal.SIGINT)

        self._timer = threading.Timer(delay, fire)
        self._timer.start()

    def delay(self):
        """Seconds from the signal until now."""
        return time.monotonic() - self.sent

    def cancel(self):
        if self._timer is not None:
            self._timer.cancel()


@pytest.fixture
def ctrl_c():
    # A shell's background job inherits SIGINT ignored, and the interpreter
    # then leaves it so: the signal would never raise KeyboardInterrupt, and
    # a receive() without timeout would wait for ever.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    c = CtrlC()
    yield c
    c.cancel()
    signal.signal(signal.SIGINT, previous)
