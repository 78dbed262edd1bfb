#include "SetupTestSupport.h"

#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shlobj.h>

#include <thread>

namespace setuptest {

namespace {

const UINT cuStandInEnd = WM_TIMER;

std::string ModuleFolder()
{
    char szPath[MAX_PATH] = "";
    ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string sPath = szPath;
    // Cuts before the last backslash: "C:\t\a.exe" gives "C:\t", so callers add the separator
    // themselves.
    return sPath.substr(0, sPath.rfind('\\'));
}

struct STitleSearch
{
    const std::string* pTitle;
    std::vector<HWND> vecFound;
};

BOOL CALLBACK CollectTitled(HWND hWnd, LPARAM lParam)
{
    STitleSearch* pSearch = reinterpret_cast<STitleSearch*>(lParam);
    // At most 255 characters are fetched, so a longer title never compares equal.
    char szTitle[256] = "";
    ::GetWindowTextA(hWnd, szTitle, sizeof(szTitle));
    if (*pSearch->pTitle == szTitle)
        pSearch->vecFound.push_back(hWnd);
    // TRUE keeps the enumeration going, so every window sharing the title is collected, not just
    // the first.
    return TRUE;
}

std::vector<HWND> WindowsTitled(const std::string& sTitle)
{
    STitleSearch search = { &sTitle, {} };
    ::EnumWindows(&CollectTitled, reinterpret_cast<LPARAM>(&search));
    return search.vecFound;
}

} // namespace

void CScriptedBoxes::Answer(int nAnswer)
{
    AnswerWith([nAnswer] { return nAnswer; });
}

void CScriptedBoxes::AnswerWith(const std::function<int()>& fnAnswer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_dequeAnswers.push_back(fnAnswer);
}

Zarn::SSetupEnvironment::TMessageBox CScriptedBoxes::Function()
{
    // The returned function holds a pointer to this object, so it must not be called after the
    // object is gone.
    return [this](HWND hOwner, const std::string& sText, const std::string& sCaption, UINT uType) {
        // The answer is taken out under the lock but run after its release. It may act for a while
        // or call Answer or Shown itself, which would lock the same non-recursive mutex again.
        std::function<int()> fnAnswer;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_vecShown.push_back(SBox{ hOwner != nullptr, sText, sCaption, uType });
            if (m_dequeAnswers.empty())
            {
                ADD_FAILURE() << "a box the test did not expect: " << sCaption << ": " << sText;
                return static_cast<int>(IDCANCEL);
            }
            fnAnswer = m_dequeAnswers.front();
            m_dequeAnswers.pop_front();
        }
        return fnAnswer();
    };
}

std::vector<SBox> CScriptedBoxes::Shown() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecShown;
}

CSetupPlace::CSetupPlace() : m_sRegistryBase("Software\\" + testsupport::UniqueName("TavonSetupTest"))
{
    m_Env.hUninstallRoot = HKEY_CURRENT_USER;
    m_Env.sUninstallKey = m_sRegistryBase + "\\Uninstall";
    m_Env.hRunRoot = HKEY_CURRENT_USER;
    m_Env.sRunKey = m_sRegistryBase + "\\Run";
    m_Env.sClientMutexName = testsupport::UniqueName("TavonAppTest");
    m_Env.sClientWindowTitle = testsupport::UniqueName("TavonTestClient");
    m_Env.sProgramsFolder = m_Temp / "Programs";
    m_Env.sDesktopFolder = m_Temp / "Desktop";
    m_Env.sTempFolder = m_Temp / "Tmp";
    for (const std::string& sFolder : { m_Env.sProgramsFolder, m_Env.sDesktopFolder, m_Env.sTempFolder })
        ::CreateDirectoryA(sFolder.c_str(), nullptr);
    m_Env.fnMessageBox = m_Boxes.Function();

    ::SetEnvironmentVariableA("TAVON_STANDIN_MUTEX", m_Env.sClientMutexName.c_str());
    ::SetEnvironmentVariableA("TAVON_STANDIN_TITLE", m_Env.sClientWindowTitle.c_str());
    ::SetEnvironmentVariableA("TAVON_STANDIN_RECORD", RecordPath().c_str());
    ::SetEnvironmentVariableA("TAVON_STANDIN_MODE", nullptr);
    ::SetEnvironmentVariableA("TAVON_STANDIN_UNINSTALL_MS", nullptr);
}

