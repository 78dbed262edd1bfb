#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"

#include "Common/Misc/FolderIdentity.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

namespace Zarn {

const char* const cszUpdateProgramListName = "TavonUpdate.lst";
const char* const cszUpdateJournalName = "TavonUpdate.jnl";
const char* const cszDamagedSuffix = ".damaged";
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

// What a copy that an update stages or keeps beside a program is called.
bool IsStagedOrKeptName(const std::string& sName)
{
    const std::string sLower = Lower(sName);
    return sLower.size() > 4 &&
           (sLower.compare(sLower.size() - 4, 4, ".new") == 0 || sLower.compare(sLower.size() - 4, 4, ".old") == 0);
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
    bool bAdded = false;
    if (m_env.FileExists(sList))
    {
        const std::vector<uint8_t> vecBytes = m_env.ReadWholeFile(sList);
        const std::string sOld(vecBytes.begin(), vecBytes.end());
        if (!CrLfLines(sOld, vecListed) || !std::all_of(vecListed.begin(), vecListed.end(), IsPlainName))
        {
            // Only the uninstaller reads the list: a damaged one must not stop updates. A copy
            // is kept aside, and the new list keeps the names that can still be read whole.
            vecListed.clear();
            for (size_t uPos = 0, uEnd; (uEnd = sOld.find("\r\n", uPos)) != std::string::npos; uPos = uEnd + 2)
                if (IsPlainName(sOld.substr(uPos, uEnd - uPos)))
                    vecListed.push_back(sOld.substr(uPos, uEnd - uPos));
            m_env.WriteFlushed(sList + cszDamagedSuffix, vecBytes);
            bAdded = true;
        }
    }
    std::string sText;
    for (const std::string& sName : vecListed)
        sText += sName + "\r\n";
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

std::string CUpdateFolder::SetAsideDamagedJournal(const std::string& sWhy)
{
    // Every update stages and keeps its copies as "<name>.new" and "<name>.old" until it is
    // finished or undone; without any, no program is halfway. With some, the programs in place
    // are each whole (only renames put them there) but perhaps of two versions: the next
    // update, which the client that started this one asks for again, writes every program of
    // its package over them. An installer would restore only some of them, at a version that
    // may leave the client no update to ask for.
    std::vector<std::string> vecLeft;
    for (const std::string& sName : m_env.FileNames(m_sFolder))
        if (IsStagedOrKeptName(sName))
            vecLeft.push_back(sName);
    const std::string sJournal = PathOf(cszUpdateJournalName);
    if (!vecLeft.empty())
    {
        std::sort(vecLeft.begin(), vecLeft.end());
        std::string sLeft;
        for (const std::string& sName : vecLeft)
            sLeft += (sLeft.empty() ? "" : ", ") + sName;
        throw CUpdateJournalException(
            sWhy + ", and the folder " + m_sFolder + " still holds copies that an update left (" + sLeft +
            "), so which programs are whole cannot be told. Delete those copies and " + cszUpdateJournalName +
            ", then start Tavon again: its update then puts every program of the new version in place.");
    }
    m_env.Replace(sJournal, sJournal + cszDamagedSuffix);
    m_env.Delete(sJournal + ".tmp");
    m_env.Delete(PathOf(cszUpdateProgramListName) + ".tmp");
    return sWhy + "; the folder held no copy that an update left, so it was set aside as " + cszUpdateJournalName +
           cszDamagedSuffix;
}

std::string CUpdateFolder::Recover(bool bMayReplaceClient)
{
    const std::string sJournal = PathOf(cszUpdateJournalName);
    if (!m_env.FileExists(sJournal))
    {
        // A journal or list that never reached its place is nothing.
        m_env.Delete(sJournal + ".tmp");
        m_env.Delete(PathOf(cszUpdateProgramListName) + ".tmp");
        return std::string();
    }
    const std::vector<uint8_t> vecBytes = m_env.ReadWholeFile(sJournal);
    TUpdateJournal journal;
    try
    {
        journal = ReadUpdateJournal(std::string(vecBytes.begin(), vecBytes.end()), sJournal);
    }
    catch (const CUpdateJournalException& e)
    {
        return SetAsideDamagedJournal(e.what());
    }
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
    return std::string();
}

std::string UpdateLockName(const std::string& sClientFolder)
{
    common::TFolderIdentity identity;
    uint32_t u32Error = 0;
    const common::EFolderIdentityRead eRead = common::ReadFolderIdentity(sClientFolder, &identity, &u32Error);
    if (eRead == common::EFolderIdentityRead::eNotOpened)
        throw std::runtime_error("The folder " + sClientFolder + " cannot be opened" + Win32ErrorSuffix(u32Error));
    if (eRead != common::EFolderIdentityRead::eRead)
        throw std::runtime_error("The folder " + sClientFolder + " cannot be told apart from others" +
                                 Win32ErrorSuffix(u32Error));
    char szName[64];
    snprintf(szName, sizeof(szName), "TavonUpdate_%08lx_%08lx%08lx",
             static_cast<unsigned long>(identity.u32VolumeSerial), static_cast<unsigned long>(identity.u32FileIndexHigh),
             static_cast<unsigned long>(identity.u32FileIndexLow));
    return szName;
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

// False when another update held the lock for longer than the wait. sNote: what the log
// should keep.
bool CleanUpUnderLock(const std::string& sClientFolder, uint32_t uLockWaitMs, std::string& sNote)
{
    HANDLE hMutex = nullptr;
    try
    {
        hMutex = CreateMutexA(nullptr, FALSE, UpdateLockName(sClientFolder).c_str());
    }
    catch (const std::exception& e)
    {
        sNote = std::string("The clean-up after an update was not done: ") + e.what();
        return true;
    }
    if (hMutex == nullptr)
    {
        sNote = "The clean-up after an update was not done: its lock cannot be made" + Win32ErrorSuffix(GetLastError());
        return true;
    }
    const DWORD dwWait = WaitForSingleObject(hMutex, uLockWaitMs);
    if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED)
    {
        CloseHandle(hMutex);
        return false;
    }
    try
    {
        CWindowsUpdateEnv env(cuCopyInUseWaitMs);
        sNote = CUpdateFolder(env, sClientFolder).Recover(false);
    }
    catch (const std::exception& e)
    {
        // Tried again at the next start.
        sNote = std::string("An earlier update could not be finished or undone: ") + e.what();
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

std::string CleanUpAfterUpdate(const std::string& sClientFolder)
{
    std::string sNote;
    if (CleanUpUnderLock(sClientFolder, 0, sNote))
        return sNote;
    // An updater runs, perhaps the one that started this client and waits for it to be ready:
    // its copy goes once it has ended, without holding up this start.
    std::thread([sClientFolder] {
        std::string sIgnored;
        CleanUpUnderLock(sClientFolder, cuUpdaterWaitMs, sIgnored);
    }).detach();
    return std::string();
}

} // namespace Zarn
