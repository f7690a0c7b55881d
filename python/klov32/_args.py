"""Argument checks shared by the public functions: bad arguments raise
TypeError or ValueError before anything is sent."""

from __future__ import annotations

import math
from typing import Any, Optional, Union

# What the package takes as bytes: bytes, bytearray, memoryview (at run
# time any object of the buffer protocol, such as an array.array).
BytesLike = Union[bytes, bytearray, memoryview]


def check_int(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    return value


def check_range(name: str, value: Any, low: int, high: int) -> int:
    number = check_int(name, value)
    if not low <= number <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (name, low, high, number))
    return number


def as_bytes(name: str, value: Any) -> bytes:
    """A bytes-like object as bytes; str is refused (encode it first)."""
    if isinstance(value, str):
        raise TypeError("%s must be bytes-like, not str (encode it first)" % name)
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError("%s must be bytes-like, not %s" % (name, type(value).__name__)) from None


# The C timeouts are unsigned 32-bit milliseconds.
_MAX_MS = 0xFFFFFFFF


def milliseconds(name: str, seconds: Any, allow_none: bool = False) -> Optional[int]:
    """Seconds (int or float) as whole milliseconds, rounded up so that a
    short positive timeout does not become 0."""
    if seconds is None and allow_none:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (name, type(seconds).__name__))
    if not seconds >= 0 or seconds == float("inf"):
        raise ValueError("%s must be a finite number of seconds >= 0, not %r" % (name, seconds))
    ms = math.ceil(seconds * 1000)
    if ms > _MAX_MS:
        raise ValueError("%s of %r s is longer than the library takes (%d ms)" % (name, seconds, _MAX_MS))
    return ms
