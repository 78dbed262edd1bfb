/*
 * Wraps another storage so that each change its files accept is passed on first and then appended
 * to one journal shared by all of them. The search functions turn a write number or a flush into
 * an index of that journal, and the replay applies the changes before such an index to a memory
 * storage. Failed operations leave no entry, so the journal tells what happened to the files and
 * not what was asked for.
 */
#include "CacheJournal.h"

#include "CacheTestStorage.h"

#include <map>

namespace cachetest {

namespace {

// Holds a reference to the storage that opened it, so that storage has to outlive the file. Reads
// and seeks go through unrecorded because they change no bytes; each write carries its own
// position instead.
class CJournalingFile : public Zarn::ICacheFile
{
public:
    CJournalingFile(CJournalingCacheStorage& Owner, const std::string& sPath, std::unique_ptr<Zarn::ICacheFile> pInner)
        : m_Owner(Owner), m_sPath(sPath), m_pInner(std::move(pInner))
    {
    }

    uint32_t Read(void* pBuf, uint32_t uLen) override { return m_pInner->Read(pBuf, uLen); }

    uint32_t Write(const void* pBuf, uint32_t uLen) override
    {
        // Taken before the write, which moves the position on by what it wrote.
        const uint64_t u64Position = m_pInner->GetPosition();
        const uint32_t uDone = m_pInner->Write(pBuf, uLen);
        // Only what reached the file is journalled; the record goes in before a crashing
        // storage below could end the process, which is after the write.
        if (uDone > 0)
            m_Owner.Record(TJournalChange{TJournalChange::eWrite, m_sPath, u64Position,
                                          std::string(static_cast<const char*>(pBuf), uDone), 0});
        return uDone;
    }

    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override { return m_pInner->Seek(nDistance, eOrigin); }
    uint64_t GetPosition() const override { return m_pInner->GetPosition(); }

    bool Flush() override
    {
        const bool bOk = m_pInner->Flush();
        // A failed flush must not be recorded, or JournalLastFlushBefore would treat the writes
        // before it as kept.
        if (bOk)
            m_Owner.Record(TJournalChange{TJournalChange::eFlush, m_sPath, 0, std::string(), 0});
        return bOk;
    }

    bool SetEndOfFile() override
    {
        const bool bOk = m_pInner->SetEndOfFile();
        if (bOk)
            m_Owner.Record(TJournalChange{TJournalChange::eSetEnd, m_sPath, m_pInner->GetPosition(), std::string(), 0});
        return bOk;
    }

    bool HasError() const override { return m_pInner->HasError(); }

    bool Close() override
    {
        // Closing hands everything to the system, as a flush does.
        const bool bOk = m_pInner->Close();
        // Only an explicit Close adds this entry; a file destroyed without it leaves no flush in
        // the journal.
        if (bOk)
            m_Owner.Record(TJournalChange{TJournalChange::eFlush, m_sPath, 0, std::string(), 0});
        return bOk;
    }

private:
    CJournalingCacheStorage& m_Owner;
    std::string m_sPath;
    std::unique_ptr<Zarn::ICacheFile> m_pInner;
};

} // namespace

CJournalingCacheStorage::CJournalingCacheStorage(Zarn::ICacheStorage& Inner) : m_Inner(Inner), m_uWrites(0) {}

CJournalingCacheStorage::~CJournalingCacheStorage() {}

std::unique_ptr<Zarn::ICacheFile> CJournalingCacheStorage::Open(const std::string& sPath, EOpenMode eMode)
{
    std::unique_ptr<Zarn::ICacheFile> pInner = m_Inner.Open(sPath, eMode);
    if (!pInner)
        return nullptr;
    // Without this entry a file that is created and never written would be missing after a replay.
    if (eMode == eCreateExclusive)
        Record(TJournalChange{TJournalChange::eCreate, sPath, 0, std::string(), 0});
    return std::unique_ptr<Zarn::ICacheFile>(new CJournalingFile(*this, sPath, std::move(pInner)));
}

Zarn::ICacheStorage::EPathKind CJournalingCacheStorage::GetPathKind(const std::string& sPath)
{
    return m_Inner.GetPathKind(sPath);
}

bool CJournalingCacheStorage::RemoveFile(const std::string& sFolder, const std::string& sName)
{
    const bool bOk = m_Inner.RemoveFile(sFolder, sName);
    // The joined path must be the same string the file was opened under, since the replay matches
    // files by path alone.
    if (bOk)
        Record(TJournalChange{TJournalChange::eRemove, sFolder + "\\" + sName, 0, std::string(), 0});
    return bOk;
}

bool CJournalingCacheStorage::GetCreationTime(const std::string& sPath, uint32_t* puTime)
{
    return m_Inner.GetCreationTime(sPath, puTime);
}

std::vector<TJournalChange> CJournalingCacheStorage::Journal() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecJournal;
}

