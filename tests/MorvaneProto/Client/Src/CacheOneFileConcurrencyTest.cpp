// A read that waits for the content server while another thread changes the cache beside it.
// The read's request list names the directory entries it will copy from; an add of another
// thread may evict those entries and hand their slots to another file before the server's
// reply comes. The read must then serve nothing rather than another file's bytes, and what is
// left in the cache must be each file's own bytes.
//
// The interleaving is forced, not hoped for: the storage holds the other thread inside its
// eviction (right after the eviction has looked at which file is being read, and before it
// has touched the read's own entry), and the content server holds the read's reply until the
// other thread's adds are over.
#include "CacheOneFileTestSupport.h"

#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using cachetest::COneFileServer;
using cachetest::PatternBytes;
using cachetest::TMemoryFolder;
using Zarn::CCacheOneFileFixedBlock;
using Zarn::ICache;

const uint32_t C = 0x8000;
// One data block per compression block keeps the block and entry counts easy to follow.
const uint32_t B = C;
const uint32_t cuWaitMs = 30000;

// Holds the first seek made after Arm until Release: the thread that makes it stops there.
class CSeekGate
{
public:
    void Arm()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_bArmed = true;
    }
    void OnSeek()
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        if (!m_bArmed)
            return;
        m_bArmed = false;
        m_bHeld = true;
        m_Changed.notify_all();
        m_Changed.wait_for(Lock, std::chrono::milliseconds(cuWaitMs), [this] { return m_bReleased; });
    }
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        return m_Changed.wait_for(Lock, std::chrono::milliseconds(cuWaitMs), [this] { return m_bHeld; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_bReleased = true;
        }
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bArmed = false;
    bool m_bHeld = false;
    bool m_bReleased = false;
};

class CGatedFile : public Zarn::ICacheFile
{
public:
    CGatedFile(std::unique_ptr<Zarn::ICacheFile> pInner, CSeekGate& Gate) : m_pInner(std::move(pInner)), m_Gate(Gate) {}
    uint32_t Read(void* pBuf, uint32_t uLen) override { return m_pInner->Read(pBuf, uLen); }
    uint32_t Write(const void* pBuf, uint32_t uLen) override { return m_pInner->Write(pBuf, uLen); }
    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
    {
        m_Gate.OnSeek();
        return m_pInner->Seek(nDistance, eOrigin);
    }
    uint64_t GetPosition() const override { return m_pInner->GetPosition(); }
    bool Flush() override { return m_pInner->Flush(); }
    bool SetEndOfFile() override { return m_pInner->SetEndOfFile(); }
    bool HasError() const override { return m_pInner->HasError(); }
    void ClearError() override { m_pInner->ClearError(); }
    bool Close() override { return m_pInner->Close(); }

private:
    std::unique_ptr<Zarn::ICacheFile> m_pInner;
    CSeekGate& m_Gate;
};

class CGatedStorage : public Zarn::ICacheStorage
{
public:
    explicit CGatedStorage(Zarn::ICacheStorage& Inner) : m_Inner(Inner) {}
    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override
    {
        std::unique_ptr<Zarn::ICacheFile> pFile = m_Inner.Open(sPath, eMode);
        if (!pFile)
            return pFile;
        return std::unique_ptr<Zarn::ICacheFile>(new CGatedFile(std::move(pFile), m_Gate));
    }
    EPathKind GetPathKind(const std::string& sPath) override { return m_Inner.GetPathKind(sPath); }
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override
    {
        return m_Inner.RemoveFile(sFolder, sName);
    }
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override
    {
        return m_Inner.GetCreationTime(sPath, puTime);
    }
    CSeekGate& Gate() { return m_Gate; }

private:
    Zarn::ICacheStorage& m_Inner;
    CSeekGate m_Gate;
};

class OneFileCacheConcurrencyTest : public testing::Test
{
protected:
    OneFileCacheConcurrencyTest() : m_uAppId(cachetest::UniqueOneFileAppId()), m_Server(m_uAppId, 1) {}

    void SetUp() override
    {
        for (const char* szPath : {"a.bin", "b.bin", "w.bin", "y.bin", "z.bin"})
            m_Server.AddFile(szPath, PatternBytes(4 * C, static_cast<uint32_t>(szPath[0])));
        m_Server.Publish();
    }

    uint32_t SizeFor(uint32_t N)
    {
        const std::string sManifest = m_Server.Content().BuildManifest();
        Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
        return Zarn::CCacheFileLayout::cuFixedSize + Tree.GetImageSize() + N * (40 + B);
    }

