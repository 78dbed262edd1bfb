/*
 * Holds the table that links a cache's blocks into chains: an entry gives the next block's index,
 * uEOC at a chain's end, or the table's own entry count when the block is free. Entries are kept
 * in 16 or 32 bits by table size, but take 4 bytes each in the file. A table starts out all free
 * or is read and checked from a file, is changed entry by entry, and is written back whole or in
 * part. FindFreeEntry only proposes a block; the caller must then set its entry, or a later search
 * may return it again.
 */
#include "MorvaneProto/Client/Src/CacheBatBlock.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheFreeSet.h"

#include <windows.h>

#include <algorithm>

namespace Zarn {

namespace {

// A table of 65534 entries still takes the 16-bit form; at 65535 the free value would be 0xFFFF,
// the same as a stored chain end, so 32 bits are used.
const uint32_t cu16BitLimit = 0xFFFF;
// Entries are read and written in runs of this many, so a damaged entry count costs no more
// memory than the file really holds.
const uint32_t cuEntriesPerRun = 16384;

} // namespace

// Just one of the two vectors is filled, as m_eSize says, and the other stays empty. Get, Set,
// DiskWord and EntryCount hide the choice from the rest.
class CCacheBatBlock::CImpl
{
public:
    CImpl(uint32_t uMaxEntries, uint32_t uNextFree, ESize eSize)
        : m_u32MaxEntries(uMaxEntries), m_u32NextFreeEntry(uNextFree), m_eSize(eSize), m_u32Checksum(0)
    {
        InitializeCriticalSection(&m_cs);
    }

    // A critical section cannot be copied, so the copy makes its own. The free set is left out
    // too; m_bFreeKnown starts as false and the copy's first search gathers it anew.
    CImpl(const CImpl& other)
        : m_u32MaxEntries(other.m_u32MaxEntries),
          m_u32NextFreeEntry(other.m_u32NextFreeEntry),
          m_eSize(other.m_eSize),
          m_vecu16Entries(other.m_vecu16Entries),
          m_vecu32Entries(other.m_vecu32Entries),
          m_u32Checksum(other.m_u32Checksum)
    {
        InitializeCriticalSection(&m_cs);
    }

    ~CImpl() { DeleteCriticalSection(&m_cs); }

    void CopyFrom(const CImpl& other)
    {
        // The free set describes the old entries, so it is dropped and the next search rebuilds
        // it. The critical section stays this object's own.
        m_bFreeKnown = false;
        m_u32MaxEntries = other.m_u32MaxEntries;
        m_u32NextFreeEntry = other.m_u32NextFreeEntry;
        m_eSize = other.m_eSize;
        m_vecu16Entries = other.m_vecu16Entries;
        m_vecu32Entries = other.m_vecu32Entries;
        m_u32Checksum = other.m_u32Checksum;
    }

    // Covers the three header words and not the entries, wrapping at 32 bits. A 16-bit table (form
    // 0) of 1000 entries with next-free position 5 gives 1005.
    uint32_t HeaderSum() const { return m_u32MaxEntries + m_u32NextFreeEntry + static_cast<uint32_t>(m_eSize); }

    uint32_t Get(uint32_t uEntry) const
    {
        if (m_eSize == e16Bit)
        {
            const uint16_t u16 = m_vecu16Entries[uEntry];
            // The 16-bit chain end is widened, so callers compare with uEOC whatever the form.
            return u16 == 0xFFFF ? uEOC : u16;
        }
        return m_vecu32Entries[uEntry];
    }

    void Set(uint32_t uEntry, uint32_t uData)
    {
        // The free value fits because a 16-bit table has fewer than 0xFFFF entries. Storing uEOC
        // relies on its low 16 bits being 0xFFFF, which Get turns back.
        if (m_eSize == e16Bit)
            m_vecu16Entries[uEntry] = static_cast<uint16_t>(uData);
        else
            m_vecu32Entries[uEntry] = uData;
        // Before the first search there is nothing to update, as that search reads the entries
        // themselves. The value is read back through Get, so the set agrees with what was really
        // stored.
        if (m_bFreeKnown)
            m_Free.Set(uEntry, Get(uEntry) == m_u32MaxEntries);
    }

