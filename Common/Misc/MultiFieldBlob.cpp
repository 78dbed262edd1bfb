/*
 * Stores named binary fields in one contiguous image, with an index of field offsets sorted by
 * name, and lets a field hold another blob that works directly in its parent's image. A change
 * first runs RecursivelyPrepareForAccess, which turns images back to plaintext from the root down,
 * then makes room, moves the following fields and re-points the children. GetSerializedVersion
 * goes the other way, encoding children before parents and keeping the plaintext in a cache.
 * Invariant checks the tree, using epochs and notes kept at the root to tell which earlier
 * findings still hold.
 */
#include "Common/Misc/MultiFieldBlob.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/BlobImageMemory.h"

#include <windows.h>

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace common {

namespace {

// Sizes in images are little-endian and may start at any address, so they are put together from
// bytes: 0x34 0x12 reads as 0x1234.
uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The bytes are widened to 32 bits before they are shifted, because shifting a promoted int left
// by 24 could reach the sign bit.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteU16(uint8_t* p, uint16_t u)
{
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}

void WriteU32(uint8_t* p, uint32_t u)
{
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

// Used size, at offset 2 of the ten-byte blob header. It counts the header itself, so an image
// without fields has size 10.
uint32_t ImageSize(const uint8_t* pImage)
{
    return ReadU32(pImage + 2);
}

// Spare capacity, at offset 6: bytes after the used part that still belong to the image, so a
// field holding a blob is as long as used size plus spare.
uint32_t ImageSpare(const uint8_t* pImage)
{
    return ReadU32(pImage + 6);
}

// Byte 0 is the format, byte 1 the form ('P' plain, 'C' compressed, 'E' encrypted), then come used
// size and spare.
void WriteBlobHeader(uint8_t* p, uint8_t u8Code, uint32_t uSize, uint32_t uSpare)
{
    p[0] = CMultiFieldBlob::sc_u8CurrentBinaryFormatCode;
    p[1] = u8Code;
    WriteU32(p + 2, uSize);
    WriteU32(p + 6, uSpare);
}

// Orders names by length first and by bytes second, so "b" sorts before "aa". The binary search
// works only because the index is sorted by this same function. memcmp is skipped for empty names,
// whose pointers may be null.
int CompareNames(uint16_t uLhs, const uint8_t* pLhs, uint16_t uRhs, const uint8_t* pRhs)
{
    if (uLhs != uRhs)
        return uLhs < uRhs ? -1 : 1;
    const int n = uLhs ? std::memcmp(pLhs, pRhs, uLhs) : 0;
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

const uint32_t cuMaxU32 = 0xFFFFFFFFu;
// Field moves take a signed 32-bit displacement, so no image may grow past this.
const uint64_t cuMaxImageSize = 0x7FFFFFFFu;

// Walk numbers are never reused (0 is none), so an answer a blob kept from an earlier walk is
// never taken for one of this walk.
std::atomic<uint64_t> s_uInvariantWalks(0);
// The blobs met by the walk under way on this thread.
thread_local uint64_t t_uBlobsWalked = 0;

// Epochs of change, shared by every tree: each change of an image's field layout (its index,
// its field headers and names, its used size) or of which image a blob works on moves the
// layout epoch on, before and after the change. A blob of a tree that owns its images keeps
// what a check of its own layout found for as long as the epoch it was found in lasts, so an
// invariant walk re-checks only what changed: a registry file whose keys are opened one by one
// changes no layout at all. Another thread's changes only cost this thread's trees a check
// again. Which index entries hold registered children is stamped per blob, from a counter of
// its own, since children come and go all the time.
std::atomic<uint64_t> s_uLayoutEpoch(1);
std::atomic<uint64_t> s_uChildrenStamps(1);
// And every change of anything that a rule of the invariant reads (flags, cache, forms,
// children, layouts) moves this one on: a tree that owns its images and has passed a whole
// walk in this epoch passes the next one too.
std::atomic<uint64_t> s_uAnyEpoch(1);

void NoteStateChange()
{
    s_uAnyEpoch.fetch_add(1, std::memory_order_relaxed);
}

// A layout change is also a state change, so both epochs move; a state change alone leaves kept
// layout checks standing.
void NoteLayoutChange()
{
    s_uLayoutEpoch.fetch_add(1, std::memory_order_relaxed);
    NoteStateChange();
}

// On entry and on every way out of a function that changes a layout (or other state): whatever
// a check inside it found is not kept past the changes that follow the check. The blob changed
// decides how (NoteChange); without one, every tree's kept answers go.
template <bool bLayout>
class CChangeScope
{
public:
    explicit CChangeScope(const CMultiFieldBlob* pBlob) : m_pBlob(pBlob) { Note(); }
    ~CChangeScope() { Note(); }
    CChangeScope(const CChangeScope&) = delete;
    CChangeScope& operator=(const CChangeScope&) = delete;

private:
    // bLayout is fixed at compile time and tells the two kinds of scope apart. With a blob given,
    // NoteChange may make a few blobs due for checking instead of moving an epoch.
    void Note()
    {
        if (m_pBlob)
            m_pBlob->NoteChange(bLayout);
        else if (bLayout)
            NoteLayoutChange();
        else
            NoteStateChange();
    }
    const CMultiFieldBlob* m_pBlob;
};
using CLayoutChange = CChangeScope<true>;
using CStateChange = CChangeScope<false>;

// Rule 1 of the invariant, which no kept answer covers.
bool EmptyHeaderIntact()
{
    const uint8_t* pEmpty = reinterpret_cast<const uint8_t*>(&CMultiFieldBlob::sc_EmptyBlobHeader);
    return pEmpty[0] == 1 && pEmpty[1] == 'P' && ImageSize(pEmpty) == 10 && ImageSpare(pEmpty) == 0;
}

// Answers a walk keeps per blob, in pairs: one bit says the question was answered, the next holds
// the answer. eChildrenChecked stands alone, because a check has no answer beyond having been
// made.
enum : uint8_t
{
    eAnyDescendantsKnown = 1,
    eAnyDescendantsNeed = 2,
    eCollapsedKnown = 4,
    eAllCollapsed = 8,
    eChildrenChecked = 16
};

// Deflate cannot expand a stream by more than this factor (258 bytes per 2-bit code).
const uint64_t cuMaxInflationRatio = 1032;

const char* const cszRealloc = "common::CMultiFieldBlob::PreprocessBlob(): realloc() failed";
const char* const cszEnsureMalloc = "common::CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): malloc() failed";
const char* const cszEnsureRealloc = "common::CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): realloc() failed";
const char* const cszPlainCopy = "CMultiFieldBlob(pSerialized): Failed to malloc plaintext version of encrypted blob";

typedef CryptoPP::HMAC<CryptoPP::SHA1> CMac;

// CBC over a length that need not be a multiple of the block: the last partial block is
// handled through a 16-byte buffer (encryption pads it the PKCS #7 way).
void EncryptCbc(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pPlain, uint32_t uPlain, uint8_t* pOut)
{
    // enc keeps the chaining value between calls, so the last block continues the chain. For 37
    // bytes uFull is 32, uRest is 5 and the last block gets 11 bytes of value 11. For a multiple
    // of 16, uRest is 0 and a whole block of sixteens is added, so the output is uFull + 16 bytes
    // in either case.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(pKey, 16, pIV);
    const uint32_t uFull = uPlain & ~15u;
    if (uFull)
        enc.ProcessData(pOut, pPlain, uFull);
    uint8_t last[16];
    const uint32_t uRest = uPlain - uFull;
    std::memcpy(last, pPlain + uFull, uRest);
    std::memset(last + uRest, static_cast<int>(16 - uRest), 16 - uRest);
    enc.ProcessData(pOut + uFull, last, 16);
}

// Decrypts the first uKeep bytes of a ciphertext of at least uKeep + 1 bytes (whole blocks).
void DecryptCbcPrefix(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pCipher, uint32_t uKeep, uint8_t* pOut)
{
    // Whole blocks go straight to the output; the block holding the tail goes through the local
    // buffer. With uKeep 37, 32 bytes are decrypted into pOut, one more block into last, and 5 of
    // its bytes are copied, so pOut needs room for uKeep bytes and no more.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(pKey, 16, pIV);
    const uint32_t uFull = uKeep & ~15u;
    if (uFull)
        dec.ProcessData(pOut, pCipher, uFull);
    uint8_t last[16];
    dec.ProcessData(last, pCipher + uFull, 16);
    std::memcpy(pOut + uFull, last, uKeep - uFull);
}

void ComputeMac(const uint8_t* pKey, const uint8_t* pData, uint32_t uData, uint8_t* pDigest)
{
    CMac mac(pKey, 16);
    mac.CalculateDigest(pDigest, pData, uData);
}

} // namespace

// The address of this struct is used as an image, so its members have to lie in memory exactly as
// header bytes do; EmptyHeaderIntact checks that.
const CMultiFieldBlob::TBlobHeader CMultiFieldBlob::sc_EmptyBlobHeader = {1, 'P', 10, 0};
// Source for resetting blobs to empty. Its constructor points at the header above, and objects of
// one source file are initialised in the order of their definitions.
const CMultiFieldBlob CMultiFieldBlob::sc_EmptyBlob(0, 0);

// ---------------------------------------------------------------------------------------------
// Small readers

uint8_t* CMultiFieldBlob::FieldHeaderAt(IndexPos_t iterIndex) const
{
    // The index holds offsets and not pointers, so it stays valid when the image moves as a whole.
    // The pointer returned does not: it must be fetched again after any call that may grow or move
    // the image.
    return m_pSerializedBlob + m_vecSortedFieldHeaderOffsets[iterIndex].m_uOffset;
}

uint8_t* CMultiFieldBlob::FieldDataAt(IndexPos_t iterIndex) const
{
    // Data follows the header and the name: for a field at offset 10 with a 4-byte name, the data
    // starts at 10 + 6 + 4 = 20.
    uint8_t* pHeader = FieldHeaderAt(iterIndex);
    return pHeader + cuSizeOfFieldHeader + ReadU16(pHeader);
}

void CMultiFieldBlob::ExtractSizeOfFieldName(uint16_t* pReturnSize, const uint8_t* pFieldHeader)
{
    ASSERT_PRE_CONDITION("Valid pointers", pReturnSize && pFieldHeader);
    *pReturnSize = ReadU16(pFieldHeader);
}

void CMultiFieldBlob::GetSizeOfFieldDataFromHeader(uint32_t* pReturnSize, const uint8_t* pFieldHeader)
{
    ASSERT_PRE_CONDITION("Valid pointers", pReturnSize && pFieldHeader);
    *pReturnSize = ReadU32(pFieldHeader + 2);
}

uint32_t CMultiFieldBlob::GetSizeOfSerializedBlobInBlobHeader() const
{
    return ImageSize(m_pSerializedBlob);
}

uint32_t CMultiFieldBlob::GetSizeOfSpareCapacityInBlobHeader() const
{
    return ImageSpare(m_pSerializedBlob);
}

void CMultiFieldBlob::SetSizeOfSpareCapacityInBlobHeader(uint32_t uSizeOfSpareCapacity)
{
    const CLayoutChange change(this);
    // The shared empty header must not be written, so a blob has to own its image, or lie in its
    // parent's, before its header is touched.
    ASSERT_PRE_CONDITION("Image may be changed",
                         (m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob ||
                          m_eMemoryOwnership == eChildBlobReferingToMemoryInParent) &&
                             m_pSerializedBlob != reinterpret_cast<const uint8_t*>(&sc_EmptyBlobHeader));
    WriteU32(m_pSerializedBlob + 6, uSizeOfSpareCapacity);
}

void CMultiFieldBlob::SetSizeOfSerializedBlobInBlobHeader(uint32_t uSize)
{
    const CLayoutChange change(this);
    WriteU32(m_pSerializedBlob + 2, uSize);
}

bool CMultiFieldBlob::IsValidIndexIterator(IndexPos_t iterIndex) const
{
    return iterIndex < m_vecSortedFieldHeaderOffsets.size();
}

bool CMultiFieldBlob::IsValidIndexIteratorAllowingEnd(IndexPos_t iterIndex) const
{
    return iterIndex <= m_vecSortedFieldHeaderOffsets.size();
}

bool CMultiFieldBlob::CacheHoldsPlaintext() const
{
    // When the cache holds the plaintext, the current image is the serialized form, even if its
    // byte 1 says 'P' because compression gained nothing.
    return m_eCacheState == eCachedMallocedPlaintextVersion || m_eCacheState == eCachePtrIsCopyOnWritePlaintextVersion;
}

bool CMultiFieldBlob::CacheHoldsPreprocessed() const
{
    return m_eCacheState == eCachedMallocedPreprocessedVersion ||
           m_eCacheState == eCachePtrIsCopyOnWritePreprocessedVersion;
}

bool CMultiFieldBlob::IsPlainAndNotCollapsed() const
{
    // Three states are ruled out: a collapsed blob has no image, a compressed or encrypted one has
    // another form code, and a kept plaintext has code 'P' but stands for the serialized form. In
    // any of them the fields must not be read or moved.
    return m_pSerializedBlob && m_pSerializedBlob[1] == 'P' && !CacheHoldsPlaintext();
}

int CMultiFieldBlob::CompareFieldNames(uint16_t uSizeOfFieldNameLhs, const uint8_t* pFieldNameLhs,
                                       uint16_t uSizeOfFieldNameRhs, const uint8_t* pFieldNameRhs) const
{
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    return CompareNames(uSizeOfFieldNameLhs, pFieldNameLhs, uSizeOfFieldNameRhs, pFieldNameRhs);
}

bool CMultiFieldBlob::CTestEqualityOfTFieldHeaderOffsetsByFieldName::operator()(const TIndexEntry& lhs,
                                                                               const TIndexEntry& rhs) const
{
    const uint8_t* pL = m_pBlob->m_pSerializedBlob + lhs.m_uOffset;
    const uint8_t* pR = m_pBlob->m_pSerializedBlob + rhs.m_uOffset;
    return m_pBlob->CompareFieldNames(ReadU16(pL), pL + cuSizeOfFieldHeader, ReadU16(pR), pR + cuSizeOfFieldHeader) == 0;
}

// Sorts whole entries, so a child pointer travels with its offset. The positions stored in the
// children may be stale afterwards, which is why AddFields calls RelinkChildrenFrom(0) later.
void CMultiFieldBlob::SortIndex()
{
    const uint8_t* pImage = m_pSerializedBlob;
    std::sort(m_vecSortedFieldHeaderOffsets.begin(), m_vecSortedFieldHeaderOffsets.end(),
              [pImage](const TIndexEntry& lhs, const TIndexEntry& rhs) {
                  const uint8_t* pL = pImage + lhs.m_uOffset;
                  const uint8_t* pR = pImage + rhs.m_uOffset;
                  return CompareNames(ReadU16(pL), pL + 6, ReadU16(pR), pR + 6) < 0;
              });
}

// ---------------------------------------------------------------------------------------------
// Lookup

const uint8_t* CMultiFieldBlob::InternalFindFieldData(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                                      uint32_t* pFillSizeOfFieldData,
                                                      IndexPos_t* pReturnPosition) const
{
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid field name", pFieldName || uSizeOfFieldName == 0);
    ASSERT_PRE_CONDITION("Valid pFillSizeOfFieldData", pFillSizeOfFieldData);
    // Half-open search over [lo, hi). On a miss mid ends up equal to lo, the place where the name
    // belongs: in a, c, e a search for d looks at c (lo becomes 2), then at e (hi becomes 2) and
    // stops with mid 2. Insertion relies on this to keep the index sorted without sorting it
    // again. An empty index gives position 0.
    IndexPos_t lo = 0;
    IndexPos_t hi = static_cast<IndexPos_t>(m_vecSortedFieldHeaderOffsets.size());
    IndexPos_t mid = lo;
    bool bFound = false;
    while (lo < hi)
    {
        mid = lo + (hi - lo) / 2;
        const uint8_t* pHeader = FieldHeaderAt(mid);
        const int n = CompareNames(uSizeOfFieldName, pFieldName, ReadU16(pHeader), pHeader + cuSizeOfFieldHeader);
        if (n == 0)
        {
            bFound = true;
            break;
        }
        if (n < 0)
            hi = mid;
        else
            lo = mid + 1;
        // Without this mid would still name the entry last compared, which on a miss can be one
        // before the insert position.
        mid = lo;
    }
    if (pReturnPosition)
        *pReturnPosition = mid;
    if (!bFound)
        return nullptr;
    const uint8_t* pHeader = FieldHeaderAt(mid);
    *pFillSizeOfFieldData = ReadU32(pHeader + 2);
    return pHeader + cuSizeOfFieldHeader + ReadU16(pHeader);
}

// ---------------------------------------------------------------------------------------------
// Parsing

void CMultiFieldBlob::ParseSerializedBlob(uint32_t ExpectedSizeOfSerializedImage, const uint8_t* pFirstTimeDecryptionKey)
{
    if (!m_pSerializedBlob)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Null pSerialized");
    try
    {
        if (ExpectedSizeOfSerializedImage < cuSizeOfBlobHeader)
            throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage");
        if (m_pSerializedBlob[0] != sc_u8CurrentBinaryFormatCode)
            throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode");
        // Added in 64 bits: a used size of 0xFFFFFFFF and a spare of 11 would wrap to 10 in 32
        // bits and pass as a small image.
        const uint64_t uWhole = static_cast<uint64_t>(ImageSize(m_pSerializedBlob)) + ImageSpare(m_pSerializedBlob);
        if (uWhole != ExpectedSizeOfSerializedImage)
            throw CInvalidSerializedBlobException(
                "CMultiFieldBlob(pSerialized): Bad BlobHeader doesn't match ExpectedSizeOfSerializedImage");
        // For the other forms the used size is that of the encoded image, which the decoders check
        // by their own rules.
        if (m_pSerializedBlob[1] == 'P' && ImageSize(m_pSerializedBlob) < cuSizeOfBlobHeader)
            throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad BlobHeader used size below header size");
        // Recorded before decoding, because UnpreprocessBlob exchanges this size with that of the
        // cache when it swaps the two blocks.
        if (m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob)
            m_uExactSizeOfMallocedSerializedBlob = ExpectedSizeOfSerializedImage;

        UnpreprocessBlob(pFirstTimeDecryptionKey);

        const uint32_t uUsed = ImageSize(m_pSerializedBlob);
        if (uUsed < cuSizeOfBlobHeader)
            throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad BlobHeader used size below header size");
        m_vecSortedFieldHeaderOffsets.clear();
        // The fields are counted first, so that the index takes one allocation and not one
        // per doubling: a registry file makes its views by the thousand. A walk that would
        // fail ends the count where the walk below fails with its message.
        size_t uFields = 0;
        for (uint64_t uAt = cuSizeOfBlobHeader; uAt + cuSizeOfFieldHeader <= uUsed; ++uFields)
        {
            const uint8_t* pHeader = m_pSerializedBlob + uAt;
            uAt += cuSizeOfFieldHeader + static_cast<uint64_t>(ReadU16(pHeader)) + ReadU32(pHeader + 2);
        }
        if (uFields > m_vecSortedFieldHeaderOffsets.capacity())
            m_vecSortedFieldHeaderOffsets.reserve(uFields);
        // Walks the fields in image order with a 64-bit offset, so that sizes read from the image
        // cannot wrap it. A well-formed image ends exactly at the used size: one of 10 + 6 + 4 + 5
        // = 25 bytes holds one field and the loop stops at 25.
        uint64_t uOffset = cuSizeOfBlobHeader;
        while (uOffset < uUsed)
        {
            if (uOffset + cuSizeOfFieldHeader > uUsed)
                throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Partial field header at end of record");
            const uint8_t* pHeader = m_pSerializedBlob + uOffset;
            m_vecSortedFieldHeaderOffsets.push_back(TIndexEntry{static_cast<uint32_t>(uOffset), nullptr});
            uOffset += cuSizeOfFieldHeader + static_cast<uint64_t>(ReadU16(pHeader)) + ReadU32(pHeader + 2);
            if (uOffset > uUsed)
                throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad field - extends past end of blob");
        }
        // Fields lie in the image in the order they were added, while lookup needs them by name.
        // After sorting, equal names are neighbours, so one pass finds a duplicate.
        SortIndex();
        const CTestEqualityOfTFieldHeaderOffsetsByFieldName equal(this);
        if (std::adjacent_find(m_vecSortedFieldHeaderOffsets.begin(), m_vecSortedFieldHeaderOffsets.end(), equal) !=
            m_vecSortedFieldHeaderOffsets.end())
            throw CFieldAlreadyExistsException("CMultiFieldBlob(pSerialized): FieldId defined twice");
    }
    catch (...)
    {
        // Frees an image whose ownership was taken, so a caller that handed over its block must
        // not free it when this throws. The swap below gives back the index's memory as well.
        ReleaseStorage();
        std::vector<TIndexEntry>().swap(m_vecSortedFieldHeaderOffsets);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Iterators

CMultiFieldBlob::index_iterator_impl::index_iterator_impl(CMultiFieldBlob* pBlob, IndexPos_t iterIndex)
    : m_pBlob(pBlob), m_iterIndex(iterIndex)
{
}

void CMultiFieldBlob::index_iterator_impl::Invariant() const
{
    ASSERT_CLASS_INVARIANT("Iterator has a blob", m_pBlob);
    if (!m_pBlob)
        return;
    m_pBlob->Invariant();
    ASSERT_CLASS_INVARIANT("Iterator position in range", m_pBlob->IsValidIndexIteratorAllowingEnd(m_iterIndex));
}

CMultiFieldBlob::index_iterator::index_iterator(CMultiFieldBlob* pBlob, IndexPos_t iterIndex)
    : index_iterator_impl(pBlob, iterIndex)
{
    ASSERT_PRE_CONDITION("Valid blob", pBlob);
    ASSERT_PRE_CONDITION("Valid position", !pBlob || pBlob->IsValidIndexIteratorAllowingEnd(iterIndex));
}

CMultiFieldBlob::index_iterator::index_iterator(const index_iterator& other)
    : index_iterator_impl(other.m_pBlob, other.m_iterIndex)
{
}

CMultiFieldBlob::index_iterator& CMultiFieldBlob::index_iterator::operator=(index_iterator other)
{
    swap(other);
    return *this;
}

void CMultiFieldBlob::index_iterator::swap(index_iterator& other)
{
    std::swap(m_pBlob, other.m_pBlob);
    std::swap(m_iterIndex, other.m_iterIndex);
}

bool CMultiFieldBlob::index_iterator::operator==(const index_iterator& other) const
{
    ASSERT_PRE_CONDITION("Iterators on the same blob", m_pBlob == other.m_pBlob);
    return m_iterIndex == other.m_iterIndex;
}

CMultiFieldBlob::index_iterator& CMultiFieldBlob::index_iterator::operator++()
{
    m_pBlob->CheckOwnerOfTree();
    ASSERT_PRE_CONDITION("Iterator not at end", m_pBlob->IsValidIndexIterator(m_iterIndex));
    // Only the position moves. An insertion or deletion in the blob shifts entries, so an iterator
    // held across one may name another field.
    ++m_iterIndex;
    return *this;
}

std::string CMultiFieldBlob::index_iterator::GetFieldName() const
{
    // A read walks no invariant, yet reads the image another thread may be moving: the owner
    // check runs here as it does on every other use of the tree.
    m_pBlob->CheckOwnerOfTree();
    // Decodes this blob and its ancestors if needed, so the header must be located after this call
    // and not before.
    m_pBlob->RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    ASSERT_PRE_CONDITION("Valid iterator", m_pBlob->IsValidIndexIterator(m_iterIndex));
    const uint8_t* pHeader = m_pBlob->FieldHeaderAt(m_iterIndex);
    return std::string(reinterpret_cast<const char*>(pHeader + cuSizeOfFieldHeader), ReadU16(pHeader));
}

std::string CMultiFieldBlob::index_iterator::GetStringFieldName() const
{
    return GetFieldName();
}

uint32_t CMultiFieldBlob::index_iterator::GetNumericFieldName() const
{
    m_pBlob->CheckOwnerOfTree();
    m_pBlob->RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    ASSERT_PRE_CONDITION("Valid iterator", m_pBlob->IsValidIndexIterator(m_iterIndex));
    const uint8_t* pHeader = m_pBlob->FieldHeaderAt(m_iterIndex);
    // Numeric names are four raw bytes copied from a uint32_t, as the numeric overloads of the
    // blob do, so a name of another length cannot be one. A text name of four characters passes
    // this test too.
    if (ReadU16(pHeader) != 4)
        throw CFieldNameNotNumeriCBlobException("GetNumericFieldName(): not numeric");
    uint32_t u = 0;
    std::memcpy(&u, pHeader + cuSizeOfFieldHeader, 4);
    return u;
}

uint32_t CMultiFieldBlob::index_iterator::GetSizeOfFieldData() const
{
    m_pBlob->CheckOwnerOfTree();
    // Unlike GetFieldData this does not decode: the blob must be in plaintext already.
    ASSERT_PRE_CONDITION("Plaintext blob", m_pBlob->IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid iterator", m_pBlob->IsValidIndexIterator(m_iterIndex));
    return ReadU32(m_pBlob->FieldHeaderAt(m_iterIndex) + 2);
}

const uint8_t* CMultiFieldBlob::index_iterator::GetFieldData(uint32_t* pReturnSizeOfFieldData) const
{
    m_pBlob->CheckOwnerOfTree();
    m_pBlob->RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    return m_pBlob->GetFieldDataAtIndex(*this, pReturnSizeOfFieldData);
}

CMultiFieldBlob* CMultiFieldBlob::index_iterator::FindRegisteredChildBlob() const
{
    m_pBlob->CheckOwnerOfTree();
    ASSERT_PRE_CONDITION("Valid iterator", m_pBlob->IsValidIndexIterator(m_iterIndex));
    if (!m_pBlob->IsValidIndexIterator(m_iterIndex))
        return nullptr;
    // Null when no view works on the field. The blob returned is not owned by the tree, which
    // keeps plain pointers to its children.
    return m_pBlob->m_vecSortedFieldHeaderOffsets[m_iterIndex].m_pChildBlob;
}

CMultiFieldBlob::index_iterator CMultiFieldBlob::begin()
{
    Invariant();
    return index_iterator(this, 0);
}

CMultiFieldBlob::index_iterator CMultiFieldBlob::end()
{
    Invariant();
    return index_iterator(this, static_cast<IndexPos_t>(m_vecSortedFieldHeaderOffsets.size()));
}

CMultiFieldBlob::index_iterator CMultiFieldBlob::FieldAfter(uint16_t uSizeOfFieldName, const uint8_t* pFieldName)
{
    Invariant();
    RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    // Lets a loop go on by name after the blob has changed: with fields a, c, e the name c gives
    // position 2 and the missing name b gives position 1, so in both cases the iterator stands on
    // the first greater name.
    IndexPos_t pos = 0;
    uint32_t uSize = 0;
    // Not found, the position is where the name would go: already past it.
    if (InternalFindFieldData(uSizeOfFieldName, pFieldName, &uSize, &pos) != nullptr)
        ++pos;
    return index_iterator(this, pos);
}

uint32_t CMultiFieldBlob::GetNumFields() const
{
    // Counted from the index, which outlives collapsing, so no image is needed.
    return static_cast<uint32_t>(m_vecSortedFieldHeaderOffsets.size());
}

// ---------------------------------------------------------------------------------------------
// Construction and storage

void CMultiFieldBlob::InitMembers()
{
    // Puts the blob into a state with nothing owned and no parent, in which ReleaseStorage would
    // free nothing. The constructors call it before anything that can throw.
    m_pParentBlob = nullptr;
    m_iterIndexEntryInParent = 0;
    m_eMemoryOwnership = eCopyOnWrite;
    m_uSizeOfExtraSpareCapacityOnGrowth = 0;
    m_pSerializedBlob = nullptr;
    m_uNumRegisteredChildren = 0;
    m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization = 0;
    m_eCacheState = eCacheEmpty;
    m_pCachedSerializedBlob = nullptr;
    m_uSizeOfMallocedCache = 0;
    m_eAutoPreprocessCode = ePlaintext;
    std::memset(m_AESSessionKey, 0, sizeof(m_AESSessionKey));
    std::memset(m_AESIV, 0, sizeof(m_AESIV));
    m_u16AutoZLibCompressionLevel = 0;
    m_uExactSizeOfMallocedSerializedBlob = 0;
    m_uSizeOfUnusedOwnedBlobArea = 0;
    m_uSizeOfUnusedOwnedCacheArea = 0;
}

CMultiFieldBlob::CMultiFieldBlob(uint32_t uIndexReserve, uint32_t uSizeOfExtraSpareCapacityOnGrowth)
{
    InitMembers();
    m_uSizeOfExtraSpareCapacityOnGrowth = uSizeOfExtraSpareCapacityOnGrowth;
    // The shared empty header is only ever read: the first change copies it.
    m_pSerializedBlob = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(&sc_EmptyBlobHeader));
    m_vecSortedFieldHeaderOffsets.reserve(uIndexReserve);
    Invariant();
}

CMultiFieldBlob::CMultiFieldBlob(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized,
                                 uint32_t ExpectedSizeOfSerializedImage, uint32_t uIndexReserve,
                                 uint32_t uSizeOfExtraSpareCapacityOnGrowth, const uint8_t* pFirstTimeDecryptionKey)
{
    InitMembers();
    ASSERT_PRE_CONDITION("Valid eMemoryOwnership",
                         eMemoryOwnership == eCopyImmediately || eMemoryOwnership == eCopyOnWrite ||
                             eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob);
    m_eMemoryOwnership = eMemoryOwnership;
    m_uSizeOfExtraSpareCapacityOnGrowth = uSizeOfExtraSpareCapacityOnGrowth;
    m_pSerializedBlob = const_cast<uint8_t*>(pSerialized);
    try
    {
        m_vecSortedFieldHeaderOffsets.reserve(uIndexReserve);
    }
    catch (...)
    {
        // Ownership passed with the call, and no destructor runs for an object whose constructor
        // throws, so the block is freed here. From the next step on ParseSerializedBlob does this.
        if (eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob)
            FreeBlobImage(m_pSerializedBlob);
        throw;
    }
    // An image given with eCopyOnWrite stays the caller's and must outlive the blob's use of it;
    // with eCopyImmediately the blob has its own copy once this returns.
    ParseSerializedBlob(ExpectedSizeOfSerializedImage, pFirstTimeDecryptionKey);
    Invariant();
}

CMultiFieldBlob::CMultiFieldBlob(std::vector<CFieldValue>& vecFields, uint32_t uIndexReserve,
                                 uint32_t uSizeOfExtraSpareCapacityOnGrowth)
{
    InitMembers();
    m_uSizeOfExtraSpareCapacityOnGrowth = uSizeOfExtraSpareCapacityOnGrowth;
    m_pSerializedBlob = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(&sc_EmptyBlobHeader));
    m_vecSortedFieldHeaderOffsets.reserve(uIndexReserve);
    try
    {
        AddFields(vecFields, 0);
    }
    catch (...)
    {
        ReleaseStorage();
        throw;
    }
    Invariant();
}

CMultiFieldBlob::CMultiFieldBlob(CMultiFieldBlob* pParentBlob, const std::string& sFieldName, uint32_t uIndexReserve,
                                 const uint8_t* pFirstTimeDecryptionKey)
{
    InitMembers();
    ConstructChild(pParentBlob, static_cast<uint16_t>(sFieldName.size()),
                   reinterpret_cast<const uint8_t*>(sFieldName.data()), nullptr, uIndexReserve, pFirstTimeDecryptionKey);
}

CMultiFieldBlob::CMultiFieldBlob(CMultiFieldBlob* pParentBlob, uint32_t uNumericFieldId, uint32_t uIndexReserve,
                                 const uint8_t* pFirstTimeDecryptionKey)
{
    InitMembers();
    uint8_t name[4];
    std::memcpy(name, &uNumericFieldId, 4);
    ConstructChild(pParentBlob, 4, name, nullptr, uIndexReserve, pFirstTimeDecryptionKey);
}

CMultiFieldBlob::CMultiFieldBlob(const index_iterator& iterParentField, uint32_t uIndexReserve,
                                 const uint8_t* pFirstTimeDecryptionKey)
{
    InitMembers();
    ASSERT_PRE_CONDITION("Valid parent iterator",
                         iterParentField.m_pBlob && iterParentField.m_pBlob->IsValidIndexIterator(iterParentField.m_iterIndex));
    // The position is used as it stands, without a lookup by name, so the iterator must not be
    // older than the parent's last insertion or deletion.
    const IndexPos_t pos = iterParentField.m_iterIndex;
    ConstructChild(iterParentField.m_pBlob, 0, nullptr, &pos, uIndexReserve, pFirstTimeDecryptionKey);
}

void CMultiFieldBlob::ConstructChild(CMultiFieldBlob* pParentBlob, uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                     const IndexPos_t* pParentPosition, uint32_t uIndexReserve,
                                     const uint8_t* pFirstTimeDecryptionKey)
{
    ASSERT_PRE_CONDITION("Valid pParentBlob", pParentBlob);
    // The child owns no image. It works on the bytes of its field inside the parent, which
    // therefore has to outlive it.
    m_eMemoryOwnership = eChildBlobReferingToMemoryInParent;
    m_pParentBlob = pParentBlob;
    pParentBlob->Invariant();
    // With a first-time key the field is about to be replaced by its plaintext inside the parent's
    // image, so serialized forms cached by the parent and its ancestors would no longer match and
    // are dropped. Without a key they are kept here; SwapFieldData drops them if decoding changes
    // the field after all.
    pParentBlob->RecursivelyPrepareForAccess(
        pFirstTimeDecryptionKey ? eInvalidateCachedPreprocessedVersions : eKeepCachedPreprocessedVersions, 0, 0);

    IndexPos_t pos = 0;
    uint32_t uSizeOfData = 0;
    if (pParentPosition)
    {
        pos = *pParentPosition;
        uSizeOfData = ReadU32(pParentBlob->FieldHeaderAt(pos) + 2);
    }
    else if (!pParentBlob->InternalFindFieldData(uSizeOfFieldName, pFieldName, &uSizeOfData, &pos))
    {
        m_pParentBlob = nullptr;
        throw CFieldDoesNotExistException("CMultiFieldBlob(pParent,FieldName): Field does not exist");
    }
    ASSERT_PRE_CONDITION("No other ChildBlob is registered to this field in parent",
                         !pParentBlob->m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob);
    // Position and image are set before parsing because decoding an encoded field exchanges it in
    // place through the parent and finds it by this position.
    m_iterIndexEntryInParent = pos;
    m_pSerializedBlob = pParentBlob->FieldDataAt(pos);
    try
    {
        m_vecSortedFieldHeaderOffsets.reserve(uIndexReserve);
        ParseSerializedBlob(uSizeOfData, pFirstTimeDecryptionKey);
    }
    catch (...)
    {
        m_pParentBlob = nullptr;
        throw;
    }
    // Decoding sets the code when the field held an encrypted or compressed image. The ancestors
    // then have to encode this child again before they serialize, so the flag goes up the whole
    // line.
    if (m_eAutoPreprocessCode != ePlaintext)
        for (CMultiFieldBlob* p = pParentBlob; p; p = p->m_pParentBlob)
            p->m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization = 1;
    // Registered after parsing, so a child whose image is refused leaves no pointer to itself in
    // the parent's index.
    pParentBlob->m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob = this;
    ++pParentBlob->m_uNumRegisteredChildren;
    pParentBlob->ChildComesOrGoes(this, true);
    Invariant();
}

CMultiFieldBlob::CMultiFieldBlob(const CMultiFieldBlob& other)
{
    InitMembers();
    // Reading another blob may decode it, which changes its image and cache though not its
    // content; hence the const_cast.
    CMultiFieldBlob& source = const_cast<CMultiFieldBlob&>(other);
    source.Invariant();
    source.RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    m_uSizeOfExtraSpareCapacityOnGrowth = source.m_uSizeOfExtraSpareCapacityOnGrowth;
    // Offsets can be copied because the new image keeps the same layout. The child pointers
    // cannot, since a child belongs to one parent; the children's fields are taken over as plain
    // bytes.
    m_vecSortedFieldHeaderOffsets = source.m_vecSortedFieldHeaderOffsets;
    for (TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
        entry.m_pChildBlob = nullptr;
    // Both blobs go on reading the same bytes, which must outlive both; whichever changes first
    // takes its own copy then.
    if (source.m_eMemoryOwnership == eCopyOnWrite)
    {
        m_pSerializedBlob = source.m_pSerializedBlob;
    }
    else
    {
        // The new blob becomes a root with its own block, even when the source is a child. With
        // 100 bytes used, a spare of 20 and an extra of 50, it gets 150 bytes and a spare of 50.
        // The encoding settings are not taken over.
        const uint32_t uUsed = ImageSize(source.m_pSerializedBlob);
        const uint32_t uSpare = std::max(ImageSpare(source.m_pSerializedBlob), source.m_uSizeOfExtraSpareCapacityOnGrowth);
        const uint64_t uTotal = static_cast<uint64_t>(uUsed) + uSpare;
        uint8_t* p = uTotal <= cuMaxU32 ? static_cast<uint8_t*>(AllocateBlobImage(static_cast<size_t>(uTotal))) : nullptr;
        if (!p)
            throw std::runtime_error("CMultiFieldBlob(other): Failed to malloc copy of other blob");
        std::memcpy(p, source.m_pSerializedBlob, uUsed);
        std::memset(p + uUsed, 0, uSpare);
        WriteU32(p + 6, uSpare);
        m_pSerializedBlob = p;
        m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
        m_uExactSizeOfMallocedSerializedBlob = static_cast<uint32_t>(uTotal);
    }
    source.Invariant();
    Invariant();
}

CMultiFieldBlob& CMultiFieldBlob::operator=(const CMultiFieldBlob& other)
{
    if (this == &other)
        return *this;
    // Copying first means a failed allocation leaves this blob's fields as they were. After the
    // swap the old content goes away with copy, including any registration with a parent: copy's
    // destructor takes it out of the parent's index.
    CMultiFieldBlob copy(other);
    swap(copy);
    return *this;
}

void CMultiFieldBlob::swap(CMultiFieldBlob& other)
{
    // Blobs change trees here: no blob made due may stay named by a tree it has left.
    const CLayoutChange change(nullptr);
    if (this == &other)
        return;
    for (CMultiFieldBlob* p : {this, &other})
    {
        CMultiFieldBlob* pRoot = p->Root();
        pRoot->m_vecDueChecks.clear();
        pRoot->m_uTreeCheckedAt = 0;
    }
    // What describes the image, the cache, the place in the tree and the encoding is exchanged.
    // What belongs to the object itself, such as the thread or guard that owns the tree, stays
    // where it is.
    std::swap(m_pParentBlob, other.m_pParentBlob);
    std::swap(m_iterIndexEntryInParent, other.m_iterIndexEntryInParent);
    std::swap(m_eMemoryOwnership, other.m_eMemoryOwnership);
    std::swap(m_uSizeOfExtraSpareCapacityOnGrowth, other.m_uSizeOfExtraSpareCapacityOnGrowth);
    std::swap(m_pSerializedBlob, other.m_pSerializedBlob);
    std::swap(m_uNumRegisteredChildren, other.m_uNumRegisteredChildren);
    std::swap(m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization,
              other.m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization);
    std::swap(m_eCacheState, other.m_eCacheState);
    std::swap(m_pCachedSerializedBlob, other.m_pCachedSerializedBlob);
    std::swap(m_uSizeOfMallocedCache, other.m_uSizeOfMallocedCache);
    std::swap(m_eAutoPreprocessCode, other.m_eAutoPreprocessCode);
    std::swap(m_AESSessionKey, other.m_AESSessionKey);
    std::swap(m_AESIV, other.m_AESIV);
    std::swap(m_u16AutoZLibCompressionLevel, other.m_u16AutoZLibCompressionLevel);
    m_vecSortedFieldHeaderOffsets.swap(other.m_vecSortedFieldHeaderOffsets);
    std::swap(m_uExactSizeOfMallocedSerializedBlob, other.m_uExactSizeOfMallocedSerializedBlob);
    std::swap(m_uSizeOfUnusedOwnedBlobArea, other.m_uSizeOfUnusedOwnedBlobArea);
    std::swap(m_uSizeOfUnusedOwnedCacheArea, other.m_uSizeOfUnusedOwnedCacheArea);
    // The pointers into the two objects are now crossed: each parent's entry is set to the object
    // that took over its field, and the children of each are linked to their new parent object.
    for (CMultiFieldBlob* p : {this, &other})
    {
        if (p->m_pParentBlob)
        {
            p->m_pParentBlob->m_vecSortedFieldHeaderOffsets[p->m_iterIndexEntryInParent].m_pChildBlob = p;
            p->m_pParentBlob->ChildrenChanged();
        }
        p->RelinkChildrenFrom(0);
    }
}

CMultiFieldBlob::~CMultiFieldBlob()
{
    try
    {
        // Lets a tree be destroyed by another thread than its owner: CheckOwner returns at once
        // for a root that is going.
        if (!m_pParentBlob)
            m_bRootGoing = true;
        Invariant();
        // Children hold pointers to this blob and into its image, so they have to be destroyed
        // first.
        ASSERT_PRE_CONDITION("No children still registered", m_uNumRegisteredChildren == 0);
        if (m_pParentBlob)
        {
            CMultiFieldBlob* pParent = m_pParentBlob;
            pParent->Invariant();
            // The field and its bytes stay in the parent; only the registration goes.
            // ChildComesOrGoes still reads this blob's position and state, so it is called before
            // ReleaseStorage.
            pParent->m_vecSortedFieldHeaderOffsets[m_iterIndexEntryInParent].m_pChildBlob = nullptr;
            ASSERT_PRE_CONDITION("Parent has registered children", pParent->m_uNumRegisteredChildren > 0);
            --pParent->m_uNumRegisteredChildren;
            m_pParentBlob = nullptr;
            pParent->ChildComesOrGoes(this, false);
            pParent->Invariant();
        }
    }
    catch (...)
    {
    }
    // Outside the try block, so memory is given back even when a check above threw.
    ReleaseStorage();
}

void CMultiFieldBlob::ReleaseStorage()
{
    m_Growth.m_bOn = false;
    m_uLayoutCheckedAt = 0;
    m_uChildrenListedAt = 0;
    m_uTreeCheckedAt = 0;
    m_vecDueChecks.clear();
    if (m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob)
    {
        FreeBlobImage(m_pSerializedBlob);
        m_pSerializedBlob = nullptr;
        m_uExactSizeOfMallocedSerializedBlob = 0;
        m_uSizeOfUnusedOwnedBlobArea = 0;
    }
    // A size of 0 means that there is no cache or that its pointer leads to the caller's
    // copy-on-write image, which must not be freed.
    if (m_uSizeOfMallocedCache)
        FreeBlobImage(m_pCachedSerializedBlob);
    m_pCachedSerializedBlob = nullptr;
    m_uSizeOfMallocedCache = 0;
    m_uSizeOfUnusedOwnedCacheArea = 0;
    m_eCacheState = eCacheEmpty;
}

void CMultiFieldBlob::RelinkChildrenFrom(IndexPos_t iterFirst)
{
    ChildrenChanged();
    for (IndexPos_t i = iterFirst; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
    {
        // A child knows its place in the parent by position, so an insertion, deletion or sort of
        // the index has to be followed by this. After an insertion at 3, the entries from 4 on
        // have moved by one and their children need the new number.
        CMultiFieldBlob* pChild = m_vecSortedFieldHeaderOffsets[i].m_pChildBlob;
        if (pChild)
        {
            pChild->m_pParentBlob = this;
            pChild->m_iterIndexEntryInParent = i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Spare capacity and moving fields

void CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(uint32_t uRequiredSpare, uint32_t uAdditionalGrowth)
{
    const CLayoutChange change(this);
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    // The margin is asked on top of the required spare and passes upwards with each level's own
    // extra added, so the root grows once with room for all levels.
    const uint64_t uMargin = static_cast<uint64_t>(uAdditionalGrowth) + m_uSizeOfExtraSpareCapacityOnGrowth;
    const uint32_t uUsed = ImageSize(m_pSerializedBlob);
    const uint32_t uSpare = ImageSpare(m_pSerializedBlob);
    switch (m_eMemoryOwnership)
    {
    case eCopyOnWrite:
    {
        ASSERT_PRE_CONDITION("Copy-on-write blob has no parent", !m_pParentBlob);
        // Copies even when no spare is asked for: changes of fields call this first, if only with
        // 0, so that the caller's bytes are not written to. A used size of 100, a required spare
        // of 20 and a margin of 30 give a block of 150 with a spare of 50.
        const uint64_t uTotal = uUsed + uRequiredSpare + uMargin;
        uint8_t* p = uTotal <= cuMaxImageSize ? static_cast<uint8_t*>(AllocateBlobImage(static_cast<size_t>(uTotal))) : nullptr;
        if (!p)
            throw std::runtime_error(cszEnsureMalloc);
        std::memcpy(p, m_pSerializedBlob, uUsed);
        std::memset(p + uUsed, 0, static_cast<size_t>(uTotal - uUsed));
        WriteU32(p + 6, static_cast<uint32_t>(uTotal - uUsed));
        m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
        m_uExactSizeOfMallocedSerializedBlob = static_cast<uint32_t>(uTotal);
        m_uSizeOfUnusedOwnedBlobArea = 0;
        // Sets this blob's image pointer to the new block and moves the children's pointers along;
        // until then they lead into the caller's bytes.
        RepointChildren(p);
        break;
    }
    case eTakeOwnershipOfMallocedSerializedBlob:
    {
        ASSERT_PRE_CONDITION("Owned blob has no parent", !m_pParentBlob);
        if (uRequiredSpare <= uSpare)
            break;
        const uint32_t uShortfall = uRequiredSpare - uSpare;
        // Owned bytes behind the spare can be taken in without reallocating. With spare 20,
        // required 50 and 40 unused, the shortfall is 30: spare becomes 50, 10 stay unused and the
        // size of the block is unchanged.
        if (uShortfall <= m_uSizeOfUnusedOwnedBlobArea)
        {
            // The unused area may hold old bytes of a swapped-out image; spare is zeros.
            std::memset(m_pSerializedBlob + uUsed + uSpare, 0, uShortfall);
            m_uSizeOfUnusedOwnedBlobArea -= uShortfall;
            WriteU32(m_pSerializedBlob + 6, uRequiredSpare);
            break;
        }
        const uint64_t uTotal = uUsed + uRequiredSpare + uMargin;
        // An image that has to grow again grows by half as much again beside what is asked, as
        // owned room that is no part of the image (the spare capacity, which is, stays what is
        // asked): a tree that grows by one field at a time, a registry file taking keys one by
        // one, then moves its image and re-points its every child only now and then.
        const uint64_t uRoom = (m_bGrowthRoom && uMargin == 0)
                                   ? std::min<uint64_t>(uTotal / 2, cuMaxImageSize - std::min(uTotal, cuMaxImageSize))
                                   : 0;
        // With a total of 1000 and growth room switched on, the block gets 1500 bytes: 1000 belong
        // to the image and 500 are unused area, which the branch above hands out at the next
        // growths.
        uint8_t* p = uTotal <= cuMaxImageSize
                         ? static_cast<uint8_t*>(ResizeBlobImage(m_pSerializedBlob, static_cast<size_t>(uTotal + uRoom)))
                         : nullptr;
        if (!p)
            throw std::runtime_error(cszEnsureRealloc);
        // Clears from the end of the used bytes, since the bytes a resized block gains are
        // undefined and the spare must be zeros.
        std::memset(p + uUsed, 0, static_cast<size_t>(uTotal - uUsed));
        WriteU32(p + 6, static_cast<uint32_t>(uTotal - uUsed));
        m_uExactSizeOfMallocedSerializedBlob = static_cast<uint32_t>(uTotal + uRoom);
        m_uSizeOfUnusedOwnedBlobArea = static_cast<uint32_t>(uRoom);
        RepointChildren(p);
        break;
    }
    case eChildBlobReferingToMemoryInParent:
    {
        ASSERT_PRE_CONDITION("Child blob has a parent", m_pParentBlob);
        // A child gains room inside its field. With used 50, spare 10 and required 30, the parent
        // must provide 20 bytes of its own spare, which are then moved from behind the parent's
        // last field into this one.
        const uint32_t uGrowth = uRequiredSpare > uSpare ? uRequiredSpare - uSpare : 0;
        if (uMargin > cuMaxImageSize)
            throw std::runtime_error(cszEnsureRealloc);
        // Called even when uGrowth is 0, so that a copy-on-write root at the top takes its own
        // copy before the child is written to.
        m_pParentBlob->RecursivelyEnsureSizeOfSpareCapacity(uGrowth, static_cast<uint32_t>(uMargin));
        if (uGrowth)
        {
            // Widens this child's field by uGrowth and shifts the fields behind it. The parent's
            // used size grows and its spare shrinks by the same amount.
            m_pParentBlob->MoveFollowingFieldsBy(m_iterIndexEntryInParent, uGrowth);
            // The parent re-pointed this child if its image moved.
            std::memset(m_pSerializedBlob + uUsed + uSpare, 0, uGrowth);
            WriteU32(m_pSerializedBlob + 6, uSpare + uGrowth);
        }
        break;
    }
    default:
        ASSERT_PRE_CONDITION("Valid m_eMemoryOwnership", false);
        break;
    }
}

void CMultiFieldBlob::MoveFollowingFields(IndexPos_t iterIndex, int32_t nDisplacement)
{
    MoveFollowingFieldsBy(iterIndex, nDisplacement);
}

void CMultiFieldBlob::MoveFollowingFieldsBy(IndexPos_t iterIndex, int64_t nDisplacement)
{
    const CLayoutChange change(this);
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid iterIndex", IsValidIndexIterator(iterIndex));
    // A positive displacement opens a gap at the end of the field's data, a negative one cuts
    // bytes off that end, and minus the whole field removes it. The fields behind it in the image
    // are shifted as one piece. The image as a whole keeps its length: with used 100 and spare 20,
    // a displacement of 8 gives 108 and 12.
    const uint32_t uOffset = m_vecSortedFieldHeaderOffsets[iterIndex].m_uOffset;
    uint8_t* pHeader = m_pSerializedBlob + uOffset;
    const uint16_t uName = ReadU16(pHeader);
    const uint32_t uData = ReadU32(pHeader + 2);
    const uint64_t uWholeField = cuSizeOfFieldHeader + static_cast<uint64_t>(uName) + uData;
    const uint32_t uUsed = ImageSize(m_pSerializedBlob);
    const uint32_t uSpare = ImageSpare(m_pSerializedBlob);
    // A field with a 4-byte name and 10 data bytes is 20 bytes long, so -20 removes it while
    // anything down to -10 shortens its data.
    const bool bRemoveWholeField = nDisplacement < 0 && static_cast<uint64_t>(-nDisplacement) == uWholeField;
    ASSERT_PRE_CONDITION("Valid nDisplacement",
                         nDisplacement >= 0 ? static_cast<uint64_t>(nDisplacement) <= uSpare
                                            : (static_cast<uint64_t>(-nDisplacement) <= uData || bRemoveWholeField));
    if (nDisplacement == 0)
        return;
    const uint32_t uFieldEnd = static_cast<uint32_t>(uOffset + uWholeField);
    std::memmove(m_pSerializedBlob + uFieldEnd + nDisplacement, m_pSerializedBlob + uFieldEnd, uUsed - uFieldEnd);
    for (IndexPos_t i = 0; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
    {
        TIndexEntry& entry = m_vecSortedFieldHeaderOffsets[i];
        // The index is in name order, not image order, so every entry has to be tested by its
        // offset.
        if (entry.m_uOffset <= uOffset)
            continue;
        // The offset is corrected first, because FieldDataAt reads the moved header through it to
        // find the child's new place.
        entry.m_uOffset = static_cast<uint32_t>(entry.m_uOffset + nDisplacement);
        if (entry.m_pChildBlob)
            entry.m_pChildBlob->RepointChildren(FieldDataAt(i));
    }
    const uint32_t uNewUsed = static_cast<uint32_t>(uUsed + nDisplacement);
    // The bytes vacated at the end become spare, which is kept zeroed so that old field data does
    // not leave with the image.
    if (nDisplacement < 0)
        std::memset(m_pSerializedBlob + uNewUsed, 0, static_cast<size_t>(-nDisplacement));
    // After a whole field was removed, pHeader names the field that moved into its place, or the
    // cleared tail, so nothing may be written there.
    if (!bRemoveWholeField)
        WriteU32(pHeader + 2, static_cast<uint32_t>(uData + nDisplacement));
    SetSizeOfSerializedBlobInBlobHeader(uNewUsed);
    WriteU32(m_pSerializedBlob + 6, static_cast<uint32_t>(uSpare - nDisplacement));
}

void CMultiFieldBlob::RepointChildren(uint8_t* pNewSerializedBlobInsideParent)
{
    // Noted once the blob is in its new image: the old one may be gone (a root's image that
    // grew, which its children still point into).
    m_pSerializedBlob = pNewSerializedBlobInsideParent;
    const CLayoutChange change(this);
    // An encoded or collapsed blob has no readable fields to find its children by; they get their
    // pointers when it is decoded.
    if (!m_uNumRegisteredChildren || !IsPlainAndNotCollapsed())
        return;
    for (IndexPos_t i = 0; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
        if (m_vecSortedFieldHeaderOffsets[i].m_pChildBlob)
            m_vecSortedFieldHeaderOffsets[i].m_pChildBlob->RepointChildren(FieldDataAt(i));
}

void CMultiFieldBlob::RecursivelyTrimSpareCapacity(uint32_t uTargetSpare)
{
    const CLayoutChange change(this);
    CMultiFieldBlob* pBlob = this;
    uint32_t uTarget = uTargetSpare;
    while (pBlob)
    {
        CMultiFieldBlob* pParent = pBlob->m_pParentBlob;
        // The parent's spare is noted before the move, because shortening the child's field adds
        // the excess to it. It becomes the parent's own target in the next round, so the excess
        // goes up to the root and each ancestor ends with the spare it had. Example: child spare
        // 50, target 10; the parent's 5 becomes 45 and is trimmed to 5 again.
        const uint32_t uParentSpare = pParent ? ImageSpare(pParent->m_pSerializedBlob) : 0;
        const uint32_t uSpare = ImageSpare(pBlob->m_pSerializedBlob);
        if (uSpare > uTarget)
        {
            const uint32_t uExcess = uSpare - uTarget;
            if (pParent)
            {
                pParent->MoveFollowingFieldsBy(pBlob->m_iterIndexEntryInParent, -static_cast<int64_t>(uExcess));
            }
            else
            {
                ASSERT_PRE_CONDITION("Root owns its image",
                                     pBlob->m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob);
                // The root has no parent to give the bytes to, so they stay in its block as unused
                // area for a later growth.
                pBlob->m_uSizeOfUnusedOwnedBlobArea += uExcess;
            }
            WriteU32(pBlob->m_pSerializedBlob + 6, uTarget);
        }
        pBlob = pParent;
        uTarget = uParentSpare;
    }
}

// ---------------------------------------------------------------------------------------------
// Preparing for access

void CMultiFieldBlob::RecursivelyPrepareForAccess(ECacheCommand eCacheCommand, uint8_t u8DescendantNeedsPreprocessing,
                                                  uint8_t u8IgnoreOwnAutoPreprocessCode)
{
    // Tested before it is set, so that a read with nothing to change does not move the epoch and
    // cost every tree its kept answers.
    if (u8DescendantNeedsPreprocessing && !m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization)
    {
        NoteStateChange();
        m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization = 1;
    }
    // Ancestors go first: this blob's bytes lie in the parent's image, and decoding the parent
    // gives a collapsed child its image pointer back. Only then can the child decode its own
    // field.
    if (m_pParentBlob)
    {
        // Tells the parent that something below it has a form of its own. A blob about to become
        // plaintext passes u8IgnoreOwnAutoPreprocessCode so that its old setting does not count.
        const uint8_t u8ForParent = (u8DescendantNeedsPreprocessing ||
                                     (m_eAutoPreprocessCode != ePlaintext && !u8IgnoreOwnAutoPreprocessCode))
                                        ? 1
                                        : 0;
        m_pParentBlob->RecursivelyPrepareForAccess(eCacheCommand, u8ForParent, 0);
    }
    // An image with code 'P' still needs undoing when the cache holds the plaintext, since it then
    // stands for the compressed form.
    if (m_pSerializedBlob && (m_pSerializedBlob[1] != 'P' || CacheHoldsPlaintext()))
        UnpreprocessBlob(nullptr);
    if (eCacheCommand == eInvalidateCachedPreprocessedVersions)
        InvalidateCachedPreprocessedVersion();
}

void CMultiFieldBlob::InvalidateCachedPreprocessedVersion()
{
    const CStateChange change(this);
    // This pointer leads to the caller's image, so it is dropped and not freed. An owned cache
    // block stays allocated, all of it counted as unused, and can be filled again at the next
    // encoding.
    if (m_eCacheState == eCachePtrIsCopyOnWritePreprocessedVersion)
    {
        m_pCachedSerializedBlob = nullptr;
        m_uSizeOfMallocedCache = 0;
    }
    m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache;
    m_eCacheState = eCacheEmpty;
}

// ---------------------------------------------------------------------------------------------
// Reading

const uint8_t* CMultiFieldBlob::GetFieldData(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                             uint32_t* pReturnSizeOfFieldData, index_iterator* pReturnIter)
{
    Invariant();
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfFieldData", pReturnSizeOfFieldData);
    // Decoding may move the image, so the search starts after it. The pointer returned leads into
    // the image and holds until the next change or serialization of the tree.
    RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    Invariant();
    IndexPos_t pos = 0;
    const uint8_t* p = InternalFindFieldData(uSizeOfFieldName, pFieldName, pReturnSizeOfFieldData, &pos);
    // A missing field gives the end iterator, not the insert position that the search reports.
    if (pReturnIter)
        *pReturnIter = index_iterator(this, p ? pos : static_cast<IndexPos_t>(m_vecSortedFieldHeaderOffsets.size()));
    return p;
}

const uint8_t* CMultiFieldBlob::GetFieldData(uint32_t uNumericFieldId, uint32_t* pReturnSizeOfFieldData,
                                             index_iterator* pReturnIter)
{
    uint8_t name[4];
    std::memcpy(name, &uNumericFieldId, 4);
    return GetFieldData(4, name, pReturnSizeOfFieldData, pReturnIter);
}

const uint8_t* CMultiFieldBlob::GetFieldDataAtIndex(const index_iterator& iter, uint32_t* pReturnSizeOfFieldData) const
{
    Invariant();
    ASSERT_PRE_CONDITION("Iterator on this blob", iter.m_pBlob == this);
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid iterator", IsValidIndexIterator(iter.m_iterIndex));
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfFieldData", pReturnSizeOfFieldData);
    *pReturnSizeOfFieldData = ReadU32(FieldHeaderAt(iter.m_iterIndex) + 2);
    return FieldDataAt(iter.m_iterIndex);
}

std::string CMultiFieldBlob::GetFieldDataAsCString(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                                   index_iterator* pReturnIter)
{
    uint32_t uSize = 0;
    const uint8_t* p = GetFieldData(uSizeOfFieldName, pFieldName, &uSize, pReturnIter);
    // A missing field reads as an empty string, while a field that exists without a final zero is
    // an error.
    if (!p)
        return std::string();
    if (uSize == 0 || p[uSize - 1] != 0)
        throw CStringFieldNotTerminatedException("GetFieldDataAsCString(s,p) zero-length or not null-terminated");
    // The stored terminator is left out: "abc" is a field of 4 bytes and gives 3 characters. Zeros
    // inside the data are kept.
    return std::string(reinterpret_cast<const char*>(p), uSize - 1);
}

std::string CMultiFieldBlob::GetFieldDataAsCStringById(uint32_t uNumericFieldId, index_iterator* pReturnIter)
{
    uint8_t name[4];
    std::memcpy(name, &uNumericFieldId, 4);
    return GetFieldDataAsCString(4, name, pReturnIter);
}

const char* CMultiFieldBlob::GetFieldDataAsCString(const index_iterator& iter) const
{
    uint32_t uSize = 0;
    const uint8_t* p = GetFieldDataAtIndex(iter, &uSize);
    if (uSize == 0 || p[uSize - 1] != 0)
        throw CStringFieldNotTerminatedException("GetFieldDataAsCString() zero-length or not null-terminated");
    return reinterpret_cast<const char*>(p);
}

const uint8_t* CMultiFieldBlob::GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion)
{
    Invariant();
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfSerializedVersion", pReturnSizeOfSerializedVersion);
    // A collapsed blob has no image because an ancestor is serialized; preparing decodes that
    // ancestor and restores it.
    if (!m_pSerializedBlob)
        RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
    // A blob with a compressed or encrypted form is left in that form. The next access brings the
    // cached plaintext back, so the pointer returned is good only until then.
    PreprocessBlob();
    *pReturnSizeOfSerializedVersion = ImageSize(m_pSerializedBlob) + ImageSpare(m_pSerializedBlob);
    Invariant();
    return m_pSerializedBlob;
}

// ---------------------------------------------------------------------------------------------
// Changing

CMultiFieldBlob::CFieldValue::CFieldValue(uint32_t uNumericFieldId, uint32_t uSizeOfFieldData, const uint8_t* pFieldData)
    : m_sFieldName(reinterpret_cast<const char*>(&uNumericFieldId), 4),
      m_uSizeOfFieldName(0),
      m_pFieldName(nullptr),
      m_uSizeOfFieldData(uSizeOfFieldData),
      m_pFieldData(pFieldData)
{
    // The name is kept in the string alone. AddFields takes pointer and length from it later,
    // since a pointer taken now could go bad when the object is copied or moved within a vector.
    ASSERT_PRE_CONDITION("Valid field data", pFieldData || uSizeOfFieldData == 0);
}

CMultiFieldBlob::IndexPos_t CMultiFieldBlob::InternalInsertField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                                                 uint32_t uSizeOfFieldData, const uint8_t* pFieldData,
                                                                 IndexPos_t iterInsertPositionInIndex,
                                                                 uint32_t uAdditionalGrowth)
{
    const CLayoutChange change(this);
    ASSERT_PRE_CONDITION("Valid field name", uSizeOfFieldName >= 1 && pFieldName);
    ASSERT_PRE_CONDITION("Valid field data", pFieldData || uSizeOfFieldData == 0);
    ASSERT_PRE_CONDITION("Valid insert position", IsValidIndexIteratorAllowingEnd(iterInsertPositionInIndex));
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    // A field with a 4-byte name and 10 bytes of data takes 6 + 4 + 10 = 20 bytes. The sum is made
    // in 64 bits and checked before it is narrowed.
    const uint64_t uField = cuSizeOfFieldHeader + static_cast<uint64_t>(uSizeOfFieldName) + uSizeOfFieldData;
    if (uField > cuMaxImageSize)
        throw std::runtime_error(cszEnsureRealloc);
    // Has to come before any pointer into the image is taken, because it may move the image and
    // re-point the whole tree.
    RecursivelyEnsureSizeOfSpareCapacity(static_cast<uint32_t>(uField), uAdditionalGrowth);
    const uint32_t uUsed = ImageSize(m_pSerializedBlob);
    // The bytes go to the end of the used part while the entry goes to its place by name, so
    // adding a field moves no other field of this image.
    m_vecSortedFieldHeaderOffsets.insert(m_vecSortedFieldHeaderOffsets.begin() + iterInsertPositionInIndex,
                                         TIndexEntry{uUsed, nullptr});
    RelinkChildrenFrom(iterInsertPositionInIndex + 1);
    uint8_t* p = m_pSerializedBlob + uUsed;
    WriteU16(p, uSizeOfFieldName);
    WriteU32(p + 2, uSizeOfFieldData);
    std::memcpy(p + cuSizeOfFieldHeader, pFieldName, uSizeOfFieldName);
    if (uSizeOfFieldData)
        std::memcpy(p + cuSizeOfFieldHeader + uSizeOfFieldName, pFieldData, uSizeOfFieldData);
    SetSizeOfSerializedBlobInBlobHeader(static_cast<uint32_t>(uUsed + uField));
    WriteU32(m_pSerializedBlob + 6, static_cast<uint32_t>(ImageSpare(m_pSerializedBlob) - uField));
    return iterInsertPositionInIndex;
}

CMultiFieldBlob::IndexPos_t CMultiFieldBlob::InternalAddField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                                              uint32_t uSizeOfFieldData, const uint8_t* pFieldData,
                                                              uint32_t uAdditionalGrowth)
{
    uint32_t uExisting = 0;
    IndexPos_t pos = 0;
    // The search that rules out a duplicate also gives the insert position.
    if (InternalFindFieldData(uSizeOfFieldName, pFieldName, &uExisting, &pos))
        throw CFieldAlreadyExistsException("CMultiFieldBlob::AddField(): Field already exists");
    return InternalInsertField(uSizeOfFieldName, pFieldName, uSizeOfFieldData, pFieldData, pos, uAdditionalGrowth);
}

void CMultiFieldBlob::AddField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName, uint32_t uSizeOfFieldData,
                               const uint8_t* pFieldData, uint32_t uAdditionalGrowth)
{
    Invariant();
    ASSERT_PRE_CONDITION("Valid field name", uSizeOfFieldName >= 1 && pFieldName);
    // Taken before the first change, while the findings of the last check still describe this
    // blob.
    const TGrowth growth = BeginGrowth();
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 0, 0);
    const IndexPos_t pos = InternalAddField(uSizeOfFieldName, pFieldName, uSizeOfFieldData, pFieldData, uAdditionalGrowth);
    // Lets the check below look at the new field and the children from its position on instead of
    // the whole blob.
    EndGrowth(growth, pos);
    Invariant();
}

void CMultiFieldBlob::AddField(uint32_t uNumericFieldId, uint32_t uSizeOfFieldData, const uint8_t* pFieldData,
                               uint32_t uAdditionalGrowth)
{
    uint8_t name[4];
    std::memcpy(name, &uNumericFieldId, 4);
    AddField(4, name, uSizeOfFieldData, pFieldData, uAdditionalGrowth);
}

void CMultiFieldBlob::AddFieldAsCString(uint32_t uNumericFieldId, const std::string& sValue)
{
    if (sValue.size() >= cuMaxImageSize)
        throw std::runtime_error(cszEnsureRealloc);
    AddField(uNumericFieldId, static_cast<uint32_t>(sValue.size() + 1), reinterpret_cast<const uint8_t*>(sValue.c_str()), 0);
}

void CMultiFieldBlob::AddFields(std::vector<CFieldValue>& vecFields, uint32_t uAdditionalGrowth)
{
    const CLayoutChange change(this);
    Invariant();
    const size_t uOldCount = m_vecSortedFieldHeaderOffsets.size();
    // With the room reserved here, the push_back calls below do not reallocate, and so do not fail
    // halfway through writing the fields.
    m_vecSortedFieldHeaderOffsets.reserve(uOldCount + vecFields.size());
    // Kept so that a duplicate can put the index back exactly as it was.
    const std::vector<TIndexEntry> vecOldIndex(m_vecSortedFieldHeaderOffsets);
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 0, 0);

    // The fields are sized first, so the image grows once however many there are: two fields of 20
    // and 30 bytes ask for a spare of 50.
    uint64_t uTotal = 0;
    for (CFieldValue& field : vecFields)
    {
        // The pointers into the strings are taken now, while the vector stays put. They are
        // written into the caller's vector, which is why it is not const.
        if (!field.m_sFieldName.empty())
        {
            ASSERT_PRE_CONDITION("Valid field name", field.m_sFieldName.size() <= 0xFFFF);
            field.m_uSizeOfFieldName = static_cast<uint16_t>(field.m_sFieldName.size());
            field.m_pFieldName = reinterpret_cast<const uint8_t*>(field.m_sFieldName.data());
        }
        // String data is stored with its terminator. An empty string leaves m_pFieldData and its
        // size as the caller set them.
        if (!field.m_sFieldData.empty())
        {
            field.m_uSizeOfFieldData = static_cast<uint32_t>(field.m_sFieldData.size() + 1);
            field.m_pFieldData = reinterpret_cast<const uint8_t*>(field.m_sFieldData.c_str());
        }
        ASSERT_PRE_CONDITION("Valid field name", field.m_uSizeOfFieldName >= 1 && field.m_pFieldName);
        ASSERT_PRE_CONDITION("Valid field data", field.m_pFieldData || field.m_uSizeOfFieldData == 0);
        uTotal += cuSizeOfFieldHeader + static_cast<uint64_t>(field.m_uSizeOfFieldName) + field.m_uSizeOfFieldData;
    }
    if (uTotal > cuMaxImageSize)
        throw std::runtime_error(cszEnsureRealloc);
    RecursivelyEnsureSizeOfSpareCapacity(static_cast<uint32_t>(uTotal), uAdditionalGrowth);

    const uint32_t uUsed = ImageSize(m_pSerializedBlob);
    uint32_t uOffset = uUsed;
    for (const CFieldValue& field : vecFields)
    {
        // The fields are written into the spare area while the header still carries the old sizes,
        // so until the duplicate check has passed they are no part of the image.
        uint8_t* p = m_pSerializedBlob + uOffset;
        WriteU16(p, field.m_uSizeOfFieldName);
        WriteU32(p + 2, field.m_uSizeOfFieldData);
        std::memcpy(p + cuSizeOfFieldHeader, field.m_pFieldName, field.m_uSizeOfFieldName);
        if (field.m_uSizeOfFieldData)
            std::memcpy(p + cuSizeOfFieldHeader + field.m_uSizeOfFieldName, field.m_pFieldData, field.m_uSizeOfFieldData);
        m_vecSortedFieldHeaderOffsets.push_back(TIndexEntry{uOffset, nullptr});
        uOffset += cuSizeOfFieldHeader + field.m_uSizeOfFieldName + field.m_uSizeOfFieldData;
    }
    // Sorting old and new entries together finds a clash among the new fields as well as with an
    // existing one.
    SortIndex();
    const CTestEqualityOfTFieldHeaderOffsetsByFieldName equal(this);
    if (std::adjacent_find(m_vecSortedFieldHeaderOffsets.begin(), m_vecSortedFieldHeaderOffsets.end(), equal) !=
        m_vecSortedFieldHeaderOffsets.end())
    {
        // The old order is restored from the copy, and the children are then linked to their old
        // positions again.
        std::copy(vecOldIndex.begin(), vecOldIndex.end(), m_vecSortedFieldHeaderOffsets.begin());
        m_vecSortedFieldHeaderOffsets.resize(uOldCount);
        RelinkChildrenFrom(0);
        // Spare capacity leaves the process with every image: no trace of the refused fields.
        std::memset(m_pSerializedBlob + uUsed, 0, static_cast<size_t>(uTotal));
        // Gives back the room made for the refused fields; anything above the blob's normal extra
        // spare goes up to the root's unused area.
        RecursivelyTrimSpareCapacity(m_uSizeOfExtraSpareCapacityOnGrowth);
        Invariant();
        throw CFieldAlreadyExistsException("CMultiFieldBlob::AddFields(): duplicate field name");
    }
    RelinkChildrenFrom(0);
    SetSizeOfSerializedBlobInBlobHeader(static_cast<uint32_t>(uUsed + uTotal));
    WriteU32(m_pSerializedBlob + 6, static_cast<uint32_t>(ImageSpare(m_pSerializedBlob) - uTotal));
    Invariant();
}

void CMultiFieldBlob::UpdateField(IndexPos_t iterIndex, uint32_t uNewSizeOfFieldData, const uint8_t* pNewFieldData,
                                  uint32_t uAdditionalGrowth)
{
    const CLayoutChange change(this);
    ASSERT_PRE_CONDITION("Valid iterIndex", IsValidIndexIterator(iterIndex));
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid field data", pNewFieldData || uNewSizeOfFieldData == 0);
    // A child works directly on these bytes, with its own index into them, so replacing them under
    // it is refused.
    if (m_vecSortedFieldHeaderOffsets[iterIndex].m_pChildBlob)
        throw CAttemptToUpdateFieldWithRegisteredChildException();
    DEBUG_ASSERT(IsIndexedFieldHeader(FieldHeaderAt(iterIndex)));
    const uint32_t uOld = ReadU32(FieldHeaderAt(iterIndex) + 2);
    // Signed and 64 bits wide: growing from 10 to 25 gives 15, shrinking from 25 to 10 gives -15.
    const int64_t nDelta = static_cast<int64_t>(uNewSizeOfFieldData) - uOld;
    if (nDelta > static_cast<int64_t>(cuMaxImageSize))
        throw std::runtime_error(cszEnsureRealloc);
    // Only growth needs spare, but the call is made for shrinking too, so that a copy-on-write
    // image is copied before it is changed.
    RecursivelyEnsureSizeOfSpareCapacity(nDelta > 0 ? static_cast<uint32_t>(nDelta) : 0, uAdditionalGrowth);
    MoveFollowingFieldsBy(iterIndex, nDelta);
    if (uNewSizeOfFieldData)
        std::memcpy(FieldDataAt(iterIndex), pNewFieldData, uNewSizeOfFieldData);
}

void CMultiFieldBlob::AddOrUpdateField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                       uint32_t uNewSizeOfFieldData, const uint8_t* pNewFieldData)
{
    Invariant();
    ASSERT_PRE_CONDITION("Valid field name", uSizeOfFieldName >= 1 && pFieldName);
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 0, 0);
    uint32_t uExisting = 0;
    IndexPos_t pos = 0;
    if (InternalFindFieldData(uSizeOfFieldName, pFieldName, &uExisting, &pos))
        UpdateField(pos, uNewSizeOfFieldData, pNewFieldData, 0);
    else
        InternalInsertField(uSizeOfFieldName, pFieldName, uNewSizeOfFieldData, pNewFieldData, pos, 0);
    Invariant();
}

void CMultiFieldBlob::ResetRegisteredChildTree(CMultiFieldBlob* pChild)
{
    // Deepest first: the blobs below give up their fields before the blob that holds them is
    // emptied. Assigning the empty blob swaps the contents with a temporary, whose destructor
    // takes the registration out of the parent, so pChild ends as an empty root that its holder
    // can still use.
    for (IndexPos_t i = 0; i < pChild->m_vecSortedFieldHeaderOffsets.size(); ++i)
        if (pChild->m_vecSortedFieldHeaderOffsets[i].m_pChildBlob)
            ResetRegisteredChildTree(pChild->m_vecSortedFieldHeaderOffsets[i].m_pChildBlob);
    *pChild = sc_EmptyBlob;
}

void CMultiFieldBlob::DeleteField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName)
{
    Invariant();
    ASSERT_PRE_CONDITION("Valid field name", uSizeOfFieldName >= 1 && pFieldName);
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 0, 0);
    uint32_t uData = 0;
    IndexPos_t pos = 0;
    if (!InternalFindFieldData(uSizeOfFieldName, pFieldName, &uData, &pos))
    {
        Invariant();
        return;
    }
    const CLayoutChange change(this);
    // Views on the field, and on anything inside it, are detached before its bytes go.
    if (m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob)
        ResetRegisteredChildTree(m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob);
    RecursivelyEnsureSizeOfSpareCapacity(0, 0);
    const int64_t nWhole = cuSizeOfFieldHeader + static_cast<int64_t>(uSizeOfFieldName) + uData;
    // Minus the whole field, header and name included, which MoveFollowingFieldsBy takes as
    // removal. The index entry is erased only afterwards, since the move finds the field through
    // it.
    MoveFollowingFieldsBy(pos, -nWhole);
    m_vecSortedFieldHeaderOffsets.erase(m_vecSortedFieldHeaderOffsets.begin() + pos);
    RelinkChildrenFrom(pos);
    Invariant();
}

void CMultiFieldBlob::DeleteField(const std::string& sFieldName)
{
    ASSERT_PRE_CONDITION("Valid field name", !sFieldName.empty() && sFieldName.size() <= 0xFFFF);
    DeleteField(static_cast<uint16_t>(sFieldName.size()), reinterpret_cast<const uint8_t*>(sFieldName.data()));
}

void CMultiFieldBlob::AddField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName, CMultiFieldBlob* pNewChildBlob,
                               uint8_t u8ReplaceIfExists)
{
    Invariant();
    ASSERT_PRE_CONDITION("Valid field name", uSizeOfFieldName >= 1 && pFieldName);
    // The blob handed over must be a root: a child works in another parent's image and cannot be
    // in two trees.
    ASSERT_PRE_CONDITION("Valid pNewChildBlob", pNewChildBlob && !pNewChildBlob->m_pParentBlob);
    if (!pNewChildBlob || pNewChildBlob->m_pParentBlob)
        return;
    {
        // A blob must not become a descendant of its own tree. The new child has no parent, so
        // it is a root: of this tree only when it is this tree's root, and every blob below it
        // reaches it, not this tree's root, through its one line of parents. Looking for it
        // among all the blobs of both trees would cost each added key of a large registry a
        // walk of the whole tree more.
        const CMultiFieldBlob* pRoot = this;
        while (pRoot->m_pParentBlob)
            pRoot = pRoot->m_pParentBlob;
        ASSERT_CLASS_INVARIANT("Blob not already in hierachy", pRoot != pNewChildBlob);
        if (pRoot == pNewChildBlob)
            return;
    }
    const TGrowth growth = BeginGrowth();
    // Replacing an existing field is no growth; EndGrowth is meant for fields added at the end of
    // the image.
    bool bInserted = false;
    IndexPos_t pos = 0;
    {
        const CLayoutChange change(this);
        RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
        uint32_t uExisting = 0;
        const bool bExists = InternalFindFieldData(uSizeOfFieldName, pFieldName, &uExisting, &pos) != nullptr;
        if (bExists && !u8ReplaceIfExists)
            throw CFieldAlreadyExistsException("CMultiFieldBlob::AddField(pNewChild): duplicate field name");

        CMultiFieldBlob& child = *pNewChildBlob;
        // The child's bytes are copied in plaintext; its own encoding is applied when the tree is
        // serialized.
        child.RecursivelyPrepareForAccess(eKeepCachedPreprocessedVersions, 0, 0);
        // If the child or anything below it still has to be encoded, every blob from here to the
        // root must know that it has children to encode first.
        const uint8_t u8Descendant =
            (child.m_eAutoPreprocessCode != ePlaintext || child.AnyDescendantsNeedPreprocessingBeforeSerialization()) ? 1 : 0;
        // The duplicate check has passed, so the cached serialized forms go now and not earlier.
        RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, u8Descendant, 0);
        const uint32_t uChildSpare = ImageSpare(child.m_pSerializedBlob);
        // A child wanting 50 bytes of extra spare and having 20 asks for 30 more. They are added
        // as margin to this blob's growth, not to the field.
        const uint32_t uGrowth =
            child.m_uSizeOfExtraSpareCapacityOnGrowth > uChildSpare ? child.m_uSizeOfExtraSpareCapacityOnGrowth - uChildSpare : 0;
        // The spare goes into the field along with the used bytes, so that the field size equals
        // used size plus spare, as the rules for a child demand.
        const uint64_t uImage = static_cast<uint64_t>(ImageSize(child.m_pSerializedBlob)) + uChildSpare;
        if (bExists)
        {
            // UpdateField refuses a field with a registered child, so the blob that worked on it
            // is emptied and detached first.
            if (m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob)
                ResetRegisteredChildTree(m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob);
            UpdateField(pos, static_cast<uint32_t>(uImage), child.m_pSerializedBlob, uGrowth);
        }
        else
        {
            pos = InternalInsertField(uSizeOfFieldName, pFieldName, static_cast<uint32_t>(uImage), child.m_pSerializedBlob,
                                      pos, uGrowth);
            bInserted = true;
        }
        // Adopt: the child now works on its field in this image.
        if (child.m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob)
            FreeBlobImage(child.m_pSerializedBlob);
        // A cache pointer to a caller's image is allowed only for a blob that owns its current
        // image, which the child no longer does. A cache block of its own is kept.
        if (child.m_eCacheState == eCachePtrIsCopyOnWritePreprocessedVersion)
            child.InvalidateCachedPreprocessedVersion();
        // The child object itself stays the caller's; only its bytes now live in this image, and
        // it must be destroyed before this blob.
        child.m_eMemoryOwnership = eChildBlobReferingToMemoryInParent;
        child.m_uExactSizeOfMallocedSerializedBlob = 0;
        child.m_uSizeOfUnusedOwnedBlobArea = 0;
        child.m_pParentBlob = this;
        child.m_iterIndexEntryInParent = pos;
        // Its checks are this tree's now.
        child.m_vecDueChecks.clear();
        child.m_uTreeCheckedAt = 0;
        // Registered before the new address is passed on, so the change noted there already finds
        // the child in its place.
        m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob = &child;
        ++m_uNumRegisteredChildren;
        ChildrenChanged();
        // The child moves from its old image to the copy in this one and takes its own children
        // along.
        child.RepointChildren(FieldDataAt(pos));
    }
    // Noted once every change of this blob is over: the change scope's end is one.
    if (bInserted)
        EndGrowth(growth, pos);
    Invariant();
}

