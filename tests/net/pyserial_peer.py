"""An independent RFC 2217 client for the cross-check: pyserial's.

Usage: pyserial_peer.py URL HEX_TO_SEND COUNT_TO_READ

Opens URL with serial_for_url, says "open", writes the bytes, says "sent",
reads COUNT_TO_READ bytes (at most 10 s) and says "read" with them in hex.
"""
import sys

import serial


def main():
    url, to_send, count = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    port = serial.serial_for_url(url, baudrate=115200, timeout=10)
    print("open", flush=True)
    port.write(to_send)
    port.flush()
    print("sent", flush=True)
    got = port.read(count)
    print("read " + got.hex(" ").upper(), flush=True)
    port.close()
    return 0 if len(got) == count else 1


if __name__ == "__main__":
    sys.exit(main())
