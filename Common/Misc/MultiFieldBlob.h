// The multi-field blob: the one record format of the system.
//
// A blob is a byte image of named fields; a field's data is opaque bytes or the whole image of
// another blob (a child). The image is a wire format (files, network), little-endian and
// unaligned, and every size is read byte by byte:
//
//   header  u8 format (1) | u8 form 'P','C','E' | u32 used size | u32 spare capacity
//   field   u16 name length n | u32 data length d | n name bytes | d data bytes
//
// Fields lie back to back in the order they were added; lookups go through a sorted index
// (shorter name first, then unsigned bytes). The zero-filled spare capacity after the used
// area belongs to the image and is handed out with it.
//
// Ownership: a blob reads a caller's image in place until its first change (copy-on-write),
// owns an image of its own, or, as a registered child, works on a field inside its parent's
// image, whose root owns the one allocation of the whole tree. A child object must be
// destroyed (or reset) before its parent. Every image a blob owns, and every block handed to
// it to own (eTakeOwnershipOfMallocedSerializedBlob), comes from AllocateBlobImage
// (BlobImageMemory.h).
//
// A blob may serialise itself compressed ('C', zlib) or encrypted ('E', AES-128-CBC with an
// HMAC-SHA1); it keeps the other form in a second buffer so that switching between reading
// and serialising costs no re-encoding while nothing changes.
//
// The class invariant runs on every public operation in every build and checks the whole
// tree. Errors in images and in field use throw CBlobException and its family; allocation
// failures throw std::runtime_error.
//
// Thread safety: none. A blob and its tree are used by one thread at a time: reads are not
// free of writes (a child view registers with its parent, the invariant's walk keeps marks in
// every blob it passes). Where the owner checks are on (CheckOwnersInThisProcess: the test
// programs), every use of a tree (each change, each walk of the invariant, each read and step
// of an index_iterator) asserts that the thread using it may: the thread that first used the tree, unless the tree was handed over
// (HandOver: its next user takes it) or put under a lock (GuardWith: whoever holds the lock).
// A root's destruction is not checked: the last counted reference may go on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace common {

class CMultiFieldBlob
{
public:
#pragma pack(push, 1)
    struct TBlobHeader
    {
        uint8_t m_u8BinaryFormatCode;
        uint8_t m_u8PreprocessedFormatCode;
        uint32_t m_uSizeOfSerializedBlob;
        uint32_t m_uSizeOfSpareCapacity;
    };
    struct TFieldHeader
    {
        uint16_t m_uSizeOfFieldName;
        uint32_t m_uSizeOfFieldData;
    };
#pragma pack(pop)

    typedef uint16_t SizeOfFieldName_t;
    typedef uint32_t SizeOfFieldData_t;
    // A position in the sorted field index.
    typedef uint32_t IndexPos_t;

    enum EMemoryOwnership : uint32_t
    {
        eCopyImmediately = 1,
        eCopyOnWrite = 2,
        eTakeOwnershipOfMallocedSerializedBlob = 3,
        eChildBlobReferingToMemoryInParent = 4,
        eMemoryMappedFile = 5
    };
    enum ECacheState : uint32_t
    {
        eCacheEmpty = 0,
        eCachedMallocedPreprocessedVersion = 1,
        eCachedMallocedPlaintextVersion = 2,
        eCachePtrIsCopyOnWritePreprocessedVersion = 3,
        eCachePtrIsCopyOnWritePlaintextVersion = 4
    };
    enum EPreprocessCode : uint32_t
    {
        ePlaintext = 'P',
        eZLibCompressed = 'C',
        eAES128 = 'E'
    };
    enum ECacheCommand : uint32_t
    {
        eInvalidateCachedPreprocessedVersions = 0,
        eKeepCachedPreprocessedVersions = 1
    };

    struct TIndexEntry
    {
        uint32_t m_uOffset;
        CMultiFieldBlob* m_pChildBlob;
    };

