#!/usr/bin/env python3
"""Writes MasterKeySignatureVectors.h: a signature made by the openssl command with the test
master key (tests/Peer/MasterKey), and that key's public half as the build embeds it.
Run from this folder: python3 master_key_signature.py
"""
import os
import subprocess

KEYS = os.path.join("..", "..", "..", "..", "Peer", "MasterKey")
DATA = b"Server key bytes stand-in: signed once by the master key, verified by the client.\n"

signature = subprocess.run(
    ["openssl", "dgst", "-sha1", "-keyform", "DER", "-sign",
     os.path.join(KEYS, "TestMasterPrivateKey.der")],
    input=DATA, capture_output=True, check=True).stdout
assert len(signature) == 128
with open(os.path.join(KEYS, "TestMasterPublicKey.der"), "rb") as f:
    public_key = f.read()
assert len(public_key) == 160


def c_string(data):
    return "std::string(\"" + "".join("\\x%02x" % b for b in data) + "\", %d)" % len(data)


with open("MasterKeySignatureVectors.h", "w") as out:
    out.write("// Written by master_key_signature.py beside this file; do not edit.\n#pragma once\n\n"
              "#include <string>\n\nnamespace masterkey_vectors {\n\n")
    out.write("inline std::string TestMasterPublicKey()\n{\n    return %s;\n}\n\n" % c_string(public_key))
    out.write("inline std::string SignedData()\n{\n    return %s;\n}\n\n" % c_string(DATA))
    out.write("// RSASSA-PKCS1-v1_5 with SHA-1.\ninline std::string Signature()\n{\n    return %s;\n}\n\n"
              % c_string(signature))
    out.write("} // namespace masterkey_vectors\n")
