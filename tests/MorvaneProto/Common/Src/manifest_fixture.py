#!/usr/bin/env python3
"""Independent values for ManifestFixture.h: lookup2 hashes of the fixture's names, the
image's Adler-32 checksum and the checksums of the files' compression blocks.

Written from the published description of Bob Jenkins' 1996 lookup2 and the manifest's
layout tables; it shares no code with the C++ under test. Run: python3 manifest_fixture.py
"""
import struct
import zlib

M = 0xFFFFFFFF


def mix(a, b, c):
    a = (a - b - c) & M; a ^= c >> 13
    b = (b - c - a) & M; b ^= (a << 8) & M
    c = (c - a - b) & M; c ^= b >> 13
    a = (a - b - c) & M; a ^= c >> 12
    b = (b - c - a) & M; b ^= (a << 16) & M
    c = (c - a - b) & M; c ^= b >> 5
    a = (a - b - c) & M; a ^= c >> 3
    b = (b - c - a) & M; b ^= (a << 10) & M
    c = (c - a - b) & M; c ^= b >> 15
    return a, b, c


def lookup2(key, initval):
    a = b = 0x9E3779B9
    c = initval
    i = 0
    while len(key) - i >= 12:
        a = (a + int.from_bytes(key[i:i + 4], 'little')) & M
        b = (b + int.from_bytes(key[i + 4:i + 8], 'little')) & M
        c = (c + int.from_bytes(key[i + 8:i + 12], 'little')) & M
        a, b, c = mix(a, b, c)
        i += 12
    c = (c + len(key)) & M
    for j, byte in enumerate(key[i:]):
        if j < 4:
            a = (a + (byte << (8 * j))) & M
        elif j < 8:
            b = (b + (byte << (8 * (j - 4)))) & M
        else:  # bytes 8-10 go to c shifted by 8, 16, 24: c's low byte holds the length
            c = (c + (byte << (8 * (j - 7)))) & M
    a, b, c = mix(a, b, c)
    return c


# The tree: (name, parent, sibling, child, flags, file id, size), in node order.
NONE = 0xFFFFFFFF
FILE = 0x4000
nodes = [
    ('', 0, 0, 1, 0, NONE, 4),
    ('config', 0, 3, 2, 0, NONE, 1),
    ('player.cfg', 1, 0, 0, FILE | 3, 0, 9),
    ('game.exe', 0, 4, 0, FILE | 2, 1, 40),
    ('maps', 0, 9, 5, 0, NONE, 3),
    ('level1.map', 4, 6, 0, FILE, 2, 0),
    ('opening_movie.bik', 4, 7, 0, FILE, 3, 32),
    ('sub', 4, 0, 8, 0, NONE, 1),
    ('readme.txt', 7, 0, 0, FILE, 4, 6),
    ('readme.txt', 0, 0, 0, FILE | 8, 5, 13),
]
contents = [b'volume=7\n', b'MZ-this-is-the-game-binary-of-40-bytes..', b'',
            b'BIK-opening-movie-of-32-bytes-ok', b'inner\n', b'outer readme\n']
BUCKETS = 16
BLOCK = 16

names = b''
offsets = []
for n in nodes:
    offsets.append(len(names))
    names += n[0].encode() + b'\0'

chains = {}
for i, n in enumerate(nodes):
    chains.setdefault(lookup2(n[0].encode(), 1) & (BUCKETS - 1), []).append(i)
buckets = [NONE] * BUCKETS
chain_words = []
for b in sorted(chains):
    buckets[b] = BUCKETS + len(chain_words)
    chain_words += chains[b][:-1] + [chains[b][-1] | 0x80000000]

footprint = [i for i, n in enumerate(nodes) if n[4] & 2]
user_config = [i for i, n in enumerate(nodes) if n[4] & 1]

body = b''.join(struct.pack('<7I', offsets[i], n[6], n[5], n[4], n[1], n[2], n[3]) for i, n in enumerate(nodes))
body += names
body += struct.pack('<%dI' % (BUCKETS + len(nodes)), *(buckets + chain_words))
body += struct.pack('<%dI' % len(footprint), *footprint) + struct.pack('<%dI' % len(user_config), *user_config)
size = 56 + len(body)
header = [3, 7, 2, len(nodes), 0x11223344, BLOCK, size, len(names), BUCKETS, len(footprint), len(user_config), 0, 0, 0]
image = struct.pack('<14I', *header) + body

for name in ['', 'player.cfg', 'readme.txt', 'opening_movie.bik', 'longer_name_for_tail.bin']:
    print('lookup2(%r, 1) = 0x%08X' % (name, lookup2(name.encode(), 1)))
print('buckets', ['%d' % b if b != NONE else '-' for b in buckets])
print('chain words', ['%d%s' % (w & 0x7FFFFFFF, '|last' if w & 0x80000000 else '') for w in chain_words])
print('name table size', len(names), 'image size', size)
print('checksum (server form) 0x%08X' % zlib.adler32(image, 0))
for file_id, data in enumerate(contents):
    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]
    print('file id', file_id, 'blocks', ['0x%08X' % zlib.adler32(b, 0) for b in blocks])
