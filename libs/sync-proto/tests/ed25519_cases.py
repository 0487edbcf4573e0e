#!/usr/bin/python3
"""Edge-case Ed25519 inputs for strict verification, built with the RFC 8032 reference arithmetic.

Prints a JSON list of {"name", "pk", "msg", "sig", "expect"} with expect "ok", "malformed" (the key
is no valid encoding under RFC 8032 section 5.1.3) or "bad" (anything a strict verifier refuses).
Deterministic: the random inputs come from a seeded generator.
"""
import hashlib
import json
import random

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def add(P, Q):
    x1, y1, z1, t1 = P
    x2, y2, z2, t2 = Q
    a = (y1 - x1) * (y2 - x2) % p
    b = (y1 + x1) * (y2 + x2) % p
    c = 2 * t1 * t2 * d % p
    dd = 2 * z1 * z2 % p
    e, f, g, h = b - a, dd - c, dd + c, b + a
    return (e * f % p, g * h % p, f * g % p, e * h % p)


def mul(s, P):
    Q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q


def encode(P):
    x, y, z, _ = P
    zi = pow(z, p - 2, p)
    x, y = x * zi % p, y * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


def decode(s):
    n = int.from_bytes(s, "little")
    y, sign = n & ((1 << 255) - 1), n >> 255
    x = recover_x(y, sign)
    return None if x is None else (x, y, 1, x * y % p)


def decode_lax(s):
    """Decoding that reduces y mod p, as lax verifiers do."""
    n = int.from_bytes(s, "little")
    y, sign = (n & ((1 << 255) - 1)) % p, n >> 255
    x = recover_x(y, sign)
    if x is None:
        x = recover_x(y, 0)
    return None if x is None else (x, y, 1, x * y % p)


gy = 4 * pow(5, p - 2, p) % p
B = (recover_x(gy, 0), gy, 1, recover_x(gy, 0) * gy % p)


def h_int(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little")


def keypair(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:], encode(mul(a, B))


def sign(seed, msg):
    a, prefix, A = keypair(seed)
    r = h_int(prefix, msg) % L
    R = encode(mul(r, B))
    s = (r + h_int(R, A, msg) * a) % L
    return A, R + s.to_bytes(32, "little")


def small_order_points():
    """The eight points of order dividing 8, found as multiples of an order-8 point."""
    for y in range(2, 1000):
        P = decode(y.to_bytes(32, "little"))
        if P is None:
            continue
        T = mul(L, P)  # kills the prime-order part; what is left is torsion
        if encode(mul(4, T)) != encode((0, 1, 1, 0)):  # order exactly 8
            return [mul(k, T) for k in range(8)]
    raise RuntimeError("no torsion point")


def main():
    rng = random.Random(8032)
    cases = []
    msg = b"zavik strict verification"
    seed = bytes(range(32))
    A, sig = sign(seed, msg)
    a, _, _ = keypair(seed)
    cases.append(dict(name="valid", pk=A, sig=sig, expect="ok"))

    s = int.from_bytes(sig[32:], "little")
    cases.append(dict(name="s_plus_l", pk=A, sig=sig[:32] + (s + L).to_bytes(32, "little"), expect="bad"))
    cases.append(dict(name="s_equal_l", pk=A, sig=sig[:32] + L.to_bytes(32, "little"), expect="bad"))
    flipped = bytearray(sig)
    flipped[5] ^= 1
    cases.append(dict(name="flipped_r_bit", pk=A, sig=bytes(flipped), expect="bad"))

    # R as the identity, canonical and as the second encoding p + 1: S = h*a makes the equation
    # S*B = R + h*A hold, so only the small-order and canonical-R rules refuse these.
    for name, R in (("r_identity", (1).to_bytes(32, "little")), ("r_noncanonical_identity", (p + 1).to_bytes(32, "little"))):
        S = h_int(R, A, msg) * a % L
        cases.append(dict(name=name, pk=A, sig=R + S.to_bytes(32, "little"), expect="bad"))

    # Small-order keys with R = identity and S = 0: for these the equation holds whenever h*A is
    # the identity, so a lax verifier accepts arbitrary messages for some of them.
    for i, T in enumerate(small_order_points()):
        enc = encode(T)
        cases.append(dict(name="small_order_key_%d" % i, pk=enc, sig=(1).to_bytes(32, "little") + bytes(32), expect="bad"))
        # The same points with the sign bit flipped decode only where x != 0.
        flip = bytearray(enc)
        flip[31] ^= 0x80
        ok = decode(bytes(flip)) is not None
        cases.append(dict(name="small_order_key_%d_flipped" % i, pk=bytes(flip), sig=(1).to_bytes(32, "little") + bytes(32),
                          expect="bad" if ok else "malformed"))

    # Second encodings y + p of y in [0, 19): never valid keys under RFC 8032.
    for y in range(19):
        for sign_bit in (0, 1):
            n = (y + p) | (sign_bit << 255)
            cases.append(dict(name="noncanonical_y_%d_%d" % (y, sign_bit), pk=n.to_bytes(32, "little"), sig=sig,
                              expect="malformed"))

    # Random strings: about half decode; none carries a valid signature.
    for i in range(300):
        s32 = bytes(rng.getrandbits(8) for _ in range(32))
        cases.append(dict(name="random_%d" % i, pk=s32, sig=sig, expect="bad" if decode(s32) else "malformed"))

    out = [dict(name=c["name"], pk=c["pk"].hex(), msg=msg.hex(), sig=c["sig"].hex(), expect=c["expect"]) for c in cases]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
