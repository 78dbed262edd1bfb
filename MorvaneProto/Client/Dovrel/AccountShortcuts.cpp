// Shortcuts to the client's launch mode on the desktop and in the Start menu's "Tavon" folder,
// and the per-user settings. Names from the server become one safe path component, and only
// links that start this client are ever deleted.
//
// Threads: the links of CreateShortcuts are written by a thread of their own from a copy of
// what they say (no member of the facade), while the user-interface thread waits answering.
#include "MorvaneProto/Client/Dovrel/AccountImpl.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AccountLinks.h"
#include "MorvaneProto/Client/Dovrel/AppIconCache.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/WorkerThread.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace Zarn {

// CreateShortcuts, RemoveShortcuts and RemoveStaleStartMenuFolders all build their paths from this
// name: with another one, links and folders made earlier would no longer be found.
const char* const g_szStartMenuFolderName = "Tavon";

namespace {

// COM for the calling thread while the object lives.
class CComScope
{
public:
    // S_FALSE means that COM already ran on this thread; it counts as a success and needs its own
    // CoUninitialize. Any other result throws, and as the destructor of a half-built object does
    // not run, the calls stay balanced.
    CComScope()
    {
        const HRESULT hr = ::CoInitialize(nullptr);
        if (hr != S_OK && hr != S_FALSE)
            throw common::CErrorCodeException("Unable to initialize COM", static_cast<uint32_t>(hr),
                                              common::CErrorCodeException::eWin32Error);
    }
    ~CComScope() { ::CoUninitialize(); }

private:
    // A copy would call CoUninitialize twice for one CoInitialize.
    CComScope(const CComScope&) = delete;
    CComScope& operator=(const CComScope&) = delete;
};

// The buffer must hold MAX_PATH characters. The length -1 converts the terminating null too, so
// 259 characters fit; a longer text makes the call return 0, which is reported as false.
bool ToWide(const std::string& s, wchar_t* pwsz)
{
    return ::MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, pwsz, MAX_PATH) != 0;
}

// An empty path is refused like a failed call: joined with "\\" and a link name, it would point at
// the root of the current drive.
std::string ShellFolder(int nFolder, const char* szError)
{
    char szPath[MAX_PATH] = {};
    if (common::CStaticWin32Helper::GetFolderPath(nullptr, nFolder, nullptr, 0, szPath) != 0 || szPath[0] == 0)
        throw std::runtime_error(szError);
    return szPath;
}

// The links of one application's options, written by a thread of their own; the thread has
// its own reference and may outlive a caller that stopped waiting for it.
struct TLink
{
    std::string sPath;
    TShortcutInfo Info;
};
struct TLinkJob
{
    std::vector<TLink> vecLinks;
};

// A thread whose links take longer than this is left to end on its own.
const DWORD cdwLinksWaitMs = 60000;

// Tells whether a save can be spared. Paths are compared in normalised form, since one file can be
// spelt in several ways; arguments and description must match exactly.
bool SameLink(const TShortcutInfo& Existing, const TShortcutInfo& Wanted)
{
    return NormalisePathForCompare(Existing.sTarget) == NormalisePathForCompare(Wanted.sTarget) &&
           Existing.sArguments == Wanted.sArguments && Existing.sDescription == Wanted.sDescription &&
           NormalisePathForCompare(Existing.sIconPath) == NormalisePathForCompare(Wanted.sIconPath) &&
           Existing.nIconIndex == Wanted.nIconIndex;
}

void WriteLinks(const TLinkJob& Job);

unsigned __stdcall WriteLinksThreadProc(void* pArg)
{
    const std::shared_ptr<TLinkJob> pJob = TakeThreadArg<TLinkJob>(pArg);
    // An exception that left a thread's start function would end the whole process.
    try
    {
        WriteLinks(*pJob);
    }
    catch (const std::exception&)
    {
        // COM refused to start here: the links stay as they were, as when a save fails.
    }
    return 0;
}

} // namespace