void CMultiFieldBlob::AddField(const std::string& sFieldName, CMultiFieldBlob* pNewChildBlob)
{
    ASSERT_PRE_CONDITION("Valid field name", !sFieldName.empty() && sFieldName.size() <= 0xFFFF);
    AddField(static_cast<uint16_t>(sFieldName.size()), reinterpret_cast<const uint8_t*>(sFieldName.data()),
             pNewChildBlob, 0);
}

void CMultiFieldBlob::SetAutoPreprocessAES128(const uint8_t* pAESSessionKey, const uint8_t* pAESIV)
{
    const CStateChange change(this);
    Invariant();
    ASSERT_PRE_CONDITION("Valid key and IV", pAESSessionKey && pAESIV);
    if (m_eAutoPreprocessCode == eAES128 && std::memcmp(m_AESSessionKey, pAESSessionKey, 16) == 0 &&
        std::memcmp(m_AESIV, pAESIV, 16) == 0)
        return;
    // The call below passes 1 so that the ancestors learn of the new form, but that sets the flag
    // on this blob too, though nothing changed about its descendants. The old value is put back
    // afterwards.
    const uint8_t u8Saved = m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization;
    // Done while the old settings are in place, since they belong to the image and cache that are
    // being undone.
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 1, 0);
    m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization = u8Saved;
    std::memcpy(m_AESSessionKey, pAESSessionKey, 16);
    std::memcpy(m_AESIV, pAESIV, 16);
    m_eAutoPreprocessCode = eAES128;
    Invariant();
}

