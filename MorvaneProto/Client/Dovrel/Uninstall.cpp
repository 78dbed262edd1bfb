#include "MorvaneProto/Client/Dovrel/Uninstall.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Registry/Key.h"
#include "Common/Registry/Registry.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <cctype>
#include <stdexcept>

namespace Zarn {

namespace {

const char* const cszClientKey = "Client";

std::string UpperCase(const std::string& sText)
{
    std::string sUpper(sText);
    if (!sUpper.empty())
        ::CharUpperBuffA(&sUpper[0], static_cast<DWORD>(sUpper.size()));
    return sUpper;
}

// Releases a COM interface however the scope is left.
template <class TInterface>
class CComRelease
{
public:
    CComRelease() : m_p(nullptr) {}
    ~CComRelease()
    {
        if (m_p)
            m_p->Release();
    }
    TInterface* m_p;

private:
    CComRelease(const CComRelease&) = delete;
    CComRelease& operator=(const CComRelease&) = delete;
};

class CComInit
{
public:
    CComInit()
    {
        const HRESULT hResult = ::CoInitialize(nullptr);
        if (hResult != S_OK && hResult != S_FALSE)
            throw common::CErrorCodeException("Unable to initialize COM", static_cast<uint32_t>(hResult),
                                              common::CErrorCodeException::eWin32Error);
    }
    ~CComInit() { ::CoUninitialize(); }

private:
    CComInit(const CComInit&) = delete;
    CComInit& operator=(const CComInit&) = delete;
};

// The target of a shell link file; false when the file is no link or cannot be read.
bool ReadLinkTarget(const std::string& sLink, std::string& sTarget)
{
    CComRelease<IShellLinkA> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  reinterpret_cast<void**>(&link.m_p))))
        return false;
    CComRelease<IPersistFile> file;
    if (FAILED(link.m_p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.m_p))))
        return false;
    WCHAR wszLink[MAX_PATH] = {};
    if (::MultiByteToWideChar(CP_ACP, 0, sLink.c_str(), -1, wszLink, MAX_PATH) == 0)
        return false;
    if (FAILED(file.m_p->Load(wszLink, STGM_READ)))
        return false;
    char szTarget[MAX_PATH] = {};
    if (FAILED(link.m_p->GetPath(szTarget, MAX_PATH, nullptr, SLGP_UNCPRIORITY)))
        return false;
    sTarget = szTarget;
    return true;
}

} // namespace

class CUninstall::CImpl
{
public:
    explicit CImpl(CUninstall* pUninstall);
    virtual ~CImpl() {}
    virtual void Invariant() const {}

    void RemoveCacheFolders();
    void RemoveShortcuts();

private:
    void RemoveUserCacheFolders(const registry::KeyHandle& hUser);
    void RemoveCacheFolder(const std::string& sCacheDir);
    void RemoveStartMenuLinks(const std::string& sFolder, unsigned uDepth);

    CUninstall* m_pUninstall;
    CThreadSafeRefCountedPtr<registry::IRegistry> m_rcpRegistry;
    // Normalised, each ending in "\": the client's own folder, then every cache folder found.
    std::vector<std::string> m_vecRemovedFolders;
    // The cache root, normalised; never removed, and not a cache folder of any application.
    std::string m_sRootDir;
};

CUninstall::CImpl::CImpl(CUninstall* pUninstall) : m_pUninstall(pUninstall), m_rcpRegistry(GetClientRegistry())
{
    ASSERT_PRE_CONDITION("NonNullUninstallPointer", pUninstall != 0);
}

void CUninstall::CImpl::RemoveCacheFolders()
{
    m_vecRemovedFolders.clear();
    char szProgram[MAX_PATH] = {};
    const DWORD dwLength = ::GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    if (dwLength > 0 && dwLength < MAX_PATH)
    {
        std::string sProgram(szProgram, dwLength);
        const size_t uSlash = sProgram.find_last_of('\\');
        if (uSlash != std::string::npos)
        {
            const std::string sClientFolder = NormaliseFolder(sProgram.substr(0, uSlash + 1));
            if (!sClientFolder.empty())
                m_vecRemovedFolders.push_back(sClientFolder);
        }
    }

    try
    {
        if (m_rcpRegistry->ValueExists(cszClientKey, "RootDir"))
        {
            std::string sRoot;
            m_rcpRegistry->GetStringValue(cszClientKey, "RootDir", sRoot);
            m_sRootDir = NormaliseFolder(sRoot);
        }
        registry::KeyHandle hUsers = m_rcpRegistry->OpenKey(GetUsersKeyName(cszClientKey));
        for (registry::CSubKeyIterator iter = hUsers->SubKeysBegin(); iter != hUsers->SubKeysEnd(); ++iter)
            RemoveUserCacheFolders(iter.OpenSubKey());
    }
    catch (const std::runtime_error&)
    {
        // A user without applications or a value of the wrong type ends the walk; what was
        // removed and recorded so far stays so.
    }
}

