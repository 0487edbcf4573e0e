#!/usr/bin/python3
"""An independent reader and writer of "vault.json" (PyNaCl + argon2-cffi), used to cross-check the
C++ vault in both directions. Run with Debian's /usr/bin/python3.

  vault_oracle.py read PATH SECRET_KIND SECRET [KIND NAME]...
      SECRET_KIND is "passphrase" or "recovery". Prints JSON: the records (opened), tombstones,
      local entries (Base64), whether the file is byte-for-byte in canonical form, and the blind
      ids of the KIND NAME pairs.
  vault_oracle.py write PATH SPEC_JSON
      Writes a vault described by SPEC_JSON (see write_vault). With "seed" in the spec every
      random value comes from a counter-mode hash of the seed, so the file is reproducible.
"""
import base64
import hashlib
import hmac
import json
import os
import sys

import nacl.bindings as nb
from argon2.low_level import Type, hash_secret_raw

CHECK_CONSTANT = b"zavik-vault-check"
PASSPHRASE_AD = b"zavik-vault/v1/vk/passphrase"
RECOVERY_AD = b"zavik-vault/v1/vk/recovery"
CHECK_AD = b"zavik-vault/v1/check"


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    raw = base64.b64decode(s, validate=True)
    if b64(raw) != s:
        raise ValueError("non-canonical base64")
    return raw


class Rand:
    def __init__(self, seed=None):
        self.seed = seed
        self.n = 0

    def bytes(self, k):
        if self.seed is None:
            return os.urandom(k)
        out = b""
        while len(out) < k:
            out += hashlib.sha256(f"{self.seed}/{self.n}".encode()).digest()
            self.n += 1
        return out[:k]


def seal(key, ad, plain, rnd):
    nonce = rnd.bytes(24)
    ct = nb.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, key)
    return {"nonce": b64(nonce), "ct": b64(ct)}


def open_sealed(key, ad, blob):
    nonce = unb64(blob["nonce"])
    assert len(nonce) == 24
    return nb.crypto_aead_xchacha20poly1305_ietf_decrypt(unb64(blob["ct"]), ad, nonce, key)


def kek(secret, kdf):
    assert kdf["alg"] == "argon2id"
    return hash_secret_raw(secret, unb64(kdf["salt"]), kdf["t"], kdf["m_kib"], kdf["p"], 32, Type.ID)


def normalize_recovery(text):
    out = []
    for ch in text:
        if ch == "-" or is_white_space(ch):
            continue
        out.append(ch.upper() if "a" <= ch <= "z" else ch)
    return "".join(out).encode()


# The Unicode White_Space property, spelled out (Python's str.isspace differs from it).
WHITE_SPACE = set(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                            0x2029, 0x202F, 0x205F, 0x3000]))


def is_white_space(ch):
    return ch in WHITE_SPACE


def blind_id(vk, kind, name):
    mac = hmac.new(vk, b"zavik-vault/v1/blind-id/" + kind.encode() + b"\0" + name.encode(), hashlib.sha256)
    return mac.digest()[:16].hex()


def canonical(doc):
    """The file as it must be written: fixed member order, sorted maps, two-space indentation."""
    def blob(b):
        return {"nonce": b["nonce"], "ct": b["ct"]}

    def wrapped(w):
        k = w["kdf"]
        return {"kdf": {"alg": k["alg"], "m_kib": k["m_kib"], "t": k["t"], "p": k["p"], "salt": k["salt"]},
                "nonce": w["nonce"], "ct": w["ct"]}

    out = {"v": doc["v"], "passphrase": wrapped(doc["passphrase"]), "recovery": wrapped(doc["recovery"])}
    if doc.get("check") is not None:
        out["check"] = blob(doc["check"])
    if doc.get("local"):
        out["local"] = {k: blob(doc["local"][k]) for k in sorted(doc["local"], key=lambda s: s.encode())}
    recs = doc["records"]
    out["records"] = {
        k: {"rev": recs[k]["rev"], "deleted": recs[k].get("deleted", False), "nonce": recs[k]["nonce"],
            "ct": recs[k]["ct"]}
        for k in sorted(recs, key=lambda s: s.encode())}
    return json.dumps(out, indent=2, ensure_ascii=False)


