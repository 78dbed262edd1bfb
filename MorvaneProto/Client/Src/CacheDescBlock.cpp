/*
 * Holds the descriptor as an array of eleven words whose indices are also their places in the
 * file, and converts it to and from 44 little-endian bytes. The last word is the byte sum of the
 * 40 bytes before it. The reading constructor refuses a record with a wrong field or sum, while
 * the setters change memory only, so a change reaches the file at the next Serialize. A new record
 * has no file size, block size or entry count yet; these must be set before it is written, or it
 * cannot be read back.
 */
#include "MorvaneProto/Client/Src/CacheDescBlock.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

namespace Zarn {

namespace {

// The order is the file format: word i lies at byte 4 * i, so moving a name moves the field.
// eWordCount is 11, which gives the 44 bytes, and eWordChecksum is 10, which puts the sum at byte
// 40.
enum
{
    eWordDescVer,
    eWordCacheType,
    eWordFileVersion,
    eWordAppId,
    eWordAppVersionId,
    eWordCacheState,
    eWordOpenCount,
    eWordCacheFileSize,
    eWordDataBlockSize,
    eWordMaxEntries,
    eWordChecksum,
    eWordCount
};

// A plain byte sum: it finds damage, nothing more.
uint32_t ByteSum(const uint8_t* pu8, uint32_t uLen)
{
    // For the 40 bytes summed here the total is at most 40 * 255 = 10200, so it cannot wrap.
    uint32_t u32Sum = 0;
    for (uint32_t i = 0; i < uLen; ++i)
        u32Sum += pu8[i];
    return u32Sum;
}

} // namespace

class CCacheDescBlock::CImpl
{
public:
    // The words are cleared first because a plain array member starts without defined values. The
    // state starts as dirty, and only SetClean or a copied or loaded record changes that.
    CImpl()
    {
        for (uint32_t& u32 : m_u32Words)
            u32 = 0;
        m_u32Words[eWordDescVer] = eCurVersion;
        m_u32Words[eWordCacheState] = eDirty;
    }

    // Taking the array by reference fixes its size at compile time. The stored checksum word is
    // copied too and may be stale; Serialize replaces it.
    void ToBytes(uint8_t (&au8)[44]) const
    {
        for (uint32_t i = 0; i < eWordCount; ++i)
            PutLittleEndianU32(au8 + 4 * i, m_u32Words[i]);
    }

    uint32_t m_u32Words[eWordCount];
};

CCacheDescBlock::CCacheDescBlock(uint32_t u32CacheType, uint32_t u32FileVersion, uint32_t u32AppId,
                                 uint32_t u32AppVersionId)
    : m_pImpl(new CImpl)
{
    m_pImpl->m_u32Words[eWordCacheType] = u32CacheType;
    m_pImpl->m_u32Words[eWordFileVersion] = u32FileVersion;
    m_pImpl->m_u32Words[eWordAppId] = u32AppId;
    m_pImpl->m_u32Words[eWordAppVersionId] = u32AppVersionId;
    Invariant();
}

CCacheDescBlock::CCacheDescBlock(ICacheFile* pFile) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    uint8_t au8[44];
    if (pFile == nullptr || pFile->Read(au8, sizeof(au8)) != sizeof(au8))
        throw CCacheReadException();
    uint32_t u32Words[eWordCount];
    for (uint32_t i = 0; i < eWordCount; ++i)
        u32Words[i] = GetLittleEndianU32(au8 + 4 * i);
    // The sum is taken over the raw bytes as read, and the three sizes must be nonzero. Both
    // states are accepted, since a file left dirty is not damaged by that alone; the caller learns
    // of it through IsDirty.
    const bool bValid = u32Words[eWordDescVer] == eCurVersion && u32Words[eWordDataBlockSize] != 0 &&
                        u32Words[eWordMaxEntries] != 0 && u32Words[eWordCacheFileSize] != 0 &&
                        (u32Words[eWordCacheState] == eClean || u32Words[eWordCacheState] == eDirty) &&
                        ByteSum(au8, 40) == u32Words[eWordChecksum];
    if (!bValid)
        throw CCacheCorruptionException();
    // Allocated after the checks, so a refused record leaves nothing behind. The loop then
    // overwrites the defaults that CImpl sets.
    m_pImpl = new CImpl;
    for (uint32_t i = 0; i < eWordCount; ++i)
        m_pImpl->m_u32Words[i] = u32Words[i];
    Invariant();
}

CCacheDescBlock::CCacheDescBlock(const CCacheDescBlock& other) : m_pImpl(new CImpl(*other.m_pImpl)) {}

// CImpl is a plain array of words without a lock, so a whole copy is enough and assigning an
// object to itself changes nothing.
CCacheDescBlock& CCacheDescBlock::operator=(const CCacheDescBlock& other)
{
    *m_pImpl = *other.m_pImpl;
    return *this;
}

CCacheDescBlock::~CCacheDescBlock()
{
    delete m_pImpl;
}