void CUninstall::CImpl::RemoveUserCacheFolders(const registry::KeyHandle& hUser)
{
    registry::KeyHandle hApps = hUser->OpenSubKey("_Apps");
    for (registry::CSubKeyIterator iterApp = hApps->SubKeysBegin(); iterApp != hApps->SubKeysEnd(); ++iterApp)
    {
        registry::KeyHandle hApp = iterApp.OpenSubKey();
        std::vector<std::string> vecCacheDirs;
        for (registry::CValueIterator iterValue = hApp->ValuesBegin(); iterValue != hApp->ValuesEnd(); ++iterValue)
        {
            const registry::CValue value = iterValue.GetValue();
            if (value.GetName() == "CacheDir")
                vecCacheDirs.push_back(value.GetStringValue());
        }
        for (const std::string& sCacheDir : vecCacheDirs)
            RemoveCacheFolder(sCacheDir);
    }
}

void CUninstall::CImpl::RemoveCacheFolder(const std::string& sCacheDir)
{
    // An empty or relative value would name the current folder or one below it, a drive or
    // share root or the cache root would take every link on the drive or of every
    // application with it: none of them is one application's cache folder.
    const std::string sFolder = NormaliseFolder(sCacheDir);
    if (sFolder.empty() || IsRootFolder(sFolder) || UpperCase(sFolder) == UpperCase(m_sRootDir))
        return;
    // A value names a folder the client only meant to use (a creation refused there, or never
    // made): the links into it are the user's own. Only a folder that holds a cache the client
    // made is one whose links go.
    if (!common::CFileUtil::FileExists(sFolder + g_szCacheFileName) &&
        !common::CFileUtil::FileExists(sFolder + g_szFootprintListName))
        return;
    m_vecRemovedFolders.push_back(sFolder);
    RemoveClientFilesFromCacheFolder(sFolder);
}