def read_vault(path, secret_kind, secret, pairs):
    raw = open(path, "rb").read()
    doc = json.loads(raw)
    if secret_kind == "passphrase":
        vk = open_sealed(kek(secret.encode(), doc["passphrase"]["kdf"]), PASSPHRASE_AD, doc["passphrase"])
    else:
        rk = normalize_recovery(secret)
        vk = open_sealed(kek(rk, doc["recovery"]["kdf"]), RECOVERY_AD, doc["recovery"])
    assert len(vk) == 32
    result = {"format_ok": canonical(doc).encode() == raw, "records": {}, "tombstones": {}, "local": {},
              "check_ok": None, "blind": []}
    if doc.get("check") is not None:
        result["check_ok"] = open_sealed(vk, CHECK_AD, doc["check"]) == CHECK_CONSTANT
    for rid, s in doc["records"].items():
        if s.get("deleted", False):
            word = open_sealed(vk, f"zavik-vault/v1/tombstone/{rid}/{s['rev']}".encode(), s)
            assert word == b"deleted"
            result["tombstones"][rid] = s["rev"]
            continue
        plain = open_sealed(vk, f"zavik-vault/v1/record/{rid}/{s['rev']}".encode(), s)
        assert plain.startswith(b'{"kind":'), plain  # compact, "kind" first
        p = json.loads(plain)
        assert list(p) == ["kind", "data"]
        result["records"][rid] = {"rev": s["rev"], "kind": p["kind"], "data": p["data"]}
    for name, blob in doc.get("local", {}).items():
        result["local"][name] = b64(open_sealed(vk, f"zavik-vault/v1/local/{name}".encode(), blob))
    for kind, name in pairs:
        result["blind"].append(blind_id(vk, kind, name))
    return result


def write_vault(path, spec):
    """spec: passphrase, recovery (text), kdf {m_kib, t, p, salt_len}, check (bool), seed (optional),
    records [{id, kind, data, rev}], tombstones [{id, rev, legacy}], local {name: base64}."""
    rnd = Rand(spec.get("seed"))
    vk = bytes.fromhex(spec["vk"]) if "vk" in spec else rnd.bytes(32)
    cost = spec.get("kdf", {})

    def wrap(secret, ad):
        kdf = {"alg": "argon2id", "m_kib": cost.get("m_kib", 65536), "t": cost.get("t", 3), "p": cost.get("p", 1),
               "salt": b64(rnd.bytes(cost.get("salt_len", 16)))}
        w = seal(kek(secret, kdf), ad, vk, rnd)
        return {"kdf": kdf, **w}

    doc = {"v": 1, "passphrase": wrap(spec["passphrase"].encode(), PASSPHRASE_AD),
           "recovery": wrap(normalize_recovery(spec["recovery"]), RECOVERY_AD)}
    if spec.get("check", True):
        doc["check"] = seal(vk, CHECK_AD, CHECK_CONSTANT, rnd)
    doc["local"] = {name: seal(vk, f"zavik-vault/v1/local/{name}".encode(), base64.b64decode(v), rnd)
                    for name, v in spec.get("local", {}).items()}
    doc["records"] = {}
    for r in spec.get("records", []):
        plain = json.dumps({"kind": r["kind"], "data": r["data"]}, separators=(",", ":"), ensure_ascii=False)
        ad = f"zavik-vault/v1/record/{r['id']}/{r['rev']}".encode()
        doc["records"][r["id"]] = {"rev": r["rev"], "deleted": False, **seal(vk, ad, plain.encode(), rnd)}
    for t in spec.get("tombstones", []):
        if t.get("legacy"):
            doc["records"][t["id"]] = {"rev": t["rev"], "deleted": True, "nonce": "", "ct": ""}
        else:
            ad = f"zavik-vault/v1/tombstone/{t['id']}/{t['rev']}".encode()
            doc["records"][t["id"]] = {"rev": t["rev"], "deleted": True, **seal(vk, ad, b"deleted", rnd)}
    with open(path, "w", encoding="utf-8") as f:
        f.write(canonical(doc))
    return {"vk": vk.hex(), "blind": [blind_id(vk, k, n) for k, n in spec.get("blind", [])]}


def main():
    cmd = sys.argv[1]
    if cmd == "read":
        rest = sys.argv[5:]
        pairs = list(zip(rest[0::2], rest[1::2]))
        out = read_vault(sys.argv[2], sys.argv[3], sys.argv[4], pairs)
    elif cmd == "write":
        out = write_vault(sys.argv[2], json.loads(sys.argv[3]))
    else:
        raise SystemExit(f"unknown command {cmd}")
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
