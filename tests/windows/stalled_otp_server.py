#!/usr/bin/env python3
"""An OTP server that stalls, for the registration time limit under Wine: it listens on
127.0.0.1 at a free port, prints "listening on PORT" and then, for one connection:
  silent        accepts and says nothing
  after-frame1  sends a real frame 1 (the 768-bit group of RFC 2409, generator 2), reads frames
                2 and 3, then says nothing
  half-frame    sends the first half of a frame 1
  full-queue    never accepts; its connection queue is filled, so a connect is not answered
It keeps the connection until the client closes it, and gives up after 60 s in any case.
"""
import secrets
import select
import socket
import sys
import time

P768 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF", 16)


def number(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return len(raw).to_bytes(2, "big") + raw


def frame(body):
    return len(body).to_bytes(4, "big") + body


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def recv_frame(conn):
    length = int.from_bytes(recv_exactly(conn, 4), "big")
    return recv_exactly(conn, length)


def hold(conn, until):
    """Reads until the client closes, or until the time is up."""
    while time.monotonic() < until:
        ready, _, _ = select.select([conn], [], [], 0.2)
        if ready and not conn.recv(256):
            return


def main():
    mode = sys.argv[1]
    until = time.monotonic() + 60
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if mode == "full-queue":
        listener.listen(0)
        fillers = []
        for _ in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(s)
        time.sleep(0.1)
        print(f"listening on {port}", flush=True)
        while time.monotonic() < until:
            time.sleep(0.2)
        return
    listener.listen(1)
    print(f"listening on {port}", flush=True)
    listener.settimeout(60)
    conn, _ = listener.accept()
    try:
        if mode == "after-frame1":
            y = secrets.randbelow(P768 - 2) + 1
            conn.sendall(frame(number(P768) + number(2) + number(pow(2, y, P768))))
            recv_frame(conn)
            recv_frame(conn)
        elif mode == "half-frame":
            conn.sendall((200).to_bytes(4, "big") + bytes(100))
        hold(conn, until)
    except (ConnectionError, OSError):
        pass
    conn.close()


if __name__ == "__main__":
    main()
