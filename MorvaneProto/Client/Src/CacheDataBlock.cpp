/*
 * Keeps the geometry of a cache file's data area and turns a block number and an offset into a
 * file position for each transfer. The geometry comes either from a caller or from a 20-byte
 * record of five little-endian words, the last being the sum of the other four. ReadBlock and
 * WriteBlock check the request, take the lock, seek and then transfer, and a short transfer is an
 * exception. The count of blocks in use changes only in memory, so Serialize has to follow before
 * the file shows a new count.
 */
#include "MorvaneProto/Client/Src/CacheDataBlock.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <windows.h>

namespace Zarn {

namespace {

// Files are at most 2^32 - 1 bytes long (their size is a 32-bit word), so a data area that
// would end beyond that is damage: its positions would wrap onto the metadata.
bool DataAreaFits(uint32_t uMaxEntries, uint32_t uBlockSize, uint32_t uDataStart)
{
    // The limit is inclusive: an area ending exactly at 0xFFFFFFFF fits, one byte more does not.
    return CCacheFileLayout::CalculateDataEnd(uDataStart, uMaxEntries, uBlockSize) <= 0xFFFFFFFFull;
}

} // namespace

class CCacheDataBlock::CImpl
{
public:
    // The checksum is summed from the parameters, so it does not depend on the order in which the
    // members are declared. The sum may wrap at 2^32, as it also does in Sum and in the check on
    // reading.
    CImpl(uint32_t uMaxEntries, uint32_t uBlockSize, uint32_t uDataStart, uint32_t uInUse)
        : m_u32MaxEntries(uMaxEntries),
          m_u32BlockSize(uBlockSize),
          m_u32DataStart(uDataStart),
          m_u32EntriesInUse(uInUse),
          m_u32Checksum(uMaxEntries + uBlockSize + uDataStart + uInUse)
    {
        InitializeCriticalSection(&m_cs);
    }

    // A critical section cannot be copied, so the delegated constructor gives the copy a lock of
    // its own. The checksum is then taken over separately: the source's count may have moved since
    // its last Serialize, and a fresh sum would differ from the stored word.
    CImpl(const CImpl& other)
        : CImpl(other.m_u32MaxEntries, other.m_u32BlockSize, other.m_u32DataStart, other.m_u32EntriesInUse)
    {
        m_u32Checksum = other.m_u32Checksum;
    }

    ~CImpl() { DeleteCriticalSection(&m_cs); }

    uint32_t Sum() const { return m_u32MaxEntries + m_u32BlockSize + m_u32DataStart + m_u32EntriesInUse; }

    // The block's position in 64 bits, so no product wraps whatever the words hold.
    uint64_t Position(uint32_t uEntry, uint32_t uOffset) const
    {
        // With a data start of 512 and blocks of 8192 bytes, offset 100 in block 3 is at 512 +
        // 24576 + 100 = 25188.
        return static_cast<uint64_t>(m_u32DataStart) + static_cast<uint64_t>(uEntry) * m_u32BlockSize + uOffset;
    }

