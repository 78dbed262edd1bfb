#!/usr/bin/env python3
"""Writes a Tavon update package, the file that Pellorn downloads and installs.

    make-update-package.py --key PRIVATE.der --version 1.2.0.0 --channel 0 --output TavonUpdate.tup \
        Tavon.exe [Uninstall.exe ...] [--as NAME=PATH ...]

The key is the update key's private half (RSA, DER as openssl writes it); its public half must be the one
built into Pellorn. Only the standard library and the openssl command line are used, so the
tool runs wherever the release is signed.

Layout (numbers little-endian; the reader is MorvaneProto/Client/Pellorn/UpdatePackage.h):

    offset  size  field
    0       4     magic "TVUP"
    4       2     format revision: 2
    6       2     number of programs N: 1 to 16
    8       8     version: major, minor, revision, build (2 bytes each)
    16      8     key id: first 8 bytes of SHA-256 over the public key's DER encoding
    24      4     signed length L: where the signature block starts
    28      4     update channel the package is made for (the client's second argument to
                  Pellorn, "0"); Pellorn refuses a package of another channel
    32            N program records, back to back:
                    1  name length n: 1 to 64
                    n  name: a plain file name ("Tavon.exe")
                    4  data length d: at least 1
                    d  the program's bytes
    L       2     signature length s
    L+2     s     RSASSA-PKCS1-v1_5 signature with SHA-256 over bytes [0, L)

The file ends right after the signature. The package must hold "Tavon.exe"; names are plain
file names ending in ".exe" or ".dll", none a device name, none twice.
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

MAGIC = b"TVUP"
REVISION = 2
MAX_PROGRAMS = 16
MAX_NAME = 64
NAME_PATTERN = re.compile(r"^[A-Za-z0-9_\-][A-Za-z0-9_.\-]*\.(exe|dll)$", re.IGNORECASE)
DEVICE_PATTERN = re.compile(r"^(con|prn|aux|nul|conin\$|conout\$|com[0-9]|lpt[0-9])$", re.IGNORECASE)


def public_key_der(private_key_path):
    return subprocess.run(
        ["openssl", "pkey", "-inform", "DER", "-in", private_key_path, "-pubout", "-outform", "DER"],
        check=True, capture_output=True).stdout


def sign(private_key_path, data):
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "signed")
        with open(data_path, "wb") as f:
            f.write(data)
        return subprocess.run(
            ["openssl", "dgst", "-sha256", "-keyform", "DER", "-sign", private_key_path, data_path],
            check=True, capture_output=True).stdout


def parse_version(text):
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) <= 0xFFFF for p in parts):
        raise SystemExit("version must be four numbers 0-65535: " + text)
    return [int(p) for p in parts]


def build(private_key_path, version, channel, programs):
    if not 1 <= len(programs) <= MAX_PROGRAMS:
        raise SystemExit("a package holds 1 to %d programs" % MAX_PROGRAMS)
    names = [name.lower() for name, _ in programs]
    if len(set(names)) != len(names):
        raise SystemExit("a program is named twice")
    if "tavon.exe" not in names:
        raise SystemExit("the package must hold Tavon.exe")
    records = b""
    for name, data in programs:
        encoded = name.encode("ascii")
        if not (1 <= len(encoded) <= MAX_NAME and NAME_PATTERN.match(name)) or DEVICE_PATTERN.match(name.split(".")[0]):
            raise SystemExit("not a plain file name: " + name)
        if not data:
            raise SystemExit("empty program: " + name)
        records += struct.pack("<B", len(encoded)) + encoded + struct.pack("<I", len(data)) + data
    key_id = hashlib.sha256(public_key_der(private_key_path)).digest()[:8]
    signed_length = 32 + len(records)
    header = (MAGIC + struct.pack("<HH4H", REVISION, len(programs), *version) + key_id +
              struct.pack("<II", signed_length, channel))
    signed = header + records
    signature = sign(private_key_path, signed)
    return signed + struct.pack("<H", len(signature)) + signature


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", required=True, help="the update key's private half, DER")
    parser.add_argument("--version", required=True, help="the new client's version, a.b.c.d")
    parser.add_argument("--channel", required=True, type=int,
                        help="the update channel the package is for (the client asks for 0)")
    parser.add_argument("--output", required=True)
    parser.add_argument("--as", dest="renamed", action="append", default=[], metavar="NAME=PATH",
                        help="a program stored under a name other than its file's")
    parser.add_argument("programs", nargs="*", help="program files, stored under their own names")
    args = parser.parse_args()
    programs = []
    for path in args.programs:
        with open(path, "rb") as f:
            programs.append((os.path.basename(path), f.read()))
    for item in args.renamed:
        name, _, path = item.partition("=")
        with open(path, "rb") as f:
            programs.append((name, f.read()))
    if not 0 <= args.channel <= 0xFFFFFFFF:
        raise SystemExit("the channel is a number 0-4294967295")
    package = build(args.key, parse_version(args.version), args.channel, programs)
    with open(args.output, "wb") as f:
        f.write(package)
    return 0


if __name__ == "__main__":
    sys.exit(main())