    enum : uint32_t
    {
        cuSizeOfBlobHeader = 10,
        cuSizeOfFieldHeader = 6,
        cuSizeOfCompressedPrefix = 20,
        cuEncryptionOverhead = 102,
        cuSizeOfMacTrailer = 72,
        cuSizeOfKey = 16,
        cuSizeOfIV = 16,
        cuSizeOfMac = 20
    };
    static const uint8_t sc_u8CurrentBinaryFormatCode = 1;
    static const TBlobHeader sc_EmptyBlobHeader;
    static const CMultiFieldBlob sc_EmptyBlob;

    // The exception family.
    class CBlobException : public std::runtime_error
    {
    public:
        explicit CBlobException(const std::string& sMessage) : std::runtime_error(sMessage) {}
        virtual ~CBlobException() {}
    };
    class CInvalidSerializedBlobException : public CBlobException
    {
    public:
        explicit CInvalidSerializedBlobException(const std::string& s) : CBlobException(s) {}
        virtual ~CInvalidSerializedBlobException() {}
    };
    class CInvalidMemoryMappedFileException : public CInvalidSerializedBlobException
    {
    public:
        explicit CInvalidMemoryMappedFileException(const std::string& s) : CInvalidSerializedBlobException(s) {}
        virtual ~CInvalidMemoryMappedFileException() {}
    };
    class CFieldDoesNotExistException : public CBlobException
    {
    public:
        explicit CFieldDoesNotExistException(const std::string& s) : CBlobException(s) {}
        virtual ~CFieldDoesNotExistException() {}
    };
    class CFieldAlreadyExistsException : public CBlobException
    {
    public:
        explicit CFieldAlreadyExistsException(const std::string& s) : CBlobException(s) {}
        virtual ~CFieldAlreadyExistsException() {}
    };
    class CAttemptToUpdateFieldWithRegisteredChildException : public CBlobException
    {
    public:
        CAttemptToUpdateFieldWithRegisteredChildException()
            : CBlobException("CMultiFieldBlob: Attempt to update a field that has a registered child") {}
        virtual ~CAttemptToUpdateFieldWithRegisteredChildException() {}
    };
    class COverflowMemoryMappedFileException : public CBlobException
    {
    public:
        COverflowMemoryMappedFileException()
            : CBlobException("CMultiFieldBlob: Attempt to overflow memory-mapped file") {}
        virtual ~COverflowMemoryMappedFileException() {}
    };
    class CPreprocessingFailedException : public CBlobException
    {
    public:
        explicit CPreprocessingFailedException(const std::string& s) : CBlobException(s) {}
        virtual ~CPreprocessingFailedException() {}
    };
    class CRequiresDecryptionKeyException : public CBlobException
    {
    public:
        explicit CRequiresDecryptionKeyException(const std::string& s) : CBlobException(s) {}
        virtual ~CRequiresDecryptionKeyException() {}
    };
    class CStringFieldNotTerminatedException : public CBlobException
    {
    public:
        explicit CStringFieldNotTerminatedException(const std::string& s) : CBlobException(s) {}
        virtual ~CStringFieldNotTerminatedException() {}
    };
    class CFieldNameNotNumeriCBlobException : public CBlobException
    {
    public:
        explicit CFieldNameNotNumeriCBlobException(const std::string& s) : CBlobException(s) {}
        virtual ~CFieldNameNotNumeriCBlobException() {}
    };

    // One field of a collection for AddFields. A non-empty name string overrides the name
    // pointer; a non-empty data string is stored as text with its terminating zero. AddFields
    // writes the resolved lengths and pointers back.
    class CFieldValue
    {
    public:
        CFieldValue(uint32_t uNumericFieldId, uint32_t uSizeOfFieldData, const uint8_t* pFieldData);