CSetupPlace::~CSetupPlace()
{
    // Stand-ins that a setup program started end now, so that their folder can go.
    for (HWND hWnd : WindowsTitled(m_Env.sClientWindowTitle))
        ::PostMessageA(hWnd, cuStandInEnd, 1, 0);
    testsupport::WaitUntil([this] { return WindowsTitled(m_Env.sClientWindowTitle).empty(); }, 10000);
    ::RegDeleteTreeA(HKEY_CURRENT_USER, m_sRegistryBase.c_str());
}

void CSetupPlace::CreateUninstallKey() const
{
    HKEY hKey = nullptr;
    // A failed ASSERT_EQ returns from this function only; the calling test goes on unless it
    // checks for the failure.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_CURRENT_USER, m_Env.sUninstallKey.c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    ::RegCloseKey(hKey);
}

std::vector<std::string> CSetupPlace::Record() const
{
    std::vector<std::string> vecLines;
    const std::string sText = testsupport::ReadFileBytes(RecordPath());
    std::string::size_type uStart = 0;
    // Only lines closed by a newline count: "a\nb\nc" yields "a" and "b", since the search from
    // index 4 finds no further newline.
    for (std::string::size_type uEnd; (uEnd = sText.find('\n', uStart)) != std::string::npos; uStart = uEnd + 1)
        vecLines.push_back(sText.substr(uStart, uEnd - uStart));
    return vecLines;
}

std::string StandInProgram()
{
    return ModuleFolder() + "\\TavonStandInClient.exe";
}

bool PlaceStandIn(const std::string& sPath)
{
    return ::CopyFileA(StandInProgram().c_str(), sPath.c_str(), FALSE) != FALSE;
}

CStandIn::CStandIn(const std::string& sProgram, const std::string& sMode) : m_hProcess(nullptr)
{
    ::SetEnvironmentVariableA("TAVON_STANDIN_MODE", sMode.empty() ? nullptr : sMode.c_str());
    std::string sCommandLine = "\"" + sProgram + "\"";
    // CreateProcessA takes a non-const command line, hence the writable, null-terminated copy.
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &pi))
    {
        ::CloseHandle(pi.hThread);
        m_hProcess = pi.hProcess;
    }
    ::SetEnvironmentVariableA("TAVON_STANDIN_MODE", nullptr);
}

CStandIn::~CStandIn()
{
    if (!m_hProcess)
        return;
    // A zero timeout only asks whether the process has ended. TerminateProcess merely starts the
    // ending, so the second wait lets it finish.
    if (::WaitForSingleObject(m_hProcess, 0) != WAIT_OBJECT_0)
    {
        ::TerminateProcess(m_hProcess, 99);
        ::WaitForSingleObject(m_hProcess, 10000);
    }
    ::CloseHandle(m_hProcess);
}

