#!/usr/bin/python3
"""A sync server for the tests, on loopback, written from the API's records.

It keeps one account in memory, checks every signed request (Ed25519 over the canonical request,
timestamp window, nonce reuse) with the cryptography package, and answers the endpoints of API
version 1 that the client uses. Tests steer it through unsigned endpoints under /_test/:

  GET  /_test/log              every request so far: method, path, headers in order, body, proxied
  POST /_test/log/clear
  POST /_test/faults           {"rules": [...]} replaces the fault rules (see Rule below)
  POST /_test/device           {"name", "sign_pk", "seal_pk", "revoked"?, "via_recovery"?} adds a device,
                               answers {"id"}
  POST /_test/device/revoked  {"id", "revoked"} lists a device as revoked or not
  POST /_test/device/name     {"id", "name"} lists a device under another name
  POST /_test/pending          {"request_id", "name", "sign_pk", "seal_pk", "proof"?} adds a join request
  POST /_test/pending/clear
  POST /_test/state            {"epoch"?, "page_max"?, "flags"?}: the account's key epoch (a
                               rolled-back server), the most records a change page holds, and the
                               flags "no_envelope" (approved joins answered without envelope),
                               "alter_keys" (pending joins listed with another sealing key),
                               "swap_conflict_id" (a conflict reply names another stored record,
                               with that record's copy) and "endless_more" ("stuck": every change
                               page says more follow and keeps the cursor; "creep": the same with
                               the cursor one further each time); "hide": a list of record ids
                               that change pages leave out (a server withholding them)
  GET  /_test/records          the stored records by id
  POST /_test/records          {"records": [RecordWire...]} stores records as uploads would
  POST /_test/release          lets go every request held by a "hold" rule
  GET  /_test/rotations        for each key epoch, the devices that received an envelope
  GET  /_test/envelopes        for each key epoch, each device's envelope

Request records are read as strictly as the API's tables write them: those keys, in that order,
nothing added, and a key change carries one envelope for each device listed as not removed.

Usage: fake_server.py [--tls CERT_DIR] [--token TOKEN]; prints "PORT <n>" once it listens.
"""
import base64
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
CLOCK_WINDOW = 300

LOCK = threading.Lock()
STATE = {
    "token": "test-setup-token",
    "devices": {},  # id -> DeviceInfo fields
    "account_id": None,
    "records": {},  # id -> {rev, deleted, nonce, ct, seq, updated_at}
    "seq": 0,
    "epoch": 0,
    "recovery": None,  # {sign_pk, seal_pk, envelope, epoch}
    "pending": [],
    "nonces": set(),
    "log": [],
    "rules": [],
    "page_max": None,
    "joins": {},  # request id -> join request with its status
    "rotations": {},  # epoch -> {device id: envelope}
    "flags": {},  # "no_envelope": approvals answered without envelope; "alter_keys": pending lists altered
}
SERVER_KEY = Ed25519PrivateKey.generate()
RELEASE = threading.Event()


def b64(b):
    return base64.b64encode(b).decode()


def unb64_strict(text):
    raw = base64.b64decode(text, validate=True)
    if b64(raw) != text:
        raise ValueError("not canonical")
    return raw


# The request records, each with its keys in the order the client must write them; nothing else
# may be there. A record grown or reordered on one side fails here.
RECORD_WIRE = ["id", "rev", "deleted", "nonce", "ct", "seq", "updated_at"]
REQUESTS = {
    "BootstrapReq": ["setup_token", "name", "sign_pk", "seal_pk"],
    "EnrollReq": ["name", "sign_pk", "seal_pk", "proof"],
    "ApproveReq": ["envelope"],
    "RecoveryEnrollReq": ["name", "sign_pk", "seal_pk", "recovery_pk"],
    "RecoveryPutReq": ["sign_pk", "seal_pk", "envelope", "epoch"],
    "PutRecordReq": ["rev", "deleted", "nonce", "ct", "epoch"],
    "RotateReq": ["revoke", "from_epoch", "records", "envelopes"],
    "RotationEnvelopeWire": ["device_id", "envelope"],
    "RecordWire": RECORD_WIRE,
}


class BadRecord(Exception):
    pass


