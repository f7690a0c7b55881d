"""Packets as bytes: ``encode`` builds one, ``decode`` frames wire bytes.

Both are the C library's own builder and receiver's framing; nothing of the
wire format is worked out here.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Any, List

from . import _native
from ._args import as_bytes, check_range

TYPE_INIT = 0
TYPE_DATA = 1
TYPE_ACK = 2
TYPE_RESPONSE = 3

PACKET_MAX = _native.PACKET_MAX
PAYLOAD_MAX = _native.PAYLOAD_MAX
RECEIVE_PAYLOAD_MAX = _native.RECEIVE_PAYLOAD_MAX


def encode(address: int, type: int, sequence: int, payload: Any = b"") -> bytes:
    """The wire bytes of one packet.

    ``address`` is 0 to 255, ``type`` and ``sequence`` 0 to 15 (the packet
    types are TYPE_INIT, TYPE_DATA, TYPE_ACK and TYPE_RESPONSE), ``payload``
    any bytes-like object of up to 254 bytes. Every DLE in the body is
    doubled and the two check bytes are appended, as every sender of the
    library does. A receiver takes at most 253 payload bytes.
    """
    check_range("address", address, 0, 255)
    check_range("type", type, 0, 15)
    check_range("sequence", sequence, 0, 15)
    data = as_bytes("payload", payload)
    klov, _ = _native.libraries()
    output = (ctypes.c_uint8 * PACKET_MAX)()
    source = (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(data.ljust(1, b"\0"))
    length = klov.klov_make_packet(address, type, sequence, source, len(data), output, PACKET_MAX)
    if length < 0:
        raise ValueError(
            "a payload of %d bytes cannot be built into a packet (at most %d bytes, fewer with many DLE bytes)"
            % (len(data), PAYLOAD_MAX)
        )
    return bytes(output[:length])


@dataclass(frozen=True)
class Frame:
    """One frame found in wire bytes, DLE STX to DLE ETX.

    ``offset`` is where its DLE STX begins in the bytes given and ``size``
    the number of its bytes there. ``ok`` is true when its body passes both
    check bytes and has a whole header (4 to 257 bytes, the bodies a
    receiver takes). A body too short to hold a header gives -1 for the
    fields it lacks.
    """

    address: int
    type: int
    sequence: int
    payload: bytes
    ok: bool
    offset: int
    size: int


def decode(wire: Any) -> List[Frame]:
    """Every frame in ``wire`` (any bytes-like object), in order.

    The bytes are framed as the library's receiver frames them: a DLE STX
    starts a frame (dropping an unfinished one), a DLE ETX ends it, a body
    is dropped at its 258th byte, and bytes outside a frame are skipped.
    Damaged frames are kept, with ``ok`` false.
    """
    data = as_bytes("wire", wire)
    klov, _ = _native.libraries()
    frames: List[Frame] = []
    if not data:
        return frames
    source = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
    found = _native.WireFrame()
    at = 0
    while at < len(data):
        end = klov.klov_find_frame(source, len(data), at, ctypes.byref(found))
        if end <= 0:
            break
        frames.append(
            Frame(
                address=found.address,
                type=found.type,
                sequence=found.sequence,
                payload=bytes(found.payload[: found.payload_length]),
                ok=bool(found.ok),
                offset=found.offset,
                size=found.size,
            )
        )
        at = end
    return frames
