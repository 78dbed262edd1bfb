// The replacement order of a one-file cache: the directory entries that hold data, least
// recently used first, as a doubly linked list over entry indexes with a cursor for the
// eviction walk. It is one of the cache file's metadata blocks (20 header bytes, then 8 bytes
// per entry, all words little-endian u32), written whole when the cache writes its metadata
// and now and then between.
//
// N, the number of entries, is also the null value of every link, of head, tail and cursor.
// Lists of at most 0xFFFF entries keep their links as 16-bit values in memory; the file holds
// 32-bit words in both forms.
//
// Thread safety: Add, Remove, Touch and GetNext hold the list's lock; the other operations
// take none and run while the cache keeps other users away (opening, fix-up, resizing, or
// under the cache's file-access lock).
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>

namespace Zarn {

class CCacheReplacementLru
{
public:
    // An empty list of N entries.
    explicit CCacheReplacementLru(uint32_t uMaxEntries);
    // Reads the block at the file's position: CCacheReadException when it is not all there,
    // CCacheCorruptionException when the header's sum is wrong, a link is above N, or the
    // header does not fit the links (head and tail the ends of the one list the links make,
    // both N when no entry has a link; the cursor N or on that list). With bEndsMayBeStale (a
    // file left dirty, whose writer may have died between writing the header and the links)
    // such a header is taken as lost instead: head, tail and cursor read as N, and
    // ValidateAndRepairEnds finds them again from the links.
    explicit CCacheReplacementLru(ICacheFile* pFile, bool bEndsMayBeStale = false);
    virtual ~CCacheReplacementLru();

    virtual void Invariant() const;

    static uint32_t GetDiskFixedSize() { return 20; }
    static uint32_t GetDiskEntrySize() { return 8; }

    // Writes the block at the file's position; CCacheWriteException when short.
    void Serialize(ICacheFile* pFile);
    // Leaves the same bytes in the file as Serialize at u64Position, but writes only the header
    // and the entries whose links changed since this list was last read from or written to
    // that place (the whole block when that place is not known to hold it).
    // CCacheWriteException when a seek fails or a write is short; the next write is then whole.
    void SerializeChanges(ICacheFile* pFile, uint64_t u64Position);

    // Appends at the most recently used end; the entry must not be in the list.
    void Add(uint32_t uEntry);
    // An entry that is not in the list leaves it unchanged.
    void Remove(uint32_t uEntry);
    // Makes an entry of the list the most recently used one.
    void Touch(uint32_t uEntry);
    // The entry under the cursor, moving the cursor toward the most recently used end; N at
    // the end. Every change of the list (but touching the tail) puts the cursor back at the head.
    uint32_t GetNext();
    bool IsInList(uint32_t uEntry) const;
    // Checks the links and sets head, tail and cursor from them; false when the links do not
    // make one list linked both ways.
    bool ValidateAndRepairEnds();

    uint32_t GetMaxEntries() const;
    uint32_t GetHead() const;
    uint32_t GetTail() const;
    uint32_t GetCursor() const;
    uint32_t GetPrevLink(uint32_t uEntry) const;
    uint32_t GetNextLink(uint32_t uEntry) const;
    bool IsMiniForm() const;

private:
    CCacheReplacementLru(const CCacheReplacementLru&) = delete;
    CCacheReplacementLru& operator=(const CCacheReplacementLru&) = delete;

    void WriteHeader(ICacheFile* pFile);

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