void CMultiFieldBlob::SetAutoPreprocessZLib(uint16_t u16ZLibCompressionLevel)
{
    const CStateChange change(this);
    Invariant();
    ASSERT_PRE_CONDITION("Valid u16ZLibCompressionLevel", u16ZLibCompressionLevel >= 1 && u16ZLibCompressionLevel <= 9);
    if (m_eAutoPreprocessCode == eZLibCompressed && m_u16AutoZLibCompressionLevel == u16ZLibCompressionLevel)
        return;
    const uint8_t u8Saved = m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization;
    // Brings back the plaintext and drops a form made at another level or by encryption; the level
    // takes effect at the next PreprocessBlob.
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 1, 0);
    m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization = u8Saved;
    m_u16AutoZLibCompressionLevel = u16ZLibCompressionLevel;
    m_eAutoPreprocessCode = eZLibCompressed;
    Invariant();
}

void CMultiFieldBlob::SetAutoPreprocessPlaintext()
{
    const CStateChange change(this);
    Invariant();
    if (m_eAutoPreprocessCode == ePlaintext)
        return;
    // The last argument keeps this blob's old form from being reported upwards. A flag already set
    // in an ancestor stays, which costs it a look at its children and nothing else.
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions,
                                m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization, 1);
    m_eAutoPreprocessCode = ePlaintext;
    std::memset(m_AESSessionKey, 0, 16);
    std::memset(m_AESIV, 0, 16);
    m_u16AutoZLibCompressionLevel = 0;
    Invariant();
}

