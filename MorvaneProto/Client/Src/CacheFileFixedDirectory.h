// The cache directory: one entry per data block, N in all. A valid entry describes one
// contiguous piece of one application file held in the cache: where it lies in the file,
// how long it is, the data block that holds its first bytes (the rest follow through the
// block allocation table) and the file-system tree node of its file. The pieces of one file
// form a chain of entries linked by next and prev (N for none).
//
// Directories of at most 65,535 entries keep first block and links as 16-bit values in
// memory; the file always holds 28-byte entries with 32-bit words.
//
// Thread safety: FindNextFreeEntry, AddEntry, StoreNewEntry, RemoveEntry and ModifyEntry hold
// the directory's lock; GetEntry, WriteEntry, Serialize and FixUpChains take none (the cache
// holds its own lock around sequences, and repairs chains before any other thread runs).
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>

namespace Zarn {

class CCacheFileFixedDirectoryEntry
{
public:
    static const uint16_t s_cu16ValidMask = 0x8000;
    static const uint16_t s_cu16LockedMask = 0x4000;
    static const uint32_t s_cuInvalidEntry = 0xFFFFFFFF;

    struct TEntry
    {
        uint16_t m_u16Flags;
        uint32_t m_u32Offset;
        uint32_t m_u32Len;
        uint32_t m_u32BatEntry;
        uint32_t m_u32NextEntry;
        uint32_t m_u32PrevEntry;
        uint32_t m_u32FsNode;
    };

    CCacheFileFixedDirectoryEntry();
    virtual ~CCacheFileFixedDirectoryEntry() {}
    virtual void Invariant() const;

    bool IsValid() const { return (m_Entry.m_u16Flags & s_cu16ValidMask) != 0; }
    void SetValid() { m_Entry.m_u16Flags |= s_cu16ValidMask; }
    void ClearValid() { m_Entry.m_u16Flags &= static_cast<uint16_t>(~s_cu16ValidMask); }
    bool IsLocked() const { return (m_Entry.m_u16Flags & s_cu16LockedMask) != 0; }
    void SetLocked() { m_Entry.m_u16Flags |= s_cu16LockedMask; }
    void ClearLocked() { m_Entry.m_u16Flags &= static_cast<uint16_t>(~s_cu16LockedMask); }
    uint16_t GetFlags() const { return m_Entry.m_u16Flags; }

    uint32_t GetOffset() const { return m_Entry.m_u32Offset; }
    void SetOffset(uint32_t u32Offset) { m_Entry.m_u32Offset = u32Offset; }
    uint32_t GetLen() const { return m_Entry.m_u32Len; }
    void SetLen(uint32_t u32Len) { m_Entry.m_u32Len = u32Len; }
    uint32_t GetBatEntry() const { return m_Entry.m_u32BatEntry; }
    void SetBatEntry(uint32_t u32BatEntry) { m_Entry.m_u32BatEntry = u32BatEntry; }
    uint32_t GetNextEntry() const { return m_Entry.m_u32NextEntry; }
    void SetNextEntry(uint32_t u32NextEntry) { m_Entry.m_u32NextEntry = u32NextEntry; }
    uint32_t GetPrevEntry() const { return m_Entry.m_u32PrevEntry; }
    void SetPrevEntry(uint32_t u32PrevEntry) { m_Entry.m_u32PrevEntry = u32PrevEntry; }
    uint32_t GetFsNode() const { return m_Entry.m_u32FsNode; }
    void SetFsNode(uint32_t u32FsNode) { m_Entry.m_u32FsNode = u32FsNode; }

    const TEntry& GetEntry() const { return m_Entry; }
    void SetEntry(const TEntry& Entry) { m_Entry = Entry; }

private:
    TEntry m_Entry;
};

class CCacheFileFixedDirectory
{
public:
    typedef CCacheFileFixedDirectoryEntry Entry;

    // A new directory, every entry free.
    explicit CCacheFileFixedDirectory(uint32_t uMaxEntries);
    // Reads and checks a directory at the file's position.
    explicit CCacheFileFixedDirectory(ICacheFile* pOpenFile);
    CCacheFileFixedDirectory(const CCacheFileFixedDirectory& other);
    CCacheFileFixedDirectory& operator=(const CCacheFileFixedDirectory& other);
    virtual ~CCacheFileFixedDirectory();

    virtual void Invariant() const;

    static uint32_t GetDiskFixedSize() { return 32; }
    static uint32_t GetDiskEntrySize() { return 28; }

    uint32_t GetMaxEntries() const;
    uint32_t GetEntriesInUse() const;
    uint32_t GetNextFreeEntry() const;
    bool IsMiniForm() const;

    // The first free entry after the one handed out last, wrapping once; N when none. The
    // entry is not reserved.
    uint32_t FindNextFreeEntry();
    void AddEntry(uint32_t uEntry, const Entry& NewEntry);
    // AddEntry without the link checks (the resize stores entries whose links follow later).
    void StoreNewEntry(uint32_t uEntry, const Entry& NewEntry);
    // Clears the valid flag; the other fields keep their values.
    void RemoveEntry(uint32_t uEntry);
    // Replaces length, first block, links and node of a valid entry; flags and offset stay.
    void ModifyEntry(uint32_t uEntry, const Entry& NewEntry);
    void GetEntry(uint32_t uEntry, Entry* pEntry) const;

    // Writes header and entries at the file's position and flushes.
    void Serialize(ICacheFile* pOpenFile);
    // Writes one entry at the file's position (the caller seeks to it first).
    void WriteEntry(uint32_t uEntry, ICacheFile* pOpenFile);

    // Repairs the chains after an unclean end: every valid entry whose first block lies
    // outside the data area is removed; the valid entries of each node become one chain in
    // ascending offset order, overlaps resolved by removing the shorter piece (on equal
    // lengths the later one); the in-use count becomes the number of valid entries. Every
    // walk is bounded by N and checks each link before following it.
    bool FixUpChains();

private:
    uint32_t CountValid() const;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