// Weaker than the checks on reading: zero sizes are allowed here because a new record has them
// until its setters are called.
void CCacheDescBlock::Invariant() const
{
    ASSERT_CLASS_INVARIANT("m_eDescVer == eCurVersion", m_pImpl->m_u32Words[eWordDescVer] == eCurVersion);
    ASSERT_CLASS_INVARIANT("ValidCacheState", m_pImpl->m_u32Words[eWordCacheState] == eClean ||
                                                  m_pImpl->m_u32Words[eWordCacheState] == eDirty);
}

void CCacheDescBlock::Serialize(ICacheFile* pFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("pFile != 0", pFile != nullptr);
    uint8_t au8[44];
    m_pImpl->ToBytes(au8);
    const uint32_t u32Checksum = ByteSum(au8, 40);
    // The sum covers bytes 0 to 39 only, so overwriting bytes 40 to 43 afterwards does not alter
    // what was summed.
    PutLittleEndianU32(au8 + 40, u32Checksum);
    if (pFile == nullptr || pFile->Write(au8, sizeof(au8)) != sizeof(au8))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    m_pImpl->m_u32Words[eWordChecksum] = u32Checksum;
    Invariant();
}

uint32_t CCacheDescBlock::GetCacheType() const { return m_pImpl->m_u32Words[eWordCacheType]; }
uint32_t CCacheDescBlock::GetFileVersion() const { return m_pImpl->m_u32Words[eWordFileVersion]; }
uint32_t CCacheDescBlock::GetAppId() const { return m_pImpl->m_u32Words[eWordAppId]; }
uint32_t CCacheDescBlock::GetAppVersionId() const { return m_pImpl->m_u32Words[eWordAppVersionId]; }

void CCacheDescBlock::SetAppVersionId(uint32_t u32AppVersionId)
{
    m_pImpl->m_u32Words[eWordAppVersionId] = u32AppVersionId;
}

// The state is only a word in memory; for the file to show it, Serialize must follow SetDirty or
// SetClean.
bool CCacheDescBlock::IsDirty() const { return m_pImpl->m_u32Words[eWordCacheState] == eDirty; }
void CCacheDescBlock::SetDirty() { m_pImpl->m_u32Words[eWordCacheState] = eDirty; }
void CCacheDescBlock::SetClean() { m_pImpl->m_u32Words[eWordCacheState] = eClean; }
uint32_t CCacheDescBlock::GetOpenCount() const { return m_pImpl->m_u32Words[eWordOpenCount]; }
void CCacheDescBlock::SetOpenCount(uint32_t u32OpenCount) { m_pImpl->m_u32Words[eWordOpenCount] = u32OpenCount; }
uint32_t CCacheDescBlock::GetCacheFileSize() const { return m_pImpl->m_u32Words[eWordCacheFileSize]; }

// Zero is asserted against here and in the two setters below because the reading constructor takes
// a zero size or count for corruption.
void CCacheDescBlock::SetCacheFileSize(uint32_t uCacheFileSize)
{
    ASSERT_PRE_CONDITION("uCacheFileSize", uCacheFileSize != 0);
    m_pImpl->m_u32Words[eWordCacheFileSize] = uCacheFileSize;
}

uint32_t CCacheDescBlock::GetDataBlockSize() const { return m_pImpl->m_u32Words[eWordDataBlockSize]; }

void CCacheDescBlock::SetDataBlockSize(uint32_t u32DataSize)
{
    ASSERT_PRE_CONDITION("u32DataSize != 0", u32DataSize != 0);
    m_pImpl->m_u32Words[eWordDataBlockSize] = u32DataSize;
}

uint32_t CCacheDescBlock::GetMaxEntries() const { return m_pImpl->m_u32Words[eWordMaxEntries]; }

void CCacheDescBlock::SetMaxEntries(uint32_t u32MaxEntries)
{
    ASSERT_PRE_CONDITION("u32MaxEntries != 0", u32MaxEntries != 0);
    m_pImpl->m_u32Words[eWordMaxEntries] = u32MaxEntries;
}

// Hands out the words as they are in memory, which may be newer than the file. The descriptor
// version and the checksum are left out, and a null target is left alone.
void CCacheDescBlock::GetCacheDesc(ICache::TCacheDesc* pCacheDesc) const
{
    ASSERT_PRE_CONDITION("pCacheDesc", pCacheDesc != nullptr);
    if (pCacheDesc == nullptr)
        return;
    const uint32_t* pu32 = m_pImpl->m_u32Words;
    pCacheDesc->u32CacheType = pu32[eWordCacheType];
    pCacheDesc->u32FileVersion = pu32[eWordFileVersion];
    pCacheDesc->u32AppId = pu32[eWordAppId];
    pCacheDesc->u32AppVersionId = pu32[eWordAppVersionId];
    pCacheDesc->eCacheState = pu32[eWordCacheState];
    pCacheDesc->u32OpenCount = pu32[eWordOpenCount];
    pCacheDesc->u32DataBlockSize = pu32[eWordDataBlockSize];
    pCacheDesc->u32MaxEntries = pu32[eWordMaxEntries];
    pCacheDesc->u32CacheFileSize = pu32[eWordCacheFileSize];
}

} // namespace Zarn