// Application 10 with option 2 gives "10 2", the option being its index in App.LaunchOptions.
// RemoveShortcuts compares this exact text with what a link holds, so a change of format would
// leave the links already on disk unrecognised.
std::string GetLaunchArguments(uint32_t uAppId, uint32_t uLaunchOption)
{
    return std::to_string(uAppId) + " " + std::to_string(uLaunchOption);
}

// Needs COM on the calling thread. The target and the arguments decide the result; an icon or
// description that cannot be read leaves its field as it was. On false, Info may be partly filled
// and must not be used.
bool ReadShortcut(const std::string& sLinkPath, TShortcutInfo& Info)
{
    wchar_t wszPath[MAX_PATH];
    if (!ToWide(sLinkPath, wszPath))
        return false;
    IShellLinkA* pLink = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  reinterpret_cast<void**>(&pLink))))
        return false;
    bool bRead = false;
    IPersistFile* pFile = nullptr;
    if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile))))
    {
        // Loaded but not resolved: a link whose target has gone still reads as it was written, and
        // the shell starts no search for it.
        if (SUCCEEDED(pFile->Load(wszPath, STGM_READ)))
        {
            char szBuffer[1024] = {};
            int nIcon = 0;
            // GetPath answers S_FALSE, which counts as success, for a link without a file path;
            // the target is then empty.
            bRead = SUCCEEDED(pLink->GetPath(szBuffer, MAX_PATH, nullptr, 0));
            Info.sTarget = szBuffer;
            // One buffer serves all four calls; emptying it keeps a call that writes nothing from
            // passing on the text of the one before.
            szBuffer[0] = 0;
            // Arguments may be longer than a path, so this call gets the whole buffer and not just
            // MAX_PATH.
            bRead = bRead && SUCCEEDED(pLink->GetArguments(szBuffer, sizeof szBuffer));
            Info.sArguments = szBuffer;
            szBuffer[0] = 0;
            if (SUCCEEDED(pLink->GetIconLocation(szBuffer, MAX_PATH, &nIcon)))
            {
                Info.sIconPath = szBuffer;
                Info.nIconIndex = nIcon;
            }
            szBuffer[0] = 0;
            if (SUCCEEDED(pLink->GetDescription(szBuffer, MAX_PATH)))
                Info.sDescription = szBuffer;
        }
        pFile->Release();
    }
    pLink->Release();
    return bRead;
}

// With empty sArguments every link to the client matches; otherwise the arguments must be equal to
// the character. A file that cannot be read as a link is never the client's.
bool IsClientShortcut(const std::string& sLinkPath, const std::string& sClientProgram, const std::string& sArguments)
{
    TShortcutInfo Info;
    if (!ReadShortcut(sLinkPath, Info))
        return false;
    if (NormalisePathForCompare(Info.sTarget) != NormalisePathForCompare(sClientProgram))
        return false;
    return sArguments.empty() || Info.sArguments == sArguments;
}