uint32_t CJournalingCacheStorage::WriteCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_uWrites;
}

void CJournalingCacheStorage::Record(TJournalChange Change)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Numbering and appending share one lock, so write numbers rise with the journal index. The
    // first write gets 1, and other changes keep the 0 they came with.
    if (Change.eKind == TJournalChange::eWrite)
        Change.uWriteNumber = ++m_uWrites;
    m_vecJournal.push_back(std::move(Change));
}

// For create, write 1, flush, write 2, asking for write 2 gives 4 and for write 1 gives 2. No
// write is numbered 0, so 0 gives the whole journal.
size_t JournalEndAfterWrite(const std::vector<TJournalChange>& vecJournal, uint32_t uWrite)
{
    for (size_t u = 0; u < vecJournal.size(); ++u)
        if (vecJournal[u].eKind == TJournalChange::eWrite && vecJournal[u].uWriteNumber == uWrite)
            return u + 1;
    return vecJournal.size();
}

// Searches backwards from uEnd, which must not exceed the journal's size. In create, write, flush,
// write with uEnd 4, the flush at index 2 gives 3.
size_t JournalLastFlushBefore(const std::vector<TJournalChange>& vecJournal, size_t uEnd)
{
    for (size_t u = uEnd; u > 0; --u)
        if (vecJournal[u - 1].eKind == TJournalChange::eFlush)
            return u;
    return 0;
}

void ReplayJournal(const std::vector<TJournalChange>& vecJournal, size_t uEnd, const std::set<size_t>& setSkipped,
                   CMemoryCacheStorage& Target)
{
    // Files as the target holds them before the first change, then as the changes leave them.
    std::map<std::string, std::string> mapFiles;
    std::set<std::string> setRemoved;
    // Gives the working copy of a file, loading it from the target on first use. A path the
    // journal has removed starts empty instead of with the target's old bytes, and leaves
    // setRemoved so that the end does not delete it.
    auto File = [&](const std::string& sPath) -> std::string& {
        auto it = mapFiles.find(sPath);
        if (it != mapFiles.end())
            return it->second;
        std::string sBase;
        if (setRemoved.count(sPath) == 0 && Target.GetPathKind(sPath) == Zarn::ICacheStorage::eRegularFile)
            sBase = Target.GetFileBytes(sPath);
        setRemoved.erase(sPath);
        return mapFiles.emplace(sPath, sBase).first->second;
    };
    for (size_t u = 0; u < uEnd && u < vecJournal.size(); ++u)
    {
        const TJournalChange& Change = vecJournal[u];
        switch (Change.eKind)
        {
        case TJournalChange::eCreate:
            File(Change.sPath);
            break;
        case TJournalChange::eWrite:
        {
            // A skipped write does not even lengthen the file. Only writes can be skipped; the
            // other changes apply regardless of the set.
            if (setSkipped.count(u) != 0)
                break;
            std::string& sFile = File(Change.sPath);
            const size_t uPos = static_cast<size_t>(Change.u64Position);
            // A write past the end fills the gap with zeros: 3 bytes at position 10 of a 4-byte
            // file make 13 bytes, 4 to 9 zero.
            if (sFile.size() < uPos + Change.sBytes.size())
                sFile.resize(uPos + Change.sBytes.size(), '\0');
            sFile.replace(uPos, Change.sBytes.size(), Change.sBytes);
            break;
        }
        case TJournalChange::eSetEnd:
            File(Change.sPath).resize(static_cast<size_t>(Change.u64Position), '\0');
            break;
        case TJournalChange::eFlush:
            break;
        case TJournalChange::eRemove:
            mapFiles.erase(Change.sPath);
            setRemoved.insert(Change.sPath);
            break;
        }
    }
    // No path is in both collections, because removing one drops its copy and using it again takes
    // it out of setRemoved.
    for (const std::string& sPath : setRemoved)
        Target.RemoveFile(sPath);
    for (const auto& Entry : mapFiles)
        Target.PutFile(Entry.first, Entry.second);
}

} // namespace cachetest
