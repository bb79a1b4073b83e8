#!/usr/bin/python3
"""Checks record encodings against cbor2.

Reads lines "<encoding hex>\t<python expression of the record>" from the
file named by the first argument. Each encoding must decode with cbor2 to
the value of the expression and equal cbor2's canonical encoding of it.
Prints one line per mismatch; exits 1 when there is any.
"""
import sys

import cbor2


def main():
    bad = 0
    n = 0
    with open(sys.argv[1]) as f:
        for line in f:
            enc_hex, expr = line.rstrip("\n").split("\t")
            ours = bytes.fromhex(enc_hex)
            want = eval(expr, {"__builtins__": {}, "bytes": bytes})
            n += 1
            if cbor2.loads(ours) != want:
                bad += 1
                print("decodes differently: %s" % enc_hex)
            elif cbor2.dumps(want, canonical=True) != ours:
                bad += 1
                print("not canonical: %s != %s" % (enc_hex, cbor2.dumps(want, canonical=True).hex()))
    print("checked %d records" % n)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