namespace {

// Runs on the links' thread, or on the caller's when no thread could be started, and therefore
// uses nothing but the job. A link that fails is skipped and the next one is tried; COM failing to
// start throws before any link is touched.
void WriteLinks(const TLinkJob& Job)
{
    CComScope com;
    for (const TLink& Link : Job.vecLinks)
    {
        // A file of that name that is not a link to this client is the user's: it stays; one
        // that says what this one says already is left as it is.
        if (::GetFileAttributesA(Link.sPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        {
            TShortcutInfo Existing;
            // What gets past this test is a link to this client that says something else, such as
            // "10 0" where "10 1" is wanted: it is written anew.
            if (!ReadShortcut(Link.sPath, Existing) ||
                NormalisePathForCompare(Existing.sTarget) != NormalisePathForCompare(Link.Info.sTarget) ||
                SameLink(Existing, Link.Info))
                continue;
        }
        // Names from the server can make a path longer than the system takes: that link is
        // left out, as one the system refuses to make.
        wchar_t wszPath[MAX_PATH];
        if (!ToWide(Link.sPath, wszPath))
            continue;
        IShellLinkA* pLink = nullptr;
        if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                      reinterpret_cast<void**>(&pLink))))
            continue;
        HRESULT hr = pLink->SetDescription(Link.Info.sDescription.c_str());
        DEBUG_ASSERT(hr == S_OK);
        hr = pLink->SetPath(Link.Info.sTarget.c_str());
        DEBUG_ASSERT(hr == S_OK);
        hr = pLink->SetArguments(Link.Info.sArguments.c_str());
        DEBUG_ASSERT(hr == S_OK);
        hr = pLink->SetIconLocation(Link.Info.sIconPath.c_str(), Link.Info.nIconIndex);
        DEBUG_ASSERT(hr == S_OK);
        IPersistFile* pFile = nullptr;
        if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile))))
        {
            // The result is not looked at: a link the system refuses to write is simply left out.
            pFile->Save(wszPath, TRUE);
            pFile->Release();
        }
        pLink->Release();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::string CAccount::CImpl::GetDesktopPath() const
{
    // A path set in m_Services takes the place of the system's, here and in the two methods below.
    if (!m_Services.sDesktopPath.empty())
        return m_Services.sDesktopPath;
    // CSIDL_DESKTOPDIRECTORY is the folder on disk; CSIDL_DESKTOP would name the shell's virtual
    // root.
    return ShellFolder(CSIDL_DESKTOPDIRECTORY, "Failed to get desktop folder path");
}

std::string CAccount::CImpl::GetProgramsPath() const
{
    if (!m_Services.sProgramsPath.empty())
        return m_Services.sProgramsPath;
    return ShellFolder(CSIDL_PROGRAMS, "Failed to get Start Menu folder path");
}

std::string CAccount::CImpl::GetClientProgramPath() const
{
    if (!m_Services.sClientProgramPath.empty())
        return m_Services.sClientProgramPath;
    char szPath[MAX_PATH] = {};
    const DWORD dwPathLen = ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    ASSERT_POST_CONDITION("dwPathLen && dwPathLen < 260", dwPathLen && dwPathLen < MAX_PATH);
    // GetModuleFileNameA returns 0 on failure and the buffer's size, 260, when it cut the path
    // off. Both give an empty string here, never a shortened path.
    return std::string(szPath, dwPathLen < MAX_PATH ? dwPathLen : 0);
}

// Gathers all that the links say on the calling thread, because the writing thread must not touch
// the object's members, then waits for that thread for a limited time.
void CAccount::CImpl::CreateShortcuts(const TApp& App)
{
    ASSERT_PRE_CONDITION("NonNullUserKey", !m_sUserKeyName.empty());
    // A setting never stored counts as switched on, so a new user gets both kinds of link.
    const bool bDesktop = GetUserSetting(g_szEnableDesktopShortcuts, true);
    const bool bStartMenu = GetUserSetting(g_szEnableStartMenuShortcuts, true);
    if (!bDesktop && !bStartMenu)
        return;
    const std::string sProgram = GetClientProgramPath();
    const std::string sDesktop = GetDesktopPath();
    const std::string sAppFolder =
        GetProgramsPath() + "\\" + g_szStartMenuFolderName + "\\" + MakeSafePathComponent(App.Name);
    // Saving a link creates no folders, so the application's folder has to exist before the
    // writing starts.
    common::CFileUtil::CreateDirectoryPath(sAppFolder);

    const std::shared_ptr<TLinkJob> pJob = std::make_shared<TLinkJob>();
    for (uint32_t i = 0; i < App.LaunchOptions.size(); ++i)
    {
        const TAppLaunchOption& Option = App.LaunchOptions[i];
        const std::string sLinkName = MakeSafePathComponent(Option.Description) + ".lnk";
        TLink Link;
        Link.Info.sTarget = sProgram;
        Link.Info.sArguments = GetLaunchArguments(App.AppId, i);
        Link.Info.sIconPath = CAppIconCache::GetInstance().GetIconFilePath(App.AppId, Option.AppIconIdx);
        Link.Info.sDescription = App.Name;
        if (bDesktop && !Option.bNoDesktopShortcut)
        {
            Link.sPath = sDesktop + "\\" + sLinkName;
            // The job takes a copy, so the same Link can go in again below with nothing but its
            // path changed.
            pJob->vecLinks.push_back(Link);
        }
        if (bStartMenu && !Option.bNoStartMenuShortcut)
        {
            Link.sPath = sAppFolder + "\\" + sLinkName;
            pJob->vecLinks.push_back(Link);
        }
    }
    // Every refresh comes here, and a link's save is slow (the shell is told of it): the links
    // are written by a thread of their own while the window answers.
    const HANDLE hThread = StartThreadWith(&WriteLinksThreadProc, pJob);
    // Without a thread the links are written here, and the window does not answer until they are
    // done.
    if (!hThread)
    {
        WriteLinks(*pJob);
        return;
    }
    // When the wait runs out, closing the handle does not stop the thread: it goes on writing, and
    // its own reference keeps the job alive.
    WaitAnsweringWindows(hThread, cdwLinksWaitMs);
    ::CloseHandle(hThread);
}