        std::string m_sFieldName;
        uint16_t m_uSizeOfFieldName;
        const uint8_t* m_pFieldName;
        std::string m_sFieldData;
        uint32_t m_uSizeOfFieldData;
        const uint8_t* m_pFieldData;
    };

    class index_iterator_impl
    {
    public:
        index_iterator_impl(CMultiFieldBlob* pBlob, IndexPos_t iterIndex);
        virtual ~index_iterator_impl() {}
        virtual void Invariant() const;

        CMultiFieldBlob* m_pBlob;
        IndexPos_t m_iterIndex;
    };

    // Walks the fields in index order (not image order).
    class index_iterator : public index_iterator_impl
    {
    public:
        typedef std::random_access_iterator_tag iterator_category;
        typedef std::string value_type;
        typedef int32_t difference_type;
        typedef std::string* pointer;
        typedef std::string& reference;

        index_iterator(CMultiFieldBlob* pBlob, IndexPos_t iterIndex);
        index_iterator(const index_iterator& other);
        index_iterator& operator=(index_iterator other);
        void swap(index_iterator& other);
        bool operator==(const index_iterator& other) const;
        index_iterator& operator++();

        std::string GetFieldName() const;
        std::string GetStringFieldName() const;
        uint32_t GetNumericFieldName() const;
        uint32_t GetSizeOfFieldData() const;
        // Pointer into the image, valid until the blob changes.
        const uint8_t* GetFieldData(uint32_t* pReturnSizeOfFieldData) const;
        // The child object working on this field, or null.
        CMultiFieldBlob* FindRegisteredChildBlob() const;
    };

    // Construction.
    CMultiFieldBlob(uint32_t uIndexReserve = 0, uint32_t uSizeOfExtraSpareCapacityOnGrowth = 0);
    CMultiFieldBlob(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized,
                    uint32_t ExpectedSizeOfSerializedImage, uint32_t uIndexReserve,
                    uint32_t uSizeOfExtraSpareCapacityOnGrowth, const uint8_t* pFirstTimeDecryptionKey);
    CMultiFieldBlob(std::vector<CFieldValue>& vecFields, uint32_t uIndexReserve,
                    uint32_t uSizeOfExtraSpareCapacityOnGrowth);
    CMultiFieldBlob(CMultiFieldBlob* pParentBlob, const std::string& sFieldName, uint32_t uIndexReserve,
                    const uint8_t* pFirstTimeDecryptionKey);
    CMultiFieldBlob(CMultiFieldBlob* pParentBlob, uint32_t uNumericFieldId, uint32_t uIndexReserve,
                    const uint8_t* pFirstTimeDecryptionKey);
    CMultiFieldBlob(const index_iterator& iterParentField, uint32_t uIndexReserve,
                    const uint8_t* pFirstTimeDecryptionKey);
    CMultiFieldBlob(const CMultiFieldBlob& other);
    CMultiFieldBlob& operator=(const CMultiFieldBlob& other);
    void swap(CMultiFieldBlob& other);

