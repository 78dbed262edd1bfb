/*
 * Gives the cache tests three storages. CMemoryCacheStorage keeps files as sparse pages, shared
 * between its path map and the open handles under one mutex. CFaultInjectingCacheStorage wraps
 * another storage: opens and file operations first ask Next() for a verdict, which numbers and
 * logs them and may fail, cut or drop them, and AfterWrite() can then stage a crash.
 * CFolderStepStorage passes calls to the system storage and runs a callback once, just before a
 * chosen create or remove in a held folder. Handles and folders that refer back to their storage
 * need it to outlive them.
 */
#include "CacheTestStorage.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cachetest {

namespace {

// Unit in which memory is taken. One byte written at offset 100000 lands in page 1 at 34464 and
// stores that page alone.
const uint64_t cu64PageSize = 65536;

} // namespace

// Contents and sharing state of one file. The methods take no lock, so the caller must hold the
// storage's mutex once the file can be reached by others.
struct CMemoryCacheStorage::TFile
{
    // Keyed by offset divided by the page size. An absent page reads as zeros; a present one has
    // the full page length, which ReadAt relies on when it copies.
    std::map<uint64_t, std::vector<uint8_t>> mapPages;
    // Logical size, kept apart from the pages: WriteAt does not touch it, so whoever calls WriteAt
    // has to update it.
    uint64_t u64Size = 0;
    bool bReadOnly = false;
    // Set while a handle from eCreateExclusive is open; Open refuses any further handle until that
    // one closes.
    bool bExclusive = false;
    uint32_t uOpenCount = 0;

    // Copies page by page and does not look at u64Size, so clipping is up to the caller. Ten bytes
    // from offset 65530 come as 6 from page 0 and 4 from page 1.
    void ReadAt(uint64_t u64Offset, uint8_t* pu8, uint32_t uLen) const
    {
        while (uLen > 0)
        {
            const uint64_t u64Page = u64Offset / cu64PageSize;
            const uint32_t uInPage = static_cast<uint32_t>(u64Offset % cu64PageSize);
            const uint32_t uChunk = static_cast<uint32_t>(std::min<uint64_t>(uLen, cu64PageSize - uInPage));
            auto it = mapPages.find(u64Page);
            if (it == mapPages.end())
                memset(pu8, 0, uChunk);
            else
                memcpy(pu8, it->second.data() + uInPage, uChunk);
            pu8 += uChunk;
            u64Offset += uChunk;
            uLen -= uChunk;
        }
    }

    void WriteAt(uint64_t u64Offset, const uint8_t* pu8, uint32_t uLen)
    {
        while (uLen > 0)
        {
            const uint64_t u64Page = u64Offset / cu64PageSize;
            const uint32_t uInPage = static_cast<uint32_t>(u64Offset % cu64PageSize);
            const uint32_t uChunk = static_cast<uint32_t>(std::min<uint64_t>(uLen, cu64PageSize - uInPage));
            std::vector<uint8_t>& vecPage = mapPages[u64Page];
            // The map hands back an empty vector on first touch. Filling it with zeros makes the
            // bytes around the written range read as a hole would.
            if (vecPage.empty())
                vecPage.assign(cu64PageSize, 0);
            memcpy(vecPage.data() + uInPage, pu8, uChunk);
            pu8 += uChunk;
            u64Offset += uChunk;
            uLen -= uChunk;
        }
    }

    void Resize(uint64_t u64NewSize)
    {
        // Pages past the end go; the tail of the last page is cleared so growing again reads zeros.
        for (auto it = mapPages.lower_bound((u64NewSize + cu64PageSize - 1) / cu64PageSize); it != mapPages.end();)
            it = mapPages.erase(it);
        // With a new size of 100000, pages 2 and up are gone and page 1 is cleared from 34464. A
        // size that is a multiple of the page size leaves no partial page to clear.
        if (u64NewSize % cu64PageSize != 0)
        {
            auto it = mapPages.find(u64NewSize / cu64PageSize);
            if (it != mapPages.end())
                std::fill(it->second.begin() + static_cast<ptrdiff_t>(u64NewSize % cu64PageSize), it->second.end(), 0);
        }
        u64Size = u64NewSize;
    }
};

