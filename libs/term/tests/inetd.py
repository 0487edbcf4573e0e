#!/usr/bin/python3
"""A one-service inetd for tests: listens on a free loopback port, prints "port N", and runs the
given program for each connection with the connection as its standard input and output.
On SIGTERM it ends the programs it started and exits."""
import os
import signal
import socket
import subprocess
import sys

children = []


def stop(*_):
    for p in children:
        if p.poll() is None:
            p.terminate()
    for p in children:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
while True:
    conn, _ = srv.accept()
    children[:] = [p for p in children if p.poll() is None]
    children.append(subprocess.Popen(sys.argv[1:], stdin=conn.fileno(), stdout=conn.fileno(),
                                     stderr=subprocess.DEVNULL, close_fds=True))
    conn.close()