    virtual ~CMultiFieldBlob();
    // The image to store or send, in the blob's automatic form; the blob keeps owning it.
    virtual const uint8_t* GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion);
    virtual void Invariant() const;

    // Reading.
    const uint8_t* GetFieldData(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                uint32_t* pReturnSizeOfFieldData, index_iterator* pReturnIter = nullptr);
    const uint8_t* GetFieldData(uint32_t uNumericFieldId, uint32_t* pReturnSizeOfFieldData,
                                index_iterator* pReturnIter = nullptr);
    const uint8_t* GetFieldDataAtIndex(const index_iterator& iter, uint32_t* pReturnSizeOfFieldData) const;
    std::string GetFieldDataAsCString(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                      index_iterator* pReturnIter = nullptr);
    std::string GetFieldDataAsCStringById(uint32_t uNumericFieldId, index_iterator* pReturnIter = nullptr);
    const char* GetFieldDataAsCString(const index_iterator& iter) const;

    index_iterator begin();
    index_iterator end();
    // The first field whose name sorts after the given one (end() when none), whether or not
    // that name is a field: a walk that keeps only the name it stands on takes its next step
    // from it however the fields changed meanwhile.
    index_iterator FieldAfter(uint16_t uSizeOfFieldName, const uint8_t* pFieldName);
    uint32_t GetNumFields() const;

    // Changing. uAdditionalGrowth: extra spare bytes if the image has to grow (0 outside the blob).
    void AddField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName, uint32_t uSizeOfFieldData,
                  const uint8_t* pFieldData, uint32_t uAdditionalGrowth);
    void AddField(uint32_t uNumericFieldId, uint32_t uSizeOfFieldData, const uint8_t* pFieldData,
                  uint32_t uAdditionalGrowth);
    void AddFieldAsCString(uint32_t uNumericFieldId, const std::string& sValue);
    void AddFields(std::vector<CFieldValue>& vecFields, uint32_t uAdditionalGrowth);
    void AddOrUpdateField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName, uint32_t uNewSizeOfFieldData,
                          const uint8_t* pNewFieldData);
    void DeleteField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName);
    void DeleteField(const std::string& sFieldName);
    // Stores the child's whole image as a field and makes the child work on it in place.
    void AddField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName, CMultiFieldBlob* pNewChildBlob,
                  uint8_t u8ReplaceIfExists);
    void AddField(const std::string& sFieldName, CMultiFieldBlob* pNewChildBlob);

    // The owner checks (see the head of this file). HandOver and GuardWith act on the whole
    // tree, from any blob of it; GuardWith(nullptr) ends the guard, and the tree's next user
    // takes it.
    static void CheckOwnersInThisProcess(bool bCheck);
    void HandOver();
    // A lock of the user's own that says whether the calling thread holds it: it counts its
    // holds itself, so the check asks nothing of the system's own lock records.
    class IOwnerGuard
    {
    public:
        virtual bool IsHeldByThisThread() const = 0;

    protected:
        virtual ~IOwnerGuard() {}
    };
    void GuardWith(const IOwnerGuard* pGuard);

    // On a root: an image that has to grow takes half as much again as owned room beside it
    // (not spare capacity: the image's bytes stay as they would be), so that a tree growing a
    // field at a time (a registry file taking keys) moves and re-points its blobs only now and
    // then. Only where no margin of growth is asked for, with which the room would change where
    // the margin goes.
    void SetGrowthRoom(bool bGrowthRoom);
    // How many changes the tree's blobs have noted since its root was made (from any blob of
    // it): equal counts at two times mean the tree's images are as they were. Reading, child
    // views coming and going, and serialising a plain tree change nothing.
    uint64_t GetChangeCount() const;

    void SetAutoPreprocessAES128(const uint8_t* pAESSessionKey, const uint8_t* pAESIV);
    void SetAutoPreprocessZLib(uint16_t u16ZLibCompressionLevel);
    void SetAutoPreprocessPlaintext();

    // Used by the records and tickets for typed access of their own.
    void RecursivelyPrepareForAccess(ECacheCommand eCacheCommand, uint8_t u8DescendantNeedsPreprocessing,
                                     uint8_t u8IgnoreOwnAutoPreprocessCode);
    const uint8_t* InternalFindFieldData(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                         uint32_t* pFillSizeOfFieldData, IndexPos_t* pReturnPosition) const;
    IndexPos_t InternalAddField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName, uint32_t uSizeOfFieldData,
                                const uint8_t* pFieldData, uint32_t uAdditionalGrowth);
    IndexPos_t InternalInsertField(uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                                   uint32_t uSizeOfFieldData, const uint8_t* pFieldData,
                                   IndexPos_t iterInsertPositionInIndex, uint32_t uAdditionalGrowth);
    void UpdateField(IndexPos_t iterIndex, uint32_t uNewSizeOfFieldData, const uint8_t* pNewFieldData,
                     uint32_t uAdditionalGrowth);
    int CompareFieldNames(uint16_t uSizeOfFieldNameLhs, const uint8_t* pFieldNameLhs,
                          uint16_t uSizeOfFieldNameRhs, const uint8_t* pFieldNameRhs) const;

    // Storage and spare capacity (the subscriber record trims its image with these).
    void RecursivelyEnsureSizeOfSpareCapacity(uint32_t uRequiredSpare, uint32_t uAdditionalGrowth);
    void MoveFollowingFields(IndexPos_t iterIndex, int32_t nDisplacement);
    void RepointChildren(uint8_t* pNewSerializedBlobInsideParent);
    void RecursivelyTrimSpareCapacity(uint32_t uTargetSpare);
    uint32_t GetSizeOfSerializedBlobInBlobHeader() const;
    uint32_t GetSizeOfSpareCapacityInBlobHeader() const;
    void SetSizeOfSpareCapacityInBlobHeader(uint32_t uSizeOfSpareCapacity);

    static void ExtractSizeOfFieldName(uint16_t* pReturnSize, const uint8_t* pFieldHeader);
    static void GetSizeOfFieldDataFromHeader(uint32_t* pReturnSize, const uint8_t* pFieldHeader);

    bool IsValidIndexIterator(IndexPos_t iterIndex) const;
    bool IsValidIndexIteratorAllowingEnd(IndexPos_t iterIndex) const;

    // Answers whether two index entries name equal fields.
    class CTestEqualityOfTFieldHeaderOffsetsByFieldName
    {
    public:
        explicit CTestEqualityOfTFieldHeaderOffsetsByFieldName(const CMultiFieldBlob* pBlob) : m_pBlob(pBlob) {}
        bool operator()(const TIndexEntry& lhs, const TIndexEntry& rhs) const;

    private:
        const CMultiFieldBlob* m_pBlob;
    };

    // Invariant helpers.
    void RecursivelyCheckInvariant() const;
    void CheckInvariantOfThisBlob() const;
    void CheckCacheInvariant() const;
    bool AnyDescendantsNeedPreprocessingBeforeSerialization() const;
    void CheckRegisteredChildren() const;
    bool RecursivelyCollectBlobsInHierarchy(std::set<const CMultiFieldBlob*>* pSet) const;
    bool IsIndexedFieldHeader(const uint8_t* pFieldHeader) const;
    bool IsCollapsedWithAllDescendantsCollapsed() const;
    bool RecursivelyCheckAllChildrenAreCollapsed() const;
    // Called on entry to and exit from every change of this blob (bLayout: of its image or
    // index), so that the invariant's next walk sees it.
    void NoteChange(bool bLayout) const;