def pairs(items):
    keys = [k for k, _ in items]
    if len(set(keys)) != len(keys):
        raise BadRecord("a key is given twice: " + ",".join(keys))
    return {"__keys__": keys, **dict(items)}


def record(name, value):
    """`value` as read with its key order, checked against the record `name`; answers a plain dict."""
    if not isinstance(value, dict):
        raise BadRecord("%s: not an object" % name)
    keys, want = value["__keys__"], REQUESTS[name]
    if keys != want:
        raise BadRecord("%s: keys must be %s in this order, got %s" % (name, ",".join(want), ",".join(keys)))
    return {k: v for k, v in value.items() if k != "__keys__"}


def read_request(name, body):
    try:
        value = json.loads(body, object_pairs_hook=pairs)
    except ValueError as e:
        raise BadRecord("%s: not JSON (%s)" % (name, e)) from e
    out = record(name, value)
    if name == "RotateReq":
        if not isinstance(out["records"], list) or not isinstance(out["envelopes"], list):
            raise BadRecord("RotateReq: records and envelopes are lists")
        out["records"] = [record("RecordWire", r) for r in out["records"]]
        out["envelopes"] = [record("RotationEnvelopeWire", e) for e in out["envelopes"]]
    return out


def new_id():
    return os.urandom(12).hex()


def wire(rid, r):
    return {"id": rid, "rev": r["rev"], "deleted": r["deleted"], "nonce": r["nonce"], "ct": r["ct"],
            "seq": r["seq"], "updated_at": r["updated_at"]}


