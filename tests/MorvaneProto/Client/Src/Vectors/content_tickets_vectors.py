#!/usr/bin/env python3
"""Writes ContentTicketsVectors.h: authentication-server command 10 (the content tickets of one
application) computed without the client's code, from the byte tables of the protocol.

SHA-1 and HMAC-SHA1 from Python's standard library; AES-128-CBC with PKCS #7 padding from the
openssl command. Integers sent as integers are big-endian; times, address words, ports inside
the deciphered part, the lengths inside the authenticator and data chunks are the client's
little-endian memory bytes.
Run from this folder: python3 content_tickets_vectors.py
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


# The user ticket the request is made with; the client reaches the test peer over loopback.
USER = dict(
    account=b"alice",
    user=b"alice",
    external=bytes([203, 0, 113, 7]),
    local=bytes([127, 0, 0, 1]),
    session_key=bytes(range(0xC0, 0xD0)),
    server_part=bytes((i * 11 + 5) & 0xFF for i in range(100)),
)
NOW = 63900000000789000       # microseconds since 0001-01-01
REQUEST_IV = bytes(range(0x20, 0x30))
APP_ID = 0x00012345

# Two content tickets: the 38-byte part padded to 48 bytes, and a 48-byte plaintext whose first
# 38 bytes are the part, padded to 64 (the bytes beyond 38 are not used).
TICKETS = [
    dict(key=bytes(range(0x10, 0x20)), created=NOW - 1000000, valid_until=NOW + 3600000000,
         server=bytes([192, 0, 2, 10]), port=27030, iv=bytes(range(0x70, 0x80)),
         server_part=bytes((i * 3 + 1) & 0xFF for i in range(100)), extra=b""),
    dict(key=bytes(range(0x30, 0x40)), created=NOW + 2000000, valid_until=NOW + 7200000000,
         server=bytes([198, 51, 100, 20]), port=27031, iv=bytes(range(0x80, 0x90)),
         server_part=bytes((i * 5 + 2) & 0xFF for i in range(1000)), extra=bytes([0xEE] * 10)),
]


def request(v):
    chunk = struct.pack("<I", APP_ID)
    plain = (struct.pack("<H", len(v["account"])) + v["account"] + struct.pack("<H", len(v["user"])) + v["user"] +
             masked_time(NOW, v["external"], v["local"]) + chunk)
    cipher = aes128_cbc(v["session_key"], REQUEST_IV, plain)
    p = len(v["server_part"])
    protected = (struct.pack(">H", p) + v["server_part"] + REQUEST_IV + struct.pack(">HH", len(plain), len(cipher)) +
                 cipher)
    mac = hmac.new(v["session_key"], protected, hashlib.sha1).digest()
    return struct.pack(">HB", p + len(cipher) + 43, 10) + protected + mac


def ticket_message(t):
    plain = (t["key"] + struct.pack("<QQ", t["created"], t["valid_until"]) + t["server"] + struct.pack("<H", t["port"]) +
             t["extra"])
    assert len(plain) == 38 + len(t["extra"])
    cipher = aes128_cbc(USER["session_key"], t["iv"], plain)
    body = (struct.pack(">H", 0) + t["iv"] + struct.pack(">HH", 38, len(cipher)) + cipher +
            struct.pack(">H", len(t["server_part"])) + t["server_part"])
    message = body + hmac.new(t["key"], body, hashlib.sha1).digest()
    assert len(message) == 44 + len(cipher) + len(t["server_part"])
    return message


def reply():
    out = struct.pack(">H", len(TICKETS))
    for t in TICKETS:
        message = ticket_message(t)
        out += struct.pack(">H", len(message)) + message
    return out


def c_string(data):
    return "std::string(\"" + "".join("\\x%02x" % b for b in data) + "\", %d)" % len(data)


def u32_of(memory_bytes):
    return "0x%08xu" % struct.unpack("<I", memory_bytes)[0]


with open("ContentTicketsVectors.h", "w") as out:
    out.write("// Written by content_tickets_vectors.py beside this file; do not edit.\n#pragma once\n\n"
              "#include <cstdint>\n#include <string>\n\nnamespace content_tickets_vectors {\n\n")
    out.write("// The user ticket; address words as a little-endian client holds them.\n")
    out.write("const uint32_t cu32External = %s;\nconst uint32_t cu32Local = %s;\n"
              % (u32_of(USER["external"]), u32_of(USER["local"])))
    out.write("inline std::string Account() { return %s; }\n" % c_string(USER["account"]))
    out.write("inline std::string User() { return %s; }\n" % c_string(USER["user"]))
    out.write("inline std::string SessionKey() { return %s; }\n" % c_string(USER["session_key"]))
    out.write("inline std::string ServerPart() { return %s; }\n" % c_string(USER["server_part"]))
    out.write("const int64_t ci64Now = %dLL;\n" % NOW)
    out.write("inline std::string RequestIV() { return %s; }\n" % c_string(REQUEST_IV))
    out.write("const uint32_t cu32AppId = 0x%08xu;\n" % APP_ID)
    out.write("// Command 10 as the client sends it, length prefix included.\n")
    out.write("inline std::string Request() { return %s; }\n\n" % c_string(request(USER)))
    out.write("struct STicket\n{\n    std::string sSessionKey;\n    int64_t i64Created;\n    int64_t i64ValidUntil;\n"
              "    uint32_t u32ServerAddr;\n    uint16_t u16Port;\n    std::string sServerPart;\n};\n")
    out.write("inline STicket Ticket(int n)\n{\n    const STicket tickets[] = {\n")
    for t in TICKETS:
        out.write("        {%s, %dLL, %dLL, %s, %d, %s},\n"
                  % (c_string(t["key"]), t["created"], t["valid_until"], u32_of(t["server"]), t["port"],
                     c_string(t["server_part"])))
    out.write("    };\n    return tickets[n];\n}\n")
    out.write("const int cnTickets = %d;\n" % len(TICKETS))
    out.write("// The server's answer: N, then each message with its size.\n")
    out.write("inline std::string Reply() { return %s; }\n\n" % c_string(reply()))
    out.write("} // namespace content_tickets_vectors\n")