int CStandIn::WaitExit(DWORD dwTimeoutMs)
{
    if (!m_hProcess || ::WaitForSingleObject(m_hProcess, dwTimeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD dwCode = 0;
    ::GetExitCodeProcess(m_hProcess, &dwCode);
    return static_cast<int>(dwCode);
}

bool WindowTitled(const std::string& sTitle)
{
    return !WindowsTitled(sTitle).empty();
}

SRegValue ReadRegValue(HKEY hRoot, const std::string& sKey, const std::string& sValue)
{
    SRegValue value = { false, 0, 0, std::string() };
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(hRoot, sKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return value;
    // A value above 1024 bytes makes the query fail and is reported as not found.
    char aBytes[1024] = {};
    DWORD dwSize = sizeof(aBytes);
    if (::RegQueryValueExA(hKey, sValue.c_str(), nullptr, &value.dwType, reinterpret_cast<BYTE*>(aBytes), &dwSize) ==
        ERROR_SUCCESS)
    {
        value.bFound = true;
        value.dwSize = dwSize;
        // The bytes are kept raw, including a string's terminator: "abc" stored by WriteRegString
        // gives a size of 4.
        value.sBytes.assign(aBytes, dwSize);
    }
    ::RegCloseKey(hKey);
    return value;
}

bool RegKeyExists(HKEY hRoot, const std::string& sKey)
{
    HKEY hKey = nullptr;
    // Any failure to open counts as absent, including denied access.
    if (::RegOpenKeyExA(hRoot, sKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(hKey);
    return true;
}

void WriteRegString(HKEY hRoot, const std::string& sKey, const std::string& sValue, const std::string& sData)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(hRoot, sKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    ::RegSetValueExA(hKey, sValue.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(sData.c_str()),
                     static_cast<DWORD>(sData.size() + 1));
    ::RegCloseKey(hKey);
}

std::string LinkTarget(const std::string& sLinkPath)
{
    std::string sTarget;
    const HRESULT hrInit = ::CoInitialize(nullptr);
    IShellLinkA* pLink = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                     reinterpret_cast<void**>(&pLink))))
    {
        IPersistFile* pFile = nullptr;
        if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile))))
        {
            wchar_t wszPath[MAX_PATH] = L"";
            ::MultiByteToWideChar(CP_ACP, 0, sLinkPath.c_str(), -1, wszPath, MAX_PATH);
            char szTarget[MAX_PATH] = "";
            // The link must be loaded before its path is asked for. SLGP_RAWPATH returns the path
            // as stored, with environment variables unexpanded.
            if (SUCCEEDED(pFile->Load(wszPath, STGM_READ)) &&
                SUCCEEDED(pLink->GetPath(szTarget, MAX_PATH, nullptr, SLGP_RAWPATH)))
                sTarget = szTarget;
            pFile->Release();
        }
        pLink->Release();
    }
    // Each successful CoInitialize, S_FALSE included, needs its CoUninitialize; a failed one must
    // not be balanced.
    if (SUCCEEDED(hrInit))
        ::CoUninitialize();
    return sTarget;
}

bool FileExists(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a folder.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string TextOf(HWND hDlg, int nID)
{
    char szText[1024] = {};
    DWORD_PTR uLength = 0;
    if (!::SendMessageTimeoutA(::GetDlgItem(hDlg, nID), WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText),
                               SMTO_NORMAL, 15000, &uLength))
        return std::string();
    return std::string(szText, uLength);
}

bool IsVisible(HWND hDlg, int nID)
{
    // Looks at the control's own style bit, so the result does not depend on whether the dialog
    // itself is shown, as IsWindowVisible would.
    return (::GetWindowLongA(::GetDlgItem(hDlg, nID), GWL_STYLE) & WS_VISIBLE) != 0;
}

bool IsEnabled(HWND hDlg, int nID)
{
    return ::IsWindowEnabled(::GetDlgItem(hDlg, nID)) != FALSE;
}

INT_PTR RunDriven(CDialog& dlg, const std::function<void(HWND hDlg)>& fnDriver, DWORD dwLimitMs)
{
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Both threads capture locals by reference, which holds because they are joined before the
    // function returns.
    std::thread driver([&] {
        HWND hDlg = testsupport::WaitForTopWindow(dwUiThreadId);
        if (!hDlg)
        {
            ADD_FAILURE() << "the dialog did not show";
            return;
        }
        fnDriver(hDlg);
    });
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, dwLimitMs) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the dialog did not end";
        testsupport::CloseThreadWindows(dwUiThreadId);
    });
    // The event must be set after this returns and before the joins, or the watchdog would wait
    // out its limit and report a failure.
    const INT_PTR nResult = dlg.DoModal();
    ::SetEvent(hEnded);
    // This join has no time limit, so fnDriver must return by itself even when the dialog has
    // already closed.
    driver.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

} // namespace setuptest
