#!/usr/bin/env python3
"""Writes AuthenticationVectors.h: authentication-server messages computed without the
client's code, from the byte tables of the protocol.

SHA-1 and HMAC-SHA1 from Python's standard library; AES-128-CBC with PKCS #7 padding from the
openssl command. Integers sent as integers are big-endian; times, address words, the lengths
inside the authenticator and data chunks are the client's little-endian memory bytes.
Run from this folder: python3 authentication_vectors.py
"""
import hashlib
import hmac
import struct
import subprocess


def aes128_cbc(key, iv, data):
    return subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex(), "-nosalt"],
                          input=data, capture_output=True, check=True).stdout


def masked_time(now, external, local):
    digest = hashlib.sha1(external + local).digest()
    return bytes(a ^ b for a, b in zip(struct.pack("<Q", now), digest[:8]))


# Logon, second message: the passphrase proves itself by enciphering the masked time and the
# local address under SHA-1(salt[0:4] + passphrase + salt[4:8])[0:16].
LOGON = dict(
    salt=bytes.fromhex("0011223344556677"),
    passphrase=b"open sesame",
    now=63900000000123000,             # microseconds since 0001-01-01
    external=bytes([203, 0, 113, 7]),  # address words as they lie in memory
    local=bytes([127, 0, 0, 1]),       # the client reaches the test peer over loopback
    iv=bytes(range(0x40, 0x50)),
)


def logon_second_message(v):
    key = hashlib.sha1(v["salt"][:4] + v["passphrase"] + v["salt"][4:]).digest()[:16]
    plain = masked_time(v["now"], v["external"], v["local"]) + v["local"]
    cipher = aes128_cbc(key, v["iv"], plain)
    assert len(cipher) == 16
    return struct.pack(">H", len(cipher) + 20) + v["iv"] + struct.pack(">HH", len(plain), len(cipher)) + cipher


# Ticket-protected request, command 5 (subscribe) to subscription 258.
TICKET = dict(
    command=5,
    account=b"alice",
    user=b"alice",
    external=bytes([203, 0, 113, 7]),
    local=bytes([192, 168, 1, 20]),
    session_key=bytes(range(0xA0, 0xB0)),
    server_part=bytes((i * 7 + 3) & 0xFF for i in range(100)),
    now=63900000000456000,
    iv=bytes(range(0x60, 0x70)),
    chunk=struct.pack("<I", 258),
)


def ticket_request(v):
    plain = (struct.pack("<H", len(v["account"])) + v["account"] + struct.pack("<H", len(v["user"])) + v["user"] +
             masked_time(v["now"], v["external"], v["local"]) + v["chunk"])
    cipher = aes128_cbc(v["session_key"], v["iv"], plain)
    p = len(v["server_part"])
    protected = (struct.pack(">H", p) + v["server_part"] + v["iv"] + struct.pack(">HH", len(plain), len(cipher)) +
                 cipher)
    assert len(protected) == p + len(cipher) + 22
    mac = hmac.new(v["session_key"], protected, hashlib.sha1).digest()
    return struct.pack(">HB", p + len(cipher) + 43, v["command"]) + protected + mac


def c_string(data):
    return "std::string(\"" + "".join("\\x%02x" % b for b in data) + "\", %d)" % len(data)


def u32_of(memory_bytes):
    return "0x%08xu" % struct.unpack("<I", memory_bytes)[0]


with open("AuthenticationVectors.h", "w") as out:
    out.write("// Written by authentication_vectors.py beside this file; do not edit.\n#pragma once\n\n"
              "#include <cstdint>\n#include <string>\n\nnamespace authentication_vectors {\n\n")
    out.write("namespace logon {\n")
    out.write("// Address words as a little-endian client holds them.\n")
    out.write("const uint32_t cu32External = %s;\nconst uint32_t cu32Local = %s;\n"
              % (u32_of(LOGON["external"]), u32_of(LOGON["local"])))
    out.write("inline std::string Salt() { return %s; }\n" % c_string(LOGON["salt"]))
    out.write("inline std::string Passphrase() { return %s; }\n" % c_string(LOGON["passphrase"]))
    out.write("const int64_t ci64Now = %dLL;\n" % LOGON["now"])
    out.write("inline std::string IV() { return %s; }\n" % c_string(LOGON["iv"]))
    out.write("inline std::string SecondMessage() { return %s; }\n" % c_string(logon_second_message(LOGON)))
    out.write("} // namespace logon\n\n")
    out.write("namespace ticket {\n")
    out.write("const uint32_t cu32External = %s;\nconst uint32_t cu32Local = %s;\n"
              % (u32_of(TICKET["external"]), u32_of(TICKET["local"])))
    out.write("const uint8_t cu8Command = %d;\n" % TICKET["command"])
    out.write("inline std::string Account() { return %s; }\n" % c_string(TICKET["account"]))
    out.write("inline std::string User() { return %s; }\n" % c_string(TICKET["user"]))
    out.write("inline std::string SessionKey() { return %s; }\n" % c_string(TICKET["session_key"]))
    out.write("inline std::string ServerPart() { return %s; }\n" % c_string(TICKET["server_part"]))
    out.write("const int64_t ci64Now = %dLL;\n" % TICKET["now"])
    out.write("inline std::string IV() { return %s; }\n" % c_string(TICKET["iv"]))
    out.write("const uint32_t cu32SubscriptionId = 258;\n")
    out.write("inline std::string Request() { return %s; }\n" % c_string(ticket_request(TICKET)))
    out.write("} // namespace ticket\n\n")
    out.write("} // namespace authentication_vectors\n")
