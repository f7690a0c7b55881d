"""Loading libklov32 and libtty32 through ctypes, and the C prototypes.

The shared libraries bundled in the wheel (klov32/_libs) come first; without
them the system's are loaded by their sonames (libklov32.so.1, libtty32.so.1),
which is what the Debian package python3-klov32 relies on. On Windows the
DLLs are KLOV32.dll and Tty32.dll; their 32-bit build uses __stdcall, so they
are loaded with WinDLL and callbacks are made with WINFUNCTYPE.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Optional

_BUNDLED = Path(__file__).resolve().parent / "_libs"

if sys.platform == "win32":
    _KLOV_NAMES = ("KLOV32.dll",)
    _TTY_NAMES = ("Tty32.dll",)
else:
    _KLOV_NAMES = ("libklov32.so.1",)
    _TTY_NAMES = ("libtty32.so.1",)

_WIN32_STDCALL = sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4

if _WIN32_STDCALL:
    _Library = ctypes.WinDLL  # type: ignore[attr-defined]
    FUNCTYPE = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
else:
    _Library = ctypes.CDLL
    FUNCTYPE = ctypes.CFUNCTYPE

# The reasons of klov_line_error (klov32.h's KLOV_ERR_ codes).
ERR_NONE = 0
ERR_NO_ANSWER = 1
ERR_DEVICE_LOST = 2
ERR_BUSY = 3
ERR_TOO_LONG = 4
ERR_ARGUMENT = 5
ERR_NOT_PENDING = 6
ERR_NOT_ACKED = 13
ERR_WOKEN = 14
ERR_WRITE = 15

# Every packet buffer the library fills holds this many bytes.
PACKET_MAX = 512
# The largest payload a packet holds (KLOV_PAYLOAD_MAX), and the largest
# a receiver takes (KLOV_RECEIVE_PAYLOAD_MAX).
PAYLOAD_MAX = 254
RECEIVE_PAYLOAD_MAX = 253
# Every payload of at most this many bytes fits under every sequence number
# (KLOV_ANY_PAYLOAD_MAX); a longer one: klov_payload_fits.
ANY_PAYLOAD_MAX = 250


i32 = ctypes.c_int32
u32 = ctypes.c_uint32
p_u8 = ctypes.POINTER(ctypes.c_uint8)
p_i32 = ctypes.POINTER(ctypes.c_int32)


def _open(names: tuple[str, ...], what: str) -> Any:
    errors = []
    for name in names:
        bundled = _BUNDLED / name
        # A bundled library is loaded by its full path, so that a system copy
        # of another version never stands in for it.
        for candidate in ([str(bundled)] if bundled.exists() else []) + [name]:
            try:
                return _Library(candidate, use_errno=True)
            except OSError as error:
                errors.append("%s: %s" % (candidate, error))
    raise ImportError("klov32: cannot load the %s library (%s)" % (what, "; ".join(errors)))


def _load() -> tuple[Any, Any]:
    if sys.platform == "win32" and _BUNDLED.is_dir():
        # KLOV32.dll imports Tty32.dll: let the loader find the bundled one.
        getattr(os, "add_dll_directory")(str(_BUNDLED))
    # tty32 first: libklov32 needs it, and a bundled copy must be the one
    # the loader already holds when libklov32 asks for its soname.
    tty = _open(_TTY_NAMES, "tty32")
    klov = _open(_KLOV_NAMES, "klov32")
    return klov, tty


def _declare(library: Any, name: str, result: Any, *arguments: Any) -> None:
    function = getattr(library, name)
    function.restype = result
    function.argtypes = list(arguments)


# ---- The port operations of a caller's transport -------------------------

AVAILABLE = FUNCTYPE(i32, ctypes.c_void_p)
READ_BYTE = FUNCTYPE(i32, ctypes.c_void_p, p_i32)
WRITE = FUNCTYPE(i32, ctypes.c_void_p, p_u8, i32)
FLUSH = FUNCTYPE(i32, ctypes.c_void_p, i32)
WAIT = FUNCTYPE(i32, ctypes.c_void_p, i32)


class PortOps(ctypes.Structure):
    """klov_port_ops: the five functions of a transport, in this order."""

    _fields_ = [
        ("available", AVAILABLE),
        ("read_byte", READ_BYTE),
        ("write", WRITE),
        ("flush", FLUSH),
        ("wait", WAIT),
    ]


class WireFrame(ctypes.Structure):
    """klov_wire_frame: one frame that klov_find_frame found."""

    _fields_ = [
        ("offset", i32),
        ("size", i32),
        ("address", i32),
        ("type", i32),
        ("sequence", i32),
        ("ok", i32),
        ("payload_length", i32),
        ("payload", ctypes.c_uint8 * RECEIVE_PAYLOAD_MAX),
    ]


class EventRecord(ctypes.Structure):
    """klov_event: what the library tells an observer."""

    _fields_ = [
        ("kind", i32),
        ("reason", i32),
        ("address", i32),
        ("type", i32),
        ("sequence", i32),
        ("attempt", i32),
        ("frame", p_u8),
        ("frame_length", i32),
        ("time_ms", u32),
        ("payload", p_u8),
        ("payload_length", i32),
    ]


OBSERVER = FUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(EventRecord))

_lock = threading.Lock()
_libraries: Optional[tuple[Any, Any]] = None


def libraries() -> tuple[Any, Any]:
    """(libklov32, libtty32), loaded and declared on first use."""
    global _libraries
    with _lock:
        if _libraries is None:
            klov, tty = _load()
            _declare_klov(klov)
            _declare_tty(tty)
            _libraries = (klov, tty)
        return _libraries


def _declare_tty(tty: Any) -> None:
    c_char_p = ctypes.c_char_p
    _declare(tty, "ttyOpenPortEx", i32, c_char_p, i32, c_char_p, i32)
    _declare(tty, "ttyClosePort", i32, i32)
    _declare(tty, "ttyComStatInQue", i32, i32)
    _declare(tty, "ttyWaitInQue", i32, i32, i32)
    _declare(tty, "ttyFlushComm", i32, i32, i32)


def _declare_klov(klov: Any) -> None:
    _declare(klov, "klov_make_packet", i32, i32, i32, i32, p_u8, i32, p_u8, i32)
    _declare(klov, "klov_get_dll_version", i32)
    _declare(klov, "klov_find_frame", i32, p_u8, i32, i32, ctypes.POINTER(WireFrame))
    line = ctypes.c_void_p
    _declare(klov, "klov_line_new", line, i32)
    _declare(klov, "klov_line_new_custom", line, ctypes.POINTER(PortOps), ctypes.c_void_p)
    _declare(klov, "klov_line_free", None, line)
    _declare(klov, "klov_line_error", i32, line)
    _declare(klov, "klov_line_set_observer", i32, line, OBSERVER, ctypes.c_void_p)
    _declare(klov, "klov_error_text", ctypes.c_char_p, i32)
    _declare(klov, "klov_line_send_data", i32, line, i32, u32, i32, p_u8, i32)
    _declare(klov, "klov_line_send_init", i32, line, i32, u32, i32)
    _declare(klov, "klov_line_get_response", i32, line, p_u8, p_i32, i32)
    _declare(klov, "klov_line_get_retries", i32, line, i32)
    _declare(klov, "klov_line_wait", i32, line, i32)
    _declare(klov, "klov_line_cancel", i32, line)
    _declare(klov, "klov_line_exchange", i32, line, i32, p_u8, i32, p_u8, p_i32, i32, u32, i32)
    _declare(klov, "klov_line_initialize", i32, line, i32, u32, i32)
    _declare(klov, "klov_line_wake", i32, line)
    _declare(klov, "klov_payload_fits", i32, i32, p_u8, i32)
    _declare(klov, "klov_line_slave_initialize", i32, line, i32)
    _declare(klov, "klov_line_get_data", i32, line, p_u8, p_i32, i32)
    _declare(klov, "klov_line_send_response", i32, line, p_u8, i32)
    # A line in an event loop: its handle, its next deadline, a custom
    # transport's handle.
    _declare(klov, "klov_line_handle", ctypes.c_ssize_t, line)
    _declare(klov, "klov_line_timeout", i32, line)
    _declare(klov, "klov_line_set_handle", i32, line, ctypes.c_ssize_t)