// Rebuilds the paths and arguments just as CreateShortcuts made them, so App must still have the
// name, descriptions and option order of that time. The user's shortcut settings are not asked:
// links made before a setting was switched off go too. RemoveDirectoryA takes only empty folders,
// so a folder that still holds a file, or another application's folder, stays.
void CAccount::CImpl::RemoveShortcuts(const TApp& App)
{
    const std::string sDesktop = GetDesktopPath();
    const std::string sStartFolder = GetProgramsPath() + "\\" + g_szStartMenuFolderName;
    const std::string sAppFolder = sStartFolder + "\\" + MakeSafePathComponent(App.Name);
    const std::string sProgram = GetClientProgramPath();

    CComScope com;
    for (uint32_t i = 0; i < App.LaunchOptions.size(); ++i)
    {
        const std::string sLinkName = MakeSafePathComponent(App.LaunchOptions[i].Description) + ".lnk";
        const std::string sArguments = GetLaunchArguments(App.AppId, i);
        // Only links that start this client for this application: a link of the user's own,
        // or one another application's option now holds, stays.
        for (const std::string& sLink : {sDesktop + "\\" + sLinkName, sAppFolder + "\\" + sLinkName})
            if (IsClientShortcut(sLink, sProgram, sArguments))
                ::DeleteFileA(sLink.c_str());
    }
    ::RemoveDirectoryA(sAppFolder.c_str());
    ::RemoveDirectoryA(sStartFolder.c_str());
}

// Folders bear the name MakeSafePathComponent made, which can differ from the application's own; a
// match with either keeps the folder.
bool CAccount::CImpl::IsSubscribedAppName(const std::string& sName) const
{
    for (const auto& entry : m_SubscribedAppsMap)
        if (entry.second.App.Name == sName || MakeSafePathComponent(entry.second.App.Name) == sName)
            return true;
    return false;
}