    void Add(ICache& Cache, const char* szPath, uint32_t uOffset, uint32_t uLen)
    {
        const std::string sFile = m_Server.FileBytes(szPath);
        Cache.AddToCache(szPath, uOffset, uLen, reinterpret_cast<const uint8_t*>(sFile.data()) + uOffset);
    }

    // Every byte of every file, read through the cache with the server answering again: a
    // cached extent holding another file's bytes shows here.
    void ExpectEveryFileWhole(ICache& Cache)
    {
        for (const std::string& sPath : m_Server.Paths())
        {
            const std::string sFile = m_Server.FileBytes(sPath);
            std::vector<uint8_t> vecBuf(sFile.size());
            uint32_t uRead = 0;
            uint32_t uUncached = 0;
            Cache.Read(sPath.c_str(), 0, static_cast<uint32_t>(sFile.size()), vecBuf.data(), &uRead, &uUncached);
            EXPECT_EQ(sFile.size(), uRead) << sPath;
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(vecBuf.data()), uRead) == sFile) << sPath;
        }
    }

    uint32_t m_uAppId;
    COneFileServer m_Server;
    TMemoryFolder m_Folder;
};

TEST_F(OneFileCacheConcurrencyTest, AnEntryHandedToAnotherFileDuringTheServersReplyIsNotCopied)
{
    CGatedStorage Storage(m_Folder.Storage);
    // The read's server piece is the first read the cache's connection makes.
    m_Server.Peer().PushScript(tavonpeer::SContentScript(tavonpeer::eContentHoldRead));
    {
        CCacheOneFileFixedBlock Cache(m_Folder.sDir.c_str(), SizeFor(4), B, m_uAppId, 1, "alice", nullptr, true,
                                      m_Server.Environment(&Storage));
        ICache::TCacheStatus Status = {};
        Cache.GetCacheStatus(&Status);
        ASSERT_EQ(4u, Status.u32MaxEntries);

        // Four one-block extents, least recently used first: z [0,C) in entry 0, a [C,2C) in
        // entry 1, z [2C,3C) in entry 2, y [0,C) in entry 3. The cache is full.
        Add(Cache, "z.bin", 0, C);
        Add(Cache, "a.bin", C, C);
        Add(Cache, "z.bin", 2 * C, C);
        Add(Cache, "y.bin", 0, C);
        Cache.GetCacheStatus(&Status);
        ASSERT_EQ(4u, Status.u32EntriesInUse);

        // The other thread stores w [0,2C): its eviction notes that no file is being read and
        // stops at its first write, having taken z's first extent out of the directory.
        Storage.Gate().Arm();
        std::future<void> Other = std::async(std::launch::async, [&] {
            Add(Cache, "w.bin", 0, 2 * C);
            // Entries 0 and 1 were freed for w, which took entry 0: b's extent now gets entry 1,
            // the one the read below has listed as holding a [C,2C).
            Add(Cache, "b.bin", 0, 2 * C);
        });
        ASSERT_TRUE(Storage.Gate().WaitUntilHeld());

        // The read lists [0,C) for the server and [C,2C) as cached in entry 1, then waits for
        // the server, which holds its reply.
        std::vector<uint8_t> vecBuf(2 * C, 0xEE);
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        std::future<void> Reader = std::async(std::launch::async, [&] {
            Cache.Read("a.bin", 0, 2 * C, vecBuf.data(), &uRead, &uUncached);
        });
        ASSERT_TRUE(m_Server.Peer().WaitForReadRequests(1, cuWaitMs));

        // The eviction goes on: a's entry goes too (the eviction had noted no file being read),
        // and both adds complete while the reply is held.
        Storage.Gate().Release();
        ASSERT_EQ(std::future_status::ready, Other.wait_for(std::chrono::milliseconds(cuWaitMs)));
        Other.get();
        m_Server.Peer().ReleaseHeldReads();
        ASSERT_EQ(std::future_status::ready, Reader.wait_for(std::chrono::milliseconds(cuWaitMs)));

        // Either the read fails as the cache's own failure, or it serves a's bytes; never b's.
        bool bServed = true;
        try
        {
            Reader.get();
        }
        catch (const Zarn::CCacheException&)
        {
            bServed = false;
        }
        if (bServed)
        {
            const std::string sA = m_Server.FileBytes("a.bin");
            EXPECT_EQ(2 * C, uRead);
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(vecBuf.data()), uRead) == sA.substr(0, 2 * C))
                << "the read served bytes that are not a.bin's";
        }
        ExpectEveryFileWhole(Cache);
    }
    cachetest::TCacheFileCheckOptions Options;
    Options.bRequireOffsetOrder = false;
    const cachetest::TCacheFileReport Report = m_Folder.Check(Options);
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
}

} // namespace
