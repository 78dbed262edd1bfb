/*
 * Keeps a table of N directory entries, each describing one piece of a node's data and linked to
 * the node's other pieces through previous and next indices, where N means no neighbour. Small
 * tables are held in a narrower form in memory, but both forms are written as the same 28-byte
 * entries behind a 32-byte header. Callers ask FindNextFreeEntry for an index and then store an
 * entry there; removal only clears its valid flag. FixUpChains rebuilds links and counts from the
 * valid entries, in memory, so Serialize must follow it to change the file.
 */
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheFreeSet.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <vector>

namespace Zarn {

namespace {

typedef CCacheFileFixedDirectoryEntry::TEntry TEntry;

// The largest N whose indices and end mark fit in 16 bits. With N = 65535 the mark is 0xFFFF; with
// N = 65536 it would be cut to 0 and look like a link to entry 0.
const uint32_t cuMiniLimit = 0xFFFF;
// A valid entry with a bit outside these two masks is refused on reading.
const uint16_t cu16KnownFlags = CCacheFileFixedDirectoryEntry::s_cu16ValidMask | CCacheFileFixedDirectoryEntry::s_cu16LockedMask;
// Entries are read in runs of this many, so a damaged entry count costs no more memory than
// the file really holds.
const uint32_t cuEntriesPerRun = 4096;

// Only the three index fields are narrowed. Offset, length and node are not indices into this
// table and may exceed 65535 even when N is small, so they keep 32 bits.
struct TEntry_mini
{
    uint16_t m_u16Flags;
    uint32_t m_u32Offset;
    uint32_t m_u32Len;
    uint16_t m_u16BatEntry;
    uint16_t m_u16NextEntry;
    uint16_t m_u16PrevEntry;
    uint32_t m_u32FsNode;
};

// Lossless for indices up to N, including the end mark. A larger value loses its upper 16 bits.
TEntry_mini ToMini(const TEntry& Entry)
{
    TEntry_mini Mini;
    Mini.m_u16Flags = Entry.m_u16Flags;
    Mini.m_u32Offset = Entry.m_u32Offset;
    Mini.m_u32Len = Entry.m_u32Len;
    Mini.m_u16BatEntry = static_cast<uint16_t>(Entry.m_u32BatEntry);
    Mini.m_u16NextEntry = static_cast<uint16_t>(Entry.m_u32NextEntry);
    Mini.m_u16PrevEntry = static_cast<uint16_t>(Entry.m_u32PrevEntry);
    Mini.m_u32FsNode = Entry.m_u32FsNode;
    return Mini;
}

// The indices are widened with zeros, so in a table of 1000 entries the end mark comes back as
// exactly 1000 and can be compared with N.
TEntry FromMini(const TEntry_mini& Mini)
{
    TEntry Entry;
    Entry.m_u16Flags = Mini.m_u16Flags;
    Entry.m_u32Offset = Mini.m_u32Offset;
    Entry.m_u32Len = Mini.m_u32Len;
    Entry.m_u32BatEntry = Mini.m_u16BatEntry;
    Entry.m_u32NextEntry = Mini.m_u16NextEntry;
    Entry.m_u32PrevEntry = Mini.m_u16PrevEntry;
    Entry.m_u32FsNode = Mini.m_u32FsNode;
    return Entry;
}

// Writes 28 bytes. Bytes 2 and 3 fill up the 16-bit flags and are written as 0, so equal entries
// give equal bytes.
void EntryToBytes(const TEntry& Entry, uint8_t* pu8)
{
    PutLittleEndianU16(pu8, Entry.m_u16Flags);
    PutLittleEndianU16(pu8 + 2, 0);
    PutLittleEndianU32(pu8 + 4, Entry.m_u32Offset);
    PutLittleEndianU32(pu8 + 8, Entry.m_u32Len);
    PutLittleEndianU32(pu8 + 12, Entry.m_u32BatEntry);
    PutLittleEndianU32(pu8 + 16, Entry.m_u32NextEntry);
    PutLittleEndianU32(pu8 + 20, Entry.m_u32PrevEntry);
    PutLittleEndianU32(pu8 + 24, Entry.m_u32FsNode);
}

// The counterpart of EntryToBytes; bytes 2 and 3 are skipped, whatever they hold.
TEntry EntryFromBytes(const uint8_t* pu8)
{
    TEntry Entry;
    Entry.m_u16Flags = GetLittleEndianU16(pu8);
    Entry.m_u32Offset = GetLittleEndianU32(pu8 + 4);
    Entry.m_u32Len = GetLittleEndianU32(pu8 + 8);
    Entry.m_u32BatEntry = GetLittleEndianU32(pu8 + 12);
    Entry.m_u32NextEntry = GetLittleEndianU32(pu8 + 16);
    Entry.m_u32PrevEntry = GetLittleEndianU32(pu8 + 20);
    Entry.m_u32FsNode = GetLittleEndianU32(pu8 + 24);
    return Entry;
}

bool IsValidEntry(const TEntry& Entry)
{
    return (Entry.m_u16Flags & CCacheFileFixedDirectoryEntry::s_cu16ValidMask) != 0;
}

} // namespace

// No flag is set, so a fresh entry counts as free. Its three indices hold the invalid mark, which
// Invariant refuses in a valid entry, so they have to be filled in when the entry is made valid.
CCacheFileFixedDirectoryEntry::CCacheFileFixedDirectoryEntry()
{
    m_Entry.m_u16Flags = 0;
    m_Entry.m_u32Offset = 0;
    m_Entry.m_u32Len = 0;
    m_Entry.m_u32BatEntry = s_cuInvalidEntry;
    m_Entry.m_u32NextEntry = s_cuInvalidEntry;
    m_Entry.m_u32PrevEntry = s_cuInvalidEntry;
    m_Entry.m_u32FsNode = 0;
}

// A free entry may hold anything, because its other fields carry no meaning.
void CCacheFileFixedDirectoryEntry::Invariant() const
{
    if (!IsValid())
        return;
    ASSERT_CLASS_INVARIANT("ValidBatEntry", m_Entry.m_u32BatEntry != s_cuInvalidEntry);
    ASSERT_CLASS_INVARIANT("ValidNextEntry", m_Entry.m_u32NextEntry != s_cuInvalidEntry);
    ASSERT_CLASS_INVARIANT("ValidPrevEntry", m_Entry.m_u32PrevEntry != s_cuInvalidEntry);
}

// Holds the entries in one of two vectors, chosen by N alone, and hides the choice behind Get and
// Put. Once the free set is built, every change of an entry must go through Put, or searches would
// hand out occupied entries or miss free ones.
class CCacheFileFixedDirectory::CImpl
{
public:
    CImpl(uint32_t uMaxEntries, uint32_t uInUse, uint32_t uNextFree)
        : m_uMaxEntries(uMaxEntries), m_uEntriesInUse(uInUse), m_uNextFreeEntry(uNextFree)
    {
        InitializeCriticalSection(&m_cs);
    }

