#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace Zarn {

const char* const cszUpdateProgramListName = "TavonUpdate.lst";
const char* const cszUpdateJournalName = "TavonUpdate.jnl";
const char* const cszUpdaterCopyName = "temp.exe";
const char* const cszUpdateClientName = "Tavon.exe";

namespace {

const char* const cszJournalHead = "TavonUpdate journal 1";
const char* const s_aszStates[] = {"prepare", "swap", "undo"};

std::string Lower(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The lines of a text whose every line ends in CR LF; false when it does not.
bool CrLfLines(const std::string& sText, std::vector<std::string>& vecLines)
{
    size_t uPos = 0;
    while (uPos < sText.size())
    {
        const size_t uEnd = sText.find("\r\n", uPos);
        if (uEnd == std::string::npos)
            return false;
        vecLines.push_back(sText.substr(uPos, uEnd - uPos));
        uPos = uEnd + 2;
    }
    return true;
}

// A name that the folder may hold as a program: no path, no stream, nothing a line could
// mistake.
bool IsPlainName(const std::string& sName)
{
    if (sName.empty() || sName.size() > 64 || sName[0] == '.')
        return false;
    for (char ch : sName)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.')
            return false;
    return true;
}

} // namespace

bool IsUpdateClientName(const std::string& sName)
{
    return Lower(sName) == Lower(cszUpdateClientName);
}

std::string WriteUpdateJournal(const TUpdateJournal& journal)
{
    std::string sText = std::string(cszJournalHead) + "\r\n" + s_aszStates[journal.eState] + "\r\n";
    for (const TUpdateJournal::TEntry& entry : journal.vecEntries)
        sText += (entry.bHadOld ? "1 " : "0 ") + entry.sName + "\r\n";
    return sText;
}

TUpdateJournal ReadUpdateJournal(const std::string& sText, const std::string& sWhere)
{
    std::vector<std::string> vecLines;
    if (!CrLfLines(sText, vecLines) || vecLines.size() < 3 || vecLines[0] != cszJournalHead)
        throw CUpdateJournalException("The update journal " + sWhere + " is damaged");
    TUpdateJournal journal;
    const char* const* pEnd = s_aszStates + sizeof(s_aszStates) / sizeof(s_aszStates[0]);
    const char* const* pState = std::find(s_aszStates, pEnd, vecLines[1]);
    if (pState == pEnd)
        throw CUpdateJournalException("The update journal " + sWhere + " names no known state");
    journal.eState = static_cast<TUpdateJournal::EState>(pState - s_aszStates);
    for (size_t u = 2; u < vecLines.size(); ++u)
    {
        const std::string& sLine = vecLines[u];
        if (sLine.size() < 3 || (sLine[0] != '0' && sLine[0] != '1') || sLine[1] != ' ' || !IsPlainName(sLine.substr(2)))
            throw CUpdateJournalException("The update journal " + sWhere + " has a bad line " + std::to_string(u + 1));
        journal.vecEntries.push_back(TUpdateJournal::TEntry{sLine.substr(2), sLine[0] == '1'});
    }
    if (!IsUpdateClientName(journal.vecEntries[0].sName))
        throw CUpdateJournalException("The update journal " + sWhere + " does not name the client first");
    return journal;
}

CUpdateFolder::CUpdateFolder(IUpdateEnv& env, const std::string& sFolder) : m_env(env), m_sFolder(sFolder)
{
}

void CUpdateFolder::AddToProgramList(const std::vector<std::string>& vecNames)
{
    const std::string sList = PathOf(cszUpdateProgramListName);
    std::vector<std::string> vecListed;
    if (m_env.FileExists(sList))
    {
        const std::vector<uint8_t> vecBytes = m_env.ReadWholeFile(sList);
        if (!CrLfLines(std::string(vecBytes.begin(), vecBytes.end()), vecListed) ||
            !std::all_of(vecListed.begin(), vecListed.end(), IsPlainName))
            throw CUpdateJournalException("The list of updated programs " + sList + " is damaged");
    }
    std::string sText;
    for (const std::string& sName : vecListed)
        sText += sName + "\r\n";
    bool bAdded = false;
    for (const std::string& sName : vecNames)
    {
        const bool bListed = std::any_of(vecListed.begin(), vecListed.end(),
                                         [&](const std::string& s) { return Lower(s) == Lower(sName); });
        if (!bListed)
        {
            sText += sName + "\r\n";
            vecListed.push_back(sName);
            bAdded = true;
        }
    }
    if (!bAdded)
        return;
    m_env.WriteFlushed(sList + ".tmp", Bytes(sText));
    m_env.Replace(sList + ".tmp", sList);
}

void CUpdateFolder::WriteJournal(const TUpdateJournal& journal)
{
    const std::string sJournal = PathOf(cszUpdateJournalName);
    m_env.WriteFlushed(sJournal + ".tmp", Bytes(WriteUpdateJournal(journal)));
    m_env.Replace(sJournal + ".tmp", sJournal);
}

void CUpdateFolder::RollBackOthers(const TUpdateJournal& journal)
{
    for (size_t u = 1; u < journal.vecEntries.size(); ++u)
    {
        const TUpdateJournal::TEntry& entry = journal.vecEntries[u];
        const std::string sTarget = PathOf(entry.sName);
        if (m_env.FileExists(sTarget + ".new"))
        {
            // Never swapped: what is installed is the old program.
            m_env.Delete(sTarget + ".new");
            m_env.Delete(sTarget + ".old");
        }
        else if (entry.bHadOld)
        {
            // No old copy left: put back already.
            if (m_env.FileExists(sTarget + ".old"))
                m_env.Replace(sTarget + ".old", sTarget);
        }
        else
            m_env.Delete(sTarget);
    }
}

void CUpdateFolder::Finish(const TUpdateJournal& journal)
{
    for (size_t u = 1; u < journal.vecEntries.size(); ++u)
    {
        const std::string sTarget = PathOf(journal.vecEntries[u].sName);
        if (m_env.FileExists(sTarget + ".new"))
            m_env.Replace(sTarget + ".new", sTarget);
    }
    // The client's old copy tells recovery whether the others' are gone: it goes last.
    for (size_t u = 1; u < journal.vecEntries.size(); ++u)
        m_env.Delete(PathOf(journal.vecEntries[u].sName + ".old"));
    m_env.Delete(PathOf(journal.vecEntries[0].sName + ".old"));
}

void CUpdateFolder::Recover(bool bMayReplaceClient)
{
    const std::string sJournal = PathOf(cszUpdateJournalName);
    if (!m_env.FileExists(sJournal))
    {
        // A journal or list that never reached its place is nothing.
        m_env.Delete(sJournal + ".tmp");
        m_env.Delete(PathOf(cszUpdateProgramListName) + ".tmp");
        return;
    }
    const std::vector<uint8_t> vecBytes = m_env.ReadWholeFile(sJournal);
    const TUpdateJournal journal = ReadUpdateJournal(std::string(vecBytes.begin(), vecBytes.end()), sJournal);
    const std::string sClient = PathOf(journal.vecEntries[0].sName);
    if (journal.eState == TUpdateJournal::ePrepare)
    {
        // Nothing installed has changed yet.
        for (const TUpdateJournal::TEntry& entry : journal.vecEntries)
        {
            m_env.Delete(PathOf(entry.sName + ".new"));
            m_env.Delete(PathOf(entry.sName + ".old"));
        }
    }
    else if (m_env.FileExists(sClient + ".new"))
    {
        // The client was not swapped, so in "swap" no other program was either.
        RollBackOthers(journal);
        m_env.Delete(sClient + ".old");
        m_env.Delete(sClient + ".new");
    }
    else if (m_env.FileExists(sClient + ".old"))
    {
        if (journal.eState == TUpdateJournal::eUndo && bMayReplaceClient)
        {
            m_env.Replace(sClient + ".old", sClient);
            RollBackOthers(journal);
        }
        else
            Finish(journal);
    }
    else if (journal.eState == TUpdateJournal::eUndo)
        RollBackOthers(journal);
    else
        Finish(journal);
    m_env.Delete(sJournal);
    m_env.Delete(sJournal + ".tmp");
    m_env.Delete(PathOf(cszUpdateProgramListName) + ".tmp");
}

std::string UpdateLockName(const std::string& sClientFolder)
{
    // Kernel object names take no backslash; case does not tell folders apart.
    std::string sName = "TavonUpdate_" + sClientFolder;
    for (char& ch : sName)
        ch = ch == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return sName;
}

CUpdateLock::CUpdateLock(const std::string& sClientFolder, uint32_t uWaitMs)
    : m_hMutex(CreateMutexA(nullptr, FALSE, UpdateLockName(sClientFolder).c_str()))
{
    if (m_hMutex == nullptr)
        throw std::runtime_error("The update lock cannot be made" + Win32ErrorSuffix(GetLastError()));
    const DWORD dwWait = WaitForSingleObject(m_hMutex, uWaitMs);
    if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED)
    {
        CloseHandle(m_hMutex);
        throw std::runtime_error("Another update of " + sClientFolder + " is still running");
    }
}