// Clears the folders of applications that are no longer held. With no option list left for them,
// it works from the links found in each folder. A folder that still holds anything afterwards,
// such as a link to another program, stays.
void CAccount::CImpl::RemoveStaleStartMenuFolders()
{
    const std::string sDesktop = GetDesktopPath();
    const std::string sStartFolder = GetProgramsPath() + "\\" + g_szStartMenuFolderName;
    const std::string sProgram = GetClientProgramPath();
    if (!common::CFileUtil::DirectoryExists(sStartFolder))
        return;

    // Names are collected first and the deleting is done later, so that the search does not run
    // over a folder that is changing beneath it.
    std::vector<std::string> vecStale;
    for (auto pFind = common::CFileUtil::FindFile(sStartFolder, "*"); pFind;)
    {
        const std::string sName = pFind->GetFileName();
        // The system lists "." and ".." as folders too; taken as stale, ".." would lead to the
        // Programs folder itself.
        if (!sName.empty() && sName != "." && sName != ".." && pFind->IsDirectory() && !IsSubscribedAppName(sName))
            vecStale.push_back(sName);
        if (!pFind->FindNext())
            break;
    }

    CComScope com;
    for (const std::string& sFolderName : vecStale)
    {
        const std::string sFolder = sStartFolder + "\\" + sFolderName;
        std::vector<std::string> vecLinks;
        for (auto pFind = common::CFileUtil::FindFile(sFolder, "*.lnk"); pFind;)
        {
            if (!pFind->IsDirectory() && !pFind->GetFileName().empty())
                vecLinks.push_back(pFind->GetFileName());
            if (!pFind->FindNext())
                break;
        }
        for (const std::string& sLinkName : vecLinks)
        {
            TShortcutInfo Info;
            const std::string sLink = sFolder + "\\" + sLinkName;
            if (!ReadShortcut(sLink, Info) ||
                NormalisePathForCompare(Info.sTarget) != NormalisePathForCompare(sProgram))
                continue;
            const std::string sDesktopLink = sDesktop + "\\" + sLinkName;
            // The Start menu link supplies the arguments to look for: a desktop link of the same
            // name that starts another application or option stays.
            if (IsClientShortcut(sDesktopLink, sProgram, Info.sArguments))
                ::DeleteFileA(sDesktopLink.c_str());
            ::DeleteFileA(sLink.c_str());
        }
        ::RemoveDirectoryA(sFolder.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Per-user settings.

bool CAccount::CImpl::GetUserSetting(const char* szName, bool bDefault) const
{
    // Asked first, so that a value never stored gives the caller's default and not the result of a
    // failed read.
    if (!m_pRegistry->ValueExists(m_sUserKeyName, szName))
        return bDefault;
    uint32_t uValue = 0;
    m_pRegistry->GetUnsignedNumberValue(m_sUserKeyName, szName, &uValue);
    // Any number but 0 counts as true, though SetUserSetting writes only 1 and 0.
    return uValue != 0;
}

void CAccount::CImpl::SetUserSetting(const char* szName, bool bValue)
{
    m_pRegistry->SetUnsignedNumberValue(m_sUserKeyName, szName, bValue ? 1 : 0);
}

bool CAccount::GetAcceptDefaultCacheSize() const
{
    return m_pImpl->GetUserSetting(g_szAcceptDefaultCacheSize, true);
}

void CAccount::SetAcceptDefaultCacheSize(bool bValue)
{
    m_pImpl->SetUserSetting(g_szAcceptDefaultCacheSize, bValue);
}

// StartCacheLoaders reads the same value with the same default, false; the two must be changed
// together.
bool CAccount::GetPreventCacheLoading() const
{
    return m_pImpl->GetUserSetting(g_szPreventCacheLoading, false);
}

void CAccount::SetPreventCacheLoading(bool bValue)
{
    m_pImpl->SetUserSetting(g_szPreventCacheLoading, bValue);
}

// CreateShortcuts reads this value itself, also with true as the default, so both places must
// agree.
bool CAccount::GetEnableDesktopShortcuts() const
{
    return m_pImpl->GetUserSetting(g_szEnableDesktopShortcuts, true);
}

// Stores the choice and nothing more: links on the desktop stay, and the next CreateShortcuts is
// the first to heed it.
void CAccount::SetEnableDesktopShortcuts(bool bValue)
{
    m_pImpl->SetUserSetting(g_szEnableDesktopShortcuts, bValue);
}

bool CAccount::GetEnableStartMenuShortcuts() const
{
    return m_pImpl->GetUserSetting(g_szEnableStartMenuShortcuts, true);
}

void CAccount::SetEnableStartMenuShortcuts(bool bValue)
{
    m_pImpl->SetUserSetting(g_szEnableStartMenuShortcuts, bValue);
}

// WelcomeApp stores 0 here for each application that is added, so a true lasts only until the next
// one comes.
bool CAccount::GetPreventOverwriteMFP() const
{
    return m_pImpl->GetUserSetting(g_szPreventOverwriteMFP, false);
}

void CAccount::SetPreventOverwriteMFP(bool bValue)
{
    m_pImpl->SetUserSetting(g_szPreventOverwriteMFP, bValue);
}

} // namespace Zarn