namespace {

// One open handle, with its own position and error flag over the shared TFile. Two handles on a
// file therefore see each other's bytes but move independently.
class CMemoryCacheFile : public Zarn::ICacheFile
{
public:
    CMemoryCacheFile(std::mutex& Mutex, std::shared_ptr<CMemoryCacheStorage::TFile> pFile, bool bWritable)
        : m_Mutex(Mutex), m_pFile(pFile), m_bWritable(bWritable), m_u64Position(0), m_bError(false), m_bOpen(true)
    {
    }

    ~CMemoryCacheFile() override { Close(); }

    // Clips to the file's size; a position at or past the end reads nothing.
    uint32_t Read(void* pBuf, uint32_t uLen) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bOpen)
            return Fail(EBADF);
        const uint64_t u64Left = m_u64Position < m_pFile->u64Size ? m_pFile->u64Size - m_u64Position : 0;
        const uint32_t uDone = static_cast<uint32_t>(std::min<uint64_t>(uLen, u64Left));
        m_pFile->ReadAt(m_u64Position, static_cast<uint8_t*>(pBuf), uDone);
        m_u64Position += uDone;
        // A short read is no system error: errno becomes 0 and the error flag stays as it was, so
        // a caller can tell the end of the file from a failure. Asking for 44 bytes of a 43-byte
        // file returns 43.
        if (uDone < uLen)
            errno = 0;
        return uDone;
    }

    uint32_t Write(const void* pBuf, uint32_t uLen) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bOpen || !m_bWritable)
            return Fail(EBADF);
        m_pFile->WriteAt(m_u64Position, static_cast<const uint8_t*>(pBuf), uLen);
        m_u64Position += uLen;
        // Overwriting inside the file keeps its size: 3 bytes at position 4 of a 10-byte file
        // leave it at 10. Writing past the end grows it, and the gap reads as zeros.
        m_pFile->u64Size = std::max(m_pFile->u64Size, m_u64Position);
        return uLen;
    }

    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const int64_t n64Base = eOrigin == eFromStart ? 0 : static_cast<int64_t>(m_u64Position);
        // Computed in signed 64 bits so that a target before the start shows up as negative. From
        // position 10, a move of -11 gives -1 and fails with the position unchanged; a target past
        // the end is allowed.
        const int64_t n64Target = n64Base + nDistance;
        if (!m_bOpen || n64Target < 0)
        {
            Fail(EINVAL);
            return false;
        }
        m_u64Position = static_cast<uint64_t>(n64Target);
        return true;
    }

    uint64_t GetPosition() const override { return m_u64Position; }

    // Writes go straight to the shared pages, so there is nothing to push out and the result only
    // tells whether the handle is open.
    bool Flush() override { return m_bOpen; }

    // Cuts or extends the file at the current position, so callers seek first; at position 0 it
    // empties the file.
    bool SetEndOfFile() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bOpen || !m_bWritable)
        {
            Fail(EBADF);
            return false;
        }
        m_pFile->Resize(m_u64Position);
        return true;
    }

    bool HasError() const override { return m_bError; }
    void ClearError() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bError = false;
    }

    bool Close() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The destructor calls Close again after an explicit one; without this check the open
        // count would drop twice and wrap below zero.
        if (m_bOpen)
        {
            m_bOpen = false;
            --m_pFile->uOpenCount;
            // An exclusive handle is the only one on its file, so clearing the flag cannot release
            // another handle's hold.
            m_pFile->bExclusive = false;
        }
        return true;
    }

private:
    // Returns 0 so that Read and Write can hand it on as their byte count. It is called with the
    // mutex held and must not lock it again.
    uint32_t Fail(int nErrno)
    {
        errno = nErrno;
        m_bError = true;
        return 0;
    }

    // Belongs to the storage, not to this handle.
    std::mutex& m_Mutex;
    // Keeps the bytes alive for this handle even if PutFile has put a new file under the same
    // path.
    std::shared_ptr<CMemoryCacheStorage::TFile> m_pFile;
    bool m_bWritable;
    uint64_t m_u64Position;
    bool m_bError;
    bool m_bOpen;
};

} // namespace

CMemoryCacheStorage::CMemoryCacheStorage() {}
CMemoryCacheStorage::~CMemoryCacheStorage() {}