// ---------------------------------------------------------------------------------------------
// Compressed and encrypted forms

void CMultiFieldBlob::EnsureCacheCapacity(uint32_t uSize, bool bZeroFresh)
{
    const CStateChange change(this);
    if (m_pCachedSerializedBlob && m_uSizeOfMallocedCache >= uSize)
        return;
    uint8_t* p = nullptr;
    // A zeroed block is asked for only when there is none to resize; a reused or resized one has
    // to be cleared by the caller.
    if (!m_pCachedSerializedBlob && bZeroFresh)
        p = static_cast<uint8_t*>(AllocateZeroedBlobImage(uSize));
    else
        p = static_cast<uint8_t*>(ResizeBlobImage(m_uSizeOfMallocedCache ? m_pCachedSerializedBlob : nullptr, uSize));
    if (!p)
        throw std::runtime_error(cszRealloc);
    m_pCachedSerializedBlob = p;
    m_uSizeOfMallocedCache = uSize;
    // Nothing in the block counts as an image yet; the builder or decoder subtracts what it fills.
    m_uSizeOfUnusedOwnedCacheArea = uSize;
}

void CMultiFieldBlob::PreprocessBlob()
{
    CheckCacheInvariant();
    ASSERT_PRE_CONDITION("Valid m_pSerializedBlob", m_pSerializedBlob);
    // Children are encoded first, because their bytes are part of what this blob then compresses
    // or encrypts. Encoding a child can change its field's size and so this image.
    if (m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization)
    {
        const CStateChange change(this);
        for (IndexPos_t i = 0; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
            if (m_vecSortedFieldHeaderOffsets[i].m_pChildBlob)
                m_vecSortedFieldHeaderOffsets[i].m_pChildBlob->PreprocessBlob();
        // Cleared once the children are in their serialized form; preparing an encoded child for
        // access sets it again on the way up.
        m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization = 0;
    }
    // Nothing to do for a plaintext blob, for an image already encoded, or for a compressed form
    // that turned out to be the plaintext itself.
    const bool bDone = m_eAutoPreprocessCode == ePlaintext || m_pSerializedBlob[1] != 'P' ||
                       (m_eAutoPreprocessCode == eZLibCompressed && CacheHoldsPlaintext());
    if (!bDone)
    {
        const CLayoutChange change(this);
        // A form kept from the last encoding is put back without computing it again; a change in
        // between would have dropped it.
        if (!CacheHoldsPreprocessed())
        {
            DEBUG_ASSERT(m_eCacheState == eCacheEmpty);
            m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache;
            if (m_eAutoPreprocessCode == eZLibCompressed)
                BuildCompressedImage();
            else if (m_eAutoPreprocessCode == eAES128)
                BuildEncryptedImage();
            else
                ASSERT_PRE_CONDITION("Recognized m_eAutoPreprocessCode", false);
        }
        InstallPreprocessedImage();
    }
    ASSERT_POST_CONDITION("Valid m_pSerializedBlob", m_pSerializedBlob);
    ASSERT_POST_CONDITION("Iff AutoPreprocess then have cached plaintext version",
                          (m_eAutoPreprocessCode != ePlaintext) == CacheHoldsPlaintext());
    CheckCacheInvariant();
}

void CMultiFieldBlob::BuildCompressedImage()
{
    const CStateChange change(this);
    DEBUG_ASSERT(m_u16AutoZLibCompressionLevel >= 1 && m_u16AutoZLibCompressionLevel <= 9);
    const uint32_t uP = ImageSize(m_pSerializedBlob);
    const uint32_t uS = ImageSpare(m_pSerializedBlob);
    // Room for the worst case, in which deflate makes the data slightly longer, and for the
    // plaintext with its spare, which may be stored instead. With uP 5000 and uS 100 that is 5000
    // + 100 + 30 + 5 = 5135 bytes.
    const uint64_t uA = static_cast<uint64_t>(uP) + uS + 30 + uP / 999;
    if (uA > cuMaxU32)
        throw std::runtime_error(cszRealloc);
    EnsureCacheCapacity(static_cast<uint32_t>(uA), false);
    uint8_t* pCache = m_pCachedSerializedBlob;
    WriteBlobHeader(pCache, 'C', 0, 0);
    // The spare is recorded as a number and not compressed; decoding makes the zeros again. The
    // level is stored so that a decoded blob is compressed the same way next time.
    WriteU32(pCache + 10, uP);
    WriteU32(pCache + 14, uS);
    WriteU16(pCache + 18, m_u16AutoZLibCompressionLevel);
    uLongf uStream = m_uSizeOfMallocedCache - cuSizeOfCompressedPrefix;
    const int nResult = compress2(pCache + cuSizeOfCompressedPrefix, &uStream, m_pSerializedBlob, uP,
                                  m_u16AutoZLibCompressionLevel);
    // Z_BUF_ERROR is no failure here: it means that the stream did not fit, which the next test
    // treats as not worth compressing.
    if (nResult != Z_OK && nResult != Z_BUF_ERROR)
        throw CPreprocessingFailedException("ZLib compression failed");
    m_eCacheState = eCachedMallocedPreprocessedVersion;
    // An image of 100 bytes whose prefix and stream together take 100 or more is kept plain, so an
    // image marked 'C' is shorter than its plaintext; DecodeCompressedImage checks that rule.
    if (nResult == Z_BUF_ERROR || cuSizeOfCompressedPrefix + static_cast<uint64_t>(uStream) >= uP)
    {
        // Not worth it: the plaintext stands in for the compressed image.
        std::memcpy(pCache, m_pSerializedBlob, uP);
        std::memset(pCache + uP, 0, uS);
    }
    else
    {
        WriteU32(pCache + 2, static_cast<uint32_t>(cuSizeOfCompressedPrefix + uStream));
    }
    // What the image does not fill stays counted as unused, so image and unused area add up to the
    // block, as CheckCacheInvariant demands.
    m_uSizeOfUnusedOwnedCacheArea -= ImageSize(pCache) + ImageSpare(pCache);
}

void CMultiFieldBlob::BuildEncryptedImage()
{
    const CStateChange change(this);
    // The spare is encrypted along with the used bytes, so the length of the plaintext is that of
    // the whole image.
    const uint64_t uQ = static_cast<uint64_t>(ImageSize(m_pSerializedBlob)) + ImageSpare(m_pSerializedBlob);
    // Rounds up to the next multiple of 16 and adds a full block when the length is one already:
    // 100 gives 112, and 96 gives 112 too.
    const uint64_t uE = (uQ + 16) & ~static_cast<uint64_t>(15);
    const uint64_t uA = uE + cuEncryptionOverhead;
    if (uA > cuMaxU32)
        throw std::runtime_error(cszRealloc);
    DEBUG_ASSERT(uA >= uQ);
    const uint32_t uSizeQ = static_cast<uint32_t>(uQ);
    const uint32_t uSizeE = static_cast<uint32_t>(uE);
    EnsureCacheCapacity(static_cast<uint32_t>(uA), false);
    m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache;
    uint8_t* pCache = m_pCachedSerializedBlob;
    // Layout: ten header bytes, four of plaintext length, 16 of IV, the ciphertext from 30, 20 of
    // digest and zeros to the end. The used size is that of the whole encrypted image and the
    // spare is 0.
    WriteBlobHeader(pCache, 'E', static_cast<uint32_t>(uA), 0);
    WriteU32(pCache + 10, uSizeQ);
    std::memcpy(pCache + 14, m_AESIV, 16);
    EncryptCbc(m_AESSessionKey, m_AESIV, m_pSerializedBlob, uSizeQ, pCache + 30);
    // The digest covers everything from the plaintext length to the end of the ciphertext, so a
    // changed length or IV is noticed as well.
    ComputeMac(m_AESSessionKey, pCache + 10, static_cast<uint32_t>(uA - 82), pCache + 30 + uSizeE);
    std::memset(pCache + 50 + uSizeE, 0, 52);

    // Self-check: an image that does not decrypt back to this plaintext is never handed out.
    bool bRoundTrips = true;
    {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(m_AESSessionKey, 16, m_AESIV);
        uint8_t block[16];
        // Runs over whole blocks, padding included. With 100 bytes of plaintext and 112 of
        // ciphertext, the last 12 bytes have to read 12.
        for (uint32_t uAt = 0; uAt < uSizeE && bRoundTrips; uAt += 16)
        {
            dec.ProcessData(block, pCache + 30 + uAt, 16);
            for (uint32_t i = 0; i < 16; ++i)
            {
                const uint32_t uPos = uAt + i;
                const uint8_t u8Expected =
                    uPos < uSizeQ ? m_pSerializedBlob[uPos] : static_cast<uint8_t>(uSizeE - uSizeQ);
                if (block[i] != u8Expected)
                    bRoundTrips = false;
            }
        }
    }
    uint8_t digest[20];
    ComputeMac(m_AESSessionKey, pCache + 10, static_cast<uint32_t>(uA - 82), digest);
    const bool bMacMatches = std::memcmp(digest, pCache + 30 + uSizeE, 20) == 0;
    DEBUG_ASSERT(bRoundTrips);
    DEBUG_ASSERT(bMacMatches);
    if (!bRoundTrips || !bMacMatches)
        throw CPreprocessingFailedException("AES128 encryption failed its self-check");
    m_eCacheState = eCachedMallocedPreprocessedVersion;
    m_uSizeOfUnusedOwnedCacheArea -= static_cast<uint32_t>(uA);
}

void CMultiFieldBlob::UnpreprocessBlob(const uint8_t* pFirstTimeDecryptionKey)
{
    ASSERT_PRE_CONDITION("Valid m_pSerializedBlob", m_pSerializedBlob);
    ASSERT_PRE_CONDITION("Only specify pFirstTimeDecryptionKey if m_eAutoPreprocessCode == ePlaintext",
                         !pFirstTimeDecryptionKey || m_eAutoPreprocessCode == ePlaintext);
    const uint8_t u8Code = m_pSerializedBlob[1];
    if (u8Code == 'P')
    {
        // The compressed form is the plaintext itself, so current image and cache are equal and no
        // decoding is needed. The roles are changed back and the collapsed children get their
        // image pointers again.
        if (CacheHoldsPlaintext())
        {
            const CLayoutChange change(this);
            const uint32_t uSize = ImageSize(m_pSerializedBlob);
            DEBUG_ASSERT(uSize == ImageSize(m_pCachedSerializedBlob) &&
                         ImageSpare(m_pSerializedBlob) == ImageSpare(m_pCachedSerializedBlob) &&
                         std::memcmp(m_pSerializedBlob, m_pCachedSerializedBlob, uSize) == 0);
            RestoreAfterKeptPlaintext();
            RepointChildren(m_pSerializedBlob);
        }
        else if (m_eMemoryOwnership == eCopyImmediately)
        {
            const CLayoutChange change(this);
            DEBUG_ASSERT(m_eCacheState == eCacheEmpty);
            DEBUG_ASSERT(m_uNumRegisteredChildren == 0);
            // The caller's bytes are copied to an owned block with at least the extra spare, and
            // from then on the blob is an ordinary owner. With used 100, spare 0 and extra 64 the
            // block has 164 bytes.
            const uint32_t uP = ImageSize(m_pSerializedBlob);
            const uint32_t uS = std::max(ImageSpare(m_pSerializedBlob), m_uSizeOfExtraSpareCapacityOnGrowth);
            const uint64_t uTotal = static_cast<uint64_t>(uP) + uS;
            uint8_t* p = uTotal <= cuMaxImageSize ? static_cast<uint8_t*>(AllocateBlobImage(static_cast<size_t>(uTotal))) : nullptr;
            if (!p)
                throw std::runtime_error(cszPlainCopy);
            std::memcpy(p, m_pSerializedBlob, uP);
            std::memset(p + uP, 0, uS);
            WriteU32(p + 6, uS);
            m_pSerializedBlob = p;
            m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
            m_uExactSizeOfMallocedSerializedBlob = static_cast<uint32_t>(uTotal);
            m_uSizeOfUnusedOwnedBlobArea = 0;
        }
    }
    else
    {
        const CLayoutChange change(this);
        // A plaintext kept in the cache saves the decoding; otherwise the decoder for the image's
        // form fills the cache. Both ways end with the exchange below.
        if (!CacheHoldsPlaintext())
        {
            DEBUG_ASSERT(m_eCacheState == eCacheEmpty);
            m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache;
            if (u8Code == 'E')
                DecodeEncryptedImage(pFirstTimeDecryptionKey);
            else if (u8Code == 'C')
                DecodeCompressedImage();
            else
                throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Invalid m_u8PreprocessedFormatCode");
        }
        // Puts the plaintext in the place of the encoded image, which goes to the cache unless the
        // blob was made with eCopyImmediately.
        InstallPlaintextImage();
        RepointChildren(m_pSerializedBlob);
    }
    ASSERT_POST_CONDITION("Plaintext blob", m_pSerializedBlob && m_pSerializedBlob[1] == 'P');
    ASSERT_POST_CONDITION("Have handled CopyImmediately", m_eMemoryOwnership != eCopyImmediately);
    ASSERT_POST_CONDITION("Valid cache state", m_eCacheState == eCacheEmpty || CacheHoldsPreprocessed());
    CheckCacheInvariant();
}

void CMultiFieldBlob::DecodeEncryptedImage(const uint8_t* pFirstTimeDecryptionKey)
{
    const CStateChange change(this);
    if (!pFirstTimeDecryptionKey && m_eAutoPreprocessCode != eAES128)
        throw CRequiresDecryptionKeyException("CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob");
    const uint8_t* pImage = m_pSerializedBlob;
    if (ImageSpare(pImage) != 0)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad EncryptedBlob header");
    const uint32_t uT = ImageSize(pImage);
    if (uT <= cuEncryptionOverhead)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad AES128 encryption header");
    // uQ is the plaintext's length and uC the ciphertext's. Padding adds 1 to 16 bytes, so uQ has
    // to be smaller than uC.
    const uint32_t uQ = ReadU32(pImage + 10);
    const uint32_t uC = uT - cuEncryptionOverhead;
    // Ciphertext is whole blocks; anything else cannot have come from an encryptor.
    if (uQ < cuSizeOfBlobHeader || uQ >= uC || (uC % 16) != 0)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad encryption header");
    const uint8_t* pKey = pFirstTimeDecryptionKey ? pFirstTimeDecryptionKey : m_AESSessionKey;

    // Nothing decrypted is looked at before the image has proved that it comes from a holder of the key.
    uint8_t digest[20];
    // Covers the same range as in BuildEncryptedImage: from offset 10 up to the start of the
    // trailer, which begins with the digest.
    ComputeMac(pKey, pImage + 10, uT - cuSizeOfMacTrailer - 10, digest);
    if (std::memcmp(digest, pImage + uT - cuSizeOfMacTrailer, 20) != 0)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): decrypted blob failed MAC");

    // A child's encoded image is exchanged with the plaintext inside the parent, and the cache is
    // the swap buffer, so it must hold the larger of the two. Where only pointers are exchanged,
    // room for the plaintext is enough.
    const bool bInPlace = m_eMemoryOwnership == eChildBlobReferingToMemoryInParent || m_eMemoryOwnership == eMemoryMappedFile;
    EnsureCacheCapacity(bInPlace ? uT : uQ, false);
    // Stored only after the digest has matched, so a wrong key does not get into the blob's
    // settings.
    if (pFirstTimeDecryptionKey)
        std::memcpy(m_AESSessionKey, pFirstTimeDecryptionKey, 16);
    std::memcpy(m_AESIV, pImage + 14, 16);
    // The form is learnt from the image, so a blob that arrived encrypted is encrypted again when
    // serialized.
    m_eAutoPreprocessCode = eAES128;
    DecryptCbcPrefix(m_AESSessionKey, m_AESIV, pImage + 30, uQ, m_pCachedSerializedBlob);
    const uint8_t* pPlain = m_pCachedSerializedBlob;
    // The decrypted bytes must themselves be a plain image whose own sizes add up to the recorded
    // length.
    if (pPlain[0] != sc_u8CurrentBinaryFormatCode || pPlain[1] != 'P' ||
        static_cast<uint64_t>(ImageSize(pPlain)) + ImageSpare(pPlain) != uQ)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader");
    m_eCacheState = eCachedMallocedPlaintextVersion;
    m_uSizeOfUnusedOwnedCacheArea -= uQ;
}