    // The copy gets its own lock. The free set is left out on purpose: m_bFreeKnown starts as
    // false, so the copy gathers its own on its first search.
    CImpl(const CImpl& other)
        : m_uMaxEntries(other.m_uMaxEntries),
          m_uEntriesInUse(other.m_uEntriesInUse),
          m_uNextFreeEntry(other.m_uNextFreeEntry),
          m_FullEntries(other.m_FullEntries),
          m_MiniEntries(other.m_MiniEntries)
    {
        InitializeCriticalSection(&m_cs);
    }

    ~CImpl() { DeleteCriticalSection(&m_cs); }

    bool IsMini() const { return m_uMaxEntries <= cuMiniLimit; }

    size_t Size() const { return IsMini() ? m_MiniEntries.size() : m_FullEntries.size(); }

    // Returns a copy without checking the index, so callers check it first, and a change takes
    // effect only through Put.
    TEntry Get(uint32_t uEntry) const
    {
        return IsMini() ? FromMini(m_MiniEntries[uEntry]) : m_FullEntries[uEntry];
    }

    void Put(uint32_t uEntry, const TEntry& Entry)
    {
        if (IsMini())
            m_MiniEntries[uEntry] = ToMini(Entry);
        else
            m_FullEntries[uEntry] = Entry;
        // Before the first search there is nothing to update, because that search scans the whole
        // table anyway.
        if (m_bFreeKnown)
            m_Free.Set(uEntry, !IsValidEntry(Entry));
    }

