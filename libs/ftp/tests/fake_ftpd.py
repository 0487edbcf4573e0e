#!/usr/bin/python3
# A scripted FTP server for what real servers will not do on demand: refusals, dropped connections,
# malformed replies, hostile listings and passive answers that name another host. Files live in
# memory. Every command received is printed as "CMD <line>"; "port N" once it listens. Lines on
# standard input steer it: "drop" closes every control connection, "garble" makes the next reply
# garbage, "whole" ends --short-retr, "mark N" prints "MARK N" after everything printed so far,
# "answer VERB CODE TEXT" makes every VERB command answer that until "answer VERB" (a 421 closes
# the connection after it, as a server ending the session does), "hold VERB" makes the next VERB wait,
# unanswered, printing "HELD VERB", until "release", and then carries it out (also when its client
# went away meanwhile): a server that freezes at one command and thaws.
# Commands are read as vsftpd reads them, as plain bytes (0xFF doubled stays two), except that an
# answer to an option request (IAC and three bytes) is taken out and printed as "OPT <verb><option>"
# in hex. With --telnet-replies
# replies are Telnet too: 0xFF doubled, option requests before the greeting, a NOP in every reply,
# sent a byte at a time. Names are bytes, carried in text with surrogate escapes.
import argparse
import socket
import socketserver
import sys
import threading

ap = argparse.ArgumentParser()
ap.add_argument("--home", default="/home/user")
ap.add_argument("--dir", action="append", default=[])
ap.add_argument("--file", action="append", default=[], help="PATH=CONTENT")
ap.add_argument("--size-550", action="store_true")
ap.add_argument("--no-mlsd", action="store_true")
ap.add_argument("--no-epsv", action="store_true")
ap.add_argument("--pasv-host", default="10,9,9,9")
ap.add_argument("--list-file", help="LIST answers these lines for every folder")
ap.add_argument("--refuse-rmd-cwd", action="store_true")
ap.add_argument("--greeting", default="220 fake ready")
ap.add_argument("--slow-list", type=float, default=0)
ap.add_argument("--endless", type=int, default=0,
                help="every folder under HOME/endless lists this many sub-folders (and one file)")
ap.add_argument("--stor-at-once", action="store_true", help="STOR answers 226 before any data")
ap.add_argument("--short-retr", type=int, default=-1, help="RETR sends at most this many bytes, then 226")
ap.add_argument("--no-rest", action="store_true")
ap.add_argument("--no-mdtm", action="store_true")
ap.add_argument("--mdtm-any", action="store_true", help="MDTM answers a time for names that do not exist too")
ap.add_argument("--change-in-retr", action="append", default=[],
                help="PATH=grow|same|shrink: halfway through its RETR the file is rewritten in place with other"
                     " bytes, larger, of the same size or smaller, and RETR goes on from the new content")
ap.add_argument("--hide-dots", action="store_true", help="LIST leaves dot-files out unless asked with -a")
ap.add_argument("--list-options", choices=["ls", "none", "refuse"], default="none",
                help="how LIST takes a leading -a: as ls does (with . and ..), as part of the name, or refused")
ap.add_argument("--telnet-replies", action="store_true")
ap.add_argument("--sized", action="append", default=[], help="PATH=N: a file of N bytes of a fixed pattern")
ap.add_argument("--flood", choices=["nop", "sub", "preliminary"],
                help="before the greeting, what never ends: Telnet NOPs, one subnegotiation, or 120 replies")
args = ap.parse_args()

lock = threading.Lock()
dirs = {"/", "/home", args.home}
files = {}
for d in args.dir:
    dirs.add(d)
for f in args.file:
    p, _, c = f.partition("=")
    files[p] = c.encode(errors="surrogateescape")
changes = dict(c.split("=", 1) for c in args.change_in_retr)
for f in args.sized:
    p, _, n = f.partition("=")
    files[p] = bytes(i % 251 for i in range(int(n)))
