"""The exceptions of klov32 and the mapping from the library's reasons."""

from __future__ import annotations

import errno as _errno
import os


class Error(Exception):
    """Base of every error klov32 raises itself.

    ``reason`` is the library's reason code (``klov_line_error``), 0 when the
    error did not come from the library.
    """

    reason: int = 0


class NoAnswer(Error, TimeoutError):
    """Every transmission of a packet went unanswered."""


class DeviceLost(Error, OSError):
    """The port is gone: a USB adapter pulled out, a virtual line that
    ended, a network line that closed. ``errno`` is the OS's error for the
    loss when one is known (EIO, ENXIO...), else None."""


class Closed(Error, ValueError):
    """The Master or Slave is closed: a call after ``close()``, or a call
    that ``close()`` from another thread ended."""


class PortError(Error, OSError):
    """A port could not be opened; ``errno`` and ``filename`` say why and which."""


class PortBusy(PortError):
    """The device is held by another port, in this process or another."""


def port_error(name: str, error_number: int) -> PortError:
    """The exception for a failed open of ``name`` with the OS's errno."""
    text = os.strerror(error_number) if error_number else "cannot open the port"
    cls = PortBusy if error_number == _errno.EBUSY else PortError
    return cls(error_number, text, name)