std::unique_ptr<Zarn::ICacheFile> CMemoryCacheStorage::Open(const std::string& sPath, EOpenMode eMode)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_mapFiles.find(sPath);
    if (it == m_mapFiles.end())
    {
        // Only eCreateExclusive makes a new file, and not where a folder has that path. An
        // existing file is opened with its bytes kept, whatever the mode.
        if (eMode != eCreateExclusive || m_mapFolders.count(sPath) != 0)
        {
            errno = ENOENT;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        it = m_mapFiles.emplace(sPath, std::make_shared<TFile>()).first;
    }
    TFile& File = *it->second;
    const bool bWritable = eMode != eOpenRead;
    // Writing needs a file that is not read-only, nobody gets past an exclusive handle, and an
    // exclusive open needs a file with no open handles. Readers and updaters may share a file.
    if ((bWritable && File.bReadOnly) || File.bExclusive || (eMode == eCreateExclusive && File.uOpenCount > 0))
    {
        errno = EACCES;
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ++File.uOpenCount;
    File.bExclusive = eMode == eCreateExclusive;
    return std::unique_ptr<Zarn::ICacheFile>(new CMemoryCacheFile(m_Mutex, it->second, bWritable));
}

// Looks for the exact path only. After PutFile of B\zcache.zcf, the path B is still eMissing
// unless AddFolder named it.
Zarn::ICacheStorage::EPathKind CMemoryCacheStorage::GetPathKind(const std::string& sPath)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_mapFiles.count(sPath) != 0)
        return eRegularFile;
    if (m_mapFolders.count(sPath) != 0)
        return eFolder;
    errno = ENOENT;
    return eMissing;
}

bool CMemoryCacheStorage::RemoveFile(const std::string& sFolder, const std::string& sName)
{
    // No lock is taken here, because the overload called locks the same non-recursive mutex.
    return RemoveFile(sFolder + "\\" + sName);
}

bool CMemoryCacheStorage::RemoveFile(const std::string& sPath)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_mapFiles.find(sPath);
    if (it == m_mapFiles.end() || it->second->uOpenCount > 0)
    {
        // An open file is refused with EACCES and stays in the map; a missing one gives ENOENT.
        errno = it == m_mapFiles.end() ? ENOENT : EACCES;
        return false;
    }
    m_mapFiles.erase(it);
    return true;
}

bool CMemoryCacheStorage::GetCreationTime(const std::string& sPath, uint32_t* puTime)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_mapFiles.count(sPath) == 0)
    {
        errno = ENOENT;
        return false;
    }
    *puTime = cuCreationTime;
    return true;
}

void CMemoryCacheStorage::AddFolder(const std::string& sPath)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_mapFolders[sPath] = true;
}

void CMemoryCacheStorage::PutFile(const std::string& sPath, const std::string& sBytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Starts a fresh TFile instead of rewriting the old one, so the read-only mark and open count
    // start over, and handles opened earlier go on with the old bytes.
    std::shared_ptr<TFile> pFile = std::make_shared<TFile>();
    pFile->WriteAt(0, reinterpret_cast<const uint8_t*>(sBytes.data()), static_cast<uint32_t>(sBytes.size()));
    pFile->u64Size = sBytes.size();
    m_mapFiles[sPath] = pFile;
}

void CMemoryCacheStorage::SetReadOnly(const std::string& sPath, bool bReadOnly)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Unknown paths make at() throw std::out_of_range. The mark is checked in Open, so handles
    // that are already writable stay so.
    m_mapFiles.at(sPath)->bReadOnly = bReadOnly;
}

uint64_t CMemoryCacheStorage::GetFileSize(const std::string& sPath) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_mapFiles.find(sPath);
    return it == m_mapFiles.end() ? 0 : it->second->u64Size;
}

// Bytes past the end come back as zeros, since ReadAt does not clip; an unknown path throws.
std::string CMemoryCacheStorage::GetBytes(const std::string& sPath, uint64_t u64Offset, uint32_t uLen) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string sBytes(uLen, '\0');
    m_mapFiles.at(sPath)->ReadAt(u64Offset, reinterpret_cast<uint8_t*>(&sBytes[0]), uLen);
    return sBytes;
}

std::string CMemoryCacheStorage::GetFileBytes(const std::string& sPath) const
{
    // The two calls lock one after the other, so this method must not hold the mutex itself.
    return GetBytes(sPath, 0, static_cast<uint32_t>(GetFileSize(sPath)));
}