void CMultiFieldBlob::DecodeCompressedImage()
{
    const CStateChange change(this);
    const uint8_t* pImage = m_pSerializedBlob;
    if (ImageSpare(pImage) != 0)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #1");
    const uint32_t uT = ImageSize(pImage);
    if (uT <= cuSizeOfCompressedPrefix)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #2");
    const uint32_t uP = ReadU32(pImage + 10);
    const uint32_t uS = ReadU32(pImage + 14);
    const uint16_t uLevel = ReadU16(pImage + 18);
    // The sizes come from outside: they are checked, without overflow, before anything is allocated.
    // A compressed image is always shorter than its plaintext, and deflate has a maximum ratio.
    const uint64_t uWhole = static_cast<uint64_t>(uP) + uS;
    // uT must be smaller than uP because the builder keeps the plaintext otherwise. The ratio ties
    // the claimed size to the real stream: 1000 stream bytes allow at most 1,032,000 bytes of
    // plaintext.
    if (uP < cuSizeOfBlobHeader || uLevel < 1 || uLevel > 9 || uWhole > cuMaxImageSize || uT >= uP ||
        uP > cuMaxInflationRatio * (uT - cuSizeOfCompressedPrefix))
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3");
    // Taken from the image, so the blob is compressed at the same level again when it is
    // serialized.
    m_eAutoPreprocessCode = eZLibCompressed;
    m_u16AutoZLibCompressionLevel = uLevel;

    // The spare area costs the image nothing, and its size is a number any damage can make a
    // gigabyte: memory for it is taken only once the stream has given the whole plaintext and
    // the plaintext's own header names the same spare. Until then the cache holds the
    // plaintext alone, which the stream's length bounds. So a damaged image is refused for its
    // damage, the same way every time, never for memory that a process may or may not have.
    const bool bInPlace = m_eMemoryOwnership == eChildBlobReferingToMemoryInParent || m_eMemoryOwnership == eMemoryMappedFile;
    // The final size of the cache: the plaintext with its spare, and for a child at least the size
    // of the encoded image too, because the two are swapped in place.
    const uint64_t uNeeded = bInPlace ? std::max<uint64_t>(uWhole, uT) : uWhole;
    EnsureCacheCapacity(bInPlace ? std::max(uP, uT) : uP, true);
    uLongf uOut = uP;
    const int nResult = uncompress(m_pCachedSerializedBlob, &uOut, pImage + cuSizeOfCompressedPrefix, uT - cuSizeOfCompressedPrefix);
    if (nResult != Z_OK || uOut != uP)
        throw CPreprocessingFailedException("ZLib decompression failed");
    const uint8_t* pInflated = m_pCachedSerializedBlob;
    // The sizes in the prefix and those in the plaintext's own header have to agree, since the
    // second pair is what later code works with.
    if (pInflated[0] != sc_u8CurrentBinaryFormatCode || pInflated[1] != 'P' || ImageSize(pInflated) != uP ||
        ImageSpare(pInflated) != uS)
        throw CInvalidSerializedBlobException("CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader");
    if (m_uSizeOfMallocedCache < uNeeded)
    {
        // A fresh zeroed block: a large spare costs no touch of its pages.
        uint8_t* p = static_cast<uint8_t*>(AllocateZeroedBlobImage(static_cast<size_t>(uNeeded)));
        if (!p)
            throw std::runtime_error(cszRealloc);
        std::memcpy(p, m_pCachedSerializedBlob, uP);
        FreeBlobImage(m_pCachedSerializedBlob);
        m_pCachedSerializedBlob = p;
        m_uSizeOfMallocedCache = static_cast<uint32_t>(uNeeded);
        m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache;
    }
    else
    {
        // This block may be one from an earlier use, with old bytes where the spare now lies.
        std::memset(m_pCachedSerializedBlob + uP, 0, uS);
    }
    m_eCacheState = eCachedMallocedPlaintextVersion;
    m_uSizeOfUnusedOwnedCacheArea -= static_cast<uint32_t>(uWhole);
}

// The cached image becomes the owned current one; the caller's image stays the cache pointer.
void CMultiFieldBlob::AdoptCacheAsOwnedImage(ECacheState eNewCacheState)
{
    const CLayoutChange change(this);
    std::swap(m_pSerializedBlob, m_pCachedSerializedBlob);
    // The cache block's size becomes that of the image. A cache size of 0 then marks the pointer
    // as not owned, which ReleaseStorage and EnsureCacheCapacity go by.
    m_uExactSizeOfMallocedSerializedBlob = m_uSizeOfMallocedCache;
    m_uSizeOfUnusedOwnedBlobArea = m_uSizeOfUnusedOwnedCacheArea;
    m_uSizeOfMallocedCache = 0;
    m_uSizeOfUnusedOwnedCacheArea = 0;
    m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
    m_eCacheState = eNewCacheState;
}

// Exchanges the owned current image with the owned cache; a cache that pointed at the
// caller's copy-on-write image makes that image current again without owning it.
void CMultiFieldBlob::SwapImageWithOwnedCache(ECacheState eCopyOnWriteCacheState, ECacheState eNewCacheState)
{
    const CLayoutChange change(this);
    std::swap(m_pSerializedBlob, m_pCachedSerializedBlob);
    std::swap(m_uSizeOfUnusedOwnedBlobArea, m_uSizeOfUnusedOwnedCacheArea);
    std::swap(m_uExactSizeOfMallocedSerializedBlob, m_uSizeOfMallocedCache);
    // The sizes were exchanged too: the caller's image had a cache size of 0, so the exact size is
    // now 0, as the copy-on-write rules demand, and the owned block sits in the cache with its
    // full size.
    if (m_eCacheState == eCopyOnWriteCacheState)
        m_eMemoryOwnership = eCopyOnWrite;
    m_eCacheState = eNewCacheState;
}

