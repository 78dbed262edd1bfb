// A whole-file check of "zcache.zcf", written from the file's layout tables alone: it uses
// none of the cache's own classes, so a fault they share with their writers still shows.
//
// It reads every metadata block (the data blocks are not read) and reports each problem it
// finds as a line of text; a file is sound when there is none. Checked: the descriptor's
// fields and checksum and the file's size; every header's sum and entry count against N; the
// manifest's form and checksum; the replacement list's header at the ends of one chain of its
// links, which holds exactly the entries in use; the metadata ending at or before the data start and the data area inside the file;
// each valid directory entry's block chain (exactly ceil(len / B) blocks ending in the end
// mark, every link below N, no block in two chains); the in-use counts against what is
// reachable; free blocks exactly the unreachable ones; each file's directory chain linked
// both ways in offset order without overlaps; and the search keys.
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cachetest {

struct TCacheFileCheckOptions
{
    // The file's size must equal the descriptor's S.
    bool bCheckFileSize = true;
    // Each node's search key is N or the first entry of the node's chain.
    bool bCheckSearchKeys = true;
    // Directory chains linked both ways, one per node, in offset order without overlaps.
    bool bCheckDirectoryChains = true;
    // The chain in offset order. The cache links a new extent at the chain's end, so a file
    // whose later part was cached first has a chain out of order; without this option only
    // overlaps are problems.
    bool bRequireOffsetOrder = true;
    // The replacement list's head, tail and cursor fit its links, and it holds exactly the
    // directory's entries in use. A file left dirty may hold the header of one list over the
    // links of another, and a list some adds behind the directory.
    bool bCheckReplacementList = true;
};

struct TCacheFileReport
{
    std::vector<std::string> vecProblems;
    // What the check found, for tests that look further.
    uint32_t uMaxEntries = 0;
    uint32_t uBlockSize = 0;
    uint32_t uFsTreeSize = 0;
    uint32_t uDataStart = 0;
    uint32_t uValidEntries = 0;
    uint32_t uReachableBlocks = 0;

    bool IsSound() const { return vecProblems.empty(); }
    std::string Text() const;
};

TCacheFileReport CheckCacheFile(Zarn::ICacheFile* pFile, uint64_t u64FileSize,
                                const TCacheFileCheckOptions& Options = TCacheFileCheckOptions());
// The same over a file held whole in memory.
TCacheFileReport CheckCacheFileBytes(const std::string& sBytes,
                                     const TCacheFileCheckOptions& Options = TCacheFileCheckOptions());

} // namespace cachetest
