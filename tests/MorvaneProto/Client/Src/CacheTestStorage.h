// Storage for cache tests, under the cache's own storage interface.
//
// CMemoryCacheStorage keeps files and folders in memory. Files are sparse: only written pages
// take memory, so a file of several GiB (or far past 4 GiB) costs what was written to it.
//
// CFaultInjectingCacheStorage wraps another storage and counts every call made through the
// files it opens. A test can make the Nth call of a kind fail, make the Nth write short, or
// stop the "process" right after the Nth write: by throwing CSimulatedCrash, after which
// nothing more reaches the files (as after a real crash), or by ending the process at once
// (for tests that run the writer in a child process).
//
// CFolderStepStorage is the system's storage with one step of the test's own between two
// calls of an opened cache on its held folder.
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cachetest {

class CMemoryCacheStorage : public Zarn::ICacheStorage
{
public:
    CMemoryCacheStorage();
    ~CMemoryCacheStorage() override;

    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override;
    EPathKind GetPathKind(const std::string& sPath) override;
    // Removes a read-only file too, as the system's storage does.
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override;
    bool RemoveFile(const std::string& sPath);
    // Every file of this storage was made at the same moment.
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override;
    static constexpr uint32_t cuCreationTime = 1700000000;

    void AddFolder(const std::string& sPath);
    void PutFile(const std::string& sPath, const std::string& sBytes);
    void SetReadOnly(const std::string& sPath, bool bReadOnly);
    uint64_t GetFileSize(const std::string& sPath) const;
    // Bytes [u64Offset, u64Offset + uLen) of a file; unwritten parts read as zero.
    std::string GetBytes(const std::string& sPath, uint64_t u64Offset, uint32_t uLen) const;
    // The whole file; only for small files.
    std::string GetFileBytes(const std::string& sPath) const;
    // Memory that the pages of a file take, to show that sparse files stay small.
    uint64_t GetStoredBytes(const std::string& sPath) const;

    struct TFile;

private:
    mutable std::mutex m_Mutex;
    std::map<std::string, std::shared_ptr<TFile>> m_mapFiles;
    std::map<std::string, bool> m_mapFolders;
};

// Thrown when a planned crash happens in throwing mode. Deliberately not a std::exception, so
// no handler for the cache's own errors takes it for one.
struct CSimulatedCrash
{
    uint32_t uWriteNumber;
};

class CFaultInjectingCacheStorage : public Zarn::ICacheStorage
{
public:
    enum EOp
    {
        eOpen,
        eRead,
        eWrite,
        eSeek,
        eFlush,
        eSetEndOfFile,
        eClose,
        eOpCount
    };
    enum ECrashMode
    {
        eThrowCrash,
        eEndProcess
    };

    explicit CFaultInjectingCacheStorage(Zarn::ICacheStorage& Inner);
    ~CFaultInjectingCacheStorage() override;

    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override;
    EPathKind GetPathKind(const std::string& sPath) override;
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override;
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override;

    // The uNth call (counted from 1 over every file) of that kind fails with errno EIO.
    void FailCall(EOp eOp, uint32_t uNth);
    // The uNth write moves only half its bytes (at least one fewer than asked).
    void ShortWrite(uint32_t uNth);
    // Right after the uNth write has reached the file, the writer stops.
    void CrashAfterWrite(uint32_t uNth, ECrashMode eMode = eThrowCrash, int nExitCode = 77);

    uint32_t GetCount(EOp eOp) const;
    bool HasCrashed() const;
    // One line per call through the files: "seek start 10", "seek current 1073741824",
    // "write 28", "read 44", "flush", "end", "close".
    std::vector<std::string> GetLog() const;
    void ClearLog();

    class CFile;

private:
    friend class CFile;
    // What the wrapper decides for the next call of a kind.
    enum EVerdict
    {
        ePass,
        eFail,
        eShort,
        eDropped
    };
    EVerdict Next(EOp eOp, const std::string& sLogLine);
    void AfterWrite();

    Zarn::ICacheStorage& m_Inner;
    mutable std::mutex m_Mutex;
    uint32_t m_auCounts[eOpCount];
    uint32_t m_auFailAt[eOpCount];
    uint32_t m_uShortWriteAt;
    uint32_t m_uCrashAfterWrite;
    ECrashMode m_eCrashMode;
    int m_nExitCode;
    bool m_bCrashed;
    std::vector<std::string> m_vecLog;
};

// The system's storage, its folders held as the system holds them, with a step that a test
// takes once: right before the first call on a held folder of the kind given that reaches the
// name given, so that the test can move the folder away and put something in its place there,
// as another user could at that moment. The step runs on the thread of that call.
class CFolderStepStorage : public Zarn::ICacheStorage
{
public:
    enum ECall
    {
        eRemoveCall, // RemoveFile
        eCreateCall  // Open for creation (eCreateExclusive)
    };
    CFolderStepStorage(ECall eAt, const std::string& sName, const std::function<void()>& fnStep);
    ~CFolderStepStorage() override;

    std::shared_ptr<IFolder> HoldFolder(const std::string& sFolder) override;
    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override;
    EPathKind GetPathKind(const std::string& sPath) override;
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override;
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override;

    bool StepTaken() const;

    class CFolder;

private:
    friend class CFolder;
    void StepBefore(ECall eCall, const std::string& sName);

    const ECall m_eAt;
    const std::string m_sName;
    const std::function<void()> m_fnStep;
    mutable std::mutex m_Mutex;
    bool m_bTaken;
};

} // namespace cachetest
