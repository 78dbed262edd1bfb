#!/usr/bin/env python3
"""Writes ContentLoginVector.h: a content-server log-in message computed without the client's
code, from the byte table of the protocol.

SHA-1 and HMAC-SHA1 from Python's standard library; AES-128-CBC with PKCS #7 padding from the
openssl command. Integers the client lays out are big-endian; the address words, the time and
the two lengths inside the authenticator are the client's little-endian memory bytes.
Run from this folder: python3 content_login_vector.py
"""
import hashlib
import hmac
import struct
import subprocess

ACCOUNT = b"acme"
USER = b"alice"
EXTERNAL = bytes([192, 168, 1, 20])
LOCAL = bytes([10, 0, 0, 5])
SERVER = bytes([127, 0, 0, 1])
KEY = bytes(range(16))
SERVER_PART = b"opaque-part"
APP_ID = 7
APP_VERSION = 3
IV = bytes(range(0x10, 0x20))
NOW = 1234567890123456


def aes128_cbc(key, iv, data):
    return subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex(), "-nosalt"],
                          input=data, capture_output=True, check=True).stdout


digest = hashlib.sha1(EXTERNAL + LOCAL + SERVER).digest()
masked = bytes(a ^ b for a, b in zip(struct.pack("<Q", NOW), digest[:8]))
plain = struct.pack("<H", len(ACCOUNT)) + ACCOUNT + struct.pack("<H", len(USER)) + USER + masked
cipher = aes128_cbc(KEY, IV, plain)
mac_range = struct.pack(">H", len(SERVER_PART)) + SERVER_PART + IV + struct.pack(">HH", len(plain), len(cipher)) + cipher
mac = hmac.new(KEY, mac_range, hashlib.sha1).digest()
body = bytes([0]) + struct.pack(">II", APP_ID, APP_VERSION) + mac_range + mac
message = struct.pack(">H", len(body)) + body
assert len(body) == len(SERVER_PART) + len(cipher) + 51


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join("0x%02x," % b for b in data[i:i + 16]))
    return "\n".join(lines)


with open("ContentLoginVector.h", "w") as f:
    f.write("// Written by content_login_vector.py; do not edit.\n#pragma once\n\n#include <cstdint>\n\n")
    f.write("namespace contentloginvector {\n\n")
    f.write("const uint32_t cu32AppId = %d;\nconst uint32_t cu32AppVersion = %d;\n" % (APP_ID, APP_VERSION))
    f.write("const int64_t ci64Now = %d;\n" % NOW)
    f.write("const uint8_t cau8IV[16] = {\n%s\n};\n" % c_bytes(IV))
    f.write("const uint8_t cau8Message[%d] = {\n%s\n};\n\n" % (len(message), c_bytes(message)))
    f.write("} // namespace contentloginvector\n")
