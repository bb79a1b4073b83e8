#!/usr/bin/python3
"""Judges crafted Ed25519 signatures under both verification rules.

The arithmetic is the reference arithmetic of RFC 8032 section 5.1 in plain
Python integers, independent of the C++ code it checks. Prints one line per
case: name, public key, R, S, message (hex), then the ZIP 215 and the
RFC 8032 verdicts (1 accept, 0 refuse).
"""
import hashlib
import sys

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
sqrt_m1 = pow(2, (p - 1) // 4, p)


def add(P, Q):
    A, B = (P[1] - P[0]) * (Q[1] - Q[0]) % p, (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C, D = 2 * P[3] * Q[3] * d % p, 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)


def mul(s, P):
    Q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q


def neg(P):
    return (-P[0] % p, P[1], P[2], -P[3] % p)


def equal(P, Q):
    return (P[0] * Q[2] - Q[0] * P[2]) % p == 0 and (P[1] * Q[2] - Q[1] * P[2]) % p == 0


def recover_x(y, sign, lenient):
    if y >= p and not lenient:
        return None
    y %= p
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        if sign and not lenient:
            return None
        return 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * sqrt_m1 % p
    if (x * x - x2) % p != 0:
        return None
    if x & 1 != sign:
        x = p - x
    return x


def decode(s, lenient=False):
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = recover_x(y, sign, lenient)
    if x is None:
        return None
    y %= p
    return (x, y, 1, x * y % p)


def encode(P):
    zinv = pow(P[2], p - 2, p)
    x, y = P[0] * zinv % p, P[1] * zinv % p
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def challenge(R, A, M):
    return int.from_bytes(hashlib.sha512(R + A + M).digest(), "little") % L


G = decode(int.to_bytes(4 * pow(5, p - 2, p) % p, 32, "little"))
IDENT = (0, 1, 1, 0)


def verify_zip215(A, M, sig):
    R, S = sig[:32], int.from_bytes(sig[32:], "little")
    Ap, Rp = decode(A, True), decode(R, True)
    if Ap is None or Rp is None or S >= L:
        return False
    lhs = mul(8, mul(S, G))
    rhs = mul(8, add(Rp, mul(challenge(R, A, M), Ap)))
    return equal(lhs, rhs)


def verify_rfc8032(A, M, sig):
    R, S = sig[:32], int.from_bytes(sig[32:], "little")
    Ap = decode(A)
    if Ap is None or S >= L:
        return False
    return encode(add(mul(S, G), neg(mul(challenge(R, A, M), Ap)))) == R


def small_order_points():
    """The eight points of order dividing 8, from [L] of a curve point."""
    y = 2
    while True:
        P = decode(int.to_bytes(y, 32, "little"))
        if P is not None:
            T = mul(L, P)
            if not equal(mul(4, T), IDENT):
                return [mul(i, T) for i in range(8)]
        y += 1


def encodings(P):
    """The canonical encoding of P, then every non-canonical one."""
    c = encode(P)
    y, sign = int.from_bytes(c, "little") & ((1 << 255) - 1), c[31] >> 7
    out = [c]
    x_zero = P[0] * pow(P[2], p - 2, p) % p == 0
    ys = [y] + ([y + p] if y + p < 2**255 else [])
    for yy in ys:
        for s in ([0, 1] if x_zero else [sign]):
            e = int.to_bytes(yy | (s << 255), 32, "little")
            if e not in out and decode(e, True) is not None:
                out.append(e)
    return out


def keypair(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a % L, h[32:]


def main():
    torsion = small_order_points()
    small = [e for P in torsion for e in encodings(P)]
    rows = []
    msgs = [b"", b"corvnet", b"\x01\x02\x03", b"node key"]

    # Small-order A and R with S = 0.
    for i, A in enumerate(small):
        for j, R in enumerate(small):
            rows.append(("small A%d R%d" % (i, j), A, R, 0, b"corvnet"))

    a, prefix = keypair(b"oracle key")
    A = encode(mul(a, G))
    for n, M in enumerate(msgs):
        r = int.from_bytes(hashlib.sha512(prefix + M).digest(), "little") % L
        R = encode(mul(r, G))
        S = (r + challenge(R, A, M) * a) % L
        rows.append(("valid %d" % n, A, R, S, M))
        rows.append(("S+L %d" % n, A, R, S + L, M))
        rows.append(("S=L %d" % n, A, R, L, M))
        # Non-canonical encodings of a small-order R under a real key: S
        # cancels [k]A, so only R is left.
        for i, Rs in enumerate(small):
            rows.append(("small R%d msg %d" % (i, n), A, Rs, challenge(Rs, A, M) * a % L, M))
        # Mixed-order A and R: the key or the nonce carries a torsion part.
        for i, T in enumerate(torsion):
            Am = encode(add(mul(a, G), T))
            rows.append(("mixed A%d msg %d" % (i, n), Am, R, (r + challenge(R, Am, M) * a) % L, M))
            Rm = encode(add(mul(r, G), T))
            rows.append(("mixed R%d msg %d" % (i, n), A, Rm, (r + challenge(Rm, A, M) * a) % L, M))
        # A non-canonical public key of a point with small y.
        for y in range(19):
            enc = int.to_bytes(y + p, 32, "little")
            if decode(enc, True) is not None:
                rows.append(("y>=p A y=%d msg %d" % (y, n), enc, R, S, M))

    for name, A, R, S, M in rows:
        sig = R + int.to_bytes(S, 32, "little")
        print("%s|%s|%s|%s|%d|%d" % (name, A.hex(), sig.hex(), M.hex(),
                                      verify_zip215(A, M, sig), verify_rfc8032(A, M, sig)))


if __name__ == "__main__":
    sys.exit(main())