    // The free blocks are gathered on the first search and kept up to date from then on.
    uint32_t FirstFreeFrom(uint32_t uFrom)
    {
        if (!m_bFreeKnown)
        {
            m_Free.Reset(m_u32MaxEntries);
            for (uint32_t i = 0; i < m_u32MaxEntries && i < EntryCount(); ++i)
            {
                if (Get(i) == m_u32MaxEntries)
                    m_Free.Set(i, true);
            }
            m_bFreeKnown = true;
        }
        return m_Free.FirstFrom(uFrom);
    }

    // The word as the file holds it: a 16-bit value zero-extended.
    uint32_t DiskWord(uint32_t uEntry) const
    {
        // Unlike Get, this leaves a 16-bit chain end as 0x0000FFFF, which is how the file
        // constructor accepts it back.
        return m_eSize == e16Bit ? m_vecu16Entries[uEntry] : m_vecu32Entries[uEntry];
    }

    size_t EntryCount() const { return m_eSize == e16Bit ? m_vecu16Entries.size() : m_vecu32Entries.size(); }

    uint32_t m_u32MaxEntries;
    uint32_t m_u32NextFreeEntry;
    ESize m_eSize;
    std::vector<uint16_t> m_vecu16Entries;
    std::vector<uint32_t> m_vecu32Entries;
    // The sum as of construction, of the last read or of the last complete Serialize.
    // FindFreeEntry moves the next-free position without updating it, so HeaderSum may differ in
    // between.
    uint32_t m_u32Checksum;
    CRITICAL_SECTION m_cs;
    // While false, the contents of m_Free mean nothing.
    bool m_bFreeKnown = false;
    CCacheFreeSet m_Free;
};

// Starts with all blocks free. With 1000 entries the blocks are 0 to 999, so the value 1000 can
// never be a link and serves as the free mark.
CCacheBatBlock::CCacheBatBlock(uint32_t uMaxEntries)
    : m_pImpl(new CImpl(uMaxEntries, 0, uMaxEntries < cu16BitLimit ? e16Bit : e32Bit))
{
    ASSERT_PRE_CONDITION("uMaxEntries != 0", uMaxEntries != 0);
    if (m_pImpl->m_eSize == e16Bit)
        m_pImpl->m_vecu16Entries.assign(uMaxEntries, static_cast<uint16_t>(uMaxEntries));
    else
        m_pImpl->m_vecu32Entries.assign(uMaxEntries, uMaxEntries);
    m_pImpl->m_u32Checksum = m_pImpl->HeaderSum();
    if (uMaxEntries != 0)
        Invariant();
}

// Reads from the file's current position: 16 header bytes, then 4 bytes for each entry. A short
// read throws CCacheReadException, contents that break the rules throw CCacheCorruptionException.
CCacheBatBlock::CCacheBatBlock(ICacheFile* pFile) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    // Four little-endian words: entry count, next-free position, form and their sum.
    uint8_t au8Header[16];
    if (pFile == nullptr || pFile->Read(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheReadException();
    const uint32_t uMaxEntries = GetLittleEndianU32(au8Header);
    const uint32_t uNextFree = GetLittleEndianU32(au8Header + 4);
    const uint32_t uSize = GetLittleEndianU32(au8Header + 8);
    const uint32_t uChecksum = GetLittleEndianU32(au8Header + 12);
    if (uMaxEntries + uNextFree + uSize != uChecksum)
        throw CCacheCorruptionException();
    std::unique_ptr<CImpl> pImpl(new CImpl(uMaxEntries, uNextFree, uSize == e32Bit ? e32Bit : e16Bit));
    pImpl->m_u32Checksum = uChecksum;
    // Lent only so that IsValidHeader can look at it; pImpl still owns the object and frees it if
    // the check fails.
    m_pImpl = pImpl.get();
    // A form other than 0 or 1 fails here; so do a next-free position outside the table and a
    // 16-bit table too large for its free value to differ from uEOC, which no writer makes.
    const bool bHeaderValid = IsValidHeader() && uSize <= e32Bit && uNextFree < uMaxEntries &&
                              (uSize == e32Bit || uMaxEntries < cu16BitLimit);
    m_pImpl = nullptr;
    if (!bHeaderValid)
        throw CCacheCorruptionException();

    // The count is not yet backed by data, so the reservation is capped; a larger table grows as
    // its entries arrive.
    const uint32_t uReserve = std::min<uint32_t>(uMaxEntries, CCacheFileLayout::cuEntriesToReserve);
    if (pImpl->m_eSize == e16Bit)
        pImpl->m_vecu16Entries.reserve(uReserve);
    else
        pImpl->m_vecu32Entries.reserve(uReserve);
    std::vector<uint8_t> vecRun;
    for (uint32_t uDone = 0; uDone < uMaxEntries;)
    {
        // A table of 40000 entries is read in runs of 16384, 16384 and 7232.
        const uint32_t uCount = std::min(cuEntriesPerRun, uMaxEntries - uDone);
        vecRun.resize(static_cast<size_t>(uCount) * 4);
        if (pFile->Read(vecRun.data(), uCount * 4) != uCount * 4)
            throw CCacheReadException();
        for (uint32_t i = 0; i < uCount; ++i)
        {
            const uint32_t u32Word = GetLittleEndianU32(vecRun.data() + 4 * i);
            // The whole word is checked, not only what the 16-bit form keeps of it, so a wild
            // value cannot pass as a link after truncation.
            const bool bValid = u32Word <= uMaxEntries || u32Word == uEOC ||
                                (pImpl->m_eSize == e16Bit && u32Word == cu16BitLimit);
            // In a 16-bit table of 1000 entries, 0 to 1000, 0xFFFF and uEOC pass, while 1001 is
            // refused.
            if (!bValid)
                throw CCacheCorruptionException();
            if (pImpl->m_eSize == e16Bit)
                pImpl->m_vecu16Entries.push_back(static_cast<uint16_t>(u32Word));
            else
                pImpl->m_vecu32Entries.push_back(u32Word);
        }
        uDone += uCount;
    }
    m_pImpl = pImpl.release();
    if (!AreEntriesValid())
    {
        // Ownership has already passed to the raw pointer and the destructor will not run for an
        // unfinished object, so the table is deleted by hand.
        delete m_pImpl;
        m_pImpl = nullptr;
        throw CCacheCorruptionException();
    }
    Invariant();
}

CCacheBatBlock::CCacheBatBlock(const CCacheBatBlock& other) : m_pImpl(new CImpl(*other.m_pImpl)) {}

CCacheBatBlock& CCacheBatBlock::operator=(const CCacheBatBlock& other)
{
    // The tables stay separate, so later changes to one do not show in the other.
    if (this != &other)
        m_pImpl->CopyFrom(*other.m_pImpl);
    return *this;
}

CCacheBatBlock::~CCacheBatBlock()
{
    delete m_pImpl;
}

// Costs the same for any table size, which matters because ModifyEntry runs it twice per call. The
// values of the entries are checked by AreEntriesValid instead.
void CCacheBatBlock::Invariant() const
{
    ASSERT_CLASS_INVARIANT("m_pImpl->m_u32MaxEntries != 0", m_pImpl->m_u32MaxEntries != 0);
    ASSERT_CLASS_INVARIANT("ValidSize", m_pImpl->m_eSize == e16Bit || m_pImpl->m_eSize == e32Bit);
    ASSERT_CLASS_INVARIANT("BatDataExists", m_pImpl->EntryCount() == m_pImpl->m_u32MaxEntries);
    ASSERT_CLASS_INVARIANT("m_pImpl->m_u32NextFreeEntry < m_pImpl->m_u32MaxEntries",
                           m_pImpl->m_u32NextFreeEntry < m_pImpl->m_u32MaxEntries);
}

// Writes at the file's current position, so the caller must place it first, in the layout that the
// file constructor reads. A failure part way leaves the file with only the runs written so far.
void CCacheBatBlock::Serialize(ICacheFile* pFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    if (pFile == nullptr)
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    const uint32_t uMaxEntries = m_pImpl->m_u32MaxEntries;
    uint8_t au8Header[16];
    // Computed afresh, because the next-free position may have moved since the stored sum was
    // taken.
    const uint32_t u32Checksum = m_pImpl->HeaderSum();
    PutLittleEndianU32(au8Header, uMaxEntries);
    PutLittleEndianU32(au8Header + 4, m_pImpl->m_u32NextFreeEntry);
    PutLittleEndianU32(au8Header + 8, static_cast<uint32_t>(m_pImpl->m_eSize));
    PutLittleEndianU32(au8Header + 12, u32Checksum);
    if (pFile->Write(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    // In runs, as the table is read: the whole image at once would be a fresh allocation as
    // large as the table at every write-back.
    std::vector<uint8_t> vecRun;
    for (uint32_t uDone = 0; uDone < uMaxEntries;)
    {
        const uint32_t uCount = std::min(cuEntriesPerRun, uMaxEntries - uDone);
        vecRun.resize(static_cast<size_t>(uCount) * 4);
        for (uint32_t i = 0; i < uCount; ++i)
            PutLittleEndianU32(vecRun.data() + 4 * static_cast<size_t>(i), m_pImpl->DiskWord(uDone + i));
        if (pFile->Write(vecRun.data(), uCount * 4) != uCount * 4)
            throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
        uDone += uCount;
    }
    // Recorded only once all runs are written; after an exception the old sum remains.
    m_pImpl->m_u32Checksum = u32Checksum;
    Invariant();
}

uint32_t CCacheBatBlock::GetMaxEntries() const { return m_pImpl->m_u32MaxEntries; }
CCacheBatBlock::ESize CCacheBatBlock::GetSize() const { return m_pImpl->m_eSize; }
uint32_t CCacheBatBlock::GetNextFreeEntry() const { return m_pImpl->m_u32NextFreeEntry; }

// The answer may be a block index, uEOC or the entry count for a free block, so it must be
// compared with the entry count before it is used as an index.
uint32_t CCacheBatBlock::GetEntry(uint32_t uEntry) const
{
    ASSERT_PRE_CONDITION("Out of Bounds", uEntry < m_pImpl->m_u32MaxEntries);
    if (uEntry >= m_pImpl->m_u32MaxEntries)
        throw CCacheInternalErrorException();
    return m_pImpl->Get(uEntry);
}

void CCacheBatBlock::ModifyEntry(uint32_t uEntry, uint32_t uData)
{
    Invariant();
    ASSERT_PRE_CONDITION("Entry Out of Bounds", uEntry < m_pImpl->m_u32MaxEntries);
    ASSERT_PRE_CONDITION("Data Out of Bounds", uData <= m_pImpl->m_u32MaxEntries || uData == uEOC);
    SetEntry(uEntry, uData);
    Invariant();
}

// Checks the index but not the value. ModifyEntry adds an assertion on the value's range and the
// invariant checks around the change.
void CCacheBatBlock::SetEntry(uint32_t uEntry, uint32_t uData)
{
    ASSERT_PRE_CONDITION("Entry Out of Bounds", uEntry < m_pImpl->m_u32MaxEntries);
    // Nothing is ever stored outside the table, whatever the assertion's answer was.
    if (uEntry >= m_pImpl->m_u32MaxEntries)
        throw CCacheInternalErrorException();
    m_pImpl->Set(uEntry, uData);
}

// Returns the entry count when no block is free. In a table of 4 with next-free position 3, entry
// 3 used and entry 1 free, the first search finds nothing, the second finds 1, and the position
// becomes 2.
uint32_t CCacheBatBlock::FindFreeEntry()
{
    Invariant();
    // A search may build the free set and moves the next-free position, so searches must run one
    // at a time.
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    const uint32_t uMaxEntries = m_pImpl->m_u32MaxEntries;
    // Upward from the next-free position, then once more from the start.
    uint32_t i = m_pImpl->FirstFreeFrom(m_pImpl->m_u32NextFreeEntry);
    if (i >= uMaxEntries)
        i = m_pImpl->FirstFreeFrom(0);
    if (i >= uMaxEntries)
    {
        m_pImpl->m_u32NextFreeEntry = 0;
        return uMaxEntries;
    }
    // Wraps to keep the position inside the table, as Invariant and the file constructor demand:
    // in a table of 4, finding block 3 sets it to 0.
    m_pImpl->m_u32NextFreeEntry = (i + 1 == uMaxEntries) ? 0 : i + 1;
    return i;
}

// Writes 4 bytes at the file's current position; the caller must seek first. In the image that
// Serialize makes, entry n lies 16 + 4n bytes from the start, so entry 10 is at 56.
void CCacheBatBlock::WriteEntry(uint32_t uEntry, ICacheFile* pFile)
{
    ASSERT_PRE_CONDITION("Entry Out of Bounds", uEntry < m_pImpl->m_u32MaxEntries);
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    if (uEntry >= m_pImpl->m_u32MaxEntries)
        throw CCacheInternalErrorException();
    uint8_t au8[4];
    PutLittleEndianU32(au8, m_pImpl->DiskWord(uEntry));
    if (pFile == nullptr || pFile->Write(au8, 4) != 4)
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
}

void CCacheBatBlock::WriteEntries(uint32_t uFirst, uint32_t uCount, ICacheFile* pFile)
{
    ASSERT_PRE_CONDITION("Entry Out of Bounds", static_cast<uint64_t>(uFirst) + uCount <= m_pImpl->m_u32MaxEntries);
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    // Added in 64 bits, since 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and pass. An empty
    // range is refused as well.
    if (static_cast<uint64_t>(uFirst) + uCount > m_pImpl->m_u32MaxEntries || uCount == 0)
        throw CCacheInternalErrorException();
    // Gathered into one buffer so that neighbouring entries go out in a single write.
    std::vector<uint8_t> vecImage(4 * static_cast<size_t>(uCount));
    for (uint32_t i = 0; i < uCount; ++i)
        PutLittleEndianU32(vecImage.data() + 4 * static_cast<size_t>(i), m_pImpl->DiskWord(uFirst + i));
    const uint32_t uLen = static_cast<uint32_t>(vecImage.size());
    if (pFile == nullptr || pFile->Write(vecImage.data(), uLen) != uLen)
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
}

// With 5 linking to 8, 8 to 2 and 2 to uEOC, asking for 3 blocks from 5 returns 5, 8, 2. Asking
// for 2 throws because 8 is not the end, and asking for 4 throws because the end comes too soon. A
// count of zero returns an empty list without looking at uFirstBlock.
std::vector<uint32_t> CCacheBatBlock::GetChain(uint32_t uFirstBlock, uint32_t uBlockCount) const
{
    const uint32_t uMaxEntries = m_pImpl->m_u32MaxEntries;
    // No chain can hold more distinct blocks than the table has; checking first also bounds the
    // reservation below.
    if (uBlockCount > uMaxEntries)
        throw CCacheCorruptionException();
    std::vector<uint32_t> vecBlocks;
    vecBlocks.reserve(uBlockCount);
    uint32_t uBlock = uFirstBlock;
    for (uint32_t k = 0; k < uBlockCount; ++k)
    {
        // Catches a link to a free block's mark, which equals uMaxEntries, as well as a chain that
        // ended early.
        if (uBlock >= uMaxEntries)
            throw CCacheCorruptionException();
        vecBlocks.push_back(uBlock);
        const uint32_t uNext = m_pImpl->Get(uBlock);
        if (k + 1 == uBlockCount)
        {
            // A chain that ends anywhere but in uEOC also rules out a revisited block: from a
            // repeat the walk would circle for ever and never meet the end.
            if (uNext != uEOC)
                throw CCacheCorruptionException();
        }
        else
        {
            uBlock = uNext;
        }
    }
    return vecBlocks;
}

// The file constructor calls this before any entry is read, so it may look at header fields only.
bool CCacheBatBlock::IsValidHeader() const
{
    return m_pImpl->m_u32MaxEntries != 0 &&
           (m_pImpl->m_eSize == e16Bit || m_pImpl->m_eSize == e32Bit) &&
           m_pImpl->HeaderSum() == m_pImpl->m_u32Checksum;
}

// Needs the whole table loaded, because Get does not check its index. A value equal to the entry
// count passes, being the free mark.
bool CCacheBatBlock::AreEntriesValid() const
{
    const uint32_t uMaxEntries = m_pImpl->m_u32MaxEntries;
    for (uint32_t i = 0; i < uMaxEntries; ++i)
    {
        const uint32_t uValue = m_pImpl->Get(i);
        if (uValue > uMaxEntries && uValue != uEOC)
            return false;
    }
    return true;
}

} // namespace Zarn