// Counts memory held, not logical size: a one-byte file gives 65536, and a file extended without
// any write gives 0.
uint64_t CMemoryCacheStorage::GetStoredBytes(const std::string& sPath) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_mapFiles.at(sPath)->mapPages.size() * cu64PageSize;
}

class CFaultInjectingCacheStorage::CFile : public Zarn::ICacheFile
{
public:
    CFile(CFaultInjectingCacheStorage& Owner, std::unique_ptr<Zarn::ICacheFile> pInner)
        : m_Owner(Owner), m_pInner(std::move(pInner)), m_bError(false)
    {
    }

    ~CFile() override { Close(); }

    uint32_t Read(void* pBuf, uint32_t uLen) override
    {
        const EVerdict eVerdict = m_Owner.Next(eRead, "read " + std::to_string(uLen));
        if (eVerdict == eFail)
            return Fail(0);
        if (eVerdict == eDropped)
            return 0;
        return m_pInner->Read(pBuf, uLen);
    }

    uint32_t Write(const void* pBuf, uint32_t uLen) override
    {
        // The verdict comes before the data moves. A dropped write claims its full length, so code
        // still running after a crash sees no new error.
        const EVerdict eVerdict = m_Owner.Next(eWrite, "write " + std::to_string(uLen));
        if (eVerdict == eFail)
            return Fail(0);
        if (eVerdict == eDropped)
            return uLen;
        if (eVerdict == eShort)
        {
            // Half the bytes arrive and the call reports an error: a write of 44 stores 22 and
            // returns 22, a write of 1 stores nothing. A crash set for the same number still
            // follows.
            const uint32_t uPart = uLen / 2;
            const uint32_t uDone = uPart > 0 ? m_pInner->Write(pBuf, uPart) : 0;
            m_Owner.AfterWrite();
            return Fail(uDone);
        }
        const uint32_t uDone = m_pInner->Write(pBuf, uLen);
        // May throw CSimulatedCrash. The bytes are already in the inner file by then, which is
        // what a crash after the write has to leave behind.
        m_Owner.AfterWrite();
        return uDone;
    }

    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
    {
        const EVerdict eVerdict = m_Owner.Next(
            eSeek, std::string(eOrigin == eFromStart ? "seek start " : "seek current ") + std::to_string(nDistance));
        if (eVerdict == eFail)
            return Fail(0) != 0;
        if (eVerdict == eDropped)
            return true;
        return m_pInner->Seek(nDistance, eOrigin);
    }

    uint64_t GetPosition() const override { return m_pInner->GetPosition(); }

    bool Flush() override
    {
        const EVerdict eVerdict = m_Owner.Next(eFlush, "flush");
        if (eVerdict == eFail)
            return Fail(0) != 0;
        return eVerdict == eDropped ? true : m_pInner->Flush();
    }

    bool SetEndOfFile() override
    {
        const EVerdict eVerdict = m_Owner.Next(eSetEndOfFile, "end");
        if (eVerdict == eFail)
            return Fail(0) != 0;
        return eVerdict == eDropped ? true : m_pInner->SetEndOfFile();
    }

    bool HasError() const override { return m_bError || m_pInner->HasError(); }
    void ClearError() override
    {
        m_bError = false;
        if (m_pInner)
            m_pInner->ClearError();
    }

    bool Close() override
    {
        if (!m_pInner)
            return true;
        const EVerdict eVerdict = m_Owner.Next(eClose, "close");
        // The inner file is closed whatever the verdict, even after a crash, so a failing close
        // still releases its handle.
        const bool bClosed = m_pInner->Close();
        m_pInner.reset(new CClosed);
        if (eVerdict == eFail)
            return Fail(0) != 0;
        return bClosed;
    }

private:
    // What remains of a closed file: every call fails.
    class CClosed : public Zarn::ICacheFile
    {
    public:
        uint32_t Read(void*, uint32_t) override { return 0; }
        uint32_t Write(const void*, uint32_t) override { return 0; }
        bool Seek(int32_t, ESeekOrigin) override { return false; }
        uint64_t GetPosition() const override { return 0; }
        bool Flush() override { return false; }
        bool SetEndOfFile() override { return false; }
        bool HasError() const override { return false; }
        bool Close() override { return true; }
    };

    // Sets both errno and the Windows last error, so code that consults either one sees the
    // failure. The argument is returned so that a short write can report its partial count.
    uint32_t Fail(uint32_t uDone)
    {
        errno = EIO;
        SetLastError(ERROR_WRITE_FAULT);
        m_bError = true;
        return uDone;
    }

