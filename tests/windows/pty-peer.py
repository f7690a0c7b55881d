"""The far end of a test's COM port under Wine: a pseudo-terminal whose
near end the COM port's link in dosdevices names. It reads and discards
what the program sends; on the hello command it sends a greeting back; on
the hang-up command it closes its side, as when an adapter is pulled out,
marks that in a file, and links a fresh pseudo-terminal for the opens that
follow.

    python3 pty-peer.py LINK MARK
"""
import os
import pty
import select
import signal
import sys
import time

HANG_UP = b"\x00tty32-hang-up\x00"
SAY_HELLO = b"\x00tty32-say-hello\x00"
GREETING = b"tty32 far end: hello"


def fresh(link):
    master, slave = pty.openpty()
    name = os.ttyname(slave)
    os.close(slave)
    staging = link + ".new"
    if os.path.lexists(staging):
        os.unlink(staging)
    os.symlink(name, staging)
    os.replace(staging, link)
    return master


def main():
    link, mark = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    master = fresh(link)
    print("ready", flush=True)
    seen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            # Nobody holds the near end open between two tests.
            time.sleep(0.05)
            continue
        seen = (seen + data)[-64:]
        if SAY_HELLO in seen:
            os.write(master, GREETING)
            seen = b""
        if HANG_UP in seen:
            os.close(master)
            with open(mark, "w"):
                pass
            seen = b""
            master = fresh(link)


main()