protected:
    void ParseSerializedBlob(uint32_t ExpectedSizeOfSerializedImage, const uint8_t* pFirstTimeDecryptionKey);
    void PreprocessBlob();
    void UnpreprocessBlob(const uint8_t* pFirstTimeDecryptionKey);

private:
    friend class index_iterator;

    void InitMembers();
    void ConstructChild(CMultiFieldBlob* pParentBlob, uint16_t uSizeOfFieldName, const uint8_t* pFieldName,
                        const IndexPos_t* pParentPosition, uint32_t uIndexReserve,
                        const uint8_t* pFirstTimeDecryptionKey);
    void ReleaseStorage();
    void MoveFollowingFieldsBy(IndexPos_t iterIndex, int64_t nDisplacement);
    void RelinkChildrenFrom(IndexPos_t iterFirst);
    void ResetRegisteredChildTree(CMultiFieldBlob* pChild);
    bool IsPlainAndNotCollapsed() const;
    bool CacheHoldsPlaintext() const;
    bool CacheHoldsPreprocessed() const;
    uint8_t* FieldHeaderAt(IndexPos_t iterIndex) const;
    uint8_t* FieldDataAt(IndexPos_t iterIndex) const;
    void SetSizeOfSerializedBlobInBlobHeader(uint32_t uSize);
    void SortIndex();
    void InvalidateCachedPreprocessedVersion();
    void EnsureCacheCapacity(uint32_t uSize, bool bZeroFresh);
    void BuildCompressedImage();
    void BuildEncryptedImage();
    void DecodeCompressedImage();
    void DecodeEncryptedImage(const uint8_t* pFirstTimeDecryptionKey);
    void InstallPreprocessedImage();
    void AdoptCacheAsOwnedImage(ECacheState eNewCacheState);
    void SwapImageWithOwnedCache(ECacheState eCopyOnWriteCacheState, ECacheState eNewCacheState);
    void InstallPlaintextImage();
    void RestoreAfterKeptPlaintext();
    uint32_t SwapFieldData(IndexPos_t iterIndex, uint8_t* pSwapBuffer, uint32_t uNewSizeOfFieldData,
                           uint32_t uSizeOfSwapBuffer);
    void RecursivelyCollapseChildren();

    CMultiFieldBlob* m_pParentBlob;
    IndexPos_t m_iterIndexEntryInParent;
    EMemoryOwnership m_eMemoryOwnership;
    uint32_t m_uSizeOfExtraSpareCapacityOnGrowth;
    uint8_t* m_pSerializedBlob;
    uint32_t m_uNumRegisteredChildren;
    uint8_t m_bCheckForDescendentsThatNeedPreprocessingBeforeSerialization;
    ECacheState m_eCacheState;
    uint8_t* m_pCachedSerializedBlob;
    uint32_t m_uSizeOfMallocedCache;
    uint32_t m_eAutoPreprocessCode;
    uint8_t m_AESSessionKey[16];
    uint8_t m_AESIV[16];
    uint16_t m_u16AutoZLibCompressionLevel;
    std::vector<TIndexEntry> m_vecSortedFieldHeaderOffsets;
    uint32_t m_uExactSizeOfMallocedSerializedBlob;
    uint32_t m_uSizeOfUnusedOwnedBlobArea;
    uint32_t m_uSizeOfUnusedOwnedCacheArea;
    // Answers about this blob's subtree within one walk of the invariant (the walk whose
    // number m_uWalkStamp holds): every ancestor asks them, and the tree does not change
    // during a walk, so each blob works them out once per walk.
    mutable uint64_t m_uWalkStamp = 0;
    mutable uint8_t m_u8WalkAnswers = 0;
    // What a walk found about this blob and kept for later walks while nothing changes (see
    // s_uLayoutEpoch and s_uChildrenEpoch in the source): the epoch at which its own field
    // layout (index, field headers and names, used size) last passed every check, with the
    // image it was found in; and the index positions of its registered children.
    mutable uint64_t m_uLayoutCheckedAt = 0;
    mutable const uint8_t* m_pLayoutChecked = nullptr;
    mutable uint64_t m_uChildrenListedAt = 0;
    mutable uint64_t m_uChildrenListedLayout = 0;
    mutable uint64_t m_uChildrenListedInWalk = 0;
    mutable std::vector<IndexPos_t> m_vecChildPositions;
    // Moved on by every change of which index entries hold registered children.
    uint64_t m_uChildrenStamp = 1;
    void ChildrenChanged();
    // A plain child view coming into being on a field of this blob, or going: see the source.
    void ChildComesOrGoes(const CMultiFieldBlob* pChild, bool bComes);
    // On a root: the thread that uses the tree (0: its next user takes it), or the lock that
    // every user holds; and whether the root is being destroyed.
    mutable std::atomic<uint32_t> m_u32OwnerThread{0};
    const IOwnerGuard* m_pOwnerGuard = nullptr;
    bool m_bRootGoing = false;
    void CheckOwner(const CMultiFieldBlob* pRoot) const;
    void CheckOwnerOfTree() const;
    CMultiFieldBlob* Root();
    // The epoch in which m_u8WalkAnswers were found.
    mutable uint64_t m_uAnswersAt = 0;
    // On a root: the epoch in which the whole tree last passed a walk without a failure, and
    // the blobs that a child's coming or going has made due for a check of their own since.
    mutable uint64_t m_uTreeCheckedAt = 0;
    // A change made due more blobs than this is checked by a walk of the whole tree.
    enum : uint32_t
    {
        cuMaxDueChecks = 64
    };
    mutable std::vector<const CMultiFieldBlob*> m_vecDueChecks;
    // On a root: how many blobs its last whole walk met (a small tree is walked whole, afresh,
    // after every change: no cheaper than checking what is due), and whether the next walk is
    // to check every blob afresh, keeping nothing found before.
    mutable uint64_t m_uBlobsInLastWalk = 0;
    mutable bool m_bWalkAfresh = false;
    bool m_bGrowthRoom = false;
    mutable uint64_t m_uChangeCount = 0;
    // Whether a change of this blob's own image, index or children can be checked by this
    // blob's rules and its parent's alone (see MarkChangeDue in the source).
    bool IsPlainRegisteredBlob() const;
    bool MarkChangeDue() const;
    void AddDueCheck(const CMultiFieldBlob* pRoot, const CMultiFieldBlob* pBlob) const;
    // The invariant's walks with the number of the walk under way (0: none, nothing kept; bit
    // 0 set: the tree owns every image it works on, so nothing outside it changes them and what
    // a check found stays true until the tree changes; bit 1 set: only the blobs made due are
    // checked, and the rest of the tree passed its last walk in this epoch).
    void RecursivelyCheckInvariantIn(uint64_t uWalk) const;
    void CheckInvariantOfThisBlobIn(uint64_t uWalk) const;
    bool AnyDescendantsNeedPreprocessingIn(uint64_t uWalk) const;
    bool AllChildrenCollapsedIn(uint64_t uWalk) const;
    void CheckRegisteredChildrenIn(uint64_t uWalk) const;
    const std::vector<IndexPos_t>& ChildPositionsIn(uint64_t uWalk) const;
    // Calls visit(position, child) for every registered child in index order.
    template <class TVisit>
    void ForEachChildIn(uint64_t uWalk, TVisit visit) const;
    bool KnownWalkAnswer(uint64_t uWalk, uint8_t u8Known, uint8_t u8Yes, bool* pbAnswer) const;
    void KeepWalkAnswer(uint64_t uWalk, uint8_t u8Known, uint8_t u8Yes, bool bAnswer) const;
    // Whether the image's fields, walked from the header on, lie exactly at the index's offsets.
    bool FieldOffsetsMatchIndex(const uint8_t* pImage, uint64_t uUsed) const;
    // Fields added to a blob that had passed every check, at the end of its image: its next
    // check looks at the fields added and the index entries from the first one on, and takes
    // what the last check found for the rest (see BeginGrowth in the source). A key with
    // thousands of sub-keys then costs the same to add to as one with a few.
    struct TGrowth
    {
        bool m_bOn = false;
        IndexPos_t m_uFrom = 0;
        uint32_t m_uUsedBefore = 0;
        size_t m_uCountBefore = 0;
        uint8_t m_u8Answers = 0;
        const uint8_t* m_pImage = nullptr;
        uint64_t m_uLayoutEpoch = 0;
        uint64_t m_uAnyEpoch = 0;
    };
    mutable TGrowth m_Growth;
    TGrowth BeginGrowth() const;
    void EndGrowth(TGrowth growth, IndexPos_t uPos) const;
    bool CheckGrowthIn(uint64_t uWalk, const TGrowth& growth) const;
    bool GrownLayoutSound(const TGrowth& growth) const;
};

} // namespace common