void CMultiFieldBlob::InstallPreprocessedImage()
{
    const CLayoutChange change(this);
    switch (m_eMemoryOwnership)
    {
    case eCopyOnWrite:
        DEBUG_ASSERT(m_eCacheState == eCachedMallocedPreprocessedVersion);
        AdoptCacheAsOwnedImage(eCachePtrIsCopyOnWritePlaintextVersion);
        break;
    case eTakeOwnershipOfMallocedSerializedBlob:
        // If the cache pointed at the caller's encoded image, that image becomes current again and
        // the blob goes back to copy-on-write.
        SwapImageWithOwnedCache(eCachePtrIsCopyOnWritePreprocessedVersion, eCachedMallocedPlaintextVersion);
        break;
    case eChildBlobReferingToMemoryInParent:
    {
        DEBUG_ASSERT(m_pParentBlob && m_eCacheState == eCachedMallocedPreprocessedVersion);
        // A kept plaintext equals what the parent's field holds already, so only the state
        // changes.
        if (m_pCachedSerializedBlob[1] != 'P')
        {
            const uint32_t uNew = ImageSize(m_pCachedSerializedBlob);
            const uint32_t uCurrent = ImageSize(m_pSerializedBlob) + ImageSpare(m_pSerializedBlob);
            if (m_uSizeOfMallocedCache < uCurrent)
            {
                // The exchange in place needs room for the larger of the two images.
                uint8_t* p = static_cast<uint8_t*>(ResizeBlobImage(m_pCachedSerializedBlob, uCurrent));
                if (!p)
                    throw std::runtime_error(cszRealloc);
                m_uSizeOfUnusedOwnedCacheArea += uCurrent - m_uSizeOfMallocedCache;
                m_pCachedSerializedBlob = p;
                m_uSizeOfMallocedCache = uCurrent;
            }
            // The encoded bytes go into the field and the plaintext comes back in the cache block,
            // which now has uOld bytes in use.
            const uint32_t uOld =
                m_pParentBlob->SwapFieldData(m_iterIndexEntryInParent, m_pCachedSerializedBlob, uNew, m_uSizeOfMallocedCache);
            m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache - uOld;
            m_pSerializedBlob = m_pParentBlob->FieldDataAt(m_iterIndexEntryInParent);
            // A smaller field leaves the difference in the parent's spare. From a plaintext of
            // 1000 bytes compressed to 400, 600 are trimmed off again and passed up to the root,
            // so the ancestors do not serialize them.
            if (uOld > uNew)
            {
                const uint32_t uShrink = uOld - uNew;
                m_pParentBlob->RecursivelyTrimSpareCapacity(ImageSpare(m_pParentBlob->m_pSerializedBlob) - uShrink);
            }
        }
        m_eCacheState = eCachedMallocedPlaintextVersion;
        break;
    }
    default:
        ASSERT_PRE_CONDITION("Valid m_eMemoryOwnership", false);
        break;
    }
    // The current image is now the serialized form, in which children must not work, so their
    // image pointers are cleared.
    RecursivelyCollapseChildren();
}

void CMultiFieldBlob::InstallPlaintextImage()
{
    const CLayoutChange change(this);
    switch (m_eMemoryOwnership)
    {
    case eCopyImmediately:
        // The caller's encoded image is not kept, since this kind of blob must not depend on it;
        // the decoded block becomes the owned image and the cache is empty.
        m_pSerializedBlob = m_pCachedSerializedBlob;
        m_uExactSizeOfMallocedSerializedBlob = m_uSizeOfMallocedCache;
        m_uSizeOfUnusedOwnedBlobArea = m_uSizeOfUnusedOwnedCacheArea;
        m_eMemoryOwnership = eTakeOwnershipOfMallocedSerializedBlob;
        m_pCachedSerializedBlob = nullptr;
        m_uSizeOfMallocedCache = 0;
        m_uSizeOfUnusedOwnedCacheArea = 0;
        m_eCacheState = eCacheEmpty;
        break;
    case eCopyOnWrite:
        DEBUG_ASSERT(m_eCacheState == eCachedMallocedPlaintextVersion);
        AdoptCacheAsOwnedImage(eCachePtrIsCopyOnWritePreprocessedVersion);
        break;
    case eTakeOwnershipOfMallocedSerializedBlob:
        SwapImageWithOwnedCache(eCachePtrIsCopyOnWritePlaintextVersion, eCachedMallocedPreprocessedVersion);
        break;
    case eChildBlobReferingToMemoryInParent:
    {
        DEBUG_ASSERT(m_pParentBlob && m_eCacheState == eCachedMallocedPlaintextVersion);
        const uint32_t uPlain = ImageSize(m_pCachedSerializedBlob) + ImageSpare(m_pCachedSerializedBlob);
        const uint32_t uOld =
            m_pParentBlob->SwapFieldData(m_iterIndexEntryInParent, m_pCachedSerializedBlob, uPlain, m_uSizeOfMallocedCache);
        m_uSizeOfUnusedOwnedCacheArea = m_uSizeOfMallocedCache - uOld;
        m_pSerializedBlob = m_pParentBlob->FieldDataAt(m_iterIndexEntryInParent);
        m_eCacheState = eCachedMallocedPreprocessedVersion;
        break;
    }
    default:
        ASSERT_PRE_CONDITION("Valid m_eMemoryOwnership", false);
        break;
    }
}

void CMultiFieldBlob::RestoreAfterKeptPlaintext()
{
    const CLayoutChange change(this);
    switch (m_eMemoryOwnership)
    {
    case eTakeOwnershipOfMallocedSerializedBlob:
        // Both images have the same bytes, but the owned block and its counterpart have to return
        // to the roles they had before, and their sizes go with them.
        std::swap(m_pSerializedBlob, m_pCachedSerializedBlob);
        std::swap(m_uSizeOfUnusedOwnedBlobArea, m_uSizeOfUnusedOwnedCacheArea);
        std::swap(m_uExactSizeOfMallocedSerializedBlob, m_uSizeOfMallocedCache);
        if (m_eCacheState == eCachePtrIsCopyOnWritePlaintextVersion)
            m_eMemoryOwnership = eCopyOnWrite;
        break;
    case eChildBlobReferingToMemoryInParent:
    case eMemoryMappedFile:
        break;
    default:
        ASSERT_PRE_CONDITION("Valid m_eMemoryOwnership", false);
        break;
    }
    m_eCacheState = eCachedMallocedPreprocessedVersion;
}

uint32_t CMultiFieldBlob::SwapFieldData(IndexPos_t iterIndex, uint8_t* pSwapBuffer, uint32_t uNewSizeOfFieldData,
                                        uint32_t uSizeOfSwapBuffer)
{
    const CLayoutChange change(this);
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid iterIndex", IsValidIndexIterator(iterIndex));
    ASSERT_PRE_CONDITION("Valid pSwapBuffer", pSwapBuffer);
    // The field's bytes are about to change, so the cached forms of this blob and its ancestors
    // are dropped.
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 0, 0);
    const uint16_t uName = ReadU16(FieldHeaderAt(iterIndex));
    const uint32_t uOld = ReadU32(FieldHeaderAt(iterIndex) + 2);
    // The buffer holds the new data on entry and the old on return, so it has to be as large as
    // the larger of the two.
    DEBUG_ASSERT(uOld <= uSizeOfSwapBuffer && uNewSizeOfFieldData <= uSizeOfSwapBuffer);
    const int64_t nDelta = static_cast<int64_t>(uNewSizeOfFieldData) - uOld;
    if (nDelta <= 0)
    {
        // Shrinking from 100 to 60: bytes 60 to 99 are saved in the buffer before the move
        // overwrites them, then the first 60 are exchanged. The buffer ends up with the 100 old
        // bytes and the field with the 60 new ones.
        std::memcpy(pSwapBuffer + uNewSizeOfFieldData, FieldDataAt(iterIndex) + uNewSizeOfFieldData,
                    uOld - uNewSizeOfFieldData);
        RecursivelyEnsureSizeOfSpareCapacity(0, 0);
        MoveFollowingFieldsBy(iterIndex, nDelta);
        std::swap_ranges(FieldDataAt(iterIndex), FieldDataAt(iterIndex) + uNewSizeOfFieldData, pSwapBuffer);
    }
    else
    {
        if (nDelta > static_cast<int64_t>(cuMaxImageSize))
            throw std::runtime_error(cszEnsureRealloc);
        // Growing from 60 to 100: the field is widened by 40, 60 bytes are exchanged and the other
        // 40 are copied from the buffer, whose first 60 bytes are then the old data.
        RecursivelyEnsureSizeOfSpareCapacity(static_cast<uint32_t>(nDelta), 0);
        MoveFollowingFieldsBy(iterIndex, nDelta);
        uint8_t* pData = FieldDataAt(iterIndex);
        std::swap_ranges(pData, pData + uOld, pSwapBuffer);
        std::memcpy(pData + uOld, pSwapBuffer + uOld, uNewSizeOfFieldData - uOld);
    }
    DEBUG_ASSERT(ReadU16(FieldHeaderAt(iterIndex)) == uName);
    DEBUG_ASSERT(ReadU32(FieldHeaderAt(iterIndex) + 2) == uNewSizeOfFieldData);
    return uOld;
}

