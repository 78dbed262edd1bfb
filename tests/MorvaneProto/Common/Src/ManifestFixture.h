// A small application tree written out by hand from the manifest's and the checksum table's
// layout tables. The hashes and checksums in it come from manifest_fixture.py beside this file,
// which shares no code with what it checks.
//
//   node  name               parent sibling child  flags          file id   size
//   0     (root)             0      0       1      dir            none      4 entries
//   1     config             0      3       2      dir            none      1
//   2       player.cfg       1      0       0      file|uc|req    0         9
//   3     game.exe           0      4       0      file|req       1         40
//   4     maps               0      9       5      dir            none      3
//   5       level1.map       4      6       0      file           2         0
//   6       opening_movie.bik 4     7       0      file           3         32
//   7       sub              4      0       8      dir            none      1
//   8         readme.txt     7      0       0      file           4         6
//   9     readme.txt         0      0       0      file|locked    5         13
//
// With 16 buckets, "config" and "maps" share bucket 6 and the two "readme.txt" bucket 13.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace manifestfixture {

const uint32_t cuNone = 0xFFFFFFFF;
const uint32_t cuLast = 0x80000000;
const uint32_t cuServerSize = 540;
const uint32_t cuNodes = 10;
const uint32_t cuChecksum = 0x83995881;
const uint32_t cuBlockSize = 16;

inline void AppendWords(std::string& s, std::initializer_list<uint32_t> words)
{
    for (uint32_t u : words)
        for (int i = 0; i < 4; ++i)
            s.push_back(char((u >> (8 * i)) & 0xFF));
}

inline std::string ServerImage()
{
    std::string s;
    // Header: version, app id, app version, nodes, word 4, block size, image size, name-table
    // size, buckets, footprint entries, user-config entries, update state, fingerprint, checksum.
    AppendWords(s, {3, 7, 2, cuNodes, 0x11223344, cuBlockSize, cuServerSize, 88, 16, 2, 1, 0, 0xCAFEF00D, cuChecksum});
    // Nodes: name offset, size, file id, flags, parent, sibling, child.
    AppendWords(s, {0, 4, cuNone, 0x0000, 0, 0, 1});
    AppendWords(s, {1, 1, cuNone, 0x0000, 0, 3, 2});
    AppendWords(s, {8, 9, 0, 0x4003, 1, 0, 0});
    AppendWords(s, {19, 40, 1, 0x4002, 0, 4, 0});
    AppendWords(s, {28, 3, cuNone, 0x0000, 0, 9, 5});
    AppendWords(s, {33, 0, 2, 0x4000, 4, 6, 0});
    AppendWords(s, {44, 32, 3, 0x4000, 4, 7, 0});
    AppendWords(s, {62, 1, cuNone, 0x0000, 4, 0, 8});
    AppendWords(s, {66, 6, 4, 0x4000, 7, 0, 0});
    AppendWords(s, {77, 13, 5, 0x4008, 0, 0, 0});
    // Name table, 88 bytes: offsets 0, 1, 8, 19, 28, 33, 44, 62, 66, 77.
    static const char cNames[] = "\0config\0player.cfg\0game.exe\0maps\0level1.map\0opening_movie.bik\0sub\0readme.txt\0readme.txt";
    s.append(cNames, sizeof(cNames));
    // Buckets 0 to 15, then the chain words 16 to 25.
    AppendWords(s, {16, cuNone, cuNone, cuNone, cuNone, 17, 18, cuNone, cuNone, 20, 21, 22, cuNone, 23, 25, cuNone});
    AppendWords(s, {5 | cuLast, 3 | cuLast, 1, 4 | cuLast, 0 | cuLast, 6 | cuLast, 2 | cuLast, 8, 9 | cuLast, 7 | cuLast});
    // Minimum footprint, user configuration.
    AppendWords(s, {2, 3});
    AppendWords(s, {2});
    return s;
}

// The files' contents, by file id, and their checksum table with 16-byte blocks.
inline std::vector<std::string> FileContents()
{
    return {"volume=7\n", "MZ-this-is-the-game-binary-of-40-bytes..", "", "BIK-opening-movie-of-32-bytes-ok",
            "inner\n", "outer readme\n"};
}

inline std::string ChecksumTable()
{
    std::string s;
    AppendWords(s, {0x14893721, 0, 6, 8});
    // Block count and first index per id; id 2 is an empty file.
    AppendWords(s, {1, 0, 3, 1, 0, 0, 2, 4, 1, 6, 1, 7});
    AppendWords(s, {0x12340316, 0x2F350597, 0x31E10578, 0x0CA702B0, 0x2E8905DB, 0x2AB50554, 0x08710226, 0x241B04C7});
    return s;
}

} // namespace manifestfixture
