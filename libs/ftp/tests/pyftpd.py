#!/usr/bin/python3
# A pyftpdlib server on 127.0.0.1 for the FTP client's tests: plain or explicit FTPS, one user and
# anonymous, both writing in ROOT. Prints "port N" once it listens. --no-delete DIR: inside ROOT/DIR
# nothing may be deleted (DELE and RMD refused), as on a server whose folder the user may not change.
# --port N: listen there (a server started again where an earlier one was); 0 or none: a free port.
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--root", required=True)
ap.add_argument("--user", default="tester")
ap.add_argument("--password", default="secret")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--no-delete")
ap.add_argument("--port", type=int, default=0)
args = ap.parse_args()

logging.basicConfig(level=logging.ERROR)
auth = DummyAuthorizer()
auth.add_user(args.user, args.password, args.root, perm="elradfmwMT")
auth.add_anonymous(args.root, perm="elradfmwMT")
if args.no_delete:
    auth.override_perm(args.user, os.path.join(args.root, args.no_delete), "elrafmwMT", recursive=True)
handler = FTPHandler
if args.cert:
    handler = TLS_FTPHandler
    handler.certfile = args.cert
    handler.keyfile = args.key
    handler.tls_control_required = True
    handler.tls_data_required = True
handler.authorizer = auth
handler.banner = "test server ready"
server = FTPServer(("127.0.0.1", args.port), handler)
print("port", server.address[1], flush=True)
server.serve_forever(handle_exit=True)
