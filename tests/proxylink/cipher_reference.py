#!/usr/bin/env python3
"""Independent reference for the link cipher's known-answer vectors in CipherTest.cpp.

Written straight from the written rules of the digest, seeds, keystream and header layout, without
looking at the C++ code, so that the C++ test does not merely compare the code with its own output.
Run it to print the vectors: python3 tests/proxylink/cipher_reference.py
"""

MASK = 0xFFFF
K = [32634, 32574, 32562, 32382, 32142, 32010, 31794, 31722, 29454, 29874, 30270, 30390]
TAPS = (2696, 6242, 7092)
MARKER = bytes([0x01, 0xFC]) + b"{QX:A001C001}" + bytes([0xFC, 0x01])


def mix_digest(data, key):
    w = [1] * 12
    for k, d in enumerate(data):
        w[k % 12] = (w[k % 12] + 2 * d) & MASK
    i, j = 0, 0
    while j <= 11:
        b = key[i]
        w[j] = (w[j] + (b & 0x0F) * 512) & MASK
        w[j + 1] = (w[j + 1] + (b & 0xF0) * 32) & MASK
        j += 2
        i += 1
        if i == len(key):
            i = 0
    a = w[11]
    for _ in range(24):
        for k in range(12):
            a = (a + w[k]) & MASK
            a = ((a >> 1) + K[k]) & MASK if a & 1 else a >> 1
            w[k] = a
    return bytes((w[k] >> 1) & 0xFF for k in range(6))


def parse_key(text):
    out = bytearray()
    for p in range(0, len(text), 2):
        pair = text[p:p + 2]
        if any(c not in "0123456789abcdefABCDEF" for c in pair):
            return b""
        out.append(int(pair, 16))
    return bytes(out)


def seeds(h1):
    r0 = ((h1[0] + 256 * h1[1]) & 0x1FFF) * 2 + 1
    r1 = ((h1[2] + 256 * h1[3]) & 0x1FFF) * 2 + 1
    r2 = ((h1[4] + 256 * h1[5]) & 0x3FFF) * 2 + 1
    return [r0, r1, r2]


def keystream(regs, count):
    r = list(regs)
    out = bytearray()
    for _ in range(count):
        for n in range(3):
            r[n] = ((r[n] >> 1) + TAPS[n]) & MASK if r[n] & 1 else r[n] >> 1
        v = (r[1] if not r[0] & 0x200 else r[2]) & 0xFFFE
        v = (v + (r[0] if not r[1] & 0x200 else r[2])) & 0xFFFE
        v = (v + (r[0] if not r[2] & 0x200 else r[1])) & MASK
        out.append((v >> 1) & 0xFF)
    return bytes(out), r


def build_header(encrypt, secret, salt):
    h = bytearray(48)
    s = secret[:17]
    h[0:len(s)] = s
    h[17:23] = b"qxcollect"[:6]
    h[23:23 + 11] = b"PC-software"
    h[39] = 0x01 | (0x02 if encrypt else 0) | 0x04
    d = bytes(h[:40])
    salt_bytes = salt.to_bytes(4, "little")
    h1 = mix_digest(d, salt_bytes)
    h2 = mix_digest(d, h1)
    h3 = mix_digest(d, h2)
    h[40:44] = salt_bytes
    h[44:48] = h2[:4]
    h[0:17] = MARKER
    regs = seeds(h1) if encrypt else [0, 0, 0]
    return bytes(h), h1, h2, h3, regs


def c_bytes(data):
    return ", ".join("0x%02X" % b for b in data)


if __name__ == "__main__":
    for name, key, salt, encrypt in (("Enciphered", "0123456789ABCDEF0123456789ABCDEF01234567", 0x12345678, True),
                                     ("Plain", "", 0, False)):
        secret = parse_key(key)
        header, h1, h2, h3, regs = build_header(encrypt, secret, salt)
        ks, after = keystream(regs, 32)
        print("==", name, "key", repr(key), "salt 0x%08X" % salt)
        print("secret:", secret.hex())
        print("header:", c_bytes(header))
        print("H1:", c_bytes(h1), " H2:", c_bytes(h2), " H3:", c_bytes(h3))
        print("seeds:", regs, " proof:", c_bytes(h3[:4]))
        print("keystream[0..32):", c_bytes(ks))
        print("registers after 32 bytes:", after)
        long_ks, long_after = keystream(regs, 4096)
        print("keystream[4064..4096):", c_bytes(long_ks[4064:]))
        print("registers after 4096 bytes:", long_after)
        print()
