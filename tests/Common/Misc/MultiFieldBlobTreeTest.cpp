// Child blobs inside their parent's image, storage ownership and the growth of spare capacity.
#include "MultiFieldBlobTestSupport.h"

#include "Common/Misc/BlobImageMemory.h"
#include "Common/Registry/BlobImageLock.h"

#include "Support/TestAllocator.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace blobtest;
using common::CMultiFieldBlob;

namespace {

TEST(MultiFieldBlobStorageTest, FirstChangeCopiesWithTheGrowthRule)
{
    struct
    {
        uint32_t uExtra;
        size_t uImage;
    } cases[] = {{0, 24}, {50, 74}};
    for (const auto& c : cases)
    {
        CMultiFieldBlob blob(0, c.uExtra);
        blob.AddField(7, 4, Hex("01 02 03 04").data(), 0);
        Bytes expected = PlainImage({Field(IdName(7), Hex("01 02 03 04"))}, c.uExtra);
        EXPECT_EQ(expected, Serialized(blob));
        EXPECT_EQ(c.uImage, expected.size());
    }
}

TEST(MultiFieldBlobStorageTest, OwnedImageGrowsToExactlyWhatIsAsked)
{
    const Bytes image = PlainImage({Field(IdName(1), Hex("11"))}, 5);
    uint8_t* pOwned = static_cast<uint8_t*>(common::AllocateBlobImage(image.size()));
    std::memcpy(pOwned, image.data(), image.size());
    CMultiFieldBlob blob(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, pOwned,
                         static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    blob.RecursivelyEnsureSizeOfSpareCapacity(20, 0);
    EXPECT_EQ(20u, blob.GetSizeOfSpareCapacityInBlobHeader());
    EXPECT_EQ(image.size() - 5 + 20, Serialized(blob).size());

    // Given-back spare is reused without a new allocation.
    blob.RecursivelyTrimSpareCapacity(0);
    EXPECT_EQ(image.size() - 5, Serialized(blob).size());
    uint32_t uSize = 0;
    const uint8_t* pBefore = blob.GetSerializedVersion(&uSize);
    blob.RecursivelyEnsureSizeOfSpareCapacity(12, 0);
    const uint8_t* pAfter = blob.GetSerializedVersion(&uSize);
    EXPECT_EQ(pBefore, pAfter);
    EXPECT_EQ(Bytes(12, 0), Bytes(pAfter + uSize - 12, pAfter + uSize));
}

TEST(MultiFieldBlobStorageTest, TakenBufferIsFreedWhenTheImageIsRefused)
{
    Bytes image = PlainImage({});
    image[2] = 12;
    uint8_t* pOwned = static_cast<uint8_t*>(common::AllocateBlobImage(image.size()));
    std::memcpy(pOwned, image.data(), image.size());
    ASSERT_TRUE(testsupport::IsLiveBlobImage(pOwned));
    // The blob owns the buffer from the call on; the caller must not free it again.
    EXPECT_THROW(CMultiFieldBlob(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, pOwned, 10, 0, 0, nullptr),
                 CMultiFieldBlob::CInvalidSerializedBlobException);
    EXPECT_FALSE(testsupport::IsLiveBlobImage(pOwned));
}

TEST(MultiFieldBlobStorageTest, CopyOnWriteNeverWritesTheCallersImage)
{
    const Bytes image = PlainImage({Field(IdName(1), Hex("11")), Field(IdName(2), Hex("22"))});
    const Bytes original = image;
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    CMultiFieldBlob shared(blob);
    uint32_t uSize = 0;
    EXPECT_EQ(image.data(), shared.GetSerializedVersion(&uSize));
    blob.DeleteField(std::string("\x01\x00\x00\x00", 4));
    blob.AddField(3, 1, Hex("33").data(), 0);
    EXPECT_EQ(original, image);
    EXPECT_EQ(PlainImage({Field(IdName(2), Hex("22")), Field(IdName(3), Hex("33"))}), Serialized(blob));
}

// Parent { 1: child { 10: "aa" }, 2: "bb" , 3: child { 30: "cc" } }
Bytes Tree()
{
    const Bytes first = PlainImage({Field(IdName(10), Hex("AA"))});
    const Bytes third = PlainImage({Field(IdName(30), Hex("CC"))});
    return PlainImage({Field(IdName(1), first), Field(IdName(2), Hex("BB")), Field(IdName(3), third)});
}

TEST(MultiFieldBlobTreeTest, ChildGrowsInsideItsParentAndSiblingsFollow)
{
    const Bytes image = Tree();
    CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    CMultiFieldBlob first(&root, 1u, 0, nullptr);
    CMultiFieldBlob third(&root, 3u, 0, nullptr);
    first.AddOrUpdateField(4, IdName(10).data(), 10, Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9").data());
    const Bytes firstImage = PlainImage({Field(IdName(10), Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9"))});
    const Bytes thirdImage = PlainImage({Field(IdName(30), Hex("CC"))});
    EXPECT_EQ(PlainImage({Field(IdName(1), firstImage), Field(IdName(2), Hex("BB")), Field(IdName(3), thirdImage)}),
              Serialized(root));
    EXPECT_EQ(image.size() + 9, Serialized(root).size());
    EXPECT_EQ(Hex("CC"), FieldBytes(third, 30));
    third.AddField(31, 1, Hex("DD").data(), 0);
    EXPECT_EQ(Hex("DD"), FieldBytes(third, 31));
    EXPECT_EQ(Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9"), FieldBytes(first, 10));
}

TEST(MultiFieldBlobTreeTest, DeletingInAChildKeepsTheParentsLength)
{
    const Bytes image = Tree();
    CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    CMultiFieldBlob first(&root, 1u, 0, nullptr);
    first.DeleteField(std::string("\x0A\x00\x00\x00", 4));
    EXPECT_EQ(image.size(), Serialized(root).size());
    EXPECT_EQ(PlainImage({}, 11), Serialized(first));

    // A copy-on-write root is copied first, with its margin as spare.
    CMultiFieldBlob cow(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 7, nullptr);
    CMultiFieldBlob third(&cow, 3u, 0, nullptr);
    third.DeleteField(std::string("\x1E\x00\x00\x00", 4));
    EXPECT_EQ(image.size() + 7, Serialized(cow).size());
}

TEST(MultiFieldBlobTreeTest, ChildOfMissingOrBadFieldIsRefused)
{
    const Bytes image = Tree();
    CMultiFieldBlob root(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    try
    {
        CMultiFieldBlob missing(&root, 9u, 0, nullptr);
        ADD_FAILURE();
    }
    catch (const CMultiFieldBlob::CFieldDoesNotExistException& e)
    {
        EXPECT_STREQ("CMultiFieldBlob(pParent,FieldName): Field does not exist", e.what());
    }
    EXPECT_THROW(CMultiFieldBlob(&root, 2u, 0, nullptr), CMultiFieldBlob::CInvalidSerializedBlobException);
    CMultiFieldBlob first(&root, 1u, 0, nullptr);
    EXPECT_EQ(Hex("AA"), FieldBytes(first, 10));
}

TEST(MultiFieldBlobTreeTest, AddedChildIsAdoptedAndWorksInPlace)
{
    CMultiFieldBlob root;
    root.AddField(1, 1, Hex("11").data(), 0);
    CMultiFieldBlob* pChild = new CMultiFieldBlob(0, 3);
    pChild->AddField(5, 1, Hex("55").data(), 0);
    root.AddField("kid", pChild);
    pChild->AddField(6, 1, Hex("66").data(), 0);
    const Bytes kid = PlainImage({Field(IdName(5), Hex("55")), Field(IdName(6), Hex("66"))}, 0);
    const Bytes out = Serialized(root);
    // The child's growth draws on its margin of 3, which the root absorbs as its own spare.
    EXPECT_EQ(PlainImage({Field(IdName(1), Hex("11")), Field(Text("kid"), kid)}, 3), out);
    CMultiFieldBlob reader(CMultiFieldBlob::eCopyOnWrite, out.data(), static_cast<uint32_t>(out.size()), 0, 0, nullptr);
    CMultiFieldBlob readKid(&reader, std::string("kid"), 0, nullptr);
    EXPECT_EQ(Hex("66"), FieldBytes(readKid, 6));

    CMultiFieldBlob other;
    try
    {
        root.AddField("kid", &other);
        ADD_FAILURE();
    }
    catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e)
    {
        EXPECT_STREQ("CMultiFieldBlob::AddField(pNewChild): duplicate field name", e.what());
    }
    try
    {
        root.AddOrUpdateField(3, reinterpret_cast<const uint8_t*>("kid"), 1, Hex("00").data());
        ADD_FAILURE();
    }
    catch (const CMultiFieldBlob::CAttemptToUpdateFieldWithRegisteredChildException& e)
    {
        EXPECT_STREQ("CMultiFieldBlob: Attempt to update a field that has a registered child", e.what());
    }
    // Replacing resets the old child, which becomes an empty stand-alone blob.
    root.AddField(3, reinterpret_cast<const uint8_t*>("kid"), &other, 1);
    EXPECT_EQ(Hex("01 50 0A 00 00 00 00 00 00 00"), Serialized(*pChild));
    delete pChild;
    other.AddField(8, 1, Hex("88").data(), 0);
    uint32_t uSize = 0;
    EXPECT_NE(nullptr, root.GetFieldData(3, reinterpret_cast<const uint8_t*>("kid"), &uSize));
    EXPECT_EQ(PlainImage({Field(IdName(8), Hex("88"))}), Serialized(other));
}

TEST(MultiFieldBlobTreeTest, ResetAndDeleteUnregisterChildren)
{
    const Bytes image = Tree();
    CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    CMultiFieldBlob first(&root, 1u, 0, nullptr);
    first = CMultiFieldBlob::sc_EmptyBlob;
    EXPECT_EQ(image, Serialized(root));
    CMultiFieldBlob again(&root, 1u, 0, nullptr);   // no other child holds the field now
    EXPECT_EQ(Hex("AA"), FieldBytes(again, 10));

    CMultiFieldBlob third(&root, 3u, 0, nullptr);
    root.DeleteField(std::string("\x03\x00\x00\x00", 4));
    EXPECT_FALSE(Has(root, 3));
    EXPECT_EQ(Hex("01 50 0A 00 00 00 00 00 00 00"), Serialized(third));
}

TEST(MultiFieldBlobTreeTest, CopiesStandAlone)
{
    const Bytes image = Tree();
    CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    CMultiFieldBlob first(&root, 1u, 0, nullptr);
    CMultiFieldBlob copy(first);
    copy.AddField(11, 1, Hex("BB").data(), 0);
    EXPECT_FALSE(Has(first, 11));
    EXPECT_EQ(image, Serialized(root));
    CMultiFieldBlob assigned;
    assigned = root;
    EXPECT_EQ(image, Serialized(assigned));
}

TEST(MultiFieldBlobTreeTest, WalkingChildrenByIterator)
{
    const Bytes image = Tree();
    CMultiFieldBlob root(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    std::vector<Bytes> seen;
    for (CMultiFieldBlob::index_iterator it = root.begin(); !(it == root.end()); ++it)
    {
        if (it.GetNumericFieldName() == 2)
            continue;
        CMultiFieldBlob child(it, 0, nullptr);
        for (CMultiFieldBlob::index_iterator c = child.begin(); !(c == child.end()); ++c)
            seen.push_back(FieldBytes(child, c.GetNumericFieldName()));
    }
    EXPECT_EQ((std::vector<Bytes>{Hex("AA"), Hex("CC")}), seen);
}

// A tree is used by one thread, or by whoever holds the lock it was put under. An iterator's
// read walks no invariant, so each read and step must check the thread itself: one from any
// other thread is reported at once, before it reads an image that the tree's user may be
// moving. The same read on the tree's own thread (or under its lock) reports nothing.
TEST(MultiFieldBlobTreeTest, AnIteratorReadFromAThreadThatDoesNotOwnTheTreeIsReported)
{
    const char* szCheck = std::getenv("TAVON_BLOB_OWNER_CHECK");
    if (szCheck && std::strcmp(szCheck, "off") == 0)
        GTEST_SKIP() << "the owner checks are switched off";
    typedef CMultiFieldBlob::index_iterator Iter;
    const struct
    {
        const char* szRead;
        std::function<void(const Iter&)> read;
    } reads[] = {
        {"GetFieldName", [](const Iter& it) { it.GetFieldName(); }},
        {"GetStringFieldName", [](const Iter& it) { it.GetStringFieldName(); }},
        {"GetNumericFieldName", [](const Iter& it) { it.GetNumericFieldName(); }},
        {"GetSizeOfFieldData", [](const Iter& it) { it.GetSizeOfFieldData(); }},
        {"GetFieldData", [](const Iter& it) {
             uint32_t uSize = 0;
             it.GetFieldData(&uSize);
         }},
        {"FindRegisteredChildBlob", [](const Iter& it) { it.FindRegisteredChildBlob(); }},
        {"operator++", [](const Iter& it) {
             Iter next(it);
             ++next;
         }},
    };
    const Bytes image = PlainImage({Field(IdName(1), Hex("11 22")), Field(IdName(2), PlainImage({Field(IdName(7), Hex("77"))}))});
    registry::CBlobImageLock lock;
    for (const bool bGuarded : {false, true})
    {
        if (bGuarded)
            lock.Enter();
        {
            CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0,
                                 0, nullptr);
            if (bGuarded)
                root.GuardWith(&lock);
            CMultiFieldBlob child(&root, 2, 0, nullptr);
            // Iterators on the root (whose second field has a child) and on the child (whose
            // reads must find the tree's root).
            const Iter onRoot = root.begin(), onChild = child.begin();
            const std::string sExpected = bGuarded ? "Blob tree used under the lock that guards it"
                                                   : "Blob tree used by the one thread that uses it";
            for (const auto& r : reads)
            {
                for (const Iter* pIter : {&onRoot, &onChild})
                {
                    SCOPED_TRACE(std::string(r.szRead) + (pIter == &onRoot ? " on the root" : " on a child") +
                                 (bGuarded ? ", tree under a lock" : ", tree of one thread"));
                    std::vector<testsupport::SAssertRecord> vecRecords;
                    {
                        testsupport::CExpectAssertions expect;
                        std::thread other([&] { r.read(*pIter); });
                        other.join();
                        vecRecords = expect.Records();
                    }
                    EXPECT_FALSE(vecRecords.empty());
                    for (const testsupport::SAssertRecord& record : vecRecords)
                        EXPECT_EQ(sExpected, record.sName);
                    // On the tree's own thread, or under its lock: no report (one would fail the test).
                    r.read(*pIter);
                }
            }
        }
        if (bGuarded)
            lock.Leave();
    }
}

// One other thread that runs what it is given, one thing at a time, for as long as it lives: a
// tree handed over to it stays its own across several uses.
class COtherThread
{
public:
    COtherThread() : m_Thread([this] { Loop(); }) {}
    ~COtherThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bEnd = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }
    // Runs fn there and returns once it has run. A thread that does not get to it within the
    // bound ends the program with the reason: the run refers to the caller's objects.
    void Run(const std::function<void()>& fn)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_fnWork = fn;
        m_Changed.notify_all();
        if (!m_Changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_fnWork; }))
        {
            std::fprintf(stderr, "the other thread did not run its work within 60 s\n");
            std::abort();
        }
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;)
        {
            m_Changed.wait(lock, [this] { return m_bEnd || m_fnWork; });
            if (!m_fnWork)
                return;
            lock.unlock();
            m_fnWork();
            lock.lock();
            m_fnWork = nullptr;
            m_Changed.notify_all();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::function<void()> m_fnWork;
    bool m_bEnd = false;
    std::thread m_Thread;
};

// Who may use a tree: its first user; after HandOver, the thread that uses it next, and then
// that thread only; under GuardWith, whichever thread holds the lock; once the guard ends, the
// thread that ended it. Every read and change through the blob's own calls (on the root, on a
// child view, a child view made) is checked, not only an iterator's: a use by a thread that may
// not is reported at once, with what kind of holding it broke; an allowed use reports nothing.
TEST(MultiFieldBlobTreeTest, OnlyAThreadThatMayUseATreeUsesItUnreported)
{
    const char* szCheck = std::getenv("TAVON_BLOB_OWNER_CHECK");
    if (szCheck && std::strcmp(szCheck, "off") == 0)
        GTEST_SKIP() << "the owner checks are switched off";
    const char* const cszOneThread = "Blob tree used by the one thread that uses it";
    const char* const cszUnderLock = "Blob tree used under the lock that guards it";
    const uint8_t aName[] = {'n'};
    const uint8_t aData[] = {0x5A};
    const struct
    {
        const char* szUse;
        std::function<void(CMultiFieldBlob& root, CMultiFieldBlob& child)> use;
    } uses[] = {
        {"a change of the root", [&](CMultiFieldBlob& root, CMultiFieldBlob&) {
             root.AddOrUpdateField(sizeof aName, aName, sizeof aData, aData);
         }},
        {"a read of the root", [](CMultiFieldBlob& root, CMultiFieldBlob&) {
             uint32_t uSize = 0;
             root.GetFieldData(1, &uSize);
         }},
        {"the root's image", [](CMultiFieldBlob& root, CMultiFieldBlob&) {
             uint32_t uSize = 0;
             root.GetSerializedVersion(&uSize);
         }},
        {"a change through a child view", [&](CMultiFieldBlob&, CMultiFieldBlob& child) {
             child.AddOrUpdateField(sizeof aName, aName, sizeof aData, aData);
         }},
        {"a child view made", [](CMultiFieldBlob& root, CMultiFieldBlob&) { CMultiFieldBlob view(&root, 3, 0, nullptr); }},
    };
    // One use: by the test's thread or another, holding the lock or not, and the report it
    // must give (null: none).
    struct SStep
    {
        bool bOtherThread;
        bool bHoldingLock;
        const char* szReport;
    };
    registry::CBlobImageLock lock;
    const struct
    {
        const char* szHolding;
        std::function<void(CMultiFieldBlob& root)> setUp;
        std::vector<SStep> steps;
        // Run at the end by the tree's last rightful user (the other thread when bOtherThread),
        // so that the test's thread may let go of the tree unreported.
        bool bOtherThread;
        std::function<void(CMultiFieldBlob& root)> giveBack;
    } holdings[] = {
        {"its first user", [](CMultiFieldBlob&) {},
         {{true, false, cszOneThread}, {false, false, nullptr}},
         false, [](CMultiFieldBlob&) {}},
        {"handed over", [](CMultiFieldBlob& root) { root.HandOver(); },
         {{true, false, nullptr}, {false, false, cszOneThread}, {true, false, nullptr}},
         true, [](CMultiFieldBlob& root) { root.HandOver(); }},
        {"under a lock", [&](CMultiFieldBlob& root) {
             lock.Enter();
             root.GuardWith(&lock);
             lock.Leave();
         },
         {{true, true, nullptr}, {true, false, cszUnderLock}, {false, true, nullptr}, {false, false, cszUnderLock}},
         false, [&](CMultiFieldBlob& root) {
             lock.Enter();
             root.GuardWith(nullptr);
             lock.Leave();
         }},
        {"its guard ended", [&](CMultiFieldBlob& root) {
             lock.Enter();
             root.GuardWith(&lock);
             root.GuardWith(nullptr);
             lock.Leave();
         },
         {{false, false, nullptr}, {true, true, cszOneThread}},
         false, [](CMultiFieldBlob&) {}},
    };
    const Bytes image = PlainImage({Field(IdName(1), Hex("11 22")), Field(IdName(2), PlainImage({Field(IdName(7), Hex("77"))})),
                                    Field(IdName(3), PlainImage({}))});
    for (const auto& h : holdings)
    {
        for (const auto& u : uses)
        {
            COtherThread other;
            CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0,
                                 nullptr);
            std::unique_ptr<CMultiFieldBlob> pChild(new CMultiFieldBlob(&root, 2, 0, nullptr));
            h.setUp(root);
            for (size_t uStep = 0; uStep < h.steps.size(); ++uStep)
            {
                const SStep& step = h.steps[uStep];
                SCOPED_TRACE(std::string(u.szUse) + ", tree " + h.szHolding + ", use " + std::to_string(uStep + 1) +
                             (step.bOtherThread ? " on the other thread" : " on the test's thread") +
                             (step.bHoldingLock ? " holding the lock" : ""));
                const auto Use = [&] {
                    if (step.bHoldingLock)
                        lock.Enter();
                    u.use(root, *pChild);
                    if (step.bHoldingLock)
                        lock.Leave();
                };
                // An allowed use runs unwatched: any report fails the test by itself.
                if (!step.szReport)
                {
                    step.bOtherThread ? other.Run(Use) : Use();
                    continue;
                }
                std::vector<testsupport::SAssertRecord> vecRecords;
                {
                    testsupport::CExpectAssertions expect;
                    step.bOtherThread ? other.Run(Use) : Use();
                    vecRecords = expect.Records();
                }
                EXPECT_FALSE(vecRecords.empty());
                for (const testsupport::SAssertRecord& record : vecRecords)
                    EXPECT_EQ(step.szReport, record.sName);
            }
            const auto GiveBack = [&] { h.giveBack(root); };
            h.bOtherThread ? other.Run(GiveBack) : GiveBack();
            pChild.reset();
        }
    }
}

// A tree that owns its images keeps what its checks found until something changes, so a blob
// damaged behind the tree's back is found at the next change anywhere in the tree, and is
// reported again on every check until it is mended.
TEST(MultiFieldBlobTreeTest, AnyChangeInAnOwnedTreeChecksItsBlobsAgain)
{
    const Bytes cSecondName = Field(IdName(11), Hex("BB"));
    const Bytes firstImage = PlainImage({Field(IdName(10), Hex("AA")), cSecondName});
    const Bytes image = PlainImage(
        {Field(IdName(1), firstImage), Field(IdName(2), Hex("BB")), Field(IdName(3), PlainImage({Field(IdName(30), Hex("CC"))}))});
    // The second field of the first child renamed from 11 to 9, so that its index is out of order.
    auto Damage = [&](CMultiFieldBlob& root, uint8_t u8From, uint8_t u8To) {
        uint32_t uSize = 0;
        uint8_t* p = const_cast<uint8_t*>(root.GetSerializedVersion(&uSize));
        Bytes needle = cSecondName;
        needle[6] = u8From;
        const uint8_t* pFound = std::search(p, p + uSize, needle.begin(), needle.end());
        ASSERT_NE(p + uSize, pFound);
        p[pFound - p + 6] = u8To;
    };
    struct TCase
    {
        const char* szName;
        std::function<void(CMultiFieldBlob& root, CMultiFieldBlob& third)> change;
    };
    const TCase aCases[] = {
        {"a field added to a sibling", [](CMultiFieldBlob&, CMultiFieldBlob& third) { third.AddField(31, 1, Hex("DD").data(), 0); }},
        {"a sibling's field grown",
         [](CMultiFieldBlob&, CMultiFieldBlob& third) { third.AddOrUpdateField(4, IdName(30).data(), 5, Hex("01 02 03 04 05").data()); }},
        {"a sibling's field deleted",
         [](CMultiFieldBlob&, CMultiFieldBlob& third) { third.DeleteField(std::string("\x1E\x00\x00\x00", 4)); }},
        {"a field added to the root", [](CMultiFieldBlob& root, CMultiFieldBlob&) { root.AddField(7, 2, Hex("77 77").data(), 0); }},
        {"a child blob added to the root",
         [](CMultiFieldBlob& root, CMultiFieldBlob&) {
             CMultiFieldBlob added;
             added.AddField(40, 1, Hex("44").data(), 0);
             root.AddField("added", &added);
         }},
        {"the root compressed", [](CMultiFieldBlob& root, CMultiFieldBlob&) {
             root.SetAutoPreprocessZLib(9);
             Serialized(root);
             root.SetAutoPreprocessPlaintext();
         }},
    };
    for (const TCase& Case : aCases)
    {
        CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
        CMultiFieldBlob first(&root, 1u, 0, nullptr);
        CMultiFieldBlob third(&root, 3u, 0, nullptr);
        root.Invariant();
        Damage(root, 0x0B, 0x09);
        auto Seen = [](const testsupport::CExpectAssertions& expect) {
            for (const auto& r : expect.Records())
                if (r.sName == std::string("m_vecSortedFieldHeaderOffsets is correctly sorted"))
                    return true;
            return false;
        };
        {
            testsupport::CExpectAssertions expect;
            Case.change(root, third);
            EXPECT_TRUE(Seen(expect)) << Case.szName;
        }
        {
            testsupport::CExpectAssertions expect;
            root.Invariant();
            EXPECT_TRUE(Seen(expect)) << Case.szName << ": reported again";
        }
        // Mended behind its back too (the damage is seen once more on the way); the checks that
        // follow pass again.
        {
            testsupport::CExpectAssertions expect;
            Damage(root, 0x09, 0x0B);
        }
        third.AddField(32, 1, Hex("EE").data(), 0);
    }
}


// A child view that comes or goes changes no image, so an owned tree that passed its last walk
// checks the parent and the new child instead of walking itself whole; the parent's check
// still reads the places of all its children. Here a child's spare size is damaged behind the
// tree's back, so that its field no longer holds it exactly: the parent reports it when a
// sibling view comes or goes, and again on the next check until it is mended.
TEST(MultiFieldBlobTreeTest, AChildViewComingOrGoingChecksItsParentsChildren)
{
    const Bytes cX = PlainImage({Field(IdName(20), Hex("AA"))});
    const Bytes cY = PlainImage({Field(IdName(21), Hex("BB"))});
    const Bytes image = PlainImage({Field(IdName(1), PlainImage({Field(IdName(10), cX), Field(IdName(11), cY)})),
                                    Field(IdName(2), Hex("CC"))});
    auto Seen = [](const testsupport::CExpectAssertions& expect) {
        for (const auto& r : expect.Records())
            if (r.sName == std::string("indexEntry for given child points at field containing child"))
                return true;
        return false;
    };
    // Sets the spare size in x's own header, which its field's length no longer matches.
    auto DamageX = [&](CMultiFieldBlob& root, uint8_t u8Spare) {
        uint32_t uSize = 0;
        uint8_t* p = const_cast<uint8_t*>(root.GetSerializedVersion(&uSize));
        const uint8_t* pFound = std::search(p, p + uSize, cX.begin(), cX.begin() + 6);
        ASSERT_NE(p + uSize, pFound);
        p[pFound - p + 6] = u8Spare;
    };
    for (bool bComes : {true, false})
    {
        CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0,
                             nullptr);
        CMultiFieldBlob a(&root, 1u, 0, nullptr);
        CMultiFieldBlob x(&a, 10u, 0, nullptr);
        std::unique_ptr<CMultiFieldBlob> pY;
        if (!bComes)
            pY.reset(new CMultiFieldBlob(&a, 11u, 0, nullptr));
        root.Invariant();
        DamageX(root, 1);
        {
            testsupport::CExpectAssertions expect;
            if (bComes)
                pY.reset(new CMultiFieldBlob(&a, 11u, 0, nullptr));
            else
                pY.reset();
            EXPECT_TRUE(Seen(expect)) << (bComes ? "a view comes" : "a view goes");
        }
        {
            testsupport::CExpectAssertions expect;
            root.Invariant();
            EXPECT_TRUE(Seen(expect)) << "reported again";
        }
        {
            testsupport::CExpectAssertions expect;
            DamageX(root, 0);
        }
        // Mended: the checks that follow pass (an assertion now would fail the test).
        pY.reset();
        root.Invariant();
    }
}

} // namespace

namespace {

// A lock that a tree's checks ask first: it runs a step of the test's own right before the
// checks that follow a change, which is how damage comes between the change and its check.
class CStepBeforeTheCheck : public CMultiFieldBlob::IOwnerGuard
{
public:
    // Runs at each check until it answers that it did its work.
    mutable std::function<bool()> m_Step;
    bool IsHeldByThisThread() const override
    {
        if (m_Step && m_Step())
            m_Step = nullptr;
        return true;
    }
};

} // namespace

// Fields added to a blob of many fields and children (a key with hundreds of sub-keys) are
// checked with what moved along with them, not by a look at every field and child again. Here
// a blob of 80 fields, each with its child view, grows by one field. What the check still
// sees: damage to a field that was added, and to a child whose index entry moved.
TEST(MultiFieldBlobTreeTest, AGrowthChecksTheFieldsItAddedAndTheEntriesThatMoved)
{
    const uint32_t cuChildren = 80;
    const Bytes cChildImage = PlainImage({Field(IdName(1), Hex("AA BB"))});
    std::vector<Bytes> vecFields;
    for (uint32_t i = 0; i < cuChildren; ++i)
        vecFields.push_back(Field(IdName(10 + i), cChildImage));
    const Bytes parentImage = PlainImage(vecFields);
    // Spare room enough for the growth: the root's image stays where it is.
    const Bytes image = PlainImage({Field(IdName(1), parentImage)}, 4096);
    const Bytes cAdded = Hex("5A 5A 5A 5A 5A 5A 5A");
    auto SeenName = [](const testsupport::CExpectAssertions& expect, const std::string& sName) {
        for (const auto& r : expect.Records())
            if (r.sName == sName)
                return true;
        return false;
    };
    struct TCase
    {
        const char* szName;
        // The id of the field added (ten or above: at the end; below: first, moving every entry).
        uint32_t uAddedId;
        // The damage, made before the change or right before its check; answers whether it was made.
        bool bBeforeTheCheck;
        std::function<bool(uint8_t* pImage, uint32_t uSize)> damage;
        std::function<bool(uint8_t* pImage, uint32_t uSize)> mend;
        const char* szSeen;
    };
    // The name of the added field, found by its data, set to the id given.
    auto RenameAdded = [&](uint8_t u8Id) {
        return [&, u8Id](uint8_t* p, uint32_t uSize) {
            uint8_t* pFound = std::search(p, p + uSize, cAdded.begin(), cAdded.end());
            if (pFound == p + uSize)
                return false;
            pFound[-4] = u8Id;
            return true;
        };
    };
    // The spare size in the own header of the child on field 50, which its field then no
    // longer holds exactly.
    const Bytes cChildHeader = Field(IdName(50), cChildImage);
    auto SpareOfChild50 = [&](uint8_t u8Spare) {
        return [&, u8Spare](uint8_t* p, uint32_t uSize) {
            uint8_t* pFound = std::search(p, p + uSize, cChildHeader.begin(), cChildHeader.begin() + 10);
            if (pFound == p + uSize)
                return false;
            pFound[10 + 6] = u8Spare;
            return true;
        };
    };
    const TCase aCases[] = {
        {"an added field renamed out of order", 200, true, RenameAdded(1), RenameAdded(200),
         "m_vecSortedFieldHeaderOffsets is correctly sorted"},
        {"a child whose entry moved no longer held by its field", 5, false, SpareOfChild50(1), SpareOfChild50(0),
         "indexEntry for given child points at field containing child"},
    };
    // The step before the check runs where the tree's checks ask its lock.
    const char* szOwnerCheck = std::getenv("TAVON_BLOB_OWNER_CHECK");
    const bool bGuardAsked = !(szOwnerCheck && std::strcmp(szOwnerCheck, "off") == 0);
    for (const TCase& Case : aCases)
    {
        if (Case.bBeforeTheCheck && !bGuardAsked)
            continue;
        CStepBeforeTheCheck guard;
        CMultiFieldBlob root(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0,
                             nullptr);
        root.GuardWith(&guard);
        CMultiFieldBlob parent(&root, 1u, 0, nullptr);
        std::vector<std::unique_ptr<CMultiFieldBlob>> vecViews;
        for (uint32_t i = 0; i < cuChildren; ++i)
            vecViews.emplace_back(new CMultiFieldBlob(&parent, 10 + i, 0, nullptr));
        {
            // A change of a blob of another kind moves every tree's epoch: this one is walked
            // whole, views and all, and a tree of its size is checked by what is due after.
            CMultiFieldBlob other;
            other.SetAutoPreprocessZLib(9);
        }
        root.Invariant();
        uint32_t uSize = 0;
        uint8_t* pImage = const_cast<uint8_t*>(root.GetSerializedVersion(&uSize));
        if (Case.bBeforeTheCheck)
            guard.m_Step = [&] { return Case.damage(pImage, uSize); };
        else
            ASSERT_TRUE(Case.damage(pImage, uSize)) << Case.szName;
        {
            testsupport::CExpectAssertions expect;
            parent.AddField(Case.uAddedId, static_cast<uint32_t>(cAdded.size()), cAdded.data(), 0);
            EXPECT_TRUE(SeenName(expect, Case.szSeen)) << Case.szName;
        }
        EXPECT_FALSE(guard.m_Step) << Case.szName << ": not damaged before the check";
        {
            testsupport::CExpectAssertions expect;
            ASSERT_EQ(pImage, root.GetSerializedVersion(&uSize)) << Case.szName << ": the image moved";
            EXPECT_TRUE(SeenName(expect, Case.szSeen)) << Case.szName << ": reported again";
        }
        ASSERT_TRUE(Case.mend(pImage, uSize)) << Case.szName;
        // Mended: the changes and checks that follow pass (an assertion now would fail the test).
        parent.AddField(201, 1, Hex("01").data(), 0);
        root.Invariant();
        guard.m_Step = nullptr;
    }
}