    CFaultInjectingCacheStorage& m_Owner;
    std::unique_ptr<Zarn::ICacheFile> m_pInner;
    bool m_bError;
};

CFaultInjectingCacheStorage::CFaultInjectingCacheStorage(Zarn::ICacheStorage& Inner)
    : m_Inner(Inner), m_uShortWriteAt(0), m_uCrashAfterWrite(0), m_eCrashMode(eThrowCrash), m_nExitCode(77), m_bCrashed(false)
{
    // Zero means no fault is planned: call numbers start at 1, so a zero in m_auFailAt matches no
    // call.
    for (int i = 0; i < eOpCount; ++i)
    {
        m_auCounts[i] = 0;
        m_auFailAt[i] = 0;
    }
}

CFaultInjectingCacheStorage::~CFaultInjectingCacheStorage() {}

std::unique_ptr<Zarn::ICacheFile> CFaultInjectingCacheStorage::Open(const std::string& sPath, EOpenMode eMode)
{
    const EVerdict eVerdict = Next(eOpen, "open " + sPath);
    // After a crash an open is dropped, but there is no file to hand out, so it has to fail like a
    // planned failure.
    if (eVerdict == eFail || eVerdict == eDropped)
    {
        errno = EACCES;
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::unique_ptr<Zarn::ICacheFile> pInner = m_Inner.Open(sPath, eMode);
    if (!pInner)
        return nullptr;
    return std::unique_ptr<Zarn::ICacheFile>(new CFile(*this, std::move(pInner)));
}

Zarn::ICacheStorage::EPathKind CFaultInjectingCacheStorage::GetPathKind(const std::string& sPath)
{
    // Neither counted nor logged, so a planned open failure leaves the file visible as present.
    return m_Inner.GetPathKind(sPath);
}

bool CFaultInjectingCacheStorage::RemoveFile(const std::string& sFolder, const std::string& sName)
{
    // After a crash the file stays where it is while the caller is told that it was removed.
    return HasCrashed() ? true : m_Inner.RemoveFile(sFolder, sName);
}

bool CFaultInjectingCacheStorage::GetCreationTime(const std::string& sPath, uint32_t* puTime)
{
    return m_Inner.GetCreationTime(sPath, puTime);
}

void CFaultInjectingCacheStorage::FailCall(EOp eOp, uint32_t uNth)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The number counts from construction, not from this call. To fail the next write, pass
    // GetCount(eWrite) + 1. Only that one call fails, and a later setting for the same operation
    // replaces this one.
    m_auFailAt[eOp] = uNth;
}

void CFaultInjectingCacheStorage::ShortWrite(uint32_t uNth)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Uses the same numbering as FailCall(eWrite); if both name the same write, the full failure
    // wins.
    m_uShortWriteAt = uNth;
}

void CFaultInjectingCacheStorage::CrashAfterWrite(uint32_t uNth, ECrashMode eMode, int nExitCode)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only writes that reach the inner file can trigger the crash; one that FailCall refuses uses
    // up its number without crashing.
    m_uCrashAfterWrite = uNth;
    m_eCrashMode = eMode;
    m_nExitCode = nExitCode;
}

uint32_t CFaultInjectingCacheStorage::GetCount(EOp eOp) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Includes calls that were failed or cut short, but none made after a crash.
    return m_auCounts[eOp];
}

bool CFaultInjectingCacheStorage::HasCrashed() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bCrashed;
}

std::vector<std::string> CFaultInjectingCacheStorage::GetLog() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecLog;
}

void CFaultInjectingCacheStorage::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Leaves the counts alone, so planned call numbers keep their meaning.
    m_vecLog.clear();
}

// Decides the fate of one call. After a crash, reads alone get eFail, since there are no bytes to
// pretend with; other operations get eDropped.
CFaultInjectingCacheStorage::EVerdict CFaultInjectingCacheStorage::Next(EOp eOp, const std::string& sLogLine)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A stopped writer reaches nothing any more; its late calls pretend to succeed so that
    // no clean-up of the code under test turns the crash into another failure.
    if (m_bCrashed)
        return eOp == eRead ? eFail : eDropped;
    // Each operation has its own series. With FailCall(eWrite, 3), writes 1 and 2 pass, the third
    // fails and the fourth passes, however many seeks lie between them.
    const uint32_t uNumber = ++m_auCounts[eOp];
    m_vecLog.push_back(sLogLine);
    if (m_auFailAt[eOp] == uNumber)
        return eFail;
    if (eOp == eWrite && m_uShortWriteAt == uNumber)
        return eShort;
    return ePass;
}