    uint32_t m_u32MaxEntries;
    uint32_t m_u32BlockSize;
    uint32_t m_u32DataStart;
    uint32_t m_u32EntriesInUse;
    // The sum as of construction or the last successful Serialize. Changes of the in-use count do
    // not refresh it.
    uint32_t m_u32Checksum;
    CRITICAL_SECTION m_cs;
};

CCacheDataBlock::CCacheDataBlock(uint32_t uMaxEntries, uint32_t uBlockSize, uint32_t uDataStart)
    : m_pImpl(new CImpl(uMaxEntries, uBlockSize, uDataStart, 0))
{
    ASSERT_PRE_CONDITION("uMaxEntries != 0", uMaxEntries != 0);
    ASSERT_PRE_CONDITION("uBlockSize != 0", uBlockSize != 0);
    ASSERT_PRE_CONDITION("uDataStart != 0", uDataStart != 0);
    ASSERT_PRE_CONDITION("DataAreaFits", DataAreaFits(uMaxEntries, uBlockSize, uDataStart));
    Invariant();
}

// The CImpl is allocated only after every check has passed, so a throw from the checks leaves
// nothing to free. This matters because the destructor does not run for an object whose
// constructor throws.
CCacheDataBlock::CCacheDataBlock(ICacheFile* pFile) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    uint8_t au8[20];
    if (pFile == nullptr || pFile->Read(au8, sizeof(au8)) != sizeof(au8))
        throw CCacheReadException();
    const uint32_t uMaxEntries = GetLittleEndianU32(au8);
    const uint32_t uBlockSize = GetLittleEndianU32(au8 + 4);
    const uint32_t uDataStart = GetLittleEndianU32(au8 + 8);
    const uint32_t uInUse = GetLittleEndianU32(au8 + 12);
    const uint32_t uChecksum = GetLittleEndianU32(au8 + 16);
    // The sum is taken in 32 bits, just as Serialize makes it. Words 1000, 8192, 512 and 10 need a
    // checksum of 9714.
    if (uMaxEntries + uBlockSize + uDataStart + uInUse != uChecksum)
        throw CCacheCorruptionException();
    // Beyond the sizes that must be there: more blocks in use than exist is damage too, and
    // so is a data area that a 32-bit file cannot hold.
    if (uMaxEntries == 0 || uBlockSize == 0 || uDataStart == 0 || uInUse > uMaxEntries ||
        !DataAreaFits(uMaxEntries, uBlockSize, uDataStart))
        throw CCacheCorruptionException();
    m_pImpl = new CImpl(uMaxEntries, uBlockSize, uDataStart, uInUse);
    Invariant();
}

CCacheDataBlock::CCacheDataBlock(const CCacheDataBlock& other) : m_pImpl(new CImpl(*other.m_pImpl)) {}

// The words are copied one by one because CImpl holds a critical section, which must stay with its
// own object. The target therefore keeps its lock and its CImpl.
CCacheDataBlock& CCacheDataBlock::operator=(const CCacheDataBlock& other)
{
    if (this != &other)
    {
        m_pImpl->m_u32MaxEntries = other.m_pImpl->m_u32MaxEntries;
        m_pImpl->m_u32BlockSize = other.m_pImpl->m_u32BlockSize;
        m_pImpl->m_u32DataStart = other.m_pImpl->m_u32DataStart;
        m_pImpl->m_u32EntriesInUse = other.m_pImpl->m_u32EntriesInUse;
        m_pImpl->m_u32Checksum = other.m_pImpl->m_u32Checksum;
    }
    return *this;
}

CCacheDataBlock::~CCacheDataBlock()
{
    delete m_pImpl;
}

// The same limits the file constructor enforces with exceptions, except that the end of the data
// area is not computed again here.
void CCacheDataBlock::Invariant() const
{
    ASSERT_CLASS_INVARIANT("m_u32MaxEntries != 0", m_pImpl->m_u32MaxEntries != 0);
    ASSERT_CLASS_INVARIANT("m_u32BlockSize != 0", m_pImpl->m_u32BlockSize != 0);
    ASSERT_CLASS_INVARIANT("m_u32DataStart != 0", m_pImpl->m_u32DataStart != 0);
    ASSERT_CLASS_INVARIANT("m_u32EntriesInUse <= m_u32MaxEntries", m_pImpl->m_u32EntriesInUse <= m_pImpl->m_u32MaxEntries);
}

void CCacheDataBlock::Serialize(ICacheFile* pFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    uint8_t au8[20];
    // Held in a local until the write succeeds, so after a failure m_u32Checksum still belongs to
    // the earlier state.
    const uint32_t u32Checksum = m_pImpl->Sum();
    PutLittleEndianU32(au8, m_pImpl->m_u32MaxEntries);
    PutLittleEndianU32(au8 + 4, m_pImpl->m_u32BlockSize);
    PutLittleEndianU32(au8 + 8, m_pImpl->m_u32DataStart);
    PutLittleEndianU32(au8 + 12, m_pImpl->m_u32EntriesInUse);
    PutLittleEndianU32(au8 + 16, u32Checksum);
    if (pFile == nullptr || pFile->Write(au8, sizeof(au8)) != sizeof(au8))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    m_pImpl->m_u32Checksum = u32Checksum;
    Invariant();
}

