#!/usr/bin/python3
"""Independent implementation of the remote-desktop wire formats, for cross-checks.

Session codes and match numbers straight from hashlib; sealed peer messages with the sealed box of
the sync-proto oracle (OpenSSL through the cryptography package, a pure-Python HChaCha20) and
Ed25519 from the cryptography package; control messages through Python's json module.

Usage: wire_oracle.py IN.json  -> prints a JSON list, one answer per request of the input list.
"""
import base64
import binascii
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sync-proto", "tests"))
from oracle import Fail, open_box, seal, x_pub  # noqa: E402

from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

H = bytes.fromhex
AAD = b"zavik-remote message\n"
WINDOW = 120


def b64(b):
    return base64.b64encode(b).decode()


def unb64(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return raw if b64(raw) == text else None


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def canonical_body(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def signed_text(kind, from_sign, from_seal, to_sign, ts, nonce, body):
    return "\n".join(["zavik-remote/v1", "message", kind, from_sign, from_seal, to_sign, str(ts), nonce,
                      hashlib.sha256(body.encode()).hexdigest()]).encode()


def h_session_code(r):
    d = hashlib.sha256(b"zavik-remote session code v1\n" + H(r["sign_pk"]) + H(r["seal_pk"]) + H(r["salt"])).digest()
    return {"code": "%08d" % (struct.unpack("<Q", d[:8])[0] % 100000000)}


def h_match_number(r):
    d = hashlib.sha256(H(r["data"])).digest()
    return {"number": "%04d" % (struct.unpack(">I", d[:4])[0] % 10000)}


def h_seal_message(r):
    """Builds and seals an Inner; the optional keys bend it after signing to make damaged messages."""
    seed = H(r["seed"])
    from_sign, from_seal = b64(ed_pub(seed)), b64(x_pub(H(r["seal_secret"])))
    to_sign = b64(H(r["to_sign"]))
    nonce = r.get("nonce", b64(os.urandom(16)))
    body_raw = r.get("body_raw", json.dumps(r.get("body")))
    body_signed = canonical_body(json.loads(body_raw))
    sig = Ed25519PrivateKey.from_private_bytes(seed).sign(
        signed_text(r["kind"], from_sign, from_seal, to_sign, r["ts"], nonce, body_signed))
    if "sig_len" in r:
        sig = sig[:r["sig_len"]]
    members = [("from_sign", json.dumps(from_sign)), ("from_seal", json.dumps(from_seal)),
               ("to_sign", json.dumps(to_sign)), ("kind", json.dumps(r["kind"])), ("body", body_raw),
               ("ts", json.dumps(r["ts"])), ("nonce", json.dumps(nonce)), ("sig", json.dumps(b64(sig)))]
    for key, value in r.get("mutate", {}).items():
        members = [(k, json.dumps(value) if k == key else v) for k, v in members]
    members = [(k, v) for k, v in members if k not in r.get("drop", [])]
    members += [(k, json.dumps(v)) for k, v in r.get("extra", {}).items()]
    inner = r.get("raw_inner", "{" + ",".join(json.dumps(k) + ":" + v for k, v in members) + "}")
    aad = r.get("aad_label", AAD.decode()).encode() + H(r.get("aad_sign", r["to_sign"]))
    return {"sealed": seal(H(r["to_seal"]), aad, inner.encode()).hex()}


def no_dups(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate member")
    return dict(pairs)


def h_open_message(r):
    secret, own = H(r["seal_secret"]), H(r["own_sign"])
    try:
        plain = open_box(secret, AAD + own, H(r["sealed"]))
    except Fail as e:
        return {"error": "malformed key or signature" if str(e) == "malformed" else "decryption failed"}
    try:
        inner = json.loads(plain.decode(), object_pairs_hook=no_dups)
        strings = [inner[k] for k in ("from_sign", "from_seal", "to_sign", "kind", "nonce", "sig")]
        body, ts = inner["body"], inner["ts"]
        if not all(isinstance(s, str) for s in strings) or type(ts) is not int or not -2**63 <= ts < 2**63:
            raise ValueError("types")
    except (ValueError, KeyError, TypeError):
        return {"error": "malformed message"}
    to_sign = unb64(inner["to_sign"])
    if to_sign is None or len(to_sign) != 32:
        return {"error": "malformed key or signature"}
    if to_sign != own:
        return {"error": "this message is not for this device"}
    if abs(r["now"] - ts) > WINDOW:
        return {"error": "the message is too old or from the future (check the clock)"}
    keys = [unb64(inner["from_sign"]), unb64(inner["from_seal"])]
    if any(k is None or len(k) != 32 for k in keys):
        return {"error": "malformed key or signature"}
    sig = unb64(inner["sig"])
    if sig is None:
        return {"error": "malformed key or signature"}
    if len(sig) != 64:
        return {"error": "malformed message"}
    text = signed_text(inner["kind"], inner["from_sign"], inner["from_seal"], inner["to_sign"], ts, inner["nonce"],
                       canonical_body(body))
    try:
        Ed25519PublicKey.from_public_bytes(keys[0]).verify(sig, text)
    except InvalidSignature:
        return {"error": "bad signature"}
    return {"from_sign": keys[0].hex(), "from_seal": keys[1].hex(), "kind": inner["kind"], "body": body, "ts": ts,
            "nonce": inner["nonce"], "inner_keys": list(inner.keys())}


def h_read_host_msgs(r):
    """Reads each written message back: its members in order, and whether it was compact."""
    out = []
    for text in r["texts"]:
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
        compact = json.dumps(json.loads(text, object_pairs_hook=lambda p: dict(p)), separators=(",", ":"),
                             ensure_ascii=False) == text
        out.append({"pairs": pairs, "compact": compact})
    return {"messages": out}


def h_write_inputs(r):
    """Writes each message, given as member pairs, in Python's own ways: compact and escaped to ASCII,
    or with spaces."""
    out = []
    for pairs in r["messages"]:
        obj = dict(pairs)
        out.append(json.dumps(obj, separators=(",", ":")))
        out.append(json.dumps(obj, ensure_ascii=False, indent=1))
    return {"texts": out}


HANDLERS = {k[2:]: v for k, v in globals().items() if k.startswith("h_")}


def main():
    with open(sys.argv[1]) as f:
        reqs = json.load(f)
    json.dump([HANDLERS[r["op"]](r) for r in reqs], sys.stdout)


if __name__ == "__main__":
    main()
