// What the installer's and the uninstaller's tests share: a setup environment of the test's
// own (registry keys under a unique key of the current user, a unique lock name and client
// window title, shell and temporary folders in a temporary folder, boxes answered from a
// script), the stand-in client, and readers of what the setup programs leave behind.
#pragma once

#include "Framework/Dialog.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupEnvironment.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace setuptest {

struct SBox
{
    bool bOwned;
    std::string sText;
    std::string sCaption;
    UINT uType;
};

// Answers the boxes in order; a box beyond the script fails the test and is answered IDCANCEL.
class CScriptedBoxes
{
public:
    void Answer(int nAnswer);
    // The answer is what fnAnswer returns when the box comes (it may act as the user would first).
    void AnswerWith(const std::function<int()>& fnAnswer);
    Zarn::SSetupEnvironment::TMessageBox Function();
    std::vector<SBox> Shown() const;

private:
    mutable std::mutex m_Mutex;
    std::deque<std::function<int()>> m_dequeAnswers;
    std::vector<SBox> m_vecShown;
};

// A place of the test's own for everything a setup program touches; removed at the end.
class CSetupPlace
{
public:
    CSetupPlace();
    ~CSetupPlace();

    const testsupport::CTempFolder& Temp() const { return m_Temp; }
    std::string operator/(const std::string& sName) const { return m_Temp / sName; }
    // HKEY_CURRENT_USER\<base>: the uninstall key and the run key live below it.
    const std::string& RegistryBase() const { return m_sRegistryBase; }
    std::string EntryKey() const { return m_Env.sUninstallKey + "\\Tavon"; }
    // Makes the uninstall key (the parent of the entry), as Windows has it.
    void CreateUninstallKey() const;

    Zarn::SSetupEnvironment& Env() { return m_Env; }
    CScriptedBoxes& Boxes() { return m_Boxes; }
    // The stand-in client's record of starts, exits and uninstalls.
    std::vector<std::string> Record() const;
    std::string RecordPath() const { return m_Temp / "standin-record.txt"; }

private:
    CSetupPlace(const CSetupPlace&) = delete;
    CSetupPlace& operator=(const CSetupPlace&) = delete;

    testsupport::CTempFolder m_Temp;
    std::string m_sRegistryBase;
    CScriptedBoxes m_Boxes;
    Zarn::SSetupEnvironment m_Env;
};

// The stand-in client program built beside the tests.
std::string StandInProgram();
// Copies the stand-in to a path (as "...\Tavon.exe"); false when it could not.
bool PlaceStandIn(const std::string& sPath);

// A stand-in client started by the test; ended when the object goes if still running.
class CStandIn
{
public:
    explicit CStandIn(const std::string& sProgram, const std::string& sMode = "");
    ~CStandIn();
    bool Started() const { return m_hProcess != nullptr; }
    HANDLE Handle() const { return m_hProcess; }
    // The exit code, or -1 when it did not end in time.
    int WaitExit(DWORD dwTimeoutMs);

private:
    CStandIn(const CStandIn&) = delete;
    CStandIn& operator=(const CStandIn&) = delete;
    HANDLE m_hProcess;
};

// Whether a top-level window with this title exists.
bool WindowTitled(const std::string& sTitle);

struct SRegValue
{
    bool bFound;
    DWORD dwType;
    DWORD dwSize;
    std::string sBytes;
};
SRegValue ReadRegValue(HKEY hRoot, const std::string& sKey, const std::string& sValue);
bool RegKeyExists(HKEY hRoot, const std::string& sKey);
void WriteRegString(HKEY hRoot, const std::string& sKey, const std::string& sValue, const std::string& sData);

// The target path of a shell link; empty when it cannot be read.
std::string LinkTarget(const std::string& sLinkPath);

bool FileExists(const std::string& sPath);
bool FolderExists(const std::string& sPath);

// A control's text, read with a bounded wait.
std::string TextOf(HWND hDlg, int nID);
bool IsVisible(HWND hDlg, int nID);
bool IsEnabled(HWND hDlg, int nID);

// Runs the dialog modally on this thread with a driver on a thread of its own; a watchdog
// ends a dialog still up after the limit, and the test fails.
INT_PTR RunDriven(CDialog& dlg, const std::function<void(HWND hDlg)>& fnDriver, DWORD dwLimitMs = 60000);

} // namespace setuptest