    // The free entries are gathered on the first search and kept up to date from then on.
    uint32_t FirstFreeFrom(uint32_t uFrom)
    {
        if (!m_bFreeKnown)
        {
            m_Free.Reset(m_uMaxEntries);
            // Bounded by the vector's size as well as N, so the scan stays inside the table even
            // if the two differ.
            for (uint32_t i = 0; i < m_uMaxEntries && i < Size(); ++i)
            {
                if (!IsValidAt(i))
                    m_Free.Set(i, true);
            }
            m_bFreeKnown = true;
        }
        return m_Free.FirstFrom(uFrom);
    }

    void Reserve(uint32_t uCount)
    {
        if (IsMini())
            m_MiniEntries.reserve(uCount);
        else
            m_FullEntries.reserve(uCount);
    }

    // Used while a table is being read. It does not touch the free set, so it must not be called
    // after a search has built one.
    void Append(const TEntry& Entry)
    {
        if (IsMini())
            m_MiniEntries.push_back(ToMini(Entry));
        else
            m_FullEntries.push_back(Entry);
    }

    // Looks at the flags alone, which spares the scans over the whole table from widening each
    // entry.
    bool IsValidAt(uint32_t uEntry) const
    {
        const uint16_t u16Flags = IsMini() ? m_MiniEntries[uEntry].m_u16Flags : m_FullEntries[uEntry].m_u16Flags;
        return (u16Flags & CCacheFileFixedDirectoryEntry::s_cu16ValidMask) != 0;
    }