void CFaultInjectingCacheStorage::AfterWrite()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_uCrashAfterWrite == 0 || m_auCounts[eWrite] != m_uCrashAfterWrite)
        return;
    // TerminateProcess runs no destructors or exit handlers, so buffers and open files are left as
    // a killed process leaves them.
    if (m_eCrashMode == eEndProcess)
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(m_nExitCode));
    // Must be set before the throw: destructors that run while the exception unwinds close their
    // files and then already get the dropped verdict.
    m_bCrashed = true;
    const uint32_t uNumber = m_auCounts[eWrite];
    lock.unlock();
    throw CSimulatedCrash{uNumber};
}

// Wraps a held folder of the system storage. Creating and removing go through StepBefore first;
// the other calls pass straight on.
class CFolderStepStorage::CFolder : public Zarn::ICacheStorage::IFolder
{
public:
    CFolder(CFolderStepStorage& Owner, const std::shared_ptr<IFolder>& pInner) : m_Owner(Owner), m_pInner(pInner) {}

    const std::string& Path() const override { return m_pInner->Path(); }
    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sName, EOpenMode eMode) override
    {
        // Opening for reading or update does not count as a create, so it cannot set off the step.
        if (eMode == eCreateExclusive)
            m_Owner.StepBefore(eCreateCall, sName);
        return m_pInner->Open(sName, eMode);
    }
    EPathKind GetPathKind(const std::string& sName) override { return m_pInner->GetPathKind(sName); }
    bool RemoveFile(const std::string& sName) override
    {
        // Whatever the step changes in the folder is in place when the real removal runs.
        m_Owner.StepBefore(eRemoveCall, sName);
        return m_pInner->RemoveFile(sName);
    }
    bool GetCreationTime(const std::string& sName, uint32_t* puTime) override
    {
        return m_pInner->GetCreationTime(sName, puTime);
    }
    bool IsInPlace() override { return m_pInner->IsInPlace(); }

private:
    CFolderStepStorage& m_Owner;
    const std::shared_ptr<IFolder> m_pInner;
};

CFolderStepStorage::CFolderStepStorage(ECall eAt, const std::string& sName, const std::function<void()>& fnStep)
    : m_eAt(eAt), m_sName(sName), m_fnStep(fnStep), m_bTaken(false)
{
}

CFolderStepStorage::~CFolderStepStorage() {}

std::shared_ptr<Zarn::ICacheStorage::IFolder> CFolderStepStorage::HoldFolder(const std::string& sFolder)
{
    // The step can only be set off through a folder held here. Open and RemoveFile on the storage
    // itself go straight to the system.
    return std::make_shared<CFolder>(*this, System().HoldFolder(sFolder));
}

std::unique_ptr<Zarn::ICacheFile> CFolderStepStorage::Open(const std::string& sPath, EOpenMode eMode)
{
    return System().Open(sPath, eMode);
}

Zarn::ICacheStorage::EPathKind CFolderStepStorage::GetPathKind(const std::string& sPath)
{
    return System().GetPathKind(sPath);
}

bool CFolderStepStorage::RemoveFile(const std::string& sFolder, const std::string& sName)
{
    return System().RemoveFile(sFolder, sName);
}

bool CFolderStepStorage::GetCreationTime(const std::string& sPath, uint32_t* puTime)
{
    return System().GetCreationTime(sPath, puTime);
}

// True from just before the step starts, so it does not by itself tell that the step has finished.
bool CFolderStepStorage::StepTaken() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bTaken;
}

void CFolderStepStorage::StepBefore(ECall eCall, const std::string& sName)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_bTaken || eCall != m_eAt || sName != m_sName)
            return;
        // Marked before the step runs, so a matching call made from inside the step goes through
        // without starting it again.
        m_bTaken = true;
    }
    // Runs outside the lock, because the step may call back into this storage, for instance
    // StepTaken, which takes the same mutex.
    m_fnStep();
}

} // namespace cachetest