CUpdateLock::~CUpdateLock()
{
    ReleaseMutex(m_hMutex);
    CloseHandle(m_hMutex);
}

namespace {

// How long the client waits for an updater that runs (its download included), and for its
// copy to be let go once it has ended.
const uint32_t cuUpdaterWaitMs = 15 * 60 * 1000;
const uint32_t cuCopyInUseWaitMs = 10000;

// False when another update held the lock for longer than the wait.
bool CleanUpUnderLock(const std::string& sClientFolder, uint32_t uLockWaitMs)
{
    HANDLE hMutex = CreateMutexA(nullptr, FALSE, UpdateLockName(sClientFolder).c_str());
    if (hMutex == nullptr)
        return true;
    const DWORD dwWait = WaitForSingleObject(hMutex, uLockWaitMs);
    if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED)
    {
        CloseHandle(hMutex);
        return false;
    }
    try
    {
        CWindowsUpdateEnv env(cuCopyInUseWaitMs);
        CUpdateFolder(env, sClientFolder).Recover(false);
    }
    catch (const std::exception&)
    {
        // Tried again at the next start.
    }
    // The updater's process may still be ending after it let go of the lock.
    const std::string sCopy = sClientFolder + "\\" + cszUpdaterCopyName;
    // At a start with the lock free it is tried once: an updater that has not taken the lock
    // yet keeps it, and the next start deletes it.
    const uint32_t uInUseWaitMs = uLockWaitMs == 0 ? 0 : cuCopyInUseWaitMs;
    const DWORD dwStart = GetTickCount();
    while (!DeleteFileA(sCopy.c_str()))
    {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ||
            GetTickCount() - dwStart >= uInUseWaitMs)
            break;
        Sleep(50);
    }
    ReleaseMutex(hMutex);
    CloseHandle(hMutex);
    return true;
}

} // namespace

void CleanUpAfterUpdate(const std::string& sClientFolder)
{
    if (CleanUpUnderLock(sClientFolder, 0))
        return;
    // An updater runs, perhaps the one that started this client and waits for it to be ready:
    // its copy goes once it has ended, without holding up this start.
    std::thread([sClientFolder] { CleanUpUnderLock(sClientFolder, cuUpdaterWaitMs); }).detach();
}

} // namespace Zarn
