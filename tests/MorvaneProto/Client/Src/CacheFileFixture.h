// A whole small "zcache.zcf" written out by hand from the layout tables: application 70,
// version 5, N = 4 blocks of B = 16 bytes, and a two-node manifest (the root and the 40-byte
// file "a") of T = 139 bytes. File "a" has two cached pieces: bytes 0-19 in entry 2 (blocks
// 1 and 3) and bytes 32-39 in entry 0 (block 0); block 2 and entries 1 and 3 are free.
//
// Offsets: descriptor 0, directory 44, block table 188, replacement list 220, manifest 272,
// data header 411, data blocks 431 (= 132 + 40 N + T, so the metadata ends where they
// begin), file size S = 495. The manifest's checksum comes from fixtures/small_manifest_checksum.py.
#pragma once

#include "CacheTestBytes.h"

#include <zlib.h>

namespace cachetest {

const uint32_t cuSmallN = 4;
const uint32_t cuSmallB = 16;
const uint32_t cuSmallTreeSize = 139;
const uint32_t cuSmallS = 495;
const size_t cuSmallDirOffset = 44;
const size_t cuSmallBatOffset = 188;
const size_t cuSmallLruOffset = 220;
const size_t cuSmallTreeOffset = 272;
const size_t cuSmallDataHeaderOffset = 411;
const size_t cuSmallDataStart = 431;

inline std::string SmallDescriptor()
{
    // Words 0-9 and their byte sum: 1+1+1+70+5+1+1 + (495: 0xEF + 0x01) + 16 + 4 = 340.
    return Words({1, 1, 1, 70, 5, 1, 1, cuSmallS, cuSmallB, cuSmallN, 340});
}

// The manifest with search keys for the root and "a".
inline std::string SmallManifest(uint32_t uRootKey = 4, uint32_t uFileKey = 2, uint32_t uChecksum = 3409314494u)
{
    return Words({3, 70, 5, 2, 0, 0x8000, cuSmallTreeSize, 3, 1, 1, 0, 0, 0, uChecksum}) +
           Words({0, 1, 0, 0, 0, 0, 1}) + Words({1, 40, 7, 0x4002, 0, 0, 0}) + std::string("\0a\0", 3) +
           Words({1, 0, 0x80000001}) + Words({1}) + Words({uRootKey, uFileKey});
}

inline std::string SmallCacheFile()
{
    std::string s = SmallDescriptor();
    // Directory: N, in use 2, next-free N, reserved, sum 10. Free entries keep what a new
    // directory of this size holds: the 16-bit form's "none", zero-extended.
    s += Words({4, 2, 4, 0, 0, 0, 0, 10});
    s += DirEntry(0x8000, 32, 8, 0, 4, 2, 1);
    s += DirEntry(0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0);
    s += DirEntry(0x8000, 0, 20, 1, 0, 4, 1);
    s += DirEntry(0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0);
    // Block table, 16-bit form: N, next-free 0, form 0, sum 4; 0 ends, 1 -> 3, 2 free, 3 ends.
    s += Words({4, 0, 0, 4, 0xFFFF, 3, 4, 0xFFFF});
    // Replacement list: N, head 2, tail 0, cursor 4, sum 10; then prev/next per entry.
    s += Words({4, 2, 0, 4, 10, 2, 4, 4, 4, 4, 0, 4, 4});
    s += SmallManifest();
    // Data header: N, B, data start, 3 blocks in use, sum 454.
    s += Words({4, 16, 431, 3, 454});
    s += "abcdefgh" + std::string(8, '\0');      // block 0: bytes 32-39 of "a"
    s += "ABCDEFGHIJKLMNOP";                      // block 1: bytes 0-15
    s += std::string(16, '\0');                   // block 2: free
    s += "QRST" + std::string(12, '\0');          // block 3: bytes 16-19
    return s;
}

// Puts a fresh manifest checksum in place after a test changed the manifest on purpose.
inline void ResealSmallManifest(std::string& sFile)
{
    std::string sTree = sFile.substr(cuSmallTreeOffset, cuSmallTreeSize);
    sTree.replace(48, 8, std::string(8, '\0'));
    const uLong uAdler = adler32(0, reinterpret_cast<const Bytef*>(sTree.data()), static_cast<uInt>(sTree.size()));
    PutWordAt(sFile, cuSmallTreeOffset + 52, static_cast<uint32_t>(uAdler));
}

} // namespace cachetest
