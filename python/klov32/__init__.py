"""klov32: the half-duplex master/slave packet protocol over serial lines.

A thin binding of the C library libklov32 through ctypes: ``Master`` and
``Slave`` each run one line of the library on a port (a device, an
``rfc2217://`` or ``socket://`` URL, or a pyserial ``Serial``-like object);
``encode`` and ``decode`` build and frame packets as bytes. Timeouts are in
seconds, data is bytes in and out, errors are exceptions that subclass the
built-in ones (``NoAnswer`` is a TimeoutError, ``DeviceLost`` an OSError).

    import klov32

    with klov32.Master("/dev/ttyUSB0", baud=115200) as master:
        master.init(5)
        answer = master.exchange(5, b"hello", timeout=0.2)
"""

from ._codec import (
    PAYLOAD_MAX,
    RECEIVE_PAYLOAD_MAX,
    TYPE_ACK,
    TYPE_DATA,
    TYPE_INIT,
    TYPE_RESPONSE,
    Frame,
    decode,
    encode,
)
from ._events import (
    EVENT_DROPPED,
    EVENT_EXPIRED,
    EVENT_INIT,
    EVENT_NEW,
    EVENT_RECEIVED,
    EVENT_REPEAT,
    EVENT_RETRANSMITTED,
    EVENT_SENT,
    Event,
)
from ._errors import Closed, DeviceLost, Error, NoAnswer, PortBusy, PortError
from ._line import Master, Slave

__version__ = "1.0.0"

__all__ = [
    "Master",
    "Slave",
    "encode",
    "decode",
    "Frame",
    "Event",
    "EVENT_SENT",
    "EVENT_RECEIVED",
    "EVENT_RETRANSMITTED",
    "EVENT_EXPIRED",
    "EVENT_NEW",
    "EVENT_REPEAT",
    "EVENT_INIT",
    "EVENT_DROPPED",
    "Error",
    "NoAnswer",
    "DeviceLost",
    "Closed",
    "PortError",
    "PortBusy",
    "TYPE_INIT",
    "TYPE_DATA",
    "TYPE_ACK",
    "TYPE_RESPONSE",
    "PAYLOAD_MAX",
    "RECEIVE_PAYLOAD_MAX",
    "__version__",
]
