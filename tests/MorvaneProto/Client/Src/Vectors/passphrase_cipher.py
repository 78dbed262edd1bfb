#!/usr/bin/env python3
"""Writes PassphraseCipherVectors.h: enciphered passphrases computed without the client's code.

SHA-256, HMAC-SHA1 from Python's standard library; AES-256-CFB128 from the openssl command.
The random bytes are what the test's fixed generator hands out, in the order the cipher draws
them: one byte for the header's first byte, p + 2 header bytes, then the 8 salt bytes.
Run from this folder: python3 passphrase_cipher.py
"""
import hashlib
import hmac
import subprocess

CASES = [
    # name, pass phrase, plaintext, random stream
    ("SettingPhrase17", b"r2!wYp\x00", b"correct horse bat",
     bytes(range(0xA0, 0xA0 + 1 + 15)) + bytes.fromhex("0102030405060708")),
    ("EmptyPlaintext", b"another pass phrase", b"",
     bytes([0x5C]) + bytes(range(0x10, 0x10 + 17)) + bytes.fromhex("f0e1d2c3b4a59687")),
]


def aes256_cfb(key, iv, data):
    return subprocess.run(
        ["openssl", "enc", "-aes-256-cfb", "-K", key.hex(), "-iv", iv.hex(), "-nopad", "-nosalt"],
        input=data, capture_output=True, check=True).stdout


def encipher(phrase, plaintext, stream):
    key = hashlib.sha256(phrase).digest()
    p = 15 - len(plaintext) % 15
    r = stream[0]
    header = bytes([(((r ^ (r << 4)) & 0xF0) | p)]) + stream[1:1 + p + 2]
    salt = stream[1 + p + 2:1 + p + 2 + 8]
    assert len(salt) == 8 and 1 + p + 2 + 8 == len(stream)
    d = hashlib.sha256(salt).digest()
    iv = bytes(d[i] ^ d[i + 16] for i in range(16))
    body = aes256_cfb(key, iv, header + plaintext)
    return body + salt + hmac.new(key, body + salt, hashlib.sha1).digest()


def c_string(data):
    return '"' + "".join("\\x%02x" % b for b in data) + '"'


with open("PassphraseCipherVectors.h", "w") as out:
    out.write("// Written by passphrase_cipher.py beside this file; do not edit.\n#pragma once\n\n")
    out.write("#include <string>\n\nnamespace passphrasecipher_vectors {\n\n")
    out.write("struct SVector\n{\n    const char* szName;\n    std::string sPhrase;\n"
              "    std::string sPlaintext;\n    std::string sRandom;\n    std::string sCiphertext;\n};\n\n")
    out.write("inline const SVector* Vectors(size_t& uCount)\n{\n    static const SVector s_vectors[] = {\n")
    for name, phrase, plaintext, stream in CASES:
        ct = encipher(phrase, plaintext, stream)
        out.write("        {\"%s\",\n         std::string(%s, %d),\n         std::string(%s, %d),\n"
                  "         std::string(%s, %d),\n         std::string(%s, %d)},\n"
                  % (name, c_string(phrase), len(phrase), c_string(plaintext), len(plaintext),
                     c_string(stream), len(stream), c_string(ct), len(ct)))
    out.write("    };\n    uCount = sizeof(s_vectors) / sizeof(s_vectors[0]);\n    return s_vectors;\n}\n\n")
    out.write("} // namespace passphrasecipher_vectors\n")