# A fault rule: requests whose method (optional) and path prefix match are delayed by "delay"
# seconds (with "hold": true, until /_test/release instead) and then, when "status" is given,
# answered with it, "body" (text, repeated "repeat" times) and "headers" (an object, or a list of
# pairs); otherwise served normally. With "lose": true the request is served and its answer then
# replaced (the server did it, the answer was lost). "count" limits how many requests it takes
# (default: all).
def take_rule(method, path):
    with LOCK:
        for rule in STATE["rules"]:
            if rule.get("method") not in (None, method):
                continue
            if not path.startswith(rule.get("path", "/")):
                continue
            if rule.get("count") is not None:
                if rule["count"] <= 0:
                    continue
                rule["count"] -= 1
            return dict(rule)
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    # --- plumbing

    def answer(self, status, body, headers=()):
        lost = getattr(self, "lost", None)
        if lost:
            self.lost = None
            status, body, headers = lost["status"], lost.get("body", "").encode(), []
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(n.lower() == "content-type" for n, _ in headers):
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, text):
        self.answer(status, {"error": text})

    def handle_any(self, method):
        target = self.path
        proxied = False
        if "://" in target:  # absolute form: we were reached as a proxy
            proxied = True
            parts = urlsplit(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": method, "path": target, "headers": [[k.lower(), v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace"), "proxied": proxied}
        if not target.startswith("/_test/"):
            with LOCK:
                STATE["log"].append(entry)
        try:
            self.route(method, target, body)
        except BadRecord as e:
            self.error(400, str(e))
        except Exception as e:  # noqa: BLE001 - a test server answers whatever went wrong
            self.error(500, "fake server failure: %r" % (e,))

    def signed_by(self, method, target, body, key_b64):
        """True when the request carries a valid signature of `key_b64` (and a fresh nonce)."""
        ts, nonce, sig = (self.headers.get(h) for h in ("x-ts", "x-nonce", "x-sig"))
        if not ts or not nonce or not sig:
            return False
        try:
            ts_n = int(ts)
            canonical = "\n".join(["zavik-sync/v1", method.upper(), target, str(ts_n), nonce,
                                   hashlib.sha256(body).hexdigest()]).encode()
            Ed25519PublicKey.from_public_bytes(unb64_strict(key_b64)).verify(unb64_strict(sig), canonical)
        except (ValueError, InvalidSignature):
            return False
        if abs(ts_n - int(time.time())) > CLOCK_WINDOW:
            return False
        with LOCK:
            if nonce in STATE["nonces"]:
                return False
            STATE["nonces"].add(nonce)
        return True

    def device(self, method, target, body):
        """The calling device when its signature checks, else None."""
        did = self.headers.get("x-device")
        with LOCK:
            dev = STATE["devices"].get(did) if did else None
        if not dev or dev["revoked"] or not self.signed_by(method, target, body, dev["sign_pk"]):
            return None
        with LOCK:
            dev["last_seen"] = int(time.time())
        return dev

    # --- endpoints

    def route(self, method, target, body):
        path, _, query = target.partition("?")
        if path.startswith("/_test/"):
            return self.control(method, path, body)

        rule = take_rule(method, path)
        if rule:
            if rule.get("hold"):
                RELEASE.wait()
            if rule.get("delay"):
                time.sleep(rule["delay"])
            if rule.get("lose"):
                self.lost = rule
            elif rule.get("status") is not None:
                text = rule.get("body", "")
                if rule.get("repeat"):
                    text = text * rule["repeat"]
                headers = rule.get("headers", {})
                headers = headers.items() if isinstance(headers, dict) else [tuple(h) for h in headers]
                return self.answer(rule["status"], text.encode(), list(headers))

        if method == "GET" and path == "/v1/info":
            with LOCK:
                rec = STATE["recovery"]
                return self.answer(200, {
                    "server": "zavik-sync", "version": "1-test",
                    "signing_pk": b64(SERVER_KEY.public_key().public_bytes(*RAW)), "kid": "k1",
                    "open_for_bootstrap": not STATE["devices"], "epoch": STATE["epoch"],
                    "recovery": bool(rec and rec["epoch"] == STATE["epoch"]), "multi_account": False})

        if method == "POST" and path == "/v1/bootstrap":
            req = read_request("BootstrapReq", body)
            with LOCK:
                if STATE["devices"]:
                    return self.error(409, "this account already has devices")
                if req.get("setup_token") != STATE["token"]:
                    return self.error(403, "wrong setup token")
                did = self.add_device(req["name"], req["sign_pk"], req["seal_pk"], bool(req.get("via_recovery", False)))
                STATE["account_id"] = STATE["account_id"] or new_id()
                return self.answer(200, {"device_id": did, "account_id": STATE["account_id"]})

        if method == "POST" and path == "/v1/enroll/request":
            req = read_request("EnrollReq", body)
            with LOCK:
                rid = new_id()
                STATE["joins"][rid] = {"request_id": rid, "name": req["name"], "sign_pk": req["sign_pk"],
                                       "seal_pk": req["seal_pk"], "created": int(time.time()),
                                       "proof": req["proof"], "status": "pending"}
                return self.answer(200, {"request_id": rid})
        if method == "GET" and path.startswith("/v1/enroll/") and path.endswith("/status"):
            rid = path[len("/v1/enroll/"):-len("/status")]
            with LOCK:
                join = STATE["joins"].get(rid)
            if not join or self.headers.get("x-device") or not self.signed_by(method, target, body, join["sign_pk"]):
                return self.error(401, "unknown request or bad signature")
            with LOCK:
                out = {"status": join["status"]}
                if join["status"] == "approved":
                    out.update({"account_id": STATE["account_id"],
                                "envelope": None if STATE["flags"].get("no_envelope") else join["envelope"],
                                "device_id": join["device_id"]})
                return self.answer(200, out)
        if method == "POST" and path == "/v1/recovery/enroll":
            req = read_request("RecoveryEnrollReq", body)
            with LOCK:
                rec = STATE["recovery"]
            if (not rec or self.headers.get("x-device") or req.get("recovery_pk") != rec["sign_pk"]
                    or not self.signed_by(method, target, body, rec["sign_pk"])):
                return self.error(401, "not this account's recovery key")
            with LOCK:
                did = self.add_device(req["name"], req["sign_pk"], req["seal_pk"], via_recovery=True)
                return self.answer(200, {"device_id": did, "account_id": STATE["account_id"],
                                         "envelope": rec["envelope"], "epoch": rec["epoch"]})

        dev = self.device(method, target, body)
        if dev is None:
            return self.error(401, "unknown device or bad signature")

        if method == "GET" and path == "/v1/devices":
            with LOCK:
                return self.answer(200, list(STATE["devices"].values()))
        if method == "GET" and path == "/v1/enroll/pending":
            with LOCK:
                waiting = [{k: j[k] for k in ("request_id", "name", "sign_pk", "seal_pk", "created", "proof")}
                           for j in STATE["joins"].values() if j["status"] == "pending"]
                if STATE["flags"].get("alter_keys"):
                    for j in waiting:
                        j["seal_pk"] = b64(os.urandom(32))
                return self.answer(200, list(STATE["pending"]) + waiting)
        if method == "POST" and path.startswith("/v1/enroll/") and path.endswith("/approve"):
            rid = path[len("/v1/enroll/"):-len("/approve")]
            req = read_request("ApproveReq", body)
            with LOCK:
                join = STATE["joins"].get(rid)
                if not join or join["status"] != "pending":
                    return self.error(404, "no such request")
                join["status"] = "approved"
                join["envelope"] = req["envelope"]
                join["device_id"] = self.add_device(join["name"], join["sign_pk"], join["seal_pk"])
                return self.answer(200, STATE["devices"][join["device_id"]])
        if method == "POST" and path.startswith("/v1/enroll/") and path.endswith("/reject"):
            rid = path[len("/v1/enroll/"):-len("/reject")]
            if body != b"null":
                return self.error(400, "reject: the body must be null")
            with LOCK:
                join = STATE["joins"].get(rid)
                if not join or join["status"] != "pending":
                    return self.error(404, "no such request")
                join["status"] = "rejected"
                return self.answer(200, {})
        if method == "POST" and path == "/v1/rotate":
            req = read_request("RotateReq", body)
            with LOCK:
                if req["from_epoch"] != STATE["epoch"]:
                    return self.answer(412, {"error": "the key epoch has changed", "epoch": STATE["epoch"]})
                victim = STATE["devices"].get(req["revoke"])
                if not victim or victim["revoked"]:
                    return self.error(404, "no such device")
                remaining = sorted(i for i, d in STATE["devices"].items() if not d["revoked"] and i != req["revoke"])
                if sorted(e["device_id"] for e in req["envelopes"]) != remaining:
                    return self.error(400, "one envelope is needed for each remaining device")
                victim["revoked"] = True
                STATE["epoch"] += 1
                for r in req["records"]:
                    STATE["seq"] += 1
                    STATE["records"][r["id"]] = {"rev": r["rev"], "deleted": r["deleted"], "nonce": r["nonce"],
                                                 "ct": r["ct"], "seq": STATE["seq"], "updated_at": int(time.time())}
                STATE["rotations"][STATE["epoch"]] = {e["device_id"]: e["envelope"] for e in req["envelopes"]}
                return self.answer(200, {"epoch": STATE["epoch"]})
        if method == "GET" and path.startswith("/v1/rotation/"):
            epoch = int(path[len("/v1/rotation/"):])
            with LOCK:
                env = STATE["rotations"].get(epoch, {}).get(dev["id"])
                if env is None:
                    return self.error(404, "no envelope for this device")
                return self.answer(200, {"envelope": env, "epoch": epoch})
        if method == "GET" and path == "/v1/changes":
            q = parse_qs(query)
            since, limit = int(q["since"][0]), int(q["limit"][0])
            if STATE["page_max"]:
                limit = min(limit, STATE["page_max"])
            with LOCK:
                endless = STATE["flags"].get("endless_more")
                if endless:
                    return self.answer(200, {"records": [], "cursor": since + (1 if endless == "creep" else 0),
                                             "more": True, "recovery": None, "epoch": STATE["epoch"]})
                hidden = STATE["flags"].get("hide", [])
                changed = sorted(((r["seq"], rid) for rid, r in STATE["records"].items()
                                  if r["seq"] > since and rid not in hidden))
                page = changed[:limit]
                rec = STATE["recovery"]
                return self.answer(200, {
                    "records": [wire(rid, STATE["records"][rid]) for _, rid in page],
                    "cursor": page[-1][0] if page else since,
                    "more": len(changed) > limit,
                    "recovery": rec["sign_pk"] if rec else None,
                    "epoch": STATE["epoch"]})
        if method == "PUT" and path.startswith("/v1/records/"):
            rid = path[len("/v1/records/"):]
            req = read_request("PutRecordReq", body)
            with LOCK:
                if req["epoch"] != STATE["epoch"]:
                    return self.answer(412, {"error": "the key epoch has changed", "epoch": STATE["epoch"]})
                cur = STATE["records"].get(rid)
                if cur and req["rev"] <= cur["rev"]:
                    if STATE["flags"].get("swap_conflict_id"):
                        other = next((o for o in sorted(STATE["records"]) if o != rid), None)
                        if other:
                            return self.answer(409, {"error": "conflict", "current": wire(other, STATE["records"][other])})
                    return self.answer(409, {"error": "conflict", "current": wire(rid, cur)})
                STATE["seq"] += 1
                STATE["records"][rid] = {"rev": req["rev"], "deleted": req["deleted"], "nonce": req["nonce"],
                                         "ct": req["ct"], "seq": STATE["seq"], "updated_at": int(time.time())}
                return self.answer(200, {"ok": True})
        if method == "PUT" and path == "/v1/recovery":
            req = read_request("RecoveryPutReq", body)
            with LOCK:
                STATE["recovery"] = req
                return self.answer(200, {"ok": True})
        return self.error(404, "no such endpoint")

    def add_device(self, name, sign_pk, seal_pk, via_recovery=False):
        did = new_id()
        now = int(time.time())
        STATE["devices"][did] = {"id": did, "name": name, "sign_pk": sign_pk, "seal_pk": seal_pk,
                                 "created": now, "last_seen": now, "revoked": False,
                                 "via_recovery": via_recovery}
        return did

    def control(self, method, path, body):
        req = json.loads(body) if body else {}
        with LOCK:
            if path == "/_test/log":
                return self.answer(200, STATE["log"])
            if path == "/_test/log/clear":
                STATE["log"] = []
                return self.answer(200, {})
            if path == "/_test/faults":
                STATE["rules"] = req.get("rules", [])
                return self.answer(200, {})
            if path == "/_test/device":
                did = self.add_device(req["name"], req["sign_pk"], req["seal_pk"], bool(req.get("via_recovery", False)))
                STATE["devices"][did]["revoked"] = bool(req.get("revoked", False))
                STATE["account_id"] = STATE["account_id"] or new_id()
                return self.answer(200, {"id": did, "account_id": STATE["account_id"]})
            if path == "/_test/device/revoked":
                STATE["devices"][req["id"]]["revoked"] = bool(req["revoked"])
                return self.answer(200, {})
            if path == "/_test/device/name":
                STATE["devices"][req["id"]]["name"] = req["name"]
                return self.answer(200, {})
            if path == "/_test/pending":
                STATE["pending"].append({"request_id": req["request_id"], "name": req["name"],
                                         "sign_pk": req["sign_pk"], "seal_pk": req["seal_pk"],
                                         "created": int(time.time()), "proof": req.get("proof", "")})
                return self.answer(200, {})
            if path == "/_test/pending/clear":
                STATE["pending"] = []
                return self.answer(200, {})
            if path == "/_test/state":
                if "epoch" in req:
                    STATE["epoch"] = req["epoch"]
                if "page_max" in req:
                    STATE["page_max"] = req["page_max"]
                if "flags" in req:
                    STATE["flags"] = req["flags"]
                return self.answer(200, {})
            if path == "/_test/records" and method == "GET":
                return self.answer(200, {rid: wire(rid, r) for rid, r in STATE["records"].items()})
            if path == "/_test/records":
                for r in req["records"]:
                    STATE["seq"] += 1
                    STATE["records"][r["id"]] = {"rev": r["rev"], "deleted": r["deleted"], "nonce": r["nonce"],
                                                 "ct": r["ct"], "seq": STATE["seq"], "updated_at": int(time.time())}
                return self.answer(200, {})
            if path == "/_test/envelopes":
                return self.answer(200, {str(e): envs for e, envs in STATE["rotations"].items()})
            if path == "/_test/rotations":
                return self.answer(200, {str(e): list(envs) for e, envs in STATE["rotations"].items()})
            if path == "/_test/release":
                RELEASE.set()
                return self.answer(200, {})
        return self.error(404, "no such control")


def self_signed(cert_dir):
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def main():
    args = sys.argv[1:]
    tls_dir = None
    while args:
        a = args.pop(0)
        if a == "--tls":
            tls_dir = args.pop(0)
        elif a == "--token":
            STATE["token"] = args.pop(0)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if tls_dir:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self_signed(tls_dir))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