void CCacheDataBlock::ReadBlock(ICacheFile* pFile, uint32_t uEntry, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf)
{
    Invariant();
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    ASSERT_PRE_CONDITION("Bad Entry", uEntry < m_pImpl->m_u32MaxEntries);
    // Offset and length are asserted one at a time here. The test that throws adds them in 64
    // bits, because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and look like a small request.
    ASSERT_PRE_CONDITION("uOffset < m_pImpl->m_u32BlockSize", uOffset < m_pImpl->m_u32BlockSize);
    ASSERT_PRE_CONDITION("(uLen > 0) && (uLen <= m_pImpl->m_u32BlockSize)", uLen > 0 && uLen <= m_pImpl->m_u32BlockSize);
    ASSERT_PRE_CONDITION("Bad Buffer", pu8Buf != nullptr);
    // No transfer ever leaves the data area, whatever the assertions' answers were.
    if (pFile == nullptr || pu8Buf == nullptr || uEntry >= m_pImpl->m_u32MaxEntries ||
        static_cast<uint64_t>(uOffset) + uLen > m_pImpl->m_u32BlockSize)
        throw CCacheInternalErrorException();
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    if (!SeekCacheFile(pFile, m_pImpl->Position(uEntry, uOffset)))
        throw CCacheReadException();
    // The exception reads errno while it is being constructed, so no other call may come between
    // the transfer and the throw.
    if (pFile->Read(pu8Buf, uLen) != uLen)
        throw CCacheReadException();
}

// The count of blocks in use follows writes at offset 0, not the identity of the block. A block
// filled in two parts, at offsets 0 and 4096, is counted once, by the first part; a part that
// fails throws before the count is reached.
void CCacheDataBlock::WriteBlock(ICacheFile* pFile, uint32_t uEntry, uint32_t uOffset, uint32_t uLen,
                                 const uint8_t* pu8Buf)
{
    Invariant();
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    ASSERT_PRE_CONDITION("Bad Entry", uEntry < m_pImpl->m_u32MaxEntries);
    ASSERT_PRE_CONDITION("(uLen > 0) && ((uOffset+uLen) <= m_pImpl->m_u32BlockSize)",
                         uLen > 0 && static_cast<uint64_t>(uOffset) + uLen <= m_pImpl->m_u32BlockSize);
    ASSERT_PRE_CONDITION("Bad Buffer", pu8Buf != nullptr);
    if (pFile == nullptr || pu8Buf == nullptr || uLen == 0 || uEntry >= m_pImpl->m_u32MaxEntries ||
        static_cast<uint64_t>(uOffset) + uLen > m_pImpl->m_u32BlockSize)
        throw CCacheInternalErrorException();
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    if (!SeekCacheFile(pFile, m_pImpl->Position(uEntry, uOffset)))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    if (pFile->Write(pu8Buf, uLen) != uLen)
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    // Bounded by N, so a block written at offset 0 twice cannot break the header's invariant.
    if (uOffset == 0 && m_pImpl->m_u32EntriesInUse < m_pImpl->m_u32MaxEntries)
        ++m_pImpl->m_u32EntriesInUse;
}

uint32_t CCacheDataBlock::GetMaxEntries() const { return m_pImpl->m_u32MaxEntries; }
uint32_t CCacheDataBlock::GetBlockSize() const { return m_pImpl->m_u32BlockSize; }
uint32_t CCacheDataBlock::GetEntriesInUse() const { return m_pImpl->m_u32EntriesInUse; }
uint32_t CCacheDataBlock::GetDataStart() const { return m_pImpl->m_u32DataStart; }

// The count stops at N, since a larger one would make the reading constructor refuse the header.
void CCacheDataBlock::IncrementEntriesInUse()
{
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    if (m_pImpl->m_u32EntriesInUse < m_pImpl->m_u32MaxEntries)
        ++m_pImpl->m_u32EntriesInUse;
}

// At 0 the count stays put; a decrement there would wrap to 0xFFFFFFFF and break the invariant.
void CCacheDataBlock::DecrementEntriesInUse()
{
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    if (m_pImpl->m_u32EntriesInUse > 0)
        --m_pImpl->m_u32EntriesInUse;
}

} // namespace Zarn
