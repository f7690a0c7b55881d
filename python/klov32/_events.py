"""Events: what the library did on a line, told as it happens."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Any, Callable, Optional

from . import _native

# The kinds of klov_event (klov32.h's KLOV_EVENT_ codes).
EVENT_SENT = 1
EVENT_RECEIVED = 2
EVENT_RETRANSMITTED = 3
EVENT_EXPIRED = 4
EVENT_NEW = 5
EVENT_REPEAT = 6
EVENT_INIT = 7
EVENT_DROPPED = 8

_NAMES = {
    EVENT_SENT: "sent",
    EVENT_RECEIVED: "received",
    EVENT_RETRANSMITTED: "retransmitted",
    EVENT_EXPIRED: "expired",
    EVENT_NEW: "new",
    EVENT_REPEAT: "repeat",
    EVENT_INIT: "init",
    EVENT_DROPPED: "dropped",
}


@dataclass(frozen=True)
class Event:
    """One event of a line, as the library tells it.

    ``kind`` is one of the EVENT_ constants (``name`` gives it as a word),
    ``reason`` why a frame was dropped (a KLOV_ERR_ code), ``address``,
    ``type`` and ``sequence`` those of the frame (-1 when there is none),
    ``attempt`` the retransmissions of the master's exchange before this
    one, ``frame`` the packet as written (sent, retransmitted) or the body
    received, ``time_ms`` the library's millisecond tick count, ``payload``
    the frame's payload, its DLE doubling undone (``b""`` when it has none).
    """

    kind: int
    reason: int
    address: int
    type: int
    sequence: int
    attempt: int
    frame: bytes
    time_ms: int
    payload: bytes = b""

    @property
    def name(self) -> str:
        return _NAMES.get(self.kind, "unknown")


class Observer:
    """Calls ``handler`` with each Event of a line. An exception from the
    handler cannot cross the library: the first is kept and raised when the
    library's call returns."""

    def __init__(self, handler: Callable[[Event], Any]) -> None:
        if not callable(handler):
            raise TypeError("on_event must be callable, not %s" % type(handler).__name__)
        self._handler = handler
        self.exception: Optional[BaseException] = None
        # Called once when the handler raises: ends the library's call.
        self.on_exception: Optional[Callable[[], None]] = None
        # Kept as long as the line may call it.
        self.function = _native.OBSERVER(self._call)

    def _call(self, _context: Any, record: Any) -> None:
        if self.exception is not None:
            return
        try:
            r = record.contents
            frame = ctypes.string_at(r.frame, r.frame_length) if r.frame and r.frame_length > 0 else b""
            payload = ctypes.string_at(r.payload, r.payload_length) if r.payload and r.payload_length > 0 else b""
            self._handler(Event(r.kind, r.reason, r.address, r.type, r.sequence, r.attempt, frame, r.time_ms, payload))
        except BaseException as exception:  # noqa: B902 - nothing may cross the C call
            self.exception = exception
            if self.on_exception is not None:
                self.on_exception()

    def take_exception(self) -> Optional[BaseException]:
        exception, self.exception = self.exception, None
        return exception
