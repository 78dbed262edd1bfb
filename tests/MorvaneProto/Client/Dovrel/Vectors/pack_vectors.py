#!/usr/bin/env python3
"""Writes PackVectors.h: a small pack archive laid out by hand from the format's table, and the
directory a reader must make of it, computed here without the client's code.

Layout: "PACK", directory offset (u32 LE), directory length (u32 LE); the files' bytes; the
directory, 64 bytes per entry: the name in 56 bytes (NUL-terminated unless it fills them), the
data offset (u32 LE), the length (u32 LE). Keys: the archive's folder, then the name, lower case,
"/" turned into "\\".
Run from this folder: python3 pack_vectors.py
"""
import struct

FOLDER = "Data\\"
FILES = [
    ("Maps/Keep.map", b"keep!"),
    # Fills its 56 bytes: no terminator.
    ("textures/" + "w" * 43 + ".tex", b"\x00\x01\x02"),
    ("Sound/BELL.WAV", b""),
    ("readme.txt", b"Ostrel Works"),
]

data = b""
offsets = []
for _, payload in FILES:
    offsets.append(12 + len(data))
    data += payload
directory = b""
for (name, payload), offset in zip(FILES, offsets):
    raw = name.encode("ascii")
    assert len(raw) <= 56
    directory += raw.ljust(56, b"\0") + struct.pack("<II", offset, len(payload))
image = b"PACK" + struct.pack("<II", 12 + len(data), len(directory)) + data + directory

with open("PackVectors.h", "w") as out:
    out.write("// Written by pack_vectors.py from the pack archive's byte table; do not edit.\n")
    out.write("#pragma once\n\n#include <cstdint>\n\nnamespace packvectors {\n\n")
    out.write("const char* const cszFolder = \"%s\";\n" % FOLDER.replace("\\", "\\\\"))
    out.write("const uint8_t cau8Pack[] = {\n")
    for i in range(0, len(image), 16):
        out.write("    " + ", ".join("0x%02x" % b for b in image[i:i + 16]) + ",\n")
    out.write("};\n\n")
    out.write("struct TExpectedEntry\n{\n    const char* cszKey;\n    uint32_t uOffset;\n    uint32_t uLength;\n};\n\n")
    out.write("const TExpectedEntry caExpected[] = {\n")
    for (name, payload), offset in sorted(zip(FILES, offsets), key=lambda e: (FOLDER + e[0][0]).lower().replace("/", "\\")):
        key = (FOLDER + name).lower().replace("/", "\\")
        out.write("    {\"%s\", %d, %d},\n" % (key.replace("\\", "\\\\"), offset, len(payload)))
    out.write("};\n\n} // namespace packvectors\n")
