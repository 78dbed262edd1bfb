/*
 * Copies the files of a retail installation into an application's cache, so that they need not be
 * fetched again. Convert builds the object and calls Run, which opens the cache, starts the worker
 * and shows the dialog until the copying ends or is cancelled. The worker first collects the
 * directories of the pack archives, then walks the manifest node by node, takes each missing file
 * from the folder or from an archive and adds it in pieces. The open cache and the error text are
 * shared by both threads without a lock: Run touches them again only after its wait for the worker
 * has succeeded.
 */
#include "MorvaneProto/Client/Dovrel/Converter.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/MallocedBlock.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "Common/Registry/Win32Registry.h"
#include "Framework/WaitCursor.h"
#include "MorvaneProto/Client/Dovrel/CacheAccount.h"
#include "MorvaneProto/Client/Dovrel/CacheManager.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <windows.h>
#include <process.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zarn {

namespace {

const char* const cszFirstRetailKey = "SOFTWARE\\Pavlin OnLine\\Setup\\DUNMARCH";
const char* const cszSecondRetailKey = "SOFTWARE\\Pavlin OnLine\\Setup\\FENWARD";
const char* const cszRetailValue = "Directory";

// Four bytes of magic, four of directory offset and four of directory size.
const uint32_t cuPackHeaderBytes = 12;
// The name field of 56 bytes, then offset and length of four bytes each: 56 + 4 + 4 = 64.
const uint32_t cuPackEntryBytes = 64;
const uint32_t cuPackNameBytes = 56;
// Also the end mark of the copy loop in ConvertFiles: a piece shorter than this is the last one.
const uint32_t cuCopyPieceBytes = 64 * 1024;
// Folders below the retail folder that the pack search enters, at most: an installation's
// tree is shallow, and a deeper one is no installation of the maker's.
const uint32_t cuMaxPackSearchDepth = 16;
// The worker stops within one piece once the dialog is cancelled; a worker stuck in a file
// read longer than this is left behind with what it uses.
const DWORD cuWorkerWaitMs = 10 * 60 * 1000;

// Little-endian, whatever the alignment of p: the bytes 10 02 00 00 (hex) give 0x0210, which is
// 528. Each byte is widened before its shift, since a high byte shifted by 24 as a signed int
// could overflow.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Lower case in the C locale, with every "/" a "\": the form in which pack directories and
// manifest paths meet.
std::string PackKey(const std::string& s)
{
    // Bytes outside A to Z and "/" stay as they are, so accented letters keep their case.
    // "Maps/Start.BSP" becomes "maps\start.bsp".
    std::string sKey(s);
    for (char& c : sKey)
    {
        if (c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return sKey;
}

bool EndsWithPak(const std::string& sName)
{
    // The size test comes first: for a shorter name the subtraction would wrap and substr would
    // throw.
    return sName.size() >= 4 && PackKey(sName.substr(sName.size() - 4)) == ".pak";
}

struct TRetailKey
{
    // When FindRetailKey returns with this false, sKey is empty.
    bool bFound = false;
    std::string sKey;
};

// The key whose "Directory" names the application's retail installation, if there is one.
TRetailKey FindRetailKey(const TApp& App, registry::IRegistry& Registry)
{
    TRetailKey Result;
    // Stays null only for an application without a retail edition here, which returns before the
    // registry is asked.
    const char* cszSubfolder = nullptr;
    if (App.Name == "Dunmarch")
        cszSubfolder = "";
    else if (App.Name == "Fenwarden")
        cszSubfolder = "\\fenward";
    else if (App.Name == "Corvel Classic")
        cszSubfolder = "\\cvc";
    else if (App.Name == "Brackwold Classic")
        cszSubfolder = "\\bwc";
    else
        return Result;

    // The first key wins if its folder holds the application's subfolder, then the second key,
    // then the first again without that proof. With "C:\Games" under the first key, "Corvel
    // Classic" takes it if "C:\Games\cvc" exists; otherwise the second key is preferred if it has
    // the value.
    const bool bFirstKey = Registry.ValueExists(cszFirstRetailKey, cszRetailValue);
    if (bFirstKey)
    {
        Result.sKey = cszFirstRetailKey;
        std::string sDir;
        Registry.GetStringValue(cszFirstRetailKey, cszRetailValue, sDir);
        // An empty subfolder means that the value's presence is enough; the disk is not looked at.
        Result.bFound = *cszSubfolder == '\0' || common::CFileUtil::DirectoryExists(sDir + cszSubfolder);
    }
    if (!Result.bFound && Registry.ValueExists(cszSecondRetailKey, cszRetailValue))
    {
        Result.sKey = cszSecondRetailKey;
        Result.bFound = true;
    }
    // The fallback makes a present first key always count as found, even when the subfolder is
    // missing and there is no second key.
    if (!Result.bFound && bFirstKey)
    {
        Result.sKey = cszFirstRetailKey;
        Result.bFound = true;
    }
    return Result;
}

// A link (a junction, a symbolic link) may lead out of the retail folder, or round into one of
// its own parents: the converter reads only what lies in the folder itself.
bool IsLink(DWORD dwAttributes)
{
    return (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Borrows the bytes: they must outlive the source.
class CMemoryPackSource : public IPackSource
{
public:
    CMemoryPackSource(const uint8_t* pu8Bytes, uint32_t uBytes) : m_pu8Bytes(pu8Bytes), m_uBytes(uBytes), m_uPos(0) {}
    // Like a file's seek: any position may be taken; reading there fails.
    bool Seek(uint32_t uOffset) override
    {
        m_uPos = uOffset;
        return true;
    }
    bool Read(uint8_t* pu8Buf, uint32_t uBytes) override
    {
        // The position is compared first, so that the subtraction cannot wrap after a seek past
        // the end. With 100 bytes and position 90, a read of 12 fails because only 10 are left,
        // and the position does not move.
        if (m_uPos > m_uBytes || uBytes > m_uBytes - m_uPos)
            return false;
        // A read of nothing skips memcpy, which must not be given a null pointer even for zero
        // bytes.
        if (uBytes)
            std::memcpy(pu8Buf, m_pu8Bytes + m_uPos, uBytes);
        m_uPos += uBytes;
        return true;
    }

private:
    const uint8_t* m_pu8Bytes;
    uint32_t m_uBytes;
    uint32_t m_uPos;
};

// Borrows the open file; whoever made the source closes it.
class CFilePackSource : public IPackSource
{
public:
    explicit CFilePackSource(FILE* pFile) : m_pFile(pFile) {}
    // The 64-bit seek is needed for offsets from 2 GB up, which would turn negative in the 32-bit
    // long that fseek takes on Windows. Seeking past the end succeeds, and the next read then
    // fails.
    bool Seek(uint32_t uOffset) override { return ::_fseeki64(m_pFile, static_cast<__int64>(uOffset), SEEK_SET) == 0; }
    bool Read(uint8_t* pu8Buf, uint32_t uBytes) override { return std::fread(pu8Buf, 1, uBytes, m_pFile) == uBytes; }

private:
    FILE* m_pFile;
};

// Closes the file on every way out of a scope, which the many early continues and throws below
// rely on.
struct TFileCloser
{
    void operator()(FILE* pFile) const
    {
        if (pFile)
            std::fclose(pFile);
    }
};
typedef std::unique_ptr<FILE, TFileCloser> TFilePtr;

} // namespace

// The state of one conversion. The user-interface thread builds it and runs Run; the worker gets
// it as a plain pointer and must be finished before it is destroyed.
class CConverter::CImpl
{
public:
    // Copes with a null account because CConverter's constructor checks its preconditions only
    // after this object has been built.
    CImpl(ICacheAccount* pAccount, CCacheManager* pCacheManager, const TApp& App, const std::string& sTavonDir,
          const std::string& sLocalDir, const CCacheOneFileFixedBlock::TEnvironment& Env)
        : m_bWorkerLeftBehind(false),
          m_pAccount(pAccount),
          m_pCacheManager(pCacheManager),
          m_App(App),
          m_sUser(pAccount ? pAccount->GetUserName() : std::string()),
          m_sTavonDir(sTavonDir),
          m_sLocalDir(sLocalDir),
          m_InstallDlg(App.Name),
          m_uTotalFilesToConvert(0),
          m_hThread(nullptr),
          m_Env(Env)
    {
    }
    virtual ~CImpl() {}
    virtual void Invariant() const {}

    void Run();

    // Set when the worker outlived its wait: the converter must then not be deleted.
    bool m_bWorkerLeftBehind;

private:
    // An archive's full path with its directory, in the order of discovery. That order matters:
    // OpenSource takes the first archive that has the name at the right size.
    typedef std::vector<std::pair<std::string, TPackDirectory>> TPackFiles;

    void OpenCache();
    static unsigned __stdcall WorkerThreadProc(void* pArg);
    void ConvertFiles();
    void FindPackFiles(const std::string& sFolder, const std::string& sRelativeFolder, uint32_t uDepth);
    bool HasRoomFor(uint32_t uSize);
    // The source of a node's bytes, positioned at its first byte; null when there is none.
    TFilePtr OpenSource(const std::string& sPath, uint32_t uSize);

    ICacheAccount* m_pAccount;
    CCacheManager* m_pCacheManager;
    TApp m_App;
    std::string m_sUser;
    std::string m_sTavonDir;
    std::string m_sLocalDir;
    CInstallDlg m_InstallDlg;
    std::unique_ptr<ICache> m_pCache;
    // The count of manifest nodes, folders and files already cached included; it serves as loop
    // bound and as the base of the percentage.
    uint32_t m_uTotalFilesToConvert;
    // Null except between the start of the worker and the end of the wait for it.
    HANDLE m_hThread;
    // Written by the worker before it ends and read by Run after a successful wait; empty means
    // that the worker did not fail.
    std::string m_sError;
    // Filled by FindPackFiles before the copying starts and unchanged after that.
    TPackFiles m_PackFiles;
    CCacheOneFileFixedBlock::TEnvironment m_Env;
};

// Opens the cache inside the callback given to CLauncher, so both failures below are thrown
// through OpenCacheForUser. The descriptor is read twice: before the opening to prove that there
// is a cache file, and after it for an open count that includes this opening.
void CConverter::CImpl::OpenCache()
{
    DEBUG_ASSERT(!m_pCache);
    CLauncher::OpenCacheForUser(m_App.Name, [&] {
        ICache::TCacheDesc Desc = {};
        if (!ICache::GetCacheFileDescriptor(m_sTavonDir.c_str(), &Desc))
            throw std::runtime_error("Cache file does not exist");
        m_pCache.reset(new CCacheOneFileFixedBlock(m_sTavonDir.c_str(), m_App.AppId, m_App.CurVersionId, m_sUser,
                                                   nullptr, true, m_Env));
        // Opening counts itself: more than one opening means an earlier one never closed.
        if (!ICache::GetCacheFileDescriptor(m_sTavonDir.c_str(), &Desc) || Desc.u32OpenCount > 1)
            throw std::runtime_error("Cache not shutdown properly");
    });
    m_uTotalFilesToConvert = m_pCache->GetNumOfNodes();
}

void CConverter::CImpl::Run()
{
    // Stands before the try block: if the opening fails, the exception goes straight to the
    // caller, with no dialog and no repair.
    OpenCache();
    // Holds a failure back until the cache has been closed and repaired; it is rethrown at the
    // end.
    std::exception_ptr pFailure;
    try
    {
        if (m_uTotalFilesToConvert != 0)
        {
            m_InstallDlg.ReleaseDisplayThread("Tavon version of " + m_App.Name + "...", CInstallDlg::eKindInstalling,
                                              100);
            // A zero result means failure with the reason in errno, hence the error kind below.
            // Unlike with _beginthread, the handle stays open until it is closed here.
            m_hThread = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &WorkerThreadProc, this, 0, nullptr));
            if (!m_hThread)
                throw common::CErrorCodeException("Failed to launch worker thread",
                                                  common::CErrorCodeException::eErrnoError);
            // The dialog's result is not used: after a cancel as after a normal end the worker has
            // to be waited for, and m_sError tells whether it failed. A cancel by the user is
            // therefore no error.
            m_InstallDlg.DoModal();
            const bool bEnded = ::WaitForSingleObject(m_hThread, cuWorkerWaitMs) == WAIT_OBJECT_0;
            ::CloseHandle(m_hThread);
            m_hThread = nullptr;
            if (!bEnded)
            {
                // The worker still uses the cache and this converter: both stay for good.
                m_bWorkerLeftBehind = true;
                throw std::runtime_error("Converting " + m_App.Name + " did not end in time");
            }
            // May be read without a lock, since the finished wait orders it after the worker's
            // last write.
            if (!m_sError.empty())
                throw std::runtime_error(m_sError);
        }
    }
    catch (...)
    {
        pFailure = std::current_exception();
    }
    if (!m_bWorkerLeftBehind)
    {
        CWaitCursor wait;
        // The order counts: this object's opening of the cache ends before the manager is asked to
        // repair it. Both steps also follow a failed or cancelled copy, which may have added part
        // of a file.
        m_pCache.reset();
        m_pCacheManager->RepairCache(m_App, true);
        Invariant();
    }
    if (pFailure)
        std::rethrow_exception(pFailure);
}

// No exception may leave a thread procedure, as that would end the process; failures are turned
// into text for Run to throw again on its own thread.
unsigned __stdcall CConverter::CImpl::WorkerThreadProc(void* pArg)
{
    ASSERT_PRE_CONDITION("NonNullArg", pArg != nullptr);
    CImpl& r = *static_cast<CImpl*>(pArg);
    CStructuredExceptionTranslatorScope translator;
    // Stands outside the try block so that its destructor runs after the handlers: m_sError is
    // already set when the guard acts on the dialog.
    CInstallDlg::CCancelGuard guard(r.m_InstallDlg);
    try
    {
        if (r.m_uTotalFilesToConvert)
            r.ConvertFiles();
        // Reached only when the copying returned normally. The guard is disarmed first, so that
        // the dialog gets the OK and not the guard's cancel as well.
        guard.Dismiss();
        r.m_InstallDlg.PostOk();
    }
    catch (const std::exception& e)
    {
        r.m_sError = FailureText(e);
    }
    catch (...)
    {
        r.m_sError = "Unknown exception";
    }
    return 0;
}

// Searches one folder and calls itself for those below. sRelativeFolder is empty or ends in "\":
// for "C:\Game\base\pak0.pak" it is "base\", which makes the manifest path "base\pak0.pak" and
// goes before each name in that archive.
void CConverter::CImpl::FindPackFiles(const std::string& sFolder, const std::string& sRelativeFolder,
                                       uint32_t uDepth)
{
    WIN32_FIND_DATAA Found;
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\*.*").c_str(), &Found);
    // A folder that cannot be listed adds no archives and is no failure.
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    // Closes the search handle when the scope is left by an exception too, as ReadPackDirectory
    // below may throw.
    struct TFindCloser
    {
        HANDLE h;
        ~TFindCloser() { ::FindClose(h); }
    } closer = {hFind};
    // A continue in this loop jumps to the condition at its end, so a skipped entry still moves
    // the search on to the next one.
    do
    {
        // Skipped by name: a listing need not begin with "." (a drive's root has neither).
        const std::string sName(Found.cFileName);
        if (sName == "." || sName == "..")
            continue;
        if (IsLink(Found.dwFileAttributes))
            continue;
        const std::string sPath = sFolder + "\\" + sName;
        const std::string sRelative = sRelativeFolder + sName;
        if (Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            // The retail folder itself has depth 0; a folder at depth 16 is still listed, but
            // those inside it are not entered.
            if (uDepth < cuMaxPackSearchDepth)
                FindPackFiles(sPath, sRelative + "\\", uDepth + 1);
            continue;
        }
        if (!EndsWithPak(sName))
            continue;
        uint32_t uNode = 0;
        CManifestBinElem Elem;
        // An archive counts only if the manifest knows it as a file under the same relative path;
        // other ".pak" files in the folder are not opened.
        if (!m_pCache->GetManifestNode(sRelative.c_str(), &uNode) || !m_pCache->GetManifestElement(uNode, Elem) ||
            !Elem.IsFile())
            continue;
        TFilePtr pFile(std::fopen(sPath.c_str(), "rb"));
        if (!pFile)
            continue;
        CFilePackSource Source(pFile.get());
        TPackDirectory Directory;
        // An archive with an unusable header is passed over, but a short entry or a repeated name
        // throws and ends the whole conversion. The file is closed after each turn; OpenSource
        // opens it again by its path.
        if (CConverter::ReadPackDirectory(Source, sRelativeFolder, Directory))
            m_PackFiles.emplace_back(sPath, std::move(Directory));
    } while (::FindNextFileA(hFind, &Found));
}

// Compares free cache entries with the blocks the file needs, taken as size / block size + 1. With
// blocks of 8192 bytes, 20000 bytes need 2 + 1 = 3; an exact multiple such as 16384 also asks for
// 3, one more than it fills.
bool CConverter::CImpl::HasRoomFor(uint32_t uSize)
{
    DEBUG_ASSERT(m_pCache);
    ICache::TCacheStatus Status = {};
    m_pCache->GetCacheStatus(&Status);
    DEBUG_ASSERT(Status.u32EntriesInUse <= Status.u32MaxEntries);
    DEBUG_ASSERT(static_cast<uint64_t>(Status.u32EntriesInUse) * Status.u32DataBlockSize < Status.u32CacheFileSize);
    // Keeps the division below from dividing by zero and the subtraction from wrapping to a huge
    // free count.
    if (Status.u32DataBlockSize == 0 || Status.u32EntriesInUse > Status.u32MaxEntries)
        return false;
    const uint32_t uFree = Status.u32MaxEntries - Status.u32EntriesInUse;
    // Added in 64 bits, so that the + 1 cannot wrap to zero for a very large file and tiny blocks.
    return static_cast<uint64_t>(uFree) >= static_cast<uint64_t>(uSize / Status.u32DataBlockSize) + 1;
}

// A loose file goes before any archive. A candidate is accepted by path and exact size, not by
// content; a loose file of another size is ignored and the archives are tried.
TFilePtr CConverter::CImpl::OpenSource(const std::string& sPath, uint32_t uSize)
{
    const std::string sLoose = m_sLocalDir + "\\" + sPath;
    WIN32_FILE_ATTRIBUTE_DATA Attributes;
    // The path check must stay first, so that the disk is not asked about a path that leads out of
    // the folder. The high half of the size must be zero, or a file of 4 GB + 100 bytes would pass
    // for one of 100.
    if (CConverter::IsLooseFileInsideFolder(m_sLocalDir, sPath) &&
        ::GetFileAttributesExA(sLoose.c_str(), GetFileExInfoStandard, &Attributes) &&
        !(Attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && Attributes.nFileSizeHigh == 0 &&
        Attributes.nFileSizeLow == uSize)
    {
        TFilePtr pFile(std::fopen(sLoose.c_str(), "rb"));
        // A file that matched but cannot be opened ends the conversion, whereas one that was not
        // found gives null and is merely skipped.
        if (!pFile)
            throw std::runtime_error("failed to open file " + sLoose);
        return pFile;
    }
    const std::string sKey = PackKey(sPath);
    for (const auto& Pack : m_PackFiles)
    {
        const auto iter = Pack.second.find(sKey);
        // An entry of another length may be an older copy, so the search goes on in the next
        // archive.
        if (iter == Pack.second.end() || iter->second.uLength != uSize)
            continue;
        TFilePtr pFile(std::fopen(Pack.first.c_str(), "rb"));
        // The caller reads straight on from here and knows nothing of the archive; it stops after
        // uSize bytes, which equals the entry's length.
        if (!pFile || ::_fseeki64(pFile.get(), static_cast<__int64>(iter->second.uOffset), SEEK_SET) != 0)
            throw std::runtime_error("failed to open file " + Pack.first);
        return pFile;
    }
    return TFilePtr();
}

void CConverter::CImpl::ConvertFiles()
{
    DEBUG_ASSERT(m_pCache);
    DEBUG_ASSERT(m_uTotalFilesToConvert != 0);
    CMallocedBlock Buffer(cuCopyPieceBytes);
    uint8_t* pu8Buf = Buffer.GetBlock();

    // Must come before the loop, because OpenSource looks only in the directories collected here.
    // It needs the open cache for its manifest look-ups.
    FindPackFiles(m_sLocalDir, std::string(), 0);

    for (uint32_t uNode = 0; uNode < m_uTotalFilesToConvert; ++uNode)
    {
        const uint32_t uCount = uNode + 1;
        // Every 32nd node is enough for the display. The product is formed in 64 bits, as a count
        // above about 42 million times 100 would overflow 32; for node 32 of 1000 the result is 3.
        if (uCount % 32 == 0)
            m_InstallDlg.SetPercent(static_cast<uint32_t>(static_cast<uint64_t>(uCount) * 100 / m_uTotalFilesToConvert));
        CManifestBinElem Elem;
        if (!m_pCache->GetManifestElement(uNode, Elem) || Elem.IsDir() || !Elem.IsFile())
            continue;
        const uint32_t uSize = Elem.GetFileSize();
        if (uSize == 0)
            continue;
        // A file of which the cache holds any part is left alone. Room is asked for file by file,
        // as each copy uses some up: a large file may be passed over and a later, smaller one
        // still fit.
        if (m_pCache->IsAnyPartPresent(Elem.m_szName, 0, uSize) || !HasRoomFor(uSize))
            continue;
        TFilePtr pSource = OpenSource(Elem.m_szName, uSize);
        if (!pSource)
            continue;
        // For 150000 bytes the pieces are 65536, 65536 and 18928, and the short one ends the loop.
        // For exactly 131072 a third turn follows with an empty piece: nothing is read or added,
        // and it ends the loop too.
        uint32_t uOffset = 0;
        while (!m_InstallDlg.IsCancelled())
        {
            const uint32_t uLeft = uSize - uOffset;
            const uint32_t uPiece = uLeft < cuCopyPieceBytes ? uLeft : cuCopyPieceBytes;
            if (std::fread(pu8Buf, 1, uPiece, pSource.get()) != uPiece)
                throw std::runtime_error("failed to read local app file");
            if (uPiece)
                m_pCache->AddToCache(Elem.m_szName, uOffset, uPiece, pu8Buf);
            if (uPiece < cuCopyPieceBytes)
                break;
            // Reached after a full piece only, so the offset does not pass uSize and uLeft cannot
            // wrap.
            uOffset += cuCopyPieceBytes;
        }
    }
}

CConverter::CConverter(ICacheAccount* pAccount, CCacheManager* pCacheManager, const TApp& App,
                       const std::string& sTavonDir, const std::string& sLocalDir,
                       const CCacheOneFileFixedBlock::TEnvironment& Env)
    : m_pImpl(new CImpl(pAccount, pCacheManager, App, sTavonDir, sLocalDir, Env))
{
    ASSERT_PRE_CONDITION("NonEmptyUser", pAccount && !pAccount->GetUserName().empty());
    ASSERT_PRE_CONDITION("NonEmptyAppName", !App.Name.empty());
    ASSERT_PRE_CONDITION("NonEmptyVersionLabel", !App.CurVersionLabel.empty());
    ASSERT_PRE_CONDITION("NonEmptyTavonDir", !sTavonDir.empty());
    ASSERT_PRE_CONDITION("NonEmptyLocalDir", !sLocalDir.empty());
}

// Closes the cache as well if Run has not done so; Convert therefore must not come here while the
// worker is still running.
CConverter::~CConverter()
{
    delete m_pImpl;
}

bool CConverter::FindRetailInstall(const TApp& App)
{
    return FindRetailInstall(App, *registry::CWin32LocalMachineRegistry::GetInstance());
}

void CConverter::GetRetailInstallDir(const TApp& App, std::string& sDir)
{
    GetRetailInstallDir(App, sDir, *registry::CWin32LocalMachineRegistry::GetInstance());
}

bool CConverter::FindRetailInstall(const TApp& App, registry::IRegistry& Registry)
{
    return FindRetailKey(App, Registry).bFound;
}

void CConverter::GetRetailInstallDir(const TApp& App, std::string& sDir, registry::IRegistry& Registry)
{
    // Cleared first, so that the caller's old text does not survive when nothing is found. The
    // result is the registry's folder as it stands, without the subfolder that FindRetailKey
    // tested.
    sDir.clear();
    const TRetailKey Key = FindRetailKey(App, Registry);
    if (Key.bFound)
        Registry.GetStringValue(Key.sKey, cszRetailValue, sDir);
}

void CConverter::Convert(ICacheAccount* pAccount, CCacheManager* pCacheManager, const TApp& App,
                         const std::string& sTavonDir, const std::string& sLocalDir,
                         const CCacheOneFileFixedBlock::TEnvironment& Env)
{
    ASSERT_PRE_CONDITION("NonNullAccount", pAccount != nullptr);
    ASSERT_PRE_CONDITION("NonNullCacheManager", pCacheManager != nullptr);
    // Holds whatever the precondition macros do in a given build.
    if (!pAccount || !pCacheManager)
        throw std::runtime_error("Converting needs the account and the cache manager");
    // A plain pointer, because one way out must leave the object alive, which an owning pointer
    // would not do.
    CConverter* pConverter = new CConverter(pAccount, pCacheManager, App, sTavonDir, sLocalDir, Env);
    try
    {
        pConverter->m_pImpl->Run();
    }
    catch (...)
    {
        // A worker left behind past its time limit keeps the converter it uses.
        if (!pConverter->m_pImpl->m_bWorkerLeftBehind)
            delete pConverter;
        throw;
    }
    delete pConverter;
}

// The path comes from the network: the cache's manifest reader refuses names that climb out
// of a folder, and this check stands on its own all the same, since a name that passed it here
// reads a file of the user's machine. No folder on the way (nor the file) may be a link.
bool CConverter::IsLooseFileInsideFolder(const std::string& sFolder, const std::string& sRelative)
{
    if (!CLauncher::IsPathInsideAppFolder(sRelative))
        return false;
    // Not by attributes alone: a link to a file shows as the file itself on some systems.
    const CPathBelowFolder Way(sFolder, sRelative);
    // Both tests are needed: the walk may reach its end without a link and still find nothing
    // there.
    return Way.Result() == CPathBelowFolder::eReached && Way.End() != CPathBelowFolder::eNothing;
}

// The header is "PACK", the directory's offset and its size in bytes. What makes the source
// unusable from the start gives false; damage met while reading the entries throws.
bool CConverter::ReadPackDirectory(IPackSource& Source, const std::string& sPackFolder, TPackDirectory& Directory)
{
    uint8_t au8Header[cuPackHeaderBytes];
    if (!Source.Read(au8Header, cuPackHeaderBytes) || std::memcmp(au8Header, "PACK", 4) != 0)
        return false;
    const uint32_t uDirOffset = ReadU32(au8Header + 4);
    // The size becomes a count by whole entries: 640 bytes give 10, and so do 650, the rest being
    // ignored.
    const uint32_t uEntries = ReadU32(au8Header + 8) / cuPackEntryBytes;
    // The limit is tested before any entry is read, which bounds both the loop and the map,
    // whatever size the header claims.
    if (uEntries > cuMaxPackEntries || !Source.Seek(uDirOffset))
        return false;

    // Entries gather here and are swapped in at the end, so a throw halfway leaves the caller's
    // directory as it was.
    TPackDirectory Read;
    const std::string sFolderKey = PackKey(sPackFolder);
    for (uint32_t u = 0; u < uEntries; ++u)
    {
        uint8_t au8Entry[cuPackEntryBytes];
        if (!Source.Read(au8Entry, cuPackEntryBytes))
            throw std::runtime_error("Error reading pack file");
        // A name that fills its 56 bytes has no terminator: it ends with the field.
        const uint8_t* pu8End = static_cast<const uint8_t*>(std::memchr(au8Entry, 0, cuPackNameBytes));
        const size_t uNameBytes = pu8End ? static_cast<size_t>(pu8End - au8Entry) : cuPackNameBytes;
        const std::string sName(reinterpret_cast<const char*>(au8Entry), uNameBytes);
        // Offset at byte 56, length at byte 60. They are not compared with the archive's size; an
        // entry that points past its end shows up as a failed read in ConvertFiles.
        const TPackEntry Entry = {ReadU32(au8Entry + cuPackNameBytes), ReadU32(au8Entry + cuPackNameBytes + 4)};
        // Names that differ only in case or slashes count as the same, since the key is normalised
        // first. The folder "base\" and the name "Maps/A.bsp" give "base\maps\a.bsp".
        if (!Read.emplace(sFolderKey + PackKey(sName), Entry).second)
            throw std::runtime_error("Failed to make pack directory map");
    }
    Directory.swap(Read);
    return true;
}

bool CConverter::ReadPackDirectory(const uint8_t* pu8Bytes, uint32_t uBytes, const std::string& sPackFolder,
                                   TPackDirectory& Directory)
{
    // Needed only during the call: the directory keeps copies and no pointers into the bytes.
    CMemoryPackSource Source(pu8Bytes, uBytes);
    return ReadPackDirectory(Source, sPackFolder, Directory);
}

} // namespace Zarn