    uint32_t m_uMaxEntries;
    uint32_t m_uEntriesInUse;
    // The index handed out last, or N when there is none; the next search starts just after it.
    uint32_t m_uNextFreeEntry;
    std::vector<TEntry> m_FullEntries;
    std::vector<TEntry_mini> m_MiniEntries;
    CRITICAL_SECTION m_cs;
    // While this is false, the contents of m_Free are out of date and must not be used.
    bool m_bFreeKnown = false;
    CCacheFreeSet m_Free;
};

// The next-free position starts at N, which makes the first search begin at entry 0.
CCacheFileFixedDirectory::CCacheFileFixedDirectory(uint32_t uMaxEntries)
    : m_pImpl(new CImpl(uMaxEntries, 0, uMaxEntries))
{
    ASSERT_PRE_CONDITION("uMaxEntries != 0", uMaxEntries != 0);
    const CCacheFileFixedDirectoryEntry Fresh;
    if (m_pImpl->IsMini())
        m_pImpl->m_MiniEntries.assign(uMaxEntries, ToMini(Fresh.GetEntry()));
    else
        m_pImpl->m_FullEntries.assign(uMaxEntries, Fresh.GetEntry());
    Invariant();
}

// Reads the header of eight words, then the entries in runs. Words 0 to 2 are N, the count in use
// and the next-free position, word 7 is the sum of the seven before it, and words 3 to 6 matter
// only for that sum. Entries go into a local CImpl, so a failure halfway frees them all.
CCacheFileFixedDirectory::CCacheFileFixedDirectory(ICacheFile* pOpenFile) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("pOpenFile", pOpenFile != nullptr);
    ASSERT_PRE_CONDITION("ferror(pOpenFile) == 0", pOpenFile == nullptr || !pOpenFile->HasError());
    uint8_t au8Header[32];
    if (pOpenFile == nullptr || pOpenFile->Read(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheReadException();
    uint32_t u32Words[8];
    for (uint32_t i = 0; i < 8; ++i)
        u32Words[i] = GetLittleEndianU32(au8Header + 4 * i);
    uint32_t u32Sum = 0;
    for (uint32_t i = 0; i < 7; ++i)
        u32Sum += u32Words[i];
    if (u32Sum != u32Words[7])
        throw CCacheCorruptionException();
    const uint32_t uMaxEntries = u32Words[0];
    // A directory without entries cannot belong to any cache file; refusing it here keeps the
    // round-robin search and the chain walks from working on an empty table.
    if (uMaxEntries == 0 || u32Words[1] > uMaxEntries || u32Words[2] > uMaxEntries)
        throw CCacheCorruptionException();
    std::unique_ptr<CImpl> pImpl(new CImpl(uMaxEntries, u32Words[1], u32Words[2]));
    // The reservation is capped, so a huge N in a damaged header does not claim its memory at
    // once; the vector grows as runs arrive.
    pImpl->Reserve(std::min<uint32_t>(uMaxEntries, CCacheFileLayout::cuEntriesToReserve));
    std::vector<uint8_t> vecRun;
    for (uint32_t uDone = 0; uDone < uMaxEntries;)
    {
        // The last run may be shorter: 10000 entries are read as 4096, 4096 and 1808, the last
        // taking 1808 * 28 = 50624 bytes.
        const uint32_t uCount = std::min(cuEntriesPerRun, uMaxEntries - uDone);
        vecRun.resize(static_cast<size_t>(uCount) * 28);
        if (pOpenFile->Read(vecRun.data(), uCount * 28) != uCount * 28)
            throw CCacheReadException();
        for (uint32_t i = 0; i < uCount; ++i)
        {
            const TEntry Entry = EntryFromBytes(vecRun.data() + 28 * static_cast<size_t>(i));
            // Free entries are taken as they are. In valid ones a link may equal N, the end mark,
            // but not exceed it. The first block is not checked here; FixUpChains removes pieces
            // whose stored block is N or above.
            if (IsValidEntry(Entry) &&
                ((Entry.m_u16Flags & ~cu16KnownFlags) != 0 || Entry.m_u32NextEntry > uMaxEntries ||
                 Entry.m_u32PrevEntry > uMaxEntries))
                throw CCacheCorruptionException();
            pImpl->Append(Entry);
        }
        uDone += uCount;
    }
    // Ownership passes to the object only now that every run has been read.
    m_pImpl = pImpl.release();
    Invariant();
}

CCacheFileFixedDirectory::CCacheFileFixedDirectory(const CCacheFileFixedDirectory& other)
    : m_pImpl(new CImpl(*other.m_pImpl))
{
}

// N decides which vector is in use, so it is copied together with both vectors, and a small table
// can become a large one. The free set still describes the old entries; clearing m_bFreeKnown
// makes the next search rebuild it. The target keeps its own lock.
CCacheFileFixedDirectory& CCacheFileFixedDirectory::operator=(const CCacheFileFixedDirectory& other)
{
    if (this != &other)
    {
        m_pImpl->m_uMaxEntries = other.m_pImpl->m_uMaxEntries;
        m_pImpl->m_bFreeKnown = false;
        m_pImpl->m_uEntriesInUse = other.m_pImpl->m_uEntriesInUse;
        m_pImpl->m_uNextFreeEntry = other.m_pImpl->m_uNextFreeEntry;
        m_pImpl->m_FullEntries = other.m_pImpl->m_FullEntries;
        m_pImpl->m_MiniEntries = other.m_pImpl->m_MiniEntries;
    }
    return *this;
}

CCacheFileFixedDirectory::~CCacheFileFixedDirectory()
{
    delete m_pImpl;
}

// The vector of the form not in use must be empty. The next-free position may equal N, which means
// that no position is remembered.
void CCacheFileFixedDirectory::Invariant() const
{
    const size_t uOther = m_pImpl->IsMini() ? m_pImpl->m_FullEntries.size() : m_pImpl->m_MiniEntries.size();
    ASSERT_CLASS_INVARIANT("ConsistentMaxSize", m_pImpl->Size() == m_pImpl->m_uMaxEntries && uOther == 0);
    ASSERT_CLASS_INVARIANT("LegalInUseCount", m_pImpl->m_uEntriesInUse <= m_pImpl->m_uMaxEntries);
    ASSERT_CLASS_INVARIANT("LegalNextFree", m_pImpl->m_uNextFreeEntry <= m_pImpl->m_uMaxEntries);
}

uint32_t CCacheFileFixedDirectory::GetMaxEntries() const { return m_pImpl->m_uMaxEntries; }
uint32_t CCacheFileFixedDirectory::GetEntriesInUse() const { return m_pImpl->m_uEntriesInUse; }
uint32_t CCacheFileFixedDirectory::GetNextFreeEntry() const { return m_pImpl->m_uNextFreeEntry; }
bool CCacheFileFixedDirectory::IsMiniForm() const { return m_pImpl->IsMini(); }

// Searches round the table from just after the last index handed out, and returns N when no entry
// is free. With N = 5 and last index 3 it tries 4, then starts again at 0. The entry found stays
// free until the caller stores something in it.
uint32_t CCacheFileFixedDirectory::FindNextFreeEntry()
{
    Invariant();
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    const uint32_t uMaxEntries = m_pImpl->m_uMaxEntries;
    uint32_t uEntry = m_pImpl->m_uNextFreeEntry + 1;
    if (m_pImpl->m_uNextFreeEntry >= uMaxEntries || uEntry >= uMaxEntries)
        uEntry = 0;
    // Round from there: up to the end, then from the start.
    uint32_t uFree = m_pImpl->FirstFreeFrom(uEntry);
    // This second search covers the whole table, so the entry handed out last is found again if it
    // is still free and no other is.
    if (uFree >= uMaxEntries)
        uFree = m_pImpl->FirstFreeFrom(0);
    m_pImpl->m_uNextFreeEntry = uFree < uMaxEntries ? uFree : uMaxEntries;
    return m_pImpl->m_uNextFreeEntry;
}

// Adds the check of both links to StoreNewEntry, which by itself accepts links beyond N.
void CCacheFileFixedDirectory::AddEntry(uint32_t uEntry, const Entry& NewEntry)
{
    ASSERT_PRE_CONDITION("Entry.GetNextEntry() <= m_pImpl->m_uMaxEntries", NewEntry.GetNextEntry() <= m_pImpl->m_uMaxEntries);
    ASSERT_PRE_CONDITION("Entry.GetPrevEntry() <= m_pImpl->m_uMaxEntries", NewEntry.GetPrevEntry() <= m_pImpl->m_uMaxEntries);
    StoreNewEntry(uEntry, NewEntry);
}

// Overwrites the slot whatever it held and then adjusts the count by comparing validity before and
// after. Free to valid adds one, valid over valid leaves the count alone. Neighbours are not
// relinked; that is up to the caller.
void CCacheFileFixedDirectory::StoreNewEntry(uint32_t uEntry, const Entry& NewEntry)
{
    Invariant();
    ASSERT_PRE_CONDITION("EntryIndexInBounds", uEntry < m_pImpl->m_uMaxEntries);
    if (uEntry >= m_pImpl->m_uMaxEntries)
        throw CCacheInternalErrorException();
    ASSERT_PRE_CONDITION("Entry.IsValid()", NewEntry.IsValid());
    {
        CCriticalSectionLock lock(&m_pImpl->m_cs);
        const bool bWasValid = m_pImpl->IsValidAt(uEntry);
        ASSERT_PRE_CONDITION("AddingToInvalidEntry", !bWasValid);
        m_pImpl->Put(uEntry, NewEntry.GetEntry());
        // The count follows what the table holds, also when a caller broke the rules above.
        const bool bIsValid = m_pImpl->IsValidAt(uEntry);
        if (bIsValid && !bWasValid)
            ++m_pImpl->m_uEntriesInUse;
        else if (!bIsValid && bWasValid)
            --m_pImpl->m_uEntriesInUse;
    }
    Invariant();
}

// Clears only the valid flag; offset, length, links and node stay in the slot. The neighbours
// still point here, so the caller has to relink them, as FixUpChains does for its survivors.
void CCacheFileFixedDirectory::RemoveEntry(uint32_t uEntry)
{
    Invariant();
    ASSERT_PRE_CONDITION("EntryIndexInBounds", uEntry < m_pImpl->m_uMaxEntries);
    if (uEntry >= m_pImpl->m_uMaxEntries)
        throw CCacheInternalErrorException();
    {
        CCriticalSectionLock lock(&m_pImpl->m_cs);
        const bool bValid = m_pImpl->IsValidAt(uEntry);
        ASSERT_PRE_CONDITION("EntryIsValid", bValid);
        // Removing a free entry again must not lower the count a second time.
        if (bValid)
        {
            TEntry Stored = m_pImpl->Get(uEntry);
            Stored.m_u16Flags &= static_cast<uint16_t>(~CCacheFileFixedDirectoryEntry::s_cu16ValidMask);
            // Goes through Put so that the free set learns that the slot is available again.
            m_pImpl->Put(uEntry, Stored);
            if (m_pImpl->m_uEntriesInUse > 0)
                --m_pImpl->m_uEntriesInUse;
        }
    }
    Invariant();
}

// Replaces length, first block, links and node, while flags and offset stay as stored even if the
// new entry differs in them. As the valid flag cannot change here, neither the count nor the set
// of free entries does.
void CCacheFileFixedDirectory::ModifyEntry(uint32_t uEntry, const Entry& NewEntry)
{
    Invariant();
    ASSERT_PRE_CONDITION("EntryIndexInBounds", uEntry < m_pImpl->m_uMaxEntries);
    if (uEntry >= m_pImpl->m_uMaxEntries)
        throw CCacheInternalErrorException();
    ASSERT_PRE_CONDITION("Entry.GetNextEntry() <= m_pImpl->m_uMaxEntries", NewEntry.GetNextEntry() <= m_pImpl->m_uMaxEntries);
    ASSERT_PRE_CONDITION("Entry.GetPrevEntry() <= m_pImpl->m_uMaxEntries", NewEntry.GetPrevEntry() <= m_pImpl->m_uMaxEntries);
    {
        CCriticalSectionLock lock(&m_pImpl->m_cs);
        TEntry Stored = m_pImpl->Get(uEntry);
        ASSERT_PRE_CONDITION("EntryIsValid", IsValidEntry(Stored));
        ASSERT_PRE_CONDITION("NoFlagsChange", Stored.m_u16Flags == NewEntry.GetFlags());
        ASSERT_PRE_CONDITION("NoOffsetChange", Stored.m_u32Offset == NewEntry.GetOffset());
        // A free slot is left untouched; the lock is released as the function returns.
        if (!IsValidEntry(Stored))
            return;
        Stored.m_u32Len = NewEntry.GetLen();
        Stored.m_u32BatEntry = NewEntry.GetBatEntry();
        Stored.m_u32NextEntry = NewEntry.GetNextEntry();
        Stored.m_u32PrevEntry = NewEntry.GetPrevEntry();
        Stored.m_u32FsNode = NewEntry.GetFsNode();
        m_pImpl->Put(uEntry, Stored);
    }
    Invariant();
}

// Fills the caller's object with a copy, so changing it does not change the table; ModifyEntry
// does that.
void CCacheFileFixedDirectory::GetEntry(uint32_t uEntry, Entry* pEntry) const
{
    ASSERT_PRE_CONDITION("EntryIndexInBounds", uEntry < m_pImpl->m_uMaxEntries);
    ASSERT_PRE_CONDITION("NonNullCallerEntryPtr", pEntry != nullptr);
    if (uEntry >= m_pImpl->m_uMaxEntries || pEntry == nullptr)
        throw CCacheInternalErrorException();
    pEntry->SetEntry(m_pImpl->Get(uEntry));
}

// Writes the whole table from the file's current position: 32 bytes of header, then 28 bytes for
// each entry, free ones included.
void CCacheFileFixedDirectory::Serialize(ICacheFile* pOpenFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("pOpenFile", pOpenFile != nullptr);
    ASSERT_PRE_CONDITION("ferror(pOpenFile) == 0", pOpenFile == nullptr || !pOpenFile->HasError());
    ASSERT_PRE_CONDITION("EntriesExist", m_pImpl->m_uMaxEntries != 0);
    if (pOpenFile == nullptr)
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    const uint32_t uMaxEntries = m_pImpl->m_uMaxEntries;
    uint8_t au8Header[32] = {};
    PutLittleEndianU32(au8Header, uMaxEntries);
    PutLittleEndianU32(au8Header + 4, m_pImpl->m_uEntriesInUse);
    PutLittleEndianU32(au8Header + 8, m_pImpl->m_uNextFreeEntry);
    // The four words between stay 0 from the initialiser, so summing three words equals the sum of
    // seven that the reader checks. With N = 1000, 10 in use and next-free 9, it is 1019.
    PutLittleEndianU32(au8Header + 28, uMaxEntries + m_pImpl->m_uEntriesInUse + m_pImpl->m_uNextFreeEntry);
    if (pOpenFile->Write(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    std::vector<uint8_t> vecRun;
    for (uint32_t uDone = 0; uDone < uMaxEntries;)
    {
        const uint32_t uCount = std::min(cuEntriesPerRun, uMaxEntries - uDone);
        vecRun.resize(static_cast<size_t>(uCount) * 28);
        // Get widens the small form, so the file does not show which form the table had in memory.
        for (uint32_t i = 0; i < uCount; ++i)
            EntryToBytes(m_pImpl->Get(uDone + i), vecRun.data() + 28 * static_cast<size_t>(i));
        if (pOpenFile->Write(vecRun.data(), uCount * 28) != uCount * 28)
            throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
        uDone += uCount;
    }
    // Flushing here brings a failure of buffered output to light before the caller takes the
    // directory as written.
    if (!pOpenFile->Flush())
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    Invariant();
}

// Writes one entry where the file stands, without flushing. Entry i lies 32 + 28 * i bytes after
// the directory's start, so entry 10 is at 312. The header is not rewritten, and the count in the
// file stays as it was.
void CCacheFileFixedDirectory::WriteEntry(uint32_t uEntry, ICacheFile* pOpenFile)
{
    ASSERT_PRE_CONDITION("EntryIndexInBounds", uEntry < m_pImpl->m_uMaxEntries);
    ASSERT_PRE_CONDITION("pOpenFile", pOpenFile != nullptr);
    if (uEntry >= m_pImpl->m_uMaxEntries)
        throw CCacheInternalErrorException();
    uint8_t au8[28];
    EntryToBytes(m_pImpl->Get(uEntry), au8);
    if (pOpenFile == nullptr || pOpenFile->Write(au8, sizeof(au8)) != sizeof(au8))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
}

// Counts from the flags and ignores the stored count, which is why FixUpChains can use it to
// correct that count.
uint32_t CCacheFileFixedDirectory::CountValid() const
{
    uint32_t uValid = 0;
    for (uint32_t i = 0; i < m_pImpl->m_uMaxEntries; ++i)
    {
        if (m_pImpl->IsValidAt(i))
            ++uValid;
    }
    return uValid;
}

// Drops unusable pieces, groups the rest by node, orders each group by offset, removes overlaps
// and links the survivors anew. The lock is held only inside RemoveEntry and ModifyEntry, so the
// caller must keep other users of the table away for the whole run. The result is true on every
// normal return; failures come as exceptions.
bool CCacheFileFixedDirectory::FixUpChains()
{
    Invariant();
    const uint32_t uMaxEntries = m_pImpl->m_uMaxEntries;
    // After an unclean end the stored count need not match the table; the removals below
    // count down from what the table really holds.
    m_pImpl->m_uEntriesInUse = CountValid();

    // A piece whose first block lies outside the data area holds nothing readable; it goes
    // before any chain is built, so no survivor is ever linked to it.
    for (uint32_t i = 0; i < uMaxEntries; ++i)
    {
        if (m_pImpl->IsValidAt(i) && m_pImpl->Get(i).m_u32BatEntry >= uMaxEntries)
            RemoveEntry(i);
    }

    // The valid entries of each node, in index order.
    std::map<uint32_t, std::vector<uint32_t>> mapNodeEntries;
    // Going up by index makes the front of each list the node's lowest entry, where the walk for
    // the chain's head starts.
    for (uint32_t i = 0; i < uMaxEntries; ++i)
    {
        if (m_pImpl->IsValidAt(i))
            mapNodeEntries[m_pImpl->Get(i).m_u32FsNode].push_back(i);
    }

    for (auto& NodeEntries : mapNodeEntries)
    {
        const uint32_t uNode = NodeEntries.first;
        std::vector<uint32_t>& vecList = NodeEntries.second;

        // Where the node's chain is whole (reachable from its first entry in both directions,
        // every step a valid entry of the node that links back, and holding every entry of
        // the node), its order breaks ties between equal offsets; otherwise index order does.
        auto IsChainStep = [&](uint32_t uFrom, uint32_t uTo, bool bForward) {
            // The range test must come first, because IsValidAt does not check its index.
            if (uTo >= uMaxEntries || !m_pImpl->IsValidAt(uTo))
                return false;
            const TEntry To = m_pImpl->Get(uTo);
            // Going forward, the target's previous link must name the entry we came from; going
            // backward, its next link must.
            return To.m_u32FsNode == uNode && (bForward ? To.m_u32PrevEntry : To.m_u32NextEntry) == uFrom;
        };
        uint32_t uHead = vecList.front();
        bool bWhole = true;
        // bWhole is tested before Get because after a failed step uHead may lie outside the table.
        for (uint32_t uSteps = 0; bWhole && m_pImpl->Get(uHead).m_u32PrevEntry != uMaxEntries; ++uSteps)
        {
            const uint32_t uPrev = m_pImpl->Get(uHead).m_u32PrevEntry;
            // The step limit ends a ring: if entries 4 and 7 each name the other as previous and
            // next, every step looks right and the walk would never reach a head.
            bWhole = uSteps < uMaxEntries && IsChainStep(uHead, uPrev, false);
            uHead = uPrev;
        }
        std::vector<uint32_t> vecChain;
        if (bWhole)
        {
            vecChain.push_back(uHead);
            for (uint32_t uEntry = uHead; bWhole && m_pImpl->Get(uEntry).m_u32NextEntry != uMaxEntries;)
            {
                const uint32_t uNext = m_pImpl->Get(uEntry).m_u32NextEntry;
                // A chain cannot hold more entries than the node has, so the walk gives up once it
                // would list one too many.
                bWhole = vecChain.size() < vecList.size() && IsChainStep(uEntry, uNext, true);
                vecChain.push_back(uNext);
                uEntry = uNext;
            }
        }
        // Since every step links back and the head has no predecessor, no entry can be listed
        // twice, and equal sizes mean the same entries. If a node has entries 2, 5 and 9 but the
        // chain holds only 5 and 2, index order is kept.
        if (bWhole && vecChain.size() == vecList.size())
            vecList.swap(vecChain);

        // The sort has to be stable, or the order chosen above for equal offsets would be lost.
        std::stable_sort(vecList.begin(), vecList.end(), [&](uint32_t a, uint32_t b) {
            return m_pImpl->Get(a).m_u32Offset < m_pImpl->Get(b).m_u32Offset;
        });

        // Pieces are sorted by offset and the survivors do not overlap each other, so a new
        // piece can overlap only the last survivor; the shorter of the two goes, the new one
        // on equal lengths.
        // Empty pieces overlap nothing and stay out of the sweep.
        std::vector<uint32_t> vecSurvivors;
        std::vector<uint32_t> vecEmpty;
        for (uint32_t uEntry : vecList)
        {
            const TEntry Piece = m_pImpl->Get(uEntry);
            if (Piece.m_u32Len == 0)
            {
                vecEmpty.push_back(uEntry);
                continue;
            }
            bool bKeep = true;
            while (bKeep && !vecSurvivors.empty())
            {
                const TEntry Last = m_pImpl->Get(vecSurvivors.back());
                // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 and seem
                // to end before the next piece.
                const uint64_t u64LastEnd = static_cast<uint64_t>(Last.m_u32Offset) + Last.m_u32Len;
                if (u64LastEnd <= Piece.m_u32Offset)
                    break;
                // Take offset and length pairs (0, 100), (100, 50) and (120, 200). The third
                // overlaps the second and is longer, so the second goes; the loop then sees the
                // first end at 100 and stops. With (0, 100) and (50, 100) the lengths are equal
                // and the later piece goes.
                if (Piece.m_u32Len > Last.m_u32Len)
                {
                    // The index is still needed for the removal, so the entry leaves the table
                    // before it leaves the list.
                    RemoveEntry(vecSurvivors.back());
                    vecSurvivors.pop_back();
                }
                else
                {
                    RemoveEntry(uEntry);
                    bKeep = false;
                }
            }
            if (bKeep)
                vecSurvivors.push_back(uEntry);
        }
        if (!vecEmpty.empty())
        {
            // Empty pieces are appended behind the others before a stable sort, so at equal
            // offsets an empty piece follows the one that holds data.
            vecSurvivors.insert(vecSurvivors.end(), vecEmpty.begin(), vecEmpty.end());
            std::stable_sort(vecSurvivors.begin(), vecSurvivors.end(), [&](uint32_t a, uint32_t b) {
                return m_pImpl->Get(a).m_u32Offset < m_pImpl->Get(b).m_u32Offset;
            });
        }

        for (size_t k = 0; k < vecSurvivors.size(); ++k)
        {
            // Starts from the stored entry so that only the links change, as ModifyEntry asserts
            // that flags and offset match. With N = 100 and survivors 7, 2, 9, entry 7 gets links
            // 100 and 2, entry 2 gets 7 and 9, entry 9 gets 2 and 100.
            CCacheFileFixedDirectoryEntry Relinked;
            Relinked.SetEntry(m_pImpl->Get(vecSurvivors[k]));
            Relinked.SetPrevEntry(k == 0 ? uMaxEntries : vecSurvivors[k - 1]);
            Relinked.SetNextEntry(k + 1 == vecSurvivors.size() ? uMaxEntries : vecSurvivors[k + 1]);
            ModifyEntry(vecSurvivors[k], Relinked);
        }
    }

    // Counted afresh from the flags, so the count agrees with the table however many pieces were
    // removed.
    m_pImpl->m_uEntriesInUse = CountValid();
    Invariant();
    return true;
}

} // namespace Zarn
