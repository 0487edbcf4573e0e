#!/usr/bin/python3
"""Scripted Telnet server for the transport tests.

Listens on a free loopback port and prints "port N". Each accepted connection gets a number K
("conn K"), is sent the greeting given as a hex argument, and everything it sends is printed as
"recv K <hex>"; its end as "eof K". Commands on standard input: "send K <hex>", "close K", "quit",
"urgent K <hex>" (sent as a server's Synch: all but the last byte as data, then the last byte as
TCP urgent data, so that it carries the urgent mark),
and "answer K <hex>": from then on K is sent <hex> as soon as anything it sends holds a CR, as a
device answers a line; each is acknowledged with "ok".
"""
import socket
import sys
import threading

greeting = bytes.fromhex(sys.argv[1]) if len(sys.argv) > 1 else b""
out_lock = threading.Lock()
conns = {}
answers = {}


def emit(*parts):
    with out_lock:
        print(*parts, flush=True)


def serve(k, c):
    while True:
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        if not data:
            emit("eof", k)
            return
        emit("recv", k, data.hex())
        if k in answers and b"\r" in data:
            c.sendall(answers[k])


def accept_loop(srv):
    k = 0
    while True:
        c, _ = srv.accept()
        k += 1
        conns[k] = c
        emit("conn", k)
        if greeting:
            c.sendall(greeting)
        threading.Thread(target=serve, args=(k, c), daemon=True).start()


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(256)
emit("port", srv.getsockname()[1])
threading.Thread(target=accept_loop, args=(srv,), daemon=True).start()
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "send":
        conns[int(parts[1])].sendall(bytes.fromhex(parts[2]))
    elif parts[0] == "urgent":
        data = bytes.fromhex(parts[2])
        conns[int(parts[1])].sendall(data[:-1])
        conns[int(parts[1])].send(data[-1:], socket.MSG_OOB)
    elif parts[0] == "answer":
        answers[int(parts[1])] = bytes.fromhex(parts[2])
    elif parts[0] == "close":
        c = conns[int(parts[1])]
        c.shutdown(socket.SHUT_RDWR)
        c.close()
    elif parts[0] == "quit":
        break
    emit("ok")