conns = []
garble = [False]
answers = {}
hold = {"verb": None}
thawed = threading.Event()
IAC = 0xFF
OPTION_VERBS = (0xFB, 0xFC, 0xFD, 0xFE)  # WILL, WONT, DO, DONT


def telnet(raw):
    text = bytearray()
    i = 0
    while i < len(raw):
        if raw[i] == IAC and i + 1 < len(raw) and raw[i + 1] in OPTION_VERBS:
            out("OPT " + raw[i + 1:i + 3].hex())
            i += 3
        else:
            text.append(raw[i])
            i += 1
    return bytes(text)


def as_bytes(t):
    return t.encode(errors="surrogateescape")


def out(line):
    with lock:
        print(line, flush=True)


def norm(cwd, path):
    p = path if path.startswith("/") else cwd.rstrip("/") + "/" + path
    parts = []
    for seg in p.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if parts:
                parts.pop()
            continue
        parts.append(seg)
    return "/" + "/".join(parts)


def parent(p):
    return norm(p, "..")


def children(d):
    pre = d.rstrip("/") + "/"
    names = set()
    for p in list(dirs) + list(files):
        if p != d and p.startswith(pre) and "/" not in p[len(pre):]:
            names.add(p)
    return sorted(names)


class Handler(socketserver.StreamRequestHandler):
    def reply(self, text):
        if garble[0]:
            garble[0] = False
            text = "this is not a reply"
        data = as_bytes(text + "\r\n")
        if not args.telnet_replies:
            self.wfile.write(data)
            return
        data = data[:3] + b"\xff\xf1" + data[3:].replace(b"\xff", b"\xff\xff")
        for i in range(len(data)):
            self.wfile.write(data[i:i + 1])

    def flood(self):
        if args.flood == "sub":
            self.wfile.write(b"\xff\xfa\x18")
        chunk = {"nop": b"\xff\xf1", "sub": b"x", "preliminary": b"120 wait\r\n"}[args.flood] * 4096
        try:
            for _ in range(256):
                self.wfile.write(chunk)
        except OSError:
            return False  # the client gave up, as it should
        return True

    def data_conn(self):
        if self.listener is None:
            return None
        self.listener.settimeout(10)
        try:
            s, _ = self.listener.accept()
        finally:
            self.listener.close()
            self.listener = None
        return s

    def handle(self):
        with lock:
            conns.append(self.request)
        self.cwd = args.home
        self.listener = None
        self.rnfr = None
        self.rest = 0
        if args.flood and not self.flood():
            return
        if args.telnet_replies:
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # DO ECHO, WILL SUPPRESS-GO-AHEAD, and a terminal-type subnegotiation.
            self.wfile.write(b"\xff\xfd\x01\xff\xfb\x03\xff\xfa\x18\x01\xff\xf0")
        self.reply(args.greeting)
        while True:
            try:
                raw = self.rfile.readline()
            except OSError:
                return
            if not raw:
                return
            line = telnet(raw.rstrip(b"\r\n")).decode(errors="surrogateescape")
            out("CMD " + as_bytes(line).decode(errors="replace"))
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            with lock:
                forced = answers.get(cmd)
                frozen = hold["verb"] == cmd
                if frozen:
                    hold["verb"] = None
            if frozen:
                out("HELD " + cmd)
                thawed.wait()
            if forced is not None:
                if self.listener:
                    self.listener.close()
                    self.listener = None
                self.reply(forced)
                if forced.startswith("421"):
                    return
                continue
            m = getattr(self, "do_" + cmd, None)
            if m is None:
                self.reply("500 Unknown command.")
                continue
            try:
                m(arg)
            except OSError:
                return  # the client went away; what it asked was carried out
            if cmd == "QUIT":
                return

    def do_USER(self, a):
        self.reply("331 Password please.")

    def do_PASS(self, a):
        out("LOGIN")
        self.cwd = args.home
        self.reply("230 Welcome.")

    def do_TYPE(self, a):
        self.reply("200 Type set.")

    def do_OPTS(self, a):
        self.reply("200 OK.")

    def do_NOOP(self, a):
        self.reply("200 OK.")

    def do_QUIT(self, a):
        self.reply("221 Bye.")

    def do_PWD(self, a):
        self.reply('257 "%s" is the current directory.' % self.cwd)

    def do_CWD(self, a):
        p = norm(self.cwd, a)
        if p in dirs:
            self.cwd = p
            self.reply("250 OK.")
        else:
            self.reply("550 No such directory.")

    def do_CDUP(self, a):
        self.cwd = parent(self.cwd)
        self.reply("250 OK.")

    def do_MKD(self, a):
        p = norm(self.cwd, a)
        if p in dirs or p in files:
            self.reply("550 Exists.")
        else:
            dirs.add(p)
            self.reply('257 "%s" created.' % p)

    def do_RMD(self, a):
        p = norm(self.cwd, a)
        if p not in dirs:
            self.reply("550 No such directory.")
        elif args.refuse_rmd_cwd and p == self.cwd:
            self.reply("550 Cannot remove the current directory.")
        elif children(p):
            self.reply("550 Directory not empty.")
        else:
            dirs.discard(p)
            self.reply("250 Removed.")

    def do_DELE(self, a):
        p = norm(self.cwd, a)
        if args.endless and p.startswith(args.home + "/endless/") and p.endswith("/f"):
            self.reply("250 Deleted.")
        elif p in files:
            del files[p]
            self.reply("250 Deleted.")
        else:
            self.reply("550 No such file.")

    def do_RNFR(self, a):
        self.rnfr = norm(self.cwd, a)
        self.reply("350 Ready.")

    def do_RNTO(self, a):
        src, dst = self.rnfr, norm(self.cwd, a)
        if src in files:
            files[dst] = files.pop(src)
            self.reply("250 Renamed.")
        else:
            self.reply("550 No such file.")

    def do_REST(self, a):
        if args.no_rest or not a.isdigit():
            self.reply("500 Unknown command.")
            return
        self.rest = int(a)
        self.reply("350 Restarting at %d." % self.rest)

    def do_SIZE(self, a):
        p = norm(self.cwd, a)
        if args.size_550 or p not in files:
            self.reply("550 Could not get file size.")
        else:
            self.reply("213 %d" % len(files[p]))

    def do_MDTM(self, a):
        if args.no_mdtm:
            self.reply("500 Unknown command.")
        elif args.mdtm_any or norm(self.cwd, a) in files:
            self.reply("213 20240102030405")
        else:
            self.reply("550 No such file.")

    def do_SITE(self, a):
        self.reply("200 SITE command successful.")

    def listen(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        return self.listener.getsockname()[1]

    def do_EPSV(self, a):
        if args.no_epsv:
            self.reply("500 Unknown command.")
            return
        self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.listen())

    def do_PASV(self, a):
        port = self.listen()
        self.reply("227 Entering Passive Mode (%s,%d,%d)." % (args.pasv_host, port // 256, port % 256))

    def send_body(self, body):
        s = self.data_conn()
        self.reply("150 Here it comes.")
        s.sendall(body)
        s.close()
        self.reply("226 Done.")

    def do_MLSD(self, a):
        if args.no_mlsd:
            self.reply("500 Unknown command MLSD.")
            return
        d = norm(self.cwd, a)
        if args.endless and (d + "/").startswith(args.home + "/endless/"):
            lines = ["type=dir;modify=20240102030405; d%d" % i for i in range(args.endless)]
            lines.append("type=file;size=1;modify=20240102030405; f")
            self.send_body(as_bytes("".join(l + "\r\n" for l in lines)))
            return
        if args.slow_list:
            import time
            time.sleep(args.slow_list)
        lines = []
        for p in children(d):
            name = p.rsplit("/", 1)[1]
            if p in dirs:
                lines.append("type=dir;modify=20240102030405; %s" % name)
            else:
                lines.append("type=file;size=%d;modify=20240102030405;unix.mode=0644; %s" % (len(files[p]), name))
        self.send_body(as_bytes("".join(l + "\r\n" for l in lines)))

    def do_LIST(self, a):
        if args.list_file:
            with open(args.list_file, "rb") as f:
                self.send_body(f.read())
            return
        if a.startswith("-") and args.list_options == "refuse":
            if self.listener:
                self.listener.close()
                self.listener = None
            self.reply("501 Options are not supported.")
            return
        asked_all = False
        if a.startswith("-") and args.list_options == "ls":
            opts, _, a = a.partition(" ")
            asked_all = "a" in opts
        every = asked_all or not args.hide_dots
        d = norm(self.cwd, a)
        if d in files:
            line = "-rw-r--r-- 1 0 0 %d Jan  2  2024 %s" % (len(files[d]), a)
            self.send_body(as_bytes(line + "\r\n"))
            return
        lines = ["total 0"]
        if asked_all:
            lines += ["drwxr-xr-x 2 0 0 4096 Jan  2  2024 " + n for n in (".", "..")]
        for p in children(d):
            name = p.rsplit("/", 1)[1]
            if name.startswith(".") and not every:
                continue
            if p in dirs:
                lines.append("drwxr-xr-x 2 0 0 4096 Jan  2  2024 %s" % name)
            else:
                lines.append("-rw-r--r-- 1 0 0 %d Jan  2  2024 %s" % (len(files[p]), name))
        self.send_body(as_bytes("".join(l + "\r\n" for l in lines)))

    def do_RETR(self, a):
        p = norm(self.cwd, a)
        if p not in files:
            if self.listener:
                self.listener.close()
                self.listener = None
            self.reply("550 No such file.")
            return
        if p in changes:
            # As a server reading the file it opened: what it sends after the rewrite is the new bytes.
            s = self.data_conn()
            self.reply("150 Here it comes.")
            old = files[p]
            half = len(old) // 2
            s.sendall(old[:half])
            grown = {"grow": 4096, "same": 0, "shrink": -(len(old) // 4)}[changes[p]]
            files[p] = bytes((b + 1) % 256 for b in old[:len(old) + grown]) + b"N" * max(grown, 0)
            s.sendall(files[p][half:])
            s.close()
            self.reply("226 Done.")
            return
        body = files[p][self.rest:]
        self.rest = 0
        if args.short_retr >= 0:
            body = body[:args.short_retr]
        self.send_body(body)

    def do_STOR(self, a):
        p = norm(self.cwd, a)
        if args.stor_at_once:
            if self.listener:
                self.listener.close()
                self.listener = None
            files[p] = b""
            self.reply("226 Stored.")
            return
        s = self.data_conn()
        self.reply("150 Send it.")
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
        s.close()
        files[p] = b"".join(chunks)
        self.reply("226 Stored.")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("port", server.server_address[1], flush=True)
for line in sys.stdin:
    word = line.strip()
    if word == "drop":
        with lock:
            for c in conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            conns.clear()
        out("DROPPED")
    elif word.startswith("mark"):
        out("MARK " + word[4:].strip())
    elif word == "whole":
        args.short_retr = -1
        out("WHOLE")
    elif word.startswith("answer "):
        verb, _, reply = word[len("answer "):].partition(" ")
        with lock:
            if reply:
                answers[verb.upper()] = reply
            else:
                answers.pop(verb.upper(), None)
        out("ANSWER " + verb.upper())
    elif word.startswith("hold "):
        thawed.clear()
        with lock:
            hold["verb"] = word[len("hold "):].strip().upper()
        out("HOLD " + hold["verb"])
    elif word == "release":
        thawed.set()
        out("RELEASED")
    elif word == "garble":
        garble[0] = True
        out("GARBLED")