void CUninstall::CImpl::RemoveShortcuts()
{
    char szPrograms[MAX_PATH] = {};
    if (common::CStaticWin32Helper::GetFolderPath(nullptr, CSIDL_PROGRAMS, nullptr, 0, szPrograms) != 0)
        throw std::runtime_error("Failed to get Start Menu folder path");
    {
        // Another installation's client shares the folder's name, and its Start-menu link
        // lives here too: only what leads into this installation's folders goes.
        CComInit com;
        RemoveStartMenuLinks(std::string(szPrograms) + "\\Tavon", 0);
    }

    char szDesktop[MAX_PATH] = {};
    if (common::CStaticWin32Helper::GetFolderPath(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, szDesktop) != 0)
        throw std::runtime_error("Failed to get desktop folder path");
    const std::string sDesktop(szDesktop);

    WIN32_FIND_DATAA findData = {};
    HANDLE hFind = ::FindFirstFileA((sDesktop + "\\*.*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    struct CFindClose
    {
        HANDLE h;
        ~CFindClose() { ::FindClose(h); }
    } findClose = { hFind };

    CComInit com;
    std::string sPrevious;
    for (;;)
    {
        const std::string sName(findData.cFileName);
        // A failed advance leaves the entry as it was.
        if (sName == sPrevious)
            break;
        sPrevious = sName;
        if (sName != "." && sName != ".." && !(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            const std::string sLink = sDesktop + "\\" + sName;
            std::string sTarget;
            if (ReadLinkTarget(sLink, sTarget) && PointsIntoFolder(sTarget, m_vecRemovedFolders))
            {
                if (!::DeleteFileA(sLink.c_str()))
                    throw std::runtime_error("Fail to delete " + sLink);
            }
        }
        if (!::FindNextFileA(hFind, &findData))
        {
            if (::GetLastError() == ERROR_NO_MORE_FILES)
                break;
            ::MessageBoxA(nullptr, "FindNextFile failed", "Uninstaller", MB_OK);
        }
    }
}

void CUninstall::CImpl::RemoveStartMenuLinks(const std::string& sFolder, unsigned uDepth)
{
    // The client keeps one folder per application below it; deeper ones are not its own.
    const unsigned cuMaxDepth = 4;
    std::vector<std::string> vecFiles;
    std::vector<std::string> vecFolders;
    WIN32_FIND_DATAA findData = {};
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::string sName(findData.cFileName);
        if (sName == "." || sName == "..")
            continue;
        if (!(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            vecFiles.push_back(sFolder + "\\" + sName);
        else if (!(findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && uDepth < cuMaxDepth)
            vecFolders.push_back(sFolder + "\\" + sName);
    } while (::FindNextFileA(hFind, &findData));
    ::FindClose(hFind);

    for (const std::string& sLink : vecFiles)
    {
        std::string sTarget;
        // Not a link, or a link elsewhere: the user's or another installation's, it stays.
        if (ReadLinkTarget(sLink, sTarget) && PointsIntoFolder(sTarget, m_vecRemovedFolders))
            ::DeleteFileA(sLink.c_str());
    }
    for (const std::string& sSubFolder : vecFolders)
        RemoveStartMenuLinks(sSubFolder, uDepth + 1);
    // Goes only once nothing is left in it.
    ::RemoveDirectoryA(sFolder.c_str());
}

CUninstall::CUninstall() : m_pImpl(nullptr)
{
    m_pImpl = new CImpl(this);
}

CUninstall::~CUninstall()
{
    delete m_pImpl;
}

void CUninstall::Run()
{
    m_pImpl->RemoveCacheFolders();
    m_pImpl->RemoveShortcuts();
}

std::string CUninstall::NormaliseFolder(const std::string& sFolder)
{
    std::string sPath(sFolder);
    for (char& c : sPath)
        if (c == '/')
            c = '\\';
    const bool bDrive = sPath.size() >= 3 && std::isalpha(static_cast<unsigned char>(sPath[0])) && sPath[1] == ':' &&
                        sPath[2] == '\\';
    const bool bShare = sPath.size() >= 3 && sPath[0] == '\\' && sPath[1] == '\\' && sPath[2] != '\\' &&
                        sPath[2] != '?' && sPath[2] != '.';
    if (!bDrive && !bShare)
        return std::string();
    char szFull[MAX_PATH] = {};
    const DWORD dwLength = ::GetFullPathNameA(sPath.c_str(), MAX_PATH, szFull, nullptr);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        return std::string();
    std::string sFull(szFull, dwLength);
    while (sFull.size() > 1 && sFull.back() == '\\')
        sFull.pop_back();
    return sFull + "\\";
}

bool CUninstall::IsRootFolder(const std::string& sNormalisedFolder)
{
    const std::string& s = sNormalisedFolder;
    if (s.size() == 3 && s[1] == ':' && s[2] == '\\')
        return true;
    if (s.size() > 2 && s[0] == '\\' && s[1] == '\\')
    {
        // "\\server\share\": two separators after the leading pair, the second the last one.
        const size_t uServerEnd = s.find('\\', 2);
        return uServerEnd == std::string::npos || s.find('\\', uServerEnd + 1) == s.size() - 1;
    }
    return false;
}

bool CUninstall::PointsIntoFolder(const std::string& sTarget, const std::vector<std::string>& vecFolders)
{
    // The target is normalised as a folder would be, so that its last backslash shows where
    // its own name begins: "C:\Games\X\a.exe" becomes "C:\GAMES\X\A.EXE\".
    const std::string sPath = UpperCase(NormaliseFolder(sTarget));
    if (sPath.empty())
        return false;
    for (const std::string& sFolder : vecFolders)
    {
        const std::string sUpperFolder = UpperCase(sFolder);
        if (!sUpperFolder.empty() && sPath.size() > sUpperFolder.size() &&
            sPath.compare(0, sUpperFolder.size(), sUpperFolder) == 0)
            return true;
    }
    return false;
}

} // namespace Zarn
