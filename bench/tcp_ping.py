"""A plain TCP client for bench/network-line: sends the given packets (hex)
in turn to HOST:PORT, reads each answer up to its closing DLE ETX, and prints
the exchanges per second over COUNT exchanges. No library, no telnet: the
reference that the network lines of tty32 are measured against.

    tcp_ping.py HOST PORT COUNT PACKET_HEX...
"""
import socket
import sys
import time

DLE, ETX = 0x10, 0x03
QUICKACK = getattr(socket, "TCP_QUICKACK", 12)


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    packets = [bytes.fromhex(p) for p in sys.argv[4:]]
    s = socket.create_connection((host, port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    warmup = min(100, count)
    began = None
    for i in range(warmup + count):
        if i == warmup:
            began = time.monotonic()
        s.sendall(packets[i % len(packets)])
        # The answer ends at a DLE ETX whose DLE is not the second of a pair.
        pending = False
        done = False
        while not done:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("tcp_ping.py: the server closed the connection")
            # Acknowledge at once, as tty32 does: ser2net holds its next
            # small segment until the last is acknowledged (Nagle), which a
            # delayed acknowledgement would stretch to 40 ms.
            s.setsockopt(socket.IPPROTO_TCP, QUICKACK, 1)
            for byte in chunk:
                if pending:
                    pending = False
                    done = byte == ETX
                elif byte == DLE:
                    pending = True
    print("%.1f" % (count / (time.monotonic() - began)))


if __name__ == "__main__":
    main()
