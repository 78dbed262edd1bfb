/*
 * Maps file ids to lists of checksums inside one block that is in its serialised form at all
 * times: a header, then a count and a first index for each id, then the checksums themselves. A
 * table is either taken over from an existing block, which is checked first, or created empty for
 * fixed numbers of ids and checksums and filled by AddFileChecksums. Lookups read straight from
 * the block, and serialising just hands it out.
 */
#include "MorvaneProto/Common/Inc/FileIdChecksumTable.h"

#include "Common/Misc/Assert.h"

#include <cstring>

namespace Zarn {

namespace {

const char* const cszCorrupt = "Serialized FileIdChecksumTable is corrupt";

// Reads the lowest byte first, whatever the host's byte order or the pointer's alignment: bytes 1,
// 2, 0, 0 give 513. PutU32 is its exact inverse.
inline uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void PutU32(uint8_t* p, uint32_t u)
{
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

// 16 + 8n + 4m in 64 bits, so that no count can wrap it.
uint64_t SerializedSize(uint32_t uIds, uint32_t uChecksums)
{
    return CFileIdChecksumTable::cuHeaderSize + 8 * uint64_t(uIds) + 4 * uint64_t(uChecksums);
}

uint32_t CheckedSerializedSize(uint32_t uIds, uint32_t uChecksums)
{
    const uint64_t uSize = SerializedSize(uIds, uChecksums);
    // No ids and 0x40000000 checksums need 4294967312 bytes, which cut to 32 bits would be 16. The
    // throw comes before any block is allocated.
    if (uSize > 0xFFFFFFFFu)
        throw CFileIdChecksumTable::CException("CFileIdChecksumTable(): table too large");
    return uint32_t(uSize);
}

} // namespace

CFileIdChecksumTable::CFileIdChecksumTable(void* pSerialized, uint32_t uSize)
    : m_Block(uSize, pSerialized), m_uNumIdEntries(0), m_uTotalBlockCount(0), m_pSerializedHeader(nullptr),
      m_pFileEntries(nullptr), m_pu32Checksums(nullptr), m_uNumChecksumsAdded(0), m_pu32NextChecksumToAdd(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullSerializedBlock", pSerialized != nullptr);
    // The block is ours from here on, so every refusal below still frees it.
    const uint8_t* p = m_Block.GetBlock();
    // The size is tested before the header words are read, so a short block is refused unread.
    if (p == nullptr || uSize < cuHeaderSize || GetU32(p) != cuMagic || GetU32(p + 4) != 0)
        throw CCorruptSerializedVersionException(cszCorrupt);
    const uint32_t uIds = GetU32(p + 8);
    const uint32_t uChecksums = GetU32(p + 12);
    // The size must match exactly, so spare bytes are refused too: 2 ids and 3 checksums need 16 +
    // 16 + 12 = 44.
    if (SerializedSize(uIds, uChecksums) != uSize)
        throw CCorruptSerializedVersionException(cszCorrupt);
    for (uint32_t i = 0; i < uIds; ++i)
    {
        const uint8_t* pEntry = p + cuHeaderSize + 8 * size_t(i);
        // An id without checksums may point anywhere: nothing is read through it.
        if (GetU32(pEntry) != 0 && uint64_t(GetU32(pEntry)) + GetU32(pEntry + 4) > uChecksums)
            throw CCorruptSerializedVersionException(cszCorrupt);
    }
    m_uNumIdEntries = uIds;
    m_uTotalBlockCount = uChecksums;
    m_pSerializedHeader = m_Block.GetBlock();
    m_pFileEntries = m_pSerializedHeader + cuHeaderSize;
    m_pu32Checksums = m_pFileEntries + 8 * size_t(uIds);
    // A loaded table counts as full, so AddFileChecksums finds no room in it.
    m_uNumChecksumsAdded = uChecksums;
    m_pu32NextChecksumToAdd = m_pu32Checksums + 4 * size_t(uChecksums);
    Invariant();
}

CFileIdChecksumTable::CFileIdChecksumTable(uint32_t uNumIdEntries, uint32_t uTotalBlockCount)
    : m_Block(CheckedSerializedSize(uNumIdEntries, uTotalBlockCount)), m_uNumIdEntries(uNumIdEntries),
      m_uTotalBlockCount(uTotalBlockCount), m_pSerializedHeader(nullptr), m_pFileEntries(nullptr),
      m_pu32Checksums(nullptr), m_uNumChecksumsAdded(0), m_pu32NextChecksumToAdd(nullptr)
{
    // A count of 0 marks an id as not set, which both the lookup and AddFileChecksums rely on.
    memset(m_Block.GetBlock(), 0, m_Block.GetSize());
    m_pSerializedHeader = m_Block.GetBlock();
    PutU32(m_pSerializedHeader, cuMagic);
    PutU32(m_pSerializedHeader + 4, 0);
    PutU32(m_pSerializedHeader + 8, uNumIdEntries);
    PutU32(m_pSerializedHeader + 12, uTotalBlockCount);
    m_pFileEntries = m_pSerializedHeader + cuHeaderSize;
    m_pu32Checksums = m_pFileEntries + 8 * size_t(uNumIdEntries);
    m_pu32NextChecksumToAdd = m_pu32Checksums;
    Invariant();
}

CFileIdChecksumTable::~CFileIdChecksumTable()
{
}

void CFileIdChecksumTable::Invariant() const
{
    // Equality is allowed: in a full table the pointer stands just past the last checksum.
    ASSERT_CLASS_INVARIANT("NextChecksumToAddPtrInRange",
                           m_pu32NextChecksumToAdd <= m_pu32Checksums + 4 * size_t(m_uTotalBlockCount));
}

uint32_t CFileIdChecksumTable::EntryWord(uint32_t uFileId, uint32_t uWord) const
{
    return GetU32(m_pFileEntries + 8 * size_t(uFileId) + 4 * size_t(uWord));
}

void CFileIdChecksumTable::GetFileChecksums(uint32_t uFileId, std::vector<uint32_t>& vecChecksums) const
{
    ASSERT_PRE_CONDITION("EmptyChecksumVector", vecChecksums.empty());
    // The range test comes first, as EntryWord does no check of its own. An id never filled is
    // refused just like one out of range.
    if (uFileId >= m_uNumIdEntries || EntryWord(uFileId, 0) == 0)
        throw CException("Id does not exist in checksum table");
    const uint32_t uCount = EntryWord(uFileId, 0);
    const uint32_t uFirst = EntryWord(uFileId, 1);
    vecChecksums.reserve(vecChecksums.size() + uCount);
    for (uint32_t i = 0; i < uCount; ++i)
        vecChecksums.push_back(GetU32(m_pu32Checksums + 4 * (size_t(uFirst) + i)));
}

void CFileIdChecksumTable::AddFileChecksums(uint32_t uFileId, const std::vector<uint32_t>& vecChecksums)
{
    Invariant();
    // A failed check changes nothing: the table must never be written outside its block.
    const bool bValidId = uFileId < m_uNumIdEntries;
    const bool bNonEmpty = !vecChecksums.empty();
    const bool bRoomLeft = vecChecksums.size() <= uint64_t(m_uTotalBlockCount) - m_uNumChecksumsAdded;
    // Reads the entry only for a valid id. The assertion below lets an invalid id through, so that
    // it is not reported twice.
    const bool bNotYetSet = bValidId && EntryWord(uFileId, 0) == 0;
    ASSERT_PRE_CONDITION("ValidFileId", bValidId);
    ASSERT_PRE_CONDITION("NonEmptyChecksumList", bNonEmpty);
    ASSERT_PRE_CONDITION("RoomForChecksums", bRoomLeft);
    ASSERT_PRE_CONDITION("IdNotYetSet", !bValidId || bNotYetSet);
    if (!bValidId || !bNonEmpty || !bRoomLeft || !bNotYetSet)
        return;
    uint8_t* pEntry = m_pFileEntries + 8 * size_t(uFileId);
    PutU32(pEntry, uint32_t(vecChecksums.size()));
    // The first index is the number of checksums added so far, so it must be stored before that
    // number grows. Adding 3 checksums and then 2 for another id stores the pairs 3, 0 and 2, 3.
    PutU32(pEntry + 4, m_uNumChecksumsAdded);
    for (uint32_t u : vecChecksums)
    {
        PutU32(m_pu32NextChecksumToAdd, u);
        m_pu32NextChecksumToAdd += 4;
    }
    m_uNumChecksumsAdded += uint32_t(vecChecksums.size());
    Invariant();
}

const void* CFileIdChecksumTable::GetSerializedVersion(uint32_t& uSize) const
{
    // Hands out the table's own block, not a copy, so the pointer must not outlive the table. Ids
    // not yet filled appear with a count of 0.
    uSize = m_Block.GetSize();
    return m_Block.GetBlock();
}

} // namespace Zarn