void CMultiFieldBlob::RecursivelyCollapseChildren()
{
    const CLayoutChange change(this);
    CheckRegisteredChildren();
    for (const TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
    {
        CMultiFieldBlob* pChild = entry.m_pChildBlob;
        if (!pChild)
            continue;
        ASSERT_PRE_CONDITION("Not already collapsed", pChild->m_pSerializedBlob);
        // A null image marks the child as collapsed. Its index and its children stay, so
        // RepointChildren can bring it back without parsing.
        pChild->m_pSerializedBlob = nullptr;
        // A child in its serialized form collapsed its own children when it was encoded, so the
        // recursion ends there.
        if (pChild->CacheHoldsPlaintext())
            DEBUG_ASSERT(pChild->RecursivelyCheckAllChildrenAreCollapsed());
        else
            pChild->RecursivelyCollapseChildren();
    }
}

bool CMultiFieldBlob::RecursivelyCheckAllChildrenAreCollapsed() const
{
    return AllChildrenCollapsedIn(0);
}

bool CMultiFieldBlob::AllChildrenCollapsedIn(uint64_t uWalk) const
{
    // Starts true, so a blob without children counts as having all of them collapsed. The visit
    // goes on after a counterexample, because the count of children is checked as well.
    bool bAll = true;
    if (KnownWalkAnswer(uWalk, eCollapsedKnown, eAllCollapsed, &bAll))
        return bAll;
    uint32_t uFound = 0;
    ForEachChildIn(uWalk, [&](IndexPos_t, const CMultiFieldBlob* pChild) {
        ++uFound;
        ASSERT_CLASS_INVARIANT("Descendant should be child",
                               pChild->m_pParentBlob && pChild->m_eMemoryOwnership == eChildBlobReferingToMemoryInParent);
        if (pChild->m_pSerializedBlob || !pChild->AllChildrenCollapsedIn(uWalk))
            bAll = false;
        return true;
    });
    ASSERT_CLASS_INVARIANT("Correct m_uNumRegisteredChildren", uFound == m_uNumRegisteredChildren);
    KeepWalkAnswer(uWalk, eCollapsedKnown, eAllCollapsed, bAll);
    return bAll;
}

bool CMultiFieldBlob::IsCollapsedWithAllDescendantsCollapsed() const
{
    return !m_pSerializedBlob && RecursivelyCheckAllChildrenAreCollapsed();
}

// ---------------------------------------------------------------------------------------------
// Class invariant


namespace {
std::atomic<bool> s_bCheckOwners(false);
}

void CMultiFieldBlob::CheckOwnersInThisProcess(bool bCheck)
{
    s_bCheckOwners.store(bCheck);
}

CMultiFieldBlob* CMultiFieldBlob::Root()
{
    CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    return pRoot;
}

void CMultiFieldBlob::HandOver()
{
    CMultiFieldBlob* pRoot = Root();
    // The present owner has to be the one giving the tree away; after that 0 means no owner, and
    // the next thread to use the tree becomes it.
    CheckOwner(pRoot);
    pRoot->m_u32OwnerThread.store(0);
}

void CMultiFieldBlob::GuardWith(const IOwnerGuard* pGuard)
{
    CMultiFieldBlob* pRoot = Root();
    // A guard replaces ownership by one thread: the tree may pass between threads as long as each
    // holds the lock. The check at the end tests that the caller holds it now.
    pRoot->m_pOwnerGuard = pGuard;
    pRoot->m_u32OwnerThread.store(0);
    CheckOwner(pRoot);
}

void CMultiFieldBlob::CheckOwnerOfTree() const
{
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    CheckOwner(pRoot);
}

void CMultiFieldBlob::CheckOwner(const CMultiFieldBlob* pRoot) const
{
    if (!s_bCheckOwners.load(std::memory_order_relaxed) || pRoot->m_bRootGoing)
        return;
    const uint32_t u32Thread = static_cast<uint32_t>(GetCurrentThreadId());
    if (pRoot->m_pOwnerGuard)
    {
        ASSERT_CLASS_INVARIANT("Blob tree used under the lock that guards it", pRoot->m_pOwnerGuard->IsHeldByThisThread());
        return;
    }
    uint32_t u32Owner = 0;
    // The first thread to use the tree claims it. When the exchange fails, u32Owner receives the
    // present owner, which the check below compares with this thread.
    if (pRoot->m_u32OwnerThread.compare_exchange_strong(u32Owner, u32Thread))
        return;
    ASSERT_CLASS_INVARIANT("Blob tree used by the one thread that uses it", u32Owner == u32Thread);
}

void CMultiFieldBlob::Invariant() const
{
    // There are three ways through: nothing noted since the last passed walk, so the tree passes
    // at once; only some blobs made due, so just these are checked; or anything else, and the
    // whole tree is walked. Whichever blob the call is made on, it is the root that keeps the
    // record.
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    CheckOwner(pRoot);
    // A copy-on-write root reads its caller's bytes, which may change under it at any time:
    // such a tree is checked whole on every call.
    const bool bOwned = pRoot->m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob;
    const bool bKeep = bOwned && !pRoot->m_bWalkAfresh;
    // Read before the walk: if another thread changes something meanwhile, the number kept at the
    // end is already out of date and the next call walks again.
    const uint64_t uAny = s_uAnyEpoch.load(std::memory_order_relaxed);
    if (bKeep && pRoot->m_uTreeCheckedAt == uAny && pRoot->m_vecDueChecks.empty())
    {
        ASSERT_CLASS_INVARIANT("sc_EmptyBlobHeader not corrupted", EmptyHeaderIntact());
        return;
    }
    // The count of reported failures before and after shows whether the checks in between passed.
    const uint64_t uFailures = CAssertDispatcher::FailuresReported();
    if (bKeep && pRoot->m_uTreeCheckedAt == uAny)
    {
        // The tree passed its last walk, and since then only plain child views came or went:
        // the blobs that this touched are checked, and what the last walk found about every
        // other blob still holds (see ChildComesOrGoes).
        const uint64_t uWalk = (++s_uInvariantWalks << 2) | 3;
        // Bit 0 of a walk number allows kept lists and layouts to be used, bit 1 allows answers
        // from earlier walks of this epoch. If this is the third walk, its number is 3 * 4 + 3 =
        // 15.
        for (const CMultiFieldBlob* pDue : pRoot->m_vecDueChecks)
            pDue->CheckInvariantOfThisBlobIn(uWalk);
        pRoot->m_vecDueChecks.clear();
        if (CAssertDispatcher::FailuresReported() != uFailures)
            pRoot->m_uTreeCheckedAt = 0;
        return;
    }
    pRoot->m_vecDueChecks.clear();
    // Bit 1 stays clear here, so the answers about descendants are worked out again.
    const uint64_t uWalk = (++s_uInvariantWalks << 2) | (bKeep ? 1 : 0);
    t_uBlobsWalked = 0;
    pRoot->RecursivelyCheckInvariantIn(uWalk);
    pRoot->m_uBlobsInLastWalk = t_uBlobsWalked;
    // A walk that found something wrong is made again afresh, so that it is reported again.
    if (bOwned && CAssertDispatcher::FailuresReported() == uFailures)
    {
        pRoot->m_uTreeCheckedAt = uAny;
        pRoot->m_bWalkAfresh = false;
    }
    else if (bOwned)
    {
        pRoot->m_bWalkAfresh = true;
    }
}

void CMultiFieldBlob::RecursivelyCheckInvariant() const
{
    // Number 0 stands outside any walk: nothing kept is used and nothing is kept.
    RecursivelyCheckInvariantIn(0);
}

void CMultiFieldBlob::RecursivelyCheckInvariantIn(uint64_t uWalk) const
{
    ++t_uBlobsWalked;
    CheckInvariantOfThisBlobIn(uWalk);
    ForEachChildIn(uWalk, [uWalk](IndexPos_t, const CMultiFieldBlob* pChild) {
        pChild->RecursivelyCheckInvariantIn(uWalk);
        return true;
    });
}

// Outside a walk, a pass over the whole index; within one, the list of ChildPositionsIn. The
// visit answers whether to go on.
template <class TVisit>
void CMultiFieldBlob::ForEachChildIn(uint64_t uWalk, TVisit visit) const
{
    if (uWalk == 0)
    {
        for (IndexPos_t i = 0; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
            if (m_vecSortedFieldHeaderOffsets[i].m_pChildBlob && !visit(i, m_vecSortedFieldHeaderOffsets[i].m_pChildBlob))
                return;
        return;
    }
    for (IndexPos_t pos : ChildPositionsIn(uWalk))
        if (!visit(pos, m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob))
            return;
}

void CMultiFieldBlob::ChildrenChanged()
{
    // A new stamp makes the kept list of children's positions out of date, as it no longer equals
    // the stamp the list was made under.
    m_uChildrenStamp = s_uChildrenStamps.fetch_add(1, std::memory_order_relaxed) + 1;
    NoteChange(false);
}

void CMultiFieldBlob::SetGrowthRoom(bool bGrowthRoom)
{
    m_bGrowthRoom = bGrowthRoom;
}

bool CMultiFieldBlob::IsPlainRegisteredBlob() const
{
    // Plain throughout: no encoding, nothing cached, an image at hand and no flag about encoded
    // descendants. MarkChangeDue confines a change to single blobs only for such a blob under such
    // a parent.
    if (m_eAutoPreprocessCode != ePlaintext || m_eCacheState != eCacheEmpty || !m_pSerializedBlob ||
        m_pSerializedBlob[1] != 'P' || m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization)
        return false;
    // A child view still being made, or one that failed, is no part of the tree yet, and may be
    // gone before the tree's next check.
    return !m_pParentBlob || (m_pParentBlob->IsValidIndexIterator(m_iterIndexEntryInParent) &&
                              m_pParentBlob->m_vecSortedFieldHeaderOffsets[m_iterIndexEntryInParent].m_pChildBlob == this);
}

void CMultiFieldBlob::AddDueCheck(const CMultiFieldBlob* pRoot, const CMultiFieldBlob* pBlob) const
{
    std::vector<const CMultiFieldBlob*>& vecDue = pRoot->m_vecDueChecks;
    if (std::find(vecDue.begin(), vecDue.end(), pBlob) != vecDue.end())
        return;
    if (vecDue.size() >= cuMaxDueChecks)
    {
        // As much to check as a walk: the next check walks the whole tree.
        vecDue.clear();
        pRoot->m_uTreeCheckedAt = 0;
        return;
    }
    vecDue.push_back(pBlob);
}

// A change of a plain blob (its image, its index or which entries hold children) that holds its
// image in a plain parent can break only the rules of this blob and the one rule of its parent
// that places it in its field: every answer about descendants and collapsed images stays as it
// was, and the children's links are the parent's rules. So the change makes this blob and its
// parent due for the next check instead of moving the epochs of every tree on, which would make
// every tree, of every size, walk itself whole again for one key added to one of them.
bool CMultiFieldBlob::MarkChangeDue() const
{
    if (!IsPlainRegisteredBlob() || (m_pParentBlob && !m_pParentBlob->IsPlainRegisteredBlob()))
        return false;
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    // What was kept about this blob itself no longer holds.
    m_uLayoutCheckedAt = 0;
    m_u8WalkAnswers = 0;
    // 0 matches no walk, so no answer about this blob is taken over until a check has worked it
    // out again.
    m_uWalkStamp = 0;
    // A tree that does not own its image keeps nothing from one check to the next (a key being
    // made, say, before it enters the file's tree), and one that has not passed a walk in this
    // epoch walks whole at its next check anyway.
    if (pRoot->m_eMemoryOwnership != eTakeOwnershipOfMallocedSerializedBlob ||
        pRoot->m_uTreeCheckedAt != s_uAnyEpoch.load(std::memory_order_relaxed))
        return true;
    // A small tree is walked whole, every blob afresh, as cheaply: a blob damaged behind its back
    // is then found at its next change, wherever that is.
    if (pRoot->m_uBlobsInLastWalk <= cuMaxDueChecks)
    {
        pRoot->m_bWalkAfresh = true;
        pRoot->m_uTreeCheckedAt = 0;
        pRoot->m_vecDueChecks.clear();
        return true;
    }
    // The parent is due too, because its rule that the field and the child's image agree in place
    // and size could be broken by this change.
    AddDueCheck(pRoot, this);
    if (m_pParentBlob)
        AddDueCheck(pRoot, m_pParentBlob);
    return true;
}

uint64_t CMultiFieldBlob::GetChangeCount() const
{
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    return pRoot->m_uChangeCount;
}

void CMultiFieldBlob::NoteChange(bool bLayout) const
{
    // A growth noted before no longer says all that changed since the last check.
    m_Growth.m_bOn = false;
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    ++pRoot->m_uChangeCount;
    if (MarkChangeDue())
        return;
    if (bLayout)
        NoteLayoutChange();
    else
        NoteStateChange();
}

// A child view made on a field of this blob, or destroyed, changes no byte of any image: only
// this blob's index entry and count, and the child itself. When the child is plain, holds its
// image and has no children, no answer about the descendants of this blob's ancestors moves
// (it needs no preprocessing, and this blob, which holds its own image, keeps every ancestor
// from having only collapsed descendants), so the rules that could fail are this blob's and
// the new child's alone: a tree that passed its last walk checks only those two, instead of
// walking its whole self again (a registry key makes and drops three child views, and an
// opening check makes a key for every key of the file). Anything else is a change like any.
void CMultiFieldBlob::ChildComesOrGoes(const CMultiFieldBlob* pChild, bool bComes)
{
    m_Growth.m_bOn = false;
    const uint64_t uListedStamp = m_uChildrenStamp;
    m_uChildrenStamp = s_uChildrenStamps.fetch_add(1, std::memory_order_relaxed) + 1;
    // A list of the children's positions that held until now takes this one child in or out,
    // rather than being found again by a pass over the whole index at the next check: an
    // opening check makes and drops a view on every field of a key with hundreds of sub-keys.
    // The next walk still checks every position of the list against the index.
    if (m_uChildrenListedAt == uListedStamp &&
        m_uChildrenListedLayout == s_uLayoutEpoch.load(std::memory_order_relaxed))
    {
        // The child's position is still set when it goes, although the link to its parent has been
        // cut. With children at 2, 5 and 9, one coming at 7 is inserted between 5 and 9, and one
        // going at 5 is taken out.
        const IndexPos_t pos = pChild->m_iterIndexEntryInParent;
        const auto it = std::lower_bound(m_vecChildPositions.begin(), m_vecChildPositions.end(), pos);
        const bool bListed = it != m_vecChildPositions.end() && *it == pos;
        // If the list already says what this change would make it say, it did not match the index;
        // it keeps its old stamp and is found again.
        if (bComes != bListed)
        {
            if (bComes)
                m_vecChildPositions.insert(it, pos);
            else
                m_vecChildPositions.erase(it);
            m_uChildrenListedAt = m_uChildrenStamp;
            m_uChildrenListedInWalk = 0;
        }
    }
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    // Each condition closes one way in which the child could matter to blobs further up: an
    // encoding, a cached form, a collapsed image or children of its own. This blob has to be plain
    // as well.
    const bool bPlain = pChild->m_eAutoPreprocessCode == ePlaintext && pChild->m_eCacheState == eCacheEmpty &&
                        pChild->m_pSerializedBlob && pChild->m_pSerializedBlob[1] == 'P' &&
                        pChild->m_uNumRegisteredChildren == 0 && m_pSerializedBlob && m_pSerializedBlob[1] == 'P' &&
                        m_eCacheState == eCacheEmpty;
    if (!bPlain || pRoot->m_eMemoryOwnership != eTakeOwnershipOfMallocedSerializedBlob)
    {
        NoteStateChange();
        return;
    }
    // What walks found about this blob's children no longer holds.
    m_u8WalkAnswers = 0;
    m_uWalkStamp = 0;
    if (pRoot->m_uTreeCheckedAt != s_uAnyEpoch.load(std::memory_order_relaxed))
        return;
    AddDueCheck(pRoot, this);
    // A child that goes is about to be destroyed and must not be listed.
    if (bComes)
        AddDueCheck(pRoot, pChild);
}

// The positions of the registered children, found by one pass over the index per walk, and
// kept across walks of a tree that owns its images until its children or the layout change.
// A list that no longer matches the index (a change that was not noted) is found again.
const std::vector<CMultiFieldBlob::IndexPos_t>& CMultiFieldBlob::ChildPositionsIn(uint64_t uWalk) const
{
    // Found or checked already in this walk, during which nothing changes.
    if (uWalk != 0 && m_uChildrenListedInWalk == uWalk)
        return m_vecChildPositions;
    const uint64_t uLayout = s_uLayoutEpoch.load(std::memory_order_relaxed);
    // Usable when the walk allows it and neither the children nor a layout has changed since; a
    // layout change can shift positions in the index.
    const bool bKnown =
        (uWalk & 1) != 0 && m_uChildrenListedAt == m_uChildrenStamp && m_uChildrenListedLayout == uLayout;
    if (bKnown && m_vecChildPositions.size() == m_uNumRegisteredChildren)
    {
        bool bValid = true;
        for (IndexPos_t pos : m_vecChildPositions)
            bValid = bValid && pos < m_vecSortedFieldHeaderOffsets.size() && m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob;
        if (bValid)
        {
            m_uChildrenListedInWalk = uWalk;
            return m_vecChildPositions;
        }
    }
    m_vecChildPositions.clear();
    for (IndexPos_t i = 0; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
        if (m_vecSortedFieldHeaderOffsets[i].m_pChildBlob)
            m_vecChildPositions.push_back(i);
    m_uChildrenListedInWalk = uWalk;
    // A list found in a walk that keeps nothing is stamped 0, so that later walks do not take it
    // as known.
    m_uChildrenListedAt = (uWalk & 1) != 0 ? m_uChildrenStamp : 0;
    m_uChildrenListedLayout = uLayout;
    return m_vecChildPositions;
}

bool CMultiFieldBlob::KnownWalkAnswer(uint64_t uWalk, uint8_t u8Known, uint8_t u8Yes, bool* pbAnswer) const
{
    if (uWalk == 0 || (m_u8WalkAnswers & u8Known) == 0)
        return false;
    // A check of the blobs made due takes what earlier walks of this epoch found about the
    // others: the tree passed them, and a blob that a child's coming or going touched has
    // forgotten its answers.
    if (m_uWalkStamp != uWalk &&
        ((uWalk & 2) == 0 || m_uWalkStamp == 0 || m_uAnswersAt != s_uAnyEpoch.load(std::memory_order_relaxed)))
        return false;
    *pbAnswer = (m_u8WalkAnswers & u8Yes) != 0;
    return true;
}

void CMultiFieldBlob::KeepWalkAnswer(uint64_t uWalk, uint8_t u8Known, uint8_t u8Yes, bool bAnswer) const
{
    if (uWalk == 0)
        return;
    // The first answer of a new walk throws out those of the earlier one, and the epoch is noted
    // so that a later check of due blobs can tell whether they still hold.
    if (m_uWalkStamp != uWalk)
    {
        m_uWalkStamp = uWalk;
        m_u8WalkAnswers = 0;
        m_uAnswersAt = s_uAnyEpoch.load(std::memory_order_relaxed);
    }
    // For a yes both bits are set, for a no the first alone, so a no can be told from a question
    // not asked.
    m_u8WalkAnswers |= static_cast<uint8_t>(u8Known | (bAnswer ? u8Yes : 0));
}

// Rule 7 asks it first; within one walk rule 8 does not ask it again.
void CMultiFieldBlob::CheckRegisteredChildrenIn(uint64_t uWalk) const
{
    bool bChecked = false;
    if (KnownWalkAnswer(uWalk, eChildrenChecked, eChildrenChecked, &bChecked))
        return;
    if (uWalk == 0)
    {
        CheckRegisteredChildren();
        return;
    }
    const std::vector<IndexPos_t>& vecChildren = ChildPositionsIn(uWalk);
    // Parent and child name each other: the entry holds the child's address and the child holds
    // the parent and the position. If the two disagreed, moving fields would re-point the wrong
    // blob.
    for (IndexPos_t pos : vecChildren)
    {
        const CMultiFieldBlob* pChild = m_vecSortedFieldHeaderOffsets[pos].m_pChildBlob;
        ASSERT_CLASS_INVARIANT("Child's m_iterIndexEntryInParent points back to correct index in parent",
                               pChild->m_pParentBlob == this && pChild->m_iterIndexEntryInParent == pos);
    }
    ASSERT_CLASS_INVARIANT("Correct m_uNumRegisteredChildren", vecChildren.size() == m_uNumRegisteredChildren);
    KeepWalkAnswer(uWalk, eChildrenChecked, eChildrenChecked, true);
}

void CMultiFieldBlob::CheckRegisteredChildren() const
{
    uint32_t uFound = 0;
    for (IndexPos_t i = 0; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
    {
        const CMultiFieldBlob* pChild = m_vecSortedFieldHeaderOffsets[i].m_pChildBlob;
        if (!pChild)
            continue;
        ++uFound;
        ASSERT_CLASS_INVARIANT("Child's m_iterIndexEntryInParent points back to correct index in parent",
                               pChild->m_pParentBlob == this && pChild->m_iterIndexEntryInParent == i);
    }
    ASSERT_CLASS_INVARIANT("Correct m_uNumRegisteredChildren", uFound == m_uNumRegisteredChildren);
}

bool CMultiFieldBlob::AnyDescendantsNeedPreprocessingBeforeSerialization() const
{
    return AnyDescendantsNeedPreprocessingIn(0);
}

// Within a walk every ancestor asks this of a blob; it is worked out once per walk.
bool CMultiFieldBlob::AnyDescendantsNeedPreprocessingIn(uint64_t uWalk) const
{
    bool bNeed = false;
    if (KnownWalkAnswer(uWalk, eAnyDescendantsKnown, eAnyDescendantsNeed, &bNeed))
        return bNeed;
    CheckRegisteredChildrenIn(uWalk);
    // A child needs encoding if it has a form of its own and is not in it yet. If it is plain or
    // already encoded, the question goes on to its own children. The first yes ends the search.
    ForEachChildIn(uWalk, [&](IndexPos_t, const CMultiFieldBlob* pChild) {
        pChild->CheckCacheInvariant();
        if (pChild->m_eAutoPreprocessCode == ePlaintext || pChild->CacheHoldsPlaintext())
            bNeed = pChild->AnyDescendantsNeedPreprocessingIn(uWalk);
        else
            bNeed = true;
        return !bNeed;
    });
    KeepWalkAnswer(uWalk, eAnyDescendantsKnown, eAnyDescendantsNeed, bNeed);
    return bNeed;
}

bool CMultiFieldBlob::RecursivelyCollectBlobsInHierarchy(std::set<const CMultiFieldBlob*>* pSet) const
{
    ASSERT_PRE_CONDITION("Valid set", pSet);
    const bool bInserted = pSet->insert(this).second;
    ASSERT_CLASS_INVARIANT("Blob not already in hierachy", bInserted);
    if (!bInserted)
        return false;
    uint32_t uVisited = 0;
    for (const TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
    {
        if (!entry.m_pChildBlob)
            continue;
        ++uVisited;
        if (!entry.m_pChildBlob->RecursivelyCollectBlobsInHierarchy(pSet))
            return false;
    }
    ASSERT_CLASS_INVARIANT("Correct m_uNumRegisteredChildren", uVisited == m_uNumRegisteredChildren);
    return true;
}

bool CMultiFieldBlob::IsIndexedFieldHeader(const uint8_t* pFieldHeader) const
{
    ASSERT_PRE_CONDITION("Plaintext blob", IsPlainAndNotCollapsed());
    ASSERT_PRE_CONDITION("Valid pFieldHeader", pFieldHeader);
    const uint32_t uUsed = ImageSize(m_pSerializedBlob);
    const bool bInside = pFieldHeader >= m_pSerializedBlob + cuSizeOfBlobHeader && uUsed >= cuSizeOfBlobHeader + 6 &&
                         pFieldHeader <= m_pSerializedBlob + uUsed - cuSizeOfFieldHeader;
    ASSERT_PRE_CONDITION("pFieldHeader inside blob data", bInside);
    if (!bInside)
        return false;
    const uint16_t uName = ReadU16(pFieldHeader);
    const uint32_t uData = ReadU32(pFieldHeader + 2);
    uint32_t uFound = 0;
    const uint8_t* pData = InternalFindFieldData(uName, pFieldHeader + cuSizeOfFieldHeader, &uFound, nullptr);
    ASSERT_PRE_CONDITION("Field is present", pData);
    // The name has to lead back to this very header; a field of the same name at another place
    // does not count.
    return pData == pFieldHeader + cuSizeOfFieldHeader + uName && uFound == uData;
}

void CMultiFieldBlob::CheckCacheInvariant() const
{
    const ECacheState e = m_eCacheState;
    ASSERT_CLASS_INVARIANT("Valid m_eCachedState", e <= eCachePtrIsCopyOnWritePlaintextVersion);
    // An empty cache may still have a block for reuse, and then the whole block is unused. Pointer
    // and size are both set or both zero.
    const bool bEmptyShape = ((!m_pCachedSerializedBlob && m_uSizeOfMallocedCache == 0) ||
                              (m_pCachedSerializedBlob && m_uSizeOfMallocedCache != 0)) &&
                             m_uSizeOfUnusedOwnedCacheArea == m_uSizeOfMallocedCache;
    if (e == eCacheEmpty)
    {
        ASSERT_CLASS_INVARIANT("Consistent eCacheEmpty pt1a", bEmptyShape);
        ASSERT_CLASS_INVARIANT("Consistent eCacheEmpty pt1b", !m_pSerializedBlob || m_pSerializedBlob[1] == 'P');
        return;
    }
    const uint8_t* pCache = m_pCachedSerializedBlob;
    bool bShape = pCache && pCache[0] == 1 && (pCache[1] == 'P' || pCache[1] == 'C' || pCache[1] == 'E');
    if (bShape)
    {
        const uint64_t uCached = static_cast<uint64_t>(ImageSize(pCache)) + ImageSpare(pCache);
        // An owned cache fills its block with image and unused area; a pointer to the caller's
        // image has no block, and then the current image must be the owned one.
        if (e == eCachedMallocedPreprocessedVersion || e == eCachedMallocedPlaintextVersion)
            bShape = m_uSizeOfMallocedCache >= 10 && m_uSizeOfMallocedCache == uCached + m_uSizeOfUnusedOwnedCacheArea;
        else
            bShape = m_uSizeOfMallocedCache == 0 && m_uSizeOfUnusedOwnedCacheArea == 0 &&
                     m_eMemoryOwnership == eTakeOwnershipOfMallocedSerializedBlob;
    }
    ASSERT_CLASS_INVARIANT("Consistent non-empty cache p2", bShape);
    if (!pCache)
        return;
    const uint8_t u8Cached = pCache[1];
    const uint64_t uCachedSize = ImageSize(pCache);
    const uint64_t uCachedWhole = uCachedSize + ImageSpare(pCache);
    if (CacheHoldsPreprocessed())
    {
        ASSERT_CLASS_INVARIANT("If eCached...PreprocessedVersion then...",
                               (m_eAutoPreprocessCode == eAES128 && u8Cached == 'E' && ImageSpare(pCache) == 0) ||
                                   (m_eAutoPreprocessCode == eZLibCompressed &&
                                    ((u8Cached == 'C' && ImageSpare(pCache) == 0) || u8Cached == 'P')));
        if (m_pSerializedBlob)
        {
            const uint64_t uCurrentWhole =
                static_cast<uint64_t>(ImageSize(m_pSerializedBlob)) + ImageSpare(m_pSerializedBlob);
            // An encrypted image is longer than its plaintext, a compressed one shorter by the
            // rule of BuildCompressedImage, and a kept plaintext equal byte for byte, so the sizes
            // must differ in the right direction.
            const bool bOk =
                m_pSerializedBlob[1] == 'P' &&
                ((u8Cached == 'E' && ImageSpare(pCache) == 0 && uCachedWhole > uCurrentWhole) ||
                 (u8Cached == 'C' && ImageSpare(pCache) == 0 && uCachedWhole < uCurrentWhole) ||
                 (u8Cached == 'P' && uCachedSize == ImageSize(m_pSerializedBlob) &&
                  ImageSpare(pCache) == ImageSpare(m_pSerializedBlob) &&
                  std::memcmp(pCache, m_pSerializedBlob, static_cast<size_t>(uCachedSize)) == 0));
            ASSERT_CLASS_INVARIANT("If eCached...PreprocessedVersion then... pt2", bOk);
        }
    }
    else
    {
        // The same rules with the roles exchanged: the current image is the encoded one and the
        // cache the plaintext. A collapsed blob has no current image to compare.
        bool bOk = u8Cached == 'P';
        if (bOk && m_pSerializedBlob)
        {
            const uint8_t u8Current = m_pSerializedBlob[1];
            const uint64_t uCurrentWhole =
                static_cast<uint64_t>(ImageSize(m_pSerializedBlob)) + ImageSpare(m_pSerializedBlob);
            if (m_eAutoPreprocessCode == eAES128)
                bOk = u8Current == 'E' && ImageSpare(m_pSerializedBlob) == 0 && uCurrentWhole > uCachedWhole;
            else
                bOk = m_eAutoPreprocessCode == eZLibCompressed &&
                      ((u8Current == 'C' && ImageSpare(m_pSerializedBlob) == 0 && uCurrentWhole <= uCachedWhole) ||
                       (u8Current == 'P' && ImageSize(m_pSerializedBlob) == uCachedSize &&
                        ImageSpare(m_pSerializedBlob) == ImageSpare(pCache) &&
                        std::memcmp(pCache, m_pSerializedBlob, static_cast<size_t>(uCachedSize)) == 0));
        }
        ASSERT_CLASS_INVARIANT("If eCached...PlaintextVersion then...", bOk);
    }
}

// A blob that passed every check of its last walk, in a tree with nothing else due: a change
// that only adds fields at the end of its image (and children on them) leaves its other fields,
// their bytes and offsets, and the children before the first entry added as they were. Noted
// before the change (BeginGrowth) and after it (EndGrowth), when no epoch moved meanwhile: any
// other change of the blob, or of which of its entries hold children, drops the note.
CMultiFieldBlob::TGrowth CMultiFieldBlob::BeginGrowth() const
{
    TGrowth growth;
    const CMultiFieldBlob* pRoot = this;
    while (pRoot->m_pParentBlob)
        pRoot = pRoot->m_pParentBlob;
    const uint64_t uLayout = s_uLayoutEpoch.load(std::memory_order_relaxed);
    const uint64_t uAny = s_uAnyEpoch.load(std::memory_order_relaxed);
    const uint8_t u8Known = eAnyDescendantsKnown | eCollapsedKnown | eChildrenChecked;
    // A growth can build on the last check only if that check passed, in these epochs and this
    // image, and left its answers and the list of children behind. If anything is missing, a note
    // that is not on is returned and the change is checked the ordinary way.
    if (pRoot->m_eMemoryOwnership != eTakeOwnershipOfMallocedSerializedBlob || pRoot->m_bWalkAfresh ||
        pRoot->m_uTreeCheckedAt != uAny || !pRoot->m_vecDueChecks.empty() || !IsPlainRegisteredBlob() ||
        m_uLayoutCheckedAt != uLayout || m_pLayoutChecked != m_pSerializedBlob || m_uWalkStamp == 0 ||
        m_uAnswersAt != uAny || (m_u8WalkAnswers & u8Known) != u8Known || m_uChildrenListedAt != m_uChildrenStamp ||
        m_uChildrenListedLayout != uLayout)
        return growth;
    growth.m_bOn = true;
    growth.m_uUsedBefore = ImageSize(m_pSerializedBlob);
    growth.m_uCountBefore = m_vecSortedFieldHeaderOffsets.size();
    growth.m_u8Answers = m_u8WalkAnswers;
    growth.m_uLayoutEpoch = uLayout;
    growth.m_uAnyEpoch = uAny;
    return growth;
}

void CMultiFieldBlob::EndGrowth(TGrowth growth, IndexPos_t uPos) const
{
    m_Growth.m_bOn = false;
    // An epoch that moved in between means that something beyond this growth changed, here or in
    // another tree; the note is then dropped.
    if (!growth.m_bOn || growth.m_uLayoutEpoch != s_uLayoutEpoch.load(std::memory_order_relaxed) ||
        growth.m_uAnyEpoch != s_uAnyEpoch.load(std::memory_order_relaxed) || !IsPlainRegisteredBlob())
        return;
    growth.m_uFrom = uPos;
    growth.m_pImage = m_pSerializedBlob;
    m_Growth = growth;
}

// The rules about children after a growth: those from the first entry added on are checked as
// a walk checks every child; the rest stand as the last check found them. Answers for the
// rest of this walk.
bool CMultiFieldBlob::CheckGrowthIn(uint64_t uWalk, const TGrowth& growth) const
{
    std::vector<IndexPos_t>& vecListed = m_vecChildPositions;
    // Positions before the insertion are taken over as they are; those from it on have shifted and
    // are collected again. With children at 1, 4 and 6 and a plain field inserted at 4, 1 stays
    // and the scan finds the others at 5 and 7.
    vecListed.erase(std::lower_bound(vecListed.begin(), vecListed.end(), growth.m_uFrom), vecListed.end());
    // The old answers are the starting point: more children can turn the first to yes and the
    // second to no, but not the other way.
    bool bNeed = (growth.m_u8Answers & eAnyDescendantsNeed) != 0;
    bool bAll = (growth.m_u8Answers & eAllCollapsed) != 0;
    for (IndexPos_t i = growth.m_uFrom; i < m_vecSortedFieldHeaderOffsets.size(); ++i)
    {
        const CMultiFieldBlob* pChild = m_vecSortedFieldHeaderOffsets[i].m_pChildBlob;
        if (!pChild)
            continue;
        vecListed.push_back(i);
        ASSERT_CLASS_INVARIANT("Child's m_iterIndexEntryInParent points back to correct index in parent",
                               pChild->m_pParentBlob == this && pChild->m_iterIndexEntryInParent == i);
        ASSERT_CLASS_INVARIANT("Descendant should be child",
                               pChild->m_pParentBlob && pChild->m_eMemoryOwnership == eChildBlobReferingToMemoryInParent);
        pChild->CheckCacheInvariant();
        if (!bNeed)
            bNeed = (pChild->m_eAutoPreprocessCode == ePlaintext || pChild->CacheHoldsPlaintext())
                        ? pChild->AnyDescendantsNeedPreprocessingIn(uWalk)
                        : true;
        if (pChild->m_pSerializedBlob || !pChild->AllChildrenCollapsedIn(uWalk))
            bAll = false;
    }
    ASSERT_CLASS_INVARIANT("Correct m_uNumRegisteredChildren", vecListed.size() == m_uNumRegisteredChildren);
    // The list and the three answers are stamped as this walk's, so the rest of the check finds
    // them ready and does not pass over the index.
    m_uChildrenListedInWalk = uWalk;
    m_uChildrenListedAt = m_uChildrenStamp;
    m_uChildrenListedLayout = s_uLayoutEpoch.load(std::memory_order_relaxed);
    KeepWalkAnswer(uWalk, eChildrenChecked, eChildrenChecked, true);
    KeepWalkAnswer(uWalk, eAnyDescendantsKnown, eAnyDescendantsNeed, bNeed);
    KeepWalkAnswer(uWalk, eCollapsedKnown, eAllCollapsed, bAll);
    return true;
}

// The layout after a growth: the fields after the used size the last check passed each lie
// inside the image, at the offset of their own index entry, between neighbours of strictly
// rising names, and the index holds them and the fields it held before. False sends the check
// the whole way, which names what is wrong.
bool CMultiFieldBlob::GrownLayoutSound(const TGrowth& growth) const
{
    const uint8_t* pImage = m_pSerializedBlob;
    const uint64_t uUsed = ImageSize(pImage);
    const size_t uCount = m_vecSortedFieldHeaderOffsets.size();
    if (growth.m_uUsedBefore < cuSizeOfBlobHeader || growth.m_uUsedBefore > uUsed)
        return false;
    // The name of index entry i, when the entry's header and name lie inside the image.
    auto NameOf = [&](size_t i, uint16_t* puName, const uint8_t** ppName) {
        const uint64_t uAt = m_vecSortedFieldHeaderOffsets[i].m_uOffset;
        if (uAt + cuSizeOfFieldHeader > uUsed || uAt + cuSizeOfFieldHeader + ReadU16(pImage + uAt) > uUsed)
            return false;
        *puName = ReadU16(pImage + uAt);
        *ppName = pImage + uAt + cuSizeOfFieldHeader;
        return true;
    };
    size_t uAdded = 0;
    uint64_t uAt = growth.m_uUsedBefore;
    // Walks only the bytes added since the last check: a growth from 1000 to 1020 used bytes by
    // one field takes one round.
    while (uAt < uUsed)
    {
        if (uAt + cuSizeOfFieldHeader > uUsed)
            return false;
        const uint8_t* pHeader = pImage + uAt;
        const uint16_t uName = ReadU16(pHeader);
        const uint64_t uEnd = uAt + cuSizeOfFieldHeader + uName + static_cast<uint64_t>(ReadU32(pHeader + 2));
        if (uEnd > uUsed)
            return false;
        uint32_t uFound = 0;
        IndexPos_t pos = 0;
        if (!InternalFindFieldData(uName, pHeader + cuSizeOfFieldHeader, &uFound, &pos) ||
            m_vecSortedFieldHeaderOffsets[pos].m_uOffset != uAt)
            return false;
        uint16_t uOther = 0;
        const uint8_t* pOther = nullptr;
        // The old entries were in strict order before, so comparing each new one with its two
        // neighbours is enough to show that the whole index still is.
        if (pos > 0 && (!NameOf(pos - 1, &uOther, &pOther) ||
                        CompareNames(uOther, pOther, uName, pHeader + cuSizeOfFieldHeader) >= 0))
            return false;
        if (pos + 1 < uCount && (!NameOf(pos + 1, &uOther, &pOther) ||
                                 CompareNames(uName, pHeader + cuSizeOfFieldHeader, uOther, pOther) >= 0))
            return false;
        ++uAdded;
        uAt = uEnd;
    }
    return uCount == growth.m_uCountBefore + uAdded;
}

bool CMultiFieldBlob::FieldOffsetsMatchIndex(const uint8_t* pImage, uint64_t uUsed) const
{
    const size_t uCount = m_vecSortedFieldHeaderOffsets.size();
    // Each field of the image must be at an offset of the index, and there must be as many
    // fields as entries: then the two name the same places. Offsets are looked up by a
    // comparison for a few entries, by a bitmap of the image's bytes (on the stack for a small
    // image), and by sorting only where a bitmap would be much larger than the index: a blob
    // of many fields is checked in time in proportion to its fields, and not their logarithm
    // more, each time one of them changes.
    const uint64_t cuBitmapBytes = 4096;
    uint8_t au8StackBitmap[cuBitmapBytes];
    std::vector<uint8_t> vecHeapBitmap;
    std::vector<uint32_t> vecSorted;
    const bool bFew = uCount <= 8;
    // A bitmap has one bit for each byte of the image. Up to 32767 used bytes it fits the stack
    // array, and above that it is used while it takes about 64 bytes per entry or less: with 1000
    // entries, an image of about 512,000 bytes.
    const bool bBitmap = !bFew && (uUsed / 8 < cuBitmapBytes || uUsed / 8 <= static_cast<uint64_t>(uCount) * 64);
    uint8_t* au8Bitmap = au8StackBitmap;
    if (bBitmap)
    {
        if (uUsed / 8 >= cuBitmapBytes)
        {
            vecHeapBitmap.resize(static_cast<size_t>(uUsed / 8 + 1));
            au8Bitmap = vecHeapBitmap.data();
        }
        std::memset(au8Bitmap, 0, static_cast<size_t>(uUsed / 8 + 1));
        for (const TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
            if (entry.m_uOffset < uUsed)
                au8Bitmap[entry.m_uOffset / 8] |= static_cast<uint8_t>(1u << (entry.m_uOffset % 8));
    }
    else if (!bFew)
    {
        vecSorted.reserve(uCount);
        for (const TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
            vecSorted.push_back(entry.m_uOffset);
        std::sort(vecSorted.begin(), vecSorted.end());
    }
    size_t uFields = 0;
    uint64_t uOffset = cuSizeOfBlobHeader;
    while (uOffset < uUsed)
    {
        // The count is tested before the entry is looked up, so vecSorted is not read past its
        // end.
        if (uOffset + cuSizeOfFieldHeader > uUsed || uFields >= uCount)
            return false;
        bool bIndexed = false;
        if (bBitmap)
            bIndexed = (au8Bitmap[uOffset / 8] & (1u << (uOffset % 8))) != 0;
        else if (bFew)
            for (const TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
                bIndexed = bIndexed || entry.m_uOffset == uOffset;
        else
            bIndexed = vecSorted[uFields] == uOffset;
        if (!bIndexed)
            return false;
        const uint8_t* pHeader = pImage + uOffset;
        uOffset += cuSizeOfFieldHeader + static_cast<uint64_t>(ReadU16(pHeader)) + ReadU32(pHeader + 2);
        if (uOffset > uUsed)
            return false;
        ++uFields;
    }
    // The fields were all found at indexed offsets; an equal number rules out entries that name no
    // field.
    return uFields == uCount;
}

void CMultiFieldBlob::CheckInvariantOfThisBlob() const
{
    CheckInvariantOfThisBlobIn(0);
}

void CMultiFieldBlob::CheckInvariantOfThisBlobIn(uint64_t uWalk) const
{
    ASSERT_CLASS_INVARIANT("sc_EmptyBlobHeader not corrupted", EmptyHeaderIntact());
    // A growth noted since the last check is taken by this one, whatever kind it is: only a
    // check of what was made due, in the same epochs and image as the growth, uses it.
    const TGrowth growth = m_Growth;
    m_Growth.m_bOn = false;
    // The low two bits of the walk number are both set only in a check of blobs made due.
    // CheckGrowthIn stands last because it rewrites the list of children, which must happen only
    // when all else fits.
    const bool bGrowth = growth.m_bOn && (uWalk & 3) == 3 && growth.m_pImage == m_pSerializedBlob &&
                         growth.m_uLayoutEpoch == s_uLayoutEpoch.load(std::memory_order_relaxed) &&
                         growth.m_uAnyEpoch == s_uAnyEpoch.load(std::memory_order_relaxed) && CheckGrowthIn(uWalk, growth);
    const EMemoryOwnership eKind = m_eMemoryOwnership;
    // eCopyImmediately is missing from the list because UnpreprocessBlob turns it into ownership
    // before the constructor's first check.
    ASSERT_CLASS_INVARIANT("Valid m_eMemoryOwnership",
                           eKind == eCopyOnWrite || eKind == eTakeOwnershipOfMallocedSerializedBlob ||
                               eKind == eChildBlobReferingToMemoryInParent || eKind == eMemoryMappedFile);
    const uint8_t* pImage = m_pSerializedBlob;
    if (pImage)
    {
        ASSERT_CLASS_INVARIANT("If m_pSerializedBlob then valid u8BinaryFormatCode", pImage[0] == 1);
        ASSERT_CLASS_INVARIANT("If m_pSerializedBlob then valid u8PreprocessedFormatCode",
                               pImage[1] == 'P' || pImage[1] == 'E' || pImage[1] == 'C');
    }
    const uint32_t eForm = m_eAutoPreprocessCode;
    ASSERT_CLASS_INVARIANT("Valid m_eAutoPreprocessedCode", eForm == ePlaintext || eForm == eAES128 || eForm == eZLibCompressed);
    if (eForm == eZLibCompressed)
        ASSERT_CLASS_INVARIANT("Valid m_u16AutoZLibCompressionLevel",
                               m_u16AutoZLibCompressionLevel >= 1 && m_u16AutoZLibCompressionLevel <= 9);
    // Used bytes, spare and unused area add up to the block: 100 + 20 + 30 for a block of 150.
    if (eKind == eTakeOwnershipOfMallocedSerializedBlob || eKind == eMemoryMappedFile)
        ASSERT_CLASS_INVARIANT("Correct m_uExactSizeOfMallocedSerializedBlob pt 1",
                               pImage && m_uExactSizeOfMallocedSerializedBlob ==
                                             static_cast<uint64_t>(ImageSize(pImage)) + ImageSpare(pImage) +
                                                 m_uSizeOfUnusedOwnedBlobArea);
    if (eKind == eCopyOnWrite)
        ASSERT_CLASS_INVARIANT("Correct m_uExactSizeOfMallocedSerializedBlob pt 2",
                               pImage && m_uExactSizeOfMallocedSerializedBlob == 0 && m_uSizeOfUnusedOwnedBlobArea == 0);

    // The link counts as sound when the parent's entry names this blob and, unless it is
    // collapsed, the field's data starts at its image and is as long as used size plus spare.
    bool bLinked = false;
    if (m_pParentBlob && m_pParentBlob->IsValidIndexIterator(m_iterIndexEntryInParent) &&
        m_pParentBlob->m_vecSortedFieldHeaderOffsets[m_iterIndexEntryInParent].m_pChildBlob == this)
    {
        bLinked = true;
        if (pImage)
        {
            const uint8_t* pParentImage = m_pParentBlob->m_pSerializedBlob;
            if (!pParentImage)
            {
                bLinked = false;
            }
            else
            {
                const uint8_t* pHeader =
                    pParentImage + m_pParentBlob->m_vecSortedFieldHeaderOffsets[m_iterIndexEntryInParent].m_uOffset;
                bLinked = pHeader + cuSizeOfFieldHeader + ReadU16(pHeader) == pImage &&
                          ReadU32(pHeader + 2) == static_cast<uint64_t>(ImageSize(pImage)) + ImageSpare(pImage);
            }
        }
    }
    ASSERT_CLASS_INVARIANT("Iff child blob, then link to parent is consistent",
                           (eKind == eChildBlobReferingToMemoryInParent) == bLinked);

    // Checked one way only: the flag may be set without need, which costs a look at the children,
    // but must not be missing.
    if (AnyDescendantsNeedPreprocessingIn(uWalk))
        ASSERT_CLASS_INVARIANT("Cautiously correct m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization",
                               m_uNumRegisteredChildren && m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization);
    CheckRegisteredChildrenIn(uWalk);
    const bool bAllCollapsed = AllChildrenCollapsedIn(uWalk);
    if (CacheHoldsPlaintext())
        ASSERT_CLASS_INVARIANT("If blob is preprocessed+serialized then all descendants must be collapsed", bAllCollapsed);

    bool bAncestorPreprocessed = false;
    if (m_pParentBlob)
    {
        const CMultiFieldBlob* pAncestor = m_pParentBlob;
        // Collapsed ancestors are passed over until one with an image is found; if that one is in
        // its serialized form, this blob is expected to be collapsed.
        while (pAncestor && !pAncestor->m_pSerializedBlob)
        {
            ASSERT_CLASS_INVARIANT("Collapsed ancestor is consistent", pAncestor->m_pParentBlob);
            pAncestor = pAncestor->m_pParentBlob;
        }
        if (pAncestor)
        {
            if (pAncestor->CacheHoldsPlaintext())
            {
                bAncestorPreprocessed = true;
                ASSERT_CLASS_INVARIANT("Serialized preprocessed ancestor has valid m_pSerializedBlob",
                                       pAncestor->m_pSerializedBlob);
            }
            else
            {
                ASSERT_CLASS_INVARIANT("Plaintext ancestor is consistent", pAncestor->m_pSerializedBlob[1] == 'P');
            }
        }
    }
    // A null image under a readable ancestor fails this rule, and so does an image left under a
    // serialized one whose descendants here are collapsed.
    ASSERT_CLASS_INVARIANT("Iff collapsed blob then an ancestor is currently preprocessed+serialized then and all desendants are collapsed",
                           (!pImage) == (m_pParentBlob && bAncestorPreprocessed && bAllCollapsed));
    CheckCacheInvariant();

    // Collapsed or serialized, the blob has no fields to read, and the layout rules wait until it
    // is plaintext again.
    if (!pImage || CacheHoldsPlaintext())
        return;
    DEBUG_ASSERT(pImage[1] == 'P');
    if (pImage[1] != 'P')
        return;
    const uint64_t uUsed = ImageSize(pImage);
    auto Inside = [pImage, uUsed](const TIndexEntry& entry) {
        const uint8_t* pHeader = pImage + entry.m_uOffset;
        return entry.m_uOffset + static_cast<uint64_t>(cuSizeOfFieldHeader) <= uUsed &&
               entry.m_uOffset + static_cast<uint64_t>(cuSizeOfFieldHeader) + ReadU16(pHeader) + ReadU32(pHeader + 2) <=
                   uUsed;
    };
    // The children's places are checked on every walk: they depend on the children as well.
    // After a growth, those before the first entry added are where the last check found them.
    ForEachChildIn(uWalk, [&](IndexPos_t pos, const CMultiFieldBlob* pChild) {
        if (bGrowth && pos < growth.m_uFrom)
            return true;
        const TIndexEntry& entry = m_vecSortedFieldHeaderOffsets[pos];
        if (!Inside(entry))
            return true;
        const uint8_t* pHeader = pImage + entry.m_uOffset;
        const uint8_t* pData = pHeader + cuSizeOfFieldHeader + ReadU16(pHeader);
        ASSERT_CLASS_INVARIANT("indexEntry for given child points at field containing child",
                               pChild->m_pSerializedBlob == pData &&
                                   ReadU32(pHeader + 2) == static_cast<uint64_t>(ImageSize(pData)) + ImageSpare(pData));
        return true;
    });
    // The rest depends on this blob's layout alone: a layout that passed in this epoch, in
    // this very image, still passes.
    const bool bKeep = (uWalk & 1) != 0;
    const uint64_t uEpoch = s_uLayoutEpoch.load(std::memory_order_relaxed);
    if (bKeep && m_uLayoutCheckedAt == uEpoch && m_pLayoutChecked == pImage)
        return;
    // Checks only what was added; when it fails, the full check below runs and names the rule that
    // was broken.
    if (bGrowth && GrownLayoutSound(growth))
    {
        m_uLayoutCheckedAt = uEpoch;
        m_pLayoutChecked = pImage;
        return;
    }
    bool bAllInside = true;
    for (const TIndexEntry& entry : m_vecSortedFieldHeaderOffsets)
    {
        const bool bInside = Inside(entry);
        ASSERT_CLASS_INVARIANT("Valid pFieldHeader", bInside);
        bAllInside = bAllInside && bInside;
    }
    // An index whose neighbours are each in strictly rising order is sorted and has no two
    // equal names: what sorting a copy would show, found in one pass.
    bool bRising = bAllInside;
    for (size_t i = 1; i < m_vecSortedFieldHeaderOffsets.size() && bRising; ++i)
    {
        const uint8_t* pL = pImage + m_vecSortedFieldHeaderOffsets[i - 1].m_uOffset;
        const uint8_t* pR = pImage + m_vecSortedFieldHeaderOffsets[i].m_uOffset;
        bRising = CompareNames(ReadU16(pL), pL + 6, ReadU16(pR), pR + 6) < 0;
    }
    // Over such an index, looking each field of the image up by its name finds it at its own
    // place exactly when the index holds the offsets of the image's fields and no others: a
    // comparison of two sorted lists of offsets. Only where that fails does the walk below
    // look every field up, to name what is wrong.
    if (bRising && FieldOffsetsMatchIndex(pImage, uUsed))
    {
        if (bKeep)
        {
            m_uLayoutCheckedAt = uEpoch;
            m_pLayoutChecked = pImage;
        }
        return;
    }
    // Reached only when the quick comparison failed. The fields are looked up by name one after
    // the other, and the assertion that fails says what is wrong.
    uint64_t uOffset = cuSizeOfBlobHeader;
    while (uOffset < uUsed)
    {
        const bool bHeaderInside = uOffset + cuSizeOfFieldHeader <= uUsed;
        ASSERT_CLASS_INVARIANT("Whole FieldHeader within blob", bHeaderInside);
        if (!bHeaderInside)
            break;
        const uint8_t* pHeader = pImage + uOffset;
        const uint16_t uName = ReadU16(pHeader);
        const uint32_t uData = ReadU32(pHeader + 2);
        const uint64_t uEnd = uOffset + cuSizeOfFieldHeader + uName + uData;
        ASSERT_CLASS_INVARIANT("Whole field contents within blob", uEnd <= uUsed);
        // The next field's place is unknown once a size is wrong, so the walk ends.
        if (uEnd > uUsed)
            break;
        uint32_t uFound = 0;
        IndexPos_t pos = 0;
        const uint8_t* pData = InternalFindFieldData(uName, pHeader + cuSizeOfFieldHeader, &uFound, &pos);
        ASSERT_POST_CONDITION("Field is present", pData);
        if (pData)
            ASSERT_CLASS_INVARIANT("Correct index entry for parsed field",
                                   pData == pHeader + cuSizeOfFieldHeader + uName && uFound == uData &&
                                       m_vecSortedFieldHeaderOffsets[pos].m_uOffset == uOffset);
        uOffset = uEnd;
    }
    // Strictly rising order was shown above, so sorting and duplicates need no further test.
    if (bRising)
        return;
    std::vector<TIndexEntry> vecSorted(m_vecSortedFieldHeaderOffsets);
    // A stable sort leaves entries of equal name in their order, so neighbouring duplicates fail
    // the duplicate rule below and not the sorting rule.
    std::stable_sort(vecSorted.begin(), vecSorted.end(), [pImage](const TIndexEntry& lhs, const TIndexEntry& rhs) {
        const uint8_t* pL = pImage + lhs.m_uOffset;
        const uint8_t* pR = pImage + rhs.m_uOffset;
        return CompareNames(ReadU16(pL), pL + 6, ReadU16(pR), pR + 6) < 0;
    });
    bool bSame = true;
    for (size_t i = 0; i < vecSorted.size(); ++i)
        bSame = bSame && vecSorted[i].m_uOffset == m_vecSortedFieldHeaderOffsets[i].m_uOffset;
    ASSERT_CLASS_INVARIANT("m_vecSortedFieldHeaderOffsets is correctly sorted", bSame);
    const CTestEqualityOfTFieldHeaderOffsetsByFieldName equal(this);
    ASSERT_CLASS_INVARIANT("No duplicate entries in m_vecSortedFieldHeaderOffsets",
                           std::adjacent_find(vecSorted.begin(), vecSorted.end(), equal) == vecSorted.end());
}

} // namespace common
